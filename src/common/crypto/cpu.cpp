#include "common/crypto/cpu.h"

#include <atomic>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>

namespace {

struct Features {
    bool aesni = false;
    bool shani = false;
    Features() {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        bool ssse3 = c & (1u << 9);
        bool sse41 = c & (1u << 19);
        bool aes = c & (1u << 25);
        aesni = aes && ssse3 && sse41;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) shani = (b & (1u << 29)) && ssse3 && sse41;
    }
};

const Features& features() {
    static const Features f;
    return f;
}

bool env_portable() {
    const char* v = std::getenv("KV_CRYPTO_PORTABLE");
    return v && std::strcmp(v, "1") == 0;
}

std::atomic<bool> g_force{env_portable()};

}  // namespace

bool soft_cpu_use_aesni() { return !g_force.load(std::memory_order_relaxed) && features().aesni; }
bool soft_cpu_use_shani() { return !g_force.load(std::memory_order_relaxed) && features().shani; }
void soft_cpu_force_portable(bool on) { g_force.store(on, std::memory_order_relaxed); }
