// SM2: known answers of GM/T 0003.5 on the recommended curve, arithmetic
// edge cases and the refusals of malformed input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/randgen.h"
#include "common/crypto/sm3.h"
#include "common/pk/bignum.h"
#include "common/pk/sm2.h"
#include "pk_test_util.h"

using pktest::Hex;
using pktest::ToHex;

namespace {

const char* kD = "3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8";
const char* kX = "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020";
const char* kY = "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13";
const char* kK = "59276E27D506861A16680F3AD9C02DCCEF3CC1FA3CDBE4CE6D54B80DEAC1BC21";
const char* kN = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";

Sm2PrivateKey ExamplePriv() {
    Sm2PrivateKey k{};
    k.bits = 256;
    auto d = Hex(kD);
    std::memcpy(k.d, d.data(), 32);
    return k;
}
Sm2PublicKey ExamplePub() {
    Sm2PublicKey k{};
    k.bits = 256;
    auto x = Hex(kX), y = Hex(kY);
    std::memcpy(k.x, x.data(), 32);
    std::memcpy(k.y, y.data(), 32);
    return k;
}

// Decodes big-endian hex into four BnDigit words; the checks further down show index 0 is the
// least significant word.
void ToDigits(BnDigit out[4], const std::string& hex) {
    auto b = Hex(hex);
    BigNum_Decode(out, 4, b.data(), b.size());
}

}  // namespace

TEST(Sm2KnownAnswer, SignatureExample) {
    Sm2PublicKey pub = ExamplePub();
    Sm2PrivateKey priv = ExamplePriv();
    const std::string id = "1234567812345678";  // the default user ID of GM/T 0009
    const std::string msg = "message digest";
    std::uint8_t z[32];
    // The 16-byte ID gives an ENTL of 128 bits; Z must be known before e, since e is SM3 over Z
    // followed by the message.
    ASSERT_EQ(SM2_GetZ(&pub, reinterpret_cast<const std::uint8_t*>(id.data()), id.size(), z), 0u);
    EXPECT_EQ(ToHex(z, 32), "B2E14C5C79C6DF5B85F4FE7ED8DB7A262B9DA7E07CCB0EA9F4747B8CCDA8A4F3");
    std::uint8_t e[32];
    Sm3Ctx ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, z, 32);
    sm3_update(&ctx, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size());
    sm3_final(&ctx, e);
    EXPECT_EQ(ToHex(e, 32), "F0B43E94BA45ACCAACE692ED534382EB17E6AB5A19CE7B31F4486FDFC0D28640");

    auto k = Hex(kK);
    std::uint8_t sig[64];
    std::uint32_t len = 0;
    // A fixed k makes the signature deterministic, so r and s can be checked against the known
    // values; with k from the generator they would differ on each run.
    ASSERT_EQ(SM2_SignWithK(&priv, e, k.data(), sig, &len), 0u);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(ToHex(sig, 32), "F5A03B0648D2C4630EEAC513E1BB81A15944DA3827D5B74143AC7EACEEE720B3");
    EXPECT_EQ(ToHex(sig + 32, 32),
              "B1B6AA29DF212FD8763182BC0D421CA1BB9038FD1F7F42D4840B69C485BBC1AA");
    EXPECT_EQ(SM2_Verify(&pub, e, sig), 0u);
    // Flipping one bit of e must give SOFT_ERR_VERIFY, not SOFT_ERR_PARAM: r and s are still in
    // range, so the check runs and fails.
    e[0] ^= 1;
    EXPECT_EQ(SM2_Verify(&pub, e, sig), static_cast<std::uint32_t>(SOFT_ERR_VERIFY));
}

TEST(Sm2KnownAnswer, EncryptionExample) {
    Sm2PublicKey pub = ExamplePub();
    Sm2PrivateKey priv = ExamplePriv();
    const std::string msg = "encryption standard";
    auto k = Hex(kK);
    // The ciphertext is 0x04, C1.x and C1.y (32 bytes each), C2 (as long as the message), then C3
    // (32 bytes), which is 1 + 64 + 32 = 97 bytes of overhead; for the 19-byte message that is
    // 116.
    std::vector<std::uint8_t> c(msg.size() + 97);
    std::uint32_t clen = 0;
    ASSERT_EQ(SM2_EncWithK(&pub, reinterpret_cast<const std::uint8_t*>(msg.data()), msg.size(),
                           k.data(), c.data(), &clen, msg.size() + 97),
              0u);
    EXPECT_EQ(clen, msg.size() + 97);
    EXPECT_EQ(c[0], 0x04);
    EXPECT_EQ(ToHex(c.data() + 1, 32),
              "04EBFC718E8D1798620432268E77FEB6415E2EDE0E073C0F4F640ECD2E149A73");
    EXPECT_EQ(ToHex(c.data() + 33, 32),
              "E858F9D81E5430A57B36DAAB8F950A3C64E6EE6A63094D99283AFF767E124DF0");
    EXPECT_EQ(ToHex(c.data() + 65, msg.size()), "21886CA989CA9C7D58087307CA93092D651EFA");
    EXPECT_EQ(ToHex(c.data() + 65 + msg.size(), 32),
              "59983C18F809E262923C53AEC295D30383B54E39D609D160AFCB1908D0BD8766");

    std::vector<std::uint8_t> m(msg.size());
    std::uint32_t mlen = 0;
    // The capacity passed is exactly the plaintext length (ciphertext length minus 97); a
    // different capacity is refused, as the lengths test below shows.
    ASSERT_EQ(SM2_Dec(&priv, c.data(), c.size(), m.data(), &mlen, msg.size()), 0u);
    EXPECT_EQ(mlen, msg.size());
    EXPECT_EQ(std::string(m.begin(), m.end()), msg);
}

TEST(Sm2KnownAnswer, PublicKeyFromPrivate) {
    Sm2PublicKey pub = ExamplePub();
    Sm2Point g{}, p{};
    // These coordinates act as the base point G; d·G must equal the example public key's x and y.
    ToDigits(g.x, "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7");
    ToDigits(g.y, "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    BnDigit d[4];
    ToDigits(d, kD);
    SM2_PointMul(&p, d, &g);
    std::uint8_t x[32], y[32];
    // Encoding the result back to 32 big-endian bytes lets it be compared byte for byte with the
    // key's arrays.
    BigNum_Encode(x, 32, p.x, 4);
    BigNum_Encode(y, 32, p.y, 4);
    EXPECT_EQ(0, std::memcmp(x, pub.x, 32));
    EXPECT_EQ(0, std::memcmp(y, pub.y, 32));
}

TEST(Sm2Arithmetic, PointLawAndEdgeCases) {
    Sm2Point g{}, inf{}, r{}, s{}, t{};
    ToDigits(g.x, "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7");
    ToDigits(g.y, "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0");
    EXPECT_TRUE(SM2_IsOnCurve(&g));
    // infinity is neutral
    SM2_PointAdd(&r, &g, &inf);
    // Comparing whole structs works because the point at infinity is the all-zero point, which the
    // zero-initialised inf stands for.
    EXPECT_EQ(0, std::memcmp(&r, &g, sizeof g));
    SM2_PointAdd(&r, &inf, &g);
    EXPECT_EQ(0, std::memcmp(&r, &g, sizeof g));
    // G + G = 2G, 2G + G = 3G
    BnDigit two[4] = {2, 0, 0, 0}, three[4] = {3, 0, 0, 0}, zero[4] = {};
    SM2_PointAdd(&r, &g, &g);
    SM2_PointMul(&s, two, &g);
    EXPECT_EQ(0, std::memcmp(&r, &s, sizeof r));
    SM2_PointAdd(&t, &r, &g);
    SM2_PointMul(&s, three, &g);
    EXPECT_EQ(0, std::memcmp(&t, &s, sizeof t));
    // 0 G and n G are infinity; (n-1) G = -G, and -G + G = infinity
    SM2_PointMul(&s, zero, &g);
    EXPECT_EQ(0, std::memcmp(&s, &inf, sizeof s));
    BnDigit n[4], nm1[4], one[4] = {1, 0, 0, 0};
    ToDigits(n, kN);
    SM2_PointMul(&s, n, &g);
    EXPECT_EQ(0, std::memcmp(&s, &inf, sizeof s));
    // n - 1 serves twice: as the scalar giving -G, and as the expected value of 1 - 2 mod n
    // further down.
    BigNum_Sub(nm1, n, one, 4);
    SM2_PointMul(&s, nm1, &g);
    // Only x is compared: -G has the same x as G, and its y is p - y.
    EXPECT_EQ(0, std::memcmp(s.x, g.x, sizeof g.x));
    SM2_PointAdd(&r, &s, &g);
    EXPECT_EQ(0, std::memcmp(&r, &inf, sizeof r));
    // Modular helpers on small values: 1 - 2 = p - 1 and n - 1
    BnDigit a[4] = {1, 0, 0, 0}, b[4] = {2, 0, 0, 0}, res[4];
    SM2_SubModP(res, a, b);
    // 1 - 2 wraps to p - 1. Index 0 is the lowest word, so p's lowest word FFFFFFFFFFFFFFFF
    // becomes ...FE; index 3 holds p's top word unchanged.
    EXPECT_EQ(res[0], 0xFFFFFFFFFFFFFFFEULL);
    EXPECT_EQ(res[3], 0xFFFFFFFEFFFFFFFFULL);
    SM2_SubModN(res, a, b);
    EXPECT_EQ(0, std::memcmp(res, nm1, sizeof res));
    // (p - 1)^2 = 1 mod p
    BnDigit pm1[4];
    // 0 - 1 mod p gives p - 1, and (p - 1)^2 = p^2 - 2p + 1, which leaves 1 mod p.
    SM2_SubModP(pm1, zero, one);
    SM2_MulModP(res, pm1, pm1);
    EXPECT_EQ(0, std::memcmp(res, one, sizeof res));
}

TEST(Sm2Verify, RefusesOutOfRangeSignatureValues) {
    Sm2PublicKey pub = ExamplePub();
    std::uint8_t e[32] = {1};
    auto n = Hex(kN);
    std::vector<std::uint8_t> one(32, 0);
    one[31] = 1;
    std::vector<std::uint8_t> zero(32, 0);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> r, s;
    } cases[] = {{"r = 0", zero, one}, {"s = 0", one, zero}, {"r = n", n, one}, {"s = n", one, n}};
    for (const auto& c : cases) {
        std::uint8_t sig[64];
        std::memcpy(sig, c.r.data(), 32);
        std::memcpy(sig + 32, c.s.data(), 32);
        EXPECT_EQ(SM2_Verify(&pub, e, sig), static_cast<std::uint32_t>(SOFT_ERR_PARAM)) << c.name;
    }
}

TEST(Sm2Sign, RandomRoundTripAndPrivateKeyRange) {
    Sm2PrivateKey priv;
    Sm2PublicKey pub;
    ASSERT_EQ(SM2_GenKey(&priv, &pub), 0u);
    EXPECT_EQ(priv.bits, 256u);
    EXPECT_EQ(pub.bits, 256u);
    for (int i = 0; i < 4; ++i) {
        auto e = pktest::RandomBytes(32);
        std::uint8_t sig[64];
        std::uint32_t len = 0;
        ASSERT_EQ(SM2_Sign(&priv, e.data(), sig, &len), 0u);
        EXPECT_EQ(len, 64u);
        EXPECT_EQ(SM2_Verify(&pub, e.data(), sig), 0u);
        // This flips the top bit of the last byte of s. Only a nonzero result is required, since
        // the altered signature may be refused either as out of range or as failing the check.
        sig[63] ^= 0x80;
        EXPECT_NE(SM2_Verify(&pub, e.data(), sig), 0u);
    }
    // d must lie in [1, n - 2]: 0, n - 1 and n are refused for signing and
    // decryption; n - 2 is accepted.
    auto n = Hex(kN);
    // Builds d = n - minus by borrowing from the last big-endian byte upward. For minus 1, n's
    // last byte 0x23 becomes 0x22 and no borrow is left, so the loop ends after one byte. For
    // minus 0 the loop does not run and d equals n.
    auto withD = [&](int minus) {
        Sm2PrivateKey k{};
        k.bits = 256;
        std::memcpy(k.d, n.data(), 32);
        int i = 31;
        int borrow = minus;
        while (borrow && i >= 0) {
            int v = k.d[i] - borrow;
            borrow = v < 0 ? 1 : 0;
            k.d[i] = static_cast<std::uint8_t>(v & 0xFF);
            --i;
        }
        return k;
    };
    Sm2PrivateKey zeroKey{};
    zeroKey.bits = 256;
    std::uint8_t e[32] = {5}, sig[64];
    std::uint32_t len;
    // An all-zero d lies below the allowed range and is refused.
    EXPECT_EQ(SM2_Sign(&zeroKey, e, sig, &len), static_cast<std::uint32_t>(SOFT_ERR_PARAM));
    Sm2PrivateKey k1 = withD(1), k0 = withD(0), k2 = withD(2);
    EXPECT_EQ(SM2_Sign(&k1, e, sig, &len), static_cast<std::uint32_t>(SOFT_ERR_PARAM));
    EXPECT_EQ(SM2_Sign(&k0, e, sig, &len), static_cast<std::uint32_t>(SOFT_ERR_PARAM));
    EXPECT_EQ(SM2_Sign(&k2, e, sig, &len), 0u);
}

TEST(Sm2Encrypt, RoundTripTamperAndLengths) {
    Sm2PrivateKey priv;
    Sm2PublicKey pub;
    ASSERT_EQ(SM2_GenKey(&priv, &pub), 0u);
    // One byte yields 98 bytes starting with 04.
    std::uint8_t m1 = 0x5A;
    std::vector<std::uint8_t> c(98);
    std::uint32_t clen = 0;
    // One message byte plus the 97 bytes of overhead gives 98.
    ASSERT_EQ(SM2_Enc(&pub, &m1, 1, c.data(), &clen, 98), 0u);
    EXPECT_EQ(clen, 98u);
    EXPECT_EQ(c[0], 0x04);

    auto msg = pktest::RandomBytes(100);
    std::vector<std::uint8_t> ct(msg.size() + 97), pt(msg.size());
    ASSERT_EQ(SM2_Enc(&pub, msg.data(), msg.size(), ct.data(), &clen, ct.size()), 0u);
    std::uint32_t plen = 0;
    ASSERT_EQ(SM2_Dec(&priv, ct.data(), ct.size(), pt.data(), &plen, msg.size()), 0u);
    EXPECT_EQ(pt, msg);
    // Changing any byte of C2 or C3 gives 1006 and a zeroed plaintext.
    for (std::size_t pos : {std::size_t{65}, std::size_t{65 + 50}, ct.size() - 32, ct.size() - 1}) {
        auto bad = ct;
        bad[pos] ^= 0x01;
        // Filling the output with 0xEE first shows that a failed decryption really writes zeros
        // rather than leaving the buffer untouched.
        std::vector<std::uint8_t> out(msg.size(), 0xEE);
        EXPECT_EQ(SM2_Dec(&priv, bad.data(), bad.size(), out.data(), &plen, msg.size()),
                  static_cast<std::uint32_t>(SOFT_ERR_DECRYPT))
            << pos;
        EXPECT_EQ(out, std::vector<std::uint8_t>(msg.size(), 0)) << pos;
    }
    // Empty message and inconsistent lengths.
    EXPECT_EQ(SM2_Enc(&pub, msg.data(), 0, ct.data(), &clen, 97),
              static_cast<std::uint32_t>(SOFT_ERR_DATA_LEN));
    // A capacity of 106 is one byte short of the 107 that a 10-byte message needs.
    EXPECT_EQ(SM2_Enc(&pub, msg.data(), 10, ct.data(), &clen, 10 + 96),
              static_cast<std::uint32_t>(SOFT_ERR_PARAM));
    // A plaintext capacity that does not match the ciphertext length minus 97 is refused.
    EXPECT_EQ(SM2_Dec(&priv, ct.data(), ct.size(), pt.data(), &plen, msg.size() + 1),
              static_cast<std::uint32_t>(SOFT_ERR_PARAM));
}

TEST(Sm2Decrypt, RefusesShortCiphertextAndPointsOffTheCurve) {
    Sm2PrivateKey priv = ExamplePriv();
    Sm2PublicKey pub = ExamplePub();
    std::vector<std::uint8_t> ct(97 + 8);
    std::uint32_t clen;
    std::uint8_t msg[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(SM2_Enc(&pub, msg, 8, ct.data(), &clen, ct.size()), 0u);
    std::uint8_t out[8];
    std::uint32_t olen;
    // Shorter than 97 bytes: refused before anything is read past the end.
    for (std::uint32_t len : {0u, 1u, 64u, 96u}) {
        std::vector<std::uint8_t> shortCt(ct.begin(), ct.begin() + len);
        // For these lengths, len - 97 wraps around as an unsigned value to a huge capacity, so the
        // refusal can only come from the ciphertext length check.
        EXPECT_EQ(SM2_Dec(&priv, shortCt.data(), len, out, &olen, len - 97),
                  static_cast<std::uint32_t>(SOFT_ERR_PARAM))
            << len;
    }
    // C1 off the curve, C1 = infinity (zeros), coordinates not below p.
    struct Case {
        const char* name;
        int offset;
        std::vector<std::uint8_t> value;
    } cases[] = {
        {"y changed", 33 + 31, {}},
        {"all zero", -1, {}},
        {"x = p", 1, Hex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF")},
    };
    for (const auto& c : cases) {
        auto bad = ct;
        if (c.offset == -1)
            std::fill(bad.begin() + 1, bad.begin() + 65, 0);
        else if (c.value.empty())
            bad[c.offset] ^= 1;
        else
            std::copy(c.value.begin(), c.value.end(), bad.begin() + c.offset);
        EXPECT_EQ(SM2_Dec(&priv, bad.data(), bad.size(), out, &olen, 8),
                  static_cast<std::uint32_t>(SOFT_ERR_PARAM))
            << c.name;
    }
    // A public key off the curve or at infinity is refused for encryption.
    Sm2PublicKey off = pub;
    // Flipping the lowest bit of y moves the point off the curve; the all-zero key below is the
    // point at infinity.
    off.y[31] ^= 1;
    EXPECT_EQ(SM2_Enc(&off, msg, 8, ct.data(), &clen, ct.size()),
              static_cast<std::uint32_t>(SOFT_ERR_PARAM));
    Sm2PublicKey infKey{};
    infKey.bits = 256;
    EXPECT_EQ(SM2_Enc(&infKey, msg, 8, ct.data(), &clen, ct.size()),
              static_cast<std::uint32_t>(SOFT_ERR_PARAM));
}

TEST(Sm2UserHash, EmptyAndBoundedId) {
    Sm2PublicKey pub = ExamplePub();
    std::uint8_t z[32];
    // An empty ID hashes ENTL 00 00 followed by the curve values.
    ASSERT_EQ(SM2_GetZ(&pub, nullptr, 0, z), 0u);
    // With an empty ID, ENTL is two zero bytes; six 32-byte values follow, the last two being the
    // public key's x and y, so 2 + 6 × 32 = 194 bytes are hashed.
    std::vector<std::uint8_t> input = {0, 0};
    for (const char* h :
         {"FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC",
          "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93",
          "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7",
          "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0", kX, kY}) {
        auto b = Hex(h);
        input.insert(input.end(), b.begin(), b.end());
    }
    std::uint8_t expect[32];
    sm3_digest(input.data(), input.size(), expect);
    EXPECT_EQ(ToHex(z, 32), ToHex(expect, 32));
    // The longest ID whose bit length fits ENTL is accepted; one byte more
    // would wrap ENTL and is refused.
    std::vector<std::uint8_t> id(SM2_MAX_ID_LEN + 1, 'a');
    // ENTL holds the ID's bit length in two bytes, so SM2_MAX_ID_LEN bytes is the largest ID
    // accepted.
    EXPECT_EQ(SM2_GetZ(&pub, id.data(), SM2_MAX_ID_LEN, z), 0u);
    EXPECT_EQ(SM2_GetZ(&pub, id.data(), SM2_MAX_ID_LEN + 1, z),
              static_cast<std::uint32_t>(SOFT_ERR_PARAM));
}

TEST(Sm2Kdf, CountersAndTruncation) {
    std::uint8_t in[64];
    for (int i = 0; i < 64; ++i) in[i] = static_cast<std::uint8_t>(i * 7);
    std::uint8_t out[33];
    // 33 bytes need ceil(33 / 32) = 2 hash blocks; the second contributes only its first byte.
    SM2_KDF(in, out, sizeof out);
    // 33 bytes: counter 1 gives the first block, counter 2 one byte more.
    for (std::uint8_t ct = 1; ct <= 2; ++ct) {
        std::uint8_t buf[68], h[32];
        std::memcpy(buf, in, 64);
        // The counter is appended as four big-endian bytes after the 64 input bytes, starting at
        // 1.
        buf[64] = buf[65] = buf[66] = 0;
        buf[67] = ct;
        sm3_digest(buf, sizeof buf, h);
        if (ct == 1)
            EXPECT_EQ(ToHex(out, 32), ToHex(h, 32));
        else
            EXPECT_EQ(out[32], h[0]);
    }
}

namespace {
// Reports failure on every request without writing to the buffer, to stand for a seed source that
// cannot deliver.
bool FailingSource(std::uint8_t*, std::size_t) { return false; }
}  // namespace

TEST(Sm2Random, NoGeneratorMeansNoOperation) {
    Sm2PrivateKey priv = ExamplePriv();
    Sm2PublicKey pub = ExamplePub();
    // The failing source stays installed until the nullptr call at the end. That is why only
    // EXPECT is used here: an ASSERT failure would return early and skip that call.
    RandGen_SetSeedSourceForTest(FailingSource);
    Sm2PrivateKey p2;
    Sm2PublicKey q2;
    std::uint8_t e[32] = {}, sig[64], ct[100];
    std::uint32_t len;
    std::uint8_t m[3] = {1, 2, 3};
    // Key generation, signing and encryption each need fresh random values, so each must report
    // SOFT_ERR_NO_RANDOM rather than produce output.
    EXPECT_EQ(SM2_GenKey(&p2, &q2), static_cast<std::uint32_t>(SOFT_ERR_NO_RANDOM));
    EXPECT_EQ(SM2_Sign(&priv, e, sig, &len), static_cast<std::uint32_t>(SOFT_ERR_NO_RANDOM));
    EXPECT_EQ(SM2_Enc(&pub, m, 3, ct, &len, 100), static_cast<std::uint32_t>(SOFT_ERR_NO_RANDOM));
    RandGen_SetSeedSourceForTest(nullptr);
}
