#include "common/crypto/cpu.h"

#include <atomic>
#include <cpuid.h>
#include <cstdlib>
#include <cstring>

namespace {

enum Feature : unsigned {
    kAsked = 1u << 0,  // set once the processor has been asked
    kAesni = 1u << 1,
    kShani = 1u << 2,
    kBmi2 = 1u << 3,
    kAvx2 = 1u << 4,
    kAvx512vl = 1u << 5,
    kAdx = 1u << 6,
    kIfma = 1u << 7,
};

unsigned AskProcessor() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return kAsked;
    unsigned f = kAsked;
    const unsigned c1 = c;
    bool ssse3 = c & (1u << 9);
    bool sse41 = c & (1u << 19);
    bool aes = c & (1u << 25);
    if (aes && ssse3 && sse41) f |= kAesni;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
        if ((b & (1u << 29)) && ssse3 && sse41) f |= kShani;
        const bool bmi2 = b & (1u << 8);
        if (bmi2) f |= kBmi2;
        if (bmi2 && (b & (1u << 19))) f |= kAdx;
        // AVX2 also needs the operating system to save the YMM state.
        bool osxsave = c1 & (1u << 27), avx = c1 & (1u << 28);
        if (osxsave && avx) {
            unsigned lo, hi;
            __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            const bool avx2 = bmi2 && (b & (1u << 5)) && (lo & 6) == 6;
            // AVX-512F and VL, with the opmask and ZMM state enabled.
            const bool avx512vl =
                avx2 && (b & (1u << 16)) && (b & (1u << 31)) && (lo & 0xe6) == 0xe6;
            if (avx2) f |= kAvx2;
            if (avx512vl) f |= kAvx512vl;
            if (avx512vl && (b & (1u << 21))) f |= kIfma;
        }
    }
    return f;
}

// Asked at the first question, without a lock or a static's guard (which a
// child made by fork could find taken by a thread of its parent): threads
// that ask at once all get and store the same answer.
std::atomic<unsigned> g_features{0};

bool has(Feature feature) {
    unsigned f = g_features.load(std::memory_order_relaxed);
    if (f == 0) {
        f = AskProcessor();
        g_features.store(f, std::memory_order_relaxed);
    }
    return (f & feature) != 0;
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

bool soft_cpu_use_aesni() { return allowed(SoftCpuPath::NoAvx512) && has(kAesni); }
bool soft_cpu_use_shani() { return allowed(SoftCpuPath::NoAvx512) && has(kShani); }
bool soft_cpu_use_bmi2() { return allowed(SoftCpuPath::NoAvx512) && has(kBmi2); }
bool soft_cpu_use_avx2() { return allowed(SoftCpuPath::NoAvx512) && has(kAvx2); }
bool soft_cpu_use_avx512vl() { return allowed(SoftCpuPath::Native) && has(kAvx512vl); }
bool soft_cpu_use_adx() { return allowed(SoftCpuPath::NoAvx512) && has(kAdx); }
bool soft_cpu_use_ifma() { return allowed(SoftCpuPath::Native) && has(kIfma); }
void soft_cpu_set_path(SoftCpuPath p) {
    g_path.store(static_cast<int>(p), std::memory_order_release);
}
void soft_cpu_force_portable(bool on) {
    soft_cpu_set_path(on ? SoftCpuPath::Portable : SoftCpuPath::Native);
}
