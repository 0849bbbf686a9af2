// Watching what a program (and the libraries it loads) frees: the program's
// plain operator new and delete, exported with -rdynamic so that they also
// serve the libraries, look at each watched block the moment it is freed.
// Add free_watch.cpp to the program's sources and link it with -rdynamic.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace kv_test {

struct FreeWatch {
    const void* block;
    std::size_t offset = 0;  // bytes that must be zero when the block is freed
    std::size_t length = 0;
};

// Runs step while the blocks are watched; for each: -1 not freed, 0 freed
// with a byte of its range not zero, 1 freed with the range zero.
std::vector<int> WatchFrees(const std::vector<FreeWatch>& watches,
                            const std::function<void()>& step);

}  // namespace kv_test
