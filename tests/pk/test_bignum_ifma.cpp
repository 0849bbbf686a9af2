// The AVX-512 IFMA exponentiation for 1024- and 2048-bit moduli (the one
// behind Mont_ExpConst and Mont_ExpVar, so behind RSA's public operation and
// key generation) against the portable Montgomery code, on the values where
// carries run furthest: moduli of all ones, bases 0 and m - 1, exponents of
// every window remainder, short public exponents and exponents longer than
// the modulus.
#include <gtest/gtest.h>

#include <vector>

#include "common/crypto/cpu.h"
#include "common/pk/bignum.h"
#include "common/pk/rsa_ifma.h"
#include "pk_test_util.h"

namespace {

// Fills digits 0 to n-1 only; each array is zeroed beforehand.
void RandomDigits(BnDigit* a, unsigned n) {
    for (unsigned i = 0; i < n; ++i) a[i] = pktest::Rng()();
}

enum class Modulus { Full, Short, AllOnes };
enum class Base { Random, Zero, MinusOne, One };

// digits is 16 or 32, that is, 1024- or 2048-bit moduli.
struct Case {
    unsigned digits;
    Modulus modulus;
    Base base;
    unsigned expBits;  // 0: exponent 0
};

// Reference results from the portable code (no MULX/ADX, no IFMA).
void Reference(const MontCtx* ctx, BnDigit* constRes, BnDigit* varRes, const BnDigit* base,
               const BnDigit* exp, unsigned expBits, unsigned eDigits) {
    // Both references run on the portable kernels, and the switch is cleared afterwards so that
    // the IFMA calls that follow take the default path.
    Mont_UsePortableKernelsForTest(true);
    Mont_ExpConst(ctx, constRes, base, exp, expBits);
    Mont_ExpVar(ctx, varRes, base, exp, eDigits);
    Mont_UsePortableKernelsForTest(false);
}

}  // namespace

TEST(BigNumIfma, ExponentiationAgreesWithPortableCode) {
    if (!RsaIfma_Available())
        GTEST_SKIP() << "AVX-512 IFMA not in use (processor without it, or KV_CRYPTO_PORTABLE=1)";
    std::vector<Case> cases;
    for (unsigned n : {16u, 32u}) {
        const unsigned full = n * 64;
        // The exponent lengths cover zero, one, two and five bits, the 64/65 digit boundary, just
        // under and at the modulus size, and one digit more than the modulus; e has room for
        // BN_MAX_DIGITS + 2 digits.
        for (unsigned bits : {0u, 1u, 2u, 5u, 17u, 64u, 65u, full - 3, full, full + 64})
            cases.push_back({n, Modulus::Full, Base::Random, bits});
        cases.push_back({n, Modulus::Short, Base::Random, full - 1});
        cases.push_back({n, Modulus::AllOnes, Base::MinusOne, full});
        cases.push_back({n, Modulus::AllOnes, Base::Random, full - 7});
        cases.push_back({n, Modulus::Full, Base::Zero, full});
        cases.push_back({n, Modulus::Full, Base::One, full});
        cases.push_back({n, Modulus::Full, Base::MinusOne, 17});
    }
    for (const Case& c : cases) {
        const unsigned n = c.digits;
        SCOPED_TRACE(testing::Message() << "digits " << n << " modulus " << int(c.modulus)
                                        << " base " << int(c.base) << " bits " << c.expBits);
        BnDigit m[BN_MAX_DIGITS] = {}, b[BN_MAX_DIGITS] = {};
        // Exponents up to one digit longer than the modulus.
        BnDigit e[BN_MAX_DIGITS + 2] = {};
        RandomDigits(m, n);
        m[0] |= 1;
        if (c.modulus == Modulus::Full) m[n - 1] |= 1ULL << 63;
        // A shifted top digit with bit 0 set keeps the modulus at n digits but shorter than n*64
        // bits.
        if (c.modulus == Modulus::Short) m[n - 1] = (m[n - 1] >> 29) | 1;
        if (c.modulus == Modulus::AllOnes)
            for (unsigned i = 0; i < n; ++i) m[i] = ~0ULL;
        RandomDigits(b, n);
        BigNum_Mod(b, b, n, m, n);
        if (c.base == Base::Zero) BigNum_Zero(b, n);
        if (c.base == Base::One) {
            BigNum_Zero(b, n);
            b[0] = 1;
        }
        if (c.base == Base::MinusOne) {
            BigNum_Copy(b, m, n);
            b[0] -= 1;
        }
        // Rounds up: 65 bits need 2 digits, and 0 bits need 0 digits, so e stays all zero.
        const unsigned eDigits = (c.expBits + 63) / 64;
        RandomDigits(e, eDigits);
        // Clears the bits above expBits in the top digit; for 65 bits only bit 0 of e[1] survives.
        if (c.expBits % 64) e[eDigits - 1] &= (1ULL << (c.expBits % 64)) - 1;
        // Sets the top bit, so the exponent has exactly expBits bits; for 65 bits that is bit 0 of
        // e[1].
        if (c.expBits > 0) e[(c.expBits - 1) / 64] |= 1ULL << ((c.expBits - 1) % 64);

        MontCtx ctx;
        ASSERT_TRUE(Mont_Init(&ctx, m, n));
        BnDigit wantConst[BN_MAX_DIGITS] = {}, wantVar[BN_MAX_DIGITS] = {};
        // With a zero exponent, the digit-counted calls still get one digit, and that digit is
        // zero.
        Reference(&ctx, wantConst, wantVar, b, e, c.expBits, eDigits == 0 ? 1 : eDigits);
        // The two references must agree with each other before they can serve as the expected
        // value.
        ASSERT_EQ(0, BigNum_Cmp(wantConst, wantVar, n)) << "the references disagree";

        BnDigit got[BN_MAX_DIGITS] = {};
        ASSERT_TRUE(RsaIfma_Exp(&ctx, got, b, e, c.expBits));
        EXPECT_EQ(0, BigNum_Cmp(got, wantConst, n)) << "constant time";
        // got is zeroed before each call, so a call that writes nothing cannot pass on the
        // previous result.
        BigNum_Zero(got, n);
        ASSERT_TRUE(RsaIfma_ExpVar(&ctx, got, b, e, eDigits == 0 ? 1 : eDigits));
        EXPECT_EQ(0, BigNum_Cmp(got, wantConst, n)) << "variable time";
        // The library's own entry points take the same path.
        BigNum_Zero(got, n);
        Mont_ExpConst(&ctx, got, b, e, c.expBits);
        EXPECT_EQ(0, BigNum_Cmp(got, wantConst, n)) << "Mont_ExpConst";
    }
}

// Single-digit exponents, including 1, 2 and all ones. Only the variable-time reference is
// compared; the constant-time result goes into unused.
TEST(BigNumIfma, ShortPublicExponents) {
    if (!RsaIfma_Available())
        GTEST_SKIP() << "AVX-512 IFMA not in use (processor without it, or KV_CRYPTO_PORTABLE=1)";
    for (unsigned n : {16u, 32u})
        for (BnDigit exponent : {1ULL, 2ULL, 3ULL, 65537ULL, ~0ULL}) {
            BnDigit m[BN_MAX_DIGITS] = {}, b[BN_MAX_DIGITS] = {}, e[1] = {exponent};
            RandomDigits(m, n);
            m[0] |= 1;
            m[n - 1] |= 1ULL << 63;
            RandomDigits(b, n);
            BigNum_Mod(b, b, n, m, n);
            MontCtx ctx;
            ASSERT_TRUE(Mont_Init(&ctx, m, n));
            BnDigit want[BN_MAX_DIGITS] = {}, unused[BN_MAX_DIGITS] = {}, got[BN_MAX_DIGITS] = {};
            Reference(&ctx, unused, want, b, e, 64, 1);
            ASSERT_TRUE(RsaIfma_ExpVar(&ctx, got, b, e, 1));
            EXPECT_EQ(0, BigNum_Cmp(got, want, n)) << n << " " << exponent;
        }
}

// 24 digits is neither 16 nor 32, so both IFMA calls return false and r stays zero. m[15]'s top
// bit is set so the same m, taken as 16 digits, is a full 1024-bit modulus below.
TEST(BigNumIfma, OtherSizesAndTheSwitchedOffPathAreLeftToTheCaller) {
    BnDigit m[BN_MAX_DIGITS] = {}, b[BN_MAX_DIGITS] = {2}, e[1] = {5}, r[BN_MAX_DIGITS] = {};
    RandomDigits(m, 24);
    m[0] |= 1;
    m[23] |= 1ULL << 63;
    m[15] |= 1ULL << 63;
    MontCtx ctx;
    ASSERT_TRUE(Mont_Init(&ctx, m, 24));
    EXPECT_FALSE(RsaIfma_Exp(&ctx, r, b, e, 3));
    EXPECT_FALSE(RsaIfma_ExpVar(&ctx, r, b, e, 1));
    EXPECT_TRUE(BigNum_IsZero(r, 24));
    // Without AVX-512 (the path of processors that lack it) nothing is done.
    ASSERT_TRUE(Mont_Init(&ctx, m, 16));
    // On the NoAvx512 path IFMA reports itself unavailable and refuses even a 16-digit modulus.
    // Native is restored afterwards so later tests run on the real processor path.
    soft_cpu_set_path(SoftCpuPath::NoAvx512);
    EXPECT_FALSE(RsaIfma_Available());
    EXPECT_FALSE(RsaIfma_Exp(&ctx, r, b, e, 3));
    EXPECT_FALSE(RsaIfma_ExpX2(r, b, e, 3, &ctx, r, b, e, 3, &ctx));
    soft_cpu_set_path(SoftCpuPath::Native);
    EXPECT_TRUE(BigNum_IsZero(r, 16));
}
