// Key imports and renames stopped at each token write, over the simulated
// token (its "kill-writer N"), and what the next program finds:
//  - a new pair imported with C_CreateObject: nothing listed, or the pair
//    whose signature OpenSSL verifies with the listed public key;
//  - a key imported with C_CreateObject over a container's signing pair
//    (RSA 1024 and 2048, SM2; another key, and the very key the pair holds):
//    the old key or the new one, signing under the listed public key;
//  - an exchange pair replaced through SKF_ImportRSAKeyPair: the old pair
//    or the new one, its private key deciphering what OpenSSL enciphered
//    under the listed public key;
//  - a key renamed (CKA_LABEL and CKA_ID at once) and a data object given a
//    longer CKA_VALUE: each old or new in the very first session, before and
//    after the login.
// And the private values of a destroyed key and of a deleted container are
// nowhere in the saved image.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto/sm4.h"
#include "common/suite_settings.h"
#include "device/token_ctx.h"
#include "include/p11_vendor.h"
#include "ossl_keys.h"
#include "ossl_rsa_key.h"
#include "ossl_sm2_key.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "platform/files.h"
#include "reported_mode.h"
#include "stopped_writers.h"
#include "token_sim/state.h"

namespace {

using p11test::Attr;
using p11test::B;
using p11test::Backend;
using p11test::Find;
using p11test::OsslKey;
using p11test::OsslSm2Key;
using p11test::Tmpl;

const std::string kSerial = "KVIMPORT1";
constexpr CK_ULONG kSgdSm4Ecb = 0x00000401;

// Whether the bytes occur in the image.
bool InImage(const std::string& image, const std::string& bytes) {
    return !bytes.empty() && image.find(bytes) != std::string::npos;
}

class ImportsInterrupted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        error_ = kv_test::SetUpSteps([] {
            logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
            ::setenv("KVSOFT_LOG_DIR", logs_->path().c_str(), 1);
            sim_ = p11test::NewSimInMemory();
            master_ = sim_->folder() + "/master.img";
            if (std::string e = p11test::KeepPersonalisedImage(*sim_, kSerial, master_); !e.empty())
                return e;
            a_ = OsslKey::Make(1024);
            b_ = OsslKey::Make(2048);
            if (a_.der.empty() || b_.der.empty()) return std::string("OpenSSL made no RSA key");
            s_ = OsslSm2Key::Make();
            if (s_.d.empty()) return std::string("OpenSSL made no SM2 key");
            return p11test::BindRealSkf();
        });
    }
    static void TearDownTestSuite() {
        sim_.reset();
        logs_.reset();
        EVP_PKEY_free(a_.pkey);
        EVP_PKEY_free(b_.pkey);
    }
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        Fresh();
    }
    void TearDown() override {
        C_Finalize(nullptr);
        if (p11test::g_reportedMode != p11test::kModeAsItIs) {
            p11test::g_reportedMode = p11test::kModeAsItIs;
            Backend()->FinalDevEnv();  // bound afresh, as the token reports
        }
    }

    std::string Image() {
        C_Finalize(nullptr);
        std::string image;
        EXPECT_TRUE(kv::plat::ReadWholeFile(sim_->imagePath(kSerial), image, 1u << 24));
        return image;
    }
    void Fresh() {
        Restore(p11test::ReadFile(master_));
        Relist(true);
    }
    void Restore(const std::string& image) {
        C_Finalize(nullptr);
        sim_->stop();
        ASSERT_TRUE(kv::plat::ReplaceFileAtomic(sim_->imagePath(kSerial), image));
        ASSERT_EQ(sim_->serve({kSerial}), "");
    }
    // A fresh library, a read/write session, the user logged in or not.
    void Relist(bool login) {
        C_Finalize(nullptr);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(p11test::ReportMode());  // the mode a case chose, after each C_Initialize
        rw_ = 0;
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw_),
                  CKR_OK);
        if (login) {
            ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
        }
    }
    bool KilledAt(int n, const std::function<bool()>& work) {
        return p11test::StoppedAt(
            *sim_, kSerial, n,
            [this] {
                return p11test::ReportMode() &&
                       C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &rw_) == CKR_OK &&
                       p11test::LoginUser(rw_) == CKR_OK;
            },
            work, [] {});
    }
    // Runs work whole, then stopped after each of its writes from `start`
    // on; check looks at the token after each (whole: the last).
    void EveryWrite(const std::string& start, const std::function<bool()>& work,
                    const std::function<void(bool whole)>& check) {
        bool killed = true;
        int n = 1;
        for (; killed && n < 300; ++n) {
            SCOPED_TRACE("stopped after write " + std::to_string(n));
            Restore(start);
            killed = KilledAt(n, work);
            check(!killed);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GT(n, 3) << "the writer was never stopped";
        EXPECT_FALSE(killed) << "the writer never finished";
    }

    CK_OBJECT_HANDLE One(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE by, const std::string& v) {
        Tmpl t;
        t.ULong(CKA_CLASS, cls).Str(by, v);
        const auto found = Find(rw_, t);
        EXPECT_LE(found.size(), 1u) << "one object of " << v;
        return found.size() == 1 ? found[0] : 0;
    }
    // The pair of CKA_ID id: "" when none is listed; else its public key
    // (RSA modulus, SM2 x || y), with the test failed when its private key
    // does not match it (a signature OpenSSL rejects, or a decryption that
    // does not give the text back).
    std::string WorkingPair(const std::string& id, bool sign, bool sm2 = false) {
        const CK_OBJECT_HANDLE pri = One(CKO_PRIVATE_KEY, CKA_ID, id);
        const CK_OBJECT_HANDLE pub = One(CKO_PUBLIC_KEY, CKA_ID, id);
        if (pri == 0 && pub == 0) return "";
        EXPECT_NE(pri, 0u) << "a public key " << id << " without its private key";
        EXPECT_NE(pub, 0u) << "a private key " << id << " without its public key";
        if (pri == 0 || pub == 0) return "<half>";
        const std::string n = sm2 ? Attr(rw_, pub, CKA_SM2_X) + Attr(rw_, pub, CKA_SM2_Y)
                                  : Attr(rw_, pub, CKA_MODULUS);
        EVP_PKEY* key = sm2 ? kv_test::OsslSm2PublicKey(std::vector<uint8_t>(n.begin(), n.end()))
                            : kv_test::OsslRsaPublicKey(std::vector<uint8_t>(n.begin(), n.end()));
        const std::vector<uint8_t> msg = {'t', 'o', 'k', 'e', 'n', ' ', 'p', 'a', 'i', 'r'};
        if (sign) {
            char defaultId[] = "1234567812345678";
            CK_MECHANISM m = sm2 ? CK_MECHANISM{CKM_SM2_SM3_SIGN_VERIFY, defaultId, 16}
                                 : CK_MECHANISM{CKM_SHA256_RSA_PKCS, nullptr, 0};
            std::vector<uint8_t> sig(512);
            CK_ULONG len = sig.size();
            EXPECT_EQ(C_SignInit(rw_, &m, pri), CKR_OK);
            EXPECT_EQ(C_Sign(rw_, const_cast<CK_BYTE*>(msg.data()), msg.size(), sig.data(), &len),
                      CKR_OK);
            sig.resize(len);
            EXPECT_TRUE(
                kv_test::OsslVerifyMessage(key, sm2 ? EVP_sm3() : EVP_sha256(), msg, sig, sm2))
                << "a signature of " << id << " that its public key does not verify";
        } else if (sm2) {
            // Enciphered in software under the listed point, deciphered on
            // the token.
            CK_MECHANISM m{CKM_SM2_CRYPT, nullptr, 0};
            std::vector<uint8_t> cipher(msg.size() + 97), plain(msg.size());
            CK_ULONG clen = cipher.size(), plen = plain.size();
            EXPECT_EQ(C_EncryptInit(rw_, &m, pub), CKR_OK);
            EXPECT_EQ(
                C_Encrypt(rw_, const_cast<CK_BYTE*>(msg.data()), msg.size(), cipher.data(), &clen),
                CKR_OK);
            EXPECT_EQ(C_DecryptInit(rw_, &m, pri), CKR_OK);
            EXPECT_EQ(C_Decrypt(rw_, cipher.data(), clen, plain.data(), &plen), CKR_OK);
            plain.resize(plen);
            EXPECT_EQ(plain, msg) << "the private key of " << id
                                  << " does not match its public key";
        } else {
            EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
            std::vector<uint8_t> cipher(512);
            size_t clen = cipher.size();
            EXPECT_EQ(EVP_PKEY_encrypt_init(c), 1);
            EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
            EXPECT_EQ(EVP_PKEY_encrypt(c, cipher.data(), &clen, msg.data(), msg.size()), 1);
            EVP_PKEY_CTX_free(c);
            CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
            std::vector<uint8_t> plain(512);
            CK_ULONG plen = plain.size();
            EXPECT_EQ(C_DecryptInit(rw_, &m, pri), CKR_OK);
            EXPECT_EQ(C_Decrypt(rw_, cipher.data(), clen, plain.data(), &plen), CKR_OK);
            plain.resize(plen);
            EXPECT_EQ(plain, msg) << "the private key of " << id
                                  << " does not match its public key";
        }
        EVP_PKEY_free(key);
        return n;
    }
    // An RSA pair of these bits generated on the token; an SM2 pair for 256.
    CK_RV GeneratePair(const std::string& label, const std::string& id, CK_ULONG bits = 1024) {
        Tmpl pub, pri;
        pub.Bool(CKA_TOKEN, true);
        if (bits != 256) pub.ULong(CKA_MODULUS_BITS, bits);
        pri.Bool(CKA_TOKEN, true).Str(CKA_LABEL, label).Str(CKA_ID, id);
        CK_MECHANISM m{bits == 256 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE a = 0, b = 0;
        return C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a, &b);
    }
    CK_RV ImportPair(const OsslKey& k, const std::string& label, const std::string& id) {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_PRIVATE_KEY)
            .ULong(CKA_KEY_TYPE, CKK_RSA)
            .Bool(CKA_TOKEN, true)
            .Str(CKA_LABEL, label)
            .Str(CKA_ID, id)
            .Str(CKA_MODULUS, k.n)
            .Str(CKA_PUBLIC_EXPONENT, k.e)
            .Str(CKA_PRIVATE_EXPONENT, k.d)
            .Str(CKA_PRIME_1, k.p)
            .Str(CKA_PRIME_2, k.q)
            .Str(CKA_EXPONENT_1, k.dp)
            .Str(CKA_EXPONENT_2, k.dq)
            .Str(CKA_COEFFICIENT, k.qinv);
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(rw_, t.data(), t.size(), &h);
    }
    // An SM2 key imported as two halves: the private key, then the public.
    CK_RV ImportSm2Pair(const OsslSm2Key& k, const std::string& label, const std::string& id) {
        Tmpl pri, pub;
        pri.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Str(CKA_SM2_D, k.d);
        pub.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Str(CKA_SM2_X, k.x).Str(CKA_SM2_Y, k.y);
        CK_RV rv = CKR_OK;
        for (Tmpl* t : {&pri, &pub}) {
            t->ULong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true);
            t->Str(CKA_LABEL, label).Str(CKA_ID, id);
            CK_OBJECT_HANDLE h = 0;
            if (rv == CKR_OK) rv = C_CreateObject(rw_, t->data(), t->size(), &h);
        }
        return rv;
    }
    // SKF_ImportRSAKeyPair of k into the exchange pair of container `name`,
    // enveloped under the container's signing key, as an SKF caller makes it.
    static bool SkfImportExchange(const std::string& name, const OsslKey& k) {
        const kv::skf::SKFFunctionList* t = Backend()->FuncList();
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER con = nullptr;
        char apps[256] = {};
        ULONG size = sizeof apps, left = 0;
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        bool ok =
            KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev) == SAR_OK &&
            KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size) == SAR_OK &&
            KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app) == SAR_OK &&
            KV_SKF_CALL(t, SKF_VerifyPIN, app, USER_TYPE, const_cast<char*>(pin.c_str()), &left) ==
                SAR_OK &&
            KV_SKF_CALL(t, SKF_OpenContainer, app, const_cast<char*>(name.c_str()), &con) == SAR_OK;
        RSAPUBLICKEYBLOB signing{};
        ULONG len = sizeof signing;
        ok = ok && KV_SKF_CALL(t, SKF_ExportPublicKey, con, TRUE, reinterpret_cast<BYTE*>(&signing),
                               &len) == SAR_OK;
        std::vector<BYTE> wrapped(512), sealed(2048);
        ULONG wrappedLen = wrapped.size(), sealedLen = sealed.size();
        HANDLE session = nullptr;
        ok = ok && KV_SKF_CALL(t, SKF_RSAExportSessionKey, con, kSgdSm4Ecb, &signing,
                               wrapped.data(), &wrappedLen, &session) == SAR_OK;
        BLOCKCIPHERPARAM param{};
        param.PaddingType = 1;
        std::vector<BYTE> der(k.der.begin(), k.der.end());
        ok = ok && KV_SKF_CALL(t, SKF_EncryptInit, session, param) == SAR_OK &&
             KV_SKF_CALL(t, SKF_Encrypt, session, der.data(), static_cast<ULONG>(der.size()),
                         sealed.data(), &sealedLen) == SAR_OK;
        if (session != nullptr) KV_SKF_CLOSE(t, SKF_CloseHandle, session);
        ok = ok && KV_SKF_CALL(t, SKF_ImportRSAKeyPair, con, kSgdSm4Ecb, wrapped.data(), wrappedLen,
                               sealed.data(), sealedLen) == SAR_OK;
        if (con != nullptr) KV_SKF_CLOSE(t, SKF_CloseContainer, con);
        if (app != nullptr) KV_SKF_CLOSE(t, SKF_CloseApplication, app);
        if (dev != nullptr) KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
        return ok;
    }

    CK_SESSION_HANDLE rw_ = 0;
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string master_, error_;
    static inline OsslKey a_, b_;
    static inline OsslSm2Key s_;
};

TEST_F(ImportsInterrupted, ANewPairIsListedWholeOrNotAtAll) {
    const struct {
        const char* name;
        bool sm2;
        std::string label, id;
    } cases[] = {
        {"RSA signing pair", false, "Imp", "Imp#1"},
        {"SM2 signing pair", true, "Sm", "Sm#1"},
        {"SM2 exchange pair", true, "Sx", "Sx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Fresh());
        ASSERT_EQ(GeneratePair("K", "K#1"), CKR_OK);
        const std::string other = WorkingPair("K#1", true);
        const std::string imported = c.sm2 ? s_.x + s_.y : a_.n;
        const bool signs = c.id.back() == '1';
        EveryWrite(
            Image(),
            [&] {
                return (c.sm2 ? ImportSm2Pair(s_, c.label, c.id) : ImportPair(a_, c.label, c.id)) ==
                       CKR_OK;
            },
            [&](bool whole) {
                Relist(true);
                const std::string n = WorkingPair(c.id, signs, c.sm2);
                EXPECT_TRUE(n.empty() || n == imported) << "another key listed as the new pair";
                if (whole) {
                    EXPECT_EQ(n, imported);
                }
                EXPECT_EQ(WorkingPair("K#1", true), other) << "the other pair changed";
            });
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A key imported over a container's signing pair ("S#1"), stopped after
// each token write: a new process finds the old key or the new one, and it
// signs under the listed public key. The pair held was generated on the
// token (another key is imported), or imported (the same key again).
TEST_F(ImportsInterrupted, AnImportOverASigningPairKeepsTheOldKeyOrTheNew) {
    const struct {
        const char* name;
        CK_ULONG bits;  // 256: SM2
        bool same;
    } cases[] = {
        {"RSA 1024, another key", 1024, false}, {"RSA 1024, the same key", 1024, true},
        {"RSA 2048, another key", 2048, false}, {"RSA 2048, the same key", 2048, true},
        {"SM2, another key", 256, false},       {"SM2, the same key", 256, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Fresh());
        const bool sm2 = c.bits == 256;
        const OsslKey& rsa = c.bits == 1024 ? a_ : b_;
        const auto import = [&] {
            return sm2 ? ImportSm2Pair(s_, "S", "S#1") : ImportPair(rsa, "S", "S#1");
        };
        ASSERT_EQ(c.same ? import() : GeneratePair("S", "S#1", c.bits), CKR_OK);
        const std::string old = WorkingPair("S#1", true, sm2);
        const std::string imported = sm2 ? s_.x + s_.y : rsa.n;
        ASSERT_FALSE(old.empty());
        EveryWrite(
            Image(), [&] { return import() == CKR_OK; },
            [&](bool whole) {
                Relist(true);
                const std::string n = WorkingPair("S#1", true, sm2);
                EXPECT_TRUE(n == old || n == imported)
                    << "the signing pair is neither the old key nor the new";
                if (whole) {
                    EXPECT_EQ(n, imported);
                }
            });
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A signing pair imported where the container is made under its label
// before the key is in (a token that keeps the attribute image itself), the
// importer stopped after each token write: a new process finds no key under
// the pair's CKA_ID, or the imported pair signing under the listed public
// key; never a key generated on the way. RSA 1024 and SM2.
TEST_F(ImportsInterrupted, ASigningPairImportIntoAnEmptyContainerLeavesNoKeyOrTheNew) {
    p11test::g_reportedMode = kStorageAttrFile;
    const struct {
        const char* name;
        bool sm2;
    } cases[] = {{"RSA 1024", false}, {"SM2", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Fresh());
        const std::string imported = c.sm2 ? s_.x + s_.y : a_.n;
        EveryWrite(
            Image(),
            [&] {
                return (c.sm2 ? ImportSm2Pair(s_, "E", "E#1") : ImportPair(a_, "E", "E#1")) ==
                       CKR_OK;
            },
            [&](bool whole) {
                Relist(true);
                const std::string n = WorkingPair("E#1", true, c.sm2);
                EXPECT_TRUE(n.empty() || n == imported)
                    << "the container holds a key that was never imported";
                if (whole) {
                    EXPECT_EQ(n, imported);
                }
            });
        if (::testing::Test::HasFatalFailure()) return;
    }
}

TEST_F(ImportsInterrupted, AReplacedPairIsTheOldOrTheNew) {
    ASSERT_EQ(GeneratePair("X", "X"), CKR_OK);
    const std::string old = WorkingPair("X", false);
    ASSERT_FALSE(old.empty());
    const std::string start = Image();
    EveryWrite(
        start, [] { return SkfImportExchange("X", b_); },
        [&](bool whole) {
            Relist(true);
            const std::string n = WorkingPair("X", false);
            EXPECT_TRUE(n == old || n == b_.n)
                << "the exchange pair is neither the old nor the new";
            if (whole) {
                EXPECT_EQ(n, b_.n);
            }
        });
}

// The very first session after the stop, before and after its login.
TEST_F(ImportsInterrupted, ARenameAndALongerValueAreOldOrNewAtOnce) {
    ASSERT_EQ(GeneratePair("K", "K#1"), CKR_OK);
    Tmpl d;
    d.ULong(CKA_CLASS, CKO_DATA)
        .Bool(CKA_TOKEN, true)
        .Bool(CKA_PRIVATE, false)
        .Str(CKA_LABEL, "D")
        .Str(CKA_VALUE, std::string(300, 'o'));
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(C_CreateObject(rw_, d.data(), d.size(), &h), CKR_OK);
    const std::string start = Image();
    const std::string longer(700, 'n');
    const auto work = [&] {
        Tmpl key;
        key.ULong(CKA_CLASS, CKO_PRIVATE_KEY).Str(CKA_ID, "K#1");
        Tmpl data;
        data.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "D");
        const auto k = Find(rw_, key), o = Find(rw_, data);
        if (k.size() != 1 || o.size() != 1) return false;
        Tmpl names, value;
        names.Str(CKA_LABEL, "L2").Str(CKA_ID, "L2#1");
        value.Str(CKA_VALUE, longer);
        return C_SetAttributeValue(rw_, k[0], names.data(), names.size()) == CKR_OK &&
               C_SetAttributeValue(rw_, o[0], value.data(), value.size()) == CKR_OK;
    };
    EveryWrite(start, work, [&](bool whole) {
        for (bool login : {false, true}) {
            SCOPED_TRACE(login ? "after the login" : "before the login");
            Relist(login);
            // The public key carries the pair's names; the data object its value.
            Tmpl publicKeys;
            publicKeys.ULong(CKA_CLASS, CKO_PUBLIC_KEY);
            const auto pubs = Find(rw_, publicKeys);
            ASSERT_EQ(pubs.size(), 1u);
            const std::string names =
                Attr(rw_, pubs[0], CKA_LABEL) + "|" + Attr(rw_, pubs[0], CKA_ID);
            EXPECT_TRUE(names == "K|K#1" || names == "L2|L2#1") << names;
            const CK_OBJECT_HANDLE o = One(CKO_DATA, CKA_LABEL, "D");
            ASSERT_NE(o, 0u) << "the data object is not listed";
            const std::string v = Attr(rw_, o, CKA_VALUE);
            EXPECT_TRUE(v == std::string(300, 'o') || v == longer) << v.size() << " bytes";
            if (whole) {
                EXPECT_EQ(names, "L2|L2#1");
                EXPECT_EQ(v, longer);
            }
        }
    });
}

// A destroyed imported key and a deleted container leave none of their
// private values (exponent, primes, CRT values) in the saved image.
TEST_F(ImportsInterrupted, DestroyedKeysLeaveNothingInTheImage) {
    ASSERT_EQ(ImportPair(a_, "Imp", "Imp#1"), CKR_OK);
    ASSERT_EQ(GeneratePair("X", "X"), CKR_OK);
    C_Finalize(nullptr);
    ASSERT_TRUE(SkfImportExchange("X", b_));
    std::string image = Image();
    ASSERT_TRUE(InImage(image, a_.d) && InImage(image, b_.d)) << "the keys are not in the image";
    // The parts the token keeps of the generated signing pair of X.
    kv::sim::TokenState state;
    ASSERT_EQ(kv::sim::decodeImage(std::vector<uint8_t>(image.begin(), image.end()), state), "");
    std::vector<std::string> generated;
    for (const auto& [fid, f] : state.files)
        if (f.type == 0x03)
            for (const auto& [name, v] : f.parts)
                if (name != 'n' && name != 'e' && v.size() >= 32 &&
                    !std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0; }))
                    generated.emplace_back(v.begin(), v.end());
    ASSERT_GE(generated.size(), 6u) << "d, p, q and the CRT values of the generated pair";

    Relist(true);
    const CK_OBJECT_HANDLE imported = One(CKO_PRIVATE_KEY, CKA_ID, "Imp#1");
    ASSERT_NE(imported, 0u);
    ASSERT_EQ(C_DestroyObject(rw_, imported), CKR_OK);
    C_Finalize(nullptr);
    // The container X through SKF, the user's PIN verified.
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    char apps[256] = {};
    ULONG size = sizeof apps, left = 0;
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev), SAR_OK);
    ASSERT_EQ(KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size), SAR_OK);
    ASSERT_EQ(KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app), SAR_OK);
    ASSERT_EQ(KV_SKF_CALL(t, SKF_VerifyPIN, app, USER_TYPE, const_cast<char*>(pin.c_str()), &left),
              SAR_OK);
    EXPECT_EQ(KV_SKF_CALL(t, SKF_DeleteContainer, app, const_cast<char*>("X")), SAR_OK);
    KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);

    image = Image();
    for (const std::string* part : {&a_.d, &a_.p, &a_.q, &b_.d, &b_.p, &b_.q})
        EXPECT_FALSE(InImage(image, *part)) << "a private value is still in the image";
    for (const std::string& part : generated)
        EXPECT_FALSE(InImage(image, part)) << "a part of the generated pair is still in the image";
}

// The one-application wipe (SKF_DeleteApplication after the device
// authentication) deletes the containers with the user logged in: their keys
// are overwritten too.
TEST_F(ImportsInterrupted, AWipeLeavesNoKeysInTheImage) {
    ASSERT_EQ(GeneratePair("W", "W#1"), CKR_OK);
    ASSERT_EQ(ImportPair(a_, "Imp", "Imp#1"), CKR_OK);
    std::string image = Image();
    ASSERT_TRUE(InImage(image, a_.d));
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);  // binds the SKF library again
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev), SAR_OK);
    BYTE challenge[16] = {}, answer[16] = {};
    ASSERT_EQ(KV_SKF_CALL(t, SKF_GenRandom, dev, challenge, 8), SAR_OK);
    uint32_t rk[32];
    sm4_key_schedule(rk, SuiteSettings_Get().factoryDevAuthKey.data(), 0);
    sm4_crypt_block(challenge, answer, rk);
    ASSERT_EQ(KV_SKF_CALL(t, SKF_DevAuth, dev, answer, 16), SAR_OK);
    EXPECT_EQ(KV_SKF_CALL(t, SKF_DeleteApplication, dev, const_cast<char*>("REVA-Zuzivezudiz")),
              SAR_OK);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    image = Image();
    for (const std::string* part : {&a_.d, &a_.p, &a_.q})
        EXPECT_FALSE(InImage(image, *part)) << "a private value is still in the image";
}

}  // namespace
