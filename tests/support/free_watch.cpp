#include "free_watch.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <new>

namespace {

struct Watched {
    kv_test::FreeWatch what;
    int seen;
};

std::mutex g_lock;
std::vector<Watched>* g_watched = nullptr;  // set and cleared only with g_lock held

// A test that forks while other threads free memory: the child, where only
// the forking thread lives on, gets the lock anew (no watch is running then:
// WatchFrees does not fork).
void RenewLockInChild() { new (&g_lock) std::mutex; }
const bool g_forkSafe = pthread_atfork(nullptr, nullptr, RenewLockInChild) == 0;

void Freed(void* p) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> g(g_lock);  // nothing is allocated or freed under it
    if (g_watched == nullptr) return;
    for (Watched& w : *g_watched) {
        if (w.what.block != p || w.seen != -1) continue;
        const auto* b = static_cast<const unsigned char*>(p) + w.what.offset;
        bool zero = true;
        for (std::size_t i = 0; i < w.what.length; ++i) zero = zero && b[i] == 0;
        w.seen = zero ? 1 : 0;
    }
}

}  // namespace

// The plain forms of new and delete, paired on malloc and free (the array
// and aligned forms stay the runtime's and pair among themselves).
void* operator new(std::size_t n) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept {
    Freed(p);
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Freed(p);
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Freed(p);
    std::free(p);
}

namespace kv_test {

std::vector<int> WatchFrees(const std::vector<FreeWatch>& watches,
                            const std::function<void()>& step) {
    std::vector<Watched> w;
    for (const FreeWatch& f : watches) w.push_back({f, -1});
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_watched = &w;
    }
    step();
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_watched = nullptr;
    }
    std::vector<int> seen;
    for (const Watched& x : w) seen.push_back(x.seen);
    return seen;
}

}  // namespace kv_test
