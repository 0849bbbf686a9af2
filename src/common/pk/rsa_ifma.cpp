// Two 1024-bit modular exponentiations side by side with AVX-512 IFMA
// (52-bit multiply-add), for the two halves of an RSA-2048 private operation.
//
// Numbers are 20 limbs of 52 bits in 24 lanes (three 512-bit registers).
// The multiplication is "almost Montgomery": with R = 2^1040 it maps a, b
// below 2m to a b / R mod m, again below 2m, so no value-dependent final
// subtraction is needed until the end. The two exponentiations run in one
// instruction stream so that each hides the other's latency.
#include "common/pk/rsa_ifma.h"

#include <cstring>

#include "common/crypto/soft_error.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

// GCC 12's AVX-512 headers fill unused operands with deliberately undefined
// values, which -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace {

using u64 = std::uint64_t;
constexpr unsigned kLimbs = 20;
constexpr unsigned kLanes = 24;
constexpr u64 kMask52 = (static_cast<u64>(1) << 52) - 1;
constexpr unsigned kWin = 5;
constexpr unsigned kTab = 1u << kWin;

struct alignas(64) Num52 {
    u64 v[kLanes];
};

// 16 digits of 64 bits -> 20 limbs of 52 bits (the value must be below 2^1040).
void to52(Num52* out, const BnDigit* in, unsigned digits) {
    std::memset(out, 0, sizeof *out);
    for (unsigned bit = 0, i = 0; i < kLimbs; ++i, bit += 52) {
        unsigned d = bit / 64, s = bit % 64;
        u64 lo = d < digits ? in[d] >> s : 0;
        u64 hi = (s > 12 && d + 1 < digits) ? in[d + 1] << (64 - s) : 0;
        out->v[i] = (lo | hi) & kMask52;
    }
}

// Normalised limbs -> 17 digits (one extra digit for values up to 2^1040).
void from52(BnDigit* out, const Num52& in) {
    std::memset(out, 0, 17 * sizeof(BnDigit));
    for (unsigned bit = 0, i = 0; i < kLimbs; ++i, bit += 52) {
        unsigned d = bit / 64, s = bit % 64;
        out[d] |= in.v[i] << s;
        if (s > 12) out[d + 1] |= in.v[i] >> (64 - s);
    }
}

struct Acc {
    __m512i r0, r1, r2;
};

// Carry propagation: every lane back to 52 bits (the value is below 2^1040).
__attribute__((target("avx512f,avx512ifma"))) inline void normalise(Num52* out, const Acc& acc) {
    alignas(64) u64 t[kLanes];
    _mm512_store_si512(reinterpret_cast<__m512i*>(t), acc.r0);
    _mm512_store_si512(reinterpret_cast<__m512i*>(t + 8), acc.r1);
    _mm512_store_si512(reinterpret_cast<__m512i*>(t + 16), acc.r2);
    u64 c = 0;
    for (unsigned i = 0; i < kLimbs; ++i) {
        u64 x = t[i] + c;
        out->v[i] = x & kMask52;
        c = x >> 52;
    }
    for (unsigned i = kLimbs; i < kLanes; ++i) out->v[i] = 0;
}

// r1 = a1 b1 / R mod m1 and r2 = a2 b2 / R mod m2 (each below 2 m).
__attribute__((target("avx512f,avx512ifma"))) void amm_x2(Num52* r1, const Num52& a1,
                                                          const Num52& b1, const Num52& m1, u64 k1,
                                                          Num52* r2, const Num52& a2,
                                                          const Num52& b2, const Num52& m2,
                                                          u64 k2) {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i A10 = _mm512_load_si512(a1.v), A11 = _mm512_load_si512(a1.v + 8),
                  A12 = _mm512_load_si512(a1.v + 16);
    const __m512i M10 = _mm512_load_si512(m1.v), M11 = _mm512_load_si512(m1.v + 8),
                  M12 = _mm512_load_si512(m1.v + 16);
    const __m512i A20 = _mm512_load_si512(a2.v), A21 = _mm512_load_si512(a2.v + 8),
                  A22 = _mm512_load_si512(a2.v + 16);
    const __m512i M20 = _mm512_load_si512(m2.v), M21 = _mm512_load_si512(m2.v + 8),
                  M22 = _mm512_load_si512(m2.v + 16);
    const u64 a10 = a1.v[0], m10 = m1.v[0], a20 = a2.v[0], m20 = m2.v[0];
    __m512i X0 = zero, X1 = zero, X2 = zero;  // accumulator of the first
    __m512i Y0 = zero, Y1 = zero, Y2 = zero;  // and of the second
    for (unsigned i = 0; i < kLimbs; ++i) {
        const u64 bi1 = b1.v[i], bi2 = b2.v[i];
        const __m512i B1 = _mm512_set1_epi64(static_cast<long long>(bi1));
        const __m512i B2 = _mm512_set1_epi64(static_cast<long long>(bi2));
        // Lane 0 in scalar: x0 + lo52(a0 bi) gives q; with lo52(m0 q) the
        // lane's low 52 bits vanish and its carry moves on.
        u64 x0 = static_cast<u64>(_mm_cvtsi128_si64(_mm512_castsi512_si128(X0)));
        u64 y0 = static_cast<u64>(_mm_cvtsi128_si64(_mm512_castsi512_si128(Y0)));
        u64 t1 = x0 + ((a10 * bi1) & kMask52);
        u64 t2 = y0 + ((a20 * bi2) & kMask52);
        u64 q1 = (t1 * k1) & kMask52;
        u64 q2 = (t2 * k2) & kMask52;
        u64 c1 = (t1 + ((m10 * q1) & kMask52)) >> 52;
        u64 c2 = (t2 + ((m20 * q2) & kMask52)) >> 52;
        const __m512i Q1 = _mm512_set1_epi64(static_cast<long long>(q1));
        const __m512i Q2 = _mm512_set1_epi64(static_cast<long long>(q2));
        X0 = _mm512_madd52lo_epu64(X0, A10, B1);
        X1 = _mm512_madd52lo_epu64(X1, A11, B1);
        X2 = _mm512_madd52lo_epu64(X2, A12, B1);
        Y0 = _mm512_madd52lo_epu64(Y0, A20, B2);
        Y1 = _mm512_madd52lo_epu64(Y1, A21, B2);
        Y2 = _mm512_madd52lo_epu64(Y2, A22, B2);
        X0 = _mm512_madd52lo_epu64(X0, M10, Q1);
        X1 = _mm512_madd52lo_epu64(X1, M11, Q1);
        X2 = _mm512_madd52lo_epu64(X2, M12, Q1);
        Y0 = _mm512_madd52lo_epu64(Y0, M20, Q2);
        Y1 = _mm512_madd52lo_epu64(Y1, M21, Q2);
        Y2 = _mm512_madd52lo_epu64(Y2, M22, Q2);
        // Drop lane 0 (now a multiple of 2^52): shift down one lane and add
        // its carry to the new lane 0.
        X0 = _mm512_alignr_epi64(X1, X0, 1);
        X1 = _mm512_alignr_epi64(X2, X1, 1);
        X2 = _mm512_alignr_epi64(zero, X2, 1);
        Y0 = _mm512_alignr_epi64(Y1, Y0, 1);
        Y1 = _mm512_alignr_epi64(Y2, Y1, 1);
        Y2 = _mm512_alignr_epi64(zero, Y2, 1);
        X0 = _mm512_add_epi64(X0, _mm512_maskz_set1_epi64(1, static_cast<long long>(c1)));
        Y0 = _mm512_add_epi64(Y0, _mm512_maskz_set1_epi64(1, static_cast<long long>(c2)));
        // High halves belong one lane up before the shift, i.e. here.
        X0 = _mm512_madd52hi_epu64(X0, A10, B1);
        X1 = _mm512_madd52hi_epu64(X1, A11, B1);
        X2 = _mm512_madd52hi_epu64(X2, A12, B1);
        Y0 = _mm512_madd52hi_epu64(Y0, A20, B2);
        Y1 = _mm512_madd52hi_epu64(Y1, A21, B2);
        Y2 = _mm512_madd52hi_epu64(Y2, A22, B2);
        X0 = _mm512_madd52hi_epu64(X0, M10, Q1);
        X1 = _mm512_madd52hi_epu64(X1, M11, Q1);
        X2 = _mm512_madd52hi_epu64(X2, M12, Q1);
        Y0 = _mm512_madd52hi_epu64(Y0, M20, Q2);
        Y1 = _mm512_madd52hi_epu64(Y1, M21, Q2);
        Y2 = _mm512_madd52hi_epu64(Y2, M22, Q2);
    }
    normalise(r1, Acc{X0, X1, X2});
    normalise(r2, Acc{Y0, Y1, Y2});
}

// Constant-time table entry: every entry is read.
__attribute__((target("avx512f,avx512ifma"))) void lookup(Num52* out, const Num52* table,
                                                          unsigned idx) {
    __m512i r0 = _mm512_setzero_si512(), r1 = r0, r2 = r0;
    const __m512i want = _mm512_set1_epi64(idx);
    for (unsigned k = 0; k < kTab; ++k) {
        __mmask8 m = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(k), want);
        r0 = _mm512_mask_mov_epi64(r0, m, _mm512_load_si512(table[k].v));
        r1 = _mm512_mask_mov_epi64(r1, m, _mm512_load_si512(table[k].v + 8));
        r2 = _mm512_mask_mov_epi64(r2, m, _mm512_load_si512(table[k].v + 16));
    }
    _mm512_store_si512(out->v, r0);
    _mm512_store_si512(out->v + 8, r1);
    _mm512_store_si512(out->v + 16, r2);
}

unsigned window_at(const BnDigit* e, unsigned bit, unsigned count) {
    unsigned v = 0;
    for (unsigned k = 0; k < count; ++k) {
        unsigned b = bit + k;
        v |= static_cast<unsigned>((e[b / 64] >> (b % 64)) & 1) << k;
    }
    return v;
}

struct Side {
    Num52 m;
    u64 k0;
    Num52 table[kTab];
    Num52 acc;
};

bool cpu_has_ifma() {
    static const bool has =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512ifma");
    return has;
}

}  // namespace

bool RsaIfma_Available() { return cpu_has_ifma(); }

bool RsaIfma_ExpX2(BnDigit* r1, const BnDigit* b1, const BnDigit* e1, unsigned bits1,
                   const MontCtx* m1, BnDigit* r2, const BnDigit* b2, const BnDigit* e2,
                   unsigned bits2, const MontCtx* m2) {
    if (!cpu_has_ifma() || m1->n != 16 || m2->n != 16) return false;
    Side w[2];
    Side& s1 = w[0];
    Side& s2 = w[1];
    const MontCtx* ms[2] = {m1, m2};
    Side* ss[2] = {&s1, &s2};
    Num52 rr[2], one52;
    for (int k = 0; k < 2; ++k) {
        to52(&ss[k]->m, ms[k]->m, 16);
        ss[k]->k0 = ms[k]->m0inv & kMask52;
        // R^2 mod m with R = 2^1040
        BnDigit big[34] = {}, rrd[16];
        big[32] = static_cast<BnDigit>(1) << 32;  // 2^2080
        BigNum_Div(nullptr, rrd, big, 34, ms[k]->m, 16);
        to52(&rr[k], rrd, 16);
    }
    // Tables: base^j in the Montgomery domain.
    BnDigit oneD[16] = {1};
    to52(&one52, oneD, 16);
    {
        Num52 x1, x2;
        to52(&x1, oneD, 16);
        amm_x2(&s1.table[0], x1, rr[0], s1.m, s1.k0, &s2.table[0], x1, rr[1], s2.m, s2.k0);
        to52(&x1, b1, 16);
        to52(&x2, b2, 16);
        amm_x2(&s1.table[1], x1, rr[0], s1.m, s1.k0, &s2.table[1], x2, rr[1], s2.m, s2.k0);
    }
    for (unsigned j = 2; j < kTab; ++j) {
        const unsigned h = j / 2, o = j - h;
        amm_x2(&s1.table[j], s1.table[h], s1.table[o], s1.m, s1.k0, &s2.table[j], s2.table[h],
               s2.table[o], s2.m, s2.k0);
    }
    // Fixed windows from the top over the longer exponent; the shorter one
    // reads zero windows at its top (a multiplication by one).
    const unsigned bits = bits1 > bits2 ? bits1 : bits2;
    BnDigit ex1[17] = {}, ex2[17] = {};
    BigNum_Copy(ex1, e1, (bits1 + 63) / 64);
    BigNum_Copy(ex2, e2, (bits2 + 63) / 64);
    if (bits1 % 64) ex1[bits1 / 64] &= (static_cast<BnDigit>(1) << (bits1 % 64)) - 1;
    if (bits2 % 64) ex2[bits2 / 64] &= (static_cast<BnDigit>(1) << (bits2 % 64)) - 1;
    const unsigned windows = (bits + kWin - 1) / kWin;
    s1.acc = s1.table[0];
    s2.acc = s2.table[0];
    Num52 t1, t2;
    for (unsigned wdw = windows; wdw-- > 0;) {
        unsigned bit = wdw * kWin;
        unsigned count = bits - bit < kWin ? bits - bit : kWin;
        if (wdw + 1 != windows)
            for (unsigned s = 0; s < count; ++s)
                amm_x2(&s1.acc, s1.acc, s1.acc, s1.m, s1.k0, &s2.acc, s2.acc, s2.acc, s2.m, s2.k0);
        lookup(&t1, s1.table, window_at(ex1, bit, count));
        lookup(&t2, s2.table, window_at(ex2, bit, count));
        amm_x2(&s1.acc, s1.acc, t1, s1.m, s1.k0, &s2.acc, s2.acc, t2, s2.m, s2.k0);
    }
    // Leave the domain (multiply by 1) and reduce below m.
    amm_x2(&t1, s1.acc, one52, s1.m, s1.k0, &t2, s2.acc, one52, s2.m, s2.k0);
    BnDigit out1[17], out2[17];
    from52(out1, t1);
    from52(out2, t2);
    BnDigit* rs[2] = {r1, r2};
    BnDigit* outs[2] = {out1, out2};
    for (int k = 0; k < 2; ++k) {
        BnDigit sub[17], mm[17] = {};
        BigNum_Copy(mm, ms[k]->m, 16);
        BnDigit borrow = BigNum_Sub(sub, outs[k], mm, 17);
        BnDigit keep = static_cast<BnDigit>(0) - borrow;  // all ones: below m already
        for (unsigned i = 0; i < 16; ++i) rs[k][i] = (outs[k][i] & keep) | (sub[i] & ~keep);
        soft_wipe(sub, sizeof sub);
    }
    soft_wipe(out1, sizeof out1);
    soft_wipe(out2, sizeof out2);
    soft_wipe(&t1, sizeof t1);
    soft_wipe(&t2, sizeof t2);
    soft_wipe(ex1, sizeof ex1);
    soft_wipe(ex2, sizeof ex2);
    soft_wipe(w, sizeof w);
    soft_wipe(rr, sizeof rr);
    return true;
}

#else

bool RsaIfma_Available() { return false; }
bool RsaIfma_ExpX2(BnDigit*, const BnDigit*, const BnDigit*, unsigned, const MontCtx*, BnDigit*,
                   const BnDigit*, const BnDigit*, unsigned, const MontCtx*) {
    return false;
}

#endif
