// This program's plain operator new and delete, exported (-rdynamic) so that
// they also serve the libraries it loads: they note when watched blocks are
// freed.
#pragma once

#include <vector>

namespace skf_test {

// Starts watching these blocks (any earlier watch ends).
void WatchFrees(const std::vector<const void*>& blocks);
// The watched blocks not freed since WatchFrees; the watch ends.
std::vector<const void*> NotFreed();

}  // namespace skf_test
