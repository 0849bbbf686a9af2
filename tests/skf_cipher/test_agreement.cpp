// The container-based functions of the family: SM2 key agreement on the
// token (both sides agree, and the key is the one of the standard's
// formula, computed here with OpenSSL for the other party), session keys
// generated on the token and imported under a container's exchange key.
#include <cstring>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "skf_env.h"

namespace skfcip {
namespace {

const Bytes kIdA = {'A', 'L', 'I', 'C', 'E', '1', '2', '3', '@',
                    'Y', 'A', 'H', 'O', 'O', '.', 'C', 'O', 'M'};
const Bytes kIdB = {'B', 'I', 'L', 'L', '4', '5', '6', '@', 'Y',
                    'A', 'H', 'O', 'O', '.', 'C', 'O', 'M'};

// A container with an SM2 signature key pair on the one-application token.
class ContainerTest : public SkfTest {
protected:
    void SetUp() override {
        SkfTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_SKF_OK(skf->SKF_OpenApplication(dev, const_cast<char*>(kOneAppName), &app));
        ULONG retry = 0;
        ASSERT_EQ(skf->SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kFactoryUserPin), &retry),
                  SAR_OK);
    }
    void TearDown() override {
        for (auto& [name, con] : cons_) {
            skf->SKF_CloseContainer(con);
            skf->SKF_DeleteContainer(app, NameBuf(name).data());
        }
        if (app) skf->SKF_CloseApplication(app);
        SkfTest::TearDown();
    }
    // A new container (named after the test) with an SM2 signature pair;
    // null, with the test failed, when either cannot be made.
    HCONTAINER Sm2Container(const char* suffix, ECCPUBLICKEYBLOB* pub) {
        HCONTAINER con = MakeContainer(suffix);
        if (con == nullptr) return nullptr;
        const ULONG rv = skf->SKF_GenECCKeyPair(con, SGD_SM2_1, pub);
        EXPECT_EQ(rv, SAR_OK);
        return rv == SAR_OK ? con : nullptr;
    }
    HCONTAINER MakeContainer(const char* suffix) {
        std::string name =
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix;
        name.resize(std::min<std::size_t>(name.size(), 60));
        HCONTAINER con = nullptr;
        const ULONG rv = skf->SKF_CreateContainer(app, NameBuf(name).data(), &con);
        EXPECT_EQ(rv, SAR_OK) << name;
        if (rv != SAR_OK) return nullptr;
        cons_.push_back({name, con});
        return con;
    }
    // The first 16 bytes of the SM4-ECB encryption of a zero block under the key.
    Bytes Probe(HANDLE key) {
        EXPECT_EQ(skf->SKF_EncryptInit(key, Param({}, 0)), SAR_OK);
        Bytes zero(16, 0), out(16);
        ULONG n = 16;
        EXPECT_EQ(skf->SKF_Encrypt(key, zero.data(), 16, out.data(), &n), SAR_OK);
        return out;
    }

    HAPPLICATION app = nullptr;

private:
    // Names in zero-filled room: the library looks for the extended-name
    // fields behind a name's terminator.
    static std::vector<char> NameBuf(const std::string& name) {
        std::vector<char> b(name.begin(), name.end());
        b.resize(name.size() + 160, 0);
        return b;
    }
    std::vector<std::pair<std::string, HCONTAINER>> cons_;
};

#define NEED(con) ASSERT_NE((con), nullptr)

// --- SM2 key exchange of GB/T 32918.3, one party in software -------------------

struct Curve {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
    BN_CTX* ctx = BN_CTX_new();
    ~Curve() {
        BN_CTX_free(ctx);
        EC_GROUP_free(g);
    }
};

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
BnPtr Bn(const uint8_t* b = nullptr, int n = 0) {
    return BnPtr(b ? BN_bin2bn(b, n, nullptr) : BN_new(), BN_free);
}

struct SoftKey {
    Bytes d, x, y;  // 32 bytes each
};

SoftKey NewSoftKey(Curve& c) {
    BnPtr d = Bn();
    BN_rand_range(d.get(), EC_GROUP_get0_order(c.g));
    if (BN_is_zero(d.get())) BN_one(d.get());
    PointPtr p(EC_POINT_new(c.g), EC_POINT_free);
    EC_POINT_mul(c.g, p.get(), d.get(), nullptr, nullptr, c.ctx);
    BnPtr x = Bn(), y = Bn();
    EC_POINT_get_affine_coordinates(c.g, p.get(), x.get(), y.get(), c.ctx);
    SoftKey k{Bytes(32), Bytes(32), Bytes(32)};
    BN_bn2binpad(d.get(), k.d.data(), 32);
    BN_bn2binpad(x.get(), k.x.data(), 32);
    BN_bn2binpad(y.get(), k.y.data(), 32);
    return k;
}

ECCPUBLICKEYBLOB Blob(const Bytes& x, const Bytes& y) {
    ECCPUBLICKEYBLOB b{};
    b.BitLen = 256;
    std::memcpy(b.XCoordinate + 32, x.data(), 32);
    std::memcpy(b.YCoordinate + 32, y.data(), 32);
    return b;
}
Bytes BlobX(const ECCPUBLICKEYBLOB& b) { return Bytes(b.XCoordinate + 32, b.XCoordinate + 64); }
Bytes BlobY(const ECCPUBLICKEYBLOB& b) { return Bytes(b.YCoordinate + 32, b.YCoordinate + 64); }

Bytes Z(const Bytes& id, const Bytes& x, const Bytes& y) {
    Curve c;
    BnPtr p = Bn(), a = Bn(), b = Bn(), gx = Bn(), gy = Bn();
    EC_GROUP_get_curve(c.g, p.get(), a.get(), b.get(), c.ctx);
    EC_POINT_get_affine_coordinates(c.g, EC_GROUP_get0_generator(c.g), gx.get(), gy.get(), c.ctx);
    Bytes m = {static_cast<uint8_t>(id.size() * 8 >> 8), static_cast<uint8_t>(id.size() * 8)};
    m.insert(m.end(), id.begin(), id.end());
    for (BIGNUM* v : {a.get(), b.get(), gx.get(), gy.get()}) {
        Bytes f(32);
        BN_bn2binpad(v, f.data(), 32);
        m.insert(m.end(), f.begin(), f.end());
    }
    m.insert(m.end(), x.begin(), x.end());
    m.insert(m.end(), y.begin(), y.end());
    return OsslDigest("SM3", m);
}

// x̄ = 2^127 + (x mod 2^127).
BnPtr XBar(const Bytes& x) {
    BnPtr v = Bn(x.data(), 32);
    BN_mask_bits(v.get(), 127);
    BN_set_bit(v.get(), 127);
    return v;
}

// The key of the party with static key (d, P) and temporary key (r, R),
// facing the other party's P' and R': U = t (P' + x̄' R'), t = d + x̄ r mod n,
// K = KDF(xU || yU || ZA || ZB), 16 bytes.
Bytes AgreedKey(const SoftKey& own, const SoftKey& ownTemp, const Bytes& peerX, const Bytes& peerY,
                const Bytes& peerTx, const Bytes& peerTy, const Bytes& za, const Bytes& zb) {
    Curve c;
    const BIGNUM* n = EC_GROUP_get0_order(c.g);
    BnPtr t = Bn(), d = Bn(own.d.data(), 32), r = Bn(ownTemp.d.data(), 32);
    BN_mod_mul(t.get(), XBar(ownTemp.x).get(), r.get(), n, c.ctx);
    BN_mod_add(t.get(), t.get(), d.get(), n, c.ctx);
    auto point = [&](const Bytes& x, const Bytes& y) {
        PointPtr p(EC_POINT_new(c.g), EC_POINT_free);
        EC_POINT_set_affine_coordinates(c.g, p.get(), Bn(x.data(), 32).get(),
                                        Bn(y.data(), 32).get(), c.ctx);
        return p;
    };
    PointPtr peer = point(peerX, peerY), peerT = point(peerTx, peerTy);
    PointPtr sum(EC_POINT_new(c.g), EC_POINT_free), u(EC_POINT_new(c.g), EC_POINT_free);
    EC_POINT_mul(c.g, sum.get(), nullptr, peerT.get(), XBar(peerTx).get(), c.ctx);
    EC_POINT_add(c.g, sum.get(), sum.get(), peer.get(), c.ctx);
    EC_POINT_mul(c.g, u.get(), nullptr, sum.get(), t.get(), c.ctx);
    BnPtr ux = Bn(), uy = Bn();
    EC_POINT_get_affine_coordinates(c.g, u.get(), ux.get(), uy.get(), c.ctx);
    Bytes m(64);
    BN_bn2binpad(ux.get(), m.data(), 32);
    BN_bn2binpad(uy.get(), m.data() + 32, 32);
    m.insert(m.end(), za.begin(), za.end());
    m.insert(m.end(), zb.begin(), zb.end());
    m.insert(m.end(), {0, 0, 0, 1});
    const Bytes h = OsslDigest("SM3", m);
    return Bytes(h.begin(), h.begin() + 16);
}

using AgreementTest = ContainerTest;

TEST_F(AgreementTest, BothSidesOnTheTokenAgree) {
    ECCPUBLICKEYBLOB pubA{}, pubB{}, tempA{}, tempB{};
    HCONTAINER a = Sm2Container("A", &pubA);
    NEED(a);
    HCONTAINER b = Sm2Container("B", &pubB);
    NEED(b);
    HANDLE agr = nullptr, keyA = nullptr, keyB = nullptr;
    Bytes idA = kIdA, idB = kIdB;
    ASSERT_SKF_OK(skf->SKF_GenerateAgreementDataWithECC(a, SGD_SM4_ECB, &tempA, idA.data(),
                                                        ULONG(idA.size()), &agr));
    ASSERT_NE(agr, nullptr);
    // The blob returned is a fresh point, BitLen 256, leading bytes zero.
    EXPECT_EQ(tempA.BitLen, 256u);
    EXPECT_EQ(Hex(Bytes(tempA.XCoordinate, tempA.XCoordinate + 32)), std::string(64, '0'));
    ASSERT_EQ(skf->SKF_GenerateAgreementDataAndKeyWithECC(b, SGD_SM4_ECB, &pubA, &tempA, &tempB,
                                                          idB.data(), ULONG(idB.size()), idA.data(),
                                                          ULONG(idA.size()), &keyB),
              SAR_OK);
    // The sponsor's container may be closed before the second call: the
    // agreement handle keeps what it needs.
    ASSERT_EQ(skf->SKF_CloseContainer(a), SAR_OK);
    ASSERT_EQ(skf->SKF_GenerateKeyWithECC(agr, &pubB, &tempB, idB.data(), ULONG(idB.size()), &keyA),
              SAR_OK);
    EXPECT_EQ(Hex(Probe(keyA)), Hex(Probe(keyB)));
    for (HANDLE h : {keyA, keyB, agr}) EXPECT_EQ(skf->SKF_CloseHandle(h), SAR_OK);
}

TEST_F(AgreementTest, KeysMatchTheStandardsFormulaInBothRoles) {
    Curve c;
    ECCPUBLICKEYBLOB pubT{};
    HCONTAINER con = Sm2Container("", &pubT);
    NEED(con);
    const SoftKey soft = NewSoftKey(c), softTemp = NewSoftKey(c);
    ECCPUBLICKEYBLOB softPub = Blob(soft.x, soft.y), softTempPub = Blob(softTemp.x, softTemp.y);
    Bytes idA = kIdA, idB = kIdB;

    // The token sponsors (A), the software responds (B).
    ECCPUBLICKEYBLOB tokenTemp{};
    HANDLE agr = nullptr, key = nullptr;
    ASSERT_SKF_OK(skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &tokenTemp, idA.data(),
                                                        ULONG(idA.size()), &agr));
    ASSERT_EQ(skf->SKF_GenerateKeyWithECC(agr, &softPub, &softTempPub, idB.data(),
                                          ULONG(idB.size()), &key),
              SAR_OK);
    Bytes za = Z(idA, BlobX(pubT), BlobY(pubT)), zb = Z(idB, soft.x, soft.y);
    Bytes expect = AgreedKey(soft, softTemp, BlobX(pubT), BlobY(pubT), BlobX(tokenTemp),
                             BlobY(tokenTemp), za, zb);
    EXPECT_EQ(Hex(Probe(key)), Hex(Ossl("SM4-ECB", expect, {}, false, Bytes(16, 0))));
    skf->SKF_CloseHandle(key);
    skf->SKF_CloseHandle(agr);

    // The software sponsors (A), the token responds (B).
    ECCPUBLICKEYBLOB tokenTempB{};
    ASSERT_EQ(skf->SKF_GenerateAgreementDataAndKeyWithECC(
                  con, SGD_SM4_ECB, &softPub, &softTempPub, &tokenTempB, idB.data(),
                  ULONG(idB.size()), idA.data(), ULONG(idA.size()), &key),
              SAR_OK);
    za = Z(idA, soft.x, soft.y);
    zb = Z(idB, BlobX(pubT), BlobY(pubT));
    expect = AgreedKey(soft, softTemp, BlobX(pubT), BlobY(pubT), BlobX(tokenTempB),
                       BlobY(tokenTempB), za, zb);
    EXPECT_EQ(Hex(Probe(key)), Hex(Ossl("SM4-ECB", expect, {}, false, Bytes(16, 0))));
    skf->SKF_CloseHandle(key);
}

TEST_F(AgreementTest, Checks) {
    ECCPUBLICKEYBLOB pub{}, temp{};
    HCONTAINER con = Sm2Container("", &pub);
    NEED(con);
    HANDLE agr = nullptr, key = nullptr;
    Bytes id(300, 'i');
    EXPECT_EQ(skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 0, &agr),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 257, &agr),
              SAR_INDATALENERR);
    EXPECT_EQ(skf->SKF_GenerateAgreementDataWithECC(dev, SGD_SM4_ECB, &temp, id.data(), 16, &agr),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(agr, nullptr);
    // Two IDs of more than 251 bytes together do not fit the token's command.
    EXPECT_EQ(skf->SKF_GenerateAgreementDataAndKeyWithECC(con, SGD_SM4_ECB, &pub, &pub, &temp,
                                                          id.data(), 200, id.data(), 52, &key),
              SAR_INDATALENERR);
    ASSERT_EQ(skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 200, &agr),
              SAR_OK);
    EXPECT_EQ(skf->SKF_GenerateKeyWithECC(agr, &pub, &temp, id.data(), 0, &key),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_GenerateKeyWithECC(agr, &pub, &temp, id.data(), 52, &key), SAR_INDATALENERR);
    EXPECT_EQ(skf->SKF_GenerateKeyWithECC(con, &pub, &temp, id.data(), 16, &key),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(skf->SKF_CloseHandle(agr), SAR_OK);
    EXPECT_EQ(skf->SKF_CloseHandle(agr), SAR_INVALIDHANDLEERR);
}

using SessionKeyTest = ContainerTest;

TEST_F(SessionKeyTest, GeneratedKeysOfEveryLength) {
    HCONTAINER con = MakeContainer("");
    NEED(con);
    for (ULONG alg : {SGD_SM4_CBC, SGD_DES_ECB, SGD_AES256_CBC, SGD_DES3_3KEY_ECB}) {
        HANDLE k = nullptr;
        ASSERT_SKF_OK(skf->SKF_GenerateKey(con, alg, &k));
        ASSERT_NE(k, nullptr);
        const Bytes data = Pattern(64);
        ASSERT_EQ(skf->SKF_EncryptInit(k, Param(Pattern(16), 1)), SAR_OK);
        ULONG rv = 0;
        const Bytes ct = EncryptOneCall(skf, k, data, &rv);
        ASSERT_EQ(rv, SAR_OK);
        ASSERT_EQ(skf->SKF_DecryptInit(k, Param(Pattern(16), 1)), SAR_OK);
        EXPECT_EQ(Hex(DecryptOneCall(skf, k, ct, &rv)), Hex(data));
        EXPECT_EQ(skf->SKF_CloseHandle(k), SAR_OK);
    }
    HANDLE k = nullptr;
    EXPECT_EQ(skf->SKF_GenerateKey(con, SGD_SM4_ECB, nullptr), SAR_INVALIDPARAMERR);
    EXPECT_EQ(skf->SKF_GenerateKey(app, SGD_SM4_ECB, &k), SAR_INVALIDHANDLEERR);
}

// RSA: a key wrapped by OpenSSL under the container's exchange public key.
TEST_F(SessionKeyTest, ImportUnderRsaExchangeKey) {
    HCONTAINER con = MakeContainer("");
    NEED(con);
    RSAPUBLICKEYBLOB pub{};
    ASSERT_SKF_OK(skf->SKF_GenRSAKeyPair(con, 1024 | SKF_RSA_EXCHANGE_PAIR_FLAG, &pub));
    // The public key from its blob (modulus right-aligned, exponent 65537).
    const int nLen = static_cast<int>(pub.BitLen / 8);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BnPtr n = Bn(pub.Modulus + 256 - nLen, nLen), e = Bn(pub.PublicExponent, 4);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(fctx), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
    const Bytes key = Pattern(16, 77);
    EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pkey, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ectx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_PKCS1_PADDING);
    Bytes wrapped(512);
    size_t wlen = wrapped.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ectx, wrapped.data(), &wlen, key.data(), key.size()), 1);
    wrapped.resize(wlen);
    EVP_PKEY_CTX_free(ectx);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(fctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);

    HANDLE k = nullptr;
    ASSERT_EQ(
        skf->SKF_ImportSessionKey(con, SGD_SM4_ECB, wrapped.data(), ULONG(wrapped.size()), &k),
        SAR_OK);
    EXPECT_EQ(Hex(Probe(k)), Hex(Ossl("SM4-ECB", key, {}, false, Bytes(16, 0))));
    skf->SKF_CloseHandle(k);
    // A 16-byte key taken as a three-key triple DES key ends in 8 zero bytes.
    ASSERT_EQ(skf->SKF_ImportSessionKey(con, SGD_DES3_3KEY_ECB, wrapped.data(),
                                        ULONG(wrapped.size()), &k),
              SAR_OK);
    ASSERT_EQ(skf->SKF_EncryptInit(k, Param({}, 0)), SAR_OK);
    Bytes zero(8, 0), out(8);
    ULONG len = 8;
    ASSERT_EQ(skf->SKF_Encrypt(k, zero.data(), 8, out.data(), &len), SAR_OK);
    Bytes k24(key);
    k24.insert(k24.end(), 8, 0);
    EXPECT_EQ(Hex(out), Hex(Ossl("DES-EDE3-ECB", k24, {}, false, zero)));
    skf->SKF_CloseHandle(k);
}

// SM2: without an exchange key there is nothing to unwrap with; a blob
// whose length field runs past the data is refused before the token.
TEST_F(SessionKeyTest, Sm2ImportChecks) {
    ECCPUBLICKEYBLOB pub{};
    HCONTAINER con = Sm2Container("", &pub);
    NEED(con);
    Bytes blob(sizeof(ECCCIPHERBLOB) - 1 + 16, 0x11);
    auto* cb = reinterpret_cast<ECCCIPHERBLOB*>(blob.data());
    cb->CipherLen = 16;
    HANDLE k = nullptr;
    EXPECT_EQ(skf->SKF_ImportSessionKey(con, SGD_SM4_ECB, blob.data(), ULONG(blob.size()), &k),
              SAR_KEYNOTFOUNTERR);
    cb->CipherLen = 17;
    EXPECT_EQ(skf->SKF_ImportSessionKey(con, SGD_SM4_ECB, blob.data(), ULONG(blob.size()), &k),
              SAR_INDATALENERR);
    cb->CipherLen = 0xFFFFFFF0u;
    EXPECT_EQ(skf->SKF_ImportSessionKey(con, SGD_SM4_ECB, blob.data(), ULONG(blob.size()), &k),
              SAR_INDATALENERR);
    // Inside the blob, but longer than the token's SM2 decryption takes.
    Bytes big(sizeof(ECCCIPHERBLOB) - 1 + 161, 0x22);
    reinterpret_cast<ECCCIPHERBLOB*>(big.data())->CipherLen = 161;
    EXPECT_EQ(skf->SKF_ImportSessionKey(con, SGD_SM4_ECB, big.data(), ULONG(big.size()), &k),
              SAR_INDATALENERR);
    EXPECT_EQ(skf->SKF_ImportSessionKey(con, SGD_SM4_ECB, blob.data(), 0, &k), SAR_INVALIDPARAMERR);
    EXPECT_EQ(k, nullptr);
}

// SM2: an exchange key pair made here is imported enveloped under the
// signature key; a session key wrapped under its public key comes back on
// the token, zero-extended to a longer key.
TEST_F(SessionKeyTest, ImportUnderSm2ExchangeKey) {
    Curve c;
    ECCPUBLICKEYBLOB signPub{};
    HCONTAINER con = Sm2Container("", &signPub);
    NEED(con);
    const SoftKey ex = NewSoftKey(c);
    auto wrap = [&](ECCPUBLICKEYBLOB pub, const Bytes& plain, Bytes* blob) {
        blob->assign(sizeof(ECCCIPHERBLOB) - 1 + plain.size(), 0);
        return skf->SKF_ExtECCEncrypt(dev, &pub, const_cast<BYTE*>(plain.data()),
                                      ULONG(plain.size()),
                                      reinterpret_cast<ECCCIPHERBLOB*>(blob->data()));
    };
    // The envelope: an SM4 key under the signature key, the private key
    // (its 64-byte field) enciphered with it.
    const Bytes sym = Pattern(16, 31);
    Bytes symBlob;
    ASSERT_SKF_OK(wrap(signPub, sym, &symBlob));
    Bytes field(32, 0);
    field.insert(field.end(), ex.d.begin(), ex.d.end());
    const Bytes encPri = Ossl("SM4-ECB", sym, {}, false, field);
    std::vector<uint8_t> envBytes(sizeof(ENVELOPEDKEYBLOB) - 1 + sym.size(), 0);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envBytes.data());
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = 256;
    std::memcpy(env->cbEncryptedPriKey, encPri.data(), 64);
    env->PubKey = Blob(ex.x, ex.y);
    std::memcpy(&env->ECCCipherBlob, symBlob.data(), symBlob.size());
    ASSERT_SKF_OK(skf->SKF_ImportECCKeyPair(con, env));

    const Bytes key = Pattern(16, 41);
    Bytes wrapped;
    ASSERT_EQ(wrap(Blob(ex.x, ex.y), key, &wrapped), SAR_OK);
    HANDLE k = nullptr;
    ASSERT_EQ(
        skf->SKF_ImportSessionKey(con, SGD_SM4_ECB, wrapped.data(), ULONG(wrapped.size()), &k),
        SAR_OK);
    EXPECT_EQ(Hex(Probe(k)), Hex(Ossl("SM4-ECB", key, {}, false, Bytes(16, 0))));
    skf->SKF_CloseHandle(k);
    ASSERT_EQ(
        skf->SKF_ImportSessionKey(con, SGD_AES256_ECB, wrapped.data(), ULONG(wrapped.size()), &k),
        SAR_OK);
    ASSERT_EQ(skf->SKF_EncryptInit(k, Param({}, 0)), SAR_OK);
    Bytes zero(16, 0), out(16);
    ULONG len = 16;
    ASSERT_EQ(skf->SKF_Encrypt(k, zero.data(), 16, out.data(), &len), SAR_OK);
    Bytes k32(key);
    k32.insert(k32.end(), 16, 0);
    EXPECT_EQ(Hex(out), Hex(Ossl("AES-256-ECB", k32, {}, false, zero)));
    skf->SKF_CloseHandle(k);
}

// On a multi-application token the private key of a container is used only
// through an application handle that verified its PIN: for agreement, key
// generation and import alike, also at the sponsor's second call.
TEST_F(SkfTest, MultiAppPinRulesForContainerKeys) {
    DEVHANDLE d = Connect(kMultiAppSerial);
    ASSERT_NE(d, nullptr);
    // Device authentication with the factory key, computed with SM4 here.
    BYTE challenge[16] = {0}, answer[16];
    ASSERT_SKF_OK(skf->SKF_GenRandom(d, challenge, 8));
    HANDLE authKey = nullptr;
    ASSERT_EQ(skf->SKF_SetSymmKey(d, reinterpret_cast<BYTE*>(const_cast<char*>(kFactoryDevAuthKey)),
                                  SGD_SM4_ECB, &authKey),
              SAR_OK);
    ASSERT_EQ(skf->SKF_EncryptInit(authKey, Param({}, 0)), SAR_OK);
    ULONG n = 16;
    ASSERT_EQ(skf->SKF_Encrypt(authKey, challenge, 16, answer, &n), SAR_OK);
    skf->SKF_CloseHandle(authKey);
    ASSERT_SKF_OK(skf->SKF_DevAuth(d, answer, 16));

    // Names in zero-filled room: the library looks for the extended-name
    // fields behind a name's terminator.
    char appName[64] = "PINRULES", conName[160] = "PINCON";
    char userPin[] = "11223344", adminPin[] = "55667788";
    HAPPLICATION verified = nullptr, fresh = nullptr;
    skf->SKF_DeleteApplication(d, appName);
    ASSERT_SKF_OK(skf->SKF_CreateApplication(d, appName, adminPin, 6, userPin, 6,
                                             SECURE_USER_ACCOUNT, &verified));
    ULONG retry = 0;
    ASSERT_EQ(skf->SKF_VerifyPIN(verified, USER_TYPE, userPin, &retry), SAR_OK);
    HCONTAINER con = nullptr, other = nullptr;
    ASSERT_EQ(skf->SKF_CreateContainer(verified, conName, &con), SAR_OK);
    ECCPUBLICKEYBLOB pub{}, temp{};
    ASSERT_EQ(skf->SKF_GenECCKeyPair(con, SGD_SM2_1, &pub), SAR_OK);

    // The same container through a second application handle without a PIN.
    ASSERT_EQ(skf->SKF_OpenApplication(d, appName, &fresh), SAR_OK);
    ASSERT_EQ(skf->SKF_OpenContainer(fresh, conName, &other), SAR_OK);
    Bytes id(16, 'x');
    HANDLE h = nullptr;
    EXPECT_EQ(skf->SKF_GenerateAgreementDataWithECC(other, SGD_SM4_ECB, &temp, id.data(), 16, &h),
              SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(skf->SKF_GenerateAgreementDataAndKeyWithECC(other, SGD_SM4_ECB, &pub, &pub, &temp,
                                                          id.data(), 16, id.data(), 16, &h),
              SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(skf->SKF_GenerateKey(other, SGD_SM4_ECB, &h), SAR_USER_NOT_LOGGED_IN);
    Bytes wrapped(sizeof(ECCCIPHERBLOB) - 1 + 16, 0);
    reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data())->CipherLen = 16;
    EXPECT_EQ(
        skf->SKF_ImportSessionKey(other, SGD_SM4_ECB, wrapped.data(), ULONG(wrapped.size()), &h),
        SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(h, nullptr);

    // Through the verified handle the key may be used; once that handle is
    // closed, the sponsor's second call is refused, also when the
    // application is opened and verified again (a new handle, perhaps at
    // the old one's address, is not the one the agreement was made through).
    HANDLE agr = nullptr, kept = nullptr;
    ASSERT_EQ(skf->SKF_GenerateKey(con, SGD_SM4_ECB, &h), SAR_OK);
    skf->SKF_CloseHandle(h);
    ASSERT_EQ(skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 16, &agr),
              SAR_OK);
    ASSERT_EQ(skf->SKF_GenerateAgreementDataWithECC(con, SGD_SM4_ECB, &temp, id.data(), 16, &kept),
              SAR_OK);
    skf->SKF_CloseContainer(con);
    skf->SKF_CloseApplication(verified);
    HAPPLICATION again = nullptr;
    ASSERT_EQ(skf->SKF_OpenApplication(d, appName, &again), SAR_OK);
    ASSERT_EQ(skf->SKF_VerifyPIN(again, USER_TYPE, userPin, &retry), SAR_OK);
    RecordProperty("application_address_reused", again == verified ? "yes" : "no");
    h = nullptr;
    EXPECT_EQ(skf->SKF_GenerateKeyWithECC(agr, &pub, &temp, id.data(), 16, &h),
              SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(skf->SKF_CloseHandle(agr), SAR_OK);
    skf->SKF_CloseApplication(again);

    skf->SKF_CloseContainer(other);
    skf->SKF_CloseApplication(fresh);
    EXPECT_EQ(skf->SKF_DeleteApplication(d, appName), SAR_OK);
    // An agreement still open goes with its device handle.
    ASSERT_EQ(skf->SKF_DisConnectDev(d), SAR_OK);
    EXPECT_EQ(skf->SKF_GenerateKeyWithECC(kept, &pub, &temp, id.data(), 16, &h),
              SAR_INVALIDHANDLEERR);
    EXPECT_EQ(skf->SKF_CloseHandle(kept), SAR_INVALIDHANDLEERR);
}

}  // namespace
}  // namespace skfcip
