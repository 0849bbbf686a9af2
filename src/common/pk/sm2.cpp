/*
 * Provides SM2 on its 256-bit prime curve: key generation, signing and verification of a given
 * digest e, encryption and decryption with an SM3-based key stream, and the identity hash Z. Field
 * elements mod p and scalars mod n are four 64-bit digits in Montgomery form; the fp_ functions
 * use a multiplication-free reduction that suits p, the fn_ functions a generic one. Points pass
 * through Jacobian coordinates: secret scalars use constant-time complete additions and windows, k
 * G uses a lazily built table of affine multiples of G, and verification uses branching public
 * variants. The public functions convert plain bytes or digits at their edges.
 */
#include "common/pk/sm2.h"

#include <cstring>
#include <mutex>

#include "common/crypto/randgen.h"
#include "common/crypto/sm3.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

using u128 = unsigned __int128;
using u64 = std::uint64_t;

namespace {

// ---------------------------------------------------------------------------
// Curve constants (four 64-bit digits, least significant first)
// ---------------------------------------------------------------------------

constexpr u64 kP[4] = {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF00000000ULL, 0xFFFFFFFFFFFFFFFFULL,
                       0xFFFFFFFEFFFFFFFFULL};
// Scalars, signature values r and s, and the verification sum t are reduced modulo this order.
constexpr u64 kN[4] = {0x53BBF40939D54123ULL, 0x7203DF6B21C6052BULL, 0xFFFFFFFFFFFFFFFFULL,
                       0xFFFFFFFEFFFFFFFFULL};
constexpr u64 kB[4] = {0xDDBCBD414D940E93ULL, 0xF39789F515AB8F92ULL, 0x4D5A9E4BCF6509A7ULL,
                       0x28E9FA9E9D9F5E34ULL};
constexpr u64 kGx[4] = {0x715A4589334C74C7ULL, 0x8FE30BBFF2660BE1ULL, 0x5F9904466A39C994ULL,
                        0x32C4AE2C1F198119ULL};
constexpr u64 kGy[4] = {0x02DF32E52139F0A0ULL, 0xD0A9877CC62A4740ULL, 0x59BDCEE36B692153ULL,
                        0xBC3736A2F4F6779CULL};
// Montgomery constants: R = 2^256.
constexpr u64 kRRp[4] = {0x0000000200000003ULL, 0x00000002FFFFFFFFULL, 0x0000000100000001ULL,
                         0x0000000400000002ULL};
// R mod p, the Montgomery form of 1: the starting accumulator of exponentiations mod p and the Z
// of every affine point made Jacobian.
constexpr u64 kRp[4] = {0x0000000000000001ULL, 0x00000000FFFFFFFFULL, 0x0000000000000000ULL,
                        0x0000000100000000ULL};
// fn_mul by this value maps a to a R^2 / R = a R, into the Montgomery form mod n.
constexpr u64 kRRn[4] = {0x901192AF7C114F20ULL, 0x3464504ADE6FA2FAULL, 0x620FC84C3AFFE0D4ULL,
                         0x1EB5E412A22B3D3BULL};
// R mod n, the one of the n domain, where fn_inv starts its accumulator.
constexpr u64 kRn[4] = {0xAC440BF6C62ABEDDULL, 0x8DFC2094DE39FAD4ULL, 0x0000000000000000ULL,
                        0x0000000100000000ULL};
constexpr u64 kN0inv = 0x327f9e8872350975ULL;

// Add and subtract with carry; the x86 intrinsics keep the carry in the flag.
inline u64 addc(u64 a, u64 b, unsigned char& c) {
#if defined(__x86_64__)
    unsigned long long r;
    // The intrinsic reads and writes the carry as 0 or 1, so c must enter as 0 or 1.
    c = _addcarry_u64(c, a, b, &r);
    return r;
#else
    u128 t = static_cast<u128>(a) + b + c;
    c = static_cast<unsigned char>(t >> 64);
    return static_cast<u64>(t);
#endif
}
inline u64 subb(u64 a, u64 b, unsigned char& c) {
#if defined(__x86_64__)
    unsigned long long r;
    c = _subborrow_u64(c, a, b, &r);
    return r;
#else
    u128 t = static_cast<u128>(a) - b - c;
    // a - b - c lies in [-2^64, 2^64 - 1], so bit 64 of the wrapped 128-bit difference is set
    // exactly when a borrow occurred.
    c = static_cast<unsigned char>((t >> 64) & 1);
    return static_cast<u64>(t);
#endif
}

inline u64 mask_if(bool c) { return static_cast<u64>(0) - static_cast<u64>(c); }
inline u64 mask_nonzero(u64 x) {
    // x | -x has its top bit set for every nonzero x, so the shift gives 1 or 0 without a branch;
    // e.g. x = 1 gives all ones, x = 0 gives zero.
    return static_cast<u64>(0) - ((x | (static_cast<u64>(0) - x)) >> 63);
}

inline bool is_zero4(const u64 a[4]) { return ((a[0] | a[1]) | (a[2] | a[3])) == 0; }
inline u64 zero_mask4(const u64 a[4]) { return ~mask_nonzero(a[0] | a[1] | a[2] | a[3]); }
inline void copy4(u64 r[4], const u64 a[4]) {
    r[0] = a[0];
    r[1] = a[1];
    r[2] = a[2];
    r[3] = a[3];
}
inline void select4(u64 r[4], const u64 a[4], const u64 b[4], u64 mask) {  // mask ? a : b
    for (int i = 0; i < 4; ++i) r[i] = (a[i] & mask) | (b[i] & ~mask);
}
inline bool eq4(const u64 a[4], const u64 b[4]) {
    return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}
// Stops at the first differing digit from the top, so its time depends on the values compared.
inline int cmp4(const u64 a[4], const u64 b[4]) {
    for (int i = 3; i >= 0; --i) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

inline u64 add4(u64 r[4], const u64 a[4], const u64 b[4]) {
    unsigned char c = 0;
    r[0] = addc(a[0], b[0], c);
    r[1] = addc(a[1], b[1], c);
    r[2] = addc(a[2], b[2], c);
    r[3] = addc(a[3], b[3], c);
    return c;
}
inline u64 sub4(u64 r[4], const u64 a[4], const u64 b[4]) {
    unsigned char c = 0;
    r[0] = subb(a[0], b[0], c);
    r[1] = subb(a[1], b[1], c);
    r[2] = subb(a[2], b[2], c);
    r[3] = subb(a[3], b[3], c);
    return c;
}

// r = (top:t) mod m for a value below 2m, constant time.
inline void reduce_once(u64 r[4], const u64 t[4], u64 top, const u64 m[4]) {
    u64 s[4];
    u64 br = sub4(s, t, m);
    // t is kept only when the subtraction borrowed and nothing was carried above t, that is top:t
    // < m; otherwise the difference is the reduced value. E.g. with top = 1 the 256-bit
    // subtraction may borrow, yet top:t >= m, so s is taken.
    u64 keep = mask_if((br & ~top & 1) != 0);
    select4(r, t, s, keep);
}

// a and b must be below m so that the sum top:t is below 2m, as reduce_once needs.
inline void mod_add(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
    u64 t[4];
    u64 c = add4(t, a, b);
    reduce_once(r, t, c, m);
}
inline void mod_sub(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
    u64 t[4], u[4];
    u64 br = sub4(t, a, b);
    // When a < b the wrapped difference plus m is the answer; the carry out of this addition
    // cancels the wrap and is dropped.
    add4(u, t, m);
    select4(r, u, t, mask_if(br != 0));
}

// Product scanning with a three-digit accumulator (c0, c1, c2).
#define KV_MAC(x, y)                                   \
    do {                                               \
        u128 p_ = static_cast<u128>(x) * (y);          \
        unsigned char k_ = 0;                          \
        c0 = addc(c0, static_cast<u64>(p_), k_);       \
        c1 = addc(c1, static_cast<u64>(p_ >> 64), k_); \
        c2 += k_;                                      \
    } while (0)
// Twice the product (cross terms of a square).
#define KV_MAC2(x, y)                                                     \
    do {                                                                  \
        u128 p_ = static_cast<u128>(x) * (y);                             \
        u64 lo_ = static_cast<u64>(p_), hi_ = static_cast<u64>(p_ >> 64); \
        c2 += hi_ >> 63;                                                  \
        hi_ = (hi_ << 1) | (lo_ >> 63);                                   \
        lo_ <<= 1;                                                        \
        unsigned char k_ = 0;                                             \
        c0 = addc(c0, lo_, k_);                                           \
        c1 = addc(c1, hi_, k_);                                           \
        c2 += k_;                                                         \
    } while (0)
// Emits the finished lowest digit and moves the accumulator down one digit; three digits hold a
// column of up to four 128-bit products with the carries from below.
#define KV_OUT(out) \
    do {            \
        out = c0;   \
        c0 = c1;    \
        c1 = c2;    \
        c2 = 0;     \
    } while (0)

// 4 x 4 digit product.
inline void mul4(u64 t[8], const u64 a[4], const u64 b[4]) {
    // Product scanning: column k sums every a[i] b[k - i], and KV_OUT emits it once the column is
    // complete.
    u64 c0 = 0, c1 = 0, c2 = 0;
    KV_MAC(a[0], b[0]);
    KV_OUT(t[0]);
    KV_MAC(a[0], b[1]);
    KV_MAC(a[1], b[0]);
    KV_OUT(t[1]);
    KV_MAC(a[0], b[2]);
    KV_MAC(a[1], b[1]);
    KV_MAC(a[2], b[0]);
    KV_OUT(t[2]);
    KV_MAC(a[0], b[3]);
    KV_MAC(a[1], b[2]);
    KV_MAC(a[2], b[1]);
    KV_MAC(a[3], b[0]);
    KV_OUT(t[3]);
    KV_MAC(a[1], b[3]);
    KV_MAC(a[2], b[2]);
    KV_MAC(a[3], b[1]);
    KV_OUT(t[4]);
    KV_MAC(a[2], b[3]);
    KV_MAC(a[3], b[2]);
    KV_OUT(t[5]);
    KV_MAC(a[3], b[3]);
    KV_OUT(t[6]);
    // After the last column, c0 is the top digit; a product of two 256-bit values fits in 512
    // bits.
    t[7] = c0;
}

inline void sqr4(u64 t[8], const u64 a[4]) {
    u64 c0 = 0, c1 = 0, c2 = 0;
    KV_MAC(a[0], a[0]);
    KV_OUT(t[0]);
    // Each cross term a[i] a[j] with i != j occurs twice in a square, so KV_MAC2 adds the doubled
    // product, sending the bit shifted out of the high half to c2.
    KV_MAC2(a[0], a[1]);
    KV_OUT(t[1]);
    KV_MAC2(a[0], a[2]);
    KV_MAC(a[1], a[1]);
    KV_OUT(t[2]);
    KV_MAC2(a[0], a[3]);
    KV_MAC2(a[1], a[2]);
    KV_OUT(t[3]);
    KV_MAC2(a[1], a[3]);
    KV_MAC(a[2], a[2]);
    KV_OUT(t[4]);
    KV_MAC2(a[2], a[3]);
    KV_OUT(t[5]);
    KV_MAC(a[3], a[3]);
    KV_OUT(t[6]);
    t[7] = c0;
}

// ---------------------------------------------------------------------------
// Field of p = 2^256 - 2^224 - 2^96 + 2^64 - 1, Montgomery form.
//
// -p^-1 = 1 mod 2^64, so each reduction round takes q = t[i]; with
// W = q (2^32 - 1), adding q p and dropping the zero low digit amounts to
// adding W (2^160 - 1), which needs no multiplication.
// ---------------------------------------------------------------------------

inline void fp_reduce(u64 r[4], u64 t[8]) {
    // top gathers the carries past t[7]; for a product of two values below p, top:t[4..7] ends
    // below 2p, which reduce_once needs.
    u64 top = 0;  // carry above t[7]
    for (int i = 0; i < 4; ++i) {
        u64 q = t[i];
        // W = q (2^32 - 1) = wh:wl, below 2^96
        unsigned char b = 0;
        // W = q 2^32 - q: the borrow from the low digit comes off the high half, leaving W in at
        // most 96 bits as wh:wl.
        u64 wl = subb(q << 32, q, b);
        u64 wh = (q >> 32) - b;
        // y = W 2^160 - W
        b = 0;
        // y = W 2^160 - W: the low two digits are 0 - W, the high two hold W moved up 160 bits,
        // and the borrow runs through all four; it never borrows out, since W 2^160 >= W.
        u64 y0 = subb(0, wl, b);
        u64 y1 = subb(0, wh, b);
        u64 y2 = subb(wl << 32, 0, b);
        u64 y3 = subb((wl >> 32) | (wh << 32), 0, b);
        // (t + q p) / 2^64 = t[i+1..] + y; t[i] is cancelled exactly.
        unsigned char c = 0;
        t[i + 1] = addc(t[i + 1], y0, c);
        t[i + 2] = addc(t[i + 2], y1, c);
        t[i + 3] = addc(t[i + 3], y2, c);
        t[i + 4] = addc(t[i + 4], y3, c);
        // The carry from each round runs to the top digit and is added to top.
        for (int k = i + 5; k < 8; ++k) t[k] = addc(t[k], 0, c);
        top += c;
    }
    reduce_once(r, t + 4, top, kP);
}

inline void fp_mul(u64 r[4], const u64 a[4], const u64 b[4]) {
    u64 t[8];
    mul4(t, a, b);
    fp_reduce(r, t);
}
inline void fp_sqr(u64 r[4], const u64 a[4]) {
    u64 t[8];
    sqr4(t, a);
    fp_reduce(r, t);
}
inline void fp_add(u64 r[4], const u64 a[4], const u64 b[4]) { mod_add(r, a, b, kP); }
inline void fp_sub(u64 r[4], const u64 a[4], const u64 b[4]) { mod_sub(r, a, b, kP); }
// fp_mul divides by R, so a R^2 / R = a R, the Montgomery form of a.
inline void fp_to(u64 r[4], const u64 a[4]) { fp_mul(r, a, kRRp); }
inline void fp_from(u64 r[4], const u64 a[4]) {
    // Reducing a with a zero upper half divides it by R, giving the plain value back.
    u64 t[8] = {a[0], a[1], a[2], a[3], 0, 0, 0, 0};
    fp_reduce(r, t);
}

// Fixed 4-bit window exponentiation by a public exponent (Montgomery form).
template <typename Mul, typename Sqr>
void exp_fixed(u64 r[4], const u64 a[4], const u64 e[4], const u64 one[4], Mul mul, Sqr sqr) {
    // tab[j] = a^j in Montgomery form, j from 0 to 15; one must be the domain's one (kRp or kRn).
    u64 tab[16][4];
    copy4(tab[0], one);
    copy4(tab[1], a);
    for (int k = 2; k < 16; ++k) mul(tab[k], tab[k - 1], a);
    u64 acc[4];
    copy4(acc, one);
    // Sixty-four windows of 4 bits cover the 256-bit exponent from the top; the first skips its
    // squarings while acc is still one.
    for (int w = 63; w >= 0; --w) {
        if (w != 63)
            for (int s = 0; s < 4; ++s) sqr(acc, acc);
        // Window w is bits 4w to 4w + 3: digit w / 16, shifted by 4 (w % 16); e.g. w = 63 reads
        // bits 60 to 63 of e[3].
        unsigned d = static_cast<unsigned>((e[w / 16] >> ((w % 16) * 4)) & 15);
        mul(acc, acc, tab[d]);
    }
    copy4(r, acc);
    soft_wipe(tab, sizeof tab);
    soft_wipe(acc, sizeof acc);
}

// Inversion by Fermat's little theorem, in Montgomery form in and out; a zero input gives zero,
// which jac_to_affine_plain uses for infinity.
void fp_inv(u64 r[4], const u64 a[4]) {  // a^(p-2)
    static constexpr u64 e[4] = {0xFFFFFFFFFFFFFFFDULL, 0xFFFFFFFF00000000ULL,
                                 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFEFFFFFFFFULL};
    exp_fixed(
        r, a, e, kRp, [](u64* x, const u64* y, const u64* z) { fp_mul(x, y, z); },
        [](u64* x, const u64* y) { fp_sqr(x, y); });
}

// ---------------------------------------------------------------------------
// Field of the order n, Montgomery form (generic reduction).
// ---------------------------------------------------------------------------

inline void fn_mul(u64 r[4], const u64 a[4], const u64 b[4]) {
    u64 t[8];
    mul4(t, a, b);
    u64 top = 0;
    for (int i = 0; i < 4; ++i) {
        // q is chosen so that adding q n clears digit i of t; after four rounds the low half is
        // dropped, a division by R = 2^256.
        u64 q = t[i] * kN0inv;
        // t[i..i+3] += q n, carried along
        u64 carry = 0;
        for (int j = 0; j < 4; ++j) {
            u128 p = static_cast<u128>(q) * kN[j];
            unsigned char k = 0;
            u64 lo = addc(static_cast<u64>(p), t[i + j], k);
            // The high half of a 64 x 64 product is at most 2^64 - 2, so adding one carry bit
            // cannot overflow.
            u64 hi = static_cast<u64>(p >> 64) + k;
            k = 0;
            t[i + j] = addc(lo, carry, k);
            carry = hi + k;
        }
        unsigned char k = 0;
        t[i + 4] = addc(t[i + 4], carry, k);
        for (int j = i + 5; j < 8; ++j) t[j] = addc(t[j], 0, k);
        top += k;
    }
    reduce_once(r, t + 4, top, kN);
}
inline void fn_to(u64 r[4], const u64 a[4]) { fn_mul(r, a, kRRn); }
inline void fn_from(u64 r[4], const u64 a[4]) {
    static constexpr u64 one[4] = {1, 0, 0, 0};
    // Montgomery multiplication by plain 1 gives a R / R, which turns a Montgomery-form value back
    // into a plain one.
    fn_mul(r, a, one);
}
void fn_inv(u64 r[4], const u64 a[4]) {  // a^(n-2), Montgomery form in and out
    static constexpr u64 e[4] = {0x53BBF40939D54121ULL, 0x7203DF6B21C6052BULL,
                                 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFEFFFFFFFFULL};
    // a^(n-2) with the accumulator starting at kRn; squaring goes through fn_mul with a value
    // times itself.
    exp_fixed(
        r, a, e, kRn, [](u64* x, const u64* y, const u64* z) { fn_mul(x, y, z); },
        [](u64* x, const u64* y) { fn_mul(x, y, y); });
}
// a mod n for any 256-bit a (a < 2n).
inline void fn_reduce(u64 r[4], const u64 a[4]) { reduce_once(r, a, 0, kN); }

// ---------------------------------------------------------------------------
// Points in Jacobian coordinates (Montgomery form); Z = 0 is infinity.
// ---------------------------------------------------------------------------

struct Jac {
    // Z = 0 marks the point at infinity; all-zero coordinates are the form this code writes for
    // it.
    u64 X[4], Y[4], Z[4];
};
struct Aff {  // Montgomery form, never infinity
    u64 x[4], y[4];
};

// a = -3: dbl-2001-b
void jac_double(Jac* r, const Jac* p) {
    u64 delta[4], gamma[4], beta[4], alpha[4], t1[4], t2[4];
    // Z3 becomes 2 Y Z, so doubling infinity (Z = 0) gives infinity again, which jac_mul relies on
    // while its accumulator is still zero.
    fp_sqr(delta, p->Z);
    fp_sqr(gamma, p->Y);
    fp_mul(beta, p->X, gamma);
    fp_sub(t1, p->X, delta);
    fp_add(t2, p->X, delta);
    fp_mul(alpha, t1, t2);
    // alpha becomes 3 (X - delta)(X + delta) by two additions; this is where the curve's a = -3
    // enters.
    fp_add(t1, alpha, alpha);
    fp_add(alpha, t1, alpha);
    // Z3 = (Y + Z)^2 - gamma - delta
    fp_add(t1, p->Y, p->Z);
    fp_sqr(t1, t1);
    fp_sub(t1, t1, gamma);
    fp_sub(r->Z, t1, delta);
    // X3 = alpha^2 - 8 beta
    fp_add(beta, beta, beta);
    fp_add(beta, beta, beta);  // 4 beta
    fp_sqr(t1, alpha);
    fp_add(t2, beta, beta);
    fp_sub(r->X, t1, t2);
    // Y3 = alpha (4 beta - X3) - 8 gamma^2
    fp_sub(t1, beta, r->X);
    fp_mul(t1, alpha, t1);
    fp_sqr(t2, gamma);
    fp_add(t2, t2, t2);
    fp_add(t2, t2, t2);
    fp_add(t2, t2, t2);
    fp_sub(r->Y, t1, t2);
}

// add-2007-bl: P + Q into *sum (not aliasing P or Q), right when neither is
// at infinity and P != +-Q. h = U2 - U1 and r = S2 - S1 are given back for
// the callers' choice: both zero for P = Q, h alone zero for P = -Q.
inline void jac_add_general(Jac* sum, const Jac* p, const Jac* q, u64 h[4], u64 r[4]) {
    u64 z1z1[4], z2z2[4], u1[4], u2[4], s1[4], s2[4], i_[4], j[4], rr[4], v[4], t[4];
    fp_sqr(z1z1, p->Z);
    fp_sqr(z2z2, q->Z);
    fp_mul(u1, p->X, z2z2);
    fp_mul(u2, q->X, z1z1);
    fp_mul(s1, p->Y, q->Z);
    fp_mul(s1, s1, z2z2);
    fp_mul(s2, q->Y, p->Z);
    fp_mul(s2, s2, z1z1);
    // h and r go to the caller's arrays, so jac_add and jac_add_public can tell the cases that
    // need another result.
    fp_sub(h, u2, u1);
    fp_sub(r, s2, s1);
    fp_add(i_, h, h);
    fp_sqr(i_, i_);
    fp_mul(j, h, i_);
    fp_add(rr, r, r);
    fp_mul(v, u1, i_);
    fp_sqr(sum->X, rr);
    fp_sub(sum->X, sum->X, j);
    fp_sub(sum->X, sum->X, v);
    fp_sub(sum->X, sum->X, v);
    fp_sub(t, v, sum->X);
    fp_mul(sum->Y, rr, t);
    fp_mul(t, s1, j);
    fp_add(t, t, t);
    fp_sub(sum->Y, sum->Y, t);
    fp_add(t, p->Z, q->Z);
    fp_sqr(t, t);
    fp_sub(t, t, z1z1);
    fp_sub(t, t, z2z2);
    // Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) h = 2 Z1 Z2 h, which is zero when h is zero, i.e. infinity
    // for P = -Q.
    fp_mul(sum->Z, t, h);
}

// Complete addition in constant time: handles infinity on either side,
// P = Q (doubling) and P = -Q.
void jac_add(Jac* r, const Jac* p, const Jac* q) {
    u64 h[4], rr[4];
    Jac sum, dbl;
    // Both the general sum and the double of P are always computed, so the work is the same
    // whichever case holds.
    jac_add_general(&sum, p, q, h, rr);
    u64 hZero = zero_mask4(h), rZero = zero_mask4(rr);
    jac_double(&dbl, p);
    u64 pInf = zero_mask4(p->Z), qInf = zero_mask4(q->Z);
    // Doubling is taken only when h and r are both zero with neither point at infinity; for P = -Q
    // only h is zero, and the general sum already has Z = 0.
    u64 useDbl = hZero & rZero & ~pInf & ~qInf;
    Jac out;
    for (int k = 0; k < 4; ++k) {
        u64 mx = (sum.X[k] & ~useDbl) | (dbl.X[k] & useDbl);
        u64 my = (sum.Y[k] & ~useDbl) | (dbl.Y[k] & useDbl);
        u64 mz = (sum.Z[k] & ~useDbl) | (dbl.Z[k] & useDbl);
        // Then Q at infinity gives P and P at infinity gives Q; when both are infinity the last
        // selection gives Q, itself infinity.
        mx = (mx & ~qInf) | (p->X[k] & qInf);
        my = (my & ~qInf) | (p->Y[k] & qInf);
        mz = (mz & ~qInf) | (p->Z[k] & qInf);
        out.X[k] = (mx & ~pInf) | (q->X[k] & pInf);
        out.Y[k] = (my & ~pInf) | (q->Y[k] & pInf);
        out.Z[k] = (mz & ~pInf) | (q->Z[k] & pInf);
    }
    *r = out;
}

// P + Q with Q affine (Z = 1): madd-2007-bl, with infinity on the left and a
// zero digit (skip) selected in constant time. The caller guarantees P != +-Q.
void jac_add_affine(Jac* r, const Jac* p, const Aff* q, u64 skipMask) {
    u64 z1z1[4], u2[4], s2[4], h[4], hh[4], i_[4], j[4], rr[4], v[4], t[4];
    Jac sum;
    fp_sqr(z1z1, p->Z);
    fp_mul(u2, q->x, z1z1);
    fp_mul(s2, q->y, p->Z);
    fp_mul(s2, s2, z1z1);
    fp_sub(h, u2, p->X);
    fp_sqr(hh, h);
    fp_add(i_, hh, hh);
    fp_add(i_, i_, i_);
    fp_mul(j, h, i_);
    fp_sub(rr, s2, p->Y);
    fp_add(rr, rr, rr);
    fp_mul(v, p->X, i_);
    fp_sqr(sum.X, rr);
    fp_sub(sum.X, sum.X, j);
    fp_sub(sum.X, sum.X, v);
    fp_sub(sum.X, sum.X, v);
    fp_sub(t, v, sum.X);
    fp_mul(sum.Y, rr, t);
    fp_mul(t, p->Y, j);
    fp_add(t, t, t);
    fp_sub(sum.Y, sum.Y, t);
    fp_add(t, p->Z, h);
    fp_sqr(t, t);
    fp_sub(t, t, z1z1);
    // Z3 = (Z1 + h)^2 - Z1Z1 - hh = 2 Z1 h.
    fp_sub(sum.Z, t, hh);
    // P at infinity gives Q with Z = R mod p, the Montgomery one; pInf is cleared under skipMask
    // so that a skipped digit leaves P unchanged, infinity included.
    u64 pInf = zero_mask4(p->Z) & ~skipMask;
    for (int k = 0; k < 4; ++k) {
        u64 ox = (sum.X[k] & ~pInf) | (q->x[k] & pInf);
        u64 oy = (sum.Y[k] & ~pInf) | (q->y[k] & pInf);
        u64 oz = (sum.Z[k] & ~pInf) | (kRp[k] & pInf);
        r->X[k] = (ox & ~skipMask) | (p->X[k] & skipMask);
        r->Y[k] = (oy & ~skipMask) | (p->Y[k] & skipMask);
        r->Z[k] = (oz & ~skipMask) | (p->Z[k] & skipMask);
    }
}

// Affine plain values; infinity gives zeros.
void jac_to_affine_plain(u64 x[4], u64 y[4], const Jac* p) {
    u64 zi[4], zi2[4], zi3[4];
    // x = X / Z^2 and y = Y / Z^3, then out of Montgomery form; for Z = 0 both come out zero,
    // which jac_from_plain reads back as infinity.
    fp_inv(zi, p->Z);  // 0 for Z = 0
    fp_sqr(zi2, zi);
    fp_mul(zi3, zi2, zi);
    fp_mul(x, p->X, zi2);
    fp_mul(y, p->Y, zi3);
    fp_from(x, x);
    fp_from(y, y);
}

void jac_from_plain(Jac* r, const u64 x[4], const u64 y[4]) {
    // A zero x or y is taken as the point at infinity (Z = 0), the same pairs that on_curve_plain
    // refuses.
    if (is_zero4(x) || is_zero4(y)) {
        std::memset(r, 0, sizeof *r);
        return;
    }
    fp_to(r->X, x);
    fp_to(r->Y, y);
    copy4(r->Z, kRp);
}

// Constant-time k P for any 256-bit k (window of 4 bits, complete additions).
void jac_mul(Jac* r, const u64 k[4], const Jac* p) {
    Jac tab[16];
    std::memset(&tab[0], 0, sizeof tab[0]);
    tab[1] = *p;
    // tab[j] = j P: even j by doubling tab[j / 2], odd j by adding P to tab[j - 1]; e.g. tab[6] =
    // 2 tab[3], tab[7] = tab[6] + P; tab[0] is infinity.
    for (int i = 2; i < 16; ++i) {
        if (i % 2 == 0)
            jac_double(&tab[i], &tab[i / 2]);
        else
            jac_add(&tab[i], &tab[i - 1], p);
    }
    Jac acc;
    std::memset(&acc, 0, sizeof acc);
    // acc starts at infinity; each of the 64 windows, top first, costs four doublings and one
    // complete addition, whatever its digit.
    for (int w = 63; w >= 0; --w) {
        if (w != 63)
            for (int s = 0; s < 4; ++s) jac_double(&acc, &acc);
        unsigned d = static_cast<unsigned>((k[w / 16] >> ((w % 16) * 4)) & 15);
        Jac t;
        std::memset(&t, 0, sizeof t);
        // Every entry is read and masked in, so the memory pattern does not depend on d; t ends as
        // entry d, infinity for d = 0.
        for (unsigned e = 0; e < 16; ++e) {
            u64 m = mask_if(e == d);
            for (int c = 0; c < 4; ++c) {
                t.X[c] |= tab[e].X[c] & m;
                t.Y[c] |= tab[e].Y[c] & m;
                t.Z[c] |= tab[e].Z[c] & m;
            }
        }
        jac_add(&acc, &acc, &t);
    }
    *r = acc;
    soft_wipe(tab, sizeof tab);
    soft_wipe(&acc, sizeof acc);
}

// Addition for public values only (verification): branches on the
// exceptional cases instead of computing both results.
void jac_add_public(Jac* r, const Jac* p, const Jac* q) {
    if (is_zero4(p->Z)) {
        *r = *q;
        return;
    }
    if (is_zero4(q->Z)) {
        *r = *p;
        return;
    }
    u64 h[4], rr[4];
    Jac out;
    jac_add_general(&out, p, q, h, rr);
    // h zero means equal x: equal points (r also zero) are doubled and opposite points give
    // infinity.
    if (is_zero4(h)) {
        if (is_zero4(rr)) {
            jac_double(r, p);
        } else {
            std::memset(r, 0, sizeof *r);
        }
        return;
    }
    *r = out;
}

// k P for a public k (variable time): 4-bit windows, zero windows skipped.
void jac_mul_public(Jac* r, const u64 k[4], const Jac* p) {
    Jac tab[16];
    std::memset(&tab[0], 0, sizeof tab[0]);
    tab[1] = *p;
    for (int i = 2; i < 16; ++i) {
        if (i % 2 == 0)
            jac_double(&tab[i], &tab[i / 2]);
        else
            jac_add_public(&tab[i], &tab[i - 1], p);
    }
    Jac acc;
    std::memset(&acc, 0, sizeof acc);
    // Doublings are skipped while acc is still infinity and zero windows add nothing; e.g. k =
    // 0x13: P, then four doublings to 16 P and 3 P added, 19 P.
    bool started = false;
    for (int w = 63; w >= 0; --w) {
        if (started)
            for (int s = 0; s < 4; ++s) jac_double(&acc, &acc);
        unsigned d = static_cast<unsigned>((k[w / 16] >> ((w % 16) * 4)) & 15);
        if (d != 0) {
            jac_add_public(&acc, &acc, &tab[d]);
            started = true;
        }
    }
    *r = acc;
}

// Fixed-base table: entry [i][j] = j 16^i G in affine Montgomery form.
struct BaseTable {
    // Entry [i][0] is never written or read; base_mul skips zero digits through the skip mask
    // instead.
    Aff e[64][16];
};

// The table lives in the module's own zeroed storage, not on the heap: a
// module unloaded with its statics (dlclose) leaves nothing behind. Made at
// the first use under a once, not a static's guard: a child made by fork
// while a thread of its parent was making it makes it again (the C
// library's once starts over there, platform/made_once.h).
BaseTable g_baseTable;
constinit std::once_flag g_baseTableMade;

const BaseTable& base_table() {
    // Builds row i as j B for j = 1 to 15 with B = 16^i G, B doubled four times after each row.
    std::call_once(g_baseTableMade, [] {
        BaseTable* t = &g_baseTable;
        struct Work {
            Jac jac[64][16];
            u64 prefix[64 * 15][4];
        };
        // The Jacobian points and prefix products take about 126 KiB, so they are kept off the
        // stack and freed once the affine table is filled.
        auto* w = new Work;
        Jac base;
        jac_from_plain(&base, kGx, kGy);
        for (int i = 0; i < 64; ++i) {
            w->jac[i][1] = base;
            for (int j = 2; j < 16; ++j) jac_add(&w->jac[i][j], &w->jac[i][j - 1], &base);
            for (int s = 0; s < 4; ++s) jac_double(&base, &base);
        }
        // One inversion for all Z values (Montgomery's batch trick).
        u64 acc[4];
        // prefix[k] is the product of the Z values of all entries before k, starting at one, and
        // acc ends as the product of all 960.
        copy4(acc, kRp);
        for (int i = 0; i < 64; ++i)
            for (int j = 1; j < 16; ++j) {
                copy4(w->prefix[i * 15 + j - 1], acc);
                fp_mul(acc, acc, w->jac[i][j].Z);
            }
        u64 inv[4];
        fp_inv(inv, acc);
        for (int i = 63; i >= 0; --i)
            for (int j = 15; j >= 1; --j) {
                u64 zi[4], zi2[4], zi3[4];
                // Walking back, inv is the inverse of the product of Z values up to this entry, so
                // times the prefix it is 1 / Z of this entry alone; then inv takes this Z in. E.g.
                // Z values a, b: inv = 1 / (a b), zi = inv a = 1 / b, inv becomes 1 / a.
                fp_mul(zi, inv, w->prefix[i * 15 + j - 1]);
                fp_mul(inv, inv, w->jac[i][j].Z);
                fp_sqr(zi2, zi);
                fp_mul(zi3, zi2, zi);
                fp_mul(t->e[i][j].x, w->jac[i][j].X, zi2);
                fp_mul(t->e[i][j].y, w->jac[i][j].Y, zi3);
            }
        delete w;
    });
    return g_baseTable;
}

// Constant-time k G for k below n.
void base_mul(Jac* r, const u64 k[4]) {
    const BaseTable& tb = base_table();
    Jac acc;
    std::memset(&acc, 0, sizeof acc);
    // Digit i of k, bits 4i to 4i + 3, selects d 16^i G from row i, so k G is a sum of 64 table
    // points without doublings; e.g. k = 0x21 adds G from row 0 and 2 (16 G) from row 1.
    for (int i = 0; i < 64; ++i) {
        unsigned d = static_cast<unsigned>((k[i / 16] >> ((i % 16) * 4)) & 15);
        Aff t;
        std::memset(&t, 0, sizeof t);
        // Entries 1 to 15 are all read and masked; for d = 0 t stays zero and the addition is
        // skipped by its mask.
        for (unsigned e = 1; e < 16; ++e) {
            u64 m = mask_if(e == d);
            for (int c = 0; c < 4; ++c) {
                t.x[c] |= tb.e[i][e].x[c] & m;
                t.y[c] |= tb.e[i][e].y[c] & m;
            }
        }
        jac_add_affine(&acc, &acc, &t, mask_if(d == 0));
    }
    *r = acc;
    soft_wipe(&acc, sizeof acc);
}

// y^2 = x^3 - 3x + b for plain x, y below p.
bool on_curve_plain(const u64 x[4], const u64 y[4]) {
    // Both coordinates must be below p; the zero pairs used for infinity are refused next.
    if (cmp4(x, kP) >= 0 || cmp4(y, kP) >= 0) return false;
    if (is_zero4(x) || is_zero4(y)) return false;
    u64 X[4], Y[4], l[4], r[4], t[4], b[4];
    fp_to(X, x);
    fp_to(Y, y);
    fp_to(b, kB);
    // Both sides are compared in Montgomery form, each scaled by R and reduced below p, so eq4
    // decides the plain equation.
    fp_sqr(l, Y);
    fp_sqr(r, X);
    fp_mul(r, r, X);
    fp_add(t, X, X);
    fp_add(t, t, X);
    fp_sub(r, r, t);
    fp_add(r, r, b);
    return eq4(l, r);
}

void load32(u64 r[4], const std::uint8_t b[32]) { BigNum_Decode(r, 4, b, 32); }
void store32(std::uint8_t b[32], const u64 a[4]) { BigNum_Encode(b, 32, a, 4); }

// d must lie in [1, n - 2] (so that 1 + d is invertible).
bool private_in_range(const u64 d[4]) {
    static constexpr u64 nm2[4] = {0x53BBF40939D54121ULL, 0x7203DF6B21C6052BULL,
                                   0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFEFFFFFFFFULL};
    return !is_zero4(d) && cmp4(d, nm2) <= 0;
}

void sm3_three(std::uint8_t out[32], const std::uint8_t* a, std::size_t al, const std::uint8_t* b,
               std::size_t bl, const std::uint8_t* c, std::size_t cl) {
    Sm3Ctx ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, a, al);
    // The middle part is skipped when empty, so b may be null with bl zero.
    if (bl) sm3_update(&ctx, b, bl);
    sm3_update(&ctx, c, cl);
    sm3_final(&ctx, out);
    soft_wipe(&ctx, sizeof ctx);
}

// The signature steps 2 and 3 for a given k; false when k must be redrawn.
bool sign_with_scalar(const u64 d[4], const u64 e[4], const u64 k[4], std::uint8_t sig[64]) {
    Jac kg;
    base_mul(&kg, k);
    u64 x1[4], y1[4];
    jac_to_affine_plain(x1, y1, &kg);
    u64 r[4], t[4];
    // r = (e + x1) mod n; e and x1 are reduced first (both below 2n).
    u64 er[4], xr[4];
    fn_reduce(er, e);
    fn_reduce(xr, x1);
    mod_add(r, er, xr, kN);
    // t = r + k as a 256-bit sum; equal to n means r + k = n, refused like r = 0.
    add4(t, r, k);  // r + k = n?
    bool ok = !is_zero4(r) && !eq4(t, kN);
    // s = (1 + d)^-1 (k - r d) mod n
    u64 dm[4], rm[4], km[4], one[4] = {1, 0, 0, 0}, dp1[4], inv[4], s[4], rd[4];
    // With d in [1, n - 2], 1 + d lies in [2, n - 1] and has an inverse mod n.
    mod_add(dp1, d, one, kN);
    fn_to(dp1, dp1);
    fn_inv(inv, dp1);
    // d, r and k enter the Montgomery domain; r d stays there, k - r d times the inverse keeps the
    // form, and fn_from returns the plain s.
    fn_to(dm, d);
    fn_to(rm, r);
    fn_to(km, k);
    fn_mul(rd, rm, dm);
    mod_sub(s, km, rd, kN);
    fn_mul(s, s, inv);
    fn_from(s, s);
    ok = ok && !is_zero4(s);
    // The signature is written only on success; otherwise sig is left as it was and the caller
    // draws another k.
    if (ok) {
        store32(sig, r);
        store32(sig + 32, s);
    }
    soft_wipe(&kg, sizeof kg);
    soft_wipe(dm, sizeof dm);
    soft_wipe(km, sizeof km);
    soft_wipe(dp1, sizeof dp1);
    soft_wipe(inv, sizeof inv);
    soft_wipe(rd, sizeof rd);
    soft_wipe(s, sizeof s);
    soft_wipe(t, sizeof t);
    return ok;
}

bool all_zero(const std::uint8_t* p, std::size_t n) {
    // All bytes are ORed together without an early exit.
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i < n; ++i) acc |= p[i];
    return acc == 0;
}

// Encryption steps 2 to 4 for a given k; 1 when k must be redrawn (zero key
// stream), else the result.
std::uint32_t enc_with_scalar(const Jac* P, const std::uint8_t* msg, std::uint32_t msgLen,
                              const u64 k[4], std::uint8_t* out, bool* redraw) {
    *redraw = false;
    Jac c1, s;
    base_mul(&c1, k);
    jac_mul(&s, k, P);
    u64 x1[4], y1[4], x2[4], y2[4];
    jac_to_affine_plain(x1, y1, &c1);
    jac_to_affine_plain(x2, y2, &s);
    std::uint8_t xy[64];
    store32(xy, x2);
    store32(xy + 32, y2);
    // The output is C1 (04, x1, y1: 65 bytes), then C2 of msgLen bytes, then the 32-byte hash C3.
    std::uint8_t* c2 = out + 65;
    // The key stream is written straight into C2 and the message XORed into it after the zero
    // check.
    SM2_KDF(xy, c2, msgLen);
    // An all-zero key stream asks for a new k: SOFT_OK with *redraw set.
    if (all_zero(c2, msgLen)) {
        *redraw = true;
        soft_wipe(xy, sizeof xy);
        soft_wipe(&s, sizeof s);
        soft_wipe(x2, sizeof x2);
        soft_wipe(y2, sizeof y2);
        return SOFT_OK;
    }
    for (std::uint32_t i = 0; i < msgLen; ++i) c2[i] ^= msg[i];
    out[0] = 0x04;
    store32(out + 1, x1);
    store32(out + 33, y1);
    // C3 = SM3(x2, message, y2), placed right after C2.
    sm3_three(out + 65 + msgLen, xy, 32, msg, msgLen, xy + 32, 32);
    soft_wipe(xy, sizeof xy);
    soft_wipe(&s, sizeof s);
    soft_wipe(&c1, sizeof c1);
    soft_wipe(x2, sizeof x2);
    soft_wipe(y2, sizeof y2);
    return SOFT_OK;
}

std::uint32_t enc_prepare(const Sm2PublicKey* pub, const std::uint8_t* msg, std::uint32_t msgLen,
                          const std::uint8_t* out, const std::uint32_t* outLen,
                          std::uint32_t cipherLen, Jac* P) {
    // msg may be null only when msgLen is 0, and a zero length is then refused anyway.
    if (!pub || !out || !outLen || (!msg && msgLen)) return SOFT_ERR_PARAM;
    if (msgLen == 0) return SOFT_ERR_DATA_LEN;
    // The sum is only formed after msgLen is checked, so it cannot wrap; cipherLen must match it
    // exactly.
    if (msgLen > 0xFFFFFFFFu - SM2_CIPHER_OVERHEAD || cipherLen != msgLen + SM2_CIPHER_OVERHEAD)
        return SOFT_ERR_PARAM;
    u64 x[4], y[4];
    load32(x, pub->x);
    load32(y, pub->y);
    // The point at infinity, or a point off the curve (whose small order
    // would expose the key stream), is refused.
    if (!on_curve_plain(x, y)) return SOFT_ERR_PARAM;
    jac_from_plain(P, x, y);
    return SOFT_OK;
}

// a - b mod m for a below m; b may be any 256-bit number.
void sub_mod_any(u64 r[4], const u64 a[4], const u64 b[4], const u64 m[4]) {
    u64 t[4];
    // For a < b: (b - a) mod m, then m minus it; e.g. m = 7, a = 2, b = 12: b - a = 10, mod 7 = 3,
    // result 4, which is (2 - 12) mod 7.
    if (sub4(t, a, b)) {
        // (b - a) mod m, then m minus it
        u64 u[4];
        sub4(u, b, a);
        BigNum_Mod(u, u, 4, m, 4);
        sub4(r, m, u);
    } else {
        copy4(r, t);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Public arithmetic
// ---------------------------------------------------------------------------

void SM2_SubModP(BnDigit r[4], const BnDigit a[4], const BnDigit b[4]) { sub_mod_any(r, a, b, kP); }

void SM2_SubModN(BnDigit r[4], const BnDigit a[4], const BnDigit b[4]) { sub_mod_any(r, a, b, kN); }

void SM2_MulModP(BnDigit r[4], const BnDigit a[4], const BnDigit b[4]) {
    u64 t[4];
    fp_to(t, a);      // a R mod p
    fp_mul(r, t, b);  // a b mod p
}

void SM2_PointAdd(Sm2Point* r, const Sm2Point* p, const Sm2Point* q) {
    Jac P, Q, S;
    // Points with a zero coordinate enter as infinity, and an infinite result comes back as zeros.
    jac_from_plain(&P, p->x, p->y);
    jac_from_plain(&Q, q->x, q->y);
    jac_add(&S, &P, &Q);
    jac_to_affine_plain(r->x, r->y, &S);
}

void SM2_PointMul(Sm2Point* r, const BnDigit k[4], const Sm2Point* p) {
    Jac P, S;
    jac_from_plain(&P, p->x, p->y);
    // The complete addition law makes any 256-bit k safe here.
    jac_mul(&S, k, &P);
    jac_to_affine_plain(r->x, r->y, &S);
    soft_wipe(&S, sizeof S);
}

bool SM2_IsOnCurve(const Sm2Point* p) { return on_curve_plain(p->x, p->y); }

std::uint32_t SM2_RandomScalar(BnDigit k[4]) {
    std::uint8_t buf[32];
    // Rejection sampling: 32 fresh bytes from a new generator each round, until k lies in [1, n -
    // 1].
    for (;;) {
        RandGen* g = RandGen_New();
        if (!g) return SOFT_ERR_NO_RANDOM;
        RandGen_Draw(g, buf, sizeof buf);
        RandGen_Free(g);
        load32(k, buf);
        soft_wipe(buf, sizeof buf);
        if (!is_zero4(k) && cmp4(k, kN) < 0) return SOFT_OK;
    }
}

void SM2_KDF(const std::uint8_t in[64], std::uint8_t* out, std::size_t outLen) {
    // The 64-byte input fills one SM3 block: absorb it once and only add the
    // counter for each output block.
    Sm3Ctx base;
    sm3_init(&base);
    sm3_update(&base, in, 64);
    std::uint8_t block[32];
    // Output block i is SM3(in, counter i) with a 4-byte big-endian counter from 1; e.g. outLen 40
    // gives 32 bytes of block 1 and 8 of block 2.
    std::uint32_t ct = 1;
    while (outLen > 0) {
        // Copying the context that has already absorbed the input avoids hashing the 64 bytes
        // again for each block.
        Sm3Ctx ctx = base;
        std::uint8_t c[4] = {static_cast<std::uint8_t>(ct >> 24),
                             static_cast<std::uint8_t>(ct >> 16),
                             static_cast<std::uint8_t>(ct >> 8), static_cast<std::uint8_t>(ct)};
        sm3_update(&ctx, c, 4);
        sm3_final(&ctx, block);
        std::size_t take = outLen < 32 ? outLen : 32;
        std::memcpy(out, block, take);
        out += take;
        outLen -= take;
        ++ct;
        soft_wipe(&ctx, sizeof ctx);
    }
    soft_wipe(&base, sizeof base);
    soft_wipe(block, sizeof block);
}

std::uint32_t SM2_GetZ(const Sm2PublicKey* pub, const std::uint8_t* id, std::uint32_t idLen,
                       std::uint8_t z[32]) {
    if (!pub || !z || (!id && idLen)) return SOFT_ERR_PARAM;
    if (idLen > SM2_MAX_ID_LEN) return SOFT_ERR_PARAM;
    // The curve coefficient a, p - 3, the -3 that jac_double assumes.
    static constexpr u64 kA[4] = {0xFFFFFFFFFFFFFFFCULL, 0xFFFFFFFF00000000ULL,
                                  0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFEFFFFFFFFULL};
    std::uint8_t curve[128];
    store32(curve, kA);
    store32(curve + 32, kB);
    store32(curve + 64, kGx);
    store32(curve + 96, kGy);
    // The identity length in bits, two bytes big-endian; e.g. a 16-byte id gives 128, written 00
    // 80.
    std::uint32_t entl = idLen * 8;
    std::uint8_t e2[2] = {static_cast<std::uint8_t>(entl >> 8), static_cast<std::uint8_t>(entl)};
    Sm3Ctx ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, e2, 2);
    if (idLen) sm3_update(&ctx, id, idLen);
    // Hashed in order: length, id, a, b, Gx, Gy, then the public key's x and y.
    sm3_update(&ctx, curve, sizeof curve);
    sm3_update(&ctx, pub->x, 32);
    sm3_update(&ctx, pub->y, 32);
    sm3_final(&ctx, z);
    return SOFT_OK;
}

void SM2_BasePoint(Sm2Point* g) {
    copy4(g->x, kGx);
    copy4(g->y, kGy);
}

void SM2_PublicFromPrivate(const std::uint8_t d[32], Sm2PublicKey* pub) {
    u64 k[4];
    load32(k, d);
    Sm2Point g, p;
    SM2_BasePoint(&g);
    // jac_mul takes any 256-bit value, so d is not range-checked here.
    SM2_PointMul(&p, k, &g);
    pub->bits = 256;
    store32(pub->x, p.x);
    store32(pub->y, p.y);
    soft_wipe(k, sizeof k);
}

std::uint32_t SM2_GenKey(Sm2PrivateKey* priv, Sm2PublicKey* pub) {
    if (!priv || !pub) return SOFT_ERR_PARAM;
    u64 d[4];
    // SM2_RandomScalar gives d in [1, n - 1]; only d = n - 1 fails the range and is drawn again.
    do {
        std::uint32_t rc = SM2_RandomScalar(d);
        if (rc != SOFT_OK) return rc;
    } while (!private_in_range(d));
    Jac P;
    base_mul(&P, d);
    u64 x[4], y[4];
    jac_to_affine_plain(x, y, &P);
    priv->bits = 256;
    store32(priv->d, d);
    pub->bits = 256;
    store32(pub->x, x);
    store32(pub->y, y);
    soft_wipe(d, sizeof d);
    soft_wipe(&P, sizeof P);
    return SOFT_OK;
}

std::uint32_t SM2_SignWithK(const Sm2PrivateKey* priv, const std::uint8_t e[32],
                            const std::uint8_t k[32], std::uint8_t sig[64], std::uint32_t* sigLen) {
    if (!priv || !e || !k || !sig || !sigLen) return SOFT_ERR_PARAM;
    u64 d[4], ev[4], kv[4];
    load32(d, priv->d);
    load32(ev, e);
    load32(kv, k);
    std::uint32_t rc = SOFT_ERR_PARAM;
    // A given k must lie in [1, n - 1]; a k that leads to r = 0, r + k = n or s = 0 is refused
    // with SOFT_ERR_PARAM, not retried.
    if (private_in_range(d) && !is_zero4(kv) && cmp4(kv, kN) < 0 &&
        sign_with_scalar(d, ev, kv, sig)) {
        *sigLen = SM2_SIGNATURE_LEN;
        rc = SOFT_OK;
    }
    soft_wipe(d, sizeof d);
    soft_wipe(kv, sizeof kv);
    return rc;
}

std::uint32_t SM2_Sign(const Sm2PrivateKey* priv, const std::uint8_t e[32], std::uint8_t sig[64],
                       std::uint32_t* sigLen) {
    if (!priv || !e || !sig || !sigLen) return SOFT_ERR_PARAM;
    u64 d[4], ev[4], k[4];
    load32(d, priv->d);
    load32(ev, e);
    std::uint32_t rc = SOFT_OK;
    if (!private_in_range(d)) {
        rc = SOFT_ERR_PARAM;
    } else {
        // New k values are drawn until sign_with_scalar accepts one; only a generator failure ends
        // the loop with its error.
        for (;;) {
            rc = SM2_RandomScalar(k);
            if (rc != SOFT_OK) break;
            if (sign_with_scalar(d, ev, k, sig)) {
                *sigLen = SM2_SIGNATURE_LEN;
                break;
            }
        }
    }
    soft_wipe(d, sizeof d);
    soft_wipe(k, sizeof k);
    return rc;
}

std::uint32_t SM2_Verify(const Sm2PublicKey* pub, const std::uint8_t e[32],
                         const std::uint8_t sig[64]) {
    if (!pub || !e || !sig) return SOFT_ERR_PARAM;
    u64 r[4], s[4], ev[4];
    load32(r, sig);
    load32(s, sig + 32);
    load32(ev, e);
    // r and s must lie in [1, n - 1].
    if (is_zero4(r) || is_zero4(s) || cmp4(r, kN) >= 0 || cmp4(s, kN) >= 0) return SOFT_ERR_PARAM;
    u64 t[4];
    // t = (r + s) mod n; a zero t cannot verify.
    mod_add(t, r, s, kN);
    if (is_zero4(t)) return SOFT_ERR_VERIFY;
    u64 px[4], py[4];
    load32(px, pub->x);
    load32(py, pub->y);
    Jac P, sg, tp, sum;
    jac_from_plain(&P, px, py);
    // s G uses the fixed-base table, t P the variable-time multiplication; an infinite sum yields
    // x1 = 0.
    base_mul(&sg, s);
    jac_mul_public(&tp, t, &P);
    jac_add_public(&sum, &sg, &tp);
    u64 x1[4], y1[4];
    jac_to_affine_plain(x1, y1, &sum);
    u64 er[4], xr[4], R[4];
    fn_reduce(er, ev);
    fn_reduce(xr, x1);
    // R = (e + x1) mod n must equal r.
    mod_add(R, er, xr, kN);
    return eq4(R, r) ? SOFT_OK : SOFT_ERR_VERIFY;
}

std::uint32_t SM2_EncWithK(const Sm2PublicKey* pub, const std::uint8_t* msg, std::uint32_t msgLen,
                           const std::uint8_t k[32], std::uint8_t* out, std::uint32_t* outLen,
                           std::uint32_t cipherLen) {
    if (!k) return SOFT_ERR_PARAM;
    Jac P;
    std::uint32_t rc = enc_prepare(pub, msg, msgLen, out, outLen, cipherLen, &P);
    if (rc != SOFT_OK) return rc;
    u64 kv[4];
    load32(kv, k);
    if (is_zero4(kv) || cmp4(kv, kN) >= 0) return SOFT_ERR_PARAM;
    bool redraw = false;
    rc = enc_with_scalar(&P, msg, msgLen, kv, out, &redraw);
    soft_wipe(kv, sizeof kv);
    // With a given k a zero key stream cannot be redrawn, so it is reported as SOFT_ERR_PARAM.
    if (redraw) return SOFT_ERR_PARAM;
    *outLen = cipherLen;
    return rc;
}

std::uint32_t SM2_Enc(const Sm2PublicKey* pub, const std::uint8_t* msg, std::uint32_t msgLen,
                      std::uint8_t* out, std::uint32_t* outLen, std::uint32_t cipherLen) {
    Jac P;
    std::uint32_t rc = enc_prepare(pub, msg, msgLen, out, outLen, cipherLen, &P);
    if (rc != SOFT_OK) return rc;
    u64 k[4];
    // New k values are drawn until the key stream is not all zero or the generator fails.
    for (;;) {
        rc = SM2_RandomScalar(k);
        if (rc != SOFT_OK) break;
        bool redraw = false;
        rc = enc_with_scalar(&P, msg, msgLen, k, out, &redraw);
        if (!redraw) break;
    }
    soft_wipe(k, sizeof k);
    if (rc == SOFT_OK) *outLen = cipherLen;
    return rc;
}

std::uint32_t SM2_Dec(const Sm2PrivateKey* priv, const std::uint8_t* cipher,
                      std::uint32_t cipherLen, std::uint8_t* out, std::uint32_t* outLen,
                      std::uint32_t plainLen) {
    // out may be null only when plainLen is 0.
    if (!priv || !cipher || !outLen || (!out && plainLen)) return SOFT_ERR_PARAM;
    if (cipherLen < SM2_CIPHER_OVERHEAD || plainLen != cipherLen - SM2_CIPHER_OVERHEAD)
        return SOFT_ERR_PARAM;
    u64 d[4], x1[4], y1[4];
    load32(d, priv->d);
    load32(x1, cipher + 1);
    load32(y1, cipher + 33);
    // C1 must be on the curve and d in range before d C1 is formed.
    if (!private_in_range(d) || !on_curve_plain(x1, y1)) {
        soft_wipe(d, sizeof d);
        return SOFT_ERR_PARAM;
    }
    Jac C1, S;
    jac_from_plain(&C1, x1, y1);
    jac_mul(&S, d, &C1);
    u64 x2[4], y2[4];
    jac_to_affine_plain(x2, y2, &S);
    std::uint8_t xy[64];
    store32(xy, x2);
    store32(xy + 32, y2);
    const std::uint32_t L = plainLen;
    std::uint32_t rc = SOFT_OK;
    // The key stream is written into out and C2 XORed into it there.
    SM2_KDF(xy, out, L);
    if (all_zero(out, L)) {
        rc = SOFT_ERR_PARAM;
    } else {
        const std::uint8_t* c2 = cipher + 65;
        for (std::uint32_t i = 0; i < L; ++i) out[i] ^= c2[i];
        std::uint8_t u[32];
        sm3_three(u, xy, 32, out, L, xy + 32, 32);
        std::uint8_t diff = 0;
        // All 32 bytes of C3 are compared without an early exit.
        for (int i = 0; i < 32; ++i) diff |= u[i] ^ cipher[65 + L + i];
        if (diff != 0) rc = SOFT_ERR_DECRYPT;
    }
    // On any failure out is wiped, so no plaintext from a failed check remains.
    if (rc != SOFT_OK && L) soft_wipe(out, L);
    if (rc == SOFT_OK) *outLen = L;
    soft_wipe(d, sizeof d);
    soft_wipe(&S, sizeof S);
    soft_wipe(x2, sizeof x2);
    soft_wipe(y2, sizeof y2);
    soft_wipe(xy, sizeof xy);
    return rc;
}
