// Key pairs, signatures, decryption and session-key export through the SKF
// exports against simulated tokens; OpenSSL is the second oracle.
#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"
#include "child.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "personalised_image.h"
#include "skf_sim.h"
#include "skf_suite.h"

#ifdef KV_HAVE_OPENSSL
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "ossl_keys.h"
#endif

namespace skftest {
namespace {

// Stops a test whose set-up helper failed.
#define PREPARE(step) ASSERT_NO_FATAL_FAILURE(step)

// A step that must succeed.
#define REQUIRE_SUPPORTED(rv, what) ASSERT_EQ(static_cast<ULONG>(rv), SAR_OK) << (what)

// Copies the last n bytes of a fixed-size field, because the blobs store values right-aligned with
// zero padding in front. For example, with fieldLen 64 and n 32 it returns bytes 32..63. n must
// not exceed fieldLen.
Bytes Tail(const BYTE* field, std::size_t fieldLen, std::size_t n) {
    return Bytes(field + fieldLen - n, field + fieldLen);
}

// One-shot SM3 into a 32-byte vector; empty input is hashed like any other.
Bytes Sm3(const Bytes& data) {
    Bytes d(32);
    sm3_digest(data.data(), data.size(), d.data());
    return d;
}

// e = SM3(Z || M) for the user ID, as the PKCS #11 side computes it.
Bytes Sm2Digest(const ECCPUBLICKEYBLOB& pub, const std::string& id, const Bytes& msg) {
    // The key is built from the low 32 bytes of each 64-byte coordinate; the upper halves are the
    // zero padding that the tests check after generation.
    Sm2PublicKey k{};
    k.bits = 256;
    std::memcpy(k.x, pub.XCoordinate + 32, 32);
    std::memcpy(k.y, pub.YCoordinate + 32, 32);
    uint8_t z[32];
    // EXPECT rather than ASSERT, because the helper returns a value; a failed Z computation is
    // recorded but still hashed, so the digest comparison fails too.
    EXPECT_EQ(SM2_GetZ(&k, reinterpret_cast<const uint8_t*>(id.data()), uint32_t(id.size()), z),
              0u);
    // The order matters: Z comes first and the message follows, so the 32 + msg.size() bytes hash
    // to e.
    Bytes zm(z, z + 32);
    zm.insert(zm.end(), msg.begin(), msg.end());
    return Sm3(zm);
}

// Sizes a cipher blob for cipherLen bytes: the struct size less one byte, plus the cipher bytes,
// all zero-filled. The header fields and the unused upper coordinate halves start at zero.
std::vector<uint8_t> CipherRoom(std::size_t cipherLen) {
    return std::vector<uint8_t>(sizeof(ECCCIPHERBLOB) - 1 + cipherLen, 0);
}

#ifdef KV_HAVE_OPENSSL
// Joins the low 32 bytes of x and of y into the 64-byte x||y form that the shared OpenSSL helper
// takes.
EVP_PKEY* OsslSm2(const ECCPUBLICKEYBLOB& pub) {
    Bytes xy = Tail(pub.XCoordinate, 64, 32);
    Bytes y = Tail(pub.YCoordinate, 64, 32);
    xy.insert(xy.end(), y.begin(), y.end());
    return kv_test::OsslSm2PublicKey(xy);
}
// The modulus sits in the last BitLen/8 bytes of the 256-byte field; for a 1024-bit key that is
// bytes 128..255. Only the modulus is passed on.
EVP_PKEY* OsslRsa(const RSAPUBLICKEYBLOB& pub) {
    return kv_test::OsslRsaPublicKey(Tail(pub.Modulus, 256, pub.BitLen / 8));
}

// An SM2 signature over the message with OpenSSL's own Z and SM3.
bool OsslVerifySm2Message(EVP_PKEY* key, const std::string& id, const Bytes& msg,
                          const ECCSIGNATUREBLOB& sig) {
    // r and s are taken from the low 32 bytes of their 64-byte fields and DER-encoded, since
    // OpenSSL verifies a DER signature.
    ECDSA_SIG* s = ECDSA_SIG_new();
    ECDSA_SIG_set0(s, BN_bin2bn(sig.r + 32, 32, nullptr), BN_bin2bn(sig.s + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(s, &der);
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    // The ID is set on a key context that is then handed to the digest context, so the
    // verification computes Z with this ID and not a default one.
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    EVP_PKEY_CTX_set1_id(pctx, id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(m, pctx);
    // True only when both calls return 1; a 0 or a negative error code both count as a failed
    // verification.
    bool ok = EVP_DigestVerifyInit(m, nullptr, EVP_sm3(), nullptr, key) == 1 &&
              EVP_DigestVerify(m, der, derLen, msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return ok;
}

// RSA PKCS #1 v1.5 over the raw data (the signature block holds it as given).
bool OsslVerifyRsaRaw(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
    // No digest is applied: with PKCS #1 v1.5 padding, EVP_PKEY_verify compares the data with the
    // content recovered from the signature block.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    bool ok = EVP_PKEY_verify_init(c) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify(c, sig.data(), sig.size(), data.data(), data.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

// Two passes: a size query with a null output, then the real encryption, after which the vector is
// trimmed to the length written. Any failure yields an empty vector. For RSA PKCS #1 padding is
// set; for SM2 the result is OpenSSL's DER cipher text.
Bytes OsslEncrypt(EVP_PKEY* key, const Bytes& m, bool rsa) {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    size_t n = 0;
    Bytes out;
    if (EVP_PKEY_encrypt_init(c) == 1 &&
        (!rsa || EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1) &&
        EVP_PKEY_encrypt(c, nullptr, &n, m.data(), m.size()) == 1) {
        out.resize(n);
        if (EVP_PKEY_encrypt(c, out.data(), &n, m.data(), m.size()) == 1)
            out.resize(n);
        else
            out.clear();
    }
    EVP_PKEY_CTX_free(c);
    return out;
}

// OpenSSL's SM2 cipher text (SEQUENCE of x, y, C3, C2) as an ECCCIPHERBLOB.
std::vector<uint8_t> Sm2DerToBlob(const Bytes& der) {
    // d2i advances the pointer it is given, so a copy of the data pointer is passed in.
    const unsigned char* p = der.data();
    ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, long(der.size()));
    std::vector<uint8_t> out;
    // An empty vector signals a parse failure or a sequence without exactly four elements; the
    // caller checks for it.
    if (seq == nullptr || sk_ASN1_TYPE_num(seq) != 4) return out;
    // BN_bn2binpad left-pads with zeros, so a short integer still lands right-aligned in the low
    // 32 bytes. The upper 32 bytes keep the zeros from CipherRoom.
    auto integer = [&](int i, BYTE* field) {
        BIGNUM* bn = ASN1_INTEGER_to_BN(sk_ASN1_TYPE_value(seq, i)->value.integer, nullptr);
        BN_bn2binpad(bn, field + 32, 32);
        BN_free(bn);
    };
    ASN1_OCTET_STRING* c3 = sk_ASN1_TYPE_value(seq, 2)->value.octet_string;
    ASN1_OCTET_STRING* c2 = sk_ASN1_TYPE_value(seq, 3)->value.octet_string;
    // The blob is sized from C2's length, so the cipher field has room for every byte copied
    // below.
    out = CipherRoom(ASN1_STRING_length(c2));
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(out.data());
    integer(0, blob->XCoordinate);
    integer(1, blob->YCoordinate);
    // C3 is copied as exactly 32 bytes, the SM3 digest length.
    std::memcpy(blob->HASH, ASN1_STRING_get0_data(c3), 32);
    blob->CipherLen = ULONG(ASN1_STRING_length(c2));
    std::memcpy(blob->Cipher, ASN1_STRING_get0_data(c2), blob->CipherLen);
    sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
    return out;
}
#endif

// Fixture over the simulated token; app_ and dev_ come from SkfSimTest and are set up by
// OpenOneApp or OpenMultiApp.
class KeysTest : public SkfSimTest {
protected:
    // Creates a new container; on failure the test records it and the returned handle stays null.
    // The name is copied because the call takes a non-const char pointer.
    HCONTAINER Container(const std::string& name) {
        HCONTAINER c = nullptr;
        std::string n = name;
        EXPECT_EQ(SKF(SKF_CreateContainer)(app_, n.data(), &c), SAR_OK);
        return c;
    }
    // An RSA public-key operation with the container's exported key.
    RSAPUBLICKEYBLOB RsaPub(HCONTAINER c, BOOL sign) {
        // sign picks the signature key (TRUE) or the exchange key (FALSE); len passes the buffer
        // size in and gets the written size back.
        RSAPUBLICKEYBLOB pub{};
        ULONG len = sizeof(pub);
        EXPECT_EQ(SKF(SKF_ExportPublicKey)(c, sign, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
        return pub;
    }
    ECCPUBLICKEYBLOB EccPub(HCONTAINER c, BOOL sign) {
        // Same export as RsaPub, read as an ECC blob.
        ECCPUBLICKEYBLOB pub{};
        ULONG len = sizeof(pub);
        EXPECT_EQ(SKF(SKF_ExportPublicKey)(c, sign, reinterpret_cast<BYTE*>(&pub), &len), SAR_OK);
        return pub;
    }
    // An SM2 pair made in software, its values right-aligned in the blobs.
    void SoftSm2Pair(ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* pri) {
        // Generates the pair off any container, then clears the upper 32 bytes of each value so
        // the blobs have the same zero padding as token-made keys. The ASSERT only leaves this
        // helper, so callers wrap it in PREPARE.
        ASSERT_EQ(SKF(SKF_GenExtECCKey)(dev_, pub, pri), SAR_OK);
        std::memset(pri->PrivateKey, 0, 32);
        std::memset(pub->XCoordinate, 0, 32);
        std::memset(pub->YCoordinate, 0, 32);
    }
    // The envelope of an SM2 pair: d enciphered with SM4 under sym, and
    // wrappedKey SM2-encrypted for `under` (the container's signature key).
    void Envelope(ENVELOPEDKEYBLOB* env, const ECCPUBLICKEYBLOB& under, const Bytes& sym,
                  const Bytes& wrappedKey, const ECCPUBLICKEYBLOB& pub,
                  const ECCPRIVATEKEYBLOB& pri) {
        env->Version = 1;
        env->ulSymmAlgID = SGD_SM4_ECB;
        env->ulBits = 256;
        uint32_t rk[32];
        sm4_key_schedule(rk, sym.data(), 0);
        // Four 16-byte SM4-ECB blocks cover all 64 bytes of the PrivateKey field, its zero upper
        // half included. Only the first 16 bytes of sym are used as the key.
        for (int i = 0; i < 64; i += 16)
            sm4_crypt_block(pri.PrivateKey + i, env->cbEncryptedPriKey + i, rk);
        env->PubKey = pub;
        // Copied because SKF_ExtECCEncrypt takes a non-const key pointer.
        ECCPUBLICKEYBLOB key = under;
        // The wrapped key goes into the envelope's trailing cipher blob, so the envelope buffer
        // needs room past its struct for wrappedKey's length; the callers allocate sizeof plus 32.
        ASSERT_EQ(SKF(SKF_ExtECCEncrypt)(dev_, &key, const_cast<BYTE*>(wrappedKey.data()),
                                         ULONG(wrappedKey.size()), &env->ECCCipherBlob),
                  SAR_OK);
    }
};

TEST_F(KeysTest, Sm2SignatureOnTheTokenVerifiesEverywhere) {
    PREPARE(OpenOneApp());
    HCONTAINER c = Container("SM2");
    ECCPUBLICKEYBLOB pub;
    // The 0xCC fill shows that generation itself writes the zero padding and does not rely on a
    // zeroed buffer.
    std::memset(&pub, 0xCC, sizeof(pub));
    REQUIRE_SUPPORTED(SKF(SKF_GenECCKeyPair)(c, SGD_SM2_1, &pub), "SKF_GenECCKeyPair");
    EXPECT_EQ(pub.BitLen, 256u);
    // Both coordinates must be right-aligned: the upper 32 bytes of each are zero.
    for (int i = 0; i < 32; ++i) ASSERT_EQ(pub.XCoordinate[i] | pub.YCoordinate[i], 0);
    ECCPUBLICKEYBLOB exported = EccPub(c, TRUE);
    // The exported signature key must match the blob that generation returned, byte for byte.
    EXPECT_EQ(std::memcmp(&exported, &pub, sizeof(pub)), 0);
    ECCPUBLICKEYBLOB unused{};
    // Generation with SGD_SM2_2 is refused as an invalid parameter.
    EXPECT_EQ(SKF(SKF_GenECCKeyPair)(c, SGD_SM2_2, &unused), SAR_INVALIDPARAMERR);

    // The road of a PKCS #11 signature: e = SM3(Z || M) for a user ID.
    const std::string id = "1234567812345678";
    const Bytes msg = {'s', 'i', 'g', 'n', ' ', 'm', 'e'};
    Bytes e = Sm2Digest(pub, id, msg);
    // The library's own digest with the Z value of the key and the ID agrees.
    HANDLE hash = nullptr;
    std::string idText = id;
    // A digest started with a public key and an ID includes Z, so it must equal Sm2Digest's e. The
    // check is skipped when the simulator answers that this is not supported.
    ULONG rv = SKF(SKF_DigestInit)(dev_, SGD_SM3, &pub, reinterpret_cast<BYTE*>(idText.data()),
                                   ULONG(id.size()), &hash);
    if (rv != SAR_NOTSUPPORTYETERR) {
        ASSERT_EQ(rv, SAR_OK);
        Bytes viaSkf(32);
        ULONG dlen = 32;
        Bytes m = msg;
        ASSERT_EQ(SKF(SKF_Digest)(hash, m.data(), ULONG(m.size()), viaSkf.data(), &dlen), SAR_OK);
        EXPECT_EQ(viaSkf, e);
        SKF(SKF_CloseHandle)(hash);
    }
    ECCSIGNATUREBLOB sig;
    // Filled again with 0xCC so the check below proves that the signer writes the padding of r and
    // s.
    std::memset(&sig, 0xCC, sizeof(sig));
    ASSERT_EQ(SKF(SKF_ECCSignData)(c, e.data(), 32, &sig), SAR_OK);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(sig.r[i] | sig.s[i], 0) << "leading bytes zeroed";
    EXPECT_EQ(SKF(SKF_ECCVerify)(dev_, &pub, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(SKF(SKF_ExtECCVerify)(dev_, &pub, e.data(), 32, &sig), SAR_OK);
    // A single flipped bit of e makes verification fail with SAR_FAIL, not with an error about the
    // parameters.
    e[0] ^= 1;
    EXPECT_EQ(SKF(SKF_ECCVerify)(dev_, &pub, e.data(), 32, &sig), SAR_FAIL);
    // The input must be exactly 32 bytes: both 31 and 33 are refused.
    EXPECT_EQ(SKF(SKF_ECCSignData)(c, e.data(), 31, &sig), SAR_INDATALENERR);
    Bytes longer = e;
    longer.push_back(0);
    EXPECT_EQ(SKF(SKF_ECCSignData)(c, longer.data(), 33, &sig), SAR_INDATALENERR);
    // A device handle where a container is expected, and the reverse, both give
    // SAR_INVALIDHANDLEERR.
    EXPECT_EQ(SKF(SKF_ECCSignData)(dev_, e.data(), 32, &sig), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(SKF(SKF_ECCVerify)(c, &pub, e.data(), 32, &sig), SAR_INVALIDHANDLEERR);
#ifdef KV_HAVE_OPENSSL
    // Restores e and signs again, so OpenSSL checks a fresh signature over the message, hashing it
    // with its own Z and SM3.
    e[0] ^= 1;
    ASSERT_EQ(SKF(SKF_ECCSignData)(c, e.data(), 32, &sig), SAR_OK);
    EVP_PKEY* key = OsslSm2(pub);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(OsslVerifySm2Message(key, id, msg, sig));
    EVP_PKEY_free(key);
#endif
    // An RSA container refuses the SM2 road and the reverse.
    HCONTAINER r = Container("RSA");
    BYTE out[256];
    ULONG outLen = sizeof(out);
    // The RSA container has no key. The simulator answers SAR_INDATALENERR both for RSA signing in
    // an SM2 container and for SM2 signing in a container without an SM2 key.
    EXPECT_EQ(SKF(SKF_RSASignData)(c, e.data(), 32, out, &outLen), SAR_INDATALENERR);
    EXPECT_EQ(SKF(SKF_ECCSignData)(r, e.data(), 32, &sig), SAR_INDATALENERR);
    SKF(SKF_CloseContainer)(r);
    SKF(SKF_CloseContainer)(c);
}

TEST_F(KeysTest, RsaSignatureOnTheTokenVerifiesEverywhere) {
    PREPARE(OpenOneApp());
    HCONTAINER c = Container("RSA");
    RSAPUBLICKEYBLOB pub{};
    // A 1024-bit pair, whose public blob is checked below.
    REQUIRE_SUPPORTED(SKF(SKF_GenRSAKeyPair)(c, 1024, &pub), "SKF_GenRSAKeyPair");
    EXPECT_EQ(pub.AlgID, SGD_RSA);
    EXPECT_EQ(pub.BitLen, 1024u);
    // Right-alignment: a 1024-bit modulus leaves the first 128 bytes of the 256-byte field zero.
    for (int i = 0; i < 128; ++i) ASSERT_EQ(pub.Modulus[i], 0);
    EXPECT_EQ(Bytes(pub.PublicExponent, pub.PublicExponent + 4), (Bytes{0, 1, 0, 1}));
    RSAPUBLICKEYBLOB small{};
    // A 512-bit key is refused.
    EXPECT_EQ(SKF(SKF_GenRSAKeyPair)(c, 512, &small), SAR_INVALIDPARAMERR);

    // DigestInfo of SHA-256 and a digest: 51 bytes.
    Bytes data = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes digest = Sm3({'x'});
    data.insert(data.end(), digest.begin(), digest.end());
    ULONG len = 0;
    // A null output buffer asks only for the length, 128 bytes for this modulus.
    ASSERT_EQ(SKF(SKF_RSASignData)(c, data.data(), ULONG(data.size()), nullptr, &len), SAR_OK);
    ASSERT_EQ(len, 128u);
    Bytes sig(len);
    // With one byte too few the call fails and writes the needed 128 back to len, so the retry
    // below can use len as it stands.
    len = 127;
    EXPECT_EQ(SKF(SKF_RSASignData)(c, data.data(), ULONG(data.size()), sig.data(), &len),
              SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 128u);
    ASSERT_EQ(SKF(SKF_RSASignData)(c, data.data(), ULONG(data.size()), sig.data(), &len), SAR_OK);
    EXPECT_EQ(SKF(SKF_RSAVerify)(dev_, &pub, data.data(), ULONG(data.size()), sig.data(), len),
              SAR_OK);
    Bytes other = data;
    other.back() ^= 1;
    EXPECT_EQ(SKF(SKF_RSAVerify)(dev_, &pub, other.data(), ULONG(other.size()), sig.data(), len),
              SAR_FAIL);
    // Slicing at 19 drops the prefix and leaves the 32 digest bytes.
    Bytes tail(data.begin() + 19, data.end());  // the digest alone is only the block's end
    EXPECT_EQ(SKF(SKF_RSAVerify)(dev_, &pub, tail.data(), ULONG(tail.size()), sig.data(), len),
              SAR_FAIL);
    // A signature one byte short fails verification.
    EXPECT_EQ(SKF(SKF_RSAVerify)(dev_, &pub, data.data(), ULONG(data.size()), sig.data(), len - 1),
              SAR_FAIL);
    // 117 bytes fit a 1024-bit key, 118 do not.
    Bytes most(117, 0x42);
    // PKCS #1 v1.5 needs at least 11 bytes of overhead, so a 128-byte block takes at most 117 data
    // bytes.
    EXPECT_EQ(SKF(SKF_RSASignData)(c, most.data(), 117, sig.data(), &len), SAR_OK);
    most.push_back(0x42);
    EXPECT_EQ(SKF(SKF_RSASignData)(c, most.data(), 118, sig.data(), &len), SAR_INDATALENERR);
    // Zero-length input is a parameter error, not a length error.
    EXPECT_EQ(SKF(SKF_RSASignData)(c, most.data(), 0, sig.data(), &len), SAR_INVALIDPARAMERR);
#ifdef KV_HAVE_OPENSSL
    // sig was last overwritten by the 117-byte signature, so data is signed again before OpenSSL
    // checks it.
    ASSERT_EQ(SKF(SKF_RSASignData)(c, data.data(), ULONG(data.size()), sig.data(), &len), SAR_OK);
    EVP_PKEY* key = OsslRsa(pub);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(OsslVerifyRsaRaw(key, data, sig));
    EVP_PKEY_free(key);
#endif
    SKF(SKF_CloseContainer)(c);
}

TEST_F(KeysTest, DecryptionOfWhatOpenSslEnciphered) {
    PREPARE(OpenOneApp());
    HCONTAINER r = Container("RSA");
    RSAPUBLICKEYBLOB rsa{};
    REQUIRE_SUPPORTED(SKF(SKF_GenRSAKeyPair)(r, 0x80000400u, &rsa), "SKF_GenRSAKeyPair");
    ULONG type = 0;
    // After generation the container reports the RSA type.
    ASSERT_EQ(SKF(SKF_GetContainerType)(r, &type), SAR_OK);
    EXPECT_EQ(type, CONTAINER_TYPE_RSA);
    HCONTAINER s = Container("SM2");
    ECCPUBLICKEYBLOB sm2{};
    // SGD_SM2_3 gives this container only the exchange pair, which the later kind-2 refusal relies
    // on.
    ASSERT_EQ(SKF(SKF_GenECCKeyPair)(s, SGD_SM2_3, &sm2), SAR_OK);

    const Bytes secret = {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'};
    Bytes out(256);
    ULONG len = 0;
    // Length answers without the token.
    Bytes junk(128, 1);
    // The length is checked before any token work: 100 bytes is not the 128-byte block size and is
    // refused. With 128 bytes and a null output the call returns SAR_OK and 128 without
    // decrypting.
    EXPECT_EQ(SKF(SKFEX_RSADecrypt)(r, junk.data(), 100, nullptr, &len, 1), SAR_INDATALENERR);
    ASSERT_EQ(SKF(SKFEX_RSADecrypt)(r, junk.data(), 128, nullptr, &len, 1), SAR_OK);
    EXPECT_EQ(len, 128u);
    // Only an exchange key: the signature key is absent.
    len = out.size();
    EXPECT_EQ(SKF(SKFEX_RSADecrypt)(r, junk.data(), 128, out.data(), &len, 2), SAR_INDATALENERR);
#ifdef KV_HAVE_OPENSSL
    EVP_PKEY* rk = OsslRsa(rsa);
    Bytes rc = OsslEncrypt(rk, secret, true);
    EVP_PKEY_free(rk);
    ASSERT_EQ(rc.size(), 128u);
    len = 0;
    // Unlike the SKFEX call, a null output here returns SAR_BUFFER_TOO_SMALL together with the
    // plaintext length, 10 for "plain text".
    ASSERT_EQ(SKF(SKF_RSADecrypt)(r, rc.data(), 128, nullptr, &len), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, secret.size());
    len = out.size();
    ASSERT_EQ(SKF(SKF_RSADecrypt)(r, rc.data(), 128, out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), secret);
    len = out.size();
    // The private-key operation returns the whole 128-byte decrypted block without removing the
    // padding.
    ASSERT_EQ(SKF(SKF_RSAPrvKeyDecrypt)(r, rc.data(), 128, out.data(), &len), SAR_OK);
    EXPECT_EQ(len, 128u) << "the raw block";

    EVP_PKEY* sk = OsslSm2(sm2);
    Bytes der = OsslEncrypt(sk, secret, false);
    EVP_PKEY_free(sk);
    // OpenSSL's DER cipher text is converted to the blob layout that the SKF calls take.
    std::vector<uint8_t> blob = Sm2DerToBlob(der);
    ASSERT_FALSE(blob.empty());
    auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    len = 0;
    // For SM2 a null output is an OK length query (10 bytes), not SAR_BUFFER_TOO_SMALL as with
    // RSA.
    ASSERT_EQ(SKF(SKF_ECCDecrypt)(s, cb, nullptr, &len), SAR_OK);
    EXPECT_EQ(len, secret.size());
    len = out.size();
    ASSERT_EQ(SKF(SKF_ECCDecrypt)(s, cb, out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), secret);
    len = out.size();
    // Kind 1 chooses the exchange key, which holds the SM2_3 pair generated above.
    ASSERT_EQ(SKF(SKF_PrvKeyDecrypt)(s, 1, cb, out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), secret);
    // No signature pair: the signature key (kind 2) is refused.
    EXPECT_EQ(SKF(SKF_PrvKeyDecrypt)(s, 2, cb, out.data(), &len), SAR_INDATALENERR);
#endif
    // A cipher text longer than the token command carries.
    std::vector<uint8_t> longBlob = CipherRoom(161);
    // Only CipherLen is set; the rest of the blob stays zero, so the refusal comes from the length
    // alone.
    reinterpret_cast<ECCCIPHERBLOB*>(longBlob.data())->CipherLen = 161;
    len = out.size();
    EXPECT_EQ(
        SKF(SKF_ECCDecrypt)(s, reinterpret_cast<ECCCIPHERBLOB*>(longBlob.data()), out.data(), &len),
        SAR_INDATALENERR);
    SKF(SKF_CloseContainer)(r);
    SKF(SKF_CloseContainer)(s);
}

// Raw blocks encrypted with the container's public key and opened by
// SKF_RSADecrypt with its type-2 unpadding.
TEST_F(KeysTest, UnpaddingTable) {
    PREPARE(OpenOneApp());
    HCONTAINER r = Container("RSA");
    RSAPUBLICKEYBLOB pub{};
    REQUIRE_SUPPORTED(SKF(SKF_GenRSAKeyPair)(r, 0x80000400u, &pub), "SKF_GenRSAKeyPair");
    // Builds a 128-byte block: byte 0 is zero, byte 1 is the type, then ps filler bytes of 0x5C,
    // an optional zero separator at index 2 + ps, and 0x5C message bytes up to the end. With ps
    // 100 the separator is at 102 and the message is bytes 103..127, 25 bytes; with ps 8 it is 117
    // bytes.
    auto block = [](std::size_t ps, BYTE type, bool separator) {
        Bytes b(128, 0x5C);
        b[0] = 0;
        b[1] = type;
        if (separator) b[2 + ps] = 0;
        return b;
    };
    struct Case {
        const char* what;
        Bytes b;
        ULONG rv;
        ULONG msgLen;
    };
    // Seven filler bytes fall below the eight that type-2 padding needs. A type-1 block is refused
    // even with a valid separator. Without a separator no zero byte follows the filler at all.
    const std::vector<Case> cases = {
        {"00 02 PS 00 M", block(100, 2, true), SAR_OK, 25},
        {"eight padding bytes", block(8, 2, true), SAR_OK, 117},
        {"seven padding bytes", block(7, 2, true), SAR_RSADECERR, 0},
        {"signature block", block(100, 1, true), SAR_RSADECERR, 0},
        {"no separator", block(0, 2, false), SAR_RSADECERR, 0},
    };
    for (const auto& c : cases) {
        Bytes enc(128);
        ULONG len = 128;
        // The raw public-key operation encrypts the block without padding; its leading zero byte
        // keeps it below the modulus.
        ASSERT_EQ(SKF(SKF_ExtRSAPubKeyOperation)(dev_, &pub, const_cast<BYTE*>(c.b.data()), 128,
                                                 enc.data(), &len),
                  SAR_OK);
        Bytes out(128);
        len = 128;
        EXPECT_EQ(SKF(SKF_RSADecrypt)(r, enc.data(), 128, out.data(), &len), c.rv) << c.what;
        // The message length is checked only for the cases that should succeed.
        if (c.rv == SAR_OK) {
            EXPECT_EQ(len, c.msgLen) << c.what;
        }
    }
    SKF(SKF_CloseContainer)(r);
}

TEST_F(KeysTest, SessionKeysExportedUnderRsaAndSm2AreRecovered) {
    PREPARE(OpenOneApp());
    HCONTAINER r = Container("RSA");
    RSAPUBLICKEYBLOB rsa{};
    // Key pair whose modulus makes the 256-byte wrapped keys below.
    REQUIRE_SUPPORTED(SKF(SKF_GenRSAKeyPair)(r, 0x80000800u, &rsa), "SKF_GenRSAKeyPair");
    HCONTAINER s = Container("SM2");
    ECCPUBLICKEYBLOB sm2{};
    ASSERT_EQ(SKF(SKF_GenECCKeyPair)(s, SGD_SM2_3, &sm2), SAR_OK);

    struct Alg {
        ULONG id;
        ULONG keyLen;
    };
    // Each algorithm is paired with its key length in bytes, which the decrypted session key must
    // have.
    for (Alg a : {Alg{SGD_SM4_ECB, 16}, Alg{SGD_DES_ECB, 8}, Alg{SGD_DES3_3KEY_ECB, 24},
                  Alg{SGD_AES256_ECB, 32}}) {
        SCOPED_TRACE(a.id);
        // Under RSA: a length query makes no key.
        ULONG len = 0;
        HANDLE key = nullptr;
        // The length query answers 256, the modulus size, and creates no key handle.
        ASSERT_EQ(SKF(SKF_RSAExportSessionKey)(r, a.id, &rsa, nullptr, &len, &key), SAR_OK);
        EXPECT_EQ(len, 256u);
        EXPECT_EQ(key, nullptr);
        Bytes wrapped(256);
        // One byte short gives SAR_NO_ROOM and leaves len at 255, unlike the signing call, which
        // writes the needed size back.
        len = 255;
        EXPECT_EQ(SKF(SKF_RSAExportSessionKey)(r, a.id, &rsa, wrapped.data(), &len, &key),
                  SAR_NO_ROOM);
        EXPECT_EQ(len, 255u);
        len = 256;
        // The key is wrapped under the container's own public key, so SKF_RSADecrypt in the same
        // container can unwrap it.
        ASSERT_EQ(SKF(SKF_RSAExportSessionKey)(r, a.id, &rsa, wrapped.data(), &len, &key), SAR_OK);
        ASSERT_NE(key, nullptr);
        Bytes plain(256);
        ULONG plainLen = 256;
        ASSERT_EQ(SKF(SKF_RSADecrypt)(r, wrapped.data(), 256, plain.data(), &plainLen), SAR_OK);
        EXPECT_EQ(plainLen, a.keyLen) << "the key has its algorithm's length";
        Bytes viaRsa(plain.begin(), plain.begin() + plainLen);

        // The same key again by handle, under SM2.
        std::vector<uint8_t> room = CipherRoom(64);
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
        // The same session key exported again by handle, now under SM2; its cipher length equals
        // the key length, and decrypting it must give the bytes the RSA path gave.
        ASSERT_EQ(SKF(SKF_ECCExportSessionKeyByHandle)(key, &sm2, blob), SAR_OK);
        EXPECT_EQ(blob->CipherLen, a.keyLen);
        plainLen = 256;
        ASSERT_EQ(SKF(SKF_ECCDecrypt)(s, blob, plain.data(), &plainLen), SAR_OK);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), viaRsa);
        // And by handle under RSA.
        len = 256;
        // Exported by handle under RSA once more; the unwrapped bytes must again match.
        ASSERT_EQ(SKF(SKF_RSAExportSessionKeyByHandle)(key, &rsa, wrapped.data(), &len), SAR_OK);
        plainLen = 256;
        ASSERT_EQ(SKF(SKF_RSADecrypt)(r, wrapped.data(), 256, plain.data(), &plainLen), SAR_OK);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + plainLen), viaRsa);
        SKF(SKF_CloseHandle)(key);

        // A new key under SM2.
        HANDLE k2 = nullptr;
        // A new key is made under SM2, so only its length can be checked, not its bytes.
        ASSERT_EQ(SKF(SKF_ECCExportSessionKey)(s, a.id, &sm2, blob, &k2), SAR_OK);
        EXPECT_EQ(blob->CipherLen, a.keyLen);
        plainLen = 256;
        ASSERT_EQ(SKF(SKF_ECCDecrypt)(s, blob, plain.data(), &plainLen), SAR_OK);
        EXPECT_EQ(plainLen, a.keyLen);
        SKF(SKF_CloseHandle)(k2);
    }
    // A container handle is no session key.
    std::vector<uint8_t> room = CipherRoom(64);
    // A container handle passed as the session key is refused.
    EXPECT_EQ(SKF(SKF_ECCExportSessionKeyByHandle)(r, &sm2,
                                                   reinterpret_cast<ECCCIPHERBLOB*>(room.data())),
              SAR_INVALIDHANDLEERR);
    SKF(SKF_CloseContainer)(r);
    SKF(SKF_CloseContainer)(s);
}

TEST_F(KeysTest, EnvelopedImportOfSm2Pairs) {
    PREPARE(OpenOneApp());
    HCONTAINER c = Container("ENV");
    ECCPUBLICKEYBLOB sign{};
    // No signature pair yet: nothing can unwrap an envelope.
    std::vector<uint8_t> envRoom(sizeof(ENVELOPEDKEYBLOB) + 32, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envRoom.data());
    // Only the fields needed to reach the key lookup are set; with no signature pair the import
    // stops at SAR_KEYNOTFOUNTERR.
    env->ECCCipherBlob.CipherLen = 16;
    env->ulSymmAlgID = SGD_SM4_ECB;
    ULONG rv = SKF(SKF_ImportECCKeyPair)(c, env);
    EXPECT_EQ(rv, SAR_KEYNOTFOUNTERR);
    // The signature pair that later envelopes are wrapped for.
    REQUIRE_SUPPORTED(SKF(SKF_GenECCKeyPair)(c, SGD_SM2_1, &sign), "SKF_GenECCKeyPair");

    // The pair to install, made in software; d enciphered with SM4 under a
    // key that is SM2-encrypted for the container's signature key.
    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
    PREPARE(SoftSm2Pair(&pub, &pri));
    const Bytes sym = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // Rebuilds the shared envelope in place on each call, changing only the wrapped key.
    auto envelope = [&](const Bytes& wrappedKey) {
        Envelope(env, sign, sym, wrappedKey, pub, pri);
    };
    // A wrapped key of 20 bytes is no symmetric key.
    PREPARE(envelope(Bytes(20, 7)));
    EXPECT_EQ(SKF(SKF_ImportECCKeyPair)(c, env), SAR_INDATAERR);
    ULONG len = sizeof(ECCPUBLICKEYBLOB);
    ECCPUBLICKEYBLOB none{};
    EXPECT_EQ(SKF(SKF_ExportPublicKey)(c, FALSE, reinterpret_cast<BYTE*>(&none), &len),
              SAR_NOTEXPORTERR);

    // With sym itself wrapped, the unwrapped key matches the one that enciphered d, and the import
    // succeeds.
    PREPARE(envelope(sym));
    ASSERT_EQ(SKF(SKF_ImportECCKeyPair)(c, env), SAR_OK);
    ECCPUBLICKEYBLOB ex = EccPub(c, FALSE);
    EXPECT_EQ(std::memcmp(&ex, &pub, sizeof(pub)), 0);
    // The installed exchange key decrypts what its public key enciphered.
    Bytes msg = {'k', 'e', 'y'};
    // Room for the 3-byte message with spare cipher space.
    std::vector<uint8_t> room = CipherRoom(16);
    auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(room.data());
    ASSERT_EQ(SKF(SKF_ExtECCEncrypt)(dev_, &pub, msg.data(), 3, cb), SAR_OK);
    Bytes out(16);
    len = 16;
    ASSERT_EQ(SKF(SKF_ECCDecrypt)(c, cb, out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), msg);
    // The signature pair is untouched.
    ECCPUBLICKEYBLOB stillSign = EccPub(c, TRUE);
    EXPECT_EQ(std::memcmp(&stillSign, &sign, sizeof(sign)), 0);

    // SKF_ImportSignKeyPairOn sends one import to the signature pair.
    ASSERT_EQ(SKF(SKF_ImportSignKeyPairOn)(c), SAR_OK);
    ASSERT_EQ(SKF(SKF_ImportECCKeyPair)(c, env), SAR_OK);
    ECCPUBLICKEYBLOB newSign = EccPub(c, TRUE);
    EXPECT_EQ(std::memcmp(&newSign, &pub, sizeof(pub)), 0);
    // Any 32 bytes will do as the digest here; no Z is involved, since the signature is checked by
    // the same SKF verification.
    Bytes e = Sm3(msg);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF(SKF_ECCSignData)(c, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(SKF(SKF_ECCVerify)(dev_, &pub, e.data(), 32, &sig), SAR_OK);
    SKF(SKF_CloseContainer)(c);
}

// The key that wraps one signature-pair import into an empty signature
// pair (the suite's own SKFEX_GenImportWrapKey): the record does not count
// it (no handle lists it), the import with the switch on unwraps with it and
// the imported key is then the pair's, on every handle. A wrapping key let
// go (ulAlgId 0), or ended by a failed import, wraps nothing more; over a
// counted signature key none is made and the key stays.
TEST_F(KeysTest, ASignatureImportIntoAnEmptyPairWrapsUnderAnUncountedKey) {
    // The test needs the suite's extension export and stops if it cannot be resolved.
    ASSERT_NE(::skftest::Resolve("SKFEX_GenImportWrapKey"), nullptr);
    PREPARE(OpenOneApp());
    std::string name = "WRAP";
    HCONTAINER c = Container(name);
    ECCPUBLICKEYBLOB wrap{};
    // One byte short gives SAR_BUFFER_TOO_SMALL and reports the full blob size.
    ULONG wrapLen = sizeof(wrap) - 1;
    EXPECT_EQ(
        SKF(SKFEX_GenImportWrapKey)(c, SGD_SM2_1, 256, reinterpret_cast<BYTE*>(&wrap), &wrapLen),
        SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(wrapLen, sizeof(wrap));
    // SGD_SM2_3 is refused for a wrapping key.
    EXPECT_EQ(
        SKF(SKFEX_GenImportWrapKey)(c, SGD_SM2_3, 256, reinterpret_cast<BYTE*>(&wrap), &wrapLen),
        SAR_INVALIDPARAMERR);
    REQUIRE_SUPPORTED(
        SKF(SKFEX_GenImportWrapKey)(c, SGD_SM2_1, 256, reinterpret_cast<BYTE*>(&wrap), &wrapLen),
        "SKFEX_GenImportWrapKey");
    EXPECT_EQ(wrapLen, sizeof(wrap));
    HCONTAINER other = nullptr;
    ASSERT_EQ(SKF(SKF_OpenContainer)(app_, name.data(), &other), SAR_OK);
    // Neither the creating handle nor a second handle to the container sees a signature key; the
    // message is printed only if that check fails.
    for (HCONTAINER h : {c, other}) {
        ECCPUBLICKEYBLOB none{};
        ULONG len = sizeof(none);
        EXPECT_EQ(SKF(SKF_ExportPublicKey)(h, TRUE, reinterpret_cast<BYTE*>(&none), &len),
                  SAR_NOTEXPORTERR)
            << "the wrapping key is listed as the signature key";
    }
    SKF(SKF_CloseContainer)(other);

    ECCPUBLICKEYBLOB pub{};
    ECCPRIVATEKEYBLOB pri{};
    PREPARE(SoftSm2Pair(&pub, &pri));
    std::vector<uint8_t> envRoom(sizeof(ENVELOPEDKEYBLOB) + 32, 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envRoom.data());
    const Bytes sym = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    env->ECCCipherBlob.CipherLen = 16;
    // sym serves both as the SM4 key for d and as the wrapped key, so a correct unwrap can decrypt
    // d.
    PREPARE(Envelope(env, wrap, sym, sym, pub, pri));
    // Without the switch the import goes to the exchange pair, which the
    // signature key unwraps: there is none, and the wrapping key is gone.
    EXPECT_EQ(SKF(SKF_ImportECCKeyPair)(c, env), SAR_KEYNOTFOUNTERR);
    ASSERT_EQ(SKF(SKF_ImportSignKeyPairOn)(c), SAR_OK);
    // Even with the switch on, the failed import above ended the wrapping key, so nothing can
    // unwrap this envelope.
    EXPECT_EQ(SKF(SKF_ImportECCKeyPair)(c, env), SAR_KEYNOTFOUNTERR);
    // A wrapping key let go before the import wraps nothing either.
    REQUIRE_SUPPORTED(
        SKF(SKFEX_GenImportWrapKey)(c, SGD_SM2_1, 256, reinterpret_cast<BYTE*>(&wrap), &wrapLen),
        "SKFEX_GenImportWrapKey");
    // Algorithm 0 with null buffers lets the new wrapping key go; the envelope is then rebuilt for
    // that released key.
    ASSERT_EQ(SKF(SKFEX_GenImportWrapKey)(c, 0, 0, nullptr, nullptr), SAR_OK);
    PREPARE(Envelope(env, wrap, sym, sym, pub, pri));
    ASSERT_EQ(SKF(SKF_ImportSignKeyPairOn)(c), SAR_OK);
    EXPECT_EQ(SKF(SKF_ImportECCKeyPair)(c, env), SAR_KEYNOTFOUNTERR);

    REQUIRE_SUPPORTED(
        SKF(SKFEX_GenImportWrapKey)(c, SGD_SM2_1, 256, reinterpret_cast<BYTE*>(&wrap), &wrapLen),
        "SKFEX_GenImportWrapKey");
    // A fresh wrapping key and a fresh envelope for it; this import succeeds and the key becomes
    // the signature pair.
    PREPARE(Envelope(env, wrap, sym, sym, pub, pri));
    ASSERT_EQ(SKF(SKF_ImportSignKeyPairOn)(c), SAR_OK);
    ASSERT_EQ(SKF(SKF_ImportECCKeyPair)(c, env), SAR_OK);
    ECCPUBLICKEYBLOB own = EccPub(c, TRUE);
    EXPECT_EQ(std::memcmp(&own, &pub, sizeof(pub)), 0);
    // A handle opened after the import lists the same key and signs with it.
    ASSERT_EQ(SKF(SKF_OpenContainer)(app_, name.data(), &other), SAR_OK);
    ECCPUBLICKEYBLOB listed = EccPub(other, TRUE);
    EXPECT_EQ(std::memcmp(&listed, &pub, sizeof(pub)), 0);
    const Bytes e = Sm3(sym);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF(SKF_ECCSignData)(other, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    EXPECT_EQ(SKF(SKF_ECCVerify)(dev_, &pub, const_cast<BYTE*>(e.data()), 32, &sig), SAR_OK);
    SKF(SKF_CloseContainer)(other);

    ECCPUBLICKEYBLOB again{};
    ULONG againLen = sizeof(again);
    // With a counted signature key present, asking for a wrapping key fails, and the existing key
    // is kept.
    EXPECT_EQ(
        SKF(SKFEX_GenImportWrapKey)(c, SGD_SM2_1, 256, reinterpret_cast<BYTE*>(&again), &againLen),
        SAR_FAIL);
    ECCPUBLICKEYBLOB still = EccPub(c, TRUE);
    EXPECT_EQ(std::memcmp(&still, &pub, sizeof(pub)), 0);
    SKF(SKF_CloseContainer)(c);
}

// SKF_ImportSignKeyPairOn chooses the target of the next import and nothing
// else: a generation after it, with no import, makes the signature pair as
// any generation does, into an empty pair and over a key. Another process
// finds the container's type, exports the returned public key as the
// signature key and signs with it; the signature verifies under that key.
TEST_F(KeysTest, AGenerationAfterTheImportSwitchMakesTheSignaturePair) {
    const struct {
        const char* name;
        bool sm2;
        bool overAKey;
    } cases[] = {{"RSA, empty pair", false, false},
                 {"RSA, over a key", false, true},
                 {"SM2, empty pair", true, false},
                 {"SM2, over a key", true, true}};
    PREPARE(OpenOneApp());
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // Each case gets its own container name, for example "GENSK" for SM2 over a key.
        std::string name = std::string("GEN") + (t.sm2 ? "S" : "R") + (t.overAKey ? "K" : "E");
        HCONTAINER c = Container(name);
        // The pair generated: its public-key blob as the generation answers it.
        auto generate = [&](Bytes* blob) -> ULONG {
            if (t.sm2) {
                ECCPUBLICKEYBLOB b{};
                const ULONG rv = SKF(SKF_GenECCKeyPair)(c, SGD_SM2_1, &b);
                blob->assign(reinterpret_cast<BYTE*>(&b), reinterpret_cast<BYTE*>(&b) + sizeof b);
                return rv;
            }
            RSAPUBLICKEYBLOB b{};
            const ULONG rv = SKF(SKF_GenRSAKeyPair)(c, 1024, &b);
            blob->assign(reinterpret_cast<BYTE*>(&b), reinterpret_cast<BYTE*>(&b) + sizeof b);
            return rv;
        };
        Bytes old, made;
        // In the over-a-key cases a signature pair is generated first, without the switch.
        if (t.overAKey) {
            ASSERT_EQ(generate(&old), SAR_OK);
        }
        ASSERT_EQ(SKF(SKF_ImportSignKeyPairOn)(c), SAR_OK);
        ASSERT_EQ(generate(&made), SAR_OK);
        // old is empty in the empty-pair cases; in the others the new key must differ from the
        // first.
        EXPECT_NE(made, old);
        // Closed here so that the child process opens the container through its own connection.
        SKF(SKF_CloseContainer)(c);

        // Exit codes: 0 the pair is the returned key and signs; 1 the
        // container's type; 2 the exported key; 3 the signature; 10.. set-up.
        const int code = kv_test::InChild([&]() -> int {
            std::string serial = kv::testdata::kPersonalisedSerial, app = "REVA-Zuzivezudiz";
            std::string pin = SuiteSettings_Get().factoryUserPin, cn = name;
            DEVHANDLE d = nullptr;
            HAPPLICATION a = nullptr;
            HCONTAINER h = nullptr;
            ULONG retry = 0, type = 0;
            if (SKF(SKF_ConnectDev)(serial.data(), &d) != SAR_OK) return 10;
            if (SKF(SKF_OpenApplication)(d, app.data(), &a) != SAR_OK) return 11;
            if (SKF(SKF_VerifyPIN)(a, USER_TYPE, pin.data(), &retry) != SAR_OK) return 12;
            if (SKF(SKF_OpenContainer)(a, cn.data(), &h) != SAR_OK) return 13;
            // The simulator reports type 2 for SM2 and 1 for RSA.
            if (SKF(SKF_GetContainerType)(h, &type) != SAR_OK || type != (t.sm2 ? 2u : 1u))
                return 1;
            // The buffer is sized to the blob that was generated, and the export must match it
            // byte for byte.
            Bytes exported(made.size());
            ULONG len = ULONG(exported.size());
            if (SKF(SKF_ExportPublicKey)(h, TRUE, exported.data(), &len) != SAR_OK ||
                exported != made)
                return 2;
            Bytes digest = Sm3({'g', 'e', 'n'});
            if (t.sm2) {
                ECCSIGNATUREBLOB sig{};
                auto* key = reinterpret_cast<ECCPUBLICKEYBLOB*>(made.data());
                return SKF(SKF_ECCSignData)(h, digest.data(), 32, &sig) == SAR_OK &&
                               SKF(SKF_ECCVerify)(d, key, digest.data(), 32, &sig) == SAR_OK
                           ? 0
                           : 3;
            }
            Bytes sig(256);
            ULONG sigLen = ULONG(sig.size());
            auto* key = reinterpret_cast<RSAPUBLICKEYBLOB*>(made.data());
            // The 32-byte digest is signed as raw data under RSA and checked with the returned
            // public key.
            return SKF(SKF_RSASignData)(h, digest.data(), 32, sig.data(), &sigLen) == SAR_OK &&
                           SKF(SKF_RSAVerify)(d, key, digest.data(), 32, sig.data(), sigLen) ==
                               SAR_OK
                       ? 0
                       : 3;
        });
        EXPECT_EQ(code, 0);
    }
}

#ifdef KV_HAVE_OPENSSL
// The private key as DER, padded with zero bytes to whole SM4 blocks.
Bytes RsaKeyDer(EVP_PKEY* key) {
    // For example, a 609-byte DER encoding is padded to 624 bytes, 39 whole SM4 blocks.
    unsigned char* der = nullptr;
    int n = i2d_PrivateKey(key, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    out.resize((out.size() + 15) / 16 * 16, 0);
    return out;
}

TEST_F(KeysTest, EnvelopedImportOfRsaPairs) {
    PREPARE(OpenOneApp());
    HCONTAINER c = Container("RENV");
    RSAPUBLICKEYBLOB sign{};
    REQUIRE_SUPPORTED(SKF(SKF_GenRSAKeyPair)(c, 1024, &sign), "SKF_GenRSAKeyPair");
    EVP_PKEY* signKey = OsslRsa(sign);

    // Generates a pair in OpenSSL and encrypts its padded DER with SM4-ECB under the last 16 bytes
    // of sym. The whole of sym is wrapped with PKCS #1 under the container's signature key before
    // the import. It returns the status and the pair, which the caller frees.
    auto importPair = [&](unsigned bits, unsigned exponent, const Bytes& sym) {
        EVP_PKEY_CTX* g = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
        EVP_PKEY* pair = nullptr;
        BIGNUM* e = BN_new();
        BN_set_word(e, exponent);
        EXPECT_EQ(EVP_PKEY_keygen_init(g), 1);
        EVP_PKEY_CTX_set_rsa_keygen_bits(g, int(bits));
        EVP_PKEY_CTX_set1_rsa_keygen_pubexp(g, e);
        EXPECT_EQ(EVP_PKEY_keygen(g, &pair), 1);
        BN_free(e);
        EVP_PKEY_CTX_free(g);
        Bytes der = RsaKeyDer(pair);
        uint32_t rk[32];
        sm4_key_schedule(rk, sym.data() + sym.size() - 16, 0);
        Bytes enc(der.size());
        for (std::size_t i = 0; i < der.size(); i += 16)
            sm4_crypt_block(der.data() + i, enc.data() + i, rk);
        Bytes wrapped = OsslEncrypt(signKey, sym, true);
        ULONG rv = SKF(SKF_ImportRSAKeyPair)(c, SGD_SM4_ECB, wrapped.data(), ULONG(wrapped.size()),
                                             enc.data(), ULONG(enc.size()));
        return std::make_pair(rv, pair);
    };
    const Bytes sym(16, 0x3C);
    Bytes block(128, 0x11);
    // A 15-byte wrapped key is refused by its length before any unwrapping.
    EXPECT_EQ(SKF(SKF_ImportRSAKeyPair)(c, SGD_SM4_ECB, block.data(), 15, block.data(), 128),
              SAR_INDATALENERR);
    // Exponent 3 and a 1536-bit key would be stored unusable: refused.
    auto [rv3, k3] = importPair(1024, 3, sym);
    EXPECT_EQ(rv3, SAR_FAIL);
    EVP_PKEY_free(k3);
    auto [rv1536, k1536] = importPair(1536, 65537, sym);
    EXPECT_EQ(rv1536, SAR_FAIL);
    EVP_PKEY_free(k1536);
    // Neither refused import left an exchange key behind.
    ULONG len = sizeof(RSAPUBLICKEYBLOB);
    RSAPUBLICKEYBLOB none{};
    EXPECT_EQ(SKF(SKF_ExportPublicKey)(c, FALSE, reinterpret_cast<BYTE*>(&none), &len),
              SAR_NOTEXPORTERR);

    // A 32-byte unwrapped key with SM4: its last 16 bytes are the key.
    Bytes sym32(16, 0xA5);
    sym32.insert(sym32.end(), sym.begin(), sym.end());
    // With sym32 only its second half, 16 bytes of 0x3C, is the SM4 key.
    auto [rv, pair] = importPair(1024, 65537, sym32);
    ASSERT_EQ(rv, SAR_OK);
    RSAPUBLICKEYBLOB ex{};
    len = sizeof(ex);
    ASSERT_EQ(SKF(SKF_ExportPublicKey)(c, FALSE, reinterpret_cast<BYTE*>(&ex), &len), SAR_OK);
    // OpenSSL's modulus, padded to 128 bytes, must equal the tail of the exported exchange blob.
    BIGNUM* n = nullptr;
    EVP_PKEY_get_bn_param(pair, OSSL_PKEY_PARAM_RSA_N, &n);
    Bytes modulus(128);
    BN_bn2binpad(n, modulus.data(), 128);
    BN_free(n);
    EXPECT_EQ(Tail(ex.Modulus, 256, 128), modulus);
    Bytes secret = {'r', 's', 'a'};
    // Enciphered with the generated pair and deciphered by the imported key in the container.
    Bytes rc = OsslEncrypt(pair, secret, true);
    Bytes out(128);
    len = 128;
    ASSERT_EQ(SKF(SKF_RSADecrypt)(c, rc.data(), 128, out.data(), &len), SAR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + len), secret);
    EVP_PKEY_free(pair);
    EVP_PKEY_free(signKey);
    SKF(SKF_CloseContainer)(c);
}
#endif

TEST_F(KeysTest, MultiApplicationPinGateAndKeyChoice) {
    PREPARE(OpenMultiApp());
    HCONTAINER c = Container("K");
    ECCPUBLICKEYBLOB ex{};
    // Only an exchange pair is generated (SGD_SM2_3).
    REQUIRE_SUPPORTED(SKF(SKF_GenECCKeyPair)(c, SGD_SM2_3, &ex), "SKF_GenECCKeyPair");
    // Only an exchange key: signatures use it, and the signature public key
    // asked for is the exchange one.
    Bytes e = Sm3({'m'});
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF(SKF_ECCSignData)(c, e.data(), 32, &sig), SAR_OK);
    EXPECT_EQ(SKF(SKF_ECCVerify)(dev_, &ex, e.data(), 32, &sig), SAR_OK);
    ECCPUBLICKEYBLOB asSign = EccPub(c, TRUE);
    EXPECT_EQ(std::memcmp(&asSign, &ex, sizeof(ex)), 0);
    SKF(SKF_CloseContainer)(c);

    // A handle without a verified PIN signs nothing.
    HAPPLICATION fresh = OpenApp("APP1");
    extraApps_.push_back(fresh);
    HCONTAINER h = nullptr;
    std::string k = "K";
    ASSERT_EQ(SKF(SKF_OpenContainer)(fresh, k.data(), &h), SAR_OK);
    // Signing and generation both need the PIN on this handle.
    EXPECT_EQ(SKF(SKF_ECCSignData)(h, e.data(), 32, &sig), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(SKF(SKF_GenECCKeyPair)(h, SGD_SM2_1, &ex), SAR_USER_NOT_LOGGED_IN);
    ULONG len = sizeof(ex);
    EXPECT_EQ(SKF(SKF_ExportPublicKey)(h, FALSE, reinterpret_cast<BYTE*>(&ex), &len), SAR_OK)
        << "no PIN needed";
    SKF(SKF_CloseContainer)(h);
}

}  // namespace
}  // namespace skftest
