// PKCS #11 objects keep exactly what the caller was told, or are refused:
// through the library's functions over the real SKF library and a fresh
// personalised simulated token for every test. Certificates, binary and
// over-long names, session key pairs, the attributes a generation answers,
// and writers killed by the simulator at each of their token writes.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <cstring>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "core/lib_object.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_objects.h"
#include "child.h"
#include "p11_test_util.h"
#include "run_names.h"
#include "sanitizer_build.h"
#include "platform/files.h"
#include "stopped_writers.h"

namespace {

using p11test::Attr;
using p11test::B;
using p11test::Bytes;
using p11test::Find;
using p11test::Tmpl;

// A serial number of its own: the token's cross-process lock is named after
// it, and the writers this test kills leave that lock abandoned.
const std::string kSerial = "KVKEPT01";

using p11test::Backend;

std::string ULongText(CK_ULONG v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
std::string BoolText(bool b) { return std::string(1, b ? '\1' : '\0'); }

Tmpl OfClass(CK_OBJECT_CLASS c) {
    Tmpl t;
    t.ULong(CKA_CLASS, c);
    return t;
}

// The names of the token's containers or files as the SKF library lists
// them to any program (PKCS #11 or not).
std::vector<std::string> TokenNames(bool containers) {
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    std::vector<std::string> names;
    DEVHANDLE dev = nullptr;
    if (KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev) != SAR_OK)
        return {"<no device>"};
    char apps[256] = {};
    ULONG size = sizeof apps;
    HAPPLICATION app = nullptr;
    if (KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size) == SAR_OK &&
        KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app) == SAR_OK) {
        char list[2048] = {};
        size = sizeof list;
        const ULONG e = containers ? KV_SKF_CALL(t, SKF_EnumContainer, app, list, &size)
                                   : KV_SKF_CALL(t, SKF_EnumFiles, app, list, &size);
        if (e == SAR_OK)
            for (const char* p = list; p < list + size && *p != '\0'; p += std::strlen(p) + 1)
                if (containers || std::string(p) != "P11_Attr_V1") names.emplace_back(p);
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    }
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    return names;
}
std::vector<std::string> TokenContainers() { return TokenNames(true); }
std::vector<std::string> TokenFiles() { return TokenNames(false); }

class KeptTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        error_ = kv_test::SetUpSteps([] {
            logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
            ::setenv("KVSOFT_LOG_DIR", logs_->path().c_str(), 1);
            sim_ = p11test::NewSimInMemory();
            // A personalised image, copied afresh for every test.
            master_ = sim_->folder() + "/master.img";
            if (std::string e = p11test::KeepPersonalisedImage(*sim_, kSerial, master_); !e.empty())
                return e;
            return p11test::BindRealSkf();
        });
    }
    static void TearDownTestSuite() {
        sim_.reset();
        logs_.reset();
    }
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        // A fresh personalised token for every test.
        ASSERT_EQ(p11test::ServeCopy(*sim_, kSerial, master_), "");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = OpenRw();
        ASSERT_EQ(Login(rw_), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    static std::string User() { return SuiteSettings_Get().factoryUserPin; }
    static CK_RV Login(CK_SESSION_HANDLE s) { return p11test::LoginUser(s); }
    static CK_SESSION_HANDLE OpenRw() { return p11test::OpenRwSession(); }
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
        p.rv = C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &p.pub,
                                 &p.pri);
        return p;
    }
    static Tmpl Names(const std::string& label, const std::string& id) {
        Tmpl t;
        if (!label.empty()) t.Str(CKA_LABEL, label);
        if (!id.empty()) t.Str(CKA_ID, id);
        return t;
    }

    // A self-signed certificate (DER) made by OpenSSL's command line; empty
    // when OpenSSL is missing.
    static std::string Certificate(const std::string& cn) {
        return p11test::SelfSignedCertificate(logs_->path(), cn);
    }
    CK_RV WriteCert(const std::string& der, const std::string& label, const Bytes& id,
                    CK_OBJECT_HANDLE* h, bool priv = false) {
        Tmpl t = OfClass(CKO_CERTIFICATE);
        t.ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true).Str(CKA_VALUE, der);
        if (!label.empty()) t.Str(CKA_LABEL, label);
        if (!id.empty()) t.Add(CKA_ID, id);
        if (priv) t.Bool(CKA_PRIVATE, true);
        *h = 0;
        return C_CreateObject(rw_, t.data(), t.size(), h);
    }
    // What the listing says of an object, attribute by attribute.
    std::map<CK_ATTRIBUTE_TYPE, std::string> Shown(CK_OBJECT_HANDLE h) {
        std::map<CK_ATTRIBUTE_TYPE, std::string> m;
        for (CK_ATTRIBUTE_TYPE t : {CKA_CLASS,      CKA_TOKEN,           CKA_PRIVATE,
                                    CKA_MODIFIABLE, CKA_LABEL,           CKA_ID,
                                    CKA_KEY_TYPE,   CKA_ENCRYPT,         CKA_DECRYPT,
                                    CKA_SIGN,       CKA_SIGN_RECOVER,    CKA_VERIFY,
                                    CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_SM2_X,
                                    CKA_SUBJECT,    CKA_ISSUER,          CKA_SERIAL_NUMBER,
                                    CKA_VALUE,      CKA_DEV_OBJ_REF})
            m[t] = Attr(rw_, h, t);
        return m;
    }

    // Runs work in a child process with the user logged in, which the token
    // kills right after the nth token write that work makes. True when the
    // child was killed; false when work ended before its nth write.
    bool KilledAt(int n, const std::function<bool()>& work) {
        const bool killed = p11test::StoppedAt(
            *sim_, kSerial, n,
            [this] {
                rw_ = OpenRw();
                return Login(rw_) == CKR_OK;
            },
            work, [] { TokenContainers(); });
        EXPECT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = OpenRw();
        return killed;
    }

    CK_SESSION_HANDLE rw_ = 0;
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string master_;
    static inline std::string error_;
};

// ---- Attributes a generation answers ----

// Generated keys answer CKA_LOCAL true and their mechanism as a CK_ULONG;
// keys this program made from given values, and keys a later listing reads
// (the token keeps no record of how a pair came there), answer false and
// CK_UNAVAILABLE_INFORMATION. RSA keys of both pairs sign and sign with
// recovery, and C_SignRecoverInit follows.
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
    for (const Usage& u : {Usage{sign.pri, true}, Usage{exch.pri, true}}) {
        EXPECT_EQ(Attr(rw_, u.h, CKA_SIGN), BoolText(u.signs));
        EXPECT_EQ(Attr(rw_, u.h, CKA_SIGN_RECOVER), BoolText(u.signs));
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(C_SignRecoverInit(rw_, &m, u.h),
                  u.signs ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED);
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

// ---- Certificates ----

// A certificate is stored and listed once, under the identity the caller
// gave (the container of its CKA_ID, with that container's label), or it
// is refused with the code that names the cause before anything is written.
TEST_F(KeptTest, CertificatesUnderTheCallersIdentityOrRefused) {
    if (!kv_test::HaveProgram("openssl"))
        GTEST_SKIP() << "openssl is not installed (scripts/install-deps.sh)";
    const std::string ca = Certificate("ca"), other = Certificate("other");
    ASSERT_FALSE(ca.empty() || other.empty());
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Names("CA", "CA#1")).rv, CKR_OK);
    const Bytes binaryId(20, 0xA5);  // as NSS writes them: a key hash
    struct Case {
        const char* name;
        std::string der, label;
        Bytes id;
        bool priv;
        CK_RV rv;
    };
    const std::vector<Case> refused = {
        {"the exchange pair the id names is not there", other, "CA", B("CA"), false,
         CKR_TEMPLATE_INCONSISTENT},
        {"a binary CKA_ID of no container", other, "NSSK", binaryId, false,
         CKR_TEMPLATE_INCONSISTENT},
        // Ids longer than this library writes name no container here (other
        // writers' containers answer such ids: their whole names).
        {"a binary CKA_ID too long for a name", other, "CA", Bytes(22, 0xA5), false,
         CKR_TEMPLATE_INCONSISTENT},
        {"an id of 31 characters", other, "CA", B(std::string(31, 'i')), false,
         CKR_TEMPLATE_INCONSISTENT},
        {"an id of no container", other, "CA", B("NOPE#1"), false, CKR_TEMPLATE_INCONSISTENT},
        {"a label of no container", other, "NOPE", {}, false, CKR_TEMPLATE_INCONSISTENT},
        {"neither label nor id", other, "", {}, false, CKR_TEMPLATE_INCOMPLETE},
        {"a private certificate", other, "CA", B("CA#1"), true, CKR_TEMPLATE_INCONSISTENT},
        {"bytes behind the certificate", other + "x", "CA", B("CA#1"), false,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"no certificate", std::string(300, '\x30'), "CA", B("CA#1"), false,
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    const std::vector<std::string> containers = TokenContainers();
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(WriteCert(c.der, c.label, c.id, &h, c.priv), c.rv);
    }
    EXPECT_EQ(TokenContainers(), containers);
    EXPECT_TRUE(Find(rw_, OfClass(CKO_CERTIFICATE)).empty());

    // The signing pair's certificate, named by its id with another label:
    // the object answers the container's label, as the listing will.
    CK_OBJECT_HANDLE signCert = 0, exchCert = 0;
    ASSERT_EQ(WriteCert(other, "Other", B("CA#1"), &signCert), CKR_OK);
    EXPECT_EQ(Attr(rw_, signCert, CKA_LABEL), "CA");
    // Named by the label alone, the container's only pair takes it.
    ASSERT_EQ(WriteCert(ca, "CA", {}, &signCert), CKR_OK);
    EXPECT_EQ(Attr(rw_, signCert, CKA_ID), "CA#1");
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Names("CA", "CA")).rv, CKR_OK);
    CK_OBJECT_HANDLE h = 0;
    // Two pairs, the label alone: the exchange pair's certificate.
    ASSERT_EQ(WriteCert(ca, "CA", {}, &h), CKR_OK);
    EXPECT_EQ(Attr(rw_, h, CKA_ID), "CA");
    ASSERT_EQ(WriteCert(other, "CA", B("CA"), &exchCert), CKR_OK);
    const auto signShown = Shown(signCert), exchShown = Shown(exchCert);

    // A foreign certificate refused earlier never shows up under a later pair.
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Names("NSSK", "NSS#1")).rv, CKR_OK);
    Relist();
    const auto certs = Find(rw_, OfClass(CKO_CERTIFICATE));
    ASSERT_EQ(certs.size(), 2u);
    std::map<std::string, CK_OBJECT_HANDLE> byId;
    for (CK_OBJECT_HANDLE c : certs) byId[Attr(rw_, c, CKA_ID)] = c;
    ASSERT_EQ(byId.size(), 2u);
    EXPECT_EQ(Shown(byId["CA#1"]), signShown);
    EXPECT_EQ(Shown(byId["CA"]), exchShown);
    EXPECT_EQ(Attr(rw_, byId["CA#1"], CKA_VALUE), ca);
    EXPECT_EQ(Attr(rw_, byId["CA"], CKA_VALUE), other);

    // New names go to the container: refused as at the start when it could
    // not keep them; taken by every object of the container otherwise.
    struct Change {
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
        CK_RV rv;
    };
    for (const Change& c : {Change{CKA_LABEL, B("A@B"), CKR_ATTRIBUTE_VALUE_INVALID},
                            Change{CKA_LABEL, B(std::string(64, 'L')), CKR_ATTRIBUTE_VALUE_INVALID},
                            Change{CKA_LABEL, {}, CKR_ATTRIBUTE_VALUE_INVALID},
                            Change{CKA_ID, Bytes(22, 0xA5), CKR_ATTRIBUTE_VALUE_INVALID},
                            Change{CKA_LABEL, B("CA2"), CKR_OK}}) {
        Tmpl t;
        t.Add(c.type, c.value);
        EXPECT_EQ(C_SetAttributeValue(rw_, byId["CA"], t.data(), t.size()), c.rv);
    }
    Tmpl renamed = OfClass(CKO_PRIVATE_KEY);
    renamed.Str(CKA_LABEL, "CA2");
    EXPECT_EQ(Find(rw_, renamed).size(), 2u);
    EXPECT_EQ(Attr(rw_, byId["CA#1"], CKA_LABEL), "CA2");
}

// ---- Session key pairs ----

// A key pair with CKA_TOKEN false lives in a container of its own under a
// hidden name: it signs and decrypts on the token, no listing shows it as a
// token object, and its container leaves the token when the pair is
// destroyed, its session closes, at C_CloseAllSessions, C_Logout and
// C_Finalize. One whose process died goes at the next login.
TEST_F(KeptTest, SessionKeyPairsLeaveTheToken) {
    const std::vector<std::string> baseline = TokenContainers();
    const auto hidden = [&] { return TokenContainers().size() - baseline.size(); };
    enum class End { Destroy, CloseSession, CloseAll, Logout, Finalize };
    const struct {
        const char* name;
        End end;
    } ends[] = {{"C_DestroyObject", End::Destroy},
                {"C_CloseSession", End::CloseSession},
                {"C_CloseAllSessions", End::CloseAll},
                {"C_Logout", End::Logout},
                {"C_Finalize", End::Finalize}};
    for (const auto& e : ends) {
        SCOPED_TRACE(e.name);
        CK_SESSION_HANDLE own = OpenRw();
        std::swap(own, rw_);
        const Pair sign = Generate(CKM_SM2_KEY_PAIR_GEN, Names("Sess", "Sess#1"), false);
        const Pair exch = Generate(CKM_SM2_KEY_PAIR_GEN, Names("Sess", "Sess"), false);
        std::swap(own, rw_);
        ASSERT_EQ(sign.rv, CKR_OK);
        ASSERT_EQ(exch.rv, CKR_OK);
        EXPECT_EQ(hidden(), 2u);
        EXPECT_EQ(Attr(own, sign.pri, CKA_TOKEN), BoolText(false));
        EXPECT_EQ(Attr(own, exch.pri, CKA_LABEL), "Sess");
        // The keys work on the token.
        CK_MECHANISM m{CKM_SM2_SIGN_VERIFY, nullptr, 0};
        CK_BYTE digest[32] = {5}, sig[64];
        CK_ULONG len = sizeof sig;
        ASSERT_EQ(C_SignInit(own, &m, sign.pri), CKR_OK);
        EXPECT_EQ(C_Sign(own, digest, sizeof digest, sig, &len), CKR_OK);
        // Another session lists no token object of them.
        CK_SESSION_HANDLE other = OpenRw();
        Tmpl onToken = OfClass(CKO_PRIVATE_KEY);
        onToken.Bool(CKA_TOKEN, true);
        EXPECT_TRUE(Find(other, onToken).empty());
        EXPECT_EQ(C_CloseSession(other), CKR_OK);
        switch (e.end) {
            case End::Destroy:
                EXPECT_EQ(C_DestroyObject(own, sign.pri), CKR_OK);
                EXPECT_EQ(hidden(), 1u);
                EXPECT_EQ(C_DestroyObject(own, exch.pub),
                          CKR_OK);  // the container stays with its private key
                EXPECT_EQ(hidden(), 1u);
                EXPECT_EQ(C_DestroyObject(own, exch.pri), CKR_OK);
                break;
            case End::CloseSession:
                EXPECT_EQ(C_CloseSession(own), CKR_OK);
                break;
            case End::CloseAll:
                EXPECT_EQ(C_CloseAllSessions(1), CKR_OK);
                break;
            case End::Logout:
                EXPECT_EQ(C_Logout(own), CKR_OK);
                break;
            case End::Finalize:
                EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
                break;
        }
        EXPECT_EQ(TokenContainers(), baseline);
        C_Finalize(nullptr);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = OpenRw();
        ASSERT_EQ(Login(rw_), CKR_OK);
    }
    // The same CKA_ID as a token pair afterwards.
    EXPECT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Names("Sess", "Sess#1")).rv, CKR_OK);
    const std::vector<std::string> withTokenPair = TokenContainers();

    // A process that dies holding a session pair leaves its container, which
    // no listing shows; the next login once it is gone removes it.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    Backend()->FinalDevEnv();  // its watcher thread ends before the fork (see StoppedAt)
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = C_Initialize(nullptr) == CKR_OK;
        CK_SESSION_HANDLE s = 0;
        ok = ok &&
             C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) == CKR_OK;
        ok = ok && Login(s) == CKR_OK;
        rw_ = s;
        ok = ok && Generate(CKM_SM2_KEY_PAIR_GEN, Names("Gone", "Gone#1"), false).rv == CKR_OK;
        _exit(ok ? 0 : 1);  // no C_Finalize: the process just ends
    }
    int status = 0;
    ASSERT_EQ(kv_test::WaitPid(child, &status), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Backend()->InitDevEnv();  // bound again for the listing
    EXPECT_EQ(TokenContainers().size(), withTokenPair.size() + 1);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    rw_ = OpenRw();
    EXPECT_EQ(Find(rw_, OfClass(CKO_PUBLIC_KEY)).size(), 1u);  // the token pair's only
    ASSERT_EQ(Login(rw_), CKR_OK);
    EXPECT_EQ(TokenContainers(), withTokenPair);
}

// ---- Interrupted writes ----

bool HiddenName(const std::string& n) { return !n.empty() && (n[0] == '\x01' || n[0] == '\x02'); }

// Every write is a point to stop at; the sanitizer build, many times slower,
// stops at every fifth.
constexpr int kKillStride = kv_test::kSanitizerBuild ? 5 : 1;

// A writer killed by the token after each of its writes in turn: a data
// object being created, a data object's value being replaced, a signing
// pair being generated. What the next program lists is the whole object or
// nothing (the old object or the new one for a replacement); after its login
// no trace is left on the token, and the object can be made again.
TEST_F(KeptTest, WritersKilledAtEachWriteLeaveWholeObjectsOrNothing) {
    // Values of more than one token write each.
    std::string v1(150, '\0'), v2(210, '\0');
    for (std::size_t i = 0; i < v1.size(); ++i) v1[i] = static_cast<char>(0x21 + i % 90);
    for (std::size_t i = 0; i < v2.size(); ++i) v2[i] = static_cast<char>(0x41 + i % 50);
    const auto dataTmpl = [](const std::string& label, const std::string& value) {
        Tmpl t = OfClass(CKO_DATA);
        t.Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, true)
            .Str(CKA_LABEL, label)
            .Str(CKA_APPLICATION, "app");
        t.Str(CKA_VALUE, value);
        return t;
    };
    const auto byLabel = [&](CK_OBJECT_CLASS c, const std::string& label) {
        Tmpl t = OfClass(c);
        t.Str(CKA_LABEL, label);
        return Find(rw_, t);
    };
    const std::vector<std::string> containers = TokenContainers();

    struct Story {
        const char* name;
        std::function<void()> before;           // in this process, user logged in
        std::function<bool()> work;             // in the child that is killed
        std::function<void(bool whole)> check;  // after the next login; whole: work ended
    };
    const std::vector<Story> stories = {
        {"a data object created", [] {},
         [&] {
             CK_OBJECT_HANDLE h = 0;
             Tmpl t = dataTmpl("D", v1);
             return C_CreateObject(rw_, t.data(), t.size(), &h) == CKR_OK;
         },
         [&](bool whole) {
             const auto found = byLabel(CKO_DATA, "D");
             ASSERT_LE(found.size(), 1u);
             if (whole) {
                 ASSERT_EQ(found.size(), 1u);
             }
             for (CK_OBJECT_HANDLE h : found) {
                 EXPECT_EQ(Attr(rw_, h, CKA_VALUE), v1);
                 EXPECT_EQ(Attr(rw_, h, CKA_APPLICATION), "app");
                 EXPECT_EQ(C_DestroyObject(rw_, h), CKR_OK);
             }
         }},
        {"a data object's value replaced",
         [&] {
             CK_OBJECT_HANDLE h = 0;
             Tmpl t = dataTmpl("R", v1);
             ASSERT_EQ(C_CreateObject(rw_, t.data(), t.size(), &h), CKR_OK);
         },
         [&] {
             const auto found = byLabel(CKO_DATA, "R");
             Tmpl t;
             t.Str(CKA_VALUE, v2);
             return found.size() == 1 &&
                    C_SetAttributeValue(rw_, found[0], t.data(), t.size()) == CKR_OK;
         },
         [&](bool whole) {
             const auto found = byLabel(CKO_DATA, "R");
             ASSERT_EQ(found.size(), 1u);
             const std::string v = Attr(rw_, found[0], CKA_VALUE);
             EXPECT_TRUE(v == v2 || (!whole && v == v1)) << v.size() << " bytes";
             EXPECT_EQ(C_DestroyObject(rw_, found[0]), CKR_OK);
         }},
        {"a signing pair generated", [] {},
         [&] { return Generate(CKM_SM2_KEY_PAIR_GEN, Names("K", "K#1")).rv == CKR_OK; },
         [&](bool whole) {
             const auto keys = byLabel(CKO_PRIVATE_KEY, "K");
             ASSERT_LE(keys.size(), 1u);
             if (whole) {
                 ASSERT_EQ(keys.size(), 1u);
             }
             for (CK_OBJECT_HANDLE h : keys) {
                 CK_MECHANISM m{CKM_SM2_SIGN_VERIFY, nullptr, 0};
                 CK_BYTE e[32] = {7}, sig[64];
                 CK_ULONG len = sizeof sig;
                 EXPECT_EQ(C_SignInit(rw_, &m, h), CKR_OK);
                 EXPECT_EQ(C_Sign(rw_, e, sizeof e, sig, &len), CKR_OK);
                 EXPECT_EQ(C_DestroyObject(rw_, h), CKR_OK);
             }
             EXPECT_EQ(TokenContainers(), containers);
         }},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.name);
        story.before();
        bool killed = true;
        int n = 1;
        for (; killed && n < 60; n += kKillStride) {
            SCOPED_TRACE("killed after write " + std::to_string(n));
            killed = KilledAt(n, story.work);
            // Before the login: nothing half made is listed.
            for (CK_OBJECT_HANDLE h : Find(rw_, OfClass(CKO_DATA)))
                EXPECT_NE(Attr(rw_, h, CKA_VALUE), std::string(v1.size(), '\0'));
            ASSERT_EQ(Login(rw_), CKR_OK);
            for (const std::string& name : TokenContainers())
                EXPECT_FALSE(HiddenName(name)) << name;
            for (const std::string& name : TokenFiles()) EXPECT_FALSE(HiddenName(name)) << name;
            story.check(!killed);
            if (killed) story.before();
        }
        EXPECT_GT(n, 3) << "the writer was never stopped";
        EXPECT_FALSE(killed) << "the writer never finished";
    }
}

// ---- Key names ----

// Generation and import apply the name checks of data objects and
// certificates before anything reaches the token: a name the token's
// container cannot keep as it is answers CKR_ATTRIBUTE_VALUE_INVALID and
// uses up no container.
TEST_F(KeptTest, KeyNamesCheckedBeforeTheToken) {
    const std::vector<std::string> before = TokenContainers();
    struct Case {
        const char* name;
        std::string label, id;
    };
    const std::vector<Case> refused = {
        {"'@' in the label", "A@B", ""},
        {"a zero byte in the label", std::string("A\0B", 3), ""},
        {"a label of 64 bytes", std::string(64, 'L'), ""},
        {"a label of 100 bytes", std::string(100, 'L'), ""},
        {"an id of 31 characters", "K", std::string(31, 'i')},
        {"an id of 33 characters", "K", std::string(31, 'i') + "#1"},
        {"an id of 300 bytes", "K", std::string(300, 'i')},
        {"an id that is no text, of 22 bytes", "K", std::string(22, '\x01')},
        {"'@' in an id of 30 characters", "K", "a@" + std::string(28, 'b')},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names(c.label, c.id)).rv,
                  CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Names(c.label, c.id + "#1")).rv,
                  CKR_ATTRIBUTE_VALUE_INVALID);
        // The import road: an SM2 private key (it would wait for its public half).
        Tmpl imp = OfClass(CKO_PRIVATE_KEY);
        imp.ULong(CKA_KEY_TYPE, CKK_SM2)
            .Bool(CKA_TOKEN, true)
            .Str(CKA_SM2_D, std::string(32, '\x11'));
        imp.Str(CKA_LABEL, c.label);
        if (!c.id.empty()) imp.Str(CKA_ID, c.id);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(rw_, imp.data(), imp.size(), &h), CKR_ATTRIBUTE_VALUE_INVALID);
    }
    EXPECT_EQ(TokenContainers(), before);

    // The longest names the token keeps, kept exactly.
    const std::string label63(63, 'M'), id30(30, 'n');
    const Pair longest = Generate(CKM_SM2_KEY_PAIR_GEN, Names(label63, id30 + "#1"));
    ASSERT_EQ(longest.rv, CKR_OK);
    // Keys answer what the listing will: their names can change.
    EXPECT_EQ(Attr(rw_, longest.pri, CKA_MODIFIABLE), BoolText(true));
    Relist();
    const auto keys = Find(rw_, OfClass(CKO_PRIVATE_KEY));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(Attr(rw_, keys[0], CKA_LABEL), label63);
    EXPECT_EQ(Attr(rw_, keys[0], CKA_ID), id30 + "#1");
}

// ---- Labels at generation ----

// The objects a generation or an import returns carry the attributes every
// later listing gives them: an exchange pair generated into the container of
// a signing pair answers that container's label at once.
TEST_F(KeptTest, GeneratedAndImportedObjectsAsListedAgain) {
    const Pair sign = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("p11flow-sign", "flow#1"));
    ASSERT_EQ(sign.rv, CKR_OK);
    const Pair exch = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("p11flow-dec", "flow"));
    ASSERT_EQ(exch.rv, CKR_OK);
    EXPECT_EQ(Attr(rw_, exch.pri, CKA_LABEL), "p11flow-sign");
    EXPECT_EQ(Attr(rw_, exch.pub, CKA_LABEL), "p11flow-sign");
    Tmpl byLabel = OfClass(CKO_PRIVATE_KEY);
    byLabel.Str(CKA_LABEL, "p11flow-sign");
    EXPECT_EQ(Find(rw_, byLabel).size(), 2u);
    // An SM2 exchange pair imported in two halves into the container of a
    // signing pair, named by its label alone: the second half answers the
    // container's identifier.
    const Pair sm2 = Generate(CKM_SM2_KEY_PAIR_GEN, Names("S", "S#1"));
    ASSERT_EQ(sm2.rv, CKR_OK);
    const Bytes d(32, 0x5A);
    Sm2PublicKey point{};
    SM2_PublicFromPrivate(d.data(), &point);
    CK_OBJECT_HANDLE pubImp = 0, priImp = 0;
    Tmpl pri = OfClass(CKO_PRIVATE_KEY);
    pri.ULong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true).Str(CKA_LABEL, "S").Add(CKA_SM2_D, d);
    ASSERT_EQ(C_CreateObject(rw_, pri.data(), pri.size(), &priImp), CKR_OK);
    Tmpl pub = OfClass(CKO_PUBLIC_KEY);
    pub.ULong(CKA_KEY_TYPE, CKK_SM2).Bool(CKA_TOKEN, true).Str(CKA_LABEL, "S");
    pub.Add(CKA_SM2_X, Bytes(point.x, point.x + 32)).Add(CKA_SM2_Y, Bytes(point.y, point.y + 32));
    ASSERT_EQ(C_CreateObject(rw_, pub.data(), pub.size(), &pubImp), CKR_OK);
    EXPECT_EQ(Attr(rw_, pubImp, CKA_ID), "S");

    std::map<std::string, std::map<CK_ATTRIBUTE_TYPE, std::string>> returned;
    for (CK_OBJECT_HANDLE h : {sign.pub, sign.pri, exch.pub, exch.pri, pubImp})
        returned[Attr(rw_, h, CKA_CLASS) + Attr(rw_, h, CKA_ID)] = Shown(h);
    Relist();
    std::size_t compared = 0;
    for (CK_OBJECT_HANDLE h : Find(rw_, Tmpl())) {
        const auto it = returned.find(Attr(rw_, h, CKA_CLASS) + Attr(rw_, h, CKA_ID));
        if (it == returned.end()) continue;
        ++compared;
        auto shown = Shown(h);
        auto was = it->second;
        // The private key's modulus is read from the token at listing; the
        // generation answered the same number.
        EXPECT_EQ(shown, was) << Attr(rw_, h, CKA_LABEL);
    }
    EXPECT_EQ(compared, returned.size());
}

}  // namespace
