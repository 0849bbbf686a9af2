/*
 * Fills a buffer from getrandom until every byte is written, unless a hook set through
 * SetSystemRandomHook answers instead.
 */
#include "platform/random.h"

#include <atomic>
#include <cerrno>
#include <sys/random.h>

#include "platform/eintr.h"

namespace kv::plat {
namespace {
std::atomic<bool (*)(void*, size_t)> g_hook{nullptr};
}

bool SystemRandom(void* buf, size_t len) {
    if (auto hook = g_hook.load(std::memory_order_acquire)) return hook(buf, len);
    if (len > 0 && !buf) return false;
    unsigned char* p = static_cast<unsigned char*>(buf);
    // getrandom may fill fewer bytes than asked, so each pass moves p past them; a len of 0 skips
    // the loop and returns true.
    while (len > 0) {
        const ssize_t n = RetryOnEintr([&] { return getrandom(p, len, 0); });
        if (n < 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void SetSystemRandomHook(bool (*fn)(void* buf, size_t len)) {
    g_hook.store(fn, std::memory_order_release);
}

}  // namespace kv::plat
