// RSA and SM2 key objects through the PKCS #11 functions against simulated
// tokens: generation of signing and exchange pairs, imports, signatures
// checked by the foundation and by OpenSSL (test oracle), decryption of
// OpenSSL's cipher texts, the refusal tables, and destruction.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/crypto/sm3.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_util.h"
#include "sim_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Four token serials, one for each test: Use(token) removes all four from the simulator and
// inserts only the chosen one, so each test starts on a token no other test has touched.
const std::vector<std::string> kSerials = {"KVKOB001", "KVKOB002", "KVKOB003", "KVKOB004"};
// Signer ID passed as the mechanism parameter of CKM_SM2_SM3_SIGN_VERIFY. The same bytes go to
// OpenSSL and to SM2_GetZ so that all three verifiers compute the same Z.
const std::string kDefaultId = "1234567812345678";

// dynamic_cast yields null if the factory's device is not a CUlvarDev. The only caller
// dereferences the result without a check.
CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

// Deterministic filler where byte i is (seed + 13*i) mod 256. For example, seed 7 gives 7, 20, 33,
// 46… A different seed gives different data of the same length, which the length tables rely on.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
    return v;
}

// ---- OpenSSL as the oracle ----
struct PkeyFree {
    // Deleters that let unique_ptr free the OpenSSL objects on every return path, including early
    // failure returns.
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Turns the builder's parameters into a public-only key of the named algorithm. The builder is
// freed here, so callers must not touch bld afterwards. The init and fromdata return codes are
// ignored: on failure pkey stays null, which is why every caller asserts the returned pointer.
Pkey FromParams(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(ctx.get());
    EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return Pkey(pkey);
}

// n and e are big-endian byte strings, such as the token's CKA_MODULUS and CKA_PUBLIC_EXPONENT.
// The BIGNUMs are freed only after FromParams, because the builder reads them when
// OSSL_PARAM_BLD_to_param runs inside it.
Pkey RsaPublic(const Bytes& n, const Bytes& e) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    Pkey k = FromParams("RSA", bld);
    BN_free(bn);
    BN_free(be);
    return k;
}

// The bytes an RSA signature carries, recovered by OpenSSL (PKCS #1 v1.5).
Bytes RsaRecover(EVP_PKEY* key, const Bytes& sig) {
    // The 512-byte buffer covers moduli up to 4096 bits. A failed recovery returns an empty
    // vector, so the caller's equality check fails instead of reading garbage.
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_verify_recover_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    Bytes out(512);
    size_t len = out.size();
    if (EVP_PKEY_verify_recover(ctx.get(), out.data(), &len, sig.data(), sig.size()) != 1)
        return {};
    out.resize(len);
    return out;
}

// The caller picks the padding. With RSA_NO_PADDING, msg must be exactly the modulus length and
// numerically below the modulus. Any failure returns an empty vector, which no token result will
// equal.
Bytes RsaEncrypt(EVP_PKEY* key, const Bytes& msg, int padding) {
    Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_encrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    Bytes out(512);
    size_t len = out.size();
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, msg.data(), msg.size()) != 1) return {};
    out.resize(len);
    return out;
}

// Builds the 65-byte uncompressed point 0x04 || X || Y. x and y must each hold at least 32 bytes,
// since memcpy copies 32 without checking.
Pkey Sm2Public(const Bytes& x, const Bytes& y) {
    std::uint8_t point[65] = {0x04};
    std::memcpy(point + 1, x.data(), 32);
    std::memcpy(point + 33, y.data(), 32);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point);
    return FromParams("SM2", bld);
}

// Appends one DER INTEGER. Leading zero bytes are dropped, keeping at least one byte. A 0x00 is
// prepended when the top bit is set, so the value stays positive. Example: 32 bytes 00 9A … strip
// to 31 bytes 9A …, then gain 00 again, giving 02 20 00 9A … The one-byte length form holds
// because the body is at most 33 bytes.
void DerInt(Bytes& out, const std::uint8_t* v, std::size_t n) {
    while (n > 1 && v[0] == 0) ++v, --n;
    Bytes body(v, v + n);
    if (body[0] & 0x80) body.insert(body.begin(), 0x00);
    out.push_back(0x02);
    out.push_back(static_cast<std::uint8_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
}

// rs is the token's raw 64-byte r || s. OpenSSL's SM2 verification wants a DER SEQUENCE of two
// INTEGERs, at most 2 + 2*35 = 72 bytes, so the one-byte outer length suffices. The ID is set on
// the key context, and that context is attached to the digest context before DigestVerifyInit, so
// Z is computed from this ID and not OpenSSL's default.
bool OpenSslSm2Verify(EVP_PKEY* key, const std::string& id, const Bytes& msg, const Bytes& rs) {
    Bytes body;
    DerInt(body, rs.data(), 32);
    DerInt(body, rs.data() + 32, 32);
    Bytes der{0x30, static_cast<std::uint8_t>(body.size())};
    der.insert(der.end(), body.begin(), body.end());
    std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
    Ctx pctx(EVP_PKEY_CTX_new(key, nullptr));
    EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    if (EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key) != 1) return false;
    return EVP_DigestVerify(md.get(), der.data(), der.size(), msg.data(), msg.size()) == 1;
}

// ---- The fixture: one fresh token per test, a user session ----
class KeyObjects : public ::testing::Test {
protected:
    // The simulator is started once for the whole suite, serving the four serials with the
    // "--removed" option. Any failure is kept in error_ as text rather than thrown, so each test
    // then fails in SetUp with a message.
    static void SetUpTestSuite() {
        error_ = kv_test::SetUpSteps([] {
            logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
            sim_ = std::make_unique<kv::sim::SimProcess>();
            return p11test::ServeOnRealSkf(*sim_, *logs_, kSerials, {"--removed"});
        });
    }
    // The simulator is released before the temporary folder it was given, so it stops before the
    // folder goes.
    static void TearDownTestSuite() {
        sim_.reset();
        logs_.reset();
    }
    void SetUp() override { ASSERT_EQ(error_, "") << "the suite's set-up failed"; }
    // Order matters. The other tokens are removed and the chosen one inserted before C_Initialize,
    // and then exactly one present slot is asserted. The session is opened on slot 1, read-write,
    // and logged in as user with the suite's factory PIN, because the key templates below ask for
    // token and private objects. Callers wrap this in ASSERT_NO_FATAL_FAILURE so a failed step
    // stops the test.
    void Use(int token) {
        for (const std::string& s : kSerials) sim_->control(s, "remove");
        ASSERT_EQ(sim_->control(kSerials[token], "insert").rfind("ok", 0), 0u);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_),
                  CKR_OK);
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        ASSERT_EQ(
            C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.c_str())),
                    pin.size()),
            CKR_OK);
    }
    // Pairs with C_Initialize in Use. Every test's sessions and operations end here.
    void TearDown() override { C_Finalize(nullptr); }

    // Two calls: the first learns the length, the second fills the buffer. An error or
    // CK_UNAVAILABLE_INFORMATION yields an empty vector, so an absent attribute compares unequal
    // to any expected value. For example, a CK_BBOOL attribute such as CKA_SIGN comes back as one
    // byte, {1}.
    Bytes Attr(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        if (C_GetAttributeValue(s_, h, &a, 1) != CKR_OK ||
            a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(C_GetAttributeValue(s_, h, &a, 1), CKR_OK);
        return v;
    }
    // C_GenerateKeyPair with the label and private-key template extras.
    CK_RV Generate(CK_MECHANISM_TYPE mech, const std::string& label, const std::string& id,
                   int decrypt, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri,
                   CK_ULONG bits = 2048) {
        // decrypt has three states: above 0 adds CKA_DECRYPT true, 0 adds it false, and below 0
        // leaves it out. bits goes into the public template only for RSA generation. The templates
        // point at these locals, which live until C_GenerateKeyPair returns.
        CK_MECHANISM m{mech, nullptr, 0};
        CK_BBOOL yes = CK_TRUE, dec = decrypt > 0 ? CK_TRUE : CK_FALSE;
        std::vector<CK_ATTRIBUTE> pubT{{CKA_TOKEN, &yes, 1}};
        if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN)
            pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        std::vector<CK_ATTRIBUTE> priT{{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
        if (!label.empty())
            priT.push_back({CKA_LABEL, const_cast<char*>(label.data()), label.size()});
        if (!id.empty()) priT.push_back({CKA_ID, const_cast<char*>(id.data()), id.size()});
        if (decrypt >= 0) priT.push_back({CKA_DECRYPT, &dec, 1});
        return C_GenerateKeyPair(s_, &m, pubT.data(), pubT.size(), priT.data(), priT.size(), pub,
                                 pri);
    }
    CK_RV Sign(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const std::string* param,
               const Bytes& data, Bytes* sig) {
        // param, when given, is passed as the mechanism parameter, such as the SM2 signer ID. A
        // null param gives a mechanism with no parameter.
        CK_MECHANISM m{mech, param != nullptr ? const_cast<char*>(param->data()) : nullptr,
                       param != nullptr ? param->size() : 0};
        CK_RV rv = C_SignInit(s_, &m, key);
        if (rv != CKR_OK) return rv;
        CK_ULONG len = 0;
        // Size query with a null buffer, then the real call into a buffer of that length. On a
        // failed final call sig is left empty. On an earlier failure sig keeps its old contents.
        rv = C_Sign(s_, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &len);
        if (rv != CKR_OK) return rv;
        sig->assign(len, 0);
        rv = C_Sign(s_, const_cast<CK_BYTE*>(data.data()), data.size(), sig->data(), &len);
        sig->resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    CK_RV Verify(CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const std::string* param,
                 const Bytes& data, const Bytes& sig) {
        CK_MECHANISM m{mech, param != nullptr ? const_cast<char*>(param->data()) : nullptr,
                       param != nullptr ? param->size() : 0};
        // Single-part verify: C_Verify returns CKR_OK or a refusal code, with no separate size
        // step.
        CK_RV rv = C_VerifyInit(s_, &m, key);
        if (rv != CKR_OK) return rv;
        return C_Verify(s_, const_cast<CK_BYTE*>(data.data()), data.size(),
                        const_cast<CK_BYTE*>(sig.data()), sig.size());
    }
    CK_RV Crypt(bool encrypt, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE mech, const Bytes& in,
                Bytes* out) {
        CK_MECHANISM m{mech, nullptr, 0};
        // Both paths share the same two-call shape, so run points to C_Encrypt or C_Decrypt, which
        // have identical signatures.
        CK_RV rv = encrypt ? C_EncryptInit(s_, &m, key) : C_DecryptInit(s_, &m, key);
        if (rv != CKR_OK) return rv;
        auto run = encrypt ? C_Encrypt : C_Decrypt;
        CK_BYTE none = 0;
        // An empty input still passes a non-null pointer, with length 0. The "encrypt 0 bytes"
        // case therefore tests the length rule, not a null argument.
        CK_BYTE* data = in.empty() ? &none : const_cast<CK_BYTE*>(in.data());
        CK_ULONG len = 0;
        rv = run(s_, data, in.size(), nullptr, &len);
        if (rv != CKR_OK) {
            // The operation ends with a failed size query.
            return rv;
        }
        out->assign(len, 0);
        rv = run(s_, data, in.size(), out->data(), &len);
        // On a failed second call out is emptied, so a later equality check cannot pass on stale
        // bytes.
        out->resize(rv == CKR_OK ? len : 0);
        return rv;
    }
    // Lists the handles of every object of one class visible to the session, up to 64, which is
    // more than these tests create. The search is finished each time so the next C_FindObjectsInit
    // is allowed.
    std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS cls) {
        CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
        std::vector<CK_OBJECT_HANDLE> out(64);
        CK_ULONG n = 0;
        EXPECT_EQ(C_FindObjectsInit(s_, &t, 1), CKR_OK);
        EXPECT_EQ(C_FindObjects(s_, out.data(), out.size(), &n), CKR_OK);
        EXPECT_EQ(C_FindObjectsFinal(s_), CKR_OK);
        out.resize(n);
        return out;
    }

    // The simulator, the log folder and the set-up error are shared by all tests. Only the session
    // handle s_ belongs to one test.
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string error_;
    CK_SESSION_HANDLE s_ = 0;
};

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Generation: label and CKA_ID decide the pair; signing with the SM3
// mechanisms over 100 KB verifies with the foundation and with OpenSSL.
TEST_F(KeyObjects, Sm2GenerationAndSignatures) {
    // Token 0. Decrypt 0 below asks for a signing pair, and decrypt -1 omits CKA_DECRYPT. Both use
    // the label "sig".
    ASSERT_NO_FATAL_FAILURE(Use(0));
    CK_OBJECT_HANDLE pub = 0, pri = 0, xpub = 0, xpri = 0;
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, "sig", "", 0, &pub, &pri), CKR_OK);
    // The signing private key's CKA_ID is the label plus "#1", while its label stays as given.
    EXPECT_EQ(Text(Attr(pri, CKA_ID)), "sig#1");
    EXPECT_EQ(Text(Attr(pub, CKA_LABEL)), "sig");
    EXPECT_EQ(Attr(pri, CKA_SIGN), Bytes{1});
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, "sig", "", -1, &xpub, &xpri), CKR_OK);
    // With CKA_DECRYPT omitted and the same label, the new private key's CKA_ID is the bare label.
    EXPECT_EQ(Text(Attr(xpri, CKA_ID)), "sig");
    // An exchange key never signs.
    CK_MECHANISM raw{CKM_SM2_SIGN_VERIFY, nullptr, 0};
    EXPECT_EQ(C_SignInit(s_, &raw, xpri), CKR_KEY_FUNCTION_NOT_PERMITTED);

    const Bytes x = Attr(pub, CKA_SM2_X), y = Attr(pub, CKA_SM2_Y);
    ASSERT_EQ(x.size(), 32u);
    // A foundation-side key built from the token's coordinates, giving a second verifier
    // independent of OpenSSL.
    Sm2PublicKey sw{256, {}, {}};
    std::memcpy(sw.x, x.data(), 32);
    std::memcpy(sw.y, y.data(), 32);
    Pkey ossl = Sm2Public(x, y);
    ASSERT_TRUE(ossl);

    const Bytes msg = Pattern(100 * 1024, 7);
    Bytes sig;
    ASSERT_EQ(Sign(pri, CKM_SM2_SM3_SIGN_VERIFY, &kDefaultId, msg, &sig), CKR_OK);
    // 64 bytes: r then s, 32 bytes each. OpenSslSm2Verify relies on this layout.
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(OpenSslSm2Verify(ossl.get(), kDefaultId, msg, sig));
    std::uint8_t z[32], e[32];
    // The foundation recomputes e = SM3(Z || M) by hand, with Z from the same ID. SM2_Verify then
    // checks the token's signature against that digest, so the token, the foundation and OpenSSL
    // all agree.
    ASSERT_EQ(SM2_GetZ(&sw, reinterpret_cast<const std::uint8_t*>(kDefaultId.data()),
                       kDefaultId.size(), z),
              0u);
    Sm3Ctx c;
    sm3_init(&c);
    sm3_update(&c, z, 32);
    sm3_update(&c, msg.data(), msg.size());
    sm3_final(&c, e);
    EXPECT_EQ(SM2_Verify(&sw, e, sig.data()), 0u);
    EXPECT_EQ(Verify(pub, CKM_SM2_SM3_SIGN_VERIFY, &kDefaultId, msg, sig), CKR_OK);

    // No parameter: Z of an empty ID, which is another Z.
    ASSERT_EQ(Sign(pri, CKM_SM2_SM3_SIGN_VERIFY, nullptr, msg, &sig), CKR_OK);
    EXPECT_TRUE(OpenSslSm2Verify(ossl.get(), "", msg, sig));
    // The mismatch with the 16-byte ID shows the token really used the empty ID, not the default
    // one.
    EXPECT_FALSE(OpenSslSm2Verify(ossl.get(), kDefaultId, msg, sig));

    // Raw: the 32 given bytes are the digest.
    ASSERT_EQ(Sign(pri, CKM_SM2_SIGN_VERIFY, nullptr, Bytes(e, e + 32), &sig), CKR_OK);
    // The raw mechanism signs e as given, so the same e verifies with both the foundation and the
    // token.
    EXPECT_EQ(SM2_Verify(&sw, e, sig.data()), 0u);
    EXPECT_EQ(Verify(pub, CKM_SM2_SIGN_VERIFY, nullptr, Bytes(e, e + 32), sig), CKR_OK);

    // Encryption in software, decryption on the token.
    const Bytes plain = Pattern(150, 3);
    Bytes cipher, back;
    ASSERT_EQ(Crypt(true, xpub, CKM_SM2_CRYPT, plain, &cipher), CKR_OK);
    // 247 = 1 (0x04 marker) + 64 (point) + 32 (SM3 value) + 150 plaintext bytes, so the cipher
    // text grows by 97 bytes over the plaintext.
    ASSERT_EQ(cipher.size(), 247u);
    EXPECT_EQ(cipher[0], 0x04);
    ASSERT_EQ(Crypt(false, xpri, CKM_SM2_CRYPT, cipher, &back), CKR_OK);
    EXPECT_EQ(back, plain);

    // The refusal table.
    struct Case {
        const char* what;
        CK_RV got;
        CK_RV want;
    };
    // bad flips a bit in byte 40, inside s (bytes 32 to 63). zeroR clears all of r. changed flips
    // one message byte.
    Bytes bad = sig;
    bad[40] ^= 1;
    Bytes zeroR = sig;
    std::memset(zeroR.data(), 0, 32);
    Bytes changed = msg;
    changed[5] ^= 1;
    CK_MECHANISM sm3crypt{CKM_SM2_SM3_CRYPT, nullptr, 0};
    // Each call is made while the array is built, left to right, before any check runs. back is
    // overwritten by several of them.
    const Case cases[] = {
        {"raw sign of 300 bytes", Sign(pri, CKM_SM2_SIGN_VERIFY, nullptr, Pattern(300, 1), &back),
         CKR_DATA_LEN_RANGE},
        {"encrypt 151 bytes", Crypt(true, xpub, CKM_SM2_CRYPT, Pattern(151, 1), &back),
         CKR_DATA_LEN_RANGE},
        {"encrypt 0 bytes", Crypt(true, xpub, CKM_SM2_CRYPT, Bytes{}, &back), CKR_DATA_LEN_RANGE},
        {"changed message",
         Verify(pub, CKM_SM2_SM3_SIGN_VERIFY, &kDefaultId, changed,
                [&] {
                    // A fresh SM3-mode signature is needed because sig now holds the raw signature
                    // made above.
                    Bytes s;
                    Sign(pri, CKM_SM2_SM3_SIGN_VERIFY, &kDefaultId, msg, &s);
                    return s;
                }()),
         CKR_SIGNATURE_INVALID},
        {"changed signature", Verify(pub, CKM_SM2_SIGN_VERIFY, nullptr, Bytes(e, e + 32), bad),
         CKR_SIGNATURE_INVALID},
        {"r = 0", Verify(pub, CKM_SM2_SIGN_VERIFY, nullptr, Bytes(e, e + 32), zeroR),
         CKR_SIGNATURE_INVALID},
        {"63-byte signature",
         Verify(pub, CKM_SM2_SIGN_VERIFY, nullptr, Bytes(e, e + 32),
                Bytes(sig.begin(), sig.end() - 1)),
         CKR_SIGNATURE_LEN_RANGE},
        {"SM3 cipher mechanism", C_EncryptInit(s_, &sm3crypt, xpub), CKR_MECHANISM_INVALID},
        {"96-byte cipher text",
         Crypt(false, xpri, CKM_SM2_CRYPT, Bytes(cipher.begin(), cipher.begin() + 96), &back),
         CKR_ENCRYPTED_DATA_LEN_RANGE},
    };
    for (const Case& k : cases) EXPECT_EQ(k.got, k.want) << k.what;
}

// Without label the pair gets a generated 19-character label, which is also
// its CKA_ID; destroying the signing key takes the container's objects.
ULONG NoRandom(DEVHANDLE, BYTE*, ULONG) { return SAR_FAIL; }

TEST_F(KeyObjects, GeneratedLabelAndDestruction) {
    // Token 1.
    ASSERT_NO_FATAL_FAILURE(Use(1));
    CK_OBJECT_HANDLE pub = 0, pri = 0, xpub = 0, xpri = 0;
    // A label that can not be drawn fails the generation.
    void*& genRandom = Backend()->FuncList()->slot[kv::skf::slot::SKF_GenRandom];
    // The backend's SKF_GenRandom entry is replaced directly in its function table. The check uses
    // EXPECT, not ASSERT, so the restore on the next line always runs and later generations see
    // the real function.
    void* saved = genRandom;
    genRandom = reinterpret_cast<void*>(&NoRandom);
    EXPECT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, "", "", 0, &pub, &pri), CKR_DEVICE_ERROR);
    genRandom = saved;
    // An empty label makes the token draw one: 19 characters, four groups of four joined by dashes
    // at 4, 9 and 14 (4+1+4+1+4+1+4 = 19).
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, "", "", 0, &pub, &pri), CKR_OK);
    const std::string label = Text(Attr(pri, CKA_LABEL));
    ASSERT_EQ(label.size(), 19u);
    for (std::size_t i : {4u, 9u, 14u}) EXPECT_EQ(label[i], '-');
    EXPECT_EQ(Text(Attr(pri, CKA_ID)), label + "#1");
    // Passing the drawn label with decrypt 1 creates the exchange pair under the same label. Its
    // private key's CKA_ID is the bare label.
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, label, "", 1, &xpub, &xpri), CKR_OK);
    EXPECT_EQ(Text(Attr(xpri, CKA_ID)), label);

    // The public key and the exchange key can not go alone.
    EXPECT_EQ(C_DestroyObject(s_, pub), CKR_FUNCTION_FAILED);
    EXPECT_EQ(C_DestroyObject(s_, xpri), CKR_FUNCTION_FAILED);
    // Only the signing private key can be destroyed, and it takes the container's other objects
    // with it.
    EXPECT_EQ(C_DestroyObject(s_, pri), CKR_OK);
    // The container's other objects leave the list at once.
    EXPECT_TRUE(Find(CKO_PRIVATE_KEY).empty());
    EXPECT_TRUE(Find(CKO_PUBLIC_KEY).empty());
    // A new session reads the token again: nothing of the container is left.
    ASSERT_EQ(C_CloseAllSessions(1), CKR_OK);
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_), CKR_OK);
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    ASSERT_EQ(C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.c_str())),
                      pin.size()),
              CKR_OK);
    EXPECT_TRUE(Find(CKO_PRIVATE_KEY).empty());
    EXPECT_TRUE(Find(CKO_PUBLIC_KEY).empty());
}

// SM2 pairs brought in by two C_CreateObject calls, in either order; token
// keys that would store nothing are refused.
TEST_F(KeyObjects, Sm2CreateObjectInEitherOrder) {
    // Token 2. A pair labelled "imp" is generated first, so the imports share their label and ID
    // with an existing pair.
    ASSERT_NO_FATAL_FAILURE(Use(2));
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, "imp", "", 0, &pub, &pri), CKR_OK);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE sm2 = CKK_SM2;
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "imp", id = "imp";
    // Each pass imports a fresh foundation-generated key. The private key goes first in one pass
    // and the public key first in the other.
    for (bool privateFirst : {true, false}) {
        SCOPED_TRACE(privateFirst);
        Sm2PrivateKey d{};
        Sm2PublicKey p{};
        ASSERT_EQ(SM2_GenKey(&d, &p), 0u);
        CK_ATTRIBUTE pubT[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                               {CKA_KEY_TYPE, &sm2, sizeof sm2},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                               {CKA_ID, const_cast<char*>(id.data()), id.size()},
                               {CKA_SM2_X, p.x, 32},
                               {CKA_SM2_Y, p.y, 32}};
        CK_ATTRIBUTE priT[] = {{CKA_CLASS, &priClass, sizeof priClass},
                               {CKA_KEY_TYPE, &sm2, sizeof sm2},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1},
                               {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                               {CKA_ID, const_cast<char*>(id.data()), id.size()},
                               {CKA_SM2_X, p.x, 32},
                               {CKA_SM2_Y, p.y, 32},
                               {CKA_SM2_D, d.d, 32}};
        CK_OBJECT_HANDLE a = 0, b = 0;
        if (privateFirst) {
            // The counts 9 and 7 are the sizes of priT and pubT.
            ASSERT_EQ(C_CreateObject(s_, priT, 9, &a), CKR_OK);
            ASSERT_EQ(C_CreateObject(s_, pubT, 7, &b), CKR_OK);
        } else {
            ASSERT_EQ(C_CreateObject(s_, pubT, 7, &b), CKR_OK);
            ASSERT_EQ(C_CreateObject(s_, priT, 9, &a), CKR_OK);
        }
        // The private value is not kept, and not given out.
        CK_ATTRIBUTE dAttr{CKA_SM2_D, nullptr, 0};
        EXPECT_EQ(C_GetAttributeValue(s_, a, &dAttr, 1), CKR_ATTRIBUTE_SENSITIVE);
        // The token decrypts what the imported public key enciphers.
        const Bytes plain = Pattern(20, 9);
        Bytes cipher, back;
        // The public key is handle b and the private key handle a, in both orders.
        ASSERT_EQ(Crypt(true, b, CKM_SM2_CRYPT, plain, &cipher), CKR_OK);
        ASSERT_EQ(Crypt(false, a, CKM_SM2_CRYPT, cipher, &back), CKR_OK);
        EXPECT_EQ(back, plain);
    }
    // A 31-byte coordinate; a token key without label or without values.
    Bytes x31(31, 1), y32(32, 2);
    CK_ATTRIBUTE shortX[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                             {CKA_KEY_TYPE, &sm2, sizeof sm2},
                             {CKA_TOKEN, &yes, 1},
                             {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                             {CKA_SM2_X, x31.data(), 31},
                             {CKA_SM2_Y, y32.data(), 32}};
    CK_OBJECT_HANDLE h = 0;
    // With all six attributes, the 31-byte X is refused as invalid data. With only the first three
    // (class, type, token), the template is incomplete instead.
    EXPECT_EQ(C_CreateObject(s_, shortX, 6, &h), CKR_DATA_INVALID);
    EXPECT_EQ(C_CreateObject(s_, shortX, 3, &h), CKR_TEMPLATE_INCOMPLETE);
    CK_ATTRIBUTE noLabel[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                              {CKA_KEY_TYPE, &sm2, sizeof sm2},
                              {CKA_TOKEN, &yes, 1},
                              {CKA_SM2_X, y32.data(), 32},
                              {CKA_SM2_Y, y32.data(), 32}};
    // A token public key with coordinates but no CKA_LABEL is refused as incomplete.
    EXPECT_EQ(C_CreateObject(s_, noLabel, 5, &h), CKR_TEMPLATE_INCOMPLETE);
    // A session key without 32-byte coordinates computes no Z.
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE bare[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                           {CKA_KEY_TYPE, &sm2, sizeof sm2},
                           {CKA_TOKEN, &no, 1},
                           {CKA_SM2_X, x31.data(), 31},
                           {CKA_SM2_Y, y32.data(), 32}};
    // As a session key (CKA_TOKEN false), the same 31-byte X is accepted at creation. The refusal
    // comes only at C_VerifyInit, which needs 32-byte coordinates to compute Z.
    ASSERT_EQ(C_CreateObject(s_, bare, 5, &h), CKR_OK);
    CK_MECHANISM sm3{CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    EXPECT_EQ(C_VerifyInit(s_, &sm3, h), CKR_KEY_HANDLE_INVALID);
}

// RSA: signatures of three mechanisms checked by OpenSSL, decryption of
// OpenSSL's cipher text, raw X.509 round trips, forged blocks, the block
// length table, and a session public key with exponent 3.
TEST_F(KeyObjects, RsaSignaturesCiphersAndForgeries) {
    // Token 3. Both pairs omit CKA_DECRYPT. The test signs with the "AB#1" pair and deciphers with
    // the "AB" pair.
    ASSERT_NO_FATAL_FAILURE(Use(3));
    CK_OBJECT_HANDLE pub = 0, pri = 0, xpub = 0, xpri = 0;
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "K", "AB#1", -1, &pub, &pri), CKR_OK);
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "K", "AB", -1, &xpub, &xpri), CKR_OK);
    // Exponent 65537, big-endian {01 00 01}.
    EXPECT_EQ(Attr(pub, CKA_PUBLIC_EXPONENT), (Bytes{1, 0, 1}));
    const Bytes n = Attr(pub, CKA_MODULUS);
    // A 2048-bit modulus is 256 bytes, which is also the length of every signature and cipher text
    // below.
    ASSERT_EQ(n.size(), 256u);
    Pkey ossl = RsaPublic(n, Attr(pub, CKA_PUBLIC_EXPONENT));
    Pkey xossl = RsaPublic(Attr(xpub, CKA_MODULUS), Attr(xpub, CKA_PUBLIC_EXPONENT));
    ASSERT_TRUE(ossl && xossl);

    const Bytes msg = Pattern(1000, 4);
    std::uint8_t h1[20], h256[32];
    SHA1(msg.data(), msg.size(), h1);
    SHA256(msg.data(), msg.size(), h256);
    // These prefixes are prepended to the digest: di1 is 15 + 20 = 35 bytes, and di256 is 19 + 32
    // = 51 bytes.
    const Bytes info1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
    const Bytes info256 = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                           0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes di1 = info1, di256 = info256;
    di1.insert(di1.end(), h1, h1 + 20);
    di256.insert(di256.end(), h256, h256 + 32);
    // input is what the token is given. carried is what OpenSSL must recover from the signature.
    // CKM_RSA_PKCS signs di256 as it is, while the hash mechanisms hash msg and wrap the digest
    // themselves.
    struct SignCase {
        CK_MECHANISM_TYPE mech;
        Bytes input, carried;
    } signs[] = {{CKM_RSA_PKCS, di256, di256},
                 {CKM_SHA1_RSA_PKCS, msg, di1},
                 {CKM_SHA256_RSA_PKCS, msg, di256}};
    for (const SignCase& k : signs) {
        SCOPED_TRACE(k.mech);
        Bytes sig;
        ASSERT_EQ(Sign(pri, k.mech, nullptr, k.input, &sig), CKR_OK);
        ASSERT_EQ(sig.size(), 256u);
        EXPECT_EQ(RsaRecover(ossl.get(), sig), k.carried);
        EXPECT_EQ(Verify(pub, k.mech, nullptr, k.input, sig), CKR_OK);
        // A changed first input byte is checked only for the hash mechanisms.
        if (k.mech != CKM_RSA_PKCS) {
            Bytes other = k.input;
            other[0] ^= 1;
            EXPECT_EQ(Verify(pub, k.mech, nullptr, other, sig), CKR_SIGNATURE_INVALID);
        }
        // A 255-byte signature is refused by length before any RSA operation.
        EXPECT_EQ(Verify(pub, k.mech, nullptr, k.input, Bytes(sig.begin(), sig.end() - 1)),
                  CKR_SIGNATURE_LEN_RANGE);
    }

    // OpenSSL enciphers, the token deciphers without the padding.
    const Bytes secret = Pattern(48, 1);
    Bytes back;
    ASSERT_EQ(
        Crypt(false, xpri, CKM_RSA_PKCS, RsaEncrypt(xossl.get(), secret, RSA_PKCS1_PADDING), &back),
        CKR_OK);
    EXPECT_EQ(back, secret);
    // A cipher text of another padding is refused.
    Bytes raw = Pattern(256, 5);
    raw[0] = 0;
    // Deciphered raw, the block has no PKCS #1 padding, so CKM_RSA_PKCS decryption refuses it.
    ASSERT_EQ(Crypt(false, xpri, CKM_RSA_PKCS, RsaEncrypt(xossl.get(), raw, RSA_NO_PADDING), &back),
              CKR_ENCRYPTED_DATA_INVALID);
    // Raw X.509 both ways.
    Bytes c509;
    ASSERT_EQ(Crypt(true, xpub, CKM_RSA_X_509, raw, &c509), CKR_OK);
    // Raw RSA is deterministic, so the token's cipher text must equal OpenSSL's byte for byte.
    EXPECT_EQ(c509, RsaEncrypt(xossl.get(), raw, RSA_NO_PADDING));
    ASSERT_EQ(Crypt(false, xpri, CKM_RSA_X_509, c509, &back), CKR_OK);
    EXPECT_EQ(back, raw);
    Bytes s509;
    ASSERT_EQ(Sign(pri, CKM_RSA_X_509, nullptr, raw, &s509), CKR_OK);
    EXPECT_EQ(Verify(pub, CKM_RSA_X_509, nullptr, raw, s509), CKR_OK);

    // The 245/246/257-byte table of CKM_RSA_PKCS encryption.
    Bytes out;
    // 245 = 256 - 11: two marker bytes, at least eight padding bytes and a zero separator leave
    // 245 for data. 246 exceeds that, and 257 exceeds the modulus.
    ASSERT_EQ(Crypt(true, xpub, CKM_RSA_PKCS, Pattern(245, 2), &out), CKR_OK);
    EXPECT_EQ(out.size(), 256u);
    ASSERT_EQ(Crypt(false, xpri, CKM_RSA_PKCS, out, &back), CKR_OK);
    EXPECT_EQ(back, Pattern(245, 2));
    EXPECT_EQ(Crypt(true, xpub, CKM_RSA_PKCS, Pattern(246, 2), &out), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(Crypt(true, xpub, CKM_RSA_PKCS, Pattern(257, 2), &out), CKR_DATA_LEN_RANGE);

    // Forged blocks for a key whose private half the test holds, as a
    // session public key with exponent 3.
    RsaPublicKey swPub{};
    RsaPrivateKey swPri{};
    RsaKeyParams params{2048, 0};
    RandPool pool;
    RandPool_Init(&pool);
    ASSERT_EQ(RandPool_Seed(&pool), 0u);
    ASSERT_EQ(RSA_BuildKeyPair(&swPub, &swPri, &params, &pool), 0u);
    RandPool_Clear(&pool);
    CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                        {CKA_KEY_TYPE, &rsa, sizeof rsa},
                        {CKA_TOKEN, &no, 1},
                        {CKA_MODULUS, swPub.modulus, 256},
                        {CKA_PUBLIC_EXPONENT, swPub.exponent + 255, 1}};
    CK_OBJECT_HANDLE session = 0;
    ASSERT_EQ(C_CreateObject(s_, t, 5, &session), CKR_OK);
    EXPECT_EQ(Attr(session, CKA_PUBLIC_EXPONENT), Bytes{3});
    // Turns a chosen 256-byte block into a signature with the foundation's private key, so any
    // block can be offered to the token's verifier.
    auto forge = [&](Bytes block) {
        Bytes sig(256);
        std::uint32_t len = 0;
        EXPECT_EQ(soft_RSA_PrivateDecrypt(sig.data(), &len, block.data(), 256, &swPri), 0u);
        return sig;
    };
    // Lays out 00 01, ps fill bytes, 00, then body. Zeros are added in front if the result is
    // shorter than 256. With body di256 and ps 202: 3 + 202 + 51 = 256, so nothing is added.
    auto block = [&](std::size_t ps, std::uint8_t fill, const Bytes& body) {
        Bytes b(256, 0);
        b[1] = 0x01;
        std::memset(b.data() + 2, fill, ps);
        std::memcpy(b.data() + 3 + ps, body.data(), body.size());
        b.resize(3 + ps + body.size(), 0);
        b.insert(b.begin(), 256 - b.size(), 0);
        return b;
    };
    // ps = 256 - 3 - 51 = 202, the padding length of an honest block.
    const std::size_t ps = 256 - 3 - di256.size();
    Bytes wrongInfo = di256;
    // Byte 6 lies in the prefix, not the digest, so only the DigestInfo header is wrong.
    wrongInfo[6] ^= 1;
    // The honest block passes; every forgery is refused.
    EXPECT_EQ(Verify(session, CKM_SHA256_RSA_PKCS, nullptr, msg, forge(block(ps, 0xFF, di256))),
              CKR_OK);
    struct Forgery {
        const char* what;
        Bytes sig;
    } forgeries[] = {
        {"non-FF padding", forge(block(ps, 0xAB, di256))},
        {"short padding", forge([&] {
             Bytes extra = di256;
             extra.insert(extra.end(), 100, 0x55);  // the digest then trailing bytes
             // 102 padding bytes plus 151 body bytes still fill 256. The digest is correct but
             // followed by 100 trailing bytes.
             return block(ps - 100, 0xFF, extra);
         }())},
        {"wrong DigestInfo", forge(block(ps, 0xFF, wrongInfo))},
    };
    for (const Forgery& f : forgeries)
        EXPECT_EQ(Verify(session, CKM_SHA256_RSA_PKCS, nullptr, msg, f.sig), CKR_SIGNATURE_INVALID)
            << f.what;
    // The session key also enciphers with its own exponent.
    ASSERT_EQ(Crypt(true, session, CKM_RSA_PKCS, secret, &out), CKR_OK);
    Bytes plainBlock(256);
    std::uint32_t pl = 0;
    ASSERT_EQ(soft_RSA_PrivateDecrypt(plainBlock.data(), &pl, out.data(), 256, &swPri), 0u);
    EXPECT_EQ(Bytes(plainBlock.end() - 48, plainBlock.end()), secret);
    // C_VerifyInit of a mechanism that no key offers.
    CK_MECHANISM md5{CKM_MD5_RSA_PKCS, nullptr, 0};
    // Refused at initialization, before any key material is used.
    EXPECT_EQ(C_VerifyInit(s_, &md5, pub), CKR_MECHANISM_INVALID);
}

}  // namespace
