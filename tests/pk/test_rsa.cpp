// Software RSA: raw operations and their refusals, key-pair generation and
// the prime tests.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/crypto/randgen.h"
#include "common/pk/bignum.h"
#include "common/pk/rsa.h"
#include "pk_test_util.h"

namespace {

// Every BigNum buffer here has W digits; products use 2 * W.
constexpr unsigned W = BN_MAX_DIGITS;

struct KeyPair {
    RsaPublicKey pub;
    RsaPrivateKey priv;
};

// Keys are made once per process: key generation is the slow part.
const KeyPair& Key1024() {
    // The lambda runs once, at first use. An EXPECT failure there is reported in whichever test
    // asks for the key first.
    static KeyPair k = [] {
        KeyPair kp{};
        EXPECT_EQ(RSA_GenerateKey(1024, &kp.pub, &kp.priv), 0u);
        return kp;
    }();
    return k;
}

// Decodes a big-endian key field into W digits.
void Num(BnDigit* out, const std::uint8_t* field, std::size_t len) {
    BigNum_Decode(out, W, field, len);
}

}  // namespace

TEST(RsaKeyGen, GeneratedKeyIsConsistent) {
    const KeyPair& kp = Key1024();
    const RsaPrivateKey& k = kp.priv;
    EXPECT_EQ(k.bits, 1024u);
    EXPECT_EQ(kp.pub.bits, 1024u);
    BnDigit n[W], e[W], d[W], p[W], q[W], dp[W], dq[W], qi[W], one[W] = {1};
    Num(n, k.modulus, 256);
    Num(e, k.publicExponent, 256);
    Num(d, k.privateExponent, 256);
    Num(p, k.prime1, 128);
    Num(q, k.prime2, 128);
    Num(dp, k.prime1Exponent, 128);
    Num(dq, k.prime2Exponent, 128);
    Num(qi, k.coefficient, 128);
    EXPECT_EQ(BigNum_Bits(n, W), 1024u);
    EXPECT_EQ(BigNum_Bits(p, W), 512u);
    EXPECT_EQ(BigNum_Bits(q, W), 512u);
    // Generated keys store the larger prime first.
    EXPECT_GT(BigNum_Cmp(p, q, W), 0) << "prime1 > prime2";
    EXPECT_EQ(e[0], 65537u);
    EXPECT_EQ(0, std::memcmp(kp.pub.modulus, k.modulus, 256));
    EXPECT_EQ(0, std::memcmp(kp.pub.exponent, k.publicExponent, 256));
    // n = p q
    BnDigit w[2 * W], pq[W];
    // The product fills 2 * W digits. n fits in the low W, so only those are compared.
    BigNum_Mul(w, p, q, W);
    BigNum_Copy(pq, w, W);
    EXPECT_EQ(0, BigNum_Cmp(pq, n, W));
    // e d = 1 mod (p - 1) and mod (q - 1), hence mod their lcm
    BnDigit pm1[W], qm1[W], r[W];
    BigNum_Sub(pm1, p, one, W);
    BigNum_Sub(qm1, q, one, W);
    BigNum_Mul(w, e, d, W);
    BigNum_Mod(r, w, 2 * W, pm1, W);
    EXPECT_EQ(0, BigNum_Cmp(r, one, W));
    BigNum_Mod(r, w, 2 * W, qm1, W);
    EXPECT_EQ(0, BigNum_Cmp(r, one, W));
    // CRT values
    BigNum_Mod(r, d, W, pm1, W);
    EXPECT_EQ(0, BigNum_Cmp(r, dp, W));
    BigNum_Mod(r, d, W, qm1, W);
    EXPECT_EQ(0, BigNum_Cmp(r, dq, W));
    // The coefficient is the inverse of q modulo p, so q · qi mod p must be 1.
    BigNum_Mul(w, q, qi, W);
    BigNum_Mod(r, w, 2 * W, p, W);
    EXPECT_EQ(0, BigNum_Cmp(r, one, W));
    EXPECT_EQ(RSA_MillerRabin(p, W, 12), 1);
    EXPECT_EQ(RSA_MillerRabin(q, W, 12), 1);
}

TEST(RsaKeyGen, RoundTripAndCrtAgreesWithPlainExponent) {
    const KeyPair& kp = Key1024();
    for (int i = 0; i < 5; ++i) {
        auto x = pktest::RandomBytes(128);
        // With its top bit cleared, x is below any 1024-bit modulus, so both operations accept it.
        x[0] &= 0x7F;  // below the modulus, whose top bit is set
        std::uint8_t c[256], m[256];
        std::uint32_t clen = 0, mlen = 0;
        ASSERT_EQ(soft_RSA_PrivateDecrypt(c, &clen, x.data(), 128, &kp.priv), 0u);
        EXPECT_EQ(clen, 128u);
        ASSERT_EQ(soft_RSA_PublicEncrypt(m, &mlen, c, clen, &kp.pub), 0u);
        EXPECT_EQ(0, std::memcmp(m, x.data(), 128));
        // x^d mod n without the CRT
        BnDigit xv[W], d[W], n[W], y[W];
        Num(xv, x.data(), 128);
        Num(d, kp.priv.privateExponent, 256);
        Num(n, kp.priv.modulus, 256);
        // The same x^d mod n computed without the CRT must equal the CRT result from
        // soft_RSA_PrivateDecrypt.
        BigNum_ModExp(y, xv, d, W, n, W);
        std::uint8_t yb[128];
        BigNum_Encode(yb, 128, y, W);
        EXPECT_EQ(0, std::memcmp(yb, c, 128));
    }
}

TEST(RsaKeyGen, ExponentThreeAndDeterministicPool) {
    // Two pools fed the same bytes give the same key.
    auto build = [](KeyPair* kp, std::uint32_t bits, std::uint32_t f4) {
        RandPool pool;
        RandPool_Init(&pool);
        std::uint8_t block[16];
        // Feeds 16-byte blocks filled with i until the pool needs no more bytes. Two pools built
        // this way hold identical state, so key generation is deterministic.
        for (int i = 0; pool.bytes_needed; ++i) {
            std::memset(block, i, sizeof block);
            RandPool_Update(&pool, block);
        }
        RsaKeyParams params{bits, f4};
        return RSA_BuildKeyPair(&kp->pub, &kp->priv, &params, &pool);
    };
    KeyPair a{}, b{};
    ASSERT_EQ(build(&a, 1024, 0), 0u);
    ASSERT_EQ(build(&b, 1024, 0), 0u);
    EXPECT_EQ(0, std::memcmp(&a.priv, &b.priv, sizeof a.priv));
    // f4 = 0 gives the public exponent 3, stored in the last byte of the big-endian field.
    EXPECT_EQ(a.pub.exponent[255], 3);
    // A leading zero byte keeps x below the 1024-bit modulus.
    std::uint8_t x[128] = {0, 1, 2, 3}, c[128], m[128];
    std::uint32_t len;
    ASSERT_EQ(soft_RSA_PublicEncrypt(c, &len, x, 128, &a.pub), 0u);
    ASSERT_EQ(soft_RSA_PrivateDecrypt(m, &len, c, 128, &a.priv), 0u);
    EXPECT_EQ(0, std::memcmp(m, x, 128));
    // An odd size: 1030 bits gives exactly 1030 bits.
    ASSERT_EQ(build(&a, 1030, 1), 0u);
    BnDigit n[W];
    Num(n, a.pub.modulus, 256);
    EXPECT_EQ(BigNum_Bits(n, W), 1030u);
}

TEST(RsaKeyGen, SizesAndRandomness) {
    RsaPublicKey pub;
    RsaPrivateKey priv;
    EXPECT_EQ(RSA_GenerateKey(1023, &pub, &priv),
              static_cast<std::uint32_t>(SOFT_ERR_RSA_MODULUS_LEN));
    EXPECT_EQ(RSA_GenerateKey(2049, &pub, &priv),
              static_cast<std::uint32_t>(SOFT_ERR_RSA_MODULUS_LEN));
    RandPool pool;
    RandPool_Init(&pool);
    // `big` and `ok` share the same unseeded pool. The size check must come first, because `big`
    // gets SOFT_ERR_RSA_MODULUS_LEN rather than a randomness error.
    RsaKeyParams big{2049, 1};
    EXPECT_EQ(RSA_BuildKeyPair(&pub, &priv, &big, &pool),
              static_cast<std::uint32_t>(SOFT_ERR_RSA_MODULUS_LEN));
    // An unseeded pool is refused by the prime search.
    RsaKeyParams ok{1024, 1};
    EXPECT_EQ(RSA_BuildKeyPair(&pub, &priv, &ok, &pool),
              static_cast<std::uint32_t>(SOFT_ERR_NEED_RANDOM));
    // No system randomness: no key.
    RandGen_SetSeedSourceForTest([](std::uint8_t*, std::size_t) { return false; });
    EXPECT_EQ(RSA_GenerateKey(1024, &pub, &priv), static_cast<std::uint32_t>(SOFT_ERR_NO_RANDOM));
    RandGen_SetSeedSourceForTest(nullptr);
}

TEST(RsaKeyGen, Generates2048BitKey) {
    RsaPublicKey pub;
    RsaPrivateKey priv;
    ASSERT_EQ(RSA_GenerateKey(2048, &pub, &priv), 0u);
    BnDigit n[W];
    Num(n, pub.modulus, 256);
    EXPECT_EQ(BigNum_Bits(n, W), 2048u);
    std::uint8_t x[256] = {0x12, 0x34}, c[256], m[256];
    std::uint32_t len;
    ASSERT_EQ(soft_RSA_PublicEncrypt(c, &len, x, 256, &pub), 0u);
    EXPECT_EQ(len, 256u);
    ASSERT_EQ(soft_RSA_PrivateDecrypt(m, &len, c, 256, &priv), 0u);
    EXPECT_EQ(0, std::memcmp(m, x, 256));
}

// A key that keeps only n, e and d gets its primes and CRT values back.
TEST(RsaRecoverPrimes, FromModulusAndExponents) {
    KeyPair three{};
    {
        RandPool pool;
        RandPool_Init(&pool);
        std::uint8_t block[16];
        for (int i = 0; pool.bytes_needed; ++i) {
            // A second deterministic e = 3 key, made from different bytes (0x30 + i), so recovery
            // is also tried with a small exponent.
            std::memset(block, 0x30 + i, sizeof block);
            RandPool_Update(&pool, block);
        }
        RsaKeyParams params{1024, 0};
        ASSERT_EQ(RSA_BuildKeyPair(&three.pub, &three.priv, &params, &pool), 0u);
    }
    for (const RsaPrivateKey* full :
         {&Key1024().priv, static_cast<const RsaPrivateKey*>(&three.priv)}) {
        RsaPrivateKey k = *full;
        std::memset(k.prime1, 0, 5 * RSA_MAX_PRIME_LEN);  // primes and CRT values
        ASSERT_EQ(RSA_RecoverPrimes(&k), 0u);
        // Recovery must reproduce the key byte for byte, including prime order and all three CRT
        // values.
        EXPECT_EQ(0, std::memcmp(&k, full, sizeof k));
    }

    // The primes in the other order: the CRT values follow, the larger first.
    RsaPrivateKey swapped = Key1024().priv;
    std::memcpy(swapped.prime1, Key1024().priv.prime2, RSA_MAX_PRIME_LEN);
    std::memcpy(swapped.prime2, Key1024().priv.prime1, RSA_MAX_PRIME_LEN);
    // Clears the three CRT fields. RSA_CompleteCrt must put the larger prime first again and
    // recompute the CRT values to match the original.
    std::memset(swapped.prime1Exponent, 0, 3 * RSA_MAX_PRIME_LEN);
    ASSERT_EQ(RSA_CompleteCrt(&swapped), 0u);
    EXPECT_EQ(0, std::memcmp(&swapped, &Key1024().priv, sizeof swapped));

    // Values that make no key are refused and leave the key as it was.
    const struct {
        const char* what;
        void (*spoil)(RsaPrivateKey&);
        std::uint32_t (*call)(RsaPrivateKey*);
    } cases[] = {
        {"d + 2", [](RsaPrivateKey& k) { k.privateExponent[255] += 2; }, RSA_RecoverPrimes},
        {"even modulus", [](RsaPrivateKey& k) { k.modulus[255] ^= 1; }, RSA_RecoverPrimes},
        {"zero d", [](RsaPrivateKey& k) { std::memset(k.privateExponent, 0, 256); },
         RSA_RecoverPrimes},
        {"e of 65 bits", [](RsaPrivateKey& k) { k.publicExponent[247] = 1; }, RSA_RecoverPrimes},
        {"e of 1",
         [](RsaPrivateKey& k) { std::memset(k.publicExponent, 0, 256), k.publicExponent[255] = 1; },
         RSA_RecoverPrimes},
        {"p not a factor", [](RsaPrivateKey& k) { k.prime1[127] += 2; }, RSA_CompleteCrt},
        {"d + 2 beside its primes", [](RsaPrivateKey& k) { k.privateExponent[255] += 2; },
         RSA_CompleteCrt},
        {"primes 1 and n",
         [](RsaPrivateKey& k) {
             std::memset(k.prime1, 0, 2 * RSA_MAX_PRIME_LEN);
             k.prime2[127] = 1;
         },
         RSA_CompleteCrt},
    };
    // A fresh copy per case keeps the damage from one case out of the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RsaPrivateKey k = Key1024().priv;
        c.spoil(k);
        const RsaPrivateKey before = k;
        EXPECT_EQ(c.call(&k), static_cast<std::uint32_t>(SOFT_ERR_RSA_DATA));
        EXPECT_EQ(0, std::memcmp(&k, &before, sizeof k));
    }
}

// The columns are the expected results of the small-factor check, the Fermat test and
// Miller–Rabin. 3, 11 and 13 give 0 for a small factor, so a value that is itself a small prime
// does not count. 341 and 561 pass Fermat but must fail Miller–Rabin with 5 rounds.
TEST(RsaPrimes, SmallFactorFermatAndMillerRabin) {
    struct Case {
        BnDigit v;
        int small, fermat, mr;
    } cases[] = {
        {3, 0, 1, 1},     {9, 1, 0, 0},   {11, 0, 1, 1},
        {15, 1, 0, 0},    {341, 1, 1, 0},  // 341 = 11 x 31, base-2 pseudoprime
        {561, 1, 1, 0},                    // Carmichael number
        {65537, 0, 1, 1}, {13, 0, 1, 1},
    };
    for (const auto& c : cases) {
        BnDigit a[1] = {c.v};
        EXPECT_EQ(RSA_HasSmallFactor(a, 1), c.small) << c.v;
        EXPECT_EQ(RSA_FermatTest(a, 1), c.fermat) << c.v;
        EXPECT_EQ(RSA_MillerRabin(a, 1, 5), c.mr) << c.v;
    }
}

TEST(RsaPublic, InputBoundsAndOutputLength) {
    const KeyPair& kp = Key1024();
    std::uint8_t n[128];
    // A 1024-bit modulus occupies the last 128 bytes of the 256-byte field.
    std::memcpy(n, kp.pub.modulus + 128, 128);
    std::uint8_t out[256];
    std::uint32_t len = 0;
    // n - 1 is accepted, n and anything larger refused.
    std::uint8_t in[128];
    std::memcpy(in, n, 128);
    // Because n is odd, subtracting 1 from its last byte cannot borrow.
    in[127] -= 1;  // n is odd
    EXPECT_EQ(soft_RSA_PublicEncrypt(out, &len, in, 128, &kp.pub), 0u);
    EXPECT_EQ(soft_RSA_PublicEncrypt(out, &len, n, 128, &kp.pub),
              static_cast<std::uint32_t>(SOFT_ERR_RSA_DATA));
    std::uint8_t big[128];
    std::memset(big, 0xFF, sizeof big);
    EXPECT_EQ(soft_RSA_PublicEncrypt(out, &len, big, 128, &kp.pub),
              static_cast<std::uint32_t>(SOFT_ERR_RSA_DATA));
    // Longer than the modulus, even with a small low part: refused, not cut.
    std::uint8_t longer[129] = {1};
    EXPECT_EQ(soft_RSA_PublicEncrypt(out, &len, longer, 129, &kp.pub),
              static_cast<std::uint32_t>(SOFT_ERR_RSA_DATA));
    // Leading zeros are fine; the output keeps its full length.
    std::uint8_t one[200] = {};
    one[199] = 1;
    // 1^e = 1, and the output is left-padded to the full 128-byte modulus length.
    ASSERT_EQ(soft_RSA_PublicEncrypt(out, &len, one, 200, &kp.pub), 0u);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(out[127], 1);
    for (int i = 0; i < 127; ++i) ASSERT_EQ(out[i], 0) << i;
    // More than 260 input bytes are refused before reading.
    std::vector<std::uint8_t> huge(261, 0);
    // Oversized input gets SOFT_ERR_RSA_LEN, a different code from the SOFT_ERR_RSA_DATA given for
    // an oversized value.
    EXPECT_EQ(soft_RSA_PublicEncrypt(out, &len, huge.data(), 261, &kp.pub),
              static_cast<std::uint32_t>(SOFT_ERR_RSA_LEN));
}

TEST(RsaMalformedKeys, RefusedWithoutWritingOutput) {
    const KeyPair& kp = Key1024();
    std::uint8_t in[128] = {0, 5};
    std::uint8_t out[256];
    std::uint32_t len;
    // Fills `out` and `len` with marker values before the call, then checks that a refused call
    // changed neither.
    auto untouched = [&](auto fn) {
        std::memset(out, 0xA5, sizeof out);
        len = 0xDEAD;
        std::uint32_t rc = fn();
        bool clean = len == 0xDEAD;
        for (std::uint8_t b : out) clean = clean && b == 0xA5;
        EXPECT_TRUE(clean);
        return rc;
    };
    {
        RsaPublicKey k = kp.pub;
        std::memset(k.modulus, 0, sizeof k.modulus);
        EXPECT_EQ(untouched([&] { return soft_RSA_PublicEncrypt(out, &len, in, 128, &k); }),
                  static_cast<std::uint32_t>(SOFT_ERR_RSA_DATA));
        k = kp.pub;
        k.bits = 4096;
        EXPECT_EQ(untouched([&] { return soft_RSA_PublicEncrypt(out, &len, in, 128, &k); }),
                  static_cast<std::uint32_t>(SOFT_ERR_RSA_MODULUS_LEN));
        // With 1000 declared bits, a 1024-bit modulus would need more output bytes than the
        // declared size allows.
        k.bits = 1000;  // shorter than its modulus: the output would be cut
        EXPECT_EQ(untouched([&] { return soft_RSA_PublicEncrypt(out, &len, in, 128, &k); }),
                  static_cast<std::uint32_t>(SOFT_ERR_RSA_MODULUS_LEN));
        k.bits = 0;
        EXPECT_EQ(untouched([&] { return soft_RSA_PublicEncrypt(out, &len, in, 128, &k); }),
                  static_cast<std::uint32_t>(SOFT_ERR_RSA_MODULUS_LEN));
    }
    struct Case {
        const char* name;
        void (*spoil)(RsaPrivateKey*);
    } cases[] = {
        {"zero modulus", [](RsaPrivateKey* k) { std::memset(k->modulus, 0, 256); }},
        {"zero prime1", [](RsaPrivateKey* k) { std::memset(k->prime1, 0, 128); }},
        {"zero prime2", [](RsaPrivateKey* k) { std::memset(k->prime2, 0, 128); }},
        {"even prime1", [](RsaPrivateKey* k) { k->prime1[127] &= 0xFE; }},
        {"primes of another key", [](RsaPrivateKey* k) { k->prime2[127] ^= 0x02; }},
    };
    for (const auto& c : cases) {
        RsaPrivateKey k = kp.priv;
        c.spoil(&k);
        EXPECT_EQ(untouched([&] { return soft_RSA_PrivateDecrypt(out, &len, in, 128, &k); }),
                  static_cast<std::uint32_t>(SOFT_ERR_RSA_DATA))
            << c.name;
    }
}
