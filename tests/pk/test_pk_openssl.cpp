// Differential tests against OpenSSL 3 libcrypto, used here only as an
// independent implementation: RSA raw operations and keys in both
// directions, DER keys written by OpenSSL, SM2 signatures and ciphertexts in
// both directions, and the SM2 key derivation function.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/sm3.h"
#include "common/pk/der.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "pk_test_util.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// These deleters let unique_ptr free each libcrypto object on every exit path, including the early
// returns of ASSERT macros.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads big-endian bytes into a new BIGNUM. Leading zero bytes from fixed-width fields do not
// change the value.
Bn BnFrom(const std::uint8_t* p, std::size_t n) {
    return Bn(BN_bin2bn(p, static_cast<int>(n), nullptr));
}

// Fetches the named key parameter and writes it big-endian, left-padded with zeros to exactly
// `len` bytes. BN_bn2binpad returns -1 when the value does not fit, which the assertion reports.
void PutBn(const EVP_PKEY* pkey, const char* name, std::uint8_t* field, int len) {
    BIGNUM* bn = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1) << name;
    ASSERT_GT(BN_bn2binpad(bn, field, len), 0) << name;
    BN_free(bn);
}

// Fills the fixed-width fields: the modulus and both exponents take 256 bytes, the prime-sized
// values 128. A 1024-bit modulus therefore sits in the last 128 bytes of its field. The memset
// zeroes the padding and any other bytes, so whole-struct memcmp comparisons later see only the
// key values.
void RsaFromOpenSsl(const EVP_PKEY* pkey, unsigned bits, RsaPrivateKey* priv, RsaPublicKey* pub) {
    std::memset(priv, 0, sizeof *priv);
    priv->bits = bits;
    PutBn(pkey, OSSL_PKEY_PARAM_RSA_N, priv->modulus, 256);
    PutBn(pkey, OSSL_PKEY_PARAM_RSA_E, priv->publicExponent, 256);
    PutBn(pkey, OSSL_PKEY_PARAM_RSA_D, priv->privateExponent, 256);
    PutBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, priv->prime1, 128);
    PutBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, priv->prime2, 128);
    PutBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, priv->prime1Exponent, 128);
    PutBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, priv->prime2Exponent, 128);
    PutBn(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv->coefficient, 128);
    pub->bits = bits;
    std::memcpy(pub->modulus, priv->modulus, 256);
    std::memcpy(pub->exponent, priv->publicExponent, 256);
}

// `keep` holds every BIGNUM alive until OSSL_PARAM_BLD_to_param, because the builder reads the
// pushed BIGNUMs only at that call. The results of fromdata are not checked here; a failure leaves
// `pkey` null, and callers ASSERT_TRUE on the returned key.
Pkey RsaToOpenSsl(const RsaPrivateKey& k) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<Bn> keep;
    auto push = [&](const char* name, const std::uint8_t* p, std::size_t n) {
        keep.push_back(BnFrom(p, n));
        OSSL_PARAM_BLD_push_BN(bld, name, keep.back().get());
    };
    push(OSSL_PKEY_PARAM_RSA_N, k.modulus, 256);
    push(OSSL_PKEY_PARAM_RSA_E, k.publicExponent, 256);
    push(OSSL_PKEY_PARAM_RSA_D, k.privateExponent, 256);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, k.prime1, 128);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, k.prime2, 128);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, k.prime1Exponent, 128);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, k.prime2Exponent, 128);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, k.coefficient, 128);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(pkey);
}

// Raw RSA with OpenSSL (no padding).
Bytes OpenSslRaw(EVP_PKEY* pkey, bool priv, const Bytes& in) {
    // With no padding, `priv` selects the private operation x^d mod n through decrypt, and
    // otherwise the public operation x^e mod n through encrypt. The output is sized like the
    // input, which callers make exactly the modulus length.
    Ctx ctx(EVP_PKEY_CTX_new(pkey, nullptr));
    Bytes out(in.size());
    size_t len = out.size();
    if (priv) {
        EXPECT_EQ(EVP_PKEY_decrypt_init(ctx.get()), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
        EXPECT_EQ(EVP_PKEY_decrypt(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    } else {
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
        EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, in.data(), in.size()), 1);
    }
    out.resize(len);
    return out;
}

// Clearing the top two bits bounds the first byte by 0x3F, so an input of `n` bytes is below any
// `n`-byte modulus whose top bit is set. For example, a first byte of 0xFF becomes 0x3F.
Bytes RandomBelowTop(std::size_t n) {
    Bytes b = pktest::RandomBytes(n);
    b[0] &= 0x3F;  // below any modulus with its top bit set
    return b;
}

}  // namespace

// Each random x is fed to both our operations as if it were a plaintext and a ciphertext. Both
// outputs must equal OpenSSL's raw result on the same key.
TEST(PkOpenSslRsa, OpenSslKeysWorkInOurs) {
    for (unsigned bits : {1024u, 2048u}) {
        Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
        ASSERT_TRUE(pkey);
        RsaPrivateKey priv;
        RsaPublicKey pub;
        RsaFromOpenSsl(pkey.get(), bits, &priv, &pub);
        // OpenSSL's field order puts the larger prime first only by chance;
        // the CRT works either way.
        for (int i = 0; i < 6; ++i) {
            Bytes x = RandomBelowTop(bits / 8);
            std::uint8_t out[256];
            std::uint32_t len = 0;
            ASSERT_EQ(soft_RSA_PublicEncrypt(out, &len, x.data(), x.size(), &pub), 0u);
            EXPECT_EQ(Bytes(out, out + len), OpenSslRaw(pkey.get(), false, x)) << bits;
            ASSERT_EQ(soft_RSA_PrivateDecrypt(out, &len, x.data(), x.size(), &priv), 0u);
            EXPECT_EQ(Bytes(out, out + len), OpenSslRaw(pkey.get(), true, x)) << bits;
        }
    }
}

// OpenSSL's keys carry d modulo lambda(n): their primes are found from n, e
// and d alone, and the CRT operation then agrees with OpenSSL's.
TEST(PkOpenSslRsa, PrimesOfOpenSslKeysFromModulusAndExponents) {
    for (unsigned bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
        ASSERT_TRUE(pkey);
        RsaPrivateKey full, bare;
        RsaPublicKey pub;
        RsaFromOpenSsl(pkey.get(), bits, &full, &pub);
        bare = full;
        // Clears the five prime-sized fields from prime1 onward (both primes and the three CRT
        // values). This relies on their contiguous layout, leaving only n, e and d.
        std::memset(bare.prime1, 0, 5 * RSA_MAX_PRIME_LEN);
        ASSERT_EQ(RSA_RecoverPrimes(&bare), 0u);
        // The primes may be recovered in either order, so the comparison follows whichever order
        // came out.
        const bool sameOrder = std::memcmp(bare.prime1, full.prime1, RSA_MAX_PRIME_LEN) == 0;
        EXPECT_EQ(
            0, std::memcmp(bare.prime1, sameOrder ? full.prime1 : full.prime2, RSA_MAX_PRIME_LEN));
        EXPECT_EQ(
            0, std::memcmp(bare.prime2, sameOrder ? full.prime2 : full.prime1, RSA_MAX_PRIME_LEN));
        Bytes x = RandomBelowTop(bits / 8);
        std::uint8_t out[256];
        std::uint32_t len = 0;
        // The recovered CRT key must decrypt exactly as OpenSSL does with its complete key.
        ASSERT_EQ(soft_RSA_PrivateDecrypt(out, &len, x.data(), x.size(), &bare), 0u);
        EXPECT_EQ(Bytes(out, out + len), OpenSslRaw(pkey.get(), true, x));
    }
}

// Our 1024-bit key goes into OpenSSL. OpenSSL checks it, then both implementations must agree in
// both directions.
TEST(PkOpenSslRsa, OurKeysWorkInOpenSsl) {
    RsaPublicKey pub;
    RsaPrivateKey priv;
    ASSERT_EQ(RSA_GenerateKey(1024, &pub, &priv), 0u);
    Pkey pkey = RsaToOpenSsl(priv);
    ASSERT_TRUE(pkey);
    // OpenSSL's own check of the key pair (primes, d, CRT values).
    Ctx check(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    EXPECT_EQ(EVP_PKEY_pairwise_check(check.get()), 1);
    EXPECT_EQ(EVP_PKEY_private_check(check.get()), 1);
    for (int i = 0; i < 4; ++i) {
        Bytes x = RandomBelowTop(128);
        std::uint8_t out[256];
        std::uint32_t len = 0;
        ASSERT_EQ(soft_RSA_PrivateDecrypt(out, &len, x.data(), x.size(), &priv), 0u);
        EXPECT_EQ(Bytes(out, out + len), OpenSslRaw(pkey.get(), true, x));
        ASSERT_EQ(soft_RSA_PublicEncrypt(out, &len, x.data(), x.size(), &pub), 0u);
        EXPECT_EQ(Bytes(out, out + len), OpenSslRaw(pkey.get(), false, x));
    }
}

TEST(PkOpenSslRsa, DerKeysWrittenByOpenSsl) {
    Pkey pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    ASSERT_TRUE(pkey);
    // PKCS #1 RSAPrivateKey, as the key import receives it.
    unsigned char* der = nullptr;
    // i2d_PrivateKey allocates `der` itself when the pointer is null; the buffer must be released
    // with OPENSSL_free.
    int derLen = i2d_PrivateKey(pkey.get(), &der);
    ASSERT_GT(derLen, 0);
    RsaPrivateKey key;
    ASSERT_EQ(DerDecodeRSAKey(der, static_cast<std::uint32_t>(derLen), &key), 0u);
    OPENSSL_free(der);
    EXPECT_EQ(key.bits, 2048u);
    RsaPrivateKey want;
    RsaPublicKey pub;
    RsaFromOpenSsl(pkey.get(), 2048, &want, &pub);
    // The whole struct can be compared because RsaFromOpenSsl zeroes every byte before filling it,
    // and the decoder must match that layout byte for byte.
    EXPECT_EQ(0, std::memcmp(&key, &want, sizeof key));
    // The 2048-bit import form is also the operations' form.
    Bytes x = RandomBelowTop(256);
    std::uint8_t out[256];
    std::uint32_t len;
    ASSERT_EQ(soft_RSA_PrivateDecrypt(out, &len, x.data(), x.size(), &key), 0u);
    EXPECT_EQ(Bytes(out, out + len), OpenSslRaw(pkey.get(), true, x));
}

// ---------------------------------------------------------------------------
// SM2
// ---------------------------------------------------------------------------

namespace {

// Encodes the public point uncompressed as 0x04 || x || y (65 bytes). With `priv` null the key is
// built public-only. `d` outlives the builder's to_param call, which reads it.
Pkey Sm2ToOpenSsl(const Sm2PrivateKey* priv, const Sm2PublicKey& pub) {
    std::uint8_t point[65];
    point[0] = 0x04;
    std::memcpy(point + 1, pub.x, 32);
    std::memcpy(point + 33, pub.y, 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    Bn d;
    if (priv) {
        d = BnFrom(priv->d, 32);
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get());
    }
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &pkey, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(pkey);
}

// Requires the uncompressed 65-byte point and splits it back into x and y. The scalar d comes out
// left-padded to 32 bytes.
void Sm2FromOpenSsl(const EVP_PKEY* pkey, Sm2PrivateKey* priv, Sm2PublicKey* pub) {
    std::uint8_t point[65];
    size_t len = 0;
    ASSERT_EQ(
        EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len),
        1);
    ASSERT_EQ(len, 65u);
    pub->bits = 256;
    std::memcpy(pub->x, point + 1, 32);
    std::memcpy(pub->y, point + 33, 32);
    priv->bits = 256;
    PutBn(pkey, OSSL_PKEY_PARAM_PRIV_KEY, priv->d, 32);
}

// --- minimal DER for the SM2 structures exchanged with OpenSSL ---

void DerLen(Bytes& out, std::size_t n) {
    // Short form below 128, then 0x81 with one byte below 256, otherwise 0x82 with two bytes. For
    // example, 200 gives 81 C8 and 300 gives 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<std::uint8_t>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
}

// Strips leading zero bytes but keeps at least one. It then prefixes 0x00 when the top bit is set,
// so the INTEGER stays non-negative. For example, 00 00 9A followed by 29 more bytes becomes 00 9A
// plus those 29 bytes, 31 content bytes in all.
void DerInt(Bytes& out, const std::uint8_t* v, std::size_t n) {
    while (n > 1 && v[0] == 0) {
        ++v;
        --n;
    }
    Bytes body(v, v + n);
    if (body[0] & 0x80) body.insert(body.begin(), 0x00);
    out.push_back(0x02);
    DerLen(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
}

// Wraps `body` in a SEQUENCE header with a DER length.
Bytes DerSeq(const Bytes& body) {
    Bytes out{0x30};
    DerLen(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Reads one element with the expected tag; returns its contents.
Bytes DerRead(const Bytes& in, std::size_t* pos, std::uint8_t tag) {
    // Needs at least a tag byte and a length byte at `pos`.
    EXPECT_LT(*pos + 2, in.size() + 1);
    EXPECT_EQ(in[*pos], tag);
    std::size_t p = *pos + 1;
    std::size_t len = in[p++];
    // Long form: the low 7 bits count the big-endian length bytes that follow. For example, 82 01
    // 00 gives 256.
    if (len & 0x80) {
        std::size_t nb = len & 0x7F;
        len = 0;
        while (nb--) len = (len << 8) | in[p++];
    }
    // Advancing `pos` past the contents lets successive calls walk sibling elements.
    Bytes v(in.begin() + p, in.begin() + p + len);
    *pos = p + len;
    return v;
}

// Turns INTEGER contents back into a 32-byte big-endian field. A 33-byte value 00 9A… loses its
// sign byte, and a 31-byte value gains one leading zero.
void Fixed32(std::uint8_t* out, const Bytes& v) {
    Bytes t = v;
    while (t.size() > 32 && t[0] == 0) t.erase(t.begin());
    ASSERT_LE(t.size(), 32u);
    std::memset(out, 0, 32);
    std::memcpy(out + 32 - t.size(), t.data(), t.size());
}

// r (the first 32 bytes) and s (the next 32) become SEQUENCE { INTEGER, INTEGER }, the signature
// form OpenSSL's SM2 digest-sign calls produce and take.
Bytes SigToDer(const std::uint8_t sig[64]) {
    Bytes body;
    DerInt(body, sig, 32);
    DerInt(body, sig + 32, 32);
    return DerSeq(body);
}

void SigFromDer(const Bytes& der, std::uint8_t sig[64]) {
    std::size_t pos = 0;
    // `pos` is reset because the next reads walk the SEQUENCE's own contents, not the outer
    // buffer.
    Bytes seq = DerRead(der, &pos, 0x30);
    pos = 0;
    Fixed32(sig, DerRead(seq, &pos, 0x02));
    Fixed32(sig + 32, DerRead(seq, &pos, 0x02));
}

// OpenSSL's SM2 ciphertext: SEQUENCE { x INTEGER, y INTEGER, C3 OCTET
// STRING, C2 OCTET STRING } <-> 04 || x || y || C2 || C3.
Bytes CipherFromDer(const Bytes& der) {
    // C3, the 32-byte hash, comes before C2 in the DER form but goes last in the flat form. The
    // flat result is therefore 65 + |C2| + 32 bytes, one byte of ciphertext per message byte plus
    // 97.
    std::size_t pos = 0;
    Bytes seq = DerRead(der, &pos, 0x30);
    pos = 0;
    Bytes out(65);
    out[0] = 0x04;
    Fixed32(out.data() + 1, DerRead(seq, &pos, 0x02));
    Fixed32(out.data() + 33, DerRead(seq, &pos, 0x02));
    Bytes c3 = DerRead(seq, &pos, 0x04);
    Bytes c2 = DerRead(seq, &pos, 0x04);
    out.insert(out.end(), c2.begin(), c2.end());
    out.insert(out.end(), c3.begin(), c3.end());
    return out;
}

Bytes CipherToDer(const Bytes& c) {
    // The flat form has a 65-byte point in front and a 32-byte C3 at the end, so `l` is the length
    // of C2. For example, a 100-byte message gives 197 bytes, with C2 at [65, 165) and C3 at [165,
    // 197).
    std::size_t l = c.size() - 97;
    Bytes body;
    DerInt(body, c.data() + 1, 32);
    DerInt(body, c.data() + 33, 32);
    body.push_back(0x04);
    DerLen(body, 32);
    body.insert(body.end(), c.end() - 32, c.end());
    body.push_back(0x04);
    DerLen(body, l);
    body.insert(body.end(), c.begin() + 65, c.begin() + 65 + l);
    return DerSeq(body);
}

// Computes e = SM3(Z || msg), with Z from SM2_GetZ over the public key and `id`. SM2_Sign and
// SM2_Verify take this digest, while OpenSSL's digest calls derive it themselves from the ID set
// on the key context.
void Digest(const Sm2PublicKey& pub, const std::string& id, const Bytes& msg, std::uint8_t e[32]) {
    std::uint8_t z[32];
    ASSERT_EQ(SM2_GetZ(&pub, reinterpret_cast<const std::uint8_t*>(id.data()), id.size(), z), 0u);
    Sm3Ctx ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, z, 32);
    sm3_update(&ctx, msg.data(), msg.size());
    sm3_final(&ctx, e);
}

bool OpenSslVerify(EVP_PKEY* pkey, const std::string& id, const Bytes& msg, const Bytes& der) {
    MdCtx md(EVP_MD_CTX_new());
    Ctx pctx(EVP_PKEY_CTX_new(pkey, nullptr));
    // The ID has to be set on the key context before it is attached, so that OpenSSL hashes the
    // same Z as Digest.
    EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    // An init failure returns false rather than asserting, so callers can expect either result.
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey) != 1) return false;
    return EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

Bytes OpenSslSign(EVP_PKEY* pkey, const std::string& id, const Bytes& msg) {
    MdCtx md(EVP_MD_CTX_new());
    Ctx pctx(EVP_PKEY_CTX_new(pkey, nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, EVP_sm3(), nullptr, pkey), 1);
    size_t len = 0;
    // The first call, with a null buffer, only reports the largest signature length. The second
    // writes the signature and may shorten `len`, hence the resize.
    EVP_DigestSign(md.get(), nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &len, msg.data(), msg.size()), 1);
    sig.resize(len);
    return sig;
}

}  // namespace

TEST(PkOpenSslSm2, OurSignaturesVerifyInOpenSslAndConversely) {
    // The empty ID is included, so Z must also be computed over an ID of length zero.
    const std::string ids[] = {"1234567812345678", "", "user@example"};
    for (int k = 0; k < 3; ++k) {
        // Ours: our key, our signature, OpenSSL verifies with the same ID.
        Sm2PrivateKey priv;
        Sm2PublicKey pub;
        ASSERT_EQ(SM2_GenKey(&priv, &pub), 0u);
        Pkey ossl = Sm2ToOpenSsl(&priv, pub);
        ASSERT_TRUE(ossl);
        const std::string& id = ids[k];
        // Messages of 20, 57 and 94 bytes for k = 0, 1, 2.
        Bytes msg = pktest::RandomBytes(20 + 37 * k);
        std::uint8_t e[32], sig[64];
        std::uint32_t len;
        Digest(pub, id, msg, e);
        ASSERT_EQ(SM2_Sign(&priv, e, sig, &len), 0u);
        EXPECT_TRUE(OpenSslVerify(ossl.get(), id, msg, SigToDer(sig))) << k;
        Bytes other = msg;
        // One flipped message bit must make OpenSSL reject our signature.
        other[0] ^= 1;
        EXPECT_FALSE(OpenSslVerify(ossl.get(), id, other, SigToDer(sig))) << k;

        // Theirs: OpenSSL's key and signature, we verify.
        Pkey theirs(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        ASSERT_TRUE(theirs);
        Sm2PrivateKey tpriv;
        Sm2PublicKey tpub;
        Sm2FromOpenSsl(theirs.get(), &tpriv, &tpub);
        Bytes der = OpenSslSign(theirs.get(), id, msg);
        SigFromDer(der, sig);
        Digest(tpub, id, msg, e);
        EXPECT_EQ(SM2_Verify(&tpub, e, sig), 0u) << k;
        e[5] ^= 0x10;
        // A changed digest must give SOFT_ERR_VERIFY specifically, not success or some other
        // error.
        EXPECT_EQ(SM2_Verify(&tpub, e, sig), static_cast<std::uint32_t>(SOFT_ERR_VERIFY)) << k;
        // Their key signs with our code and they verify it.
        Digest(tpub, id, msg, e);
        ASSERT_EQ(SM2_Sign(&tpriv, e, sig, &len), 0u);
        EXPECT_TRUE(OpenSslVerify(theirs.get(), id, msg, SigToDer(sig))) << k;
    }
}

TEST(PkOpenSslSm2, CiphertextsDecryptBothWays) {
    Pkey theirs(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    ASSERT_TRUE(theirs);
    Sm2PrivateKey priv;
    Sm2PublicKey pub;
    Sm2FromOpenSsl(theirs.get(), &priv, &pub);
    // The sizes 31, 32 and 33 sit around the 32-byte SM3 block of the key derivation, so partial
    // and whole blocks are both covered.
    for (std::size_t n : {1u, 31u, 32u, 33u, 100u}) {
        Bytes msg = pktest::RandomBytes(n);
        // OpenSSL encrypts, we decrypt.
        Ctx ectx(EVP_PKEY_CTX_new(theirs.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_encrypt_init(ectx.get()), 1);
        size_t len = 0;
        // A length query only; the call after it writes the DER ciphertext.
        EVP_PKEY_encrypt(ectx.get(), nullptr, &len, msg.data(), msg.size());
        Bytes der(len);
        ASSERT_EQ(EVP_PKEY_encrypt(ectx.get(), der.data(), &len, msg.data(), msg.size()), 1);
        der.resize(len);
        Bytes c = CipherFromDer(der);
        // The flat form adds 97 bytes: a 65-byte point and a 32-byte C3.
        ASSERT_EQ(c.size(), n + 97);
        Bytes out(n);
        std::uint32_t olen = 0;
        ASSERT_EQ(SM2_Dec(&priv, c.data(), c.size(), out.data(), &olen, n), 0u) << n;
        EXPECT_EQ(out, msg) << n;
        // We encrypt, OpenSSL decrypts.
        Bytes ours(n + 97);
        std::uint32_t clen = 0;
        ASSERT_EQ(SM2_Enc(&pub, msg.data(), n, ours.data(), &clen, n + 97), 0u);
        Bytes oder = CipherToDer(ours);
        Ctx dctx(EVP_PKEY_CTX_new(theirs.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_decrypt_init(dctx.get()), 1);
        // A generous buffer; EVP_PKEY_decrypt sets `blen` to the actual plaintext length.
        Bytes back(n + 200);
        size_t blen = back.size();
        ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), back.data(), &blen, oder.data(), oder.size()), 1)
            << n;
        back.resize(blen);
        EXPECT_EQ(back, msg) << n;
    }
}

TEST(PkOpenSslSm2, KeyDerivationMatchesX963WithSm3) {
    for (std::size_t n : {1u, 16u, 32u, 33u, 64u, 95u, 300u}) {
        Bytes z = pktest::RandomBytes(64);
        Bytes ours(n);
        // SM2_KDF takes no input length. The 64 bytes given here match OpenSSL's X9.63 KDF over
        // SM3 with no shared info, across output lengths that end inside, on and past 32-byte
        // blocks.
        SM2_KDF(z.data(), ours.data(), n);
        EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
        ASSERT_NE(kdf, nullptr);
        EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, z.data(), z.size()),
            OSSL_PARAM_construct_end(),
        };
        Bytes theirs(n);
        ASSERT_EQ(EVP_KDF_derive(kctx, theirs.data(), n, params), 1);
        EVP_KDF_CTX_free(kctx);
        EVP_KDF_free(kdf);
        EXPECT_EQ(ours, theirs) << n;
    }
}
