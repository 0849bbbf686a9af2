// The chip operating system's private-key operations, signatures hashed on
// the token, the push-button confirmation, SM2 key agreement and the token
// cipher, driven in-process. Signatures are checked with the software
// public-key routines and, where OpenSSL is present, with OpenSSL too.
#include <gtest/gtest.h>

#include <cstring>

#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"
#include "common/pk/bignum.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "cos_fixture.h"
#include "token_sim/cos.h"
#include "token_sim/standin.h"

#ifdef KV_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "ossl_keys.h"
#endif

using namespace kv::sim;
using namespace kv::sim::test;

namespace {

// The default user ID of GM/T 0009, "1234567812345678".
const Bytes kDefaultId = {'1', '2', '3', '4', '5', '6', '7', '8',
                          '1', '2', '3', '4', '5', '6', '7', '8'};

// [header][Lc][data]
Bytes apdu(const std::string& header, const Bytes& data) {
    Bytes a = hex(header);
    a.push_back(uint8_t(data.size()));
    a.insert(a.end(), data.begin(), data.end());
    return a;
}
Bytes range(const Bytes& b, size_t off, size_t n) {
    return Bytes(b.begin() + long(off), b.begin() + long(off + n));
}
Bytes dataOf(const Bytes& answer) { return Bytes(answer.begin(), answer.end() - 2); }
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes sha256Of(const Bytes& m) {
    Sha256Ctx c;
    sha256_init(&c);
    sha256_update(&c, m.data(), m.size());
    Bytes out(32);
    sha256_final(out.data(), &c);
    return out;
}

#ifdef KV_HAVE_OPENSSL
// Verifies a signature over the message with OpenSSL's own hashing
// (RSA: PKCS #1 v1.5; SM2: SM3 with Z over the given ID).
bool opensslVerify(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, Bytes sig,
                   const Bytes* sm2Id = nullptr) {
    if (!key) return false;
    if (sm2Id) {
        ECDSA_SIG* s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr),
                       BN_bin2bn(sig.data() + 32, 32, nullptr));
        unsigned char* der = nullptr;
        int n = i2d_ECDSA_SIG(s, &der);
        sig.assign(der, der + n);
        OPENSSL_free(der);
        ECDSA_SIG_free(s);
    }
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (sm2Id) EVP_PKEY_CTX_set1_id(pctx, sm2Id->data(), sm2Id->size());
    EVP_MD_CTX_set_pkey_ctx(m, pctx);
    bool ok = EVP_DigestVerifyInit(m, nullptr, md, nullptr, key) == 1 &&
              EVP_DigestVerify(m, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}
#endif

class KeyCommandsTest : public TokenCommandsTest {
protected:
    void SetUp() override {
        personalise();
        loginUser();
    }
    uint16_t status(const Bytes& a) { return statusOf(a); }

    Bytes rsaModulus(uint8_t idx) {
        return Bytes(state.file(kTypeRsaPublic, idx)->parts['n'].begin(),
                     state.file(kTypeRsaPublic, idx)->parts['n'].end());
    }
    RsaPublicKey rsaPublic(uint8_t idx) {
        Bytes n = rsaModulus(idx);
        RsaPublicKey pk{};
        pk.bits = uint32_t(n.size() * 8);
        std::memcpy(pk.modulus + RSA_MAX_LEN - n.size(), n.data(), n.size());
        pk.exponent[RSA_MAX_LEN - 3] = 1;
        pk.exponent[RSA_MAX_LEN - 1] = 1;
        return pk;
    }
    Bytes rsaPublicOp(uint8_t idx, const Bytes& in) {
        RsaPublicKey pk = rsaPublic(idx);
        Bytes out(in.size());
        uint32_t len = 0;
        EXPECT_EQ(soft_RSA_PublicEncrypt(out.data(), &len, in.data(), uint32_t(in.size()), &pk),
                  0u);
        return out;
    }
    Sm2PublicKey sm2Public(uint8_t idx) {
        TokenFile* f = state.file(kTypeSm2Public, idx);
        Sm2PublicKey pk{256, {}, {}};
        std::memcpy(pk.x, f->parts['x'].data(), 32);
        std::memcpy(pk.y, f->parts['y'].data(), 32);
        return pk;
    }
    Bytes sm2PublicBytes(uint8_t idx) {
        Sm2PublicKey pk = sm2Public(idx);
        return cat(Bytes(pk.x, pk.x + 32), Bytes(pk.y, pk.y + 32));
    }
    // e = SM3(Z || M) with the key's own Z.
    Bytes sm2Digest(uint8_t idx, const Bytes& id, const Bytes& m) {
        Sm2PublicKey pk = sm2Public(idx);
        uint8_t z[32];
        EXPECT_EQ(SM2_GetZ(&pk, id.data(), uint32_t(id.size()), z), 0u);
        Bytes e(32);
        sm3_digest(cat(Bytes(z, z + 32), m).data(), 32 + m.size(), e.data());
        return e;
    }

    // The raw private operation on a k-byte block, as the host sends it.
    Bytes rsaRaw(const Bytes& block) {
        const size_t k = block.size();
        EXPECT_EQ(status(send(apdu("B0 38 00 00", range(block, 0, 128)))), 0x9000);
        if (k == 256) {
            EXPECT_EQ(status(send(apdu("B0 38 00 80", range(block, 128, 128)))), 0x9000);
        }
        EXPECT_EQ(run("B0 38 01 00 00"), "90 00");
        Bytes out = send(hex("B0 38 02 00 80"));
        EXPECT_EQ(status(out), 0x9000);
        Bytes result = dataOf(out);
        if (k == 256) result = cat(result, dataOf(send(hex("B0 38 02 80 80"))));
        return result;
    }
    // B0 80 / B0 40 / B0 81 / B0 59: start, the message in pieces of 128, finish.
    void sendMessage(uint8_t ins, const Bytes& start, const Bytes& m) {
        char h[16];
        std::snprintf(h, sizeof h, "B0 %02X ", ins);
        ASSERT_EQ(status(send(start)), 0x9000);
        for (size_t off = 0; off < m.size(); off += 128)
            ASSERT_EQ(status(send(apdu(std::string(h) + "01 00",
                                       range(m, off, std::min<size_t>(128, m.size() - off))))),
                      0x9000);
        Bytes finish = hex(std::string(h) + "02 00");
        if (ins == 0x80 || ins == 0x81 || ins == 0x59) finish.push_back(0x00);
        ASSERT_EQ(status(send(finish)), 0x9000);
    }
    Bytes rsaSignOnToken(uint8_t ins, uint8_t hashId, size_t k, const Bytes& m) {
        Bytes start = {0xB0, ins, 0x00, hashId, 0x00};
        sendMessage(ins, start, m);
        Bytes sig = dataOf(send({0xB0, ins, 0x03, 0x00, 0x80}));
        if (k == 256) sig = cat(sig, dataOf(send({0xB0, ins, 0x03, 0x80, 0x80})));
        return sig;
    }
};

// PKCS #1 v1.5 block type 1 or 2 of k bytes around data.
Bytes pkcs1(size_t k, const Bytes& data, uint8_t type) {
    Bytes b(k, 0xFF);
    b[0] = 0;
    b[1] = type;
    if (type == 2)
        for (size_t i = 2; i < k - data.size() - 1; ++i) b[i] = uint8_t(0x11 + i % 200);
    b[k - data.size() - 1] = 0;
    std::copy(data.begin(), data.end(), b.end() - long(data.size()));
    return b;
}

TEST_F(KeyCommandsTest, RsaPrivateOperationSignsAndDecrypts) {
    ASSERT_EQ(run("B0 34 00 00 04 00 01 00 01"), "90 00");  // 1024 bits in 03 00 / 02 00
    ASSERT_EQ(run("B0 34 01 01 04 00 01 00 01"), "90 00");  // 2048 bits in 03 01 / 02 01
    for (uint8_t idx : {0, 1}) {
        SCOPED_TRACE(int(idx));
        const size_t k = idx == 0 ? 128 : 256;
        char sel[32];
        std::snprintf(sel, sizeof sel, "B0 A4 03 %02X 00", idx);
        ASSERT_EQ(run(sel), "90 00");
        // A signature block made by the host opens with the public key.
        Bytes block = pkcs1(k, bytesOf("data to be signed by the token"), 1);
        Bytes sig = rsaRaw(block);
        ASSERT_EQ(sig.size(), k);
        EXPECT_EQ(rsaPublicOp(idx, sig), block);
        // Data enciphered in software comes back as its padded block.
        Bytes secret = bytesOf("session key 0123");
        Bytes padded = pkcs1(k, secret, 2);
        EXPECT_EQ(rsaRaw(rsaPublicOp(idx, padded)), padded);
        // A block not below the modulus is refused.
        EXPECT_EQ(status(send(apdu("B0 38 00 00", Bytes(128, 0xFF)))), 0x9000);
        if (k == 256) {
            EXPECT_EQ(status(send(apdu("B0 38 00 80", Bytes(128, 0xFF)))), 0x9000);
        }
        EXPECT_EQ(run("B0 38 01 00 00"), "6A 80");
        EXPECT_EQ(run("B0 38 02 00 80"), "69 85");  // no result
    }
    struct Case {
        const char* apdu;
        const char* answer;
    } cases[] = {
        {"B0 38 03 00 00", "6A 86"},
        {"B0 38 01 01 00", "6A 86"},
        {"B0 38 01 00 00", "69 85"},  // nothing loaded
        {"B0 38 00 F0 20 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 "
         "00 00",
         "6A 84"},  // beyond the 2048-bit block
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.apdu), c.answer) << c.apdu;
}

// The clear leaves nothing of an operation under way: not a private-key
// result waiting to be read, not an SM2 decryption's, not a signature being
// hashed, not the cipher's set-up or its output (another user's commands
// come after it through the service).
TEST_F(KeyCommandsTest, TheClearDropsEveryOperationUnderWay) {
    ASSERT_EQ(run("B0 34 00 00 04 00 01 00 01"), "90 00");
    ASSERT_EQ(run("B0 50 00 00"), "90 00");
    const Bytes block = pkcs1(128, bytesOf("data to be signed by the token"), 1);
    auto clearAndVerify = [&] {
        ASSERT_EQ(run("B0 99 00 00"), "90 00");
        ASSERT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
    };
    // RSA: computed, not yet read.
    ASSERT_EQ(run("B0 A4 03 00 00"), "90 00");
    ASSERT_EQ(status(send(apdu("B0 38 00 00", block))), 0x9000);
    ASSERT_EQ(run("B0 38 01 00 00"), "90 00");
    clearAndVerify();
    EXPECT_EQ(run("B0 38 02 00 80"), "69 85");
    EXPECT_EQ(run("B0 38 01 00 00"), "69 85");  // nor its operand
    // SM2 decryption: its plain text waiting.
    ASSERT_EQ(run("B0 A4 12 00 00"), "90 00");
    Sm2PublicKey pk = sm2Public(0);
    const Bytes plain = bytesOf("sixteen bytes!!!");
    Bytes c(plain.size() + 97);
    uint32_t clen = 0;
    ASSERT_EQ(
        SM2_Enc(&pk, plain.data(), uint32_t(plain.size()), c.data(), &clen, uint32_t(c.size())),
        0u);
    ASSERT_EQ(status(send(apdu("B0 55 00 00", range(c, 1, 32)))), 0x9000);
    ASSERT_EQ(status(send(apdu("B0 55 00 01", range(c, 33, 32)))), 0x9000);
    ASSERT_EQ(status(send(apdu("B0 55 00 02", range(c, 65, plain.size())))), 0x9000);
    ASSERT_EQ(status(send(apdu("B0 55 00 03", range(c, 65 + plain.size(), 32)))), 0x9000);
    ASSERT_EQ(run("B0 55 01 00 00"), "90 00");
    clearAndVerify();
    EXPECT_EQ(run("B0 55 02 00 00"), "69 85");
    // A signature being hashed.
    ASSERT_EQ(run("B0 A4 03 00 00"), "90 00");
    ASSERT_EQ(run("B0 80 00 02 00"), "90 00");
    clearAndVerify();
    EXPECT_EQ(status(send(apdu("B0 80 01 00", bytesOf("more")))), 0x6985);
    // The cipher: its set-up and its output.
    ASSERT_EQ(status(send(apdu("B0 9B 00 01", Bytes(16, 0xAA)))), 0x9000);
    ASSERT_EQ(status(send(apdu("B0 9B 01 00", Bytes(16, 0x33)))), 0x9000);
    clearAndVerify();
    EXPECT_EQ(run("B0 9B 02 00 00"), "69 85");
    EXPECT_EQ(status(send(apdu("B0 9B 01 00", Bytes(16, 0x33)))), 0x6985);
}

TEST_F(KeyCommandsTest, RsaSignaturesHashedOnTheToken) {
    ASSERT_EQ(run("B0 34 00 00 04 00 01 00 01"), "90 00");
    ASSERT_EQ(run("B0 34 01 01 04 00 01 00 01"), "90 00");
    const Bytes sha1Info = hex("3021300906052B0E03021A05000414");
    const Bytes sha256Info = hex("3031300D060960864801650304020105000420");
    const Bytes sm3Info = hex("303030 0C06082A811CCF550183110500 0420");
    Bytes message(300);
    for (size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7);
    Bytes sha1(20), sm3(32);
    {
        Sha1Ctx c;
        sha1_init(&c);
        sha1_update(&c, message.data(), message.size());
        sha1_final(sha1.data(), &c);
        sm3_digest(message.data(), message.size(), sm3.data());
    }
    struct Case {
        uint8_t hashId;
        Bytes digestInfo;
    } cases[] = {{0x00, cat(sha1Info, sha1)},
                 {0x01, cat(sm3Info, sm3)},
                 {0x02, cat(sha256Info, sha256Of(message))},
                 {0x04, cat(sha256Info, sha256Of(message))}};
    for (uint8_t idx : {0, 1}) {
        const size_t k = idx == 0 ? 128 : 256;
        char sel[32];
        std::snprintf(sel, sizeof sel, "B0 A4 03 %02X 00", idx);
        ASSERT_EQ(run(sel), "90 00");
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "key " << int(idx) << " hash " << int(c.hashId));
            Bytes sig = rsaSignOnToken(0x80, c.hashId, k, message);
            ASSERT_EQ(sig.size(), k);
            EXPECT_EQ(rsaPublicOp(idx, sig), pkcs1(k, c.digestInfo, 1));
#ifdef KV_HAVE_OPENSSL
            // OpenSSL's RSA signatures do not take SM3: SHA-1 and SHA-256 only.
            if (c.hashId != 0x01) {
                EVP_PKEY* key = kv_test::OsslRsaPublicKey(rsaModulus(idx));
                EXPECT_TRUE(
                    opensslVerify(key, c.hashId == 0 ? EVP_sha1() : EVP_sha256(), message, sig));
                EVP_PKEY_free(key);
            }
#endif
        }
    }
    // An empty message is signed too; unknown hash identifiers are refused.
    Bytes sig = rsaSignOnToken(0x80, 0x02, 256, {});
    EXPECT_EQ(rsaPublicOp(1, sig), pkcs1(256, cat(sha256Info, sha256Of({})), 1));
    EXPECT_EQ(run("B0 80 00 03 00"), "6A 86");
    EXPECT_EQ(run("B0 80 00 10 00"), "6A 86");
    EXPECT_EQ(run("B0 80 01 00 01 00"), "69 85");  // no signature started
    EXPECT_EQ(run("B0 80 02 00 00"), "69 85");
}

// RSA keys generated on the token keep their primes and CRT values in the
// image; imported keys (n and d only), keys of an older image without the
// primes and keys whose primes cannot be found all sign the same as the key
// itself: checked with the public key and with OpenSSL.
TEST_F(KeyCommandsTest, RsaSignaturesOfGeneratedImportedAndOlderKeys) {
    const Bytes sha256Info = hex("3031300D060960864801650304020105000420");
    const Bytes message = bytesOf("to be signed with the Chinese remainder theorem");
    const Bytes digestInfo = cat(sha256Info, sha256Of(message));
    // Signs on the token with the key in 03 idx and checks the signature.
    auto signAndCheck = [&](uint8_t idx, const Bytes& n) {
        char sel[32];
        std::snprintf(sel, sizeof sel, "B0 A4 03 %02X 00", idx);
        ASSERT_EQ(run(sel), "90 00");
        const size_t k = n.size();
        Bytes sig = rsaSignOnToken(0x80, 0x02, k, message);
        ASSERT_EQ(sig.size(), k);
        RsaPublicKey pk{};
        pk.bits = uint32_t(k * 8);
        std::copy(n.begin(), n.end(), pk.modulus + RSA_MAX_LEN - k);
        pk.exponent[RSA_MAX_LEN - 3] = 1;
        pk.exponent[RSA_MAX_LEN - 1] = 1;
        Bytes back(k);
        uint32_t len = 0;
        ASSERT_EQ(soft_RSA_PublicEncrypt(back.data(), &len, sig.data(), uint32_t(k), &pk), 0u);
        EXPECT_EQ(back, pkcs1(k, digestInfo, 1));
#ifdef KV_HAVE_OPENSSL
        EVP_PKEY* key = kv_test::OsslRsaPublicKey(n);
        EXPECT_TRUE(opensslVerify(key, EVP_sha256(), message, sig));
        EVP_PKEY_free(key);
#endif
    };
    auto part = [&](uint8_t idx, uint8_t name) {
        const TokenFile* f = saved.file(kTypeRsaPrivate, idx);
        auto it = f->parts.find(name);
        return it == f->parts.end() ? Bytes() : Bytes(it->second.begin(), it->second.end());
    };

    // Generated: n, e, d and the primes (larger first) with the CRT values.
    ASSERT_EQ(run("B0 34 01 01 04 00 01 00 01"), "90 00");
    const Bytes n1 = part(1, 'n');
    for (uint8_t name : {'p', 'q', 'P', 'Q', 'c'}) EXPECT_EQ(part(1, name).size(), 128u) << name;
    {
        BnDigit p[16], q[16], pq[32], nn[32];
        BigNum_Decode(p, 16, part(1, 'p').data(), 128);
        BigNum_Decode(q, 16, part(1, 'q').data(), 128);
        BigNum_Mul(pq, p, q, 16);
        BigNum_Decode(nn, 32, n1.data(), 256);
        EXPECT_EQ(BigNum_Cmp(pq, nn, 32), 0);
        EXPECT_GT(BigNum_Cmp(p, q, 16), 0);
    }
    signAndCheck(1, n1);
    // The same key as an older image holds it, without primes, and with
    // wrong primes beside it, served afresh.
    for (uint8_t name : {'p', 'q', 'P', 'Q', 'c'})
        state.file(kTypeRsaPrivate, 1)->parts.erase(name);
    for (bool wrongPrimes : {false, true}) {
        SCOPED_TRACE(wrongPrimes);
        if (wrongPrimes) {
            state.file(kTypeRsaPrivate, 1)->parts['p'] = SecretBytes(128, 0x0F);
            state.file(kTypeRsaPrivate, 1)->parts['q'] = SecretBytes(128, 0x11);
        }
        makeCos();
        loginUser();
        signAndCheck(1, n1);
    }

    // Imported: n and d, from our own generator and (where present) OpenSSL.
    auto import = [&](uint8_t idx, const Bytes& n, const Bytes& d) {
        char sel[32];
        std::snprintf(sel, sizeof sel, "B0 A4 03 %02X 00", idx);
        ASSERT_EQ(run(sel), "90 00");
        const size_t k = n.size();
        ASSERT_EQ(runSecure("B4 31 00 00", k == 256 ? "01 00" : "00 80"), "90 00");
        for (size_t off = 0; off < k; off += 128) {
            ASSERT_EQ(
                hexText(send(wrap("B4 31 01 " + hexText({uint8_t(off)}), range(d, off, 128)))),
                "90 00");
            ASSERT_EQ(
                hexText(send(wrap("B4 31 02 " + hexText({uint8_t(off)}), range(n, off, 128)))),
                "90 00");
        }
        EXPECT_TRUE(part(idx, 'p').empty());
    };
    {
        RsaPublicKey pub;
        RsaPrivateKey priv;
        ASSERT_EQ(RSA_GenerateKey(1024, &pub, &priv), 0u);
        const Bytes n(priv.modulus + 128, priv.modulus + 256),
            d(priv.privateExponent + 128, priv.privateExponent + 256);
        import(0, n, d);
        signAndCheck(0, n);
        // A private exponent that belongs to no public one: no primes are found,
        // and the token computes x^d mod n with the whole exponent.
        Bytes odd = d;
        odd.back() ^= 2;
        import(0, n, odd);
        ASSERT_EQ(run("B0 A4 03 00 00"), "90 00");
        Bytes x = pkcs1(128, bytesOf("whole exponent"), 1);
        RsaPublicKey asExponent{};
        asExponent.bits = 1024;
        std::copy(n.begin(), n.end(), asExponent.modulus + RSA_MAX_LEN - 128);
        std::copy(odd.begin(), odd.end(), asExponent.exponent + RSA_MAX_LEN - 128);
        Bytes want(128);
        uint32_t len = 0;
        ASSERT_EQ(soft_RSA_PublicEncrypt(want.data(), &len, x.data(), 128, &asExponent), 0u);
        EXPECT_EQ(rsaRaw(x), want);
        soft_wipe(&priv, sizeof priv);
    }
#ifdef KV_HAVE_OPENSSL
    {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
        ASSERT_NE(key, nullptr);
        BIGNUM *bn = nullptr, *bd = nullptr;
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &bn), 1);
        ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &bd), 1);
        Bytes n(256), d(256);
        BN_bn2binpad(bn, n.data(), 256);
        BN_bn2binpad(bd, d.data(), 256);
        BN_free(bn);
        BN_clear_free(bd);
        EVP_PKEY_free(key);
        import(1, n, d);
        signAndCheck(1, n);
    }
#endif
}

TEST_F(KeyCommandsTest, Sm2SignatureOfADigestVerifies) {
    ASSERT_EQ(run("B0 50 00 00"), "90 00");
    ASSERT_EQ(run("B0 A4 12 00 00"), "90 00");
    const Bytes m = bytesOf("message");
    Bytes e = sm2Digest(0, kDefaultId, m);
    ASSERT_EQ(status(send(apdu("B0 54 00 00", e))), 0x9000);
    EXPECT_EQ(run("B0 54 02 00 20"), "69 85");  // not signed yet
    ASSERT_EQ(run("B0 54 01 00 00"), "90 00");
    Bytes r = dataOf(send(hex("B0 54 02 00 20")));
    Bytes s = dataOf(send(hex("B0 54 02 01 20")));
    ASSERT_EQ(r.size(), 32u);
    ASSERT_EQ(s.size(), 32u);
    Sm2PublicKey pk = sm2Public(0);
    EXPECT_EQ(SM2_Verify(&pk, e.data(), cat(r, s).data()), 0u);
#ifdef KV_HAVE_OPENSSL
    EVP_PKEY* key = kv_test::OsslSm2PublicKey(sm2PublicBytes(0));
    EXPECT_TRUE(opensslVerify(key, EVP_sm3(), m, cat(r, s), &kDefaultId));
    EVP_PKEY_free(key);
#endif
    struct Case {
        const char* apdu;
        const char* answer;
    } cases[] = {
        {"B0 54 00 00 1F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 00",
         "67 00"},
        {"B0 54 02 02 20", "6A 86"},
        {"B0 54 00 01 00", "6A 86"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.apdu), c.answer) << c.apdu;
}

TEST_F(KeyCommandsTest, Sm2SignatureHashedOnTheTokenVerifies) {
    ASSERT_EQ(run("B0 50 00 01"), "90 00");
    ASSERT_EQ(run("B0 A4 12 01 00"), "90 00");
    for (size_t len : {0u, 1u, 128u, 300u}) {
        SCOPED_TRACE(len);
        Bytes m(len, 0x42);
        sendMessage(0x81, apdu("B0 81 00 00", kDefaultId), m);
        Bytes r = dataOf(send(hex("B0 81 03 00 20")));
        Bytes s = dataOf(send(hex("B0 81 03 01 20")));
        Sm2PublicKey pk = sm2Public(1);
        Bytes e = sm2Digest(1, kDefaultId, m);
        EXPECT_EQ(SM2_Verify(&pk, e.data(), cat(r, s).data()), 0u);
#ifdef KV_HAVE_OPENSSL
        EVP_PKEY* key = kv_test::OsslSm2PublicKey(sm2PublicBytes(1));
        EXPECT_TRUE(opensslVerify(key, EVP_sm3(), m, cat(r, s), &kDefaultId));
        EVP_PKEY_free(key);
#endif
    }
}

TEST_F(KeyCommandsTest, Sm2DecryptionOfDataEncipheredInSoftware) {
    ASSERT_EQ(run("B0 50 00 00"), "90 00");
    ASSERT_EQ(run("B0 A4 12 00 00"), "90 00");
    Sm2PublicKey pk = sm2Public(0);
    for (size_t len : {1u, 16u, 252u}) {
        SCOPED_TRACE(len);
        Bytes plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = uint8_t(i + 3);
        Bytes c(len + 97);
        uint32_t clen = 0;
        ASSERT_EQ(SM2_Enc(&pk, plain.data(), uint32_t(len), c.data(), &clen, uint32_t(c.size())),
                  0u);
        // 04 x1 y1 C2 C3
        Bytes x1 = range(c, 1, 32), y1 = range(c, 33, 32), c2 = range(c, 65, len),
              c3 = range(c, 65 + len, 32);
        // C2 and C3 swapped: the check value does not match; the operands stay.
        ASSERT_EQ(status(send(apdu("B0 55 00 00", x1))), 0x9000);
        ASSERT_EQ(status(send(apdu("B0 55 00 01", y1))), 0x9000);
        ASSERT_EQ(status(send(apdu("B0 55 00 02", c2))), 0x9000);
        ASSERT_EQ(status(send(apdu("B0 55 00 03", Bytes(32, 0x01)))), 0x9000);
        EXPECT_EQ(run("B0 55 01 00 00"), "6A 80");
        ASSERT_EQ(status(send(apdu("B0 55 00 03", c3))), 0x9000);
        ASSERT_EQ(run("B0 55 01 00 00"), "90 00");
        Bytes le = {0xB0, 0x55, 0x02, 0x00, uint8_t(len)};
        Bytes out = send(le);
        EXPECT_EQ(status(out), 0x9000);
        EXPECT_EQ(dataOf(out), plain);
    }
    EXPECT_EQ(run("B0 55 01 00 00"), "69 85");                               // operands used up
    EXPECT_EQ(status(send(apdu("B0 55 00 02", Bytes(253, 0x01)))), 0x6700);  // C2 beyond one answer
    EXPECT_EQ(run("B0 55 00 04 01 00"), "6A 86");
    EXPECT_EQ(run("B0 55 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), "67 00");
}

// The use right (access byte 3) of the private-key file and the selected
// file decide whether a private-key command runs.
TEST_F(KeyCommandsTest, PrivateKeyCommandsNeedTheUseRight) {
    ASSERT_EQ(run("B0 34 00 00 04 00 01 00 01"), "90 00");
    ASSERT_EQ(run("B0 50 00 00"), "90 00");
    const Bytes e(32, 0x11);
    const char* rsa = "B0 A4 03 00 00";
    const char* sm2 = "B0 A4 12 00 00";
    struct Case {
        const char* select;
        const char* wrongSelect;
        Bytes command;
    } cases[] = {
        {rsa, sm2, apdu("B0 38 00 00", Bytes(128, 0x01))},
        {rsa, sm2, hex("B0 80 00 02 00")},
        {rsa, sm2, hex("B0 40 00 02 00")},
        {sm2, rsa, apdu("B0 54 00 00", e)},
        {sm2, rsa, apdu("B0 55 00 00", e)},
        {sm2, rsa, apdu("B0 81 00 00", kDefaultId)},
        {sm2, rsa, apdu("B0 59 00 00", kDefaultId)},
        {sm2, rsa, apdu("B0 5A 00 00", Bytes(96, 0x01))},
    };
    // With the user PIN verified they run.
    for (const auto& c : cases) {
        ASSERT_EQ(run(c.select), "90 00");
        EXPECT_EQ(status(send(c.command)), 0x9000) << hexText(c.command);
    }
    // The wrong kind of file selected: 69 86.
    for (const auto& c : cases) {
        ASSERT_EQ(run(c.wrongSelect), "90 00");
        EXPECT_EQ(status(send(c.command)), 0x6986) << hexText(c.command);
    }
    // Without the PIN: 69 82.
    ASSERT_EQ(run("B0 99 00 00"), "90 00");
    for (const auto& c : cases) {
        ASSERT_EQ(run(c.select), "90 00");
        EXPECT_EQ(status(send(c.command)), 0x6982) << hexText(c.command);
    }
    // A use byte FF: never, PIN or not; a file without a key: 69 85.
    ASSERT_EQ(runSecure("B4 20 00 01", kUserPin), "90 00");
    state.file(kTypeSm2Private, 0)->access[2] = kAccessNever;
    ASSERT_EQ(run("B0 A4 12 00 00"), "90 00");
    EXPECT_EQ(status(send(apdu("B0 54 00 00", e))), 0x6982);
    ASSERT_EQ(run("B0 A4 12 01 00"), "90 00");
    EXPECT_EQ(status(send(apdu("B0 54 00 00", e))), 0x6985);
    ASSERT_EQ(run("B0 A4 03 01 00"), "90 00");
    EXPECT_EQ(status(send(apdu("B0 38 00 00", Bytes(128, 0x01)))), 0x6985);
}

// Push-button confirmation, driven through the button interface of the
// chip operating system (the control socket calls the same).
TEST_F(KeyCommandsTest, ConfirmationPressedRefusedRestartedAborted) {
    ASSERT_EQ(run("B0 50 00 00"), "90 00");
    ASSERT_EQ(run("B0 34 00 00 04 00 01 00 01"), "90 00");
    const Bytes m = bytesOf("<T><D><M>Payee: X</M><M>Amount: 10</M></D></T>");
    auto startSm2 = [&] {
        EXPECT_EQ(run("B0 A4 12 00 00"), "90 00");
        sendMessage(0x59, apdu("B0 59 00 00", kDefaultId), m);
    };

    // Waiting until the press; the display shows the message.
    EXPECT_EQ(cos->confirmationState(), "idle");
    startSm2();
    EXPECT_EQ(cos->confirmationState(), "waiting");
    EXPECT_EQ(cos->shownMessage(), m);
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 05");
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 05");
    cos->pushButton(Button::Restart2);
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 12");
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 05");
    cos->pushButton(Button::Press);
    Bytes r = send(hex("B0 59 03 00 20"));
    ASSERT_EQ(status(r), 0x9000);
    EXPECT_EQ(dataOf(send(hex("B0 59 03 00 20"))), dataOf(r));  // fetched again by the host
    Bytes s = dataOf(send(hex("B0 59 03 01 20")));
    Sm2PublicKey pk = sm2Public(0);
    EXPECT_EQ(SM2_Verify(&pk, sm2Digest(0, kDefaultId, m).data(), cat(dataOf(r), s).data()), 0u);

    // Refused on the token: FF 06 once, then nothing is pending.
    startSm2();
    cos->pushButton(Button::Refuse);
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 06");
    EXPECT_EQ(run("B0 59 03 00 20"), "69 85");

    // The host's abort (GET CHALLENGE between two polls) ends the wait as refused.
    startSm2();
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 05");
    EXPECT_EQ(status(send(hex("B0 84 00 00 08"))), 0x9000);
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 06");

    // The host's cancel after its countdown.
    startSm2();
    EXPECT_EQ(run("B0 59 04 00"), "90 00");
    EXPECT_EQ(run("B0 59 03 00 20"), "69 85");
    EXPECT_EQ(run("B0 59 04 00"), "90 00");  // nothing to cancel: still 90 00

    // A press queued before the confirmation decides it at its first poll;
    // restart codes 1..3.
    cos->pushButton(Button::Restart1);
    cos->pushButton(Button::Restart3);
    cos->pushButton(Button::Press);
    startSm2();
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 11");
    EXPECT_EQ(run("B0 59 03 00 20"), "FF 13");
    EXPECT_EQ(status(send(hex("B0 59 03 00 20"))), 0x9000);

    // RSA: B0 40, two-byte finish, signature by offset.
    cos->setButtonMode(ButtonMode::AutoPress);
    ASSERT_EQ(run("B0 A4 03 00 00"), "90 00");
    Bytes sig = rsaSignOnToken(0x40, 0x02, 128, m);
    EXPECT_EQ(rsaPublicOp(0, sig),
              pkcs1(128, cat(hex("3031300D060960864801650304020105000420"), sha256Of(m)), 1));
    cos->setButtonMode(ButtonMode::AutoRefuse);
    sendMessage(0x40, {0xB0, 0x40, 0x00, 0x00, 0x00}, m);
    EXPECT_EQ(run("B0 40 03 00 80"), "FF 06");

    // Polls before the finish, and a power-cycle drops the queue.
    cos->setButtonMode(ButtonMode::Manual);
    ASSERT_EQ(status(send(hex("B0 40 00 00 00"))), 0x9000);
    EXPECT_EQ(run("B0 40 03 00 80"), "69 85");
    cos->pushButton(Button::Press);
    cos->powerCycle();
    EXPECT_EQ(cos->queuedButtons(), 0u);
    EXPECT_EQ(cos->confirmationState(), "idle");
}

TEST_F(KeyCommandsTest, Sm2KeyAgreementGivesBothPartiesOneKey) {
    ASSERT_EQ(run("B0 50 00 00"), "90 00");  // sponsor's key in 12 00
    ASSERT_EQ(run("B0 50 00 01"), "90 00");  // responder's key in 12 01
    Sm2PrivateKey ta, tb;
    Sm2PublicKey tpa, tpb;
    ASSERT_EQ(SM2_GenKey(&ta, &tpa), 0u);
    ASSERT_EQ(SM2_GenKey(&tb, &tpb), 0u);
    auto temp = [](const Sm2PublicKey& p, const Sm2PrivateKey& d) {
        return cat(cat(Bytes(p.x, p.x + 32), Bytes(p.y, p.y + 32)), Bytes(d.d, d.d + 32));
    };
    auto pub = [](const Sm2PublicKey& p) {
        return cat(Bytes(p.x, p.x + 32), Bytes(p.y, p.y + 32));
    };
    const Bytes idA = bytesOf("ALICE123@YAHOO.COM"), idB = bytesOf("BILL456@YAHOO.COM");
    auto ids = [](const Bytes& own, const Bytes& peer, uint8_t role) {
        Bytes d = {uint8_t(own.size())};
        d = cat(cat(d, own), {uint8_t(peer.size())});
        return cat(cat(d, peer), {0x10, role});
    };
    auto agree = [&](uint8_t idx, const Bytes& tempKey, const Bytes& peerPub, const Bytes& peerTemp,
                     const Bytes& idData) {
        char sel[32];
        std::snprintf(sel, sizeof sel, "B0 A4 12 %02X", idx);
        EXPECT_EQ(run(sel), "90 00");
        EXPECT_EQ(status(send(apdu("B0 5A 00 00", tempKey))), 0x9000);
        EXPECT_EQ(status(send(apdu("B0 5A 00 01", cat(peerPub, peerTemp)))), 0x9000);
        EXPECT_EQ(status(send(apdu("B0 5A 00 02", idData))), 0x9000);
        EXPECT_EQ(run("B0 5A 01 00"), "90 00");
        Bytes k = send(hex("B0 5A 02 00 10"));
        EXPECT_EQ(status(k), 0x9000);
        return dataOf(k);
    };
    Bytes pa = sm2PublicBytes(0), pb = sm2PublicBytes(1);
    Bytes sponsor = agree(0, temp(tpa, ta), pb, pub(tpb), ids(idA, idB, 0));
    Bytes responder = agree(1, temp(tpb, tb), pa, pub(tpa), ids(idB, idA, 1));
    ASSERT_EQ(sponsor.size(), 16u);
    EXPECT_EQ(sponsor, responder);
    EXPECT_NE(sponsor, Bytes(16, 0));
    // Another ID, or the roles taken the wrong way round, give another key.
    EXPECT_NE(agree(0, temp(tpa, ta), pb, pub(tpb), ids(bytesOf("ALICE"), idB, 0)), sponsor);
    EXPECT_NE(agree(0, temp(tpa, ta), pb, pub(tpb), ids(idA, idB, 1)), sponsor);
    // A peer point off the curve, a malformed ID field, no operands.
    ASSERT_EQ(run("B0 A4 12 00"), "90 00");
    EXPECT_EQ(status(send(apdu("B0 5A 00 00", temp(tpa, ta)))), 0x9000);
    EXPECT_EQ(status(send(apdu("B0 5A 00 01", cat(pb, Bytes(64, 0x07))))), 0x9000);
    EXPECT_EQ(status(send(apdu("B0 5A 00 02", ids(idA, idB, 0)))), 0x9000);
    EXPECT_EQ(run("B0 5A 01 00"), "6A 80");
    EXPECT_EQ(status(send(apdu("B0 5A 00 02", hex("05 41 42")))), 0x6A80);
    EXPECT_EQ(status(send(apdu("B0 5A 00 02", cat(ids(idA, idB, 0), {0x00})))), 0x6A80);
    cos->powerCycle();
    loginUser();
    ASSERT_EQ(run("B0 A4 12 00"), "90 00");
    EXPECT_EQ(run("B0 5A 01 00"), "69 85");
    EXPECT_EQ(run("B0 5A 02 00 10"), "69 85");
}

// --- Token cipher ------------------------------------------------------------

class TokenCipherTest : public TokenCommandsTest {
protected:
    // Set-up, then the data in pieces of at most 128 bytes; returns the output.
    Bytes runCipher(uint8_t mode, const Bytes& key, const Bytes& iv, const Bytes& data,
                    size_t piece = 128) {
        Bytes init = {0xB0, 0x9B, 0x00, mode};
        EXPECT_EQ(statusOf(send(apdu(hexText(init), cat(key, iv)))), 0x9000);
        Bytes out;
        for (size_t off = 0; off < data.size(); off += piece) {
            Bytes p = range(data, off, std::min(piece, data.size() - off));
            EXPECT_EQ(statusOf(send(apdu("B0 9B 01 00", p))), 0x9000);
            Bytes a = send(hex("B0 9B 02 00"));
            EXPECT_EQ(statusOf(a), 0x9000);
            out = cat(out, dataOf(a));
        }
        return out;
    }
};

const Bytes kSm4Key = hex("0123456789ABCDEFFEDCBA9876543210");

TEST_F(TokenCipherTest, Sm4KnownAnswersEcbAndCbc) {
    // GB/T 32907: one block, key = plaintext.
    EXPECT_EQ(hexText(runCipher(0x01, kSm4Key, {}, kSm4Key)),
              "68 1E DF 34 D2 06 96 5E 86 B3 E9 4F 53 6E 42 46");
    EXPECT_EQ(runCipher(0x81, kSm4Key, {}, hex("681EDF34D206965E86B3E94F536E4246")), kSm4Key);
    // CBC against the software cipher, across pieces (the token chains).
    Bytes iv = hex("000102030405060708090A0B0C0D0E0F");
    Bytes plain(300 - 300 % 16);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i);
    Sm4Ctx ctx{};
    sm4_key_schedule(ctx.rk, kSm4Key.data(), 0);
    ctx.mode = CIPHER_MODE_CBC;
    ctx.direction = CIPHER_ENCRYPT;
    std::memcpy(ctx.iv, iv.data(), 16);
    Bytes expected(plain.size());
    ASSERT_EQ(sm4_enc(&ctx, plain.data(), plain.size(), expected.data()), 0u);
    Bytes enc = runCipher(0x11, kSm4Key, iv, plain);
    EXPECT_EQ(enc, expected);
    EXPECT_EQ(runCipher(0x11, kSm4Key, iv, plain, 16), expected);
    EXPECT_EQ(runCipher(0x91, kSm4Key, iv, enc), plain);
    EXPECT_EQ(runCipher(0x91, kSm4Key, iv, enc, 32), plain);
    // The host's way: a new set-up after each piece with the last cipher block.
    Bytes stepwise = runCipher(0x11, kSm4Key, iv, range(plain, 0, 128));
    stepwise = cat(stepwise, runCipher(0x11, kSm4Key, range(stepwise, 112, 16),
                                       range(plain, 128, plain.size() - 128)));
    EXPECT_EQ(stepwise, expected);
}

TEST_F(TokenCipherTest, StandInsRoundTripAndAreNotSm4) {
    Bytes iv(16, 0x5C);
    Bytes plain(64);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(0xA0 + i);
    struct Case {
        const char* name;
        uint8_t base;
    } cases[] = {{"SM1 stand-in", 0x00}, {"SM4", 0x01}, {"SSF33 stand-in", 0x04}};
    Bytes outputs[3];
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes ecb = runCipher(c.base, kSm4Key, {}, plain);
        Bytes cbc = runCipher(uint8_t(c.base | 0x10), kSm4Key, iv, plain);
        EXPECT_NE(ecb, plain);
        EXPECT_NE(ecb, cbc);
        EXPECT_EQ(runCipher(uint8_t(c.base | 0x80), kSm4Key, {}, ecb), plain);
        EXPECT_EQ(runCipher(uint8_t(c.base | 0x90), kSm4Key, iv, cbc), plain);
        outputs[i++] = ecb;
    }
    EXPECT_NE(outputs[0], outputs[1]);
    EXPECT_NE(outputs[0], outputs[2]);
    EXPECT_NE(outputs[1], outputs[2]);
    // The stand-ins are SM4 under a key derived with a label naming them.
    uint8_t derived[16];
    tokenCipherKey(TokenCipher::Sm1StandIn, kSm4Key.data(), derived);
    EXPECT_EQ(range(outputs[0], 0, 16),
              runCipher(0x01, Bytes(derived, derived + 16), {}, range(plain, 0, 16)));
}

// One set-up for the whole device: the latest one governs the data commands.
TEST_F(TokenCipherTest, DeviceWideSetUp) {
    Bytes block(16, 0x33);
    Bytes keyA(16, 0xAA), keyB(16, 0xBB);
    Bytes underB = runCipher(0x01, keyB, {}, block);
    ASSERT_EQ(statusOf(send(apdu("B0 9B 00 01", keyA))), 0x9000);
    ASSERT_EQ(statusOf(send(apdu("B0 9B 00 01", keyB))), 0x9000);  // another caller's set-up
    ASSERT_EQ(statusOf(send(apdu("B0 9B 01 00", block))), 0x9000);
    EXPECT_EQ(dataOf(send(hex("B0 9B 02 00"))), underB);
    // A set-up drops an output not yet fetched; each output is fetched once.
    ASSERT_EQ(statusOf(send(apdu("B0 9B 01 00", block))), 0x9000);
    ASSERT_EQ(statusOf(send(apdu("B0 9B 00 01", keyB))), 0x9000);
    EXPECT_EQ(run("B0 9B 02 00"), "69 85");
    // The empty final piece and the final fetch with its length byte.
    EXPECT_EQ(run("B0 9B 01 00 00"), "90 00");
    EXPECT_EQ(run("B0 9B 02 00 00"), "90 00");
    ASSERT_EQ(statusOf(send(apdu("B0 9B 01 00", block))), 0x9000);
    EXPECT_EQ(run("B0 9B 02 00 08"), "6C 10");
    EXPECT_EQ(dataOf(send(hex("B0 9B 02 00 10"))), underB);
    struct Case {
        const char* apdu;
        const char* answer;
    } cases[] = {
        {"B0 9B 01 00 08 00 00 00 00 00 00 00 00", "6A 80"},  // not whole blocks
        {"B0 9B 00 02 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "6A 86"},  // no such cipher
        {"B0 9B 00 40 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "6A 86"},  // older mode code
        {"B0 9B 00 11 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "67 00"},  // CBC without IV
        {"B0 9B 03 00", "6A 86"},
        {"B0 9B 01 01 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "6A 86"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.apdu), c.answer) << c.apdu;
    // The set-up is session state: lost with the power.
    cos->powerCycle();
    EXPECT_EQ(statusOf(send(apdu("B0 9B 01 00", block))), 0x6985);
}

// The version word makes the host choose the newer mode codes (above
// 03 00 00 20, compared byte by byte from the first).
TEST_F(TokenCipherTest, VersionWordSelectsTheNewerModeCodes) {
    state.version = {0x03, 0x01, 0x80, 0x00};
    Bytes v = dataOf(send(hex("B0 62 00 00 04")));
    ASSERT_EQ(v.size(), 4u);
    EXPECT_GT(std::memcmp(v.data(), "\x03\x00\x00\x20", 4), 0);
}

}  // namespace
