// Key blobs, ciphers and certificates written through KP_CERTIFICATE, through
// the provider's entries; OpenSSL checks the session-key ciphers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <thread>

#include "common/client_settings.h"
#include "common/notify_socket.h"
#include "crypto_fixture.h"
#include "platform/cert_store.h"

namespace csp_test {
namespace {

using BlobTest = CryptoTest;

// Reads a little-endian 32-bit value at byte offset at, which is the byte order the blob fields
// use in these tests.
std::uint32_t Le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
// Writes v little-endian at offset at; the vector must already hold at + 4 bytes.
void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
// Stores, as 8 raw bytes at offset at, the address of b's own byte to, for blobs that carry an
// in-memory pointer. Call it after the last resize or copy, because either can move b.data() and
// leave the pointer aimed at the old storage.
void PutPtr(Bytes& b, std::size_t at, std::size_t to) {
    const std::uint64_t p = reinterpret_cast<std::uintptr_t>(b.data()) + to;
    std::memcpy(b.data() + at, &p, 8);
}

// A 1024-bit RSA public blob is 20 header bytes plus a 128-byte modulus, 148 bytes in all, with
// the magic at offset 8, the bit length at 12 and the exponent at 16.
TEST_F(BlobTest, PublicKeyBlobsAndTheirEdgeCases) {
    Token("TOK1", 1, "RSA");
    fake.AddContainer("TOK1", kOneAppName, "SM2");
    Pins(1);
    const HCRYPTPROV h = Open("RSA");
    const HCRYPTKEY ex = Gen(h, AT_KEYEXCHANGE);
    Bytes pub = Export(h, ex, kPublicKeyBlob);
    ASSERT_EQ(pub.size(), 148u);
    EXPECT_EQ(Le32(pub, 8), kRsa1Magic);
    EXPECT_EQ(Le32(pub, 12), 1024u);
    EXPECT_EQ(Le32(pub, 16), 65537u);
    HCRYPTKEY imp = 0;
    ASSERT_EQ(Import(h, pub, 0, &imp), 0u);
    EXPECT_EQ(KeyDword(h, imp, KP_ALGID), CALG_RSA_KEYX);
    EXPECT_EQ(KeyDword(h, imp, KP_KEYLEN), 1024u);
    // The exponent travels: 3 in, 3 used and 3 out again.
    PutLe32(pub, 16, 3);
    ASSERT_EQ(Import(h, pub, 0, &imp), 0u);
    EXPECT_EQ(Le32(Export(h, imp, kPublicKeyBlob), 16), 3u);
    Bytes data(16, 7);
    CSP_DWORD n = 16;
    data.resize(128);
    // Encrypting with the imported key passes the exponent to the token, and the fake reports it
    // big-endian as 00 00 00 03.
    ASSERT_EQ(Rv(t.Encrypt(h, imp, 0, CSP_TRUE, 0, data.data(), &n, 128)), 0u);
    std::uint8_t e[4];
    fake.LastExponent(e);
    EXPECT_EQ(Bytes(e, e + 4), (Bytes{0, 0, 0, 3}));
    // Lengths: whole bytes from 1024 to 2048 bits, exactly 20 + L.
    for (std::uint32_t bits : {1016u, 2056u, 1028u}) {
        Bytes bad = pub;
        PutLe32(bad, 12, bits);
        bad.resize(20 + bits / 8);
        EXPECT_EQ(Import(h, bad, 0, &imp), NTE_BAD_DATA) << bits;
    }
    // A blob one byte longer than 20 + L is refused as well.
    Bytes longer = pub;
    longer.push_back(0);
    EXPECT_EQ(Import(h, longer, 0, &imp), NTE_BAD_DATA);
    Bytes other = pub;
    // Changing the algorithm field at offset 4 gives NTE_BAD_FLAGS, changing the version byte
    // gives NTE_BAD_VER, and changing the type byte gives NTE_BAD_TYPE; seven bytes are too short
    // for any header.
    PutLe32(other, 4, 0x6610);
    EXPECT_EQ(Import(h, other, 0, &imp), NTE_BAD_FLAGS);
    other = pub;
    other[1] = 3;
    EXPECT_EQ(Import(h, other, 0, &imp), NTE_BAD_VER);
    other[0] = 9;
    EXPECT_EQ(Import(h, other, 0, &imp), NTE_BAD_TYPE);
    EXPECT_EQ(Import(h, Bytes(7, 6), 0, &imp), NTE_BAD_DATA);
    n = 0;
    // Wrapping a public blob with a key gives NTE_BAD_PUBLIC_KEY; 147 is one byte short of the 148
    // needed; blob type 5 is not exported.
    EXPECT_EQ(Rv(t.ExportKey(h, ex, ex, kPublicKeyBlob, 0, nullptr, &n)), NTE_BAD_PUBLIC_KEY);
    n = 147;
    EXPECT_EQ(Rv(t.ExportKey(h, ex, 0, kPublicKeyBlob, 0, pub.data(), &n)), NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(Rv(t.ExportKey(h, ex, 0, 5, 0, pub.data(), &n)), NTE_BAD_TYPE);

    // SM2: 140 bytes, x reversed in 12..43 and zeros after it.
    const HCRYPTPROV s = Open("SM2");
    const HCRYPTKEY sk = Gen(s, CALG_SM2_SIGN);
    Bytes spub = Export(s, sk, kPublicKeyBlob);
    ASSERT_EQ(spub.size(), 140u);
    // A copy of the object behind the handle, passed to the device call to read the raw point.
    CspKeyObj probe = *reinterpret_cast<CspKeyObj*>(sk);
    Bytes xy(64);
    ASSERT_EQ(dev_exportPubKey(&Ctx(s)->info, &probe, xy.data()), 0u);
    EXPECT_EQ(Bytes(spub.begin() + 12, spub.begin() + 44),
              Reversed(Bytes(xy.begin(), xy.begin() + 32)));
    EXPECT_EQ(Bytes(spub.begin() + 44, spub.begin() + 76), Bytes(32, 0));
    // A 141-byte SM2 blob is refused, and so is one whose bit-length field is 255.
    spub.push_back(0);
    EXPECT_EQ(Import(s, spub, 0, &imp), NTE_BAD_DATA);
    spub.pop_back();
    PutLe32(spub, 8, 255);
    EXPECT_EQ(Import(s, spub, 0, &imp), NTE_BAD_DATA);
}

// B's exchange public key, once imported into A, wraps A's AES key into a simple blob that B's own
// exchange pair then opens.
TEST_F(BlobTest, SimpleBlobsBetweenTwoContainers) {
    Token("TOK1", 1, "A");
    fake.AddContainer("TOK1", kOneAppName, "B");
    Pins(1);
    const HCRYPTPROV a = Open("A");
    const HCRYPTPROV b = Open("B");
    Gen(b, AT_KEYEXCHANGE);
    // B's public key into A; A wraps its session key for it.
    HCRYPTKEY bPub = 0;
    ASSERT_EQ(Import(a, Export(b, UserKey(b, AT_KEYEXCHANGE), kPublicKeyBlob), 0, &bPub), 0u);
    const HCRYPTKEY aes = Gen(a, CALG_AES_128);
    CSP_DWORD n = 0;
    // Without a wrapping key the export gives NTE_BAD_KEY; using a session key as the wrapper
    // gives NTE_BAD_PUBLIC_KEY.
    EXPECT_EQ(Rv(t.ExportKey(a, aes, 0, kSimpleBlob, 0, nullptr, &n)), NTE_BAD_KEY);
    EXPECT_EQ(Rv(t.ExportKey(a, aes, aes, kSimpleBlob, 0, nullptr, &n)), NTE_BAD_PUBLIC_KEY);
    const Bytes blob = Export(a, aes, kSimpleBlob, bPub);
    // 8 header bytes, the 4-byte algorithm of the wrapping key and a 128-byte RSA ciphertext make
    // 140 bytes.
    ASSERT_EQ(blob.size(), 140u);
    EXPECT_EQ(Le32(blob, 4), CALG_AES_128);
    EXPECT_EQ(Le32(blob, 8), CALG_RSA_KEYX);
    HCRYPTKEY got = 0;
    const HCRYPTKEY bEx = UserKey(b, AT_KEYEXCHANGE);
    ASSERT_EQ(Import(b, blob, bEx, &got), 0u);
    const CspKeyObj* ka = reinterpret_cast<CspKeyObj*>(aes);
    const CspKeyObj* kb = reinterpret_cast<CspKeyObj*>(got);
    // The key bytes, read directly from both key objects, must match, which shows the wrap and
    // unwrap round-trip.
    EXPECT_EQ(Bytes(kb->key, kb->key + kb->keyLen), Bytes(ka->key, ka->key + ka->keyLen));
    // KP_BLOCKLEN is reported in bits, so AES gives 128.
    EXPECT_EQ(KeyDword(b, got, KP_BLOCKLEN), 128u);
    // Edge cases: lengths, algorithm, deciphering key.
    for (std::size_t len : {139u, 141u}) {
        Bytes bad = blob;
        bad.resize(len);
        EXPECT_EQ(Import(b, bad, bEx, &got), NTE_BAD_DATA) << len;
    }
    Bytes rc2 = blob;
    // Changing the key algorithm to 0x6602 gives NTE_BAD_ALGID.
    PutLe32(rc2, 4, 0x6602);
    EXPECT_EQ(Import(b, rc2, bEx, &got), NTE_BAD_ALGID);
    // Without a deciphering key the import gives ERROR_INVALID_PARAMETER.
    EXPECT_EQ(Import(b, blob, 0, &got), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Import(b, blob, bPub, &got), NTE_BAD_KEY);  // provider-held
    // A deciphered key of another length than its algorithm's is refused.
    Bytes des = blob;
    // The 16 deciphered AES bytes, labelled CALG_DES, fail the length check.
    PutLe32(des, 4, CALG_DES);
    EXPECT_EQ(Import(b, des, bEx, &got), NTE_BAD_DATA);
}

TEST_F(BlobTest, PrivateKeyBlobsRoundTripThenSign) {
    Token("TOK1", 1, "SRC");
    fake.AddContainer("TOK1", kOneAppName, "DST");
    Pins(1);
    const HCRYPTPROV src = Open("SRC");
    const HCRYPTKEY ex = Gen(src, AT_KEYEXCHANGE, 0x08000000);
    // Sizes.
    CSP_DWORD n = 0;
    ASSERT_EQ(Rv(t.ExportKey(src, ex, 0, kPrivateKeyBlob, 0, nullptr, &n)), 0u);
    // 1172 = 20 header bytes + a 256-byte modulus + five 128-byte values + a 256-byte private
    // exponent, the plain layout of this pair; the enveloped form with flags 1 needs 2048.
    EXPECT_EQ(n, 1172u);
    ASSERT_EQ(Rv(t.ExportKey(src, ex, 0, kPrivateKeyBlob, 1, nullptr, &n)), 0u);
    EXPECT_EQ(n, 2048u);
    // Plain, with the public blob after it.
    Bytes both(1172 + 276 + 8, 0);
    std::memcpy(both.data(), "ExportWithPublic", 17);
    CSP_DWORD sizes[2] = {CSP_DWORD(both.size()), 0};
    ASSERT_EQ(Rv(t.ExportKey(src, ex, 0, kPrivateKeyBlob, 0, both.data(), sizes)), 0u);
    ASSERT_EQ(sizes[0], 1172u);
    ASSERT_EQ(sizes[1], 276u);
    const Bytes pri(both.begin(), both.begin() + 1172);
    const Bytes pub(both.begin() + 1172, both.begin() + 1172 + 276);
    EXPECT_EQ(Le32(pri, 8), kRsa2Magic);
    // No room for both: refused.
    Bytes tight(1172 + 100, 0);
    std::memcpy(tight.data(), "ExportWithPublic", 17);
    CSP_DWORD tsz[2] = {CSP_DWORD(tight.size()), 0};
    EXPECT_EQ(Rv(t.ExportKey(src, ex, 0, kPrivateKeyBlob, 0, tight.data(), tsz)),
              NTE_BUFFER_TOO_SMALL);

    // Into the other container as its signature pair: it then signs, and
    // the exported public key verifies.
    const HCRYPTPROV dst = Open("DST");
    Gen(dst, AT_SIGNATURE);  // the token imports under a signature pair
    Bytes sigBlob = pri;
    // Relabelling the blob as CALG_RSA_SIGN makes it import as the destination's signature pair,
    // which then signs, and the exported public blob verifies the signature.
    PutLe32(sigBlob, 4, CALG_RSA_SIGN);
    HCRYPTKEY k = 0;
    ASSERT_EQ(Import(dst, sigBlob, 0, &k), 0u);
    EXPECT_EQ(KeyDword(dst, k, KP_KEYLEN), 2048u);
    EXPECT_EQ(Ctx(dst)->signKey.algId, CALG_RSA_SIGN);
    HCRYPTKEY verifier = 0;
    ASSERT_EQ(Import(dst, pub, 0, &verifier), 0u);
    HCRYPTHASH x = Hash(dst, CALG_SHA_256, {'d', 'o', 'c'});
    Bytes sig;
    ASSERT_EQ(Sign(dst, x, &sig), 0u);
    EXPECT_EQ(Verify(dst, x, sig, verifier), 0u);

    // Refusals of a plain blob: exponent, bit length, length.
    Bytes bad = pri;
    PutLe32(bad, 16, 17);
    EXPECT_EQ(Import(dst, bad, 0, &k), NTE_BAD_DATA);
    bad = pri;
    PutLe32(bad, 12, 4096);
    EXPECT_EQ(Import(dst, bad, 0, &k), NTE_BAD_DATA);
    bad = pri;
    bad.pop_back();
    EXPECT_EQ(Import(dst, bad, 0, &k), NTE_BAD_DATA);

    // Enveloped: for the source container's exchange pair, so it goes back
    // into the source container.
    Gen(src, AT_SIGNATURE);
    Bytes env(2048, 0);
    n = 2048;
    ASSERT_EQ(Rv(t.ExportKey(src, ex, 0, kPrivateKeyBlob, 1, env.data(), &n)), 0u);
    env.resize(n);
    // In the enveloped blob byte 2 is 1, and the DER structure starts at offset 32 with 0x30; the
    // pointer at offset 24 names it.
    EXPECT_EQ(env[2], 1);
    EXPECT_EQ(env[32], 0x30);
    PutLe32(env, 4, CALG_RSA_SIGN);
    ASSERT_EQ(Import(src, env, 0, &k), 0u);
    // The pointer must name the blob's own bytes.
    Bytes moved = env;
    // The copy's pointer still aims into env, so it is rewritten to moved's own offset 32; a
    // pointer 64 bytes past the end is then refused.
    PutPtr(moved, 24, 32);
    ASSERT_EQ(Import(src, moved, 0, &k), 0u);
    const std::uint64_t outside =
        reinterpret_cast<std::uintptr_t>(moved.data()) + moved.size() + 64;
    std::memcpy(moved.data() + 24, &outside, 8);
    EXPECT_EQ(Import(src, moved, 0, &k), NTE_BAD_DATA);
    Bytes cut = env;
    // Cut to 40 bytes, the blob still points at offset 32 but is too short to hold the DER, so it
    // is refused.
    cut.resize(40);
    PutPtr(cut, 24, 32);
    EXPECT_EQ(Import(src, cut, 0, &k), NTE_BAD_DATA);
    x = Hash(src, CALG_SHA1, {'e'});
    ASSERT_EQ(Sign(src, x, &sig), 0u);
    // The imported pair signs, and the source's signature key verifies the result.
    EXPECT_EQ(Verify(src, x, sig, UserKey(src, AT_SIGNATURE)), 0u);

    // RSA into a container holding SM2 keys.
    fake.AddContainer("TOK1", kOneAppName, "SM2");
    const HCRYPTPROV s = Open("SM2");
    Gen(s, CALG_SM2_SIGN);
    // An RSA blob imported into a container whose keys are SM2 gives CSP_CONTAINER_KIND_MISMATCH.
    EXPECT_EQ(Import(s, sigBlob, 0, &k), CSP_CONTAINER_KIND_MISMATCH);
}

// An envelope whose session key deciphers to other than three DES keys, or
// whose private key is not whole blocks, is refused before any use.
TEST_F(BlobTest, EnvelopeLengthsAreChecked) {
    Token("TOK1", 1, "ENV");
    Pins(1);
    const HCRYPTPROV h = Open("ENV");
    Gen(h, AT_SIGNATURE);
    const HCRYPTKEY ex = Gen(h, AT_KEYEXCHANGE);
    // Of the four cases, only a 24-byte key with a 40-byte private part passes both length checks
    // (40 is five 8-byte blocks and 44 is not); all four cases still end in NTE_BAD_DATA.
    for (std::uint32_t keyLen : {16u, 24u}) {
        for (std::uint32_t priLen : {40u, 44u}) {
            Bytes sk(keyLen, 0x42);
            sk.resize(128);
            CSP_DWORD n = keyLen;
            // The exchange pair enciphers the session key, and the output is reversed before
            // packing, so the DER holds it in the opposite byte order.
            ASSERT_EQ(Rv(t.Encrypt(h, ex, 0, CSP_TRUE, 0, sk.data(), &n, 128)), 0u);
            const Bytes cipherBe = Reversed(Bytes(sk.begin(), sk.begin() + n));
            const Bytes pri(priLen, 0x55);
            Bytes der(1024);
            std::uint32_t derLen = 0;
            ASSERT_EQ(EnvelopedKeyToDer(1, "SGD_RSA", "SGD_DES3_ECB", cipherBe.data(),
                                        std::uint32_t(cipherBe.size()), pri.data(), priLen,
                                        der.data(), 1024, &derLen),
                      0u);
            // A 32-byte header holds the type, version 2, byte 2 set to 1 as in exported
            // envelopes, both algorithms set to CALG_RSA_SIGN, and 1024 bits; PutPtr runs after
            // the insert, so the pointer at 24 names the DER in the vector's final storage.
            Bytes blob(32, 0);
            blob[0] = kPrivateKeyBlob, blob[1] = 2, blob[2] = 1;
            PutLe32(blob, 4, CALG_RSA_SIGN);
            PutLe32(blob, 8, CALG_RSA_SIGN);
            PutLe32(blob, 12, 1024);
            blob.insert(blob.end(), der.begin(), der.begin() + derLen);
            PutPtr(blob, 24, 32);
            HCRYPTKEY k = 0;
            // Three keys and whole blocks get as far as the key itself,
            // which these bytes are not.
            EXPECT_EQ(Import(h, blob, 0, &k), NTE_BAD_DATA) << keyLen << " " << priLen;
        }
    }
    // None of the cases reached the token's RSA pair import.
    EXPECT_EQ(fake.Calls("SKF_ImportRSAKeyPair"), 0u);
}

TEST_F(BlobTest, Sm2PrivateKeyBlobsInTwoSteps) {
    Token("TOK1", 2, "SRC");
    fake.AddContainer("TOK1", kOneAppName, "DST");
    Pins(1);
    const HCRYPTPROV src = Open("SRC");
    const HCRYPTKEY ex = Gen(src, CALG_SM2_KEYX);
    for (std::uint32_t flags : {0u, 1u}) {
        Bytes both(216 + 140 + 8, 0);
        std::memcpy(both.data(), "ExportWithPublic", 17);
        CSP_DWORD sizes[2] = {CSP_DWORD(both.size()), 0};
        ASSERT_EQ(Rv(t.ExportKey(src, ex, 0, kPrivateKeyBlob, flags, both.data(), sizes)), 0u);
        // Flags 0 gives a 56-byte plain blob with a bit field of 256; flags 1 gives a 216-byte
        // enveloped blob whose bit field is 1536 (192 × 8); both come with the 140-byte public
        // blob.
        ASSERT_EQ(sizes[0], flags ? 216u : 56u);
        EXPECT_EQ(Le32(both, 12), flags ? 192u * 8 : 256u);
        ASSERT_EQ(sizes[1], 140u);
        Bytes pri(both.begin(), both.begin() + sizes[0]);
        Bytes pub(both.begin() + sizes[0], both.begin() + sizes[0] + 140);
        // Both halves are relabelled for the signature pair, and because pri is a copy, its
        // pointer at 16 is reset to its own offset 24.
        PutLe32(pri, 4, CALG_SM2_SIGN);
        PutLe32(pri, 8, CALG_SM2_SIGN);
        PutPtr(pri, 16, 24);
        PutLe32(pub, 4, CALG_SM2_SIGN);
        // The enveloped form is for the source's exchange pair: import there.
        const HCRYPTPROV into = flags ? src : Open("DST");
        HCRYPTKEY p = 0, k = 0;
        ASSERT_EQ(Import(into, pub, 0, &p), 0u);  // step 1: the point
        ASSERT_EQ(Import(into, pri, 0, &k), 0u);  // step 2: d, the pair is written
        HCRYPTHASH x = Hash(into, CALG_SHA_256, {'s', 'm', '2'});
        Bytes sig;
        ASSERT_EQ(Sign(into, x, &sig), 0u) << flags;
        // Verified with the imported point in a context without a container.
        const HCRYPTPROV v = Open(nullptr, CRYPT_VERIFYCONTEXT);
        HCRYPTKEY vk = 0;
        ASSERT_EQ(Import(v, pub, 0, &vk), 0u);
        HCRYPTHASH vx = Hash(v, CALG_SHA_256, {'s', 'm', '2'});
        EXPECT_EQ(Verify(v, vx, sig, vk), 0u) << flags;
        // The pointer must lie inside the blob.
        Bytes cut = pri;
        cut.resize(40);
        PutPtr(cut, 16, 24);
        EXPECT_EQ(Import(into, cut, 0, &k), NTE_BAD_DATA);
        Bytes wrong = pri;
        // Changing the field at offset 8 to 0x2400 is refused.
        PutLe32(wrong, 8, 0x2400);
        EXPECT_EQ(Import(into, wrong, 0, &k), NTE_BAD_DATA);
    }
}

// Session-key ciphers against OpenSSL, in one call and in pieces; RC4;
// the exchange pairs through the token.
TEST_F(BlobTest, CiphersAgreeWithOpenSsl) {
    Token("TOK1", 1, "C");
    Pins(1);
    const HCRYPTPROV h = Open("C");
    // Each case pairs a provider algorithm with the OpenSSL names of its ECB and CBC forms.
    struct Case {
        std::uint32_t alg;
        const char* ecb;
        const char* cbc;
    };
    const Case cases[] = {{CALG_DES, "DES-ECB", "DES-CBC"},
                          {CALG_3DES, "DES-EDE3", "DES-EDE3-CBC"},
                          {CALG_3DES_112, "DES-EDE", "DES-EDE-CBC"},
                          {CALG_AES_128, "AES-128-ECB", "AES-128-CBC"},
                          {CALG_AES_192, "AES-192-ECB", "AES-192-CBC"},
                          {CALG_AES_256, "AES-256-ECB", "AES-256-CBC"}};
    // 37 bytes is not a whole block for any of these ciphers, so the padding is exercised.
    Bytes plain(37);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(i * 13);
    for (const Case& c : cases) {
        for (bool cbc : {false, true}) {
            const HCRYPTKEY k = Gen(h, c.alg);
            const CspKeyObj* ko = reinterpret_cast<CspKeyObj*>(k);
            std::uint8_t iv[16];
            for (int i = 0; i < 16; ++i) iv[i] = std::uint8_t(0xA0 + i);
            // Only CBC keys get the IV; ECB uses none.
            if (cbc) {
                ASSERT_EQ(Rv(t.SetKeyParam(h, k, KP_IV, iv, 0)), 0u);
            }
            // OpenSSL's answer (legacy ciphers may be missing: then skip).
            const EVP_CIPHER* ci = EVP_get_cipherbyname(cbc ? c.cbc : c.ecb);
            Bytes expect(plain.size() + 32);
            int l1 = 0, l2 = 0;
            EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
            // ossl is false when OpenSSL lacks the cipher, and the comparison with OpenSSL is then
            // skipped.
            const bool ossl =
                ci && EVP_EncryptInit_ex(cx, ci, nullptr, ko->key, iv) == 1 &&
                EVP_EncryptUpdate(cx, expect.data(), &l1, plain.data(), int(plain.size())) == 1 &&
                EVP_EncryptFinal_ex(cx, expect.data() + l1, &l2) == 1;
            EVP_CIPHER_CTX_free(cx);
            expect.resize(std::size_t(l1 + l2));
            // One call.
            Bytes buf = plain;
            buf.resize(plain.size() + 32);
            // n carries the plain length in and the cipher length out, bounded by the buffer size.
            CSP_DWORD n = CSP_DWORD(plain.size());
            ASSERT_EQ(Rv(t.Encrypt(h, k, 0, CSP_TRUE, 0, buf.data(), &n, CSP_DWORD(buf.size()))),
                      0u)
                << c.ecb;
            Bytes got(buf.begin(), buf.begin() + n);
            if (ossl) {
                EXPECT_EQ(got, expect) << (cbc ? c.cbc : c.ecb);
            }
            // In pieces, the final step without data.
            Bytes pieces;
            // Pieces of 10, 10, 10 and 7 bytes go in with Final false, followed by an empty final
            // call that writes the padded last block.
            for (std::size_t off = 0; off < plain.size(); off += 10) {
                const std::size_t m = std::min<std::size_t>(10, plain.size() - off);
                Bytes part(plain.begin() + off, plain.begin() + off + m);
                part.resize(m + 32);
                CSP_DWORD pn = CSP_DWORD(m);
                ASSERT_EQ(
                    Rv(t.Encrypt(h, k, 0, CSP_FALSE, 0, part.data(), &pn, CSP_DWORD(part.size()))),
                    0u);
                pieces.insert(pieces.end(), part.begin(), part.begin() + pn);
            }
            Bytes last(32);
            CSP_DWORD ln = 0;
            ASSERT_EQ(Rv(t.Encrypt(h, k, 0, CSP_TRUE, 0, last.data(), &ln, 32)), 0u);
            pieces.insert(pieces.end(), last.begin(), last.begin() + ln);
            EXPECT_EQ(pieces, got) << c.ecb;
            // Back in pieces: the held-back block comes out at the final step.
            Bytes back;
            // split leaves one block of ciphertext for a second call, and the final call returns
            // the plain text with the padding removed.
            const std::size_t split = got.size() - ko->blockLen;
            Bytes head(got.begin(), got.begin() + split);
            CSP_DWORD hn = CSP_DWORD(head.size());
            ASSERT_EQ(Rv(t.Decrypt(h, k, 0, CSP_FALSE, 0, head.data(), &hn)), 0u);
            back.insert(back.end(), head.begin(), head.begin() + hn);
            Bytes tail(got.begin() + split, got.end());
            CSP_DWORD tn = CSP_DWORD(tail.size());
            ASSERT_EQ(Rv(t.Decrypt(h, k, 0, CSP_FALSE, 0, tail.data(), &tn)), 0u);
            back.insert(back.end(), tail.begin(), tail.begin() + tn);
            Bytes fin(16);
            CSP_DWORD fn = 0;
            ASSERT_EQ(Rv(t.Decrypt(h, k, 0, CSP_TRUE, 0, fin.data(), &fn)), 0u);
            back.insert(back.end(), fin.begin(), fin.begin() + fn);
            EXPECT_EQ(back, plain) << c.ecb;
            // No key handles remain open on the token after the session-key work.
            EXPECT_EQ(fake.OpenKeyHandles(), 0);
        }
    }
    // Sizes and refusals.
    const HCRYPTKEY aes = Gen(h, CALG_AES);
    CSP_DWORD n = 100;
    // A null buffer asks for the size: 100 plus one 16-byte block gives 116, so a 115-byte buffer
    // is refused.
    ASSERT_EQ(Rv(t.Encrypt(h, aes, 0, CSP_TRUE, 0, nullptr, &n, 0)), 0u);
    EXPECT_EQ(n, 116u);
    Bytes buf(200);
    n = 10;
    // Flags 1 is refused with NTE_BAD_FLAGS.
    EXPECT_EQ(Rv(t.Encrypt(h, aes, 0, CSP_TRUE, 1, buf.data(), &n, 200)), NTE_BAD_FLAGS);
    n = 100;
    EXPECT_EQ(Rv(t.Encrypt(h, aes, 0, CSP_TRUE, 0, buf.data(), &n, 115)), NTE_BUFFER_TOO_SMALL);
    // A hash fed with the plain text; a final hash is refused.
    HCRYPTHASH x = 0;
    ASSERT_EQ(Rv(t.CreateHash(h, CALG_SHA1, 0, 0, &x)), 0u);
    Bytes p = plain;
    p.resize(64);
    n = CSP_DWORD(plain.size());
    // Hash x takes in the plain text, matching OpenSSL's SHA-1 of the same 37 bytes; once its
    // value has been read, any further encryption through it gives NTE_BAD_HASH_STATE.
    ASSERT_EQ(Rv(t.Encrypt(h, aes, x, CSP_TRUE, 0, p.data(), &n, 64)), 0u);
    unsigned char d[20];
    unsigned int dl = 0;
    EVP_Digest(plain.data(), plain.size(), d, &dl, EVP_sha1(), nullptr);
    EXPECT_EQ(HashValue(h, x), Bytes(d, d + 20));
    n = 4;
    EXPECT_EQ(Rv(t.Encrypt(h, aes, x, CSP_TRUE, 0, p.data(), &n, 64)), NTE_BAD_HASH_STATE);

    // RC4: 10 + 10 equals 20 at once; a Final restarts the stream; long data.
    const HCRYPTKEY rc4 = Gen(h, CALG_RC4);
    Bytes whole(70000, 0x33), a(whole.begin(), whole.begin() + 20);
    CSP_DWORD wn = 20;
    // a is 20 bytes encrypted in one final call; b1 and then b2, with Final false and then true,
    // must give the same stream, which holds only if the earlier final call restarted it.
    ASSERT_EQ(Rv(t.Encrypt(h, rc4, 0, CSP_TRUE, 0, a.data(), &wn, 20)), 0u);
    Bytes b1(whole.begin(), whole.begin() + 10), b2 = b1;
    CSP_DWORD bn = 10;
    ASSERT_EQ(Rv(t.Encrypt(h, rc4, 0, CSP_FALSE, 0, b1.data(), &bn, 10)), 0u);
    ASSERT_EQ(Rv(t.Encrypt(h, rc4, 0, CSP_TRUE, 0, b2.data(), &bn, 10)), 0u);
    b1.insert(b1.end(), b2.begin(), b2.end());
    EXPECT_EQ(b1, a);
    const CspKeyObj* rk = reinterpret_cast<CspKeyObj*>(rc4);
    // The RC4 key given to OpenSSL is keyLen key bytes followed by IV bytes up to 16 in total; for
    // example, keyLen 5 takes 11 IV bytes.
    Bytes rkey(rk->key, rk->key + rk->keyLen);
    rkey.insert(rkey.end(), rk->iv, rk->iv + (16 - rk->keyLen));
    Bytes big = whole;
    wn = CSP_DWORD(big.size());
    // 70000 bytes go through in one call; decrypting with Final set again starts from the
    // restarted stream, so the original bytes come back.
    ASSERT_EQ(Rv(t.Encrypt(h, rc4, 0, CSP_TRUE, 0, big.data(), &wn, wn)), 0u);
    Bytes rexp(whole.size());
    int rl = 0;
    EVP_CIPHER_CTX* rc = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* rci = EVP_get_cipherbyname("RC4");
    if (rci && EVP_EncryptInit_ex(rc, rci, nullptr, rkey.data(), nullptr) == 1 &&
        EVP_EncryptUpdate(rc, rexp.data(), &rl, whole.data(), int(whole.size())) == 1) {
        EXPECT_EQ(big, rexp);
    }
    EVP_CIPHER_CTX_free(rc);
    ASSERT_EQ(Rv(t.Decrypt(h, rc4, 0, CSP_TRUE, 0, big.data(), &wn)), 0u);
    EXPECT_EQ(big, whole);
}

// For each container, enciphering with the exchange pair and deciphering on the token return the
// secret; the signature key is refused for both operations.
TEST_F(BlobTest, ExchangePairsDecipherOnTheToken) {
    Token("TOK1", 1, "RSA");
    fake.AddContainer("TOK1", kOneAppName, "SM2");
    Pins(1);
    for (const char* cont : {"RSA", "SM2"}) {
        const HCRYPTPROV h = Open(cont);
        const bool rsa = cont[0] == 'R';
        const HCRYPTKEY ex = Gen(h, rsa ? AT_KEYEXCHANGE : CALG_SM2_KEYX, rsa ? 0x08000000 : 0);
        const HCRYPTKEY sg = Gen(h, rsa ? AT_SIGNATURE : CALG_SM2_SIGN);
        const Bytes secret = {'k', 'e', 'y', ' ', 'b', 'y', 't', 'e', 's'};
        CSP_DWORD n = CSP_DWORD(secret.size());
        ASSERT_EQ(Rv(t.Encrypt(h, ex, 0, CSP_TRUE, 0, nullptr, &n, 0)), 0u);
        // For 9 bytes the size query gives 256 for RSA and 106 for SM2, one more than the 105
        // bytes actually written.
        EXPECT_EQ(n, rsa ? 256u : secret.size() + 97);
        Bytes buf = secret;
        buf.resize(n);
        n = CSP_DWORD(secret.size());
        ASSERT_EQ(Rv(t.Encrypt(h, ex, 0, CSP_TRUE, 0, buf.data(), &n, CSP_DWORD(buf.size()))), 0u)
            << cont;
        EXPECT_EQ(n, rsa ? 256u : secret.size() + 96);
        buf.resize(n);
        ASSERT_EQ(Rv(t.Decrypt(h, ex, 0, CSP_TRUE, 0, buf.data(), &n)), 0u) << cont;
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), secret);
        n = 8;
        EXPECT_EQ(Rv(t.Decrypt(h, sg, 0, CSP_TRUE, 0, buf.data(), &n)), NTE_BAD_KEY);
        EXPECT_EQ(Rv(t.Encrypt(h, sg, 0, CSP_TRUE, 0, buf.data(), &n, CSP_DWORD(buf.size()))),
                  NTE_BAD_KEY);
    }
    // Without a cached PIN the decryption asks for it.
    env->Settings(0);
    const HCRYPTPROV h = Open("RSA");
    env->Script({});
    const HCRYPTKEY ex = UserKey(h, AT_KEYEXCHANGE);
    Bytes buf(256, 1);
    CSP_DWORD n = 9;
    ASSERT_EQ(Rv(t.Encrypt(h, ex, 0, CSP_TRUE, 0, buf.data(), &n, 256)), 0u);
    EXPECT_EQ(Rv(t.Decrypt(h, ex, 0, CSP_TRUE, 0, buf.data(), &n)), ERROR_CANCELLED);
    EXPECT_EQ(PinRequests(), 1u);
}

// A listener on the user's notify socket that records what it accepts.
struct ToolListener {
    kv::notify::Listener l;
    // got collects the command of each accepted record.
    std::vector<std::uint32_t> got;
    bool Open() { return l.Open(kv::notify::SocketPath()) == 0; }
    // Waits ms for the first record and 50 ms for each later one, and stops once a wait ends
    // without a record.
    void Drain(int ms) {
        kv::notify::Received r;
        while (l.Next(ms, &r) == 1) {
            if (r.accepted) got.push_back(r.record.command);
            ms = 50;
        }
    }
};

TEST_F(BlobTest, CertificatesThroughKeyParameter) {
    std::string folder;
    // The user folder and the listener are set up before any certificate is written, so the notice
    // can reach the test.
    ASSERT_TRUE(kv::notify::EnsureUserFolder(&folder));
    ToolListener tool;
    ASSERT_TRUE(tool.Open());
    Token("TOK1", 1, "RSA");
    fake.AddContainer("TOK1", kOneAppName, "SM2");
    Pins(1);
    const HCRYPTPROV h = Open("RSA");
    const HCRYPTKEY ex = Gen(h, AT_KEYEXCHANGE);
    CspKeyObj probe = *reinterpret_cast<CspKeyObj*>(ex);
    Bytes modulus(128);
    ASSERT_EQ(dev_exportPubKey(&Ctx(h)->info, &probe, modulus.data()), 0u);
    EVP_PKEY* key = kv_test::OsslRsaPublicKey(modulus);
    ASSERT_NE(key, nullptr);
    const Bytes cert = MakeCert(key, "Holder One");
    kv::plat::CertStore store;
    // An RSA exchange certificate goes into the store with container RSA, type 1, key spec 1 and
    // no flags, and the tool receives command 1539.
    ASSERT_EQ(Rv(t.SetKeyParam(h, ex, KP_CERTIFICATE, cert.data(), 0)), 0u);
    auto entry = store.Find(cert.data(), cert.size());
    ASSERT_TRUE(entry && entry->keyProv);
    EXPECT_EQ(entry->keyProv->containerName, "RSA");
    EXPECT_EQ(entry->keyProv->providerName, "BRENVO FOR Kalvio CSP v1.1.0");
    EXPECT_EQ(entry->keyProv->provType, 1u);
    EXPECT_EQ(entry->keyProv->flags, 0u);
    EXPECT_EQ(entry->keyProv->keySpec, 1u);
    tool.Drain(2000);
    EXPECT_EQ(tool.got, std::vector<std::uint32_t>{1539});
    Bytes back(2048);
    CSP_DWORD n = CSP_DWORD(back.size());
    // Reading KP_CERTIFICATE back returns exactly the bytes written.
    ASSERT_EQ(Rv(t.GetKeyParam(h, ex, KP_CERTIFICATE, back.data(), &n, 0)), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + n), cert);

    // A length field of 2045 (2049 bytes): nothing written.
    Bytes big(2049, 0x11);
    big[0] = 0x30, big[1] = 0x82, big[2] = 0x07, big[3] = 0xFD;
    const ULONG writes = fake.Calls("SKF_ImportCertificate");
    EXPECT_EQ(Rv(t.SetKeyParam(h, ex, KP_CERTIFICATE, big.data(), 0)), NTE_BAD_DATA);
    Bytes notSeq = cert;
    // A second byte of 0x81 no longer matches the data; neither bad certificate reaches
    // SKF_ImportCertificate, as the unchanged call count shows.
    notSeq[1] = 0x81;
    EXPECT_EQ(Rv(t.SetKeyParam(h, ex, KP_CERTIFICATE, notSeq.data(), 0)), NTE_BAD_DATA);
    EXPECT_EQ(fake.Calls("SKF_ImportCertificate"), writes);
    // Session keys and provider-held keys are refused.
    const HCRYPTKEY aes = Gen(h, CALG_AES);
    // A session key gives NTE_BAD_TYPE, and an imported public key gives NTE_BAD_KEY.
    EXPECT_EQ(Rv(t.SetKeyParam(h, aes, KP_CERTIFICATE, cert.data(), 0)), NTE_BAD_TYPE);
    HCRYPTKEY imp = 0;
    ASSERT_EQ(Import(h, Export(h, ex, kPublicKeyBlob), 0, &imp), 0u);
    EXPECT_EQ(Rv(t.SetKeyParam(h, imp, KP_CERTIFICATE, cert.data(), 0)), NTE_BAD_KEY);

    // SM2 signature key: on the token, not in the store; the tool hears of it.
    const HCRYPTPROV s = Open("SM2");
    const HCRYPTKEY sk = Gen(s, CALG_SM2_SIGN);
    CspKeyObj sprobe = *reinterpret_cast<CspKeyObj*>(sk);
    Bytes xy(64);
    ASSERT_EQ(dev_exportPubKey(&Ctx(s)->info, &sprobe, xy.data()), 0u);
    EVP_PKEY* skey = kv_test::OsslSm2PublicKey(xy);
    ASSERT_NE(skey, nullptr);
    const Bytes scert = MakeCert(skey, "Holder Two");
    ASSERT_EQ(Rv(t.SetKeyParam(s, sk, KP_CERTIFICATE, scert.data(), 0)), 0u);
    EXPECT_FALSE(store.Find(scert.data(), scert.size()));
    Bytes sb(2048);
    ULONG sbl = ULONG(sb.size());
    EXPECT_EQ(fake.GetCert("TOK1", kOneAppName, "SM2", 1, sb.data(), &sbl), 0);
    tool.got.clear();
    tool.Drain(2000);
    EXPECT_EQ(tool.got, std::vector<std::uint32_t>{1539});
    EVP_PKEY_free(key);
    EVP_PKEY_free(skey);

    // No tool listening: still written, still success.
    tool.l.Close();
    ASSERT_EQ(Rv(t.SetKeyParam(h, ex, KP_CERTIFICATE, cert.data(), 0)), 0u);
}

// Each pass sets certdnoverwrite: SAME holds a certificate with the same subject name but another
// key, OTHER holds one with another name, and BARE holds none.
TEST_F(BlobTest, ReplacementSettingsOnAWrittenCertificate) {
    for (int overwrite : {0, 1}) {
        ClientSettings cs = ClientIni_Defaults();
        cs.pincache = 1;
        cs.certoverwrite = overwrite;
        cs.certdnoverwrite = 1;
        ASSERT_TRUE(ClientIni_Save(cs));
        fake.Reset();
        serials.clear();
        Token("TOK1", 1, "NEW");
        for (const char* c : {"SAME", "OTHER", "BARE"}) fake.AddContainer("TOK1", kOneAppName, c);
        const Bytes same = MakeCert(RsaKey(1024, 2), "Holder");
        const Bytes other = MakeCert(RsaKey(1024, 3), "Someone Else");
        fake.SetCert("TOK1", kOneAppName, "SAME", 1, same.data(), ULONG(same.size()));
        fake.SetCert("TOK1", kOneAppName, "OTHER", 1, other.data(), ULONG(other.size()));
        // SAME's certificate is also placed in the store, so its removal from the store can be
        // checked as well as its removal from the token.
        kv::plat::CertKeyProvInfo kpi{"SAME", "BRENVO FOR Kalvio CSP v1.1.0", 1, 0, 2};
        ASSERT_TRUE(kv::plat::CertStore().AddReplace(same.data(), same.size(), &kpi));
        Pins(1);
        const HCRYPTPROV h = Open("NEW");
        const HCRYPTKEY sg = Gen(h, AT_SIGNATURE);
        CspKeyObj probe = *reinterpret_cast<CspKeyObj*>(sg);
        Bytes modulus(128);
        ASSERT_EQ(dev_exportPubKey(&Ctx(h)->info, &probe, modulus.data()), 0u);
        EVP_PKEY* key = kv_test::OsslRsaPublicKey(modulus);
        const Bytes cert = MakeCert(key, "Holder");
        EVP_PKEY_free(key);
        ASSERT_EQ(Rv(t.SetKeyParam(h, sg, KP_CERTIFICATE, cert.data(), 0)), 0u);
        EXPECT_TRUE(fake.HasContainer("TOK1", kOneAppName, "NEW"));
        EXPECT_FALSE(fake.HasContainer("TOK1", kOneAppName, "SAME")) << overwrite;
        EXPECT_FALSE(kv::plat::CertStore().Find(same.data(), same.size())) << overwrite;
        // certoverwrite removes every other container; certdnoverwrite only
        // those with the same name and key type.
        EXPECT_EQ(fake.HasContainer("TOK1", kOneAppName, "OTHER") != 0, overwrite == 0);
        EXPECT_EQ(fake.HasContainer("TOK1", kOneAppName, "BARE") != 0, overwrite == 0);
        auto entry = kv::plat::CertStore().Find(cert.data(), cert.size());
        ASSERT_TRUE(entry && entry->keyProv);
        EXPECT_EQ(entry->keyProv->keySpec, 2u);
        // Contexts held by the fixture are released before the next pass resets the fake.
        for (HCRYPTPROV p : held) t.ReleaseContext(p, 0);
        held.clear();
    }
}

}  // namespace
}  // namespace csp_test
