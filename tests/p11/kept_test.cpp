// PKCS #11 objects keep exactly what the caller was told, or are refused:
// through the library's functions over the real SKF library and a fresh
// personalised simulated token for every test. Certificates, binary and
// over-long names, session key pairs, the attributes a generation answers,
// and writers killed by the simulator at each of their token writes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/suite_settings.h"
#include "core/lib_object.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "token_sim/sim_process.h"

namespace {

using Bytes = std::vector<CK_BYTE>;
const std::string kSerial = kv::testdata::kPersonalisedSerial;

std::string SkfLibrary() {
    const char* b = std::getenv("KV_BUILD_DIR");
    return std::string(b != nullptr ? b : ".") + "/lib/libTovren_Kalvio_RIRUV.so";
}

CUlvarDev* Backend() { return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true)); }

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A template whose values live with it.
struct Tmpl {
    std::vector<Bytes> values;
    std::vector<CK_ATTRIBUTE> attrs;
    Tmpl& Add(CK_ATTRIBUTE_TYPE type, const Bytes& v) {
        values.push_back(v);
        attrs.push_back({type, nullptr, 0});
        return *this;
    }
    Tmpl& Str(CK_ATTRIBUTE_TYPE type, const std::string& s) { return Add(type, B(s)); }
    Tmpl& Bool(CK_ATTRIBUTE_TYPE type, bool b) { return Add(type, Bytes{CK_BYTE(b ? 1 : 0)}); }
    Tmpl& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG v) {
        Bytes b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return Add(type, b);
    }
    CK_ATTRIBUTE* data() {
        for (std::size_t i = 0; i < attrs.size(); ++i) {
            attrs[i].pValue = values[i].empty() ? nullptr : values[i].data();
            attrs[i].ulValueLen = values[i].size();
        }
        return attrs.data();
    }
    CK_ULONG size() const { return attrs.size(); }
};

// One attribute's bytes ("<rv>" when C_GetAttributeValue fails).
std::string Attr(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = C_GetAttributeValue(s, o, &a, 1);
    if (rv != CKR_OK) return "<" + std::to_string(rv) + ">";
    std::string v(a.ulValueLen, '\0');
    a.pValue = v.data();
    rv = C_GetAttributeValue(s, o, &a, 1);
    return rv == CKR_OK ? v : "<" + std::to_string(rv) + ">";
}

std::string ULongText(CK_ULONG v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }
std::string BoolText(bool b) { return std::string(1, b ? '\1' : '\0'); }

std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, Tmpl t) {
    std::vector<CK_OBJECT_HANDLE> out;
    if (C_FindObjectsInit(s, t.size() ? t.data() : nullptr, t.size()) != CKR_OK) return {0};
    CK_OBJECT_HANDLE h[8];
    CK_ULONG n = 0;
    while (C_FindObjects(s, h, 8, &n) == CKR_OK && n != 0) out.insert(out.end(), h, h + n);
    C_FindObjectsFinal(s);
    return out;
}

Tmpl OfClass(CK_OBJECT_CLASS c) {
    Tmpl t;
    t.ULong(CKA_CLASS, c);
    return t;
}

class KeptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        struct stat st {};
        if (::stat(SkfLibrary().c_str(), &st) != 0) return;
        logs_ = new p11test::TempFolder();
        ::setenv("KVSOFT_LOG_DIR", logs_->path().c_str(), 1);
        sim_ = new kv::sim::SimProcess();
        sim_->exportTokenDir();
        P11_SetSkfLibraryPath(SkfLibrary().c_str());
        ready_ = Backend()->InitDevEnv() == CKR_OK;
    }
    static void TearDownTestSuite() {
        delete sim_;
        delete logs_;
    }
    void SetUp() override {
        if (!ready_) GTEST_SKIP() << "the SKF library is not available";
        // A fresh personalised token for every test.
        sim_->stop();
        ASSERT_EQ(kv::testdata::InstallPersonalisedImage(*sim_), "");
        ASSERT_EQ(sim_->serve({kSerial}), "");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = OpenRw();
        ASSERT_EQ(Login(rw_), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    static std::string User() { return SuiteSettings_Get().factoryUserPin; }
    static CK_RV Login(CK_SESSION_HANDLE s) {
        const std::string pin = User();
        return C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    }
    static CK_SESSION_HANDLE OpenRw() {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // Everything listed anew, as another program would see it: a new
    // initialisation, a read/write session with the user logged in.
    void Relist() {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = OpenRw();
        ASSERT_EQ(Login(rw_), CKR_OK);
    }

    struct Pair {
        CK_RV rv = CKR_GENERAL_ERROR;
        CK_OBJECT_HANDLE pub = 0, pri = 0;
    };
    // C_GenerateKeyPair with the given private template (the public one
    // names the token and, for RSA, 1024 bits).
    Pair Generate(CK_MECHANISM_TYPE mech, Tmpl pri, bool token = true) {
        Tmpl pub;
        pub.Bool(CKA_TOKEN, token);
        if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) pub.ULong(CKA_MODULUS_BITS, 1024);
        pri.Bool(CKA_TOKEN, token);
        CK_MECHANISM m{mech, nullptr, 0};
        Pair p;
        p.rv = C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &p.pub, &p.pri);
        return p;
    }
    static Tmpl Names(const std::string& label, const std::string& id) {
        Tmpl t;
        if (!label.empty()) t.Str(CKA_LABEL, label);
        if (!id.empty()) t.Str(CKA_ID, id);
        return t;
    }

    CK_SESSION_HANDLE rw_ = 0;
    static inline kv::sim::SimProcess* sim_ = nullptr;
    static inline p11test::TempFolder* logs_ = nullptr;
    static inline bool ready_ = false;
};

// ---- Attributes a generation answers ----

// Generated keys answer CKA_LOCAL true and their mechanism as a CK_ULONG;
// keys listed anew (the token cannot tell how a key came there) and keys
// made from given values answer false and CK_UNAVAILABLE_INFORMATION. An
// exchange key neither signs nor signs with recovery, a signing key does
// both, and C_SignRecoverInit follows the attribute.
TEST_F(KeptTest, GenerationAttributesAndSignRecover) {
    const Pair sign = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("G", "G#1"));
    ASSERT_EQ(sign.rv, CKR_OK);
    const Pair exch = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("G", "G"));
    ASSERT_EQ(exch.rv, CKR_OK);
    const Pair sm2 = Generate(CKM_SM2_KEY_PAIR_GEN, Names("S", "S#1"));
    ASSERT_EQ(sm2.rv, CKR_OK);
    const CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
    struct Case {
        const char* name;
        CK_OBJECT_HANDLE h;
        CK_MECHANISM_TYPE mech;
    };
    const Case generated[] = {{"RSA signing private", sign.pri, CKM_RSA_PKCS_KEY_PAIR_GEN},
                              {"RSA signing public", sign.pub, CKM_RSA_PKCS_KEY_PAIR_GEN},
                              {"RSA exchange private", exch.pri, CKM_RSA_PKCS_KEY_PAIR_GEN},
                              {"SM2 signing public", sm2.pub, CKM_SM2_KEY_PAIR_GEN}};
    for (const Case& c : generated) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Attr(rw_, c.h, CKA_LOCAL), BoolText(true));
        EXPECT_EQ(Attr(rw_, c.h, CKA_KEY_GEN_MECHANISM), ULongText(c.mech));
    }
    // Another session of this program keeps what it knows.
    CK_SESSION_HANDLE second = OpenRw();
    EXPECT_EQ(Attr(second, sign.pri, CKA_LOCAL), BoolText(true));
    struct Usage {
        CK_OBJECT_HANDLE h;
        bool signs;
    };
    for (const Usage& u : {Usage{sign.pri, true}, Usage{exch.pri, false}}) {
        EXPECT_EQ(Attr(rw_, u.h, CKA_SIGN), BoolText(u.signs));
        EXPECT_EQ(Attr(rw_, u.h, CKA_SIGN_RECOVER), BoolText(u.signs));
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(C_SignRecoverInit(rw_, &m, u.h), u.signs ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED);
        if (u.signs) {
            CK_BYTE data[20] = {1, 2, 3}, sig[128];
            CK_ULONG len = sizeof sig;
            EXPECT_EQ(C_SignRecover(rw_, data, sizeof data, sig, &len), CKR_OK);
        }
    }

    // A secret key: generated here, or made from a value (whatever the
    // template claims).
    CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
    Tmpl aes;
    aes.ULong(CKA_VALUE_LEN, 16);
    CK_OBJECT_HANDLE generatedAes = 0, madeAes = 0;
    ASSERT_EQ(C_GenerateKey(rw_, &aesGen, aes.data(), aes.size(), &generatedAes), CKR_OK);
    EXPECT_EQ(Attr(rw_, generatedAes, CKA_LOCAL), BoolText(true));
    EXPECT_EQ(Attr(rw_, generatedAes, CKA_KEY_GEN_MECHANISM), ULongText(CKM_AES_KEY_GEN));
    Tmpl made = OfClass(CKO_SECRET_KEY);
    made.ULong(CKA_KEY_TYPE, CKK_AES).Str(CKA_VALUE, std::string(16, 'k')).Bool(CKA_LOCAL, true);
    ASSERT_EQ(C_CreateObject(rw_, made.data(), made.size(), &madeAes), CKR_OK);
    EXPECT_EQ(Attr(rw_, madeAes, CKA_LOCAL), BoolText(false));
    EXPECT_EQ(Attr(rw_, madeAes, CKA_KEY_GEN_MECHANISM), ULongText(unavailable));

    Relist();
    const auto keys = Find(rw_, OfClass(CKO_PRIVATE_KEY));
    ASSERT_EQ(keys.size(), 3u);
    for (CK_OBJECT_HANDLE h : keys) {
        EXPECT_EQ(Attr(rw_, h, CKA_LOCAL), BoolText(false));
        EXPECT_EQ(Attr(rw_, h, CKA_KEY_GEN_MECHANISM), ULongText(unavailable));
        EXPECT_EQ(Attr(rw_, h, CKA_SIGN), Attr(rw_, h, CKA_SIGN_RECOVER));
    }
}

}  // namespace
