// The token binding's key pairs and key operations over the real SKF library
// and simulated tokens: signing and exchange pairs, enveloped imports in
// either order, refusals, deletion, signatures, decryption and the software
// public-key operations. Each test takes a fresh token of its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/crypto/sm3.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "core/lib_object.h"
#include "device/key_blocks.h"
#include "attrstore/p11_attr_image.h"
#include "device/p11_factory.h"
#include "device/token_ctx.h"
#include "device/ulvar_dev.h"
#include "device/ulvar_test_view.h"
#include "include/cryptoki.h"
#include "p11_test_util.h"
#include "slot/slot_token_obj.h"
#include "sim_process.h"

namespace {

using namespace p11keys;

const std::vector<std::string> kSerials = {"KVKEY001", "KVKEY002", "KVKEY003",
                                           "KVKEY004", "KVKEY005", "KVKEY006"};

CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

const CK_BYTE* B(const char* s) { return reinterpret_cast<const CK_BYTE*>(s); }

class KeyDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        error_ = kv_test::SetUpSteps([] {
            logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
            sim_ = std::make_unique<kv::sim::SimProcess>();
            return p11test::ServeOnRealSkf(*sim_, *logs_, kSerials, {"--removed"});
        });
    }
    static void TearDownTestSuite() {
        sim_.reset();
        logs_.reset();
    }
    void SetUp() override { ASSERT_EQ(error_, "") << "the suite's set-up failed"; }
    // One token per test, logged in as the user.
    void Use(int token) {
        for (const std::string& s : kSerials) sim_->control(s, "remove");
        ASSERT_EQ(sim_->control(kSerials[token], "insert").rfind("ok", 0), 0u);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        ASSERT_EQ(n, 1u);
        ASSERT_EQ(
            C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session_),
            CKR_OK);
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        ASSERT_EQ(
            C_Login(session_, CKU_USER,
                    reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.c_str())), pin.size()),
            CKR_OK);
        ctx_ = GetP11lib()->GetSlot(1)->TokenCtx();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { C_Finalize(nullptr); }

    // Used container records of the token application: label and id.
    std::vector<std::pair<std::string, std::string>> Records() {
        std::vector<std::pair<std::string, std::string>> out;
        const p11attr::P11AttrImage* img = UlvarTestView::AttrImage(ctx_);
        for (std::size_t i = 0; img != nullptr && i < p11attr::kConts; ++i)
            if (img->contUsed[i] == 1)
                out.emplace_back(p11attr::FieldText(img->conts[i].label),
                                 std::string(reinterpret_cast<const char*>(img->conts[i].id),
                                             img->conts[i].idLen));
        return out;
    }
    Sm2PublicKey Sm2Pub(CK_ULONG ref) {
        Sm2PublicKey k{256, {}, {}};
        CK_ULONG xl = 32, yl = 32;
        EXPECT_EQ(Backend()->GetPubKey(ctx_, ref, k.x, &xl, k.y, &yl), CKR_OK);
        return k;
    }
    std::vector<std::uint8_t> Sign(CK_ULONG ref, const std::vector<std::uint8_t>& data, CK_RV* rv) {
        std::vector<std::uint8_t> sig(512);
        CK_ULONG len = sig.size();
        *rv = Backend()->PriKeySign(ctx_, ref, 0, 0, data.data(), data.size(), sig.data(), &len);
        sig.resize(*rv == CKR_OK ? len : 0);
        return sig;
    }

    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string error_;
    CK_SESSION_HANDLE session_ = 0;
    DevTokenCtx* ctx_ = nullptr;
};

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
    return v;
}

// The SM2 road: a signing pair with the id "x#1", an exchange pair in the
// same container, refusals of a second signing pair and of RSA, signing,
// encryption and decryption, and deletion.
TEST_F(KeyDevice, Sm2SigningAndExchangePairs) {
    ASSERT_NO_FATAL_FAILURE(Use(0));
    CUlvarDev* dev = Backend();
    CK_ULONG pub = 0, pri = 0;
    ASSERT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, "A", B("x#1"), 3, &pub, &pri), CKR_OK);
    EXPECT_EQ(pub & 0xFFFF0000u, 0x02010000u);
    EXPECT_EQ(pri & 0xFFFF0000u, 0x02020000u);
    EXPECT_EQ(Records(), (std::vector<std::pair<std::string, std::string>>{{"A", "x"}}));
    CK_ULONG encPub = 0, encPri = 0;
    ASSERT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 1, 256, "A", B("x"), 1, &encPub, &encPri), CKR_OK);
    EXPECT_EQ(encPub, 0x01010000u | (pub & 0xFF));
    EXPECT_EQ(encPri, 0x01020000u | (pub & 0xFF));

    CK_ULONG p2 = 0, q2 = 0;
    EXPECT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, "A", B("x#1"), 3, &p2, &q2), 0x8000020Du);
    EXPECT_EQ(dev->GenKeyPair(ctx_, kKeyRsa, 0, 1024, "A", B("x#1"), 3, &p2, &q2), 0x80000068u);
    EXPECT_EQ(dev->GenKeyPair(ctx_, 0x13, 0, 256, "A", B("x#1"), 3, &p2, &q2), 0x80000210u);

    // Signatures with the signing key verify with its public key.
    const Sm2PublicKey signKey = Sm2Pub(pub);
    const Sm2PublicKey encKey = Sm2Pub(encPub);
    EXPECT_NE(std::memcmp(signKey.x, encKey.x, 32), 0);
    CK_RV rv;
    const std::vector<std::uint8_t> e = Bytes(32, 1);
    std::vector<std::uint8_t> sig = Sign(pri, e, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_EQ(SM2_Verify(&signKey, e.data(), sig.data()), 0u);
    for (std::size_t n : {31u, 33u}) {
        Sign(pri, Bytes(n, 1), &rv);
        EXPECT_EQ(rv, 0x8A000010u) << n;
    }
    // Encryption in software, decryption on the token (with each pair).
    const std::vector<std::uint8_t> msg = Bytes(150, 9);
    std::vector<std::uint8_t> cipher(300), plain(300);
    CK_ULONG cl = cipher.size(), pl = plain.size();
    ASSERT_EQ(dev->PubKeyEnc(ctx_, encPub, msg.data(), msg.size(), cipher.data(), &cl), CKR_OK);
    ASSERT_EQ(cl, 247u);
    EXPECT_EQ(cipher[0], 0x04);
    ASSERT_EQ(dev->PriKeyDec(ctx_, encPri, cipher.data(), cl, plain.data(), &pl), CKR_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(plain.begin(), plain.begin() + pl), msg);
    std::vector<std::uint8_t> toSign(247);
    std::uint32_t tl = 0;
    ASSERT_EQ(SM2_Enc(&signKey, msg.data(), 150, toSign.data(), &tl, 247), 0u);
    pl = plain.size();
    ASSERT_EQ(dev->PriKeyDec(ctx_, pri, toSign.data(), tl, plain.data(), &pl), CKR_OK);
    EXPECT_EQ(pl, 150u);
    // Ciphertexts the token never sees.
    pl = plain.size();
    EXPECT_EQ(dev->PriKeyDec(ctx_, encPri, cipher.data(), 96, plain.data(), &pl),
              DEV_RV_BINDING_FAILURE);
    cipher[0] = 0x02;
    EXPECT_EQ(dev->PriKeyDec(ctx_, encPri, cipher.data(), cl, plain.data(), &pl),
              DEV_RV_BINDING_FAILURE);
    // Software verification through the SKF library.
    CK_ULONG sl = sig.size();
    EXPECT_EQ(dev->PubKeyVerify(ctx_, pub, e.data(), e.size(), sig.data(), &sl), CKR_OK);
    sig[5] ^= 1;
    EXPECT_NE(dev->PubKeyVerify(ctx_, pub, e.data(), e.size(), sig.data(), &sl), CKR_OK);
    // An unknown index fails before the token is opened.
    EXPECT_EQ(dev->PriKeySign(ctx_, 0x02020009u, 0, 0, e.data(), 32, sig.data(), &sl),
              DEV_RV_BINDING_FAILURE);

    // The exchange private key can not go alone; the signing key takes the
    // whole container and its record.
    EXPECT_EQ(dev->DeletePriKey(ctx_, encPri), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Records().size(), 1u);
    EXPECT_EQ(dev->DeletePriKey(ctx_, pri), CKR_OK);
    EXPECT_TRUE(Records().empty());
    pl = plain.size();
    EXPECT_EQ(dev->PriKeySign(ctx_, pri, 0, 0, e.data(), 32, sig.data(), &sl),
              DEV_RV_BINDING_FAILURE);
}

ULONG RefuseEcc(HCONTAINER, ULONG, ECCPUBLICKEYBLOB*) { return SAR_FAIL; }
ULONG RefuseRsa(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*) { return SAR_FAIL; }

// A failed generation leaves nothing behind: an exchange pair in a fresh
// container whose signing pair the token refuses, again and again.
TEST_F(KeyDevice, FailedGenerationLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(Use(1));
    CUlvarDev* dev = Backend();
    CK_ULONG pub = 0, pri = 0;
    void*& ecc = dev->FuncList()->slot[kv::skf::slot::SKF_GenECCKeyPair];
    void*& rsa = dev->FuncList()->slot[kv::skf::slot::SKF_GenRSAKeyPair];
    void* const savedEcc = ecc;
    void* const savedRsa = rsa;
    ecc = reinterpret_cast<void*>(&RefuseEcc);
    rsa = reinterpret_cast<void*>(&RefuseRsa);
    for (int i = 0; i < 6; ++i) {
        EXPECT_NE(dev->GenKeyPair(ctx_, kKeySm2, 1, 256, "Lone", B("lone"), 4, &pub, &pri), CKR_OK);
        EXPECT_NE(dev->GenKeyPair(ctx_, kKeyRsa, 1, 1024, "LoneR", B("loner"), 5, &pub, &pri),
                  CKR_OK);
    }
    ecc = savedEcc;
    rsa = savedRsa;
    EXPECT_TRUE(Records().empty());
    // The token still takes a pair afterwards, and after a new open.
    ASSERT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, "Lone", B("lone#1"), 6, &pub, &pri), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    CK_TOKEN_INFO info;
    EXPECT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
    ctx_ = GetP11lib()->GetSlot(1)->TokenCtx();
    EXPECT_EQ(Records(), (std::vector<std::pair<std::string, std::string>>{{"Lone", "lone"}}));
    // A binary id longer than the token's names can keep: refused before the
    // token; "#1" goes from the end of one that can.
    const std::string longBinary = std::string(22, '\0') + "#1";
    EXPECT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, "Bin", B(longBinary.data()), longBinary.size(),
                              &pub, &pri),
              CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, "Bin", B("z#1"), 3, &pub, &pri), CKR_OK);
    EXPECT_EQ(Records().back(), (std::pair<std::string, std::string>{"Bin", "z"}));
    // Checks of label, id and key type.
    const std::string longLabel(128, 'L');
    EXPECT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, longLabel.c_str(), B("a#1"), 3, &pub, &pri),
              DEV_RV_BINDING_FAILURE);
    EXPECT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, "S", B("1"), 1, &pub, &pri),
              DEV_RV_BINDING_FAILURE);
}

// An SM2 pair imported through two calls in either order: a private half
// brings the whole pair (its point computed from d), a public half names the
// key its pair holds or waits (reference 0) with nothing written.
TEST_F(KeyDevice, Sm2ImportInEitherOrder) {
    ASSERT_NO_FATAL_FAILURE(Use(2));
    CUlvarDev* dev = Backend();
    CK_ULONG pub = 0, pri = 0;
    ASSERT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, "Imp", B("imp#1"), 5, &pub, &pri), CKR_OK);
    for (bool privateFirst : {true, false}) {
        SCOPED_TRACE(privateFirst);
        Sm2PrivateKey d{};
        Sm2PublicKey p{};
        ASSERT_EQ(SM2_GenKey(&d, &p), 0u);
        CK_ULONG a = 0, b = 0;
        if (privateFirst) {
            ASSERT_EQ(dev->ImportPriKey(ctx_, kKeySm2, "Imp", B("imp"), 3, &d, &a), CKR_OK);
            ASSERT_EQ(dev->ImportPubKey(ctx_, kKeySm2, "Imp", B("imp"), 3, &p, &b), CKR_OK);
        } else {
            ASSERT_EQ(dev->ImportPubKey(ctx_, kKeySm2, "Imp", B("imp"), 3, &p, &b), CKR_OK);
            ASSERT_EQ(dev->ImportPriKey(ctx_, kKeySm2, "Imp", B("imp"), 3, &d, &a), CKR_OK);
        }
        EXPECT_EQ(a & 0xFFFF0000u, 0x01020000u);
        // A public half first waits: the private half brings the pair.
        EXPECT_EQ(b, privateFirst ? (a & ~0x00020000u) | 0x00010000u : 0u);
        const Sm2PublicKey held = Sm2Pub((a & ~0x00020000u) | 0x00010000u);
        EXPECT_EQ(std::memcmp(held.x, p.x, 32), 0);
        // The token decrypts what the imported public key enciphered.
        const std::vector<std::uint8_t> msg = Bytes(40, 3);
        std::vector<std::uint8_t> c(137), out(64);
        std::uint32_t cl = 0;
        ASSERT_EQ(SM2_Enc(&p, msg.data(), 40, c.data(), &cl, 137), 0u);
        CK_ULONG ol = out.size();
        ASSERT_EQ(dev->PriKeyDec(ctx_, a, c.data(), cl, out.data(), &ol), CKR_OK);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + ol), msg);
    }
    // A private half for "Imp" alone replaces its exchange pair whole; a
    // public half of another container waits and writes nothing.
    Sm2PrivateKey d{};
    Sm2PublicKey p{};
    ASSERT_EQ(SM2_GenKey(&d, &p), 0u);
    CK_ULONG a = 0, b = 0;
    ASSERT_EQ(dev->GenKeyPair(ctx_, kKeySm2, 0, 256, "Other", B("other#1"), 7, &pub, &pri), CKR_OK);
    ASSERT_EQ(dev->ImportPriKey(ctx_, kKeySm2, "Imp", B("imp"), 3, &d, &a), CKR_OK);
    const Sm2PublicKey after = Sm2Pub(0x01010000u | (a & 0xFF));
    EXPECT_EQ(std::memcmp(after.x, p.x, 32), 0);
    EXPECT_EQ(std::memcmp(after.y, p.y, 32), 0);
    ASSERT_EQ(dev->ImportPubKey(ctx_, kKeySm2, "Other", B("other"), 5, &p, &b), CKR_OK);
    EXPECT_EQ(b, 0u);
    CK_ULONG xl = 32, yl = 32;
    std::uint8_t x[32], y[32];
    EXPECT_NE(dev->GetPubKey(ctx_, 0x01010000u | (pub & 0xFF), x, &xl, y, &yl), CKR_OK);
    // A signing-pair import ("#1") replaces the container's signing key.
    Sm2PrivateKey sd{};
    Sm2PublicKey sp{};
    ASSERT_EQ(SM2_GenKey(&sd, &sp), 0u);
    ASSERT_EQ(dev->ImportPubKey(ctx_, kKeySm2, "Other", B("other#1"), 7, &sp, &b), CKR_OK);
    ASSERT_EQ(dev->ImportPriKey(ctx_, kKeySm2, "Other", B("other#1"), 7, &sd, &a), CKR_OK);
    EXPECT_EQ(a & 0xFFFF0000u, 0x02020000u);
    const Sm2PublicKey signNow = Sm2Pub(0x02010000u | (a & 0xFF));
    EXPECT_EQ(std::memcmp(signNow.x, sp.x, 32), 0);
    // An RSA key is refused in an SM2 container.
    RsaPublicKey rp{};
    RsaPrivateKey rk{};
    ASSERT_EQ(RSA_GenerateKey(1024, &rp, &rk), 0u);
    EXPECT_EQ(dev->ImportPriKey(ctx_, kKeyRsa, "Other", B("other"), 5, &rk, &a), 0x80000068u);
}

// RSA: a signing pair on the token, an exchange pair in software, PKCS #1
// signing, raw and padded public-key operations, the block-length table,
// and an RSA public key the container does not hold.
TEST_F(KeyDevice, RsaPairsAndOperations) {
    ASSERT_NO_FATAL_FAILURE(Use(3));
    CUlvarDev* dev = Backend();
    CK_ULONG pub = 0, pri = 0, encPub = 0, encPri = 0;
    ASSERT_EQ(dev->GenKeyPair(ctx_, kKeyRsa, 0, 2048, "R", B("r#1"), 3, &pub, &pri), CKR_OK);
    ASSERT_EQ(dev->GenKeyPair(ctx_, kKeyRsa, 1, 2048, "R", B("r"), 1, &encPub, &encPri), CKR_OK);
    std::vector<std::uint8_t> n(512), e(512);
    CK_ULONG nl = n.size(), el = e.size();
    ASSERT_EQ(dev->GetPubKey(ctx_, pub, n.data(), &nl, e.data(), &el), CKR_OK);
    ASSERT_EQ(nl, 256u);
    EXPECT_EQ(std::vector<std::uint8_t>(e.begin(), e.begin() + el),
              (std::vector<std::uint8_t>{1, 0, 1}));
    EXPECT_NE(n[0] & 0x80, 0);
    RsaPublicKey signKey{2048, {}, {}};
    std::memcpy(signKey.modulus, n.data(), 256);
    signKey.exponent[RSA_MAX_LEN - 3] = 1;
    signKey.exponent[RSA_MAX_LEN - 1] = 1;

    // The token signs with PKCS #1 v1.5 block type 1.
    const std::vector<std::uint8_t> data = Bytes(51, 5);
    CK_RV rv;
    const std::vector<std::uint8_t> sig = Sign(pri, data, &rv);
    ASSERT_EQ(rv, CKR_OK);
    ASSERT_EQ(sig.size(), 256u);
    std::vector<std::uint8_t> block(256), expect(256);
    std::uint32_t bl = 0;
    ASSERT_EQ(soft_RSA_PublicEncrypt(block.data(), &bl, sig.data(), 256, &signKey), 0u);
    ASSERT_TRUE(Pkcs1Type1Block(data.data(), data.size(), expect.data(), 256));
    EXPECT_EQ(block, expect);
    // The binding's own verification returns the signed bytes.
    std::vector<std::uint8_t> back(512);
    CK_ULONG backLen = back.size();
    ASSERT_EQ(dev->PubKeyVerify(ctx_, pub | 0x200, sig.data(), 256, back.data(), &backLen), CKR_OK);
    EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.begin() + backLen), data);

    // Encryption with padding code 2: up to k - 11 bytes; raw: exactly k.
    std::vector<std::uint8_t> c(256), p(256);
    struct Case {
        std::size_t len;
        CK_ULONG padding;
        CK_RV rv;
    } cases[] = {{245, 0x200, CKR_OK}, {246, 0x200, 0x90000004u}, {255, 0, 0x90000004u}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.len);
        const std::vector<std::uint8_t> msg = Bytes(k.len, 2);
        CK_ULONG cl = c.size();
        ASSERT_EQ(dev->PubKeyEnc(ctx_, encPub | k.padding, msg.data(), msg.size(), c.data(), &cl),
                  k.rv);
        if (k.rv != CKR_OK) continue;
        CK_ULONG pl = p.size();
        ASSERT_EQ(dev->PriKeyDec(ctx_, encPri, c.data(), cl, p.data(), &pl), CKR_OK);
        ASSERT_EQ(pl, 256u);
        std::size_t off = 0, len = 0;
        ASSERT_TRUE(Pkcs1Type2Unpad(p.data(), pl, &off, &len));
        EXPECT_EQ(std::vector<std::uint8_t>(p.begin() + off, p.begin() + off + len), msg);
    }

    // An RSA public key the container does not hold stores nothing: it
    // waits for its private half (reference 0), and no container or record
    // is made for it.
    RsaPublicKey other{};
    RsaPrivateKey otherPri{};
    ASSERT_EQ(RSA_GenerateKey(1024, &other, &otherPri), 0u);
    CK_ULONG ref = 1;
    EXPECT_EQ(dev->ImportPubKey(ctx_, kKeyRsa, "R", B("r"), 1, &other, &ref), CKR_OK);
    EXPECT_EQ(ref, 0u);
    ref = 1;
    EXPECT_EQ(dev->ImportPubKey(ctx_, kKeyRsa, "New", B("new"), 3, &other, &ref), CKR_OK);
    EXPECT_EQ(ref, 0u);
    EXPECT_EQ(Records().size(), 1u);
    // The one it holds is named.
    RsaPublicKey held{2048, {}, {}};
    std::memcpy(held.modulus, n.data(), 256);
    std::memcpy(held.exponent, signKey.exponent, RSA_MAX_LEN);
    ASSERT_EQ(dev->ImportPubKey(ctx_, kKeyRsa, "R", B("r#1"), 3, &held, &ref), CKR_OK);
    EXPECT_EQ(ref, pub);

    // A software key imported as the exchange pair replaces it.
    ASSERT_EQ(dev->ImportPriKey(ctx_, kKeyRsa, "R", B("r"), 1, &otherPri, &ref), CKR_OK);
    EXPECT_EQ(ref, encPri);
    nl = n.size();
    el = e.size();
    ASSERT_EQ(dev->GetPubKey(ctx_, encPub, n.data(), &nl, e.data(), &el), CKR_OK);
    EXPECT_EQ(nl, 128u);
    EXPECT_EQ(std::memcmp(n.data(), other.modulus + RSA_MAX_LEN - 128, 128), 0);
}

}  // namespace
