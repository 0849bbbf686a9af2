#include "platform/debug_out.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "platform/eintr.h"

namespace kv::plat {
namespace {

std::atomic<void (*)(std::string_view)> g_hook{nullptr};

// Read from the environment at the first line and kept, without a lock or a
// static's guard (which a child made by fork could find taken by a thread of
// its parent): of threads that read at once, the first to store wins.
enum : int { kUnread, kOff, kOn };
std::atomic<int> g_enabled{kUnread};

bool Enabled() {
    int e = g_enabled.load(std::memory_order_relaxed);
    if (e == kUnread) {
        const char* v = std::getenv("KVSOFT_DEBUG_OUTPUT");
        const int read = v && std::strcmp(v, "1") == 0 ? kOn : kOff;
        e = g_enabled.compare_exchange_strong(e, read, std::memory_order_relaxed) ? read : e;
    }
    return e == kOn;
}

}  // namespace

void DebugOutput(std::string_view text) {
    if (auto hook = g_hook.load(std::memory_order_acquire)) {
        hook(text);
        return;
    }
    if (!Enabled()) return;
    const char* p = text.data();
    size_t len = text.size();
    while (len > 0) {
        const ssize_t n = RetryOnEintr([&] { return write(STDERR_FILENO, p, len); });
        if (n < 0) return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

bool DebugOutputActive() { return g_hook.load(std::memory_order_acquire) != nullptr || Enabled(); }

void DebugOutput(const char* text) {
    if (text) DebugOutput(std::string_view(text));
}

void SetDebugOutputHook(void (*fn)(std::string_view text)) {
    g_hook.store(fn, std::memory_order_release);
}

}  // namespace kv::plat
