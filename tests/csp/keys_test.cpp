// The device layer's key operations against the stand-in SKF library, with
// OpenSSL as the oracle for signatures and the key pairs handed out.
#include <openssl/bn.h>
#include <openssl/core_names.h>

#include "BrenvoCSP/blob/key_blob_der.h"
#include "common/crypto/des.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sm3.h"
#include "common/pk/rsa.h"
#include "common/pk/rsa_pri_der.h"
#include "common/pk/sm2.h"
#include "fake_fixture.h"
#include "ossl_keys.h"

namespace csp_test {
namespace {

// The 19 bytes that Sha256DigestInfo puts in front of the hash; the Digests test skips exactly
// these 19 bytes to reach the bare SHA-256 value.
const std::uint8_t kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                        0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};

// Returns the 19-byte prefix followed by the 32-byte SHA-256 of data, 51 bytes in all. The RSA
// tests pass this as the input to sign and also as what the raw verification must recover, so it
// has to match byte for byte what the token builds when it hashes the data itself.
Bytes Sha256DigestInfo(const Bytes& data) {
    Bytes out(kSha256Prefix, kSha256Prefix + sizeof kSha256Prefix);
    std::uint8_t h[32];
    Sha256Ctx c;
    sha256_init(&c);
    sha256_update(&c, data.data(), data.size());
    sha256_final(h, &c);
    out.insert(out.end(), h, h + 32);
    return out;
}

// A software SM2 pair as the SKF blobs of its point and private value.
struct Sm2Blobs {
    // Value-initialised so that the leading 32 bytes of each coordinate field stay zero; the
    // 256-bit values are written into the second half, right-aligned.
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
    // In the same layout PublicOf gives for an SM2 key, so tests compare it directly against an
    // imported key's public part.
    Bytes xy;  // the point: x, then y
    // Each construction calls SM2_GenKey, so every Sm2Blobs holds a different pair. EXPECT_EQ is
    // used because a constructor cannot return out of the test the way ASSERT would.
    Sm2Blobs() {
        Sm2PrivateKey d;
        Sm2PublicKey p;
        EXPECT_EQ(SM2_GenKey(&d, &p), 0u);
        // Both blobs declare 256 bits; the private blob carries only d, so a matching point can
        // only come from pub.
        pub.BitLen = pri.BitLen = 256;
        std::memcpy(pub.XCoordinate + 32, p.x, 32);
        std::memcpy(pub.YCoordinate + 32, p.y, 32);
        std::memcpy(pri.PrivateKey + 32, d.d, 32);
        xy.assign(p.x, p.x + 32);
        xy.insert(xy.end(), p.y, p.y + 32);
    }
};

// dev_ImportKeyPair of both halves of the pair into k.
std::uint32_t ImportBoth(CspContainerInfo* info, CspKeyObj* k, Sm2Blobs pair) {
    return dev_ImportKeyPair(info, k, reinterpret_cast<BYTE*>(&pair.pub), sizeof pair.pub,
                             reinterpret_cast<BYTE*>(&pair.pri), sizeof pair.pri);
}

// The tests use the fake SKF library state (fake), the open container (info) and the helpers
// OpenContext, Generate, KeyPair and PublicOf that come from FakeSkfTest.
class DeviceKeys : public FakeSkfTest {};

// For each algorithm, generation must reach the named SKF call and leave a private blob in the
// slot that CspIsSignatureKey selects. The fake reports through isRsa whether that blob is an RSA
// blob. The public part must be a 128-byte modulus for RSA, or the 64-byte point for SM2.
TEST_F(DeviceKeys, FourGenerationsAndRefusals) {
    OpenContext();
    struct Case {
        std::uint32_t alg, len;
        const char* call;
    } cases[] = {{CALG_RSA_SIGN, 128, "SKF_GenRSAKeyPair"},
                 {CALG_RSA_KEYX, 128, "SKF_GenRSAKeyPair"},
                 {CALG_SM2_SIGN, 32, "SKF_GenECCKeyPair"},
                 {CALG_SM2_KEYX, 32, "SKF_GenECCKeyPair"}};
    for (const auto& c : cases) {
        CspKeyObj k = Generate(c.alg, c.len);
        BYTE blob[1200];
        ULONG len = sizeof blob;
        // Starts at -1 so that a call which never writes the flag fails both the 0 and the 1
        // expectation.
        int isRsa = -1;
        ASSERT_EQ(
            fake.GetPrivate("TOK1", "APP", "C1", CspIsSignatureKey(c.alg), blob, &len, &isRsa), 0)
            << c.alg;
        EXPECT_EQ(isRsa, CspIsRsaKeyPair(c.alg) ? 1 : 0);
        EXPECT_EQ(PublicOf(k).size(), CspIsRsaKeyPair(c.alg) ? 128u : 64u);
    }
    // An AES object given to the pair generator is refused with NTE_BAD_FLAGS.
    CspKeyObj other = KeyPair(CALG_AES, 16);
    EXPECT_EQ(dev_GenRSAKeyPair(&info, &other), NTE_BAD_FLAGS);
    // The forced ECC failure shows that an SM2 object passed to dev_GenRSAKeyPair reaches
    // SKF_GenECCKeyPair, and that the SKF error comes back as NTE_FAIL.
    fake.Fail("SKF_GenECCKeyPair", SAR_FAIL);
    CspKeyObj sm2 = KeyPair(CALG_SM2_SIGN, 32);
    EXPECT_EQ(dev_GenRSAKeyPair(&info, &sm2), NTE_FAIL);
}

TEST_F(DeviceKeys, SignaturesVerifyWithOpenSsl) {
    OpenContext();
    CspKeyObj rsa = Generate(CALG_RSA_SIGN, 128);
    EVP_PKEY* rsaPub = kv_test::OsslRsaPublicKey(PublicOf(rsa));
    ASSERT_NE(rsaPub, nullptr);
    const Bytes data = {'m', 'e', 's', 's', 'a', 'g', 'e'};
    const Bytes di = Sha256DigestInfo(data);
    std::uint8_t sig[512];
    std::uint32_t sigLen = sizeof sig;
    // Mode 0, selector 0: the 51-byte DigestInfo is passed in already built and is signed as
    // given; RsaVerifyRaw checks the result with OpenSSL against the same block.
    ASSERT_EQ(dev_PriKeySign(&info, &rsa, 0, 0, di.data(), std::uint32_t(di.size()), sig, &sigLen),
              0u);
    EXPECT_TRUE(RsaVerifyRaw(rsaPub, di, Bytes(sig, sig + sigLen)));
    // Raw-data form: the token hashes the data itself (selector 2: SHA-256).
    sigLen = sizeof sig;
    ASSERT_EQ(
        dev_PriKeySign(&info, &rsa, 2, 2, data.data(), std::uint32_t(data.size()), sig, &sigLen),
        0u);
    // The token-hashed signature verifies against the locally built DigestInfo, so the token
    // produced the same prefix and hash for the data.
    EXPECT_TRUE(RsaVerifyRaw(rsaPub, di, Bytes(sig, sig + sigLen)));
    ULONG mode = 0, sel = 0;
    // The fake records the mode and selector it last received, which shows that both values are
    // passed through unchanged.
    fake.LastRaw(&mode, &sel);
    EXPECT_EQ(mode, 2u);
    EXPECT_EQ(sel, 2u);
    EVP_PKEY_free(rsaPub);

    CspKeyObj sm2 = Generate(CALG_SM2_SIGN, 32);
    const Bytes xy = PublicOf(sm2);
    Bytes e(32, 0x42);
    sigLen = sizeof sig;
    // Mode 0 with SM2: the 32 bytes of 0x42 are treated as the digest itself, and the signature is
    // 64 bytes.
    ASSERT_EQ(dev_PriKeySign(&info, &sm2, 0, 0, e.data(), 32, sig, &sigLen), 0u);
    ASSERT_EQ(sigLen, 64u);
    EXPECT_TRUE(Sm2VerifyDigest(xy, e, Bytes(sig, sig + 64)));
    sigLen = sizeof sig;
    ASSERT_EQ(
        dev_PriKeySign(&info, &sm2, 2, 1, data.data(), std::uint32_t(data.size()), sig, &sigLen),
        0u);
    Sm2PublicKey p{};
    p.bits = 256;
    std::memcpy(p.x, xy.data(), 32);
    std::memcpy(p.y, xy.data() + 32, 32);
    std::uint8_t z[32];
    // Passed with length 16, so the array's terminating NUL is not part of the identity.
    const std::uint8_t id[] = "1234567812345678";
    SM2_GetZ(&p, id, 16, z);
    Bytes za(z, z + 32);
    za.insert(za.end(), data.begin(), data.end());
    // e is reused as the output buffer: it now holds SM3(Z || message), the digest the token must
    // have signed.
    sm3_digest(za.data(), za.size(), e.data());
    EXPECT_TRUE(Sm2VerifyDigest(xy, e, Bytes(sig, sig + 64)));

    // A refusal on the button (only a message shown for confirmation, mode
    // 1, waits for it): RSA reports it, SM2 comes back as a failure.
    fake.SetButton(0x8000FF06);
    sigLen = sizeof sig;
    EXPECT_EQ(
        dev_PriKeySign(&info, &rsa, 1, 2, data.data(), std::uint32_t(data.size()), sig, &sigLen),
        0x800704C7u);
    sigLen = sizeof sig;
    EXPECT_EQ(
        dev_PriKeySign(&info, &sm2, 1, 1, data.data(), std::uint32_t(data.size()), sig, &sigLen),
        NTE_FAIL);
}

TEST_F(DeviceKeys, KeysOutsideTheTableAreRefused) {
    OpenContext();
    // A DES object is outside the public-key table: every one of the four operations below must
    // return NTE_BAD_KEY.
    CspKeyObj des = KeyPair(CALG_DES, 8);
    std::uint8_t in[32] = {}, out[512];
    std::uint32_t outLen = sizeof out;
    EXPECT_EQ(dev_PubKeyEnc(&info, &des, in, 8, out, &outLen), NTE_BAD_KEY);
    EXPECT_EQ(dev_PriKeyDec(&info, &des, in, 8, out, &outLen), NTE_BAD_KEY);
    EXPECT_EQ(dev_PubKeyVerify(&info, &des, in, 8, in, 8, out, &outLen), NTE_BAD_KEY);
    EXPECT_EQ(dev_PriKeySign(&info, &des, 0, 0, in, 8, out, &outLen), NTE_BAD_KEY);
}

TEST_F(DeviceKeys, RsaEncryptionLengthsAndExponent) {
    OpenContext();
    CspKeyObj keyx = Generate(CALG_RSA_KEYX, 128);
    // 116 bytes leave 12 bytes of overhead in a 128-byte block: 00 02, nine padding bytes, then
    // the 00 separator at index 11.
    Bytes data(128 - 12, 0x33);
    std::uint8_t cipher[512], plain[512];
    std::uint32_t cipherLen = sizeof cipher, plainLen = sizeof plain;
    ASSERT_EQ(
        dev_PubKeyEnc(&info, &keyx, data.data(), std::uint32_t(data.size()), cipher, &cipherLen),
        0u);
    EXPECT_EQ(cipherLen, 128u);
    ASSERT_EQ(dev_PriKeyDec(&info, &keyx, cipher, cipherLen, plain, &plainLen), 0u);
    EXPECT_EQ(Bytes(plain, plain + plainLen), data);
    // The block: 00 02, non-zero padding drawn at random (a byte is drawn
    // again when it is zero, not forced odd by ORing 02), 00, the data.
    std::uint8_t block[256];
    // The fake returns the block handed to its raw public operation, which must be one full
    // 128-byte block.
    ASSERT_EQ(fake.LastPublicInput(block, sizeof block), 128u);
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    for (int i = 2; i < 11; ++i) EXPECT_NE(block[i], 0x00) << i;  // nine padding bytes
    EXPECT_EQ(block[11], 0x00);
    bool allBit1 = true;
    // With 109 bytes of data there are 19 bytes of overhead, so padding fills indices 2 to 17 and
    // the separator sits at 18. Four runs give 4 × 16 = 64 padding bytes. If every byte were ORed
    // with 02, bit 1 would always be set; with random non-zero bytes, seeing it set in all 64 is
    // vanishingly unlikely.
    for (int j = 0; j < 4; ++j) {  // over 64 padding bytes, bit 1 is clear somewhere
        cipherLen = sizeof cipher;
        ASSERT_EQ(dev_PubKeyEnc(&info, &keyx, data.data(), 109, cipher, &cipherLen), 0u);
        ASSERT_EQ(fake.LastPublicInput(block, sizeof block), 128u);
        EXPECT_EQ(block[18], 0x00);
        for (int i = 2; i < 18; ++i) {
            EXPECT_NE(block[i], 0x00);
            allBit1 = allBit1 && (block[i] & 0x02);
        }
    }
    EXPECT_FALSE(allBit1);
    // At 117 bytes the encryption is expected to return NTE_FAIL, whereas 116 bytes succeeded
    // above.
    data.push_back(0x33);  // k - 11
    cipherLen = sizeof cipher;
    EXPECT_EQ(
        dev_PubKeyEnc(&info, &keyx, data.data(), std::uint32_t(data.size()), cipher, &cipherLen),
        NTE_FAIL);

    // Without padding the input must be one whole block.
    keyx.padding = 0;
    cipherLen = sizeof cipher;
    // 100 bytes is not the 128-byte block length, so with padding 0 the call returns 0x10000004.
    EXPECT_EQ(dev_PubKeyEnc(&info, &keyx, data.data(), 100, cipher, &cipherLen), 0x10000004u);

    // A provider-held public key is used with its own exponent.
    CspKeyObj pub;
    // This object has only the modulus in key and is not tied to a generated container pair, so
    // the call must supply the exponent itself.
    CspKeyObj_Init(&pub);
    pub.algId = CALG_RSA_KEYX;
    pub.keyLen = 128;
    const Bytes n = PublicOf(keyx);
    std::memcpy(pub.key, n.data(), 128);
    cipherLen = sizeof cipher;
    ASSERT_EQ(dev_PubKeyEnc(&info, &pub, data.data(), 10, cipher, &cipherLen), 0u);
    BYTE exp[4];
    fake.LastExponent(exp);
    // The first exponent sent is 00 01 00 01 even though the test never set rsaExponent. Setting
    // only byte 3 then gives 00 00 00 03, so byte 1 of the field was zero all along, and once the
    // field is set it is sent as four big-endian bytes.
    EXPECT_EQ(Bytes(exp, exp + 4), (Bytes{0, 1, 0, 1}));
    pub.rsaExponent[3] = 3;
    cipherLen = sizeof cipher;
    ASSERT_EQ(dev_PubKeyEnc(&info, &pub, data.data(), 10, cipher, &cipherLen), 0u);
    fake.LastExponent(exp);
    EXPECT_EQ(Bytes(exp, exp + 4), (Bytes{0, 0, 0, 3}));
}

TEST_F(DeviceKeys, RsaVerifyChecksTheWholeBlock) {
    OpenContext();
    CspKeyObj sign = Generate(CALG_RSA_SIGN, 128);
    BYTE blobBytes[1200];
    ULONG blobLen = sizeof blobBytes;
    int isRsa = 0;
    // Slot flag 1 reads the signature slot's private blob, so the test can sign any block, well
    // formed or not, with the same key.
    ASSERT_EQ(fake.GetPrivate("TOK1", "APP", "C1", 1, blobBytes, &blobLen, &isRsa), 0);
    const auto* blob = reinterpret_cast<const RSAPRIVATEKEYBLOB*>(blobBytes);
    RsaPrivateKey k{};
    k.bits = blob->BitLen;
    std::memcpy(k.modulus, blob->Modulus, 256);
    // Only 4 exponent bytes are copied; writing them at offset 252 right-aligns them in the
    // 256-byte field.
    std::memcpy(k.publicExponent + 252, blob->PublicExponent, 4);
    std::memcpy(k.privateExponent, blob->PrivateExponent, 256);
    std::memcpy(k.prime1, blob->Prime1, 128);
    std::memcpy(k.prime2, blob->Prime2, 128);
    std::memcpy(k.prime1Exponent, blob->Prime1Exponent, 128);
    std::memcpy(k.prime2Exponent, blob->Prime2Exponent, 128);
    std::memcpy(k.coefficient, blob->Coefficient, 128);
    const Bytes data(32, 0x77);
    // The raw private operation is applied directly to a 128-byte block, bypassing any padding.
    // This gives a signature whose recovered block is exactly the one the test supplies.
    auto signBlock = [&](Bytes block) {
        Bytes sig(128);
        std::uint32_t len = 0;
        EXPECT_EQ(soft_RSA_PrivateDecrypt(sig.data(), &len, block.data(), 128, &k), 0u);
        return sig;
    };
    struct Case {
        const char* what;
        Bytes block;
        std::uint32_t expected;
    };
    Bytes good = {0x00, 0x01};
    // 128 - 3 - 32 = 93 bytes of FF. With 00 01 in front and 00 after them, the 32 data bytes end
    // exactly at byte 128.
    good.insert(good.end(), 128 - 3 - 32, 0xFF);
    good.push_back(0x00);
    good.insert(good.end(), data.begin(), data.end());
    Bytes notFf = good;
    // Index 40 lies inside the FF run, which covers indices 2 to 94.
    notFf[40] = 0xFE;
    Bytes shortPad = {0x00, 0x01};
    shortPad.insert(shortPad.end(), 8, 0xFF);  // separator at index 10
    shortPad.push_back(0x00);
    // 128 - 11 - 32 = 85 zero bytes fill the space between the separator and the data.
    shortPad.insert(shortPad.end(), 128 - shortPad.size() - 32, 0x00);
    shortPad.insert(shortPad.end(), data.begin(), data.end());
    Bytes type2 = good;
    // The same layout, but with the block type byte set to 02 instead of 01.
    type2[1] = 0x02;
    Case cases[] = {{"well formed", good, 0},
                    {"padding byte other than FF", notFf, NTE_FAIL},
                    {"eight padding bytes", shortPad, NTE_FAIL},
                    {"type 2 block", type2, NTE_FAIL}};
    // Each forged signature is verified against the 32 data bytes with no output buffer; only the
    // well-formed block may pass.
    for (const auto& c : cases) {
        const Bytes sig = signBlock(c.block);
        EXPECT_EQ(
            dev_PubKeyVerify(&info, &sign, sig.data(), 128, data.data(), 32, nullptr, nullptr),
            c.expected)
            << c.what;
    }
    // Other data than signed: refused.
    const Bytes sig = signBlock(good);
    // The bytes are 0x78 instead of the signed 0x77, and the block is otherwise valid.
    const Bytes other(32, 0x78);
    EXPECT_EQ(dev_PubKeyVerify(&info, &sign, sig.data(), 128, other.data(), 32, nullptr, nullptr),
              NTE_FAIL);
    std::uint8_t out[128];
    std::uint32_t outLen = sizeof out;
    // With no data and a zero length, the call instead writes the recovered payload to out, which
    // must be exactly the 32 signed bytes.
    EXPECT_EQ(dev_PubKeyVerify(&info, &sign, sig.data(), 128, nullptr, 0, out, &outLen), 0u);
    EXPECT_EQ(Bytes(out, out + outLen), data);
}

TEST_F(DeviceKeys, Sm2CipherChecks) {
    OpenContext();
    CspKeyObj keyx = Generate(CALG_SM2_KEYX, 32);
    const Bytes data = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::uint8_t cipher[512], plain[512];
    std::uint32_t cipherLen = sizeof cipher, plainLen = sizeof plain;
    ASSERT_EQ(
        dev_PubKeyEnc(&info, &keyx, data.data(), std::uint32_t(data.size()), cipher, &cipherLen),
        0u);
    // 97 bytes of overhead: the leading 04 byte, the 64-byte point and a 32-byte hash.
    EXPECT_EQ(cipherLen, data.size() + 97);
    EXPECT_EQ(cipher[0], 0x04);
    ASSERT_EQ(dev_PriKeyDec(&info, &keyx, cipher, cipherLen, plain, &plainLen), 0u);
    EXPECT_EQ(Bytes(plain, plain + plainLen), data);
    // A leading byte other than 04 must be refused.
    cipher[0] = 0x05;
    plainLen = sizeof plain;
    EXPECT_EQ(dev_PriKeyDec(&info, &keyx, cipher, cipherLen, plain, &plainLen), NTE_FAIL);
    cipher[0] = 0x04;
    // 96 bytes is one short of the minimum overhead. SKF_ECCDecrypt counting only the first, valid
    // call shows that both bad inputs are refused before reaching the token.
    EXPECT_EQ(dev_PriKeyDec(&info, &keyx, cipher, 96, plain, &plainLen), NTE_FAIL);
    EXPECT_EQ(fake.Calls("SKF_ECCDecrypt"), 1u);
}

TEST_F(DeviceKeys, Sm2PairImportedInTwoStepsOnlyWhenItMatches) {
    OpenContext();
    // The returned object is dropped; only the signature pair this call leaves in the container
    // matters.
    Generate(CALG_SM2_SIGN, 32);  // the wrapping key of an exchange-pair import
    const Sm2Blobs pair;
    ECCPUBLICKEYBLOB pub = pair.pub;
    ECCPRIVATEKEYBLOB pri = pair.pri;
    CspKeyObj keyx = KeyPair(CALG_SM2_KEYX, 32);

    // First part: stored, the token is not touched.
    ASSERT_EQ(
        dev_ImportKeyPair(&info, &keyx, reinterpret_cast<BYTE*>(&pub), sizeof pub, nullptr, 0), 0u);
    // The public half is held in info until its private half arrives, and no lock or token call
    // happens yet.
    EXPECT_EQ(info.pendingPubLen, sizeof pub);
    for (const char* call :
         {"SKF_ExportPublicKey", "SKF_ECCExportSessionKey", "SKF_ImportECCKeyPair", "SKF_LockDev"})
        EXPECT_EQ(fake.Calls(call), 0u) << call;
    // Second part: the pair goes to the exchange slot, the parts are dropped.
    ASSERT_EQ(dev_ImportKeyPairLocked(&info, &keyx, nullptr, 0, reinterpret_cast<BYTE*>(&pri),
                                      sizeof pri),
              0u);
    EXPECT_EQ(fake.Calls("SKF_ImportECCKeyPair"), 1u);
    // The second half completes the import with one SKF_ImportECCKeyPair call, followed by one
    // SKF_UnlockDev.
    EXPECT_EQ(fake.Calls("SKF_UnlockDev"), 1u);
    EXPECT_EQ(info.pendingPubLen + info.pendingPriLen, 0u);
    BYTE got[100];
    ULONG gotLen = sizeof got;
    int isRsa = 1;
    // Slot flag 0 is the exchange slot, and it must now hold the imported private blob unchanged.
    ASSERT_EQ(fake.GetPrivate("TOK1", "APP", "C1", 0, got, &gotLen, &isRsa), 0);
    EXPECT_EQ(0, std::memcmp(got, &pri, sizeof pri));
    // The import must close every key handle it opened.
    EXPECT_EQ(fake.OpenKeyHandles(), 0);

    // A private value of another point: refused, both parts dropped.
    Sm2PrivateKey d2;
    Sm2PublicKey p2;
    ASSERT_EQ(SM2_GenKey(&d2, &p2), 0u);
    ECCPRIVATEKEYBLOB wrong{};
    wrong.BitLen = 256;
    std::memcpy(wrong.PrivateKey + 32, d2.d, 32);
    // This time the private half comes first and is stored. The mismatch shows up only when the
    // public half arrives.
    ASSERT_EQ(
        dev_ImportKeyPair(&info, &keyx, nullptr, 0, reinterpret_cast<BYTE*>(&wrong), sizeof wrong),
        0u);
    EXPECT_EQ(
        dev_ImportKeyPair(&info, &keyx, reinterpret_cast<BYTE*>(&pub), sizeof pub, nullptr, 0),
        NTE_BAD_DATA);
    EXPECT_EQ(info.pendingPubLen + info.pendingPriLen, 0u);
    // The import count is still one, so the mismatched pair never reached the token.
    EXPECT_EQ(fake.Calls("SKF_ImportECCKeyPair"), 1u);

    // A signature pair: a fresh signature pair wraps it, it lands in the
    // signature slot.
    CspKeyObj sign = KeyPair(CALG_SM2_SIGN, 32);
    // Both halves are given in one call. It uses SKF_ImportSignKeyPairOn, and slot 1 receives the
    // blob.
    ASSERT_EQ(dev_ImportKeyPair(&info, &sign, reinterpret_cast<BYTE*>(&pub), sizeof pub,
                                reinterpret_cast<BYTE*>(&pri), sizeof pri),
              0u);
    gotLen = sizeof got;
    ASSERT_EQ(fake.GetPrivate("TOK1", "APP", "C1", 1, got, &gotLen, &isRsa), 0);
    EXPECT_EQ(0, std::memcmp(got, &pri, sizeof pri));
    EXPECT_EQ(fake.Calls("SKF_ImportSignKeyPairOn"), 1u);
}

TEST_F(DeviceKeys, RsaPairImportIntoEitherSlot) {
    OpenContext();
    EVP_PKEY* key = RsaKey(1024, 1);
    const Bytes der = RsaPrivateDer(key);
    RsaPrivateKey rec;
    // The DER from OpenSSL is decoded into the software key structure that dev_ImportRSAKey takes.
    ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), std::uint32_t(der.size()), &rec), 0u);
    const Bytes n = RsaParam(key, OSSL_PKEY_PARAM_RSA_N);

    // keyLen is 0 here; the import sets it from the key itself, giving 128 bytes for 1024 bits.
    CspKeyObj sign = KeyPair(CALG_RSA_SIGN, 0);
    ASSERT_EQ(dev_ImportRSAKey(&info, &sign, &rec), 0u);
    EXPECT_EQ(sign.keyLen, 128u);
    // With no signature pair in the container, the wrap key is obtained once and no pair is
    // generated; afterwards no handle is left open.
    EXPECT_EQ(fake.Calls("SKFEX_GenImportWrapKey"), 1u);  // the key that wrapped it
    EXPECT_EQ(fake.Calls("SKF_GenRSAKeyPair"), 0u);
    EXPECT_EQ(PublicOf(sign), n);
    EXPECT_EQ(fake.OpenKeyHandles(), 0);

    // The exchange pair is wrapped with the signature key now in place.
    EVP_PKEY* key2 = RsaKey(1024, 2);
    const Bytes der2 = RsaPrivateDer(key2);
    ASSERT_EQ(DerDecodeRSAKeyBlob(der2.data(), std::uint32_t(der2.size()), &rec), 0u);
    CspKeyObj keyx = KeyPair(CALG_RSA_KEYX, 0);
    ASSERT_EQ(dev_ImportRSAKey(&info, &keyx, &rec), 0u);
    EXPECT_EQ(PublicOf(keyx), RsaParam(key2, OSSL_PKEY_PARAM_RSA_N));
    // Importing the exchange pair leaves the signature slot's public key unchanged.
    EXPECT_EQ(PublicOf(sign), n);
    EXPECT_EQ(info.pendingPriLen, 0u);

    // A failed import keeps the pending part and reports NTE_FAIL.
    fake.Fail("SKF_ImportRSAKeyPair", SAR_FAIL);
    EXPECT_EQ(dev_ImportRSAKey(&info, &keyx, &rec), NTE_FAIL);
    // After the token refuses, the private part stays pending at the full size of an
    // RSAPRIVATEKEYBLOB, and no handle stays open.
    EXPECT_EQ(info.pendingPriLen, sizeof(RSAPRIVATEKEYBLOB));
    EXPECT_EQ(fake.OpenKeyHandles(), 0);
}

// A signature pair replaced by an import is wrapped under the container's
// present signature pair, not under a fresh one generated first: an import
// the token refuses leaves the old signing key in place. RSA and SM2.
TEST_F(DeviceKeys, ASignaturePairImportKeepsThePresentPairUntilTheTokenTakesTheNew) {
    OpenContext();
    CspKeyObj rsaSign = Generate(CALG_RSA_SIGN, 128);
    const Bytes oldRsa = PublicOf(rsaSign);
    EVP_PKEY* key = RsaKey(1024, 3);
    const Bytes der = RsaPrivateDer(key);
    RsaPrivateKey rec;
    ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), std::uint32_t(der.size()), &rec), 0u);
    CspKeyObj imported = KeyPair(CALG_RSA_SIGN, 0);
    fake.Fail("SKF_ImportRSAKeyPair", SAR_FAIL);
    EXPECT_EQ(dev_ImportRSAKey(&info, &imported, &rec), NTE_FAIL);
    EXPECT_EQ(fake.Calls("SKF_GenRSAKeyPair"), 1u) << "only the first generation";
    EXPECT_EQ(PublicOf(rsaSign), oldRsa);
    CloseContext();

    // A second token and container keep the SM2 counts and slots apart from the RSA half.
    OpenContext("TOK2", 2, "APP", "C2");
    CspKeyObj smSign = Generate(CALG_SM2_SIGN, 32);
    const Bytes oldSm2 = PublicOf(smSign);
    const Sm2Blobs pair;
    CspKeyObj sm2 = KeyPair(CALG_SM2_SIGN, 32);
    fake.Fail("SKF_ImportECCKeyPair", SAR_FAIL);
    EXPECT_EQ(ImportBoth(&info, &sm2, pair), NTE_FAIL);
    EXPECT_EQ(fake.Calls("SKF_GenECCKeyPair"), 1u) << "only the first generation";
    EXPECT_EQ(PublicOf(smSign), oldSm2);
}

// A signature key imported into a container without a signature pair: the
// key that wraps it is the SKF library's own wrapping key, kept out of the
// slot; an import the token refuses then leaves the slot empty, never
// holding a key nobody asked for, and a failure before the import lets the
// wrapping key go at once. RSA and SM2.
TEST_F(DeviceKeys, ASignaturePairImportIntoAnEmptySlotLeavesNoWrappingKeyBehind) {
    OpenContext();
    EVP_PKEY* key = RsaKey(1024, 4);
    const Bytes der = RsaPrivateDer(key);
    RsaPrivateKey rec;
    ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), std::uint32_t(der.size()), &rec), 0u);
    CspKeyObj rsa = KeyPair(CALG_RSA_SIGN, 0);
    fake.Fail("SKF_ImportRSAKeyPair", SAR_FAIL);
    EXPECT_EQ(dev_ImportRSAKey(&info, &rsa, &rec), NTE_FAIL);
    // The refused import still leaves only one wrap-key request.
    EXPECT_EQ(fake.Calls("SKFEX_GenImportWrapKey"), 1u) << "asked for once, ended by the import";
    EXPECT_EQ(fake.Calls("SKF_GenRSAKeyPair"), 0u);
    // Setting SAR_OK clears the forced failure, as the successful import below shows.
    fake.Fail("SKF_ImportRSAKeyPair", SAR_OK);
    fake.Fail("SKF_RSAExportSessionKey", SAR_FAIL);
    EXPECT_EQ(dev_ImportRSAKey(&info, &rsa, &rec), NTE_FAIL);
    // The count rises by two on this attempt while SKF_ImportRSAKeyPair stays at one, so this
    // failure happens before the import.
    EXPECT_EQ(fake.Calls("SKFEX_GenImportWrapKey"), 3u) << "asked for, then let go";
    EXPECT_EQ(fake.Calls("SKF_ImportRSAKeyPair"), 1u);
    fake.Fail("SKF_RSAExportSessionKey", SAR_OK);
    BYTE blob[1200];
    ULONG len = sizeof blob;
    int isRsa = -1;
    // Reading the signature slot must fail: neither failed attempt left any pair there.
    EXPECT_NE(fake.GetPrivate("TOK1", "APP", "C1", 1, blob, &len, &isRsa), 0)
        << "the wrapping pair was left in the signature slot";
    ASSERT_EQ(dev_ImportRSAKey(&info, &rsa, &rec), 0u);
    EXPECT_EQ(PublicOf(rsa), RsaParam(key, OSSL_PKEY_PARAM_RSA_N));
    CloseContext();

    OpenContext("TOK2", 2, "APP", "C2");
    const Sm2Blobs pair;
    CspKeyObj sm2 = KeyPair(CALG_SM2_SIGN, 32);
    fake.Fail("SKF_ImportECCKeyPair", SAR_FAIL);
    EXPECT_EQ(ImportBoth(&info, &sm2, pair), NTE_FAIL);
    len = sizeof blob;
    EXPECT_NE(fake.GetPrivate("TOK2", "APP", "C2", 1, blob, &len, &isRsa), 0)
        << "the wrapping pair was left in the signature slot";
    fake.Fail("SKF_ImportECCKeyPair", SAR_OK);
    ASSERT_EQ(ImportBoth(&info, &sm2, pair), 0u);
    EXPECT_EQ(PublicOf(sm2), pair.xy);
}

TEST_F(DeviceKeys, ExportOfFreshRsaPairBothForms) {
    OpenContext();
    CspKeyObj keyx = Generate(CALG_RSA_KEYX, 128);
    const std::uint32_t n = 128, h = 64;
    std::uint8_t out[2048];
    std::uint32_t outLen = sizeof out;
    // Plain export: 2n + 5h + n = 256 + 320 + 128 = 704 bytes. The modulus comes first, then p and
    // q of h bytes each, and the last n bytes are the appended public modulus.
    ASSERT_EQ(dev_ExportPriKey(&info, &keyx, out, &outLen, true, false), 0u);
    ASSERT_EQ(outLen, 2 * n + 5 * h + n);
    // Little-endian modulus and primes; the modulus is the product of the
    // primes and the appended public value is the modulus big-endian.
    Bytes mod(out, out + n), p(out + n, out + n + h), q(out + n + h, out + n + 2 * h);
    std::reverse(mod.begin(), mod.end());
    std::reverse(p.begin(), p.end());
    std::reverse(q.begin(), q.end());
    EXPECT_EQ(Bytes(out + 2 * n + 5 * h, out + outLen), mod);
    // p × q, padded to 128 bytes, must equal the modulus recovered from the first n bytes.
    BIGNUM *bp = BN_bin2bn(p.data(), int(h), nullptr), *bq = BN_bin2bn(q.data(), int(h), nullptr),
           *bn = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    BN_mul(bn, bp, bq, ctx);
    Bytes prod(n);
    BN_bn2binpad(bn, prod.data(), int(n));
    EXPECT_EQ(prod, mod);
    BN_free(bp);
    BN_free(bq);
    BN_free(bn);
    BN_CTX_free(ctx);

    // Enciphered: header, envelope; the session key opens with the
    // container's exchange key and the DER inside is the appended key.
    outLen = sizeof out;
    ASSERT_EQ(dev_ExportPriKey(&info, &keyx, out, &outLen, true, true), 0u);
    std::uint32_t alg, bits, envBits;
    std::memcpy(&alg, out, 4);
    std::memcpy(&bits, out + 4, 4);
    std::memcpy(&envBits, out + 8, 4);
    EXPECT_EQ(alg, CALG_RSA_KEYX);
    EXPECT_EQ(bits, 1024u);
    ASSERT_EQ(envBits / 8 + 24 + n, outLen);
    EnvelopedKeyParts parts;
    ASSERT_EQ(DerDecodeEnvelopedKey(out + 24, envBits / 8, &parts), 0u);
    EXPECT_EQ(parts.keyAlgName, "SGD_RSA");
    EXPECT_EQ(parts.symAlgName, "SGD_DES3_ECB");
    std::uint8_t k3[64];
    std::uint32_t k3Len = sizeof k3;
    // The session key opens with the container's exchange key, which is keyx itself, and yields a
    // 24-byte three-key DES key.
    ASSERT_EQ(dev_PriKeyDec(&info, &keyx, parts.sessionKey, parts.sessionKeyLen, k3, &k3Len), 0u);
    ASSERT_EQ(k3Len, 24u);
    Bytes der(parts.priKey, parts.priKey + parts.priKeyLen);
    ASSERT_EQ(der.size() % 8, 0u);
    Des3Ctx dc;
    ASSERT_EQ(des3key3(&dc, 1, k3, 1, nullptr), 0u);
    ASSERT_EQ(des3_dec(&dc, der.data(), der.size(), der.data()), 0u);
    // The last decrypted byte gives the number of padding bytes to strip before the DER.
    der.resize(der.size() - der.back());
    RsaPrivateKey rec;
    ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), std::uint32_t(der.size()), &rec), 0u);
    // The decoded modulus is right-aligned in its 256-byte field, so its last n bytes must equal
    // the appended modulus.
    EXPECT_EQ(Bytes(rec.modulus + 256 - n, rec.modulus + 256),
              Bytes(out + outLen - n, out + outLen));

    // With the first flag false, the export depends on SKF_GenExtRSAKey; when that call fails, the
    // result is NTE_NOT_SUPPORTED.
    fake.Fail("SKF_GenExtRSAKey", SAR_FAIL);
    outLen = sizeof out;
    EXPECT_EQ(dev_ExportPriKey(&info, &keyx, out, &outLen, false, false), NTE_NOT_SUPPORTED);
}

TEST_F(DeviceKeys, ExportOfFreshSm2PairBothForms) {
    OpenContext();
    CspKeyObj keyx = Generate(CALG_SM2_KEYX, 32);
    std::uint8_t out[512];
    std::uint32_t outLen = sizeof out;
    ASSERT_EQ(dev_ExportPriKey(&info, &keyx, out, &outLen, true, false), 0u);
    // 96 bytes: d, then x, then y, 32 bytes each. A software sign and verify with them shows that
    // d belongs to the point.
    ASSERT_EQ(outLen, 96u);
    Sm2PrivateKey d{};
    d.bits = 256;
    std::memcpy(d.d, out, 32);
    Sm2PublicKey p{};
    p.bits = 256;
    std::memcpy(p.x, out + 32, 32);
    std::memcpy(p.y, out + 64, 32);
    std::uint8_t e[32] = {9}, sig[64];
    std::uint32_t sigLen = 0;
    ASSERT_EQ(SM2_Sign(&d, e, sig, &sigLen), 0u);
    EXPECT_EQ(SM2_Verify(&p, e, sig), 0u);

    // Enciphered for the container's exchange key: x, y, C, hash; it opens
    // to x || y || d of the appended public key.
    outLen = sizeof out;
    ASSERT_EQ(dev_ExportPriKey(&info, &keyx, out, &outLen, true, true), 0u);
    // 32 + 32 + 96 + 32 = 192 bytes of ciphertext without its leading byte, followed by the
    // 64-byte appended public key.
    ASSERT_EQ(outLen, 32u + 32 + 96 + 32 + 64);
    // Adding the 04 byte in front gives the form that dev_PriKeyDec accepts, as the
    // Sm2CipherChecks test shows.
    Bytes cipher = {0x04};
    cipher.insert(cipher.end(), out, out + 192);
    std::uint8_t plain[128];
    std::uint32_t plainLen = sizeof plain;
    ASSERT_EQ(
        dev_PriKeyDec(&info, &keyx, cipher.data(), std::uint32_t(cipher.size()), plain, &plainLen),
        0u);
    ASSERT_EQ(plainLen, 96u);
    // The plaintext is 96 bytes, and its first 64 bytes must equal the appended x and y.
    EXPECT_EQ(Bytes(plain, plain + 64), Bytes(out + 192, out + 256));
}

TEST_F(DeviceKeys, BlockCipherSetUp) {
    OpenContext();
    CspKeyObj k;
    CspKeyObj_Init(&k);
    k.algId = CALG_3DES;
    k.keyLen = 24;
    // i*7+1 gives 24 distinct bytes, so the key's three DES parts differ.
    for (int i = 0; i < 24; ++i) k.key[i] = std::uint8_t(i * 7 + 1);
    ASSERT_EQ(dev_SymKeyEncInit(&info, &k), 0u);
    EXPECT_EQ(fake.LastSymmAlg(), 0x2001u);
    // The init stores the SKF algorithm value both in the fake and in k.state.
    EXPECT_EQ(k.state, 0x2001u);
    const Bytes plain = {'t', 'h', 'r', 'e', 'e', ' ', 'k', 'e', 'y', 's'};
    std::uint8_t c[64], back[64];
    ULONG cLen = sizeof c, backLen = sizeof back;
    ASSERT_EQ(CSP_SKF(SKF_Encrypt, k.hKey, const_cast<std::uint8_t*>(plain.data()),
                      ULONG(plain.size()), c, &cLen),
              0u);
    // 10 bytes of plaintext give 16 bytes of ciphertext, which is two 8-byte blocks.
    EXPECT_EQ(cLen, 16u);
    ASSERT_EQ(dev_SymKeyDecInit(&info, &k), 0u);
    EXPECT_EQ(fake.LastSymmAlg(), 0x2001u);
    ASSERT_EQ(CSP_SKF(SKF_Decrypt, k.hKey, c, cLen, back, &backLen), 0u);
    EXPECT_EQ(Bytes(back, back + backLen), plain);
    // Encryption and decryption run on the same k.hKey, so exactly one handle is open at this
    // point.
    EXPECT_EQ(fake.OpenKeyHandles(), 1);  // one handle kept by the key object

    k.mode = CRYPT_MODE_CBC;
    ASSERT_EQ(dev_SymKeyEncInit(&info, &k), 0u);
    EXPECT_EQ(fake.LastSymmAlg(), 0x2002u);
    k.mode = 3;
    // Mode 3 is refused with NTE_BAD_FLAGS, and RC4 with NTE_BAD_TYPE.
    EXPECT_EQ(dev_SymKeyEncInit(&info, &k), NTE_BAD_FLAGS);
    k.mode = CRYPT_MODE_ECB;
    k.algId = CALG_RC4;
    EXPECT_EQ(dev_SymKeyEncInit(&info, &k), NTE_BAD_TYPE);
    k.algId = CALG_3DES_112;
    fake.Fail("SKF_EncryptInit", SAR_FAIL);
    EXPECT_EQ(dev_SymKeyEncInit(&info, &k), NTE_FAIL);
    // The 112-bit variant maps to 0x1001 and reaches SKF_EncryptInit. Once that call fails, no
    // handle stays open, including the one k held before.
    EXPECT_EQ(fake.LastSymmAlg(), 0x1001u);
    EXPECT_EQ(fake.OpenKeyHandles(), 0);
}

TEST_F(DeviceKeys, Digests) {
    OpenContext();
    CspHashObj md5{};
    // MD5 initialises without SKF_DigestInit, and no hash handle is set.
    EXPECT_EQ(dev_HashInit(&info, CALG_MD5, &md5), 0u);
    EXPECT_EQ(fake.Calls("SKF_DigestInit"), 0u);
    EXPECT_EQ(md5.hHash, nullptr);

    CspHashObj h{};
    ASSERT_EQ(dev_HashInit(&info, CALG_SHA_256, &h), 0u);
    // The state is 0x2000 after init and 0x3000 after final. The 32-byte result must equal the
    // local SHA-256 of "abc".
    EXPECT_EQ(h.state, 0x2000u);
    const Bytes data = {'a', 'b', 'c'};
    ASSERT_EQ(dev_HashUpdate(&h, data.data(), 3), 0u);
    ASSERT_EQ(dev_HashFinal(&h), 0u);
    EXPECT_EQ(h.state, 0x3000u);
    EXPECT_EQ(h.hashLen, 32u);
    const Bytes di = Sha256DigestInfo(data);
    EXPECT_EQ(Bytes(h.value, h.value + 32), Bytes(di.begin() + 19, di.end()));
    // Final clears the hash handle and leaves no key handle open.
    EXPECT_EQ(h.hHash, nullptr);
    EXPECT_EQ(fake.OpenKeyHandles(), 0);

    fake.Fail("SKF_DigestInit", SAR_FAIL);
    CspHashObj bad{};
    // A failing SKF_DigestInit is reported as NTE_BAD_DATA for SM3.
    EXPECT_EQ(dev_HashInit(&info, CALG_SM3, &bad), NTE_BAD_DATA);
}

}  // namespace
}  // namespace csp_test
