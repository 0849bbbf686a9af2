// Key generation and parameters, hashes, signatures and their checks through
// the provider's entries, with OpenSSL as the second verifier.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "BrenvoCSP/ops/display_check.h"
#include "common/pk/sm2.h"
#include "crypto_fixture.h"

namespace csp_test {
namespace {

// Hashes with OpenSSL by digest name into a 64-byte buffer, enough for every digest used here, and
// returns exactly the n bytes EVP_Digest reports, for example 20 for "SHA1" and 32 for "SHA256" or
// "SM3".
Bytes Digest(const char* name, const Bytes& data) {
    unsigned char out[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, EVP_get_digestbyname(name), nullptr);
    return Bytes(out, out + n);
}

// Each of these tables is put in front of its matching OpenSSL digest to build the bytes OpenSSL
// must find inside an RSA signature; the cases with a null table check the digest alone.
const Bytes kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const Bytes kSha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const Bytes kMd5Info = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                        0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};

using KeyTest = CryptoTest;

TEST_F(KeyTest, GenerationAndParameterEdgeCases) {
    Token("TOK1", 2, "RSA");
    Pins(1);
    const HCRYPTPROV h = Open("RSA");
    // Session keys.
    HCRYPTKEY rc4 = Gen(h, CALG_RC4, 0x00280000);
    // The upper 16 bits of the flags carry the key size: 0x00280000 >> 16 is 0x28, so the key
    // reports 40 bits.
    EXPECT_EQ(KeyDword(h, rc4, KP_KEYLEN), 40u);
    std::uint8_t salt[32];
    CSP_DWORD n = sizeof salt;
    EXPECT_EQ(Rv(t.GetKeyParam(h, rc4, KP_SALT, salt, &n, 0)), 0u);
    // The salt read back for this 40-bit RC4 key is 11 bytes long.
    EXPECT_EQ(n, 11u);
    HCRYPTKEY k = 0;
    // The same shift builds the refused sizes: 32 << 16, 136 << 16 and 41 << 16 each return
    // NTE_BAD_FLAGS, and the loop streams the size into any failure.
    for (std::uint32_t bits : {32u, 136u, 41u})
        EXPECT_EQ(Rv(t.GenKey(h, CALG_RC4, bits << 16, &k)), NTE_BAD_FLAGS) << bits;
    HCRYPTKEY des3 = Gen(h, CALG_3DES_112);
    // The two-key triple DES reports 128 key bits and a 64-bit block, which is why the CBC IV read
    // back below is 8 bytes.
    EXPECT_EQ(KeyDword(h, des3, KP_KEYLEN), 128u);
    EXPECT_EQ(KeyDword(h, des3, KP_BLOCKLEN), 64u);
    EXPECT_EQ(Rv(t.GenKey(h, 0, 0, &k)), NTE_BAD_ALGID);
    // KP_IV: only in CBC mode; setting it switches to CBC.
    std::uint8_t iv[16] = {1, 2, 3};
    n = sizeof iv;
    // Before any IV is set the key is not in CBC mode, so reading KP_IV is refused; the
    // SetKeyParam on the next line both stores the IV and switches the mode.
    EXPECT_EQ(Rv(t.GetKeyParam(h, des3, KP_IV, iv, &n, 0)), NTE_BAD_FLAGS);
    EXPECT_EQ(Rv(t.SetKeyParam(h, des3, KP_IV, iv, 0)), 0u);
    EXPECT_EQ(KeyDword(h, des3, KP_MODE), CRYPT_MODE_CBC);
    n = sizeof iv;
    EXPECT_EQ(Rv(t.GetKeyParam(h, des3, KP_IV, iv, &n, 0)), 0u);
    EXPECT_EQ(n, 8u);
    const std::uint32_t five = 5, three = 3, big = 513;
    // Padding value 5 is refused as bad data, mode value 3 is refused as a bad type on both the
    // block key and the RC4 key, and a permissions value of 513 is refused as bad data.
    EXPECT_EQ(
        Rv(t.SetKeyParam(h, des3, KP_PADDING, reinterpret_cast<const std::uint8_t*>(&five), 0)),
        NTE_BAD_DATA);
    EXPECT_EQ(Rv(t.SetKeyParam(h, des3, KP_MODE, reinterpret_cast<const std::uint8_t*>(&three), 0)),
              NTE_BAD_TYPE);
    EXPECT_EQ(
        Rv(t.SetKeyParam(h, des3, KP_PERMISSIONS, reinterpret_cast<const std::uint8_t*>(&big), 0)),
        NTE_BAD_DATA);
    EXPECT_EQ(Rv(t.SetKeyParam(h, rc4, KP_MODE, reinterpret_cast<const std::uint8_t*>(&three), 0)),
              NTE_BAD_TYPE);
    // A nonzero flags argument to SetKeyParam is rejected even with a value that was accepted with
    // flags 0.
    EXPECT_EQ(Rv(t.SetKeyParam(h, des3, KP_IV, iv, 1)), NTE_BAD_FLAGS);
    // KP_SALT_EX reads no more than its blob's cbData.
    struct {
        std::uint32_t cb;
        std::uint32_t pad;
        const std::uint8_t* p;
    } blob{2, 0, iv};
    EXPECT_EQ(
        Rv(t.SetKeyParam(h, rc4, KP_SALT_EX, reinterpret_cast<const std::uint8_t*>(&blob), 0)), 0u);
    n = sizeof salt;
    ASSERT_EQ(Rv(t.GetKeyParam(h, rc4, KP_SALT, salt, &n, 0)), 0u);
    // The third salt byte stays 0, not 3, which shows that only cb bytes were taken from the blob.
    EXPECT_EQ(Bytes(salt, salt + 3), (Bytes{1, 2, 0}));

    // Pairs: 2048 bits asked, 2048 made; other sizes refused.
    EXPECT_EQ(Rv(t.GetUserKey(h, AT_SIGNATURE, &k)), NTE_NO_KEY);
    // Key spec 3 is neither signature nor exchange and returns NTE_BAD_KEY rather than NTE_NO_KEY.
    EXPECT_EQ(Rv(t.GetUserKey(h, 3, &k)), NTE_BAD_KEY);
    // By the same shift, 0x10000000 asks for 4096 bits and 0x02000000 for 512; both are refused,
    // while 0x08000000, which is 2048, is accepted.
    EXPECT_EQ(Rv(t.GenKey(h, AT_SIGNATURE, 0x10000000, &k)), NTE_BAD_FLAGS);
    EXPECT_EQ(Rv(t.GenKey(h, AT_SIGNATURE, 0x02000000, &k)), NTE_BAD_FLAGS);
    HCRYPTKEY sig = Gen(h, AT_SIGNATURE, 0x08000000);
    EXPECT_EQ(KeyDword(h, sig, KP_KEYLEN), 2048u);
    EXPECT_EQ(KeyDword(h, sig, KP_ALGID), CALG_RSA_SIGN);
    // The context stores the length in bytes: 2048 / 8 = 256.
    EXPECT_EQ(Ctx(h)->signKey.keyLen, 256u);
    // This container was opened as RSA, so an SM2 pair is refused with the provider's
    // kind-mismatch code.
    EXPECT_EQ(Rv(t.GenKey(h, CALG_SM2_SIGN, 0, &k)), CSP_CONTAINER_KIND_MISMATCH);
    EXPECT_EQ(PinRequests(), 1u);  // the cached PIN served after the first
    // Random bytes.
    std::vector<std::uint8_t> rnd(1025);
    // 1024 bytes is the largest request GenRandom accepts; 1025 fails with NTE_BAD_LEN and leaves
    // the buffer unused.
    EXPECT_EQ(Rv(t.GenRandom(h, 1025, rnd.data())), NTE_BAD_LEN);
    EXPECT_EQ(Rv(t.GenRandom(h, 1024, rnd.data())), 0u);
    // Derived keys take the hash value's first bytes.
    HCRYPTHASH sha1 = Hash(h, CALG_SHA1, {1, 2, 3});
    // SHA-1's 20-byte value is shorter than the 32 key bytes that the SHA-256 case below takes,
    // and the derivation refuses it.
    EXPECT_EQ(Rv(t.DeriveKey(h, CALG_AES_256, sha1, 0, &k)), NTE_BAD_HASH);
    HCRYPTHASH sha256 = Hash(h, CALG_SHA_256, {1, 2, 3});
    ASSERT_EQ(Rv(t.DeriveKey(h, CALG_AES_256, sha256, 0, &k)), 0u);
    EXPECT_EQ(
        Bytes(reinterpret_cast<CspKeyObj*>(k)->key, reinterpret_cast<CspKeyObj*>(k)->key + 32),
        Digest("SHA256", {1, 2, 3}));
    HCRYPTHASH fresh = 0;
    ASSERT_EQ(Rv(t.CreateHash(h, CALG_MD5, 0, 0, &fresh)), 0u);
    // The MD5 hash was created but never given data, so deriving from it reports a bad hash state.
    EXPECT_EQ(Rv(t.DeriveKey(h, CALG_DES, fresh, 0, &k)), NTE_BAD_HASH_STATE);
    EXPECT_EQ(Rv(t.DeriveKey(h, 0x2400, sha256, 0, &k)), NTE_BAD_TYPE);
    // Destroying a key closes its SKF session-key handle.
    std::uint8_t data[32] = {};
    CSP_DWORD len = 10;
    ASSERT_EQ(Rv(t.Encrypt(h, des3, 0, CSP_FALSE, 0, data, &len, sizeof data)), 0u);
    // Exactly one SKF key handle is open at this point, and destroying des3 must bring the count
    // back to zero.
    EXPECT_EQ(fake.OpenKeyHandles(), 1);  // the cipher's (the finished hashes closed theirs)
    EXPECT_EQ(Rv(t.DestroyKey(h, des3)), 0u);
    EXPECT_EQ(fake.OpenKeyHandles(), 0);
}

// In an SM2 container a signature pair reports 256 bits. AT_KEYEXCHANGE is refused there, while
// CALG_SM2_KEYX is accepted and recorded as the context's exchange key.
TEST_F(KeyTest, Sm2PairsAndContainerKinds) {
    Token("TOK1", 1, "SM2");
    Pins(1);
    const HCRYPTPROV h = Open("SM2");
    HCRYPTKEY k = Gen(h, CALG_SM2_SIGN);
    EXPECT_EQ(KeyDword(h, k, KP_KEYLEN), 256u);
    EXPECT_EQ(Rv(t.GenKey(h, AT_KEYEXCHANGE, 0, &k)), CSP_CONTAINER_KIND_MISMATCH);
    Gen(h, CALG_SM2_KEYX);
    EXPECT_EQ(Ctx(h)->exchKey.algId, CALG_SM2_KEYX);
}

// One signature for each key kind, hash and token kind: the provider's
// check and OpenSSL's agree, and a changed message fails.
TEST_F(KeyTest, SignaturesVerifyHereAndWithOpenSsl) {
    struct Case {
        std::uint32_t pair;  // generated with
        std::uint32_t flags;
        std::uint32_t hash;
        const char* ossl;  // OpenSSL's digest name
        // A null info means OpenSSL checks the bare digest with no prefix, as for RSA with SM3.
        const Bytes* info;
    };
    const Case cases[] = {
        {AT_SIGNATURE, 0, CALG_SHA1, "SHA1", &kSha1Info},
        {AT_SIGNATURE, 0, CALG_SHA_256, "SHA256", &kSha256Info},
        {AT_SIGNATURE, 0x08000000, CALG_SHA_256, "SHA256", &kSha256Info},
        {AT_SIGNATURE, 0, CALG_SM3, "SM3", nullptr},
        {CALG_SM2_SIGN, 0, CALG_SM3, "SM3", nullptr},
        {CALG_SM2_SIGN, 0, CALG_SHA_256, "SHA256", nullptr},
    };
    const Bytes msg = {'p', 'a', 'y', ' ', '1', '0'};
    // n keeps counting across both token kinds, so each of the twelve containers gets its own
    // name, C0 to C11.
    int n = 0;
    for (int kind : {1, 2}) {
        const std::string serial = "KIND" + std::to_string(kind);
        fake.AddToken(serial.c_str(), kind);
        Cache(serial.c_str());
        for (const Case& c : cases) {
            const std::string name = "C" + std::to_string(n++);
            fake.AddContainer(serial.c_str(), kOneAppName, name.c_str());
            Pins(1);
            const HCRYPTPROV h = Open(name.c_str());
            Gen(h, c.pair, c.flags);
            const HCRYPTKEY pub = UserKey(h, AT_SIGNATURE);
            const CspKeyObj* kp = reinterpret_cast<CspKeyObj*>(pub);
            // The export below receives this copy rather than the object behind the public-key
            // handle.
            CspKeyObj probe = *kp;
            HCRYPTHASH x = Hash(h, c.hash, msg);
            Bytes sig;
            ASSERT_EQ(Sign(h, x, &sig), 0u) << name;
            EXPECT_EQ(Verify(h, x, sig, pub), 0u) << name;
            // OpenSSL, with the public key read from the token.
            Bytes pubBytes(2 * probe.keyLen);
            ASSERT_EQ(dev_exportPubKey(&Ctx(h)->info, &probe, pubBytes.data()), 0u);
            const Bytes value = HashValue(h, x);
            if (CspIsRsaKeyPair(kp->algId)) {
                pubBytes.resize(probe.keyLen);
                EXPECT_EQ(sig.size(), probe.keyLen);
                // With RSA the expected signed data is the prefix, when there is one, followed by
                // OpenSSL's own digest, and the provider's signature is compared in reversed byte
                // order.
                Bytes signedData = c.info ? *c.info : Bytes();
                const Bytes d = Digest(c.ossl, msg);
                EXPECT_EQ(value, d) << name;
                signedData.insert(signedData.end(), d.begin(), d.end());
                EXPECT_TRUE(OsslRsaVerify(pubBytes, signedData, Reversed(sig))) << name;
            } else {
                ASSERT_EQ(sig.size(), 64u);
                // Each 32-byte half of the provider's SM2 signature is reversed on its own while
                // the halves keep their order: rs is reverse(sig[0..31]) followed by
                // reverse(sig[32..63]).
                Bytes rs(sig.rbegin() + 32, sig.rend());
                rs.insert(rs.end(), sig.rbegin(), sig.rbegin() + 32);
                EXPECT_TRUE(Sm2VerifyDigest(pubBytes, value, rs)) << name;
                if (c.hash == CALG_SM3) {
                    // The value is SM3(Z || message) with the default ID.
                    Sm2PublicKey p{};
                    p.bits = 256;
                    std::memcpy(p.x, pubBytes.data(), 32);
                    std::memcpy(p.y, pubBytes.data() + 32, 32);
                    std::uint8_t z[32];
                    // The 16-byte ID and the public key give Z; SM3 over Z followed by the message
                    // must equal the value the provider reports for the hash.
                    SM2_GetZ(&p, reinterpret_cast<const std::uint8_t*>("1234567812345678"), 16, z);
                    Bytes za(z, z + 32);
                    za.insert(za.end(), msg.begin(), msg.end());
                    EXPECT_EQ(value, Digest("SM3", za)) << name;
                }
            }
            HCRYPTHASH other = Hash(h, c.hash, {'p', 'a', 'y', ' ', '9', '9'});
            // A hash over a different amount must not verify against the same signature.
            EXPECT_NE(Verify(h, other, sig, pub), 0u) << name;
        }
    }
}

TEST_F(KeyTest, SignatureFormsAndRefusals) {
    Token("TOK1", 1, "RSA");
    Pins(1);
    const HCRYPTPROV h = Open("RSA");
    Gen(h, AT_SIGNATURE);
    env->Script({});  // any dialog from here is cancelled
    const HCRYPTKEY pub = UserKey(h, AT_SIGNATURE);
    CspKeyObj probe = *reinterpret_cast<CspKeyObj*>(pub);
    // The 128-byte buffer assumes that the default pair generated above has a 128-byte modulus,
    // which the 127-byte size check further down relies on as well.
    Bytes modulus(128);
    ASSERT_EQ(dev_exportPubKey(&Ctx(h)->info, &probe, modulus.data()), 0u);

    // MD5 through HP_HASHVAL: the 18-byte prefix and the value.
    HCRYPTHASH md5 = 0;
    ASSERT_EQ(Rv(t.CreateHash(h, CALG_MD5, 0, 0, &md5)), 0u);
    EXPECT_EQ(Rv(t.HashData(h, md5, modulus.data(), 4, 0)), NTE_FAIL);
    const Bytes md5v = Digest("MD5", {'x'});
    ASSERT_EQ(Rv(t.SetHashParam(h, md5, HP_HASHVAL, md5v.data(), 0)), 0u);
    Bytes sig;
    ASSERT_EQ(Sign(h, md5, &sig), 0u);
    Bytes expect = kMd5Info;
    expect.insert(expect.end(), md5v.begin(), md5v.end());
    EXPECT_TRUE(OsslRsaVerify(modulus, expect, Reversed(sig)));
    EXPECT_EQ(Verify(h, md5, sig, pub), 0u);
    // After signing, the hash is finished and takes no more data.
    EXPECT_EQ(Rv(t.HashData(h, md5, modulus.data(), 4, 0)), NTE_BAD_HASH_STATE);

    // SSL3 SHAMD5: 36 bytes without prefix.
    HCRYPTHASH ssl = 0;
    ASSERT_EQ(Rv(t.CreateHash(h, CALG_SSL3_SHAMD5, 0, 0, &ssl)), 0u);
    Bytes v36(36, 0x5A);
    ASSERT_EQ(Rv(t.SetHashParam(h, ssl, HP_HASHVAL, v36.data(), 0)), 0u);
    ASSERT_EQ(Sign(h, ssl, &sig), 0u);
    // The 36-byte SHAMD5 value is signed as given, so OpenSSL checks it with no prefix.
    EXPECT_TRUE(OsslRsaVerify(modulus, v36, Reversed(sig)));

    // CRYPT_NOHASHOID: the SHA-1 value alone.
    HCRYPTHASH sha1 = Hash(h, CALG_SHA1, {'a', 'b'});
    ASSERT_EQ(Sign(h, sha1, &sig, CRYPT_NOHASHOID), 0u);
    EXPECT_TRUE(OsslRsaVerify(modulus, Digest("SHA1", {'a', 'b'}), Reversed(sig)));
    EXPECT_EQ(Verify(h, sha1, sig, pub, CRYPT_NOHASHOID), 0u);
    // Without CRYPT_NOHASHOID the check expects the prefixed form, so the same signature fails.
    EXPECT_EQ(Verify(h, sha1, sig, pub), NTE_BAD_SIGNATURE);
    // A signature one byte short.
    Bytes shortSig(sig.begin(), sig.end() - 1);
    EXPECT_EQ(Verify(h, sha1, shortSig, pub), NTE_BAD_DATA);
    // A null length pointer is reported as ERROR_INVALID_PARAMETER before the bad flags value 2 is
    // looked at; the same flags with a valid length give NTE_BAD_FLAGS further down.
    EXPECT_EQ(Rv(t.SignHash(h, sha1, AT_SIGNATURE, nullptr, 2, sig.data(), nullptr)),
              ERROR_INVALID_PARAMETER);
    // 127 is one byte short of the 128-byte signature.
    CSP_DWORD len = 127;
    EXPECT_EQ(Rv(t.SignHash(h, sha1, AT_SIGNATURE, nullptr, 0, sig.data(), &len)),
              NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(Rv(t.SignHash(h, sha1, 3, nullptr, 0, sig.data(), &len)), NTE_BAD_TYPE);
    EXPECT_EQ(Rv(t.SignHash(h, sha1, AT_SIGNATURE, nullptr, 2, sig.data(), &len)), NTE_BAD_FLAGS);
    HCRYPTKEY dummy = 1;
    HCRYPTHASH x = 0;
    EXPECT_EQ(Rv(t.CreateHash(h, CALG_SHA1, dummy, 0, &x)), NTE_BAD_KEY);
    EXPECT_EQ(Rv(t.CreateHash(h, 0x8002, 0, 0, &x)), NTE_BAD_ALGID);
    // No PIN request is counted here, although several signatures were made after the dialog
    // script was emptied.
    EXPECT_EQ(PinRequests(), 0u);

    // A verification context may not sign.
    const HCRYPTPROV v = Open(nullptr, CRYPT_VERIFYCONTEXT);
    HCRYPTHASH vh = Hash(v, CALG_SHA1, {'a'});
    EXPECT_EQ(Sign(v, vh, &sig), NTE_PERM);
}

TEST_F(KeyTest, SizeQueryAsksNoPinAndPinCacheOff) {
    env->Settings(0);
    Token("TOK1", 1, "RSA");
    Pins(1);
    const HCRYPTPROV h = Open("RSA");
    Gen(h, AT_SIGNATURE, 0x08000000);
    env->Script({});
    HCRYPTHASH x = Hash(h, CALG_SHA_256, {'m'});
    CSP_DWORD n = 0;
    // A null buffer asks only for the size: 256 bytes for the 2048-bit pair, returned without any
    // dialog being raised.
    ASSERT_EQ(Rv(t.SignHash(h, x, AT_SIGNATURE, nullptr, 0, nullptr, &n)), 0u);
    EXPECT_EQ(n, 256u);
    EXPECT_TRUE(env->Requests().empty());
    // With pincache 0 the signature asks; a cancelled dialog ends it.
    Bytes sig(256);
    EXPECT_EQ(Rv(t.SignHash(h, x, AT_SIGNATURE, nullptr, 0, sig.data(), &n)), ERROR_CANCELLED);
    EXPECT_EQ(PinRequests(), 1u);
}

TEST_F(KeyTest, RawDataOnDisplayTokens) {
    Token("RAW1", 2, "RSA");
    Token("RAW2", 2, "SM2");
    Pins(2);
    const HCRYPTPROV rsa = Open("RSA");
    Gen(rsa, AT_SIGNATURE);
    const HCRYPTPROV sm2 = Open("SM2");
    Gen(sm2, CALG_SM2_SIGN);
    const std::string xml = "<T><D><a>Payee: X</a><b>Amount: 10</b></D></T>";
    const Bytes msg(xml.begin(), xml.end());
    // 9 is not an expected mode or selection value, so a LastRaw that wrote nothing would make the
    // checks below fail.
    ULONG mode = 9, sel = 9;
    Bytes sig;

    // A message: confirmed on the button (mode 1) and signed over the data.
    HCRYPTHASH x = Hash(rsa, CALG_SHA_256, msg);
    ASSERT_EQ(Sign(rsa, x, &sig), 0u);
    fake.LastRaw(&mode, &sel);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(sel, 2u);
    EXPECT_EQ(Verify(rsa, x, sig, UserKey(rsa, AT_SIGNATURE)), 0u);
    // Refused on the button.
    fake.SetButton(0x8000FF06);
    x = Hash(rsa, CALG_SHA1, msg);
    EXPECT_EQ(Sign(rsa, x, &sig), CSP_SIGN_REFUSED);
    fake.LastRaw(&mode, &sel);
    // After the token refuses on its button, the selection read back is 0.
    EXPECT_EQ(sel, 0u);
    // Data that is no message: signed without confirmation (mode 2).
    x = Hash(rsa, CALG_SHA_256, {'p', 'l', 'a', 'i', 'n'});
    ASSERT_EQ(Sign(rsa, x, &sig), 0u);
    fake.LastRaw(&mode, &sel);
    EXPECT_EQ(mode, 2u);
    fake.SetButton(0);
    // An item too long refuses the signature.
    const std::string longItem = "<T><D><a>" + std::string(256, 'x') + "</a></D></T>";
    x = Hash(rsa, CALG_SHA_256, Bytes(longItem.begin(), longItem.end()));
    // A 256-character item is too long, matching the DisplayCheck cases where 255 characters still
    // pass.
    EXPECT_EQ(Sign(rsa, x, &sig), kDisplayItemTooLong);
    // RSA with SM3: the token would not hash alike, the digest is signed.
    const ULONG calls = fake.Calls("SKF_RSASignRawData");
    x = Hash(rsa, CALG_SM3, msg);
    ASSERT_EQ(Sign(rsa, x, &sig), 0u);
    // The raw-data signing call count does not change, which shows the RSA and SM3 signature went
    // through the digest path.
    EXPECT_EQ(fake.Calls("SKF_RSASignRawData"), calls);
    EXPECT_EQ(Verify(rsa, x, sig, UserKey(rsa, AT_SIGNATURE)), 0u);

    // SM2 with SM3: raw data, verified over SM3(Z || data).
    x = Hash(sm2, CALG_SM3, msg);
    ASSERT_EQ(Sign(sm2, x, &sig), 0u);
    fake.LastRaw(&mode, &sel);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(Verify(sm2, x, sig, UserKey(sm2, AT_SIGNATURE)), 0u);

    // 131073 bytes in one call: too long for the copy; 131072 fit.
    Bytes big(131073, 'a');
    HCRYPTHASH b = 0;
    ASSERT_EQ(Rv(t.CreateHash(rsa, CALG_SHA_256, 0, 0, &b)), 0u);
    EXPECT_EQ(Rv(t.HashData(rsa, b, big.data(), CSP_DWORD(big.size()), 0)), CRYPT_E_BAD_LEN);
    EXPECT_EQ(Rv(t.HashData(rsa, b, big.data(), 131072, 0)), 0u);
    // The limit counts all data put into one hash: after 131072 bytes even a single further byte
    // is refused.
    EXPECT_EQ(Rv(t.HashData(rsa, b, big.data(), 1, 0)), CRYPT_E_BAD_LEN);
    EXPECT_EQ(Rv(t.DestroyHash(rsa, b)), 0u);
    // The raw data reaches no log.
    EXPECT_EQ(env->Logs().find("Payee"), std::string::npos);
}

TEST(DisplayCheck, MessageForms) {
    std::string emoji;
    // Each 4-byte UTF-8 emoji counts as two UTF-16 units, so 127 of them give 254. Adding "x"
    // makes 255, which passes; a further emoji makes 256, which is too long.
    for (int i = 0; i < 127; ++i) emoji += "\xF0\x9F\x98\x80";  // 254 UTF-16 units
    struct Case {
        std::string xml;
        std::uint32_t result;
    };
    // These cases accept a root named T in either case or with a namespace prefix, whose child is
    // named D in either case. A DOCTYPE, invalid UTF-8, an undefined entity, a different root or
    // child name, non-XML input and empty input all count as not a message.
    const Case cases[] = {
        {"<T><D><a>1</a><b>2</b></D></T>", kDisplayOk},
        {"<T><d><a>1</a></d></T>", kDisplayOk},
        {"<t><D><a>1</a></D></t>", kDisplayOk},
        {"<p:T xmlns:p='u'><p:D><p:a>1</p:a></p:D></p:T>", kDisplayOk},
        {"<T><D></D></T>", kDisplayOk},
        {"<T><D/></T>", kDisplayOk},
        {"<T><D><a>" + std::string(255, 'x') + "</a></D></T>", kDisplayOk},
        {"<T><D><a>" + std::string(256, 'x') + "</a></D></T>", kDisplayItemTooLong},
        {"<T><D><a>" + emoji + "x</a></D></T>", kDisplayOk},
        {"<T><D><a>" + emoji + "\xF0\x9F\x98\x80</a></D></T>", kDisplayItemTooLong},
        {"<T><D><a>in <i>nested</i></a></D></T>", kDisplayOk},
        {"<T><D><a/></D></T>", kDisplayItemEmpty},
        {"<T><D> <a>1</a></D></T>", kDisplayOk},  // white space is an item with text
        {"plain text", kDisplayNotMessage},
        {"{\"T\": {\"D\": [1]}}", kDisplayNotMessage},
        {"<T><X/></T>", kDisplayNotMessage},
        {"<R><D><a>1</a></D></R>", kDisplayNotMessage},
        {"<!DOCTYPE T><T><D><a>1</a></D></T>", kDisplayNotMessage},
        {"<T><D><a>\xC3\x28</a></D></T>", kDisplayNotMessage},
        {"<T><D><a>&e;</a></D></T>", kDisplayNotMessage},
        {"", kDisplayNotMessage},
    };
    // Each failure prints at most the first 80 characters of the case, so long inputs do not flood
    // the output.
    for (const Case& c : cases)
        EXPECT_EQ(CspCheckDisplayXml(reinterpret_cast<const std::uint8_t*>(c.xml.data()),
                                     std::uint32_t(c.xml.size())),
                  c.result)
            << c.xml.substr(0, 80);
    // Text that does not fit 131072 units with its NUL.
    const std::string head = "<T><D><a>1</a></D></T><!--";
    // The length works out to head + (131071 - head - 3) + 3 = 131071 ASCII characters, and with
    // its NUL that is exactly 131072 units.
    std::string full = head + std::string(131071 - head.size() - 3, 'x') + "-->";
    EXPECT_EQ(CspCheckDisplayXml(reinterpret_cast<const std::uint8_t*>(full.data()),
                                 std::uint32_t(full.size())),
              kDisplayOk);
    // One more character makes 131072 units plus the NUL, which no longer fits, so the text is not
    // treated as a message.
    full.insert(head.size(), "x");
    EXPECT_EQ(CspCheckDisplayXml(reinterpret_cast<const std::uint8_t*>(full.data()),
                                 std::uint32_t(full.size())),
              kDisplayNotMessage);
}

}  // namespace
}  // namespace csp_test
