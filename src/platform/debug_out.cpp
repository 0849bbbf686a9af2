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

bool Enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("KVSOFT_DEBUG_OUTPUT");
        return v && std::strcmp(v, "1") == 0;
    }();
    return enabled;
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
