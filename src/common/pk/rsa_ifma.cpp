// Modular exponentiation with AVX-512 IFMA (52-bit multiply-add) for 1024-
// and 2048-bit odd moduli: one exponentiation, or two 1024-bit ones side by
// side (the two halves of an RSA-2048 private operation, which hide each
// other's latencies in one instruction stream).
//
// A number is L limbs of 52 bits (20 for 1024-bit moduli, 40 for 2048-bit
// ones) in the lanes of 512-bit registers, with at least one lane to spare
// above the top limb. The multiplication is "almost Montgomery": with
// R = 2^(52 L) it maps a, b below 2m to a b / R mod m, again below 2m, so no
// value-dependent subtraction is needed until the end.
//
// Each of its L steps adds a b[i] + q m, q chosen to clear the lowest lane,
// and moves every lane down by one. The lowest lane is followed exactly in a
// general register (its next value comes from the second lane as it stood
// before the step and the step's own products), so that finding the next q
// never waits for the vector work of the step before; the vector's own
// lowest lane is left behind and replaced at the end.
#include "common/pk/rsa_ifma.h"

#include <cstring>

#include "common/crypto/cpu.h"
#include "common/crypto/soft_error.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

// GCC 12's AVX-512 headers fill unused operands with deliberately undefined
// values, which -Wuninitialized reports at every inlined use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define KV_IFMA_TARGET __attribute__((target("avx512f,avx512ifma")))

namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 kMask52 = (static_cast<u64>(1) << 52) - 1;
constexpr unsigned kWin = 5;
constexpr unsigned kTab = 1u << kWin;

// L limbs of 52 bits in W registers of 8 lanes, one lane at least to spare.
template <unsigned L>
struct Num {
    static constexpr unsigned W = L / 8 + 1;
    alignas(64) u64 v[8 * W];
};

// A modulus in limbs, the same moved up one lane (the high halves of the
// products belong one limb up), -m^-1 mod 2^52 and R^2 mod m.
template <unsigned L>
struct Mod {
    Num<L> m, mUp;
    u64 k0;
    Num<L> rr;
};

// digits (64-bit) -> limbs; the value must be below 2^(52 L).
template <unsigned L>
void to52(Num<L>* out, const BnDigit* in, unsigned digits) {
    std::memset(out, 0, sizeof *out);
    for (unsigned bit = 0, i = 0; i < L; ++i, bit += 52) {
        unsigned d = bit / 64, s = bit % 64;
        u64 lo = d < digits ? in[d] >> s : 0;
        u64 hi = (s > 12 && d + 1 < digits) ? in[d + 1] << (64 - s) : 0;
        out->v[i] = (lo | hi) & kMask52;
    }
}

// Normalised limbs -> (52 L + 63) / 64 digits.
template <unsigned L>
void from52(BnDigit* out, const Num<L>& in) {
    constexpr unsigned kDigits = (52 * L + 63) / 64;
    std::memset(out, 0, kDigits * sizeof(BnDigit));
    for (unsigned bit = 0, i = 0; i < L; ++i, bit += 52) {
        unsigned d = bit / 64, s = bit % 64;
        out[d] |= in.v[i] << s;
        if (s > 12) out[d + 1] |= in.v[i] >> (64 - s);
    }
}

// A number one lane up (limb j in lane j + 1).
template <unsigned L>
KV_IFMA_TARGET inline void lane_up(__m512i (&out)[Num<L>::W], const Num<L>& in) {
    const __m512i zero = _mm512_setzero_si512();
    __m512i prev = zero;
#pragma GCC unroll 8
    for (unsigned w = 0; w < Num<L>::W; ++w) {
        const __m512i cur = _mm512_load_si512(in.v + 8 * w);
        out[w] = _mm512_alignr_epi64(cur, prev, 7);
        prev = cur;
    }
}

// Carries through every lane, back to 52-bit limbs (the value is below
// 2^(52 L)), without a branch or a loop over the values: one pass leaves
// lanes below 2^52 + 2^12; the lanes that still carry out (above 2^52 - 1)
// and those that pass a carry on (exactly 2^52 - 1) are bit masks, and one
// integer addition of the two finds every lane that takes a carry in.
template <unsigned L>
KV_IFMA_TARGET inline void normalise(Num<L>* out, __m512i (&x)[Num<L>::W]) {
    constexpr unsigned W = Num<L>::W;
    static_assert(8 * W <= 64, "lane masks fit one word");
    const __m512i mask = _mm512_set1_epi64(static_cast<long long>(kMask52));
    const __m512i one = _mm512_set1_epi64(1);
    __m512i prev = _mm512_setzero_si512();
    u64 gen = 0, pass = 0;
#pragma GCC unroll 8
    for (unsigned w = 0; w < W; ++w) {
        const __m512i c = _mm512_srli_epi64(x[w], 52);
        x[w] = _mm512_add_epi64(_mm512_and_si512(x[w], mask), _mm512_alignr_epi64(c, prev, 7));
        prev = c;
        gen |= static_cast<u64>(_mm512_cmpgt_epu64_mask(x[w], mask)) << (8 * w);
        pass |= static_cast<u64>(_mm512_cmpeq_epu64_mask(x[w], mask)) << (8 * w);
    }
    const u64 carryIn = ((gen << 1) + pass) ^ pass;
#pragma GCC unroll 8
    for (unsigned w = 0; w < W; ++w) {
        const __mmask8 k = static_cast<__mmask8>(carryIn >> (8 * w));
        const __m512i v = _mm512_and_si512(_mm512_mask_add_epi64(x[w], k, x[w], one), mask);
        _mm512_store_si512(out->v + 8 * w, v);
    }
}

// r[n] = a[n] b[n] / R mod m[n] (below 2 m[n]) for K numbers side by side.
// r may coincide with a or b.
template <unsigned L, unsigned K>
KV_IFMA_TARGET void amm(Num<L>* const (&r)[K], const Num<L>* const (&a)[K],
                        const Num<L>* const (&b)[K], const Mod<L>* const (&m)[K]) {
    constexpr unsigned W = Num<L>::W;
    const __m512i zero = _mm512_setzero_si512();
    __m512i x[K][W], aUp[K][W];
    u64 acc[K], a0[K], a1[K], m0[K], m1[K], k0[K];
#pragma GCC unroll 2
    for (unsigned n = 0; n < K; ++n) {
#pragma GCC unroll 8
        for (unsigned w = 0; w < W; ++w) x[n][w] = zero;
        lane_up<L>(aUp[n], *a[n]);
        acc[n] = 0;
        a0[n] = a[n]->v[0];
        a1[n] = a[n]->v[1];
        m0[n] = m[n]->m.v[0];
        m1[n] = m[n]->m.v[1];
        k0[n] = m[n]->k0;
    }
    for (unsigned i = 0; i < L; ++i) {
#pragma GCC unroll 2
        for (unsigned n = 0; n < K; ++n) {
            // The lowest lane after this step: the carry out of the present
            // one, the second lane as it stands now, and the products that
            // the step adds to the second lane.
            const u64 second =
                static_cast<u64>(_mm_extract_epi64(_mm512_castsi512_si128(x[n][0]), 1));
            const u64 bi = b[n]->v[i];
            const u128 pa = static_cast<u128>(a0[n]) * bi;
            const u64 t = acc[n] + (static_cast<u64>(pa) & kMask52);
            const u64 q = (t * k0[n]) & kMask52;
            const u128 pm = static_cast<u128>(m0[n]) * q;
            acc[n] = ((t + (static_cast<u64>(pm) & kMask52)) >> 52) + static_cast<u64>(pa >> 52) +
                     static_cast<u64>(pm >> 52) + second + ((a1[n] * bi) & kMask52) +
                     ((m1[n] * q) & kMask52);
            const __m512i vb = _mm512_set1_epi64(static_cast<long long>(bi));
            const __m512i vq = _mm512_set1_epi64(static_cast<long long>(q));
            __m512i mUp[W];
#pragma GCC unroll 8
            for (unsigned w = 0; w < W; ++w) {
                const __m512i av = _mm512_load_si512(a[n]->v + 8 * w);
                const __m512i mv = _mm512_load_si512(m[n]->m.v + 8 * w);
                mUp[w] = _mm512_load_si512(m[n]->mUp.v + 8 * w);
                __m512i v = _mm512_madd52lo_epu64(x[n][w], av, vb);
                v = _mm512_madd52hi_epu64(v, aUp[n][w], vb);
                v = _mm512_madd52lo_epu64(v, mv, vq);
                x[n][w] = _mm512_madd52hi_epu64(v, mUp[w], vq);
            }
#pragma GCC unroll 8
            for (unsigned w = 0; w + 1 < W; ++w)
                x[n][w] = _mm512_alignr_epi64(x[n][w + 1], x[n][w], 1);
            x[n][W - 1] = _mm512_alignr_epi64(zero, x[n][W - 1], 1);
        }
    }
#pragma GCC unroll 2
    for (unsigned n = 0; n < K; ++n) {
        x[n][0] = _mm512_mask_set1_epi64(x[n][0], 1, static_cast<long long>(acc[n]));
        normalise<L>(r[n], x[n]);
    }
}

// Constant-time table entry: every entry is read.
template <unsigned L>
KV_IFMA_TARGET void lookup(Num<L>* out, const Num<L>* table, unsigned idx) {
    constexpr unsigned W = Num<L>::W;
    __m512i r[W];
#pragma GCC unroll 8
    for (unsigned w = 0; w < W; ++w) r[w] = _mm512_setzero_si512();
    const __m512i want = _mm512_set1_epi64(idx);
    for (unsigned k = 0; k < kTab; ++k) {
        const __mmask8 hit = _mm512_cmpeq_epi64_mask(_mm512_set1_epi64(k), want);
#pragma GCC unroll 8
        for (unsigned w = 0; w < W; ++w)
            r[w] = _mm512_mask_mov_epi64(r[w], hit, _mm512_load_si512(table[k].v + 8 * w));
    }
#pragma GCC unroll 8
    for (unsigned w = 0; w < W; ++w) _mm512_store_si512(out->v + 8 * w, r[w]);
}

// count bits of e from bit on (little-endian), none at or above bits.
unsigned window_at(const BnDigit* e, unsigned bits, unsigned bit, unsigned count) {
    unsigned v = 0;
    for (unsigned k = 0; k < count; ++k) {
        unsigned b = bit + k;
        if (b < bits) v |= static_cast<unsigned>((e[b / 64] >> (b % 64)) & 1) << k;
    }
    return v;
}

template <unsigned L>
constexpr unsigned kDigitsOf = L == 20 ? 16 : 32;

// The modulus in limbs, from its context (R^2 from the context's 2^(128 n)).
template <unsigned L>
void make_mod(Mod<L>* md, const MontCtx* ctx) {
    constexpr unsigned n = kDigitsOf<L>;
    to52<L>(&md->m, ctx->m, n);
    std::memset(&md->mUp, 0, sizeof md->mUp);
    for (unsigned i = 0; i + 1 < 8 * Num<L>::W; ++i) md->mUp.v[i + 1] = md->m.v[i];
    md->k0 = ctx->m0inv & kMask52;
    // 2^(104 L) = 2^(128 n) 2^s mod m, with s = 104 L - 128 n (32 or 64).
    constexpr unsigned s = 104 * L - 128 * n;
    static_assert(s == 32 || s == 64, "one extra digit at most");
    BnDigit w[BN_MAX_DIGITS + 1] = {}, rr[BN_MAX_DIGITS];
    for (unsigned i = 0; i < n; ++i) {
        if constexpr (s == 64) {
            w[i + 1] = ctx->rr[i];
        } else {
            w[i] |= ctx->rr[i] << s;
            w[i + 1] |= ctx->rr[i] >> (64 - s);
        }
    }
    BigNum_Mod(rr, w, n + 1, ctx->m, n);
    to52<L>(&md->rr, rr, n);
    soft_wipe(w, sizeof w);
    soft_wipe(rr, sizeof rr);
}

// r = the limbs below m (they are below 2m), as n digits; constant time.
template <unsigned L>
void final_digits(BnDigit* r, const Num<L>& x, const MontCtx* ctx) {
    constexpr unsigned n = kDigitsOf<L>;
    constexpr unsigned kDigits = (52 * L + 63) / 64;
    BnDigit out[kDigits], mm[kDigits] = {}, sub[kDigits];
    from52<L>(out, x);
    BigNum_Copy(mm, ctx->m, n);
    BnDigit borrow = BigNum_Sub(sub, out, mm, kDigits);
    BnDigit keep = static_cast<BnDigit>(0) - borrow;  // all ones: below m already
    for (unsigned i = 0; i < n; ++i) r[i] = (out[i] & keep) | (sub[i] & ~keep);
    soft_wipe(out, sizeof out);
    soft_wipe(sub, sizeof sub);
}

// Per number: its modulus, its table of base^j in the Montgomery domain and
// the running value.
template <unsigned L>
struct Side {
    Mod<L> md;
    Num<L> table[kTab];
    Num<L> acc;
    Num<L> t;
};

// K exponentiations side by side, fixed windows from the top over the longest
// exponent (a shorter one reads zero windows, a multiplication by one).
template <unsigned L, unsigned K>
void exp_const(Side<L>* s, BnDigit* const (&r)[K], const BnDigit* const (&base)[K],
               const BnDigit* const (&e)[K], const unsigned (&bits)[K],
               const MontCtx* const (&ctx)[K]) {
    constexpr unsigned n = kDigitsOf<L>;
    Num<L> one, x[K];
    const Mod<L>* md[K];
    Num<L>*acc[K], *tv[K];
    const Num<L>*accc[K], *tvc[K], *onec[K], *rrc[K], *xc[K];
    unsigned maxBits = 0;
    BnDigit oneD[n] = {1};
    to52<L>(&one, oneD, n);
    for (unsigned k = 0; k < K; ++k) {
        make_mod<L>(&s[k].md, ctx[k]);
        md[k] = &s[k].md;
        acc[k] = &s[k].acc;
        accc[k] = &s[k].acc;
        tv[k] = &s[k].t;
        tvc[k] = &s[k].t;
        onec[k] = &one;
        rrc[k] = &s[k].md.rr;
        to52<L>(&x[k], base[k], n);
        xc[k] = &x[k];
        if (bits[k] > maxBits) maxBits = bits[k];
    }
    // Tables: base^j in the Montgomery domain.
    {
        Num<L>* dst[K];
        for (unsigned k = 0; k < K; ++k) dst[k] = &s[k].table[0];
        amm<L, K>(dst, onec, rrc, md);
        for (unsigned k = 0; k < K; ++k) dst[k] = &s[k].table[1];
        amm<L, K>(dst, xc, rrc, md);
    }
    for (unsigned j = 2; j < kTab; ++j) {
        Num<L>* dst[K];
        const Num<L>*h[K], *o[K];
        for (unsigned k = 0; k < K; ++k) {
            dst[k] = &s[k].table[j];
            h[k] = &s[k].table[j / 2];
            o[k] = &s[k].table[j - j / 2];
        }
        amm<L, K>(dst, h, o, md);
    }
    const unsigned windows = (maxBits + kWin - 1) / kWin;
    for (unsigned k = 0; k < K; ++k) s[k].acc = s[k].table[0];
    for (unsigned wdw = windows; wdw-- > 0;) {
        const unsigned bit = wdw * kWin;
        const unsigned count = maxBits - bit < kWin ? maxBits - bit : kWin;
        if (wdw + 1 != windows)
            for (unsigned q = 0; q < count; ++q) amm<L, K>(acc, accc, accc, md);
        for (unsigned k = 0; k < K; ++k)
            lookup<L>(&s[k].t, s[k].table, window_at(e[k], bits[k], bit, count));
        amm<L, K>(acc, accc, tvc, md);
    }
    // Leave the domain (multiply by 1) and reduce below m.
    amm<L, K>(tv, accc, onec, md);
    for (unsigned k = 0; k < K; ++k) final_digits<L>(r[k], s[k].t, ctx[k]);
    soft_wipe(x, sizeof x);
}

// Variable time, for public exponents up to 64 bits: square and multiply.
template <unsigned L>
void exp_short(Side<L>* s, BnDigit* r, const BnDigit* base, BnDigit e, const MontCtx* ctx) {
    constexpr unsigned n = kDigitsOf<L>;
    Num<L> one, x;
    BnDigit oneD[n] = {1};
    to52<L>(&one, oneD, n);
    to52<L>(&x, base, n);
    make_mod<L>(&s->md, ctx);
    const Mod<L>* const md[1] = {&s->md};
    Num<L>* const acc[1] = {&s->acc};
    Num<L>* const bm[1] = {&s->t};
    const Num<L>* const accc[1] = {&s->acc};
    const Num<L>* const bmc[1] = {&s->t};
    const Num<L>* const xc[1] = {&x};
    const Num<L>* const rrc[1] = {&s->md.rr};
    const Num<L>* const onec[1] = {&one};
    amm<L, 1>(bm, xc, rrc, md);  // base in the domain
    s->acc = s->t;
    for (unsigned i = 63 - static_cast<unsigned>(__builtin_clzll(e)); i-- > 0;) {
        amm<L, 1>(acc, accc, accc, md);
        if ((e >> i) & 1) amm<L, 1>(acc, accc, bmc, md);
    }
    amm<L, 1>(bm, accc, onec, md);
    final_digits<L>(r, s->t, ctx);
}

bool cpu_ok() { return soft_cpu_use_ifma(); }

}  // namespace

bool RsaIfma_Available() { return cpu_ok(); }

bool RsaIfma_Exp(const MontCtx* ctx, BnDigit* r, const BnDigit* base, const BnDigit* exp,
                 unsigned expBits) {
    if (!cpu_ok()) return false;
    BnDigit* const rs[1] = {r};
    const BnDigit* const bs[1] = {base};
    const BnDigit* const es[1] = {exp};
    const unsigned bits[1] = {expBits};
    const MontCtx* const cs[1] = {ctx};
    if (ctx->n == 16) {
        Side<20> s[1];
        exp_const<20, 1>(s, rs, bs, es, bits, cs);
        soft_wipe(s, sizeof s);
        return true;
    }
    if (ctx->n == 32) {
        Side<40> s[1];
        exp_const<40, 1>(s, rs, bs, es, bits, cs);
        soft_wipe(s, sizeof s);
        return true;
    }
    return false;
}

bool RsaIfma_ExpVar(const MontCtx* ctx, BnDigit* r, const BnDigit* base, const BnDigit* exp,
                    unsigned eDigits) {
    if (!cpu_ok() || (ctx->n != 16 && ctx->n != 32)) return false;
    const unsigned bits = BigNum_Bits(exp, eDigits);
    if (bits == 0 || bits > 64) return RsaIfma_Exp(ctx, r, base, exp, bits);
    if (ctx->n == 16) {
        Side<20> s;
        exp_short<20>(&s, r, base, exp[0], ctx);
        soft_wipe(&s, sizeof s);
    } else {
        Side<40> s;
        exp_short<40>(&s, r, base, exp[0], ctx);
        soft_wipe(&s, sizeof s);
    }
    return true;
}

bool RsaIfma_ExpX2(BnDigit* r1, const BnDigit* b1, const BnDigit* e1, unsigned bits1,
                   const MontCtx* m1, BnDigit* r2, const BnDigit* b2, const BnDigit* e2,
                   unsigned bits2, const MontCtx* m2) {
    if (!cpu_ok() || m1->n != 16 || m2->n != 16) return false;
    Side<20> s[2];
    BnDigit* const rs[2] = {r1, r2};
    const BnDigit* const bs[2] = {b1, b2};
    const BnDigit* const es[2] = {e1, e2};
    const unsigned bits[2] = {bits1, bits2};
    const MontCtx* const cs[2] = {m1, m2};
    exp_const<20, 2>(s, rs, bs, es, bits, cs);
    soft_wipe(s, sizeof s);
    return true;
}

#else

bool RsaIfma_Available() { return false; }
bool RsaIfma_Exp(const MontCtx*, BnDigit*, const BnDigit*, const BnDigit*, unsigned) {
    return false;
}
bool RsaIfma_ExpVar(const MontCtx*, BnDigit*, const BnDigit*, const BnDigit*, unsigned) {
    return false;
}
bool RsaIfma_ExpX2(BnDigit*, const BnDigit*, const BnDigit*, unsigned, const MontCtx*, BnDigit*,
                   const BnDigit*, const BnDigit*, unsigned, const MontCtx*) {
    return false;
}

#endif
