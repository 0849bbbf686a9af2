/*
 * Unsigned multi-precision arithmetic on little-endian arrays of 64-bit digits, each routine sized
 * by the caller's digit count, together with Montgomery multiplication and modular exponentiation.
 * The plain routines (add, subtract, multiply, long division) serve BigNum_Gcd, BigNum_ModInv and
 * Mont_Init. Mont_Mul and Mont_Sqr choose, by the modulus length, an ADX kernel for 16 or 32
 * digits on a capable x86-64 processor, or a portable loop. The exponentiations work through those
 * two routines. In the portable paths, Mont_ExpConst's sequence of multiplications and table reads
 * depends only on expBits, while Mont_ExpVar and BigNum_ModExp follow the exponent's bits.
 * g_portable_only, set by tests, turns off the ADX kernels and the IFMA exponentiation.
 */
#include "common/pk/bignum.h"

#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

#include "common/crypto/byte_order.h"
#include "common/crypto/cpu.h"
#include "common/crypto/soft_error.h"
#include "common/pk/rsa_ifma.h"

using u128 = unsigned __int128;

namespace {

// Scratch size for a product of two BN_MAX_DIGITS numbers, with headroom. BigNum_Div's buffers
// must take dividends of 2 BN_MAX_DIGITS + 1 digits, as Mont_Init passes.
constexpr unsigned kTmp = 2 * BN_MAX_DIGITS + 2;

bool g_portable_only = false;  // set by tests

inline BnDigit ct_mask_nonzero(BnDigit x) {  // all ones when x != 0
    // x | -x has its top bit set exactly when x != 0. Shifting by 63 gives 1 or 0, and 0 minus
    // that gives all ones or zero. Example: x = 5 gives all ones, x = 0 gives 0.
    return static_cast<BnDigit>(0) - ((x | (static_cast<BnDigit>(0) - x)) >> 63);
}

// Quotient of the two-digit number (hi, lo) by d, hi < d: the processor's
// own division where there is one (the compiler's 128-bit division is a
// library call that handles every case).
inline BnDigit div_2by1(BnDigit hi, BnDigit lo, BnDigit d, BnDigit* rem = nullptr) {
#if defined(__x86_64__) && defined(__GNUC__)
    // With hi < d the quotient fits in one digit; otherwise divq raises a divide error.
    BnDigit q, r;
    asm("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
#else
    const u128 n = (static_cast<u128>(hi) << 64) | lo;
    const BnDigit q = static_cast<BnDigit>(n / d), r = static_cast<BnDigit>(n % d);
#endif
    if (rem) *rem = r;
    return q;
}

}  // namespace

void BigNum_Zero(BnDigit* a, unsigned digits) {
    for (unsigned i = 0; i < digits; ++i) a[i] = 0;
}

void BigNum_Copy(BnDigit* a, const BnDigit* b, unsigned digits) {
    // memmove allows overlapping buffers, and the same pointer is skipped.
    if (a != b) std::memmove(a, b, digits * sizeof(BnDigit));
}

bool BigNum_IsZero(const BnDigit* a, unsigned digits) {
    BnDigit acc = 0;
    // Reads every digit, without stopping early.
    for (unsigned i = 0; i < digits; ++i) acc |= a[i];
    return acc == 0;
}

unsigned BigNum_Digits(const BnDigit* a, unsigned digits) {
    while (digits > 0 && a[digits - 1] == 0) --digits;
    return digits;
}

unsigned BigNum_Bits(const BnDigit* a, unsigned digits) {
    unsigned d = BigNum_Digits(a, digits);
    if (d == 0) return 0;
    // Example: {0, 1} has d = 2 and clz(1) = 63, so 64 + 1 = 65 bits.
    return (d - 1) * 64 + (64 - static_cast<unsigned>(__builtin_clzll(a[d - 1])));
}

int BigNum_Cmp(const BnDigit* a, const BnDigit* b, unsigned digits) {
    // Compares from the top digit down and returns at the first difference.
    for (unsigned i = digits; i-- > 0;) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}

BnDigit BigNum_Add(BnDigit* a, const BnDigit* b, const BnDigit* c, unsigned digits) {
    BnDigit carry = 0;
    for (unsigned i = 0; i < digits; ++i) {
        // b[i] + c[i] + carry is below 2^65, so the carry is always 0 or 1.
        u128 t = static_cast<u128>(b[i]) + c[i] + carry;
        a[i] = static_cast<BnDigit>(t);
        carry = static_cast<BnDigit>(t >> 64);
    }
    return carry;
}

BnDigit BigNum_Sub(BnDigit* a, const BnDigit* b, const BnDigit* c, unsigned digits) {
    BnDigit borrow = 0;
    for (unsigned i = 0; i < digits; ++i) {
        // On underflow the 128-bit difference wraps and its high half becomes all ones; & 1 turns
        // that into a borrow of 1. Example: 0 - 1 - 0 gives an all-ones digit and borrow 1.
        u128 t = static_cast<u128>(b[i]) - c[i] - borrow;
        a[i] = static_cast<BnDigit>(t);
        borrow = static_cast<BnDigit>(t >> 64) & 1;
    }
    return borrow;
}

void BigNum_Mul(BnDigit* a, const BnDigit* b, const BnDigit* c, unsigned digits) {
    // The product is built in t, so a may alias b or c. a receives 2 * digits digits, which must
    // fit in kTmp.
    BnDigit t[kTmp];
    BigNum_Zero(t, 2 * digits);
    unsigned bd = BigNum_Digits(b, digits);
    unsigned cd = BigNum_Digits(c, digits);
    // Row i adds b[i] * c at t + i over c's cd significant digits. Its carry is the first write to
    // t[i + cd], since no earlier row reaches that digit, so a plain store is enough.
    for (unsigned i = 0; i < bd; ++i) t[i + cd] = BigNum_AddDigitMul(t + i, t + i, b[i], c, cd);
    BigNum_Copy(a, t, 2 * digits);
    soft_wipe(t, sizeof t);
}

BnDigit BigNum_AddDigitMul(BnDigit* a, const BnDigit* b, BnDigit c, const BnDigit* d,
                           unsigned digits) {
    BnDigit carry = 0;
    for (unsigned i = 0; i < digits; ++i) {
        // c * d[i] + b[i] + carry is at most (2^64 - 1)^2 + 2 (2^64 - 1) = 2^128 - 1, so it never
        // overflows 128 bits.
        u128 t = static_cast<u128>(c) * d[i] + b[i] + carry;
        a[i] = static_cast<BnDigit>(t);
        carry = static_cast<BnDigit>(t >> 64);
    }
    return carry;
}

BnDigit BigNum_SubDigitMul(BnDigit* a, const BnDigit* b, BnDigit c, const BnDigit* d,
                           unsigned digits) {
    BnDigit borrow = 0;
    for (unsigned i = 0; i < digits; ++i) {
        // The product's high half becomes the next borrow, and one more is added when the
        // subtraction wraps, which shows as r > b[i]. The returned borrow is a whole digit, not
        // only 0 or 1.
        u128 p = static_cast<u128>(c) * d[i] + borrow;
        BnDigit lo = static_cast<BnDigit>(p);
        borrow = static_cast<BnDigit>(p >> 64);
        BnDigit r = b[i] - lo;
        borrow += (r > b[i]);
        a[i] = r;
    }
    return borrow;
}

BnDigit BigNum_DigitDiv(BnDigit hi, BnDigit lo, BnDigit d) {
    // Unlike div_2by1 there is no hi < d rule here; a quotient of more than 64 bits is cut to its
    // low digit.
    u128 n = (static_cast<u128>(hi) << 64) | lo;
    return static_cast<BnDigit>(n / d);
}

BnDigit BigNum_ModDigit(const BnDigit* a, unsigned digits, BnDigit d) {
    BnDigit r = 0;
    // Horner's rule from the top digit. The running remainder stays below d, which meets
    // div_2by1's hi < d rule.
    for (unsigned i = digits; i-- > 0;) div_2by1(r, a[i], d, &r);
    return r;
}

bool BigNum_Div(BnDigit* quotient, BnDigit* remainder, const BnDigit* c, unsigned cDigits,
                const BnDigit* d, unsigned dDigits) {
    // A zero divisor returns false and leaves both outputs untouched.
    unsigned dd = BigNum_Digits(d, dDigits);
    if (dd == 0) return false;
    unsigned cd = BigNum_Digits(c, cDigits);
    BnDigit q[kTmp] = {};
    BnDigit u[kTmp + 1] = {};
    BnDigit v[BN_MAX_DIGITS] = {};
    // When the dividend is shorter than the divisor, the quotient is 0 and the remainder is the
    // dividend.
    if (cd < dd) {
        BigNum_Copy(u, c, cd);
    } else if (dd == 1) {
        BnDigit r = 0;
        // Short division from the top digit; each remainder becomes the high digit for the next
        // step.
        for (unsigned i = cd; i-- > 0;) q[i] = div_2by1(r, c[i], d[0], &r);
        u[0] = r;
    } else {
        // The shift sets the divisor's top bit, which keeps each qhat estimate close to the true
        // digit. Example: a top digit of 1 gives shift 63.
        unsigned shift = static_cast<unsigned>(__builtin_clzll(d[dd - 1]));
        // Normalise: v = d << shift, u = c << shift (one digit longer).
        for (unsigned i = dd; i-- > 0;)
            v[i] = (d[i] << shift) | (shift && i ? d[i - 1] >> (64 - shift) : 0);
        // The bits shifted out of c's top digit become the extra digit u[cd].
        u[cd] = shift ? c[cd - 1] >> (64 - shift) : 0;
        for (unsigned i = cd; i-- > 0;)
            u[i] = (c[i] << shift) | (shift && i ? c[i - 1] >> (64 - shift) : 0);
        BnDigit vt = v[dd - 1], vs = v[dd - 2];
        // Produces one quotient digit for each position j, from cd - dd down to 0, using the
        // window u[j .. j + dd].
        for (unsigned j = cd - dd + 1; j-- > 0;) {
            BnDigit qhat;
            u128 num = (static_cast<u128>(u[j + dd]) << 64) | u[j + dd - 1];
            // Here the window's top digit equals vt, so the two-digit quotient would not fit in
            // one digit; the largest digit is taken, and the add-back below corrects it.
            if (u[j + dd] >= vt) {
                qhat = ~static_cast<BnDigit>(0);
            } else {
                qhat = div_2by1(u[j + dd], u[j + dd - 1], vt);
                u128 rhat = num - static_cast<u128>(qhat) * vt;
                // Lowers qhat, using the next divisor digit, while the remainder estimate still
                // fits in one digit.
                while ((rhat >> 64) == 0 &&
                       static_cast<u128>(qhat) * vs > ((rhat << 64) | u[j + dd - 2])) {
                    --qhat;
                    rhat += vt;
                }
            }
            // Subtracts qhat * v from the window; the borrow out of its low dd digits is taken
            // from the top digit.
            BnDigit borrow = BigNum_SubDigitMul(u + j, u + j, qhat, v, dd);
            BnDigit top = u[j + dd];
            u[j + dd] = top - borrow;
            // A borrow larger than the top digit means the window went below zero.
            bool negative = borrow > top;
            while (negative) {
                // qhat was one (rarely two) too large: add the divisor back
                // until the window carries out, i.e. turns non-negative.
                --qhat;
                BnDigit carry = BigNum_Add(u + j, u + j, v, dd);
                BnDigit old = u[j + dd];
                u[j + dd] = old + carry;
                negative = !(carry == 1 && old == ~static_cast<BnDigit>(0));
            }
            q[j] = qhat;
        }
        // Denormalise the remainder.
        for (unsigned i = 0; i < dd; ++i)
            u[i] = (u[i] >> shift) | (shift ? u[i + 1] << (64 - shift) : 0);
        for (unsigned i = dd; i <= cd; ++i) u[i] = 0;
    }
    if (quotient) {
        // The quotient is written over all cDigits, zero above its significant digits; the
        // remainder is written over all dDigits.
        BigNum_Zero(quotient, cDigits);
        BigNum_Copy(quotient, q, cd < cDigits ? cd : cDigits);
    }
    if (remainder) {
        BigNum_Zero(remainder, dDigits);
        BigNum_Copy(remainder, u, dd);
    }
    soft_wipe(q, sizeof q);
    soft_wipe(u, sizeof u);
    soft_wipe(v, sizeof v);
    return true;
}

bool BigNum_Mod(BnDigit* a, const BnDigit* b, unsigned bDigits, const BnDigit* c,
                unsigned cDigits) {
    // Writes only the remainder; bDigits and cDigits are the lengths of the dividend and of the
    // modulus.
    return BigNum_Div(nullptr, a, b, bDigits, c, cDigits);
}

void BigNum_Decode(BnDigit* a, unsigned digits, const std::uint8_t* b, std::size_t len) {
    // Digit d holds the bytes [len - 8 d - 8, len - 8 d).
    for (unsigned d = 0; d < digits; ++d) {
        // Digits past the byte string read as zero, and bytes beyond 8 * digits are ignored.
        // Example: len 10 and digits 2 give digit 0 from bytes 2..9 in one 8-byte load, and digit
        // 1 from bytes 0..1.
        const std::size_t end = std::size_t(d) * 8 < len ? len - std::size_t(d) * 8 : 0;
        const std::size_t start = end > 8 ? end - 8 : 0;
        BnDigit v = 0;
        if (end - start == 8) {
            v = soft_bytes::load_be64(b + start);
        } else {
            for (std::size_t i = start; i < end; ++i) v = (v << 8) | b[i];
        }
        a[d] = v;
    }
}

void BigNum_Encode(std::uint8_t* b, std::size_t len, const BnDigit* a, unsigned digits) {
    // Fills the buffer from its last byte backwards, one digit at a time. Digits past digits write
    // zeros, and digits that do not fit in len are dropped. Example: len 10 puts a[0] in bytes
    // 2..9 and the low two bytes of a[1] in bytes 0..1.
    for (std::size_t done = 0, d = 0; done < len; ++d) {
        const BnDigit v = d < digits ? a[d] : 0;
        const std::size_t n = len - done < 8 ? len - done : 8;
        if (n == 8) {
            soft_bytes::store_be64(b + len - done - 8, v);
        } else {
            for (std::size_t k = 0; k < n; ++k) b[len - done - 1 - k] = std::uint8_t(v >> (8 * k));
        }
        done += n;
    }
}

// Euclid's algorithm by repeated remainders, so a zero c returns b. Both inputs are copied first,
// so a may alias b or c.
void BigNum_Gcd(BnDigit* a, const BnDigit* b, const BnDigit* c, unsigned digits) {
    BnDigit x[BN_MAX_DIGITS], y[BN_MAX_DIGITS], t[BN_MAX_DIGITS];
    BigNum_Copy(x, b, digits);
    BigNum_Copy(y, c, digits);
    while (!BigNum_IsZero(y, digits)) {
        BigNum_Mod(t, x, digits, y, digits);
        BigNum_Copy(x, y, digits);
        BigNum_Copy(y, t, digits);
    }
    BigNum_Copy(a, x, digits);
}

bool BigNum_ModInv(BnDigit* a, const BnDigit* b, const BnDigit* modulus, unsigned digits) {
    // Extended Euclid keeping only the coefficient of b, with signs tracked
    // separately: u1 b = u3 (mod m).
    BnDigit u1[BN_MAX_DIGITS] = {}, u3[BN_MAX_DIGITS], v1[BN_MAX_DIGITS] = {}, v3[BN_MAX_DIGITS];
    BnDigit q[BN_MAX_DIGITS], t3[BN_MAX_DIGITS], t1[BN_MAX_DIGITS], w[2 * BN_MAX_DIGITS];
    // A zero modulus fails before anything is written.
    if (BigNum_IsZero(modulus, digits)) return false;
    u1[0] = 1;
    BigNum_Mod(u3, b, digits, modulus, digits);
    BigNum_Copy(v3, modulus, digits);
    int sign = 1;  // sign of u1; v1 has the opposite sign
    // Example b = 3, m = 7. Quotients 0, 2 and 3 give remainders 3, 1 and 0, and the loop ends
    // with u3 = 1, u1 = 2 and sign negative. The result is 7 - 2 = 5, and 3 * 5 = 15 = 1 mod 7.
    while (!BigNum_IsZero(v3, digits)) {
        BigNum_Div(q, t3, u3, digits, v3, digits);
        // t1 = u1 + q v1 (magnitudes add because the signs alternate)
        BigNum_Mul(w, q, v1, digits);
        BigNum_Add(t1, u1, w, digits);
        BigNum_Copy(u1, v1, digits);
        BigNum_Copy(v1, t1, digits);
        BigNum_Copy(u3, v3, digits);
        BigNum_Copy(v3, t3, digits);
        sign = -sign;
    }
    BnDigit one[BN_MAX_DIGITS] = {};
    one[0] = 1;
    // b has an inverse only when the last nonzero remainder is 1; otherwise a is not written and
    // false is returned.
    bool ok = BigNum_Cmp(u3, one, digits) == 0;
    if (ok) {
        // A negative coefficient becomes its residue: the modulus minus its magnitude.
        if (sign < 0)
            BigNum_Sub(a, modulus, u1, digits);
        else
            BigNum_Copy(a, u1, digits);
    }
    soft_wipe(u1, sizeof u1);
    soft_wipe(v1, sizeof v1);
    soft_wipe(u3, sizeof u3);
    soft_wipe(v3, sizeof v3);
    soft_wipe(t1, sizeof t1);
    soft_wipe(w, sizeof w);
    return ok;
}

// ---------------------------------------------------------------------------
// Montgomery arithmetic
// ---------------------------------------------------------------------------

namespace {

// r = t mod m for t < 2m held as n digits plus a top digit, in constant time.
template <typename Len>
inline __attribute__((always_inline)) void mont_final(BnDigit* r, const BnDigit* t, BnDigit top,
                                                      const BnDigit* m, Len len) {
    // Because t < 2m, at most one subtraction of m is needed. When top is 1, t is at least 2^(64
    // n) > m, so top absorbs the borrow and s is the result.
    const unsigned n = len;
    BnDigit s[BN_MAX_DIGITS];
    BnDigit borrow = 0;
    for (unsigned i = 0; i < n; ++i) {
        u128 d = static_cast<u128>(t[i]) - m[i] - borrow;
        s[i] = static_cast<BnDigit>(d);
        borrow = static_cast<BnDigit>(d >> 64) & 1;
    }
    // Keep t when the subtraction borrowed beyond the top digit.
    BnDigit keep = ct_mask_nonzero(borrow & ~top & 1);
    for (unsigned i = 0; i < n; ++i) r[i] = (t[i] & keep) | (s[i] & ~keep);
}

// Montgomery reduction of the 2n-digit t (destroyed) into r.
template <typename Len>
inline __attribute__((always_inline)) void mont_reduce(BnDigit* r, BnDigit* t, const BnDigit* m,
                                                       BnDigit m0inv, Len len) {
    const unsigned n = len;
    BnDigit top = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Because m0inv is -m^-1 mod 2^64, adding q * m makes t[i] zero. After n rows the low n
        // digits are zero, and t[n .. 2n-1] plus top equals t * 2^(-64 n) mod m, below 2m.
        BnDigit q = t[i] * m0inv;
        BnDigit carry = 0;
        for (unsigned j = 0; j < n; ++j) {
            u128 p = static_cast<u128>(q) * m[j] + t[i + j] + carry;
            t[i + j] = static_cast<BnDigit>(p);
            carry = static_cast<BnDigit>(p >> 64);
        }
        // top carries each row's overflow into the next row's top digit.
        u128 s = static_cast<u128>(t[i + n]) + carry + top;
        t[i + n] = static_cast<BnDigit>(s);
        top = static_cast<BnDigit>(s >> 64);
    }
    mont_final(r, t + n, top, m, len);
}

template <typename Len>
inline __attribute__((always_inline)) void mont_mul_impl(BnDigit* r, const BnDigit* a,
                                                         const BnDigit* b, const BnDigit* m,
                                                         BnDigit m0inv, Len len) {
    const unsigned n = len;
    BnDigit t[2 * BN_MAX_DIGITS];
    // Only the low n digits need zeroing, because row i stores its carry into t[i + n] before any
    // later row adds into that digit.
    for (unsigned i = 0; i < n; ++i) t[i] = 0;
    for (unsigned i = 0; i < n; ++i) {
        BnDigit carry = 0;
        BnDigit bi = b[i];
        for (unsigned j = 0; j < n; ++j) {
            u128 p = static_cast<u128>(a[j]) * bi + t[i + j] + carry;
            t[i + j] = static_cast<BnDigit>(p);
            carry = static_cast<BnDigit>(p >> 64);
        }
        t[i + n] = carry;
    }
    mont_reduce(r, t, m, m0inv, len);
}

template <typename Len>
inline __attribute__((always_inline)) void mont_sqr_impl(BnDigit* r, const BnDigit* a,
                                                         const BnDigit* m, BnDigit m0inv, Len len) {
    const unsigned n = len;
    BnDigit t[2 * BN_MAX_DIGITS];
    for (unsigned i = 0; i < 2 * n; ++i) t[i] = 0;
    // Off-diagonal products once ...
    for (unsigned i = 0; i + 1 < n; ++i) {
        BnDigit carry = 0;
        BnDigit ai = a[i];
        for (unsigned j = i + 1; j < n; ++j) {
            u128 p = static_cast<u128>(a[j]) * ai + t[i + j] + carry;
            t[i + j] = static_cast<BnDigit>(p);
            carry = static_cast<BnDigit>(p >> 64);
        }
        // Row i reaches only t[i + n - 1] in its loop, so this store is the first write of t[i +
        // n].
        t[i + n] = carry;
    }
    // ... doubled, plus the squares on the diagonal.
    BnDigit hi = 0;
    // Doubles by a one-bit shift across all 2n digits; hi moves each digit's top bit into the next
    // digit.
    for (unsigned i = 0; i < 2 * n; ++i) {
        BnDigit v = t[i];
        t[i] = (v << 1) | hi;
        hi = v >> 63;
    }
    BnDigit carry = 0;
    for (unsigned i = 0; i < n; ++i) {
        u128 sq = static_cast<u128>(a[i]) * a[i];
        // The square of a[i] lands on digits 2i and 2i + 1, and carry moves into the next pair.
        u128 s0 = static_cast<u128>(t[2 * i]) + static_cast<BnDigit>(sq) + carry;
        t[2 * i] = static_cast<BnDigit>(s0);
        u128 s1 = static_cast<u128>(t[2 * i + 1]) + static_cast<BnDigit>(sq >> 64) +
                  static_cast<BnDigit>(s0 >> 64);
        t[2 * i + 1] = static_cast<BnDigit>(s1);
        carry = static_cast<BnDigit>(s1 >> 64);
    }
    mont_reduce(r, t, m, m0inv, len);
}

// Passing Fixed<N> in place of an unsigned makes the length a compile-time constant, so the
// templates' loops can be unrolled for that size.
template <unsigned N>
using Fixed = std::integral_constant<unsigned, N>;

#if defined(__x86_64__) && defined(__GNUC__)
// Defined only for GCC-compatible x86-64 builds; Mont_Mul and Mont_Sqr test it before trying the
// ADX kernels.
#define KV_PK_HAVE_ADX_PATH 1

// MULX/ADOX/ADCX row kernel for 16- and 32-digit moduli (1024 and 2048 bits):
// t[0..2 pairs - 1] += a[0..2 pairs - 1] * b, returning the carry digit. ADOX
// adds the old t[j] and ADCX the high half of the previous product: two
// independent carry chains. Each row length has its own unrolled copy.
#define KV_PK_ROW(OFFS)                       \
    asm volatile(                             \
        "xor %%r10d, %%r10d\n\t"              \
        ".irp off," OFFS                      \
        "\n\t"                                \
        "mulx \\off(%[a]), %%r9, %%r11\n\t"   \
        "adox \\off(%[t]), %%r9\n\t"          \
        "adcx %%r10, %%r9\n\t"                \
        "movq %%r9, \\off(%[t])\n\t"          \
        "mulx \\off+8(%[a]), %%r9, %%r10\n\t" \
        "adox \\off+8(%[t]), %%r9\n\t"        \
        "adcx %%r11, %%r9\n\t"                \
        "movq %%r9, \\off+8(%[t])\n\t"        \
        ".endr\n\t"                           \
        "movl $0, %%r9d\n\t"                  \
        "adcx %%r9, %%r10\n\t"                \
        "adox %%r9, %%r10\n\t"                \
        "movq %%r10, %[hi]\n\t"               \
        : [hi] "=r"(hi)                       \
        : [a] "r"(a), [t] "r"(t), "d"(b)      \
        : "r9", "r10", "r11", "cc", "memory")

// pairs counts two-digit steps, so a row covers 2 * pairs digits; with pairs 0 or above 16 no case
// matches, t is untouched and 0 is returned. b goes in rdx, the implicit multiplier of mulx. The
// leading xor zeroes r10 and clears both CF and OF, so both chains start at zero, and the last
// lines add each chain's final carry into r10.
__attribute__((target("bmi2,adx"))) inline BnDigit mac_row_adx(BnDigit* t, const BnDigit* a,
                                                               BnDigit b, unsigned pairs) {
    BnDigit hi = 0;
    switch (pairs) {
        case 1:
            KV_PK_ROW("0");
            break;
        case 2:
            KV_PK_ROW("0,16");
            break;
        case 3:
            KV_PK_ROW("0,16,32");
            break;
        case 4:
            KV_PK_ROW("0,16,32,48");
            break;
        case 5:
            KV_PK_ROW("0,16,32,48,64");
            break;
        case 6:
            KV_PK_ROW("0,16,32,48,64,80");
            break;
        case 7:
            KV_PK_ROW("0,16,32,48,64,80,96");
            break;
        case 8:
            KV_PK_ROW("0,16,32,48,64,80,96,112");
            break;
        case 9:
            KV_PK_ROW("0,16,32,48,64,80,96,112,128");
            break;
        case 10:
            KV_PK_ROW("0,16,32,48,64,80,96,112,128,144");
            break;
        case 11:
            KV_PK_ROW("0,16,32,48,64,80,96,112,128,144,160");
            break;
        case 12:
            KV_PK_ROW("0,16,32,48,64,80,96,112,128,144,160,176");
            break;
        case 13:
            KV_PK_ROW("0,16,32,48,64,80,96,112,128,144,160,176,192");
            break;
        case 14:
            KV_PK_ROW("0,16,32,48,64,80,96,112,128,144,160,176,192,208");
            break;
        case 15:
            KV_PK_ROW("0,16,32,48,64,80,96,112,128,144,160,176,192,208,224");
            break;
        case 16:
            KV_PK_ROW("0,16,32,48,64,80,96,112,128,144,160,176,192,208,224,240");
            break;
        default:
            break;
    }
    return hi;
}
#undef KV_PK_ROW

// Montgomery reduction of t[0..2n-1] in place; returns the carry above
// t[2n-1] (the result is t[n..2n-1] plus that carry).
template <unsigned N>
__attribute__((target("bmi2,adx"))) inline BnDigit reduce_adx(BnDigit* t, const BnDigit* m,
                                                              BnDigit m0inv) {
    // Performs the same reduction as mont_reduce, with each row's q * m done by the ADX kernel
    // over N / 2 pairs.
    BnDigit top = 0;
    for (unsigned i = 0; i < N; ++i) {
        BnDigit q = t[i] * m0inv;
        BnDigit c = mac_row_adx(t + i, m, q, N / 2);
        u128 s = static_cast<u128>(t[i + N]) + c + top;
        t[i + N] = static_cast<BnDigit>(s);
        top = static_cast<BnDigit>(s >> 64);
    }
    return top;
}

template <unsigned N>
__attribute__((target("bmi2,adx"))) void mont_mul_adx(BnDigit* r, const BnDigit* a,
                                                      const BnDigit* b, const BnDigit* m,
                                                      BnDigit m0inv) {
    BnDigit t[2 * N];
    // Row i's carry is the first write of t[i + N], as in mont_mul_impl, so only the low half
    // needs zeroing.
    for (unsigned i = 0; i < N; ++i) t[i] = 0;
    for (unsigned i = 0; i < N; ++i) t[i + N] = mac_row_adx(t + i, a, b[i], N / 2);
    BnDigit top = reduce_adx<N>(t, m, m0inv);
    mont_final(r, t + N, top, m, Fixed<N>{});
}

template <unsigned N>
__attribute__((target("bmi2,adx"))) void mont_sqr_adx(BnDigit* r, const BnDigit* a,
                                                      const BnDigit* m, BnDigit m0inv) {
    // The two spare digits take the row-end carry writes, which reach t[2N] in the last rows.
    BnDigit t[2 * N + 2];
    BnDigit ap[N + 1];
    for (unsigned i = 0; i < 2 * N + 2; ++i) t[i] = 0;
    for (unsigned i = 0; i < N; ++i) ap[i] = a[i];
    ap[N] = 0;
    // Products a[i] a[j], i < j. Row i covers t[2i+1 ..]; an odd row length
    // runs one step further over the zero digit ap[N]. The row's carry is
    // added at its end; the digit after it is still untouched.
    for (unsigned i = 0; i + 1 < N; ++i) {
        // Row i needs N - i - 1 digits. Example: N = 16 and i = 0 need 15 digits; pairs 8 covers
        // 16, the last being ap[16] = 0.
        unsigned pairs = (N - i) / 2;
        BnDigit hi = mac_row_adx(t + 2 * i + 1, ap + i + 1, a[i], pairs);
        // p is the first digit past the row, where its carry goes; a carry out of that addition
        // moves on to p + 1.
        unsigned p = 2 * i + 1 + 2 * pairs;
        u128 s = static_cast<u128>(t[p]) + hi;
        t[p] = static_cast<BnDigit>(s);
        t[p + 1] += static_cast<BnDigit>(s >> 64);
    }
    // Double them and add the squares on the diagonal, in one pass.
    BnDigit hi = 0;
    unsigned char c = 0;
    for (unsigned i = 0; i < N; ++i) {
        BnDigit v0 = t[2 * i], v1 = t[2 * i + 1];
        // d0 and d1 are the pair doubled: hi brings the previous pair's top bit, and v0's top bit
        // moves into d1. c carries the addition of the squares across pairs.
        BnDigit d0 = (v0 << 1) | hi, d1 = (v1 << 1) | (v0 >> 63);
        hi = v1 >> 63;
        unsigned long long sh;
        unsigned long long sl = _mulx_u64(a[i], a[i], &sh);
        unsigned long long o0, o1;
        c = _addcarry_u64(c, d0, sl, &o0);
        c = _addcarry_u64(c, d1, sh, &o1);
        t[2 * i] = o0;
        t[2 * i + 1] = o1;
    }
    BnDigit top = reduce_adx<N>(t, m, m0inv);
    mont_final(r, t + N, top, m, Fixed<N>{});
}

// The kernels run only when the test switch is off and the processor supports ADX.
bool cpu_has_adx() { return !g_portable_only && soft_cpu_use_adx(); }
#endif

}  // namespace

// Also turns off the IFMA exponentiation in Mont_ExpConst and Mont_ExpVar.
void Mont_UsePortableKernelsForTest(bool on) { g_portable_only = on; }

// Gives a * b * 2^(-64 n) mod m for inputs below m. Sizes 16 and 32 take the ADX kernels when
// allowed; 16, 32 and 4 get unrolled portable code; any other n runs with a length known only at
// run time.
void Mont_Mul(const MontCtx* ctx, BnDigit* r, const BnDigit* a, const BnDigit* b) {
#ifdef KV_PK_HAVE_ADX_PATH
    if (ctx->n == 16 && cpu_has_adx()) return mont_mul_adx<16>(r, a, b, ctx->m, ctx->m0inv);
    if (ctx->n == 32 && cpu_has_adx()) return mont_mul_adx<32>(r, a, b, ctx->m, ctx->m0inv);
#endif
    switch (ctx->n) {
        case 16:
            mont_mul_impl(r, a, b, ctx->m, ctx->m0inv, Fixed<16>{});
            break;
        case 32:
            mont_mul_impl(r, a, b, ctx->m, ctx->m0inv, Fixed<32>{});
            break;
        case 4:
            mont_mul_impl(r, a, b, ctx->m, ctx->m0inv, Fixed<4>{});
            break;
        default:
            mont_mul_impl(r, a, b, ctx->m, ctx->m0inv, ctx->n);
            break;
    }
}

// Uses the same dispatch as Mont_Mul for a * a; the squaring kernels compute each cross product
// only once.
void Mont_Sqr(const MontCtx* ctx, BnDigit* r, const BnDigit* a) {
#ifdef KV_PK_HAVE_ADX_PATH
    if (ctx->n == 16 && cpu_has_adx()) return mont_sqr_adx<16>(r, a, ctx->m, ctx->m0inv);
    if (ctx->n == 32 && cpu_has_adx()) return mont_sqr_adx<32>(r, a, ctx->m, ctx->m0inv);
#endif
    switch (ctx->n) {
        case 16:
            mont_sqr_impl(r, a, ctx->m, ctx->m0inv, Fixed<16>{});
            break;
        case 32:
            mont_sqr_impl(r, a, ctx->m, ctx->m0inv, Fixed<32>{});
            break;
        case 4:
            mont_sqr_impl(r, a, ctx->m, ctx->m0inv, Fixed<4>{});
            break;
        default:
            mont_sqr_impl(r, a, ctx->m, ctx->m0inv, ctx->n);
            break;
    }
}

bool Mont_Init(MontCtx* ctx, const BnDigit* m, unsigned digits) {
    unsigned n = BigNum_Digits(m, digits);
    // The modulus must be odd, so that m0inv exists, nonzero and at most BN_MAX_DIGITS digits
    // long; 1 is rejected too. On false ctx is left untouched.
    if (n == 0 || n > BN_MAX_DIGITS || (m[0] & 1) == 0) return false;
    if (n == 1 && m[0] == 1) return false;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->n = n;
    BigNum_Copy(ctx->m, m, n);
    // Newton iteration for m^-1 mod 2^64.
    BnDigit inv = 1;
    // Each step doubles the number of correct low bits: 1 is correct mod 2 for odd m, and six
    // steps give 2, 4, 8, 16, 32 and then 64 bits.
    for (int i = 0; i < 6; ++i) inv *= 2 - m[0] * inv;
    // Negated, so that q = t[i] * m0inv cancels t[i] in the reduction.
    ctx->m0inv = static_cast<BnDigit>(0) - inv;
    // R^2 mod m by one division of 2^(128 n).
    BnDigit big[2 * BN_MAX_DIGITS + 1] = {};
    // big = 2^(128 n), held in 2n + 1 digits; its remainder by m is R^2 mod m, where R = 2^(64 n).
    big[2 * n] = 1;
    BigNum_Div(nullptr, ctx->rr, big, 2 * n + 1, m, n);
    return true;
}

// a * R^2 * R^-1 = a R mod m, the Montgomery form of a.
void Mont_To(const MontCtx* ctx, BnDigit* r, const BnDigit* a) { Mont_Mul(ctx, r, a, ctx->rr); }

void Mont_From(const MontCtx* ctx, BnDigit* r, const BnDigit* a) {
    BnDigit one[BN_MAX_DIGITS] = {};
    one[0] = 1;
    // Multiplying by plain 1 divides by R, so a R becomes a.
    Mont_Mul(ctx, r, a, one);
}

namespace {

// The exponent is read 5 bits at a time, against a table of 2^5 = 32 powers.
constexpr unsigned kWin = 5;
constexpr unsigned kTable = 1u << kWin;

inline unsigned exp_bits_at(const BnDigit* e, unsigned bit, unsigned count) {
    // count bits starting at bit (little-endian bit order), bits beyond the
    // number read as zero only within the caller's declared width.
    unsigned v = 0;
    for (unsigned k = 0; k < count; ++k) {
        unsigned b = bit + k;
        v |= static_cast<unsigned>((e[b / 64] >> (b % 64)) & 1) << k;
    }
    return v;
}

// Reads every table entry and masks in only entry idx, so the order of memory reads does not
// depend on idx. Entries lie BN_MAX_DIGITS digits apart.
void ct_lookup(BnDigit* out, const BnDigit* table, unsigned n, unsigned idx) {
    for (unsigned j = 0; j < n; ++j) out[j] = 0;
    for (unsigned k = 0; k < kTable; ++k) {
        BnDigit mask = ~ct_mask_nonzero(static_cast<BnDigit>(k ^ idx));
        const BnDigit* e = table + k * BN_MAX_DIGITS;
        for (unsigned j = 0; j < n; ++j) out[j] |= e[j] & mask;
    }
}

}  // namespace

void Mont_ExpConst(const MontCtx* ctx, BnDigit* r, const BnDigit* base, const BnDigit* exp,
                   unsigned expBits) {
    // When the IFMA routine handles the call it returns true and the work is done; otherwise the
    // portable schedule below runs.
    if (!g_portable_only && RsaIfma_Exp(ctx, r, base, exp, expBits)) return;
    const unsigned n = ctx->n;
    alignas(64) BnDigit table[kTable * BN_MAX_DIGITS];
    BnDigit acc[BN_MAX_DIGITS], t[BN_MAX_DIGITS];
    // table[k] = base^k in Montgomery form.
    BnDigit one[BN_MAX_DIGITS] = {};
    one[0] = 1;
    // table[0] is 1 in Montgomery form, so a window of all-zero bits multiplies by 1 and costs the
    // same as any other window.
    Mont_To(ctx, table, one);
    Mont_To(ctx, table + BN_MAX_DIGITS, base);
    // Even powers come from squaring the entry at half the index, odd powers from one more
    // multiply by base. Example: table[6] = table[3]^2, table[7] = table[6] * table[1].
    for (unsigned k = 2; k < kTable; ++k) {
        if (k % 2 == 0)
            Mont_Sqr(ctx, table + k * BN_MAX_DIGITS, table + (k / 2) * BN_MAX_DIGITS);
        else
            Mont_Mul(ctx, table + k * BN_MAX_DIGITS, table + (k - 1) * BN_MAX_DIGITS,
                     table + BN_MAX_DIGITS);
    }
    // Only the top window can be short. Example: expBits 12 gives 3 windows, reading bits 10..11
    // (count 2), then bits 5..9, then bits 0..4.
    unsigned windows = (expBits + kWin - 1) / kWin;
    BigNum_Copy(acc, table, n);
    for (unsigned w = windows; w-- > 0;) {
        unsigned bit = w * kWin;
        unsigned count = expBits - bit < kWin ? expBits - bit : kWin;
        // The top window needs no squaring, since acc is still 1. Each later window squares acc
        // count times, shifting it by the window's width before its bits are multiplied in.
        if (w + 1 != windows)
            for (unsigned s = 0; s < count; ++s) Mont_Sqr(ctx, acc, acc);
        unsigned idx = exp_bits_at(exp, bit, count);
        ct_lookup(t, table, n, idx);
        Mont_Mul(ctx, acc, acc, t);
    }
    Mont_From(ctx, r, acc);
    soft_wipe(table, sizeof table);
    soft_wipe(acc, sizeof acc);
    soft_wipe(t, sizeof t);
}

void Mont_ExpVar(const MontCtx* ctx, BnDigit* r, const BnDigit* base, const BnDigit* exp,
                 unsigned eDigits) {
    if (!g_portable_only && RsaIfma_ExpVar(ctx, r, base, exp, eDigits)) return;
    const unsigned n = ctx->n;
    // Steps are skipped or taken according to the exponent's bits, so the number of operations
    // depends on its value.
    unsigned bits = BigNum_Bits(exp, eDigits);
    BnDigit acc[BN_MAX_DIGITS], b[BN_MAX_DIGITS];
    BnDigit one[BN_MAX_DIGITS] = {};
    one[0] = 1;
    Mont_To(ctx, acc, one);
    // A zero exponent gives 1.
    if (bits == 0) {
        Mont_From(ctx, r, acc);
        return;
    }
    Mont_To(ctx, b, base);
    // Example: exp 65537 (17 bits) starts acc at base for the top bit, then does 16 squarings with
    // one multiply at bit 0.
    if (bits <= 32) {
        // Short exponents (65537, 3): plain square and multiply.
        BigNum_Copy(acc, b, n);
        for (unsigned i = bits - 1; i-- > 0;) {
            Mont_Sqr(ctx, acc, acc);
            if ((exp[i / 64] >> (i % 64)) & 1) Mont_Mul(ctx, acc, acc, b);
        }
    } else {
        // Sliding window of up to 5 bits over odd powers.
        BnDigit odd[16][BN_MAX_DIGITS];
        BnDigit b2[BN_MAX_DIGITS];
        BigNum_Copy(odd[0], b, n);
        Mont_Sqr(ctx, b2, b);
        for (unsigned k = 1; k < 16; ++k) Mont_Mul(ctx, odd[k], odd[k - 1], b2);
        bool started = false;
        int i = static_cast<int>(bits) - 1;
        while (i >= 0) {
            if (((exp[i / 64] >> (i % 64)) & 1) == 0) {
                if (started) Mont_Sqr(ctx, acc, acc);
                --i;
                continue;
            }
            // The window runs from bit i down to at most i - 4, and l moves up to the lowest set
            // bit so that the window's value is odd. Example: bits 10110 leave out the trailing 0,
            // giving 1011 = 11, which is multiplied in as odd[5] = base^11 after four squarings.
            int l = i - 4 < 0 ? 0 : i - 4;
            while (((exp[l / 64] >> (l % 64)) & 1) == 0) ++l;
            unsigned v = 0;
            for (int k = i; k >= l; --k)
                v = (v << 1) | static_cast<unsigned>((exp[k / 64] >> (k % 64)) & 1);
            if (started)
                for (int k = i; k >= l; --k) Mont_Sqr(ctx, acc, acc);
            if (started)
                Mont_Mul(ctx, acc, acc, odd[v >> 1]);
            else
                BigNum_Copy(acc, odd[v >> 1], n);
            started = true;
            i = l - 1;
        }
        soft_wipe(odd, sizeof odd);
    }
    Mont_From(ctx, r, acc);
    soft_wipe(acc, sizeof acc);
    soft_wipe(b, sizeof b);
}

bool BigNum_ModExp(BnDigit* a, const BnDigit* b, const BnDigit* exponent, unsigned eDigits,
                   const BnDigit* modulus, unsigned digits) {
    // Returns false only for a zero modulus. The result fills all digits digits of a, zero above
    // n.
    unsigned n = BigNum_Digits(modulus, digits);
    if (n == 0) return false;
    MontCtx ctx;
    BnDigit base[BN_MAX_DIGITS] = {};
    BnDigit res[BN_MAX_DIGITS] = {};
    // The base is reduced first, so every routine below gets an input below the modulus.
    BigNum_Mod(base, b, digits, modulus, n);
    // Odd moduli above 1 go through Montgomery arithmetic; even moduli and 1 are refused by
    // Mont_Init and take the path below.
    if (Mont_Init(&ctx, modulus, n)) {
        Mont_ExpVar(&ctx, res, base, exponent, eDigits);
    } else {
        // Even modulus (or 1): left-to-right square and multiply with
        // division as the reduction.
        BnDigit w[2 * BN_MAX_DIGITS];
        res[0] = 1;
        // res = 1 mod m, which is 0 when the modulus is 1, so that case returns 0.
        BigNum_Mod(res, res, n, modulus, n);
        for (unsigned i = BigNum_Bits(exponent, eDigits); i-- > 0;) {
            // Reading bits from the top, each step squares, reduces the 2n-digit product by
            // division, and on a set bit multiplies by base and reduces again.
            BigNum_Mul(w, res, res, n);
            BigNum_Mod(res, w, 2 * n, modulus, n);
            if ((exponent[i / 64] >> (i % 64)) & 1) {
                BigNum_Mul(w, res, base, n);
                BigNum_Mod(res, w, 2 * n, modulus, n);
            }
        }
        soft_wipe(w, sizeof w);
    }
    BigNum_Zero(a, digits);
    BigNum_Copy(a, res, n);
    soft_wipe(&ctx, sizeof ctx);
    soft_wipe(base, sizeof base);
    soft_wipe(res, sizeof res);
    return true;
}
