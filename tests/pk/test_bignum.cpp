// Multi-precision routines: division, modular exponentiation and inverse,
// and the Montgomery kernels (including the MULX/ADX ones for 1024- and
// 2048-bit moduli) against each other on random values.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/pk/bignum.h"
#include "common/pk/rsa_ifma.h"
#include "pk_test_util.h"

namespace {

// Fills only digits 0 to n-1 with full 64-bit draws; callers zero the arrays first, so the higher
// digits stay zero.
void RandomDigits(BnDigit* a, unsigned n) {
    for (unsigned i = 0; i < n; ++i) a[i] = pktest::Rng()();
}

}  // namespace

TEST(BigNumDiv, QuotientTimesDivisorPlusRemainder) {
    // Divisor sizes from one digit up to the RSA maximum, including top
    // digits that need normalisation and all-ones digits that stress the
    // quotient estimate.
    for (int it = 0; it < 400; ++it) {
        // dd runs from 1 to BN_MAX_DIGITS. cd = dd + (it * 7) % (2 * BN_MAX_DIGITS - dd + 1) keeps
        // cd between dd and 2 * BN_MAX_DIGITS, so it fits in c and the dividend is never shorter
        // than the divisor.
        unsigned dd = 1 + it % BN_MAX_DIGITS;
        unsigned cd = dd + (it * 7) % (2 * BN_MAX_DIGITS - dd + 1);
        BnDigit c[2 * BN_MAX_DIGITS] = {}, d[BN_MAX_DIGITS] = {};
        RandomDigits(c, cd);
        RandomDigits(d, dd);
        // A top divisor digit of 1 has the most leading zero bits a nonzero top digit can have.
        if (it % 4 == 1) d[dd - 1] = 1;
        if (it % 4 == 2)
            for (unsigned i = 0; i < dd; ++i) d[i] = ~0ULL;
        if (it % 4 == 3)
            for (unsigned i = 0; i < cd; ++i) c[i] = ~0ULL;
        BnDigit q[2 * BN_MAX_DIGITS], r[BN_MAX_DIGITS],
            back[2 * BN_MAX_DIGITS + BN_MAX_DIGITS] = {};
        // After the division, q is read over cd digits and r over dd digits; r must then be below
        // d.
        ASSERT_TRUE(BigNum_Div(q, r, c, cd, d, dd));
        ASSERT_LT(BigNum_Cmp(r, d, dd), 0) << it;
        // q * d + r == c
        for (unsigned i = 0; i < cd; ++i) {
            // Schoolbook product: row i adds q[i] * d into back at digit i. The loop below carries
            // any overflow past digit i + dd up to cd + dd digits.
            BnDigit carry = BigNum_AddDigitMul(back + i, back + i, q[i], d, dd);
            for (unsigned k = i + dd; carry && k < cd + dd; ++k) {
                back[k] += carry;
                carry = back[k] < carry;
            }
        }
        BnDigit rr[2 * BN_MAX_DIGITS] = {};
        // r is copied into the zeroed rr, so adding it over cd digits pads r with zeros above dd.
        BigNum_Copy(rr, r, dd);
        BigNum_Add(back, back, rr, cd);
        EXPECT_EQ(0, BigNum_Cmp(back, c, cd)) << it;
    }
}

// A zero divisor makes BigNum_Div return false, and the 7s and 9s placed in q and r beforehand
// must still be there.
TEST(BigNumDiv, ZeroDivisorLeavesOutputsUntouched) {
    BnDigit c[2] = {5, 6}, d[2] = {0, 0}, q[2] = {7, 7}, r[2] = {9, 9};
    EXPECT_FALSE(BigNum_Div(q, r, c, 2, d, 2));
    EXPECT_EQ(q[0], 7u);
    EXPECT_EQ(r[1], 9u);
}

TEST(BigNumMont, KernelsAgreeWithDivision) {
    // 16 and 32 digits run the MULX/ADX kernels where the processor has
    // them; 4, 9 and 24 digits the portable code. The second pass forces the
    // portable code for every size.
    for (int pass = 0; pass < 2; ++pass)
        for (unsigned n : {4u, 9u, 16u, 24u, 32u}) {
            // The portable switch stays set for every later call until it is reset, which is why
            // it is set back to false at the end.
            Mont_UsePortableKernelsForTest(pass == 1);
            for (int it = 0; it < 60; ++it) {
                BnDigit m[BN_MAX_DIGITS] = {}, a[BN_MAX_DIGITS] = {}, b[BN_MAX_DIGITS] = {};
                RandomDigits(m, n);
                // Montgomery arithmetic needs an odd modulus, so bit 0 is forced on.
                m[0] |= 1;
                // Every third modulus has its top bit set and is full length. Every fifth has all
                // digits above digit 0 as ones, so carries run the whole width.
                if (it % 3 == 0) m[n - 1] |= 1ULL << 63;
                if (it % 5 == 0)
                    for (unsigned i = 1; i < n; ++i) m[i] = ~0ULL;
                RandomDigits(a, n);
                RandomDigits(b, n);
                // Both inputs are reduced below m first, since the Montgomery form is taken of
                // values smaller than the modulus.
                BigNum_Mod(a, a, n, m, n);
                BigNum_Mod(b, b, n, m, n);
                // m is odd, so m[0] is at least 1 and subtracting 1 from digit 0 cannot borrow.
                if (it % 7 == 0) {  // a = m - 1
                    BigNum_Copy(a, m, n);
                    a[0] -= 1;
                }
                MontCtx ctx;
                ASSERT_TRUE(Mont_Init(&ctx, m, n));
                BnDigit am[BN_MAX_DIGITS], bm[BN_MAX_DIGITS], got[BN_MAX_DIGITS],
                    want[BN_MAX_DIGITS];
                BnDigit w[2 * BN_MAX_DIGITS];
                // Convert into Montgomery form, multiply, and convert back. The result must equal
                // a * b mod m computed as a full 2n-digit product reduced by division.
                Mont_To(&ctx, am, a);
                Mont_To(&ctx, bm, b);
                Mont_Mul(&ctx, got, am, bm);
                Mont_From(&ctx, got, got);
                BigNum_Mul(w, a, b, n);
                BigNum_Mod(want, w, 2 * n, m, n);
                ASSERT_EQ(0, BigNum_Cmp(got, want, n))
                    << "mul n=" << n << " it=" << it << " pass=" << pass;
                // Squaring is checked the same way, against a * a reduced by division.
                Mont_Sqr(&ctx, got, am);
                Mont_From(&ctx, got, got);
                BigNum_Mul(w, a, a, n);
                BigNum_Mod(want, w, 2 * n, m, n);
                ASSERT_EQ(0, BigNum_Cmp(got, want, n))
                    << "sqr n=" << n << " it=" << it << " pass=" << pass;
            }
        }
    Mont_UsePortableKernelsForTest(false);
}

TEST(BigNumExp, ConstantTimeVariableTimeAndEvenModulus) {
    for (unsigned n : {1u, 5u, 16u, 32u}) {
        for (int it = 0; it < 4; ++it) {
            BnDigit m[BN_MAX_DIGITS] = {}, b[BN_MAX_DIGITS] = {}, e[BN_MAX_DIGITS] = {};
            RandomDigits(m, n);
            m[0] |= 1;
            // Bit 62 is forced on and bit 63 is left random, so moduli have n*64-1 or n*64 bits.
            m[n - 1] |= 1ULL << 62;
            RandomDigits(b, n);
            BigNum_Mod(b, b, n, m, n);
            RandomDigits(e, n);
            MontCtx ctx;
            ASSERT_TRUE(Mont_Init(&ctx, m, n));
            BnDigit r1[BN_MAX_DIGITS], r2[BN_MAX_DIGITS], r3[BN_MAX_DIGITS] = {};
            // Mont_ExpConst takes the exponent length in bits (n * 64), while Mont_ExpVar takes it
            // in digits (n).
            Mont_ExpConst(&ctx, r1, b, e, n * 64);
            Mont_ExpVar(&ctx, r2, b, e, n);
            EXPECT_EQ(0, BigNum_Cmp(r1, r2, n)) << n;
            // Plain square and multiply with division as reference.
            BnDigit w[2 * BN_MAX_DIGITS];
            // The accumulator starts as 1 reduced mod m.
            r3[0] = 1;
            BigNum_Mod(r3, r3, n, m, n);
            // Left-to-right square and multiply from bit n*64-1 down to bit 0. Writing i-- > 0
            // stops the unsigned counter before it wraps.
            for (unsigned i = n * 64; i-- > 0;) {
                BigNum_Mul(w, r3, r3, n);
                BigNum_Mod(r3, w, 2 * n, m, n);
                if ((e[i / 64] >> (i % 64)) & 1) {
                    BigNum_Mul(w, r3, b, n);
                    BigNum_Mod(r3, w, 2 * n, m, n);
                }
            }
            EXPECT_EQ(0, BigNum_Cmp(r1, r3, n)) << n;
        }
    }
    // Even modulus: 3^5 mod 10 = 3, exponent 0 gives 1.
    BnDigit m[1] = {10}, b[1] = {3}, e[1] = {5}, r[1];
    // The even modulus goes through BigNum_ModExp and never through Mont_Init: 3^5 = 243 and 243
    // mod 10 = 3.
    ASSERT_TRUE(BigNum_ModExp(r, b, e, 1, m, 1));
    EXPECT_EQ(r[0], 3u);
    e[0] = 0;
    ASSERT_TRUE(BigNum_ModExp(r, b, e, 1, m, 1));
    EXPECT_EQ(r[0], 1u);
    BnDigit z[1] = {0};
    // A zero modulus is refused.
    EXPECT_FALSE(BigNum_ModExp(r, b, e, 1, z, 1));
}

// m is random and may be even. a has an inverse exactly when gcd(a, m) has one significant digit
// equal to 1, and BigNum_ModInv's result must agree with that.
TEST(BigNumInv, InverseAndNoInverse) {
    for (int it = 0; it < 50; ++it) {
        const unsigned n = 16;
        BnDigit m[BN_MAX_DIGITS] = {}, a[BN_MAX_DIGITS] = {}, inv[BN_MAX_DIGITS],
                w[2 * BN_MAX_DIGITS], r[BN_MAX_DIGITS];
        RandomDigits(m, n);
        RandomDigits(a, n);
        BigNum_Mod(a, a, n, m, n);
        BnDigit g[BN_MAX_DIGITS];
        BigNum_Gcd(g, a, m, n);
        bool coprime = BigNum_Digits(g, n) == 1 && g[0] == 1;
        ASSERT_EQ(BigNum_ModInv(inv, a, m, n), coprime);
        if (!coprime) continue;
        // When an inverse is found, a * inv mod m must be 1.
        BigNum_Mul(w, a, inv, n);
        BigNum_Mod(r, w, 2 * n, m, n);
        EXPECT_EQ(BigNum_Digits(r, n), 1u);
        EXPECT_EQ(r[0], 1u);
    }
    // gcd(8, 12) = 4, so 8 has no inverse mod 12.
    BnDigit m[1] = {12}, a[1] = {8}, inv[1];
    EXPECT_FALSE(BigNum_ModInv(inv, a, m, 1));
}

// Eleven big-endian bytes: the last eight go into a[0] and the first three into a[1]. Encoding
// into 16 bytes right-aligns the value behind five zero bytes.
TEST(BigNumBytes, BigEndianRoundTripAndRightAlignment) {
    auto bytes = pktest::Hex("0102030405060708090A0B");
    BnDigit a[2];
    BigNum_Decode(a, 2, bytes.data(), bytes.size());
    EXPECT_EQ(a[0], 0x0405060708090A0BULL);
    EXPECT_EQ(a[1], 0x010203ULL);
    std::uint8_t out[16];
    BigNum_Encode(out, sizeof out, a, 2);
    EXPECT_EQ(pktest::ToHex(out, 16), "00000000000102030405060708090A0B");
}

TEST(BigNumExp, Ifma1024AgreesWithPortableExponentiation) {
    if (!RsaIfma_Available()) GTEST_SKIP() << "processor without AVX-512 IFMA";
    for (int it = 0; it < 12; ++it) {
        const unsigned n = 16;
        BnDigit m1[BN_MAX_DIGITS] = {}, m2[BN_MAX_DIGITS] = {}, b1[BN_MAX_DIGITS] = {},
                b2[BN_MAX_DIGITS] = {};
        BnDigit e1[BN_MAX_DIGITS] = {}, e2[BN_MAX_DIGITS] = {};
        RandomDigits(m1, n);
        RandomDigits(m2, n);
        m1[0] |= 1;
        m2[0] |= 1;
        m1[n - 1] |= 1ULL << 63;                   // full 1024 bits
        // The top digit is shifted right by it % 40 bits and then given bit 0, so it stays nonzero
        // while m2 has fewer than 1024 bits.
        m2[n - 1] = (m2[n - 1] >> (it % 40)) | 1;  // shorter 16-digit moduli too
        if (it == 3)
            for (unsigned i = 0; i < n; ++i) m1[i] = ~0ULL;  // 2^1024 - 1
        RandomDigits(b1, n);
        RandomDigits(b2, n);
        BigNum_Mod(b1, b1, n, m1, n);
        BigNum_Mod(b2, b2, n, m2, n);
        if (it == 1) BigNum_Zero(b1, n);  // base 0
        if (it == 2) {
            BigNum_Copy(b2, m2, n);
            b2[0] -= 1;
        }  // base m - 1
        RandomDigits(e1, n);
        RandomDigits(e2, n);
        // The second exponent length shrinks with it: for it = 3, bits2 = 1024 - 111 = 913.
        unsigned bits1 = 1024, bits2 = 1024 - (it * 37) % 500;
        if (it == 4) BigNum_Zero(e1, n);  // exponent 0
        MontCtx c1, c2;
        ASSERT_TRUE(Mont_Init(&c1, m1, n));
        ASSERT_TRUE(Mont_Init(&c2, m2, n));
        BnDigit r1[BN_MAX_DIGITS] = {}, r2[BN_MAX_DIGITS] = {}, w1[BN_MAX_DIGITS],
                w2[BN_MAX_DIGITS];
        ASSERT_TRUE(RsaIfma_ExpX2(r1, b1, e1, bits1, &c1, r2, b2, e2, bits2, &c2));
        // Bits above bits2 are not part of the second exponent.
        for (unsigned i = bits2; i < n * 64; ++i) e2[i / 64] &= ~(1ULL << (i % 64));
        // The reference is forced onto the portable kernels, so the IFMA result is not compared
        // with itself.
        Mont_UsePortableKernelsForTest(true);  // the reference without IFMA
        Mont_ExpConst(&c1, w1, b1, e1, bits1);
        Mont_ExpConst(&c2, w2, b2, e2, bits2);
        Mont_UsePortableKernelsForTest(false);
        EXPECT_EQ(0, BigNum_Cmp(r1, w1, n)) << it;
        EXPECT_EQ(0, BigNum_Cmp(r2, w2, n)) << it;
    }
}
