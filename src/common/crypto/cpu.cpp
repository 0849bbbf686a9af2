#include "common/crypto/cpu.h"

#include <atomic>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>

namespace {

struct Features {
    bool aesni = false;
    bool shani = false;
    bool bmi2 = false;
    bool avx2 = false;
    Features() {
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (!__get_cpuid(1, &a, &b, &c, &d)) return;
        const unsigned c1 = c;
        bool ssse3 = c & (1u << 9);
        bool sse41 = c & (1u << 19);
        bool aes = c & (1u << 25);
        aesni = aes && ssse3 && sse41;
        if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
            shani = (b & (1u << 29)) && ssse3 && sse41;
            bmi2 = b & (1u << 8);
            // AVX2 also needs the operating system to save the YMM state.
            bool osxsave = c1 & (1u << 27), avx = c1 & (1u << 28);
            if (osxsave && avx) {
                unsigned lo, hi;
                __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
                avx2 = bmi2 && (b & (1u << 5)) && (lo & 6) == 6;
            }
        }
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
bool soft_cpu_use_bmi2() { return !g_force.load(std::memory_order_relaxed) && features().bmi2; }
bool soft_cpu_use_avx2() { return !g_force.load(std::memory_order_relaxed) && features().avx2; }
void soft_cpu_force_portable(bool on) { g_force.store(on, std::memory_order_relaxed); }
