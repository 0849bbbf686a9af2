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
    bool avx512vl = false;
    bool adx = false;
    bool ifma = false;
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
            adx = bmi2 && (b & (1u << 19));
            // AVX2 also needs the operating system to save the YMM state.
            bool osxsave = c1 & (1u << 27), avx = c1 & (1u << 28);
            if (osxsave && avx) {
                unsigned lo, hi;
                __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
                avx2 = bmi2 && (b & (1u << 5)) && (lo & 6) == 6;
                // AVX-512F and VL, with the opmask and ZMM state enabled.
                avx512vl = avx2 && (b & (1u << 16)) && (b & (1u << 31)) && (lo & 0xe6) == 0xe6;
                ifma = avx512vl && (b & (1u << 21));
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

// The path in force, or kUnset until the first question or setting. Set up
// before any code runs (constant initialisation, no constructor): a thread
// that a library's start-up launches may ask while the static objects of
// this file are still being made, and then finds nothing half-written; the
// environment is read by the first question instead.
constexpr int kUnset = -1;
std::atomic<int> g_path{kUnset};

SoftCpuPath path() {
    int p = g_path.load(std::memory_order_acquire);
    if (p == kUnset) {
        const int fromEnv =
            static_cast<int>(env_portable() ? SoftCpuPath::Portable : SoftCpuPath::Native);
        // A setting made meanwhile wins over the environment.
        if (g_path.compare_exchange_strong(p, fromEnv, std::memory_order_acq_rel)) p = fromEnv;
    }
    return static_cast<SoftCpuPath>(p);
}

bool allowed(SoftCpuPath least) { return path() <= least; }

}  // namespace

bool soft_cpu_use_aesni() { return allowed(SoftCpuPath::NoAvx512) && features().aesni; }
bool soft_cpu_use_shani() { return allowed(SoftCpuPath::NoAvx512) && features().shani; }
bool soft_cpu_use_bmi2() { return allowed(SoftCpuPath::NoAvx512) && features().bmi2; }
bool soft_cpu_use_avx2() { return allowed(SoftCpuPath::NoAvx512) && features().avx2; }
bool soft_cpu_use_avx512vl() { return allowed(SoftCpuPath::Native) && features().avx512vl; }
bool soft_cpu_use_adx() { return allowed(SoftCpuPath::NoAvx512) && features().adx; }
bool soft_cpu_use_ifma() { return allowed(SoftCpuPath::Native) && features().ifma; }
void soft_cpu_set_path(SoftCpuPath p) {
    g_path.store(static_cast<int>(p), std::memory_order_release);
}
void soft_cpu_force_portable(bool on) {
    soft_cpu_set_path(on ? SoftCpuPath::Portable : SoftCpuPath::Native);
}
