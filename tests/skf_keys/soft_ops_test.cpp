// The software half of the asymmetric functions: blob conversions, the RSA
// blocks the library builds and checks, verification and the operations
// with caller-supplied keys. OpenSSL, where present, is a second oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "keys/blob_codec.h"
#include "keys/soft_ops.h"
#include "common/crypto/sm3.h"

#ifdef KV_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "ossl_keys.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// One RSA key pair for the whole program: generation is the slow part.
const RSAPRIVATEKEYBLOB& RsaKey() {
    // Generated on the first call only. A failure is recorded against whichever test calls first.
    static RSAPRIVATEKEYBLOB blob = [] {
        RSAPRIVATEKEYBLOB b{};
        EXPECT_EQ(skf::DF_GenExtRSAKey(1024, &b), SAR_OK);
        return b;
    }();
    return blob;
}

// Only four bytes of the public exponent are copied into the public blob.
RSAPUBLICKEYBLOB PublicOf(const RSAPRIVATEKEYBLOB& pri) {
    RSAPUBLICKEYBLOB pub{};
    pub.AlgID = SGD_RSA;
    pub.BitLen = pri.BitLen;
    std::memcpy(pub.Modulus, pri.Modulus, sizeof(pub.Modulus));
    std::memcpy(pub.PublicExponent, pri.PublicExponent, 4);
    return pub;
}

// Raw private-key operation on a block the test builds.
Bytes RsaRaw(const Bytes& block) {
    // 128 bytes is the block size of the 1024-bit key; len is both the buffer size and the
    // returned length.
    Bytes out(128);
    ULONG len = out.size();
    EXPECT_EQ(
        skf::DF_ExtRSAPriKeyOperation(&RsaKey(), block.data(), block.size(), out.data(), &len),
        SAR_OK);
    return out;
}

// Builds 00 01, then ffCount FF bytes, then 00 and the data. For n=128 with 35 data bytes and
// ff=90, the separator sits at 92 and the data fills 93..127. The final resize trims the block
// when ffCount plus data is less than n-3.
Bytes Type1(const Bytes& data, size_t n, size_t ffCount) {
    Bytes b(n, 0xFF);
    b[0] = 0;
    b[1] = 1;
    size_t sep = 2 + ffCount;
    b[sep] = 0;
    std::memcpy(b.data() + sep + 1, data.data(), data.size());
    b.resize(sep + 1 + data.size());
    return b;
}

TEST(RsaBlocks, VerificationChecksTheWholeBlock) {
    ASSERT_EQ(RsaKey().BitLen, 1024u);
    RSAPUBLICKEYBLOB pub = PublicOf(RsaKey());
    Bytes data(35, 0x5A);  // a DigestInfo-sized input
    // 128 - 3 - 35 = 90 FF bytes fill the block exactly.
    size_t ff = 128 - 3 - data.size();
    Bytes good = RsaRaw(Type1(data, 128, ff));
    EXPECT_EQ(skf::DF_Verify_RSA(&pub, data.data(), data.size(), good.data(), good.size()), SAR_OK);

    struct Case {
        const char* what;
        Bytes block;
        Bytes data;
    };
    Bytes notFF = Type1(data, 128, ff);
    notFF[10] = 0xFE;
    Bytes type2 = Type1(data, 128, ff);
    type2[1] = 2;
    Bytes other = data;
    other[0] ^= 1;
    // These 34 bytes equal the block's final bytes. Refusing them shows the whole data length is
    // compared, not just a suffix.
    Bytes tail(data.begin() + 1, data.end());  // only the block's last bytes
    const std::vector<Case> refused = {
        {"a padding byte not FF", notFF, data},
        {"block type 2", type2, data},
        {"other data", Type1(data, 128, ff), other},
        {"data shorter than the block's", Type1(data, 128, ff), tail},
        {"seven FF bytes", Type1(Bytes(128 - 3 - 7, 1), 128, 7), Bytes(128 - 3 - 7, 1)},
    };
    for (const auto& c : refused) {
        Bytes sig = RsaRaw(c.block);
        EXPECT_EQ(skf::DF_Verify_RSA(&pub, c.data.data(), c.data.size(), sig.data(), sig.size()),
                  SAR_FAIL)
            << c.what;
    }
    // Eight FF bytes are the least a block may carry.
    Bytes most(128 - 3 - 8, 7);
    // 8 FF bytes leave 117 bytes of data, the most a 128-byte block holds.
    Bytes sig8 = RsaRaw(Type1(most, 128, 8));
    EXPECT_EQ(skf::DF_Verify_RSA(&pub, most.data(), most.size(), sig8.data(), sig8.size()), SAR_OK);
    // A signature one byte short; a key blob larger than 2048 bits.
    EXPECT_EQ(skf::DF_Verify_RSA(&pub, data.data(), data.size(), good.data(), 127), SAR_FAIL);
    RSAPUBLICKEYBLOB big = pub;
    // The modulus is unchanged; only the declared bit length exceeds the 2048-bit limit.
    big.BitLen = 4096;
    EXPECT_EQ(skf::DF_Verify_RSA(&big, data.data(), data.size(), good.data(), good.size()),
              SAR_FAIL);
}

TEST(RsaBlocks, TypeTwoUnpadding) {
    // Builds 00 02, then psLen nonzero 0x33 bytes, then 00 and msgLen bytes, 3+psLen+msgLen bytes
    // in all.
    auto block = [](size_t psLen, size_t msgLen) {
        Bytes b(3 + psLen + msgLen, 0x33);
        b[0] = 0;
        b[1] = 2;
        b[2 + psLen] = 0;
        return b;
    };
    struct Case {
        const char* what;
        Bytes b;
        bool ok;
        size_t msgLen;
    };
    Bytes sigBlock = block(20, 16);
    sigBlock[1] = 1;
    // After the 00 02 header every byte is 0x33, so no separator is found.
    Bytes noSep(64, 0x33);
    noSep[0] = 0;
    noSep[1] = 2;
    const std::vector<Case> cases = {
        {"00 02 PS 00 M", block(109, 16), true, 16},
        {"eight padding bytes", block(8, 5), true, 5},
        {"seven padding bytes", block(7, 6), false, 0},
        {"empty message", block(20, 0), true, 0},
        {"signature block", sigBlock, false, 0},
        {"no separator", noSep, false, 0},
    };
    for (const auto& c : cases) {
        size_t off = 0, len = 0;
        EXPECT_EQ(skf::Pkcs1Type2Unpad(c.b.data(), c.b.size(), &off, &len), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(len, c.msgLen) << c.what;
            // The message always runs to the end of the block.
            EXPECT_EQ(off + len, c.b.size()) << c.what;
        }
    }
}

TEST(RsaBlocks, TransportBlockHasNoZeroInItsPadding) {
    for (size_t n : {size_t(128), size_t(256)}) {
        for (size_t keyLen : {size_t(8), size_t(16), size_t(32)}) {
            // All-zero random input forces every padding byte to be replaced. With n=128 and
            // keyLen=16, the padding is 2..110, the separator is at 111 and the key fills
            // 112..127.
            Bytes random(n, 0);  // every byte needs replacing
            Bytes key(keyLen, 0xAB);
            Bytes block(n);
            ASSERT_TRUE(
                skf::BuildTransportBlock(random.data(), n, key.data(), keyLen, block.data()));
            EXPECT_EQ(block[0], 0);
            EXPECT_EQ(block[1], 2);
            for (size_t i = 2; i < n - keyLen - 1; ++i) ASSERT_NE(block[i], 0) << i;
            EXPECT_EQ(block[n - keyLen - 1], 0);
            EXPECT_EQ(Bytes(block.end() - keyLen, block.end()), key);
            size_t off = 0, len = 0;
            ASSERT_TRUE(skf::Pkcs1Type2Unpad(block.data(), n, &off, &len));
            EXPECT_EQ(len, keyLen);
        }
    }
}

TEST(RsaOps, RawOperationsRoundTripAndCheckLengths) {
    RSAPUBLICKEYBLOB pub = PublicOf(RsaKey());
    Bytes in(128, 0x42);
    // A leading zero keeps the input below the modulus, whose top bit is set.
    in[0] = 0;
    Bytes enc(128), dec(128);
    ULONG len = 0;
    // A null output reports the needed length of 128.
    EXPECT_EQ(skf::DF_ExtRSAPubKeyOperation(&pub, in.data(), 128, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 128u);
    len = 127;
    // A 127-byte buffer is refused, and len is raised to 128, so the next call with the same len
    // succeeds.
    EXPECT_EQ(skf::DF_ExtRSAPubKeyOperation(&pub, in.data(), 128, enc.data(), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    EXPECT_EQ(skf::DF_ExtRSAPubKeyOperation(&pub, in.data(), 128, enc.data(), &len), SAR_OK);
    // The input must be exactly the modulus length.
    EXPECT_EQ(skf::DF_ExtRSAPubKeyOperation(&pub, in.data(), 127, enc.data(), &len), SAR_FAIL);
    len = 128;
    EXPECT_EQ(skf::DF_ExtRSAPriKeyOperation(&RsaKey(), enc.data(), 128, dec.data(), &len), SAR_OK);
    EXPECT_EQ(dec, in);
    RSAPRIVATEKEYBLOB odd = RsaKey();
    // Operations on a 1536-bit key are refused, and generating one is not supported.
    odd.BitLen = 1536;
    EXPECT_EQ(skf::DF_ExtRSAPriKeyOperation(&odd, enc.data(), 192, dec.data(), &len), SAR_FAIL);
    RSAPRIVATEKEYBLOB unused{};
    EXPECT_EQ(skf::DF_GenExtRSAKey(1536, &unused), SAR_NOTSUPPORTYETERR);
}

Bytes Digest(const char* text) {
    Bytes d(32);
    // SM3 gives the 32-byte input that the ECC calls require.
    sm3_digest(reinterpret_cast<const uint8_t*>(text), std::strlen(text), d.data());
    return d;
}

TEST(EccOps, SoftwareSignatureVerifiesAndBlobsAreRightAligned) {
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    // The 0xCC fill proves that the zeroed leading bytes were written by the call.
    std::memset(&pub, 0xCC, sizeof(pub));
    std::memset(&pri, 0xCC, sizeof(pri));
    ASSERT_EQ(skf::DF_GenExtECCKey(&pub, &pri), SAR_OK);
    EXPECT_EQ(pub.BitLen, 256u);
    EXPECT_EQ(pri.BitLen, 256u);
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(pub.XCoordinate[i] | pub.YCoordinate[i] | pri.PrivateKey[i], 0)
            << "leading bytes zeroed";
    }

    Bytes e = Digest("message");
    ECCSIGNATUREBLOB sig;
    std::memset(&sig, 0xCC, sizeof(sig));
    ASSERT_EQ(skf::DF_ExtECCSign(&pri, e.data(), 32, &sig), SAR_OK);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(sig.r[i] | sig.s[i], 0) << "leading bytes zeroed";
    EXPECT_EQ(skf::DF_ExtECCVerify(&pub, e.data(), 32, &sig), SAR_OK);
    // Only a 32-byte input is taken: 31 bytes for verifying and 33 for signing are both refused
    // with SAR_INDATALENERR.
    EXPECT_EQ(skf::DF_Verify_ECC(&pub, e.data(), 31, &sig), SAR_INDATALENERR);
    EXPECT_EQ(skf::DF_ExtECCSign(&pri, e.data(), 33, &sig), SAR_INDATALENERR);
    Bytes other = Digest("other");
    EXPECT_EQ(skf::DF_Verify_ECC(&pub, other.data(), 32, &sig), SAR_FAIL);

#ifdef KV_HAVE_OPENSSL
    Bytes xy(64);
    // The low halves of the 64-byte coordinate fields form the raw point. The digest is handed to
    // OpenSSL as is, and r and s are wrapped as a DER signature.
    std::memcpy(xy.data(), pub.XCoordinate + 32, 32);
    std::memcpy(xy.data() + 32, pub.YCoordinate + 32, 32);
    EVP_PKEY* key = kv_test::OsslSm2PublicKey(xy);
    ASSERT_NE(key, nullptr);
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(s, &der);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(c), 1);
    EXPECT_EQ(EVP_PKEY_verify(c, der, derLen, e.data(), e.size()), 1);
    EVP_PKEY_CTX_free(c);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    EVP_PKEY_free(key);
#endif
}

TEST(EccOps, EncryptionBlobLimits) {
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
    ASSERT_EQ(skf::DF_GenExtECCKey(&pub, &pri), SAR_OK);
    // The ciphertext trails the fixed blob, so the extra room holds it.
    std::vector<uint8_t> room(sizeof(ECCCIPHERBLOB) + 1024);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
    Bytes work(1024);
    Bytes plain(160, 0x61);
    // 160 bytes of plaintext are accepted and 161 refused.
    ASSERT_EQ(skf::DF_ExtECCEncrypt(&pub, plain.data(), 160, blob, work.data()), SAR_OK);
    EXPECT_EQ(blob->CipherLen, 160u);
    EXPECT_EQ(skf::DF_ExtECCEncrypt(&pub, plain.data(), 161, blob, work.data()),
              SAR_INVALIDPARAMERR);

    ASSERT_EQ(skf::DF_ExtECCEncrypt(&pub, plain.data(), 16, blob, work.data()), SAR_OK);
    EXPECT_EQ(blob->CipherLen, 16u);
    ULONG len = 0;
    // A null output reports the plaintext length.
    EXPECT_EQ(skf::DF_ExtECCDecrypt(&pri, blob, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, 16u);
    Bytes out(16);
    len = 15;
    EXPECT_EQ(skf::DF_ExtECCDecrypt(&pri, blob, out.data(), &len), SAR_BUFFER_TOO_SMALL);
    len = 16;
    ASSERT_EQ(skf::DF_ExtECCDecrypt(&pri, blob, out.data(), &len), SAR_OK);
    EXPECT_EQ(out, Bytes(16, 0x61));
    // Tampering with the stored hash makes decryption fail.
    blob->HASH[0] ^= 1;
    EXPECT_EQ(skf::DF_ExtECCDecrypt(&pri, blob, out.data(), &len), SAR_FAIL);

    // The work buffer takes 97 + 927 bytes; one more is refused before copying.
    std::uint8_t raw[1024];
    std::uint32_t rawLen = 0;
    // 927 bytes fills the 1024-byte raw buffer exactly; at 928, both the conversion and decryption
    // refuse.
    blob->CipherLen = 927;
    EXPECT_TRUE(skf::EccCipherToRaw(blob, skf::kMaxEccWorkCipherLen, raw, sizeof(raw), &rawLen));
    EXPECT_EQ(rawLen, 1024u);
    blob->CipherLen = 928;
    EXPECT_FALSE(skf::EccCipherToRaw(blob, skf::kMaxEccWorkCipherLen, raw, sizeof(raw), &rawLen));
    EXPECT_EQ(skf::DF_ExtECCDecrypt(&pri, blob, out.data(), &len), SAR_FAIL);
}

TEST(SessionKeys, LengthFollowsTheAlgorithm) {
    // DES gives 8 bytes, two-key 3DES 16, three-key 3DES 24, AES its own key size, and SM1, SSF33
    // and SM4 16.
    const std::vector<std::pair<ULONG, ULONG>> cases = {
        {SGD_DES_ECB, 8},     {0x301, 8},           {SGD_DES3_CBC, 16},   {SGD_DES3_3KEY_ECB, 24},
        {SGD_AES128_ECB, 16}, {SGD_AES192_CBC, 24}, {SGD_AES256_ECB, 32}, {SGD_SM1_ECB, 16},
        {SGD_SSF33_CBC, 16},  {SGD_SM4_CBC, 16},
    };
    for (auto [alg, len] : cases) EXPECT_EQ(skf::SessionKeyLength(alg), len) << std::hex << alg;
}

}  // namespace
