#include "free_watch.h"

#include <cstdlib>
#include <mutex>
#include <new>

namespace {

std::mutex g_lock;
std::vector<const void*>* g_watched = nullptr;  // changed only with g_lock held

void Freed(void* p) {
  if (p == nullptr) return;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_watched == nullptr) return;
  for (const void*& w : *g_watched)
    if (w == p) w = nullptr;  // no allocation or release under the lock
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

namespace skf_test {

void WatchFrees(const std::vector<const void*>& blocks) {
  auto* fresh = new std::vector<const void*>(blocks);
  std::vector<const void*>* old = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    old = g_watched;
    g_watched = fresh;
  }
  delete old;
}

std::vector<const void*> NotFreed() {
  std::vector<const void*>* w = nullptr;
  {
    std::lock_guard<std::mutex> g(g_lock);
    w = g_watched;
    g_watched = nullptr;
  }
  std::vector<const void*> left;
  if (w != nullptr)
    for (const void* p : *w)
      if (p != nullptr) left.push_back(p);
  delete w;
  return left;
}

}  // namespace skf_test
