// PKCS #11 objects over the real SKF library and a simulated token: the
// attribute rules of C_GetAttributeValue, C_SetAttributeValue and
// C_CopyObject, the search, handles across sessions, data objects and
// certificates on the token; the certificate reader against hostile DER and
// the factory's choices without a token.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/suite_settings.h"
#include "core/lib_object.h"
#include "device/p11_factory.h"
#include "device/skf_name.h"
#include "device/ulvar_dev.h"
#include "include/cryptoki.h"
#include "object/asym_key_object.h"
#include "object/cert_fields.h"
#include "object/p11_object.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "slot/slot_token_obj.h"
#include "sim_process.h"

#ifdef KV_HAVE_OPENSSL
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#endif

namespace {

// The serial of the one simulated token that the suite serves and that every test uses.
const std::string kSerial = "KVOBJ001";

// The factory's device, cast to CUlvarDev. Tests use it to reach the SKF function table and call
// the library directly, next to the PKCS#11 layer.
CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

// Casts away const to fit the PKCS#11 pointer parameters. The pointer is only valid while s lives,
// and the callee must not write through it.
CK_UTF8CHAR* Utf(const std::string& s) {
    return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s.c_str()));
}

using p11test::Attr;
using p11test::B;
using p11test::Bytes;
using p11test::Find;
using p11test::Tmpl;

// CKA_PRIVATE is added only when priv is true. Otherwise the template leaves the private flag to
// the object's default.
Tmpl DataTmpl(const std::string& label, const std::string& value, bool token, bool priv = false) {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, token).Str(CKA_LABEL, label).Str(CKA_VALUE, value);
    if (priv) t.Bool(CKA_PRIVATE, true);
    return t;
}

// Matches every data object on the token. SetUp uses it to clear the token, and the tests use it
// to list what a relist reads back.
Tmpl TokenData() {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true);
    return t;
}

// A private key of no key class, put into the slot's list by the test, to
// try the rules on keys.
class TestPriKey : public CPrivateKeyObj {
public:
    // Declares the two RSA component types so that they exist on the object. That lets the tests
    // set them, and find them as sensitive or read-only.
    TestPriKey() : CPrivateKeyObj(CKK_RSA) {
        AddType(CKA_PRIVATE_EXPONENT);
        AddType(CKA_MODULUS);
    }
    std::unique_ptr<CP11Object> Clone() const override { return CloneWithDevice(new TestPriKey()); }
    // These token hooks report success without touching the token, so the key lives only in the
    // slot's list and is never written to the device.
    CK_RV InitPrivateAttr(DataObjInfoBlock*) override { return CKR_OK; }
    CK_RV ModifyPrivateAttr() override { return CKR_OK; }
    CK_RV DelFromToken() override { return CKR_OK; }
    CK_RV SaveObjToToken() override { return CKR_OK; }
    CK_RV GenKeyFromDev(bool, const char*, const CK_BYTE*, CK_ULONG, CPublicKeyObj*) override {
        return CKR_FUNCTION_FAILED;
    }
};

// The simulated token, its SKF binding and a container with a signing pair are made once for the
// whole suite. Each test then starts with C_Initialize, a read-write session on slot 1 and no data
// objects on the token.
class ObjectsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // SetUpSteps keeps the first error message. Each SetUp asserts that it is empty, so a
        // broken suite set-up fails every test with that reason instead of crashing.
        error_ = kv_test::SetUpSteps([] {
            logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
            sim_ = std::make_unique<kv::sim::SimProcess>();
            if (std::string e = p11test::ServeOnRealSkf(*sim_, *logs_, {kSerial}); !e.empty())
                return e;
            // The container must exist before any test runs, because the certificate test names
            // its pair as "CertBox#1".
            const ULONG made = MakeContainer();
            return made == SAR_OK ? std::string()
                                  : "the test container: SKF error " + std::to_string(made);
        });
    }
    static void TearDownTestSuite() {
        // The simulator is stopped before the folder it logs into is removed.
        sim_.reset();
        logs_.reset();
    }
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = OpenRw();
        // Every test starts without data objects on the token.
        ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
        for (CK_OBJECT_HANDLE h : Find(rw_, TokenData()))
            ASSERT_EQ(C_DestroyObject(rw_, h), CKR_OK);
        ASSERT_EQ(C_Logout(rw_), CKR_OK);
    }
    // Its result is ignored, so a test that already finalized does not fail in TearDown.
    void TearDown() override { C_Finalize(nullptr); }

    static std::string User() { return SuiteSettings_Get().factoryUserPin; }
    static std::string So() { return SuiteSettings_Get().factorySoPin; }
    CK_SESSION_HANDLE OpenRw() { return p11test::OpenRwSession(); }
    // Without CKF_RW_SESSION the session is read-only. EXPECT is used because the function returns
    // a value; on failure the handle stays 0.
    CK_SESSION_HANDLE OpenRo() {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    // If C_CreateObject does not write the handle, it stays 0, which the tests then use as "not
    // made".
    CK_OBJECT_HANDLE Create(CK_SESSION_HANDLE s, Tmpl t, CK_RV want = CKR_OK) {
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(s, t.data(), t.size(), &h), want);
        return h;
    }
    // Finalize and Initialize make the library read the token's objects again. Earlier sessions
    // and the login are lost, so callers log in again on the new rw_.
    void Relist() {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = OpenRw();
    }

    // A container with an SM2 signing pair, made through the SKF library as
    // another program would.
    static ULONG MakeContainer() {
        const kv::skf::SKFFunctionList* t = Backend()->FuncList();
        DEVHANDLE dev = nullptr;
        ULONG r = KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev);
        if (r != SAR_OK) return r;
        // The enumeration fills a list of names, each ending in NUL. Passing the buffer as one
        // string therefore opens the first application in the list.
        char apps[256] = {};
        ULONG size = sizeof apps, retry = 0;
        HAPPLICATION app = nullptr;
        std::string pin = User();
        // Each step runs only after SAR_OK, so r keeps the first SKF error, which is what the
        // suite set-up reports.
        r = KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size);
        if (r == SAR_OK) r = KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app);
        if (r == SAR_OK) {
            r = KV_SKF_CALL(t, SKF_VerifyPIN, app, 1, pin.data(), &retry);
            HCONTAINER h = nullptr;
            if (r == SAR_OK)
                r = KV_SKF_CALL(t, SKF_CreateContainer, app, const_cast<char*>("CertBox"), &h);
            ECCPUBLICKEYBLOB blob{};
            if (r == SAR_OK) r = KV_SKF_CALL(t, SKF_GenECCKeyPair, h, SGD_SM2_1, &blob);
            // The handles are closed in reverse order of opening, whether or not the later steps
            // succeeded.
            if (h != nullptr) KV_SKF_CLOSE(t, SKF_CloseContainer, h);
            KV_SKF_CLOSE(t, SKF_CloseApplication, app);
        }
        KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
        return r;
    }

    CK_SESSION_HANDLE rw_ = 0;
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string error_;
};

// ---- Attributes ----

TEST_F(ObjectsTest, GetAttributeValueAnswersEveryEntry) {
    // Label "L5" is 2 bytes and value "12345" is 5 bytes. These are the lengths 2 and 5 in the
    // table below.
    const CK_OBJECT_HANDLE o = Create(rw_, DataTmpl("L5", "12345", false));
    auto key = std::make_shared<TestPriKey>();
    ASSERT_EQ(key->SetAttribute(CKA_PRIVATE_EXPONENT, "\x01\x02", 2), CKR_OK);
    // The key joins slot 1's list directly, without C_CreateObject, so its handle works in rw_
    // like any object.
    GetP11lib()->GetSlot(1)->AppendObject(key);

    struct Case {
        const char* name;
        CK_OBJECT_HANDLE obj;
        std::vector<CK_ATTRIBUTE_TYPE> types;
        // room gives the buffer size of each entry, and lens gives the ulValueLen expected after
        // the call, entry by entry.
        std::vector<CK_ULONG> room;  // ~0: no buffer (size query)
        CK_RV rv;
        std::vector<CK_ULONG> lens;
    };
    // Q only marks a size query in this table and is never passed to the library. U is what a
    // failed entry must report.
    const CK_ULONG U = CK_UNAVAILABLE_INFORMATION, Q = ~0UL;
    const std::vector<Case> cases = {
        {"filled", o, {CKA_LABEL, CKA_VALUE}, {8, 8}, CKR_OK, {2, 5}},
        {"size query", o, {CKA_LABEL, CKA_VALUE}, {Q, Q}, CKR_OK, {2, 5}},
        {"missing in the middle, later entries answered",
         o,
         {CKA_LABEL, CKA_MODULUS, CKA_VALUE},
         {8, 8, 8},
         CKR_ATTRIBUTE_TYPE_INVALID,
         {2, U, 5}},
        {"one byte short", o, {CKA_VALUE, CKA_LABEL}, {4, 8}, CKR_BUFFER_TOO_SMALL, {U, 2}},
        {"missing outranks short",
         o,
         {CKA_VALUE, CKA_MODULUS},
         {1, 8},
         CKR_ATTRIBUTE_TYPE_INVALID,
         {U, U}},
        {"sensitive outranks all",
         key->Handle(),
         {CKA_MODULUS_BITS, CKA_PRIVATE_EXPONENT, CKA_SIGN},
         {8, 8, 1},
         CKR_ATTRIBUTE_SENSITIVE,
         {U, U, 1}},
        {"count 0", o, {}, {}, CKR_OK, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<CK_BYTE>> bufs;
        std::vector<CK_ATTRIBUTE> t;
        for (std::size_t i = 0; i < c.types.size(); ++i) {
            // A size query gets no buffer: pValue is null and the length is 0, so the library
            // writes only the length.
            bufs.emplace_back(c.room[i] == Q ? 0 : c.room[i]);
            t.push_back({c.types[i], c.room[i] == Q ? nullptr : bufs.back().data(),
                         c.room[i] == Q ? 0 : c.room[i]});
        }
        // With a count of 0 the library still gets a valid pointer, because data() of an empty
        // vector may be null.
        CK_ATTRIBUTE dummy{};
        EXPECT_EQ(C_GetAttributeValue(rw_, c.obj, t.empty() ? &dummy : t.data(), t.size()), c.rv);
        // Every entry is checked, even after a failing one. In "one byte short", CKA_VALUE needs 5
        // bytes but has room for 4, so it reports U. CKA_LABEL is still answered with 2, and the
        // call returns CKR_BUFFER_TOO_SMALL.
        for (std::size_t i = 0; i < t.size(); ++i)
            EXPECT_EQ(t[i].ulValueLen, c.lens[i]) << "entry " << i;
    }
    // The failed and partial reads above left the object's value unchanged.
    EXPECT_EQ(Attr(rw_, o, CKA_VALUE), "12345");
    CK_ULONG size = 0;
    // The data object's size is the 5 bytes of its value. The test key, which has no value,
    // reports 0.
    EXPECT_EQ(C_GetObjectSize(rw_, o, &size), CKR_OK);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(C_GetObjectSize(rw_, key->Handle(), &size), CKR_OK);
    EXPECT_EQ(size, 0u);
}

TEST_F(ObjectsTest, ULongAttributesAndTheSearch) {
    const CK_OBJECT_HANDLE a = Create(rw_, DataTmpl("A", "1", false));
    const CK_OBJECT_HANDLE b = Create(rw_, DataTmpl("B", "2", false));
    // CKA_CLASS is a CK_ULONG of 8 bytes: a search with it finds, one of 4
    // bytes finds nothing, a template of 4 bytes is refused.
    Tmpl data8;
    data8.ULong(CKA_CLASS, CKO_DATA);
    // Find returns the handles in the order the objects were made.
    EXPECT_EQ(Find(rw_, data8), (std::vector<CK_OBJECT_HANDLE>{a, b}));
    Tmpl data4;
    data4.ULong(CKA_CLASS, CKO_DATA, 4);
    EXPECT_TRUE(Find(rw_, data4).empty());
    Tmpl bad;
    bad.ULong(CKA_CLASS, CKO_DATA, 4).Str(CKA_LABEL, "x");
    Create(rw_, bad, CKR_ATTRIBUTE_VALUE_INVALID);
    Tmpl labelB;
    labelB.Str(CKA_LABEL, "B");
    EXPECT_EQ(Find(rw_, labelB), (std::vector<CK_OBJECT_HANDLE>{b}));
    Tmpl emptyLabel;
    emptyLabel.Str(CKA_LABEL, "");
    // An empty label matches neither "A" nor "B", so an empty value is compared and not treated as
    // a wildcard.
    EXPECT_TRUE(Find(rw_, emptyLabel).empty());
    Tmpl modulus = data8;
    modulus.Str(CKA_MODULUS, "\x01");
    // A type that the data class lacks makes the search find nothing, instead of failing.
    EXPECT_TRUE(Find(rw_, modulus).empty());
    // Search state: a second init is refused, steps continue, final ends.
    CK_OBJECT_HANDLE h[2];
    CK_ULONG n = 9;
    // With no search started, C_FindObjects is refused.
    EXPECT_EQ(C_FindObjects(rw_, h, 2, &n), CKR_OPERATION_NOT_INITIALIZED);
    // A count of 1 uses only the first template entry, the class.
    ASSERT_EQ(C_FindObjectsInit(rw_, data8.data(), 1), CKR_OK);
    EXPECT_EQ(C_FindObjectsInit(rw_, data8.data(), 1), CKR_OPERATION_ACTIVE);
    // A step of 1 gives the first match. The next step asks for 2 but gets only the one that is
    // left, and a third step returns 0 at the end.
    ASSERT_EQ(C_FindObjects(rw_, h, 1, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(C_FindObjects(rw_, h, 2, &n), CKR_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(h[0], b);
    ASSERT_EQ(C_FindObjects(rw_, h, 2, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    // An object made after the search reached the end is found by it.
    const CK_OBJECT_HANDLE later = Create(rw_, DataTmpl("C", "3", false));
    ASSERT_EQ(C_FindObjects(rw_, h, 2, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(h[0], later);
    EXPECT_EQ(C_FindObjectsFinal(rw_), CKR_OK);
    // A second Final, with no search active, still returns CKR_OK.
    EXPECT_EQ(C_FindObjectsFinal(rw_), CKR_OK);
}

TEST_F(ObjectsTest, SetAndCopyFollowTheRules) {
    // The login is needed because the test makes a token object.
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    const CK_OBJECT_HANDLE tok = Create(rw_, DataTmpl("Tok", "v", true));
    Tmpl fixedT = DataTmpl("Fixed", "v", false);
    fixedT.Bool(CKA_MODIFIABLE, false);
    const CK_OBJECT_HANDLE fixed = Create(rw_, fixedT);
    const CK_OBJECT_HANDLE sess = Create(rw_, DataTmpl("Sess", "v", false));
    auto key = std::make_shared<TestPriKey>();
    GetP11lib()->GetSlot(1)->AppendObject(key);
    const CK_SESSION_HANDLE ro = OpenRo();

    struct Case {
        const char* name;
        CK_SESSION_HANDLE s;
        CK_OBJECT_HANDLE o;
        Tmpl t;
        CK_RV set, copy;
    };
    // Builds a template from a lambda, so each case's template is a single expression in the
    // table.
    auto one = [](auto f) {
        Tmpl t;
        f(t);
        return t;
    };
    // Set and copy can differ. For a non-modifiable object the set is refused but the copy is
    // allowed. Setting CKA_TOKEN is read-only, while asking a copy to become a token object is
    // inconsistent. A key's CKA_SENSITIVE may stay true but not turn false.
    const std::vector<Case> cases = {
        {"label", rw_, sess, one([](Tmpl& t) { t.Str(CKA_LABEL, "New"); }), CKR_OK, CKR_OK},
        {"token object, read-only session", ro, tok, one([](Tmpl& t) { t.Str(CKA_LABEL, "X"); }),
         CKR_SESSION_READ_ONLY, CKR_SESSION_READ_ONLY},
        {"not modifiable", rw_, fixed, one([](Tmpl& t) { t.Str(CKA_LABEL, "X"); }),
         CKR_ATTRIBUTE_READ_ONLY, CKR_OK},
        {"class", rw_, sess, one([](Tmpl& t) { t.ULong(CKA_CLASS, CKO_CERTIFICATE); }),
         CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
        {"token flag", rw_, sess, one([](Tmpl& t) { t.Bool(CKA_TOKEN, true); }),
         CKR_ATTRIBUTE_READ_ONLY, CKR_TEMPLATE_INCONSISTENT},
        {"device reference", rw_, tok, one([](Tmpl& t) { t.ULong(CKA_DEV_OBJ_REF, 0x0004FF00); }),
         CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
        {"a type the class lacks", rw_, sess, one([](Tmpl& t) { t.Str(CKA_MODULUS, "\x01"); }),
         CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_TYPE_INVALID},
        {"key component", rw_, key->Handle(), one([](Tmpl& t) { t.Str(CKA_MODULUS, "\x01"); }),
         CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
        {"key type", rw_, key->Handle(), one([](Tmpl& t) { t.ULong(CKA_KEY_TYPE, CKK_SM2); }),
         CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive turns false", rw_, key->Handle(),
         one([](Tmpl& t) { t.Bool(CKA_SENSITIVE, false); }), CKR_ATTRIBUTE_READ_ONLY,
         CKR_ATTRIBUTE_READ_ONLY},
        {"extractable turns true", rw_, key->Handle(),
         one([](Tmpl& t) { t.Bool(CKA_EXTRACTABLE, true); }), CKR_ATTRIBUTE_READ_ONLY,
         CKR_ATTRIBUTE_READ_ONLY},
        {"sensitive stays true", rw_, key->Handle(),
         one([](Tmpl& t) { t.Bool(CKA_SENSITIVE, true); }), CKR_OK, CKR_OK},
        {"CK_ULONG of 4 bytes", rw_, sess, one([](Tmpl& t) { t.ULong(CKA_CLASS, CKO_DATA, 4); }),
         CKR_ATTRIBUTE_VALUE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(C_SetAttributeValue(c.s, c.o, c.t.data(), c.t.size()), c.set);
        CK_OBJECT_HANDLE copy = 0;
        // Each successful copy stays as a session object until C_Finalize in TearDown.
        EXPECT_EQ(C_CopyObject(c.s, c.o, c.t.data(), c.t.size(), &copy), c.copy);
    }
    // A refused template changes nothing, not even its valid entries.
    Tmpl mixed;
    mixed.Str(CKA_LABEL, "Half").Str(CKA_MODULUS, "\x01");
    EXPECT_EQ(C_SetAttributeValue(rw_, sess, mixed.data(), mixed.size()),
              CKR_ATTRIBUTE_TYPE_INVALID);
    // "New" is the label that the first case set. The refused mixed template left it as it was.
    EXPECT_EQ(Attr(rw_, sess, CKA_LABEL), "New");
    // Trust is the SO's: a user may not set it.
    const CK_OBJECT_HANDLE pubTrust = Create(rw_, DataTmpl("T", "v", false));
    (void)pubTrust;
    Tmpl trust;
    trust.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TRUSTED, true)
        .Str(CKA_VALUE, "\x30\x00");
    // A user may not create a certificate with CKA_TRUSTED set to true.
    Create(rw_, trust, CKR_ATTRIBUTE_READ_ONLY);
    Tmpl cert;
    cert.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Str(CKA_VALUE, "\x30\x00");
    const CK_OBJECT_HANDLE c = Create(rw_, cert);
    // A certificate made without CKA_TRUSTED reads it as a single zero byte, that is, CK_FALSE.
    EXPECT_EQ(Attr(rw_, c, CKA_TRUSTED), std::string(1, '\0'));
    Tmpl trustOn;
    trustOn.Bool(CKA_TRUSTED, true);
    // A count of 1 sends only the CKA_TRUSTED entry.
    EXPECT_EQ(C_SetAttributeValue(rw_, c, trustOn.data(), 1), CKR_ATTRIBUTE_READ_ONLY);
    // A private object: without the user, neither changed nor copied.
    Tmpl privT = DataTmpl("Priv", "v", false, true);
    const CK_OBJECT_HANDLE priv = Create(rw_, privT);
    EXPECT_EQ(C_Logout(rw_), CKR_OK);
    EXPECT_EQ(C_SetAttributeValue(rw_, priv, trustOn.data(), 1),
              CKR_OBJECT_HANDLE_INVALID);  // gone at logout
    // Creating a private object without the user logged in is refused before anything is made.
    Create(rw_, privT, CKR_USER_NOT_LOGGED_IN);
}

// ---- Handles and lifetimes ----

TEST_F(ObjectsTest, HandlesSurviveAnotherSessionAndSearchesGoOn) {
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    const CK_OBJECT_HANDLE t1 = Create(rw_, DataTmpl("One", "1", true));
    const CK_OBJECT_HANDLE t2 = Create(rw_, DataTmpl("Two", "2", true));
    const CK_SESSION_HANDLE other = OpenRw();
    // Three objects: two token objects made in rw_, and one session object made in the other
    // session.
    const CK_OBJECT_HANDLE mine = Create(other, DataTmpl("Mine", "m", false));
    EXPECT_NE(t1, 0u);
    EXPECT_NE(t1, t2);
    // A search stands after its first object while a third session opens.
    Tmpl all;
    all.ULong(CKA_CLASS, CKO_DATA);
    ASSERT_EQ(C_FindObjectsInit(rw_, all.data(), 1), CKR_OK);
    CK_OBJECT_HANDLE h[8];
    CK_ULONG n = 0;
    // The search returns t1 first. The rest, t2 and then the session object of the other session,
    // come after the third session opens.
    ASSERT_EQ(C_FindObjects(rw_, h, 1, &n), CKR_OK);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(h[0], t1);
    const CK_SESSION_HANDLE third = OpenRo();
    ASSERT_EQ(C_FindObjects(rw_, h, 8, &n), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(h, h + n), (std::vector<CK_OBJECT_HANDLE>{t2, mine}));
    ASSERT_EQ(C_FindObjectsFinal(rw_), CKR_OK);
    // The third session can read token objects and the objects of another session.
    EXPECT_EQ(Attr(third, t1, CKA_VALUE), "1");
    EXPECT_EQ(Attr(third, mine, CKA_LABEL), "Mine");
    // A session's own objects go with it; token objects stay.
    ASSERT_EQ(C_CloseSession(other), CKR_OK);
    // Attr gives the failing return code as a number in angle brackets. The session object's
    // handle is invalid once its session is closed.
    EXPECT_EQ(Attr(rw_, mine, CKA_LABEL), "<" + std::to_string(CKR_OBJECT_HANDLE_INVALID) + ">");
    EXPECT_EQ(Attr(rw_, t2, CKA_VALUE), "2");
}

TEST_F(ObjectsTest, DestroyingACopyLeavesTheOriginal) {
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    const CK_OBJECT_HANDLE orig = Create(rw_, DataTmpl("Orig", "value", true));
    CK_OBJECT_HANDLE copy = 0;
    Tmpl rename;
    rename.Str(CKA_LABEL, "Copy");
    ASSERT_EQ(C_CopyObject(rw_, orig, rename.data(), rename.size(), &copy), CKR_OK);
    EXPECT_NE(copy, orig);
    // The copy's template does not set CKA_TOKEN, so a copy of a token object is a session object.
    // It reads CK_FALSE and has an empty device reference.
    EXPECT_EQ(Attr(rw_, copy, CKA_TOKEN), std::string(1, '\0'));
    EXPECT_EQ(Attr(rw_, copy, CKA_DEV_OBJ_REF), "");
    EXPECT_EQ(Attr(rw_, copy, CKA_VALUE), "value");
    ASSERT_EQ(C_DestroyObject(rw_, copy), CKR_OK);
    // The second destroy finds no object, which shows that the first one removed the copy.
    EXPECT_EQ(C_DestroyObject(rw_, copy), CKR_OBJECT_HANDLE_INVALID);
    // The relist reads the token again, and only the original is there, with its label and value
    // unchanged.
    Relist();
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    const auto found = Find(rw_, TokenData());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(Attr(rw_, found[0], CKA_LABEL), "Orig");
    EXPECT_EQ(Attr(rw_, found[0], CKA_VALUE), "value");
}

// ---- Data objects on the token ----

TEST_F(ObjectsTest, DataObjectsRoundTripByteExact) {
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    std::string value(300, '\0');
    // i * 7 wraps modulo 256, so the 300 bytes include zero bytes and bytes with the high bit set.
    // The round trip therefore checks that the value is kept exactly, byte for byte.
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7);
    Tmpl t = DataTmpl("Doc", value, true);
    t.Str(CKA_APPLICATION, "id1");
    const CK_OBJECT_HANDLE o = Create(rw_, t);
    // Without a label a data object has no file name.
    Tmpl noLabel;
    noLabel.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_VALUE, "x");
    Create(rw_, noLabel, CKR_TEMPLATE_INCOMPLETE);

    // Gives 0 unless exactly one token data object is read back, so a lost object and a duplicate
    // both fail the ASSERT_NE that follows.
    auto reread = [&]() -> CK_OBJECT_HANDLE {
        Relist();
        EXPECT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
        auto f = Find(rw_, TokenData());
        return f.size() == 1 ? f[0] : 0;
    };
    CK_OBJECT_HANDLE r = reread();
    ASSERT_NE(r, 0u);
    (void)o;
    EXPECT_EQ(Attr(rw_, r, CKA_VALUE), value);
    EXPECT_EQ(Attr(rw_, r, CKA_LABEL), "Doc");
    EXPECT_EQ(Attr(rw_, r, CKA_APPLICATION), "id1");

    // Label and identifier change; values shorter, of equal length, longer.
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"Doc2", std::string("short\0z", 7)},
        {"Doc3", std::string("SHORT\0Z", 7)},
        {"Doc4", std::string(700, 'L')}};
    // The value goes from 300 bytes to 7, then stays at 7 with different bytes, then grows to 700.
    // Each value has an embedded NUL, and each is read back after a relist.
    for (const auto& [label, v] : steps) {
        SCOPED_TRACE(label);
        Tmpl change;
        change.Str(CKA_LABEL, label).Str(CKA_VALUE, v).Str(CKA_APPLICATION, label + "id");
        ASSERT_EQ(C_SetAttributeValue(rw_, r, change.data(), change.size()), CKR_OK);
        r = reread();
        ASSERT_NE(r, 0u);
        EXPECT_EQ(Attr(rw_, r, CKA_VALUE), v);
        EXPECT_EQ(Attr(rw_, r, CKA_LABEL), label);
        EXPECT_EQ(Attr(rw_, r, CKA_APPLICATION), label + "id");
    }
    // Names the token's object names cannot carry are refused, not changed.
    Tmpl at;
    at.Str(CKA_LABEL, "a@b");
    // The listing in ExtendedNamesCrossingAPageKeepTheirFlags shows a file name's fields joined by
    // '@'. A label holding '@' is refused, and the label stays "Doc4".
    EXPECT_EQ(C_SetAttributeValue(rw_, r, at.data(), 1), CKR_ATTRIBUTE_VALUE_INVALID);
    Tmpl binId;
    binId.Add(CKA_OBJECT_ID, Bytes{0x06, 0x03, 0x2A, 0x00});
    EXPECT_EQ(C_SetAttributeValue(rw_, r, binId.data(), 1), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Attr(rw_, r, CKA_LABEL), "Doc4");
    // Destroying the object also removes its file, so the token is empty even after a relist.
    ASSERT_EQ(C_DestroyObject(rw_, r), CKR_OK);
    EXPECT_TRUE(Find(rw_, TokenData()).empty());
    Relist();
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    EXPECT_TRUE(Find(rw_, TokenData()).empty());
}

// What follows a name's NUL (id, private and modifiable digits) is read
// wherever the caller's memory goes on: a name whose NUL is the last byte of
// a page keeps its identifier and digits (it once came back without them,
// public and not modifiable, depending on where the heap or the stack had
// put the name), as does the same name kept inside one page by SkfName.
TEST_F(ObjectsTest, ExtendedNamesCrossingAPageKeepTheirFlags) {
    // Two pages are mapped, so a name can start in the first page and go on into the second while
    // both stay readable.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* map =
        ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    // The label is followed by a NUL and 16 bytes of fields, counted so that the string
    // constructor keeps the embedded NULs. Eight more zero bytes follow.
    auto extended = [](const std::string& label) {
        return label +
               std::string(
                   "\0\x02id\0OneApp\0"
                   "1\0"
                   "1\0",
                   16) +
               std::string(8, '\0');
    };
    // "Cut": its label's NUL is the last byte of the first page, the rest in
    // the second.
    const std::string cut = extended("Cut");
    // "Cut" starts 4 bytes before the end of the first page. Its 3 letters take the bytes at
    // page-4 to page-2, its NUL sits at page-1, and the fields start the second page.
    char* straddling = static_cast<char*>(map) + page - 4;
    std::memcpy(straddling, cut.data(), cut.size());
    SkfName whole(extended("Whole"));
    const auto at = reinterpret_cast<std::uintptr_t>(whole.data());
    // The page of SkfName's first byte must equal the page of its last byte, kRoom - 1 bytes on.
    // That shows the copy lies within one page.
    EXPECT_EQ(at / page, (at + SkfName::kRoom - 1) / page);

    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev), SAR_OK);
    char apps[256] = {};
    ULONG size = sizeof apps, retry = 0;
    HAPPLICATION app = nullptr;
    std::string pin = User();
    std::string listing;
    ULONG r = KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size);
    if (r == SAR_OK) r = KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app);
    if (r == SAR_OK) r = KV_SKF_CALL(t, SKF_VerifyPIN, app, 1, pin.data(), &retry);
    // The straddling pointer itself is passed as the file name, so the library reads the name
    // across the page boundary.
    if (r == SAR_OK)
        r = KV_SKF_CALL(t, SKF_CreateFile, app, straddling, 4, SECURE_ANYONE_ACCOUNT,
                        SECURE_USER_ACCOUNT);
    if (r == SAR_OK)
        r = KV_SKF_CALL(t, SKF_CreateFile, app, whole.data(), 4, SECURE_USER_ACCOUNT,
                        SECURE_USER_ACCOUNT);
    if (r == SAR_OK) r = KV_SKF_CALL(t, SKF_P11UseObjIDOn, app);
    std::vector<char> list(4096, '\0');
    size = static_cast<ULONG>(list.size());
    if (r == SAR_OK) r = KV_SKF_CALL(t, SKF_EnumFiles, app, list.data(), &size);
    // The listing is a series of names, each ending in NUL. The walk stops at an empty name or at
    // the returned size, and joins the names with ';'.
    for (std::size_t pos = 0; r == SAR_OK && pos < size && list[pos] != '\0';
         pos += std::strlen(&list[pos]) + 1)
        listing += std::string(&list[pos]) + ";";
    // The files are deleted and the mapping is freed before the ASSERT, so a failed step leaves
    // nothing behind on the token. The results of the deletes are not checked.
    if (app != nullptr) {
        KV_SKF_CALL(t, SKF_DeleteFile, app, straddling);
        KV_SKF_CALL(t, SKF_DeleteFile, app, whole.data());
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    }
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    ::munmap(map, 2 * page);
    ASSERT_EQ(r, SAR_OK);
    // Both names come back with their identifier and both digit fields, so reading across the page
    // and reading within one page give the same result.
    EXPECT_NE(listing.find("Cut@\x02id@OneApp@1@1"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Whole@\x02id@OneApp@1@1"), std::string::npos) << listing;
}

TEST_F(ObjectsTest, IdentifiersUnderOneLabelAndTheLimit) {
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    // The value holds the identifier, so reading the file of another identifier shows up as a
    // wrong value.
    auto make = [&](const std::string& id, CK_RV want = CKR_OK) {
        Tmpl t = DataTmpl("Same", "value of " + id, true);
        t.Str(CKA_APPLICATION, id);
        return Create(rw_, t, want);
    };
    // A duplicate identifier would collapse in the map. The size checks therefore catch duplicates
    // as well as missing objects.
    auto byId = [&]() {
        Relist();
        EXPECT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
        std::map<std::string, CK_OBJECT_HANDLE> m;
        for (CK_OBJECT_HANDLE h : Find(rw_, TokenData())) m[Attr(rw_, h, CKA_APPLICATION)] = h;
        return m;
    };
    // One label, identifiers "a" and "ab": the token finds a file by the
    // stored identifier as a prefix of the one asked for, so "ab" would read
    // the value of "a". The second is refused; nothing is read wrongly.
    make("a");
    make("ab", CKR_ATTRIBUTE_VALUE_INVALID);
    make("a", CKR_ATTRIBUTE_VALUE_INVALID);  // the same label and identifier again
    auto m = byId();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(Attr(rw_, m["a"], CKA_VALUE), "value of a");
    ASSERT_EQ(C_DestroyObject(rw_, m["a"]), CKR_OK);
    // Identifiers that do not begin one another: each object's own value is
    // read and the object asked for is deleted.
    make("id1");
    make("id2");
    make("id3");
    m = byId();
    ASSERT_EQ(m.size(), 3u);
    for (const char* id : {"id1", "id2", "id3"})
        EXPECT_EQ(Attr(rw_, m[id], CKA_VALUE), std::string("value of ") + id);
    Tmpl shorter;
    shorter.Str(CKA_APPLICATION, "id");
    // "id" is a prefix of both id1 and id3, which are still stored, so changing id3's identifier
    // to it is refused under the rule above.
    EXPECT_EQ(C_SetAttributeValue(rw_, m["id3"], shorter.data(), 1), CKR_ATTRIBUTE_VALUE_INVALID);
    ASSERT_EQ(C_DestroyObject(rw_, m["id2"]), CKR_OK);
    m = byId();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_TRUE(m.count("id1") && m.count("id3"));
    EXPECT_EQ(Attr(rw_, m["id3"], CKA_VALUE), "value of id3");
    // Eight data objects fill the token; the ninth is refused.
    for (int i = 3; i <= 8; ++i) Create(rw_, DataTmpl("D" + std::to_string(i), "v", true));
    Create(rw_, DataTmpl("D9", "v", true), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Find(rw_, TokenData()).size(), 8u);
}

TEST_F(ObjectsTest, PrivateDataObjectsOnlyAfterLogin) {
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    Create(rw_, DataTmpl("Pub", "p", true));
    Create(rw_, DataTmpl("Priv", "secret", true, true));
    ASSERT_EQ(C_Logout(rw_), CKR_OK);
    auto labels = [&]() {
        std::vector<std::string> out;
        for (CK_OBJECT_HANDLE h : Find(rw_, TokenData())) out.push_back(Attr(rw_, h, CKA_LABEL));
        return out;
    };
    // After logout the search hides the private object, and after a relist without login it is
    // still hidden.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Pub"}));
    Relist();
    EXPECT_EQ(labels(), (std::vector<std::string>{"Pub"}));
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    // After login both are listed, in the order they were made.
    EXPECT_EQ(labels(), (std::vector<std::string>{"Pub", "Priv"}));
    // The full template, value included, finds the private object, so the value matches the one
    // written.
    auto priv = Find(rw_, DataTmpl("Priv", "secret", true, true));
    ASSERT_EQ(priv.size(), 1u);
    EXPECT_EQ(Attr(rw_, priv[0], CKA_VALUE), "secret");
}

// A file gone between the listing and its read: its object is left out, the
// others are listed. A read the token fails (the SKF library's SAR_FAIL)
// fails the listing instead: the list stays as it was.
PFN_SKF_ReadFile g_realReadFile = nullptr;
// What the hook returns for names that begin with "Bad". The test switches it between a file that
// does not exist and a plain failure.
ULONG g_badReadAnswer = SAR_FILE_NOT_EXIST;
// Reads of names that begin with "Bad" get g_badReadAnswer. Every other read goes to the real
// function that was saved before the table entry was replaced.
ULONG FailingReadFile(HAPPLICATION app, LPSTR name, ULONG offset, ULONG size, BYTE* out,
                      ULONG* outLen) {
    if (name != nullptr && std::strncmp(name, "Bad", 3) == 0) return g_badReadAnswer;
    return g_realReadFile(app, name, offset, size, out, outLen);
}

TEST_F(ObjectsTest, AnUnreadableObjectIsSkipped) {
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    Create(rw_, DataTmpl("Bad", "b", true));
    Create(rw_, DataTmpl("Good", "g", true));
    kv::skf::SKFFunctionList* t = Backend()->FuncList();
    // A reference into the library's own table, so writing to it redirects every later ReadFile
    // the module makes. saved restores it.
    void*& entry = t->slot[kv::skf::slot::SKF_ReadFile];
    void* saved = entry;
    g_realReadFile = reinterpret_cast<PFN_SKF_ReadFile>(saved);
    entry = reinterpret_cast<void*>(&FailingReadFile);
    g_badReadAnswer = SAR_FILE_NOT_EXIST;
    Relist();
    std::vector<std::string> labels;
    for (CK_OBJECT_HANDLE h : Find(rw_, TokenData())) labels.push_back(Attr(rw_, h, CKA_LABEL));
    EXPECT_EQ(labels, (std::vector<std::string>{"Good"}));
    g_badReadAnswer = SAR_FAIL;
    CK_SESSION_HANDLE failed = 0;
    // With SAR_FAIL, reading the list when a session opens fails, so C_OpenSession returns
    // CKR_DEVICE_ERROR. The open session's list keeps its one object.
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &failed), CKR_DEVICE_ERROR);
    EXPECT_EQ(Find(rw_, TokenData()).size(), 1u);
    entry = saved;
    // Readable again: listed again at the next session.
    EXPECT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &rw_), CKR_OK);
    EXPECT_EQ(Find(rw_, TokenData()).size(), 2u);
}

// ---- Certificates ----

#ifdef KV_HAVE_OPENSSL
// A self-signed certificate with a 16-byte serial, UTCTime and
// GeneralizedTime validity.
Bytes MakeCert(int extraNameBytes = 0) {
    // The serial's first byte has its high bit set, so its DER INTEGER carries a leading zero
    // byte. CKA_SERIAL_NUMBER must reproduce it.
    EVP_PKEY* key = EVP_EC_gen("prime256v1");
    X509* x = X509_new();
    X509_set_version(x, 2);
    BIGNUM* bn = nullptr;
    BN_hex2bn(&bn, "8F0102030405060708090A0B0C0D0E0F");
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
    BN_free(bn);
    // One time is in the two-digit-year UTCTime form and the other in the four-digit
    // GeneralizedTime form. The reader must turn both into eight digits.
    ASN1_TIME_set_string(X509_getm_notBefore(x), "240131080000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20520229235959Z");
    X509_NAME* n = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Object Test"), -1, -1, 0);
    // Adds a UTF8String name entry of extraNameBytes 'u' bytes, to make the certificate larger.
    if (extraNameBytes > 0) {
        std::string extra(extraNameBytes, 'u');
        X509_NAME_add_entry_by_txt(n, "1.2.3.4", V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(extra.c_str()),
                                   extraNameBytes, -1, 0);
    }
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Issuer Org"), -1, -1, 0);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    // A failed encoding gives empty bytes, which callers check with ASSERT_FALSE(empty).
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

Bytes Der(const X509_NAME* n) {
    unsigned char* p = nullptr;
    int len = i2d_X509_NAME(n, &p);
    Bytes out(p, p + (len > 0 ? len : 0));
    OPENSSL_free(p);
    return out;
}

TEST_F(ObjectsTest, CertificateFieldsAsOpenSslReadsThem) {
    ASSERT_EQ(C_Login(rw_, CKU_USER, Utf(User()), User().size()), CKR_OK);
    const Bytes der = MakeCert();
    ASSERT_FALSE(der.empty());
    // The container "CertBox" holds a signing pair: "#1" names that pair.
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_CERTIFICATE)
        .ULong(CKA_CERTIFICATE_TYPE, CKC_X_509)
        .Bool(CKA_TOKEN, true)
        .Str(CKA_LABEL, "CertBox")
        .Str(CKA_ID, "CertBox#1")
        .Add(CKA_VALUE, der);
    const CK_OBJECT_HANDLE made = Create(rw_, t);
    ASSERT_NE(made, 0u);
    // A certificate the token cannot take whole is refused, never stored cut.
    const Bytes big = MakeCert(2100);
    ASSERT_GT(big.size(), 2048u);
    Tmpl tb = t;
    // Replaces the last value, which is CKA_VALUE because it was added last, with the certificate
    // of over 2048 bytes.
    tb.values.back() = big;
    Create(rw_, tb, CKR_ATTRIBUTE_VALUE_INVALID);

    Relist();
    Tmpl certs;
    certs.ULong(CKA_CLASS, CKO_CERTIFICATE);
    const auto found = Find(rw_, certs);
    ASSERT_EQ(found.size(), 1u);
    const CK_OBJECT_HANDLE c = found[0];
    const std::string value = Attr(rw_, c, CKA_VALUE);
    // The relist reads the certificate back from the token, and its value must match the DER byte
    // for byte.
    ASSERT_EQ(value, std::string(der.begin(), der.end()));

    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, der.size());
    ASSERT_NE(x, nullptr);
    // Subject, issuer and serial are encoded by OpenSSL, and the module's attributes must match
    // those encodings exactly.
    const Bytes subject = Der(X509_get_subject_name(x)), issuer = Der(X509_get_issuer_name(x));
    unsigned char* sp = nullptr;
    const int sl = i2d_ASN1_INTEGER(X509_get_serialNumber(x), &sp);
    const Bytes serial(sp, sp + sl);
    OPENSSL_free(sp);
    X509_free(x);
    EXPECT_EQ(Attr(rw_, c, CKA_SUBJECT), std::string(subject.begin(), subject.end()));
    EXPECT_EQ(Attr(rw_, c, CKA_ISSUER), std::string(issuer.begin(), issuer.end()));
    EXPECT_EQ(Attr(rw_, c, CKA_SERIAL_NUMBER), std::string(serial.begin(), serial.end()));
    EXPECT_EQ(Attr(rw_, c, CKA_START_DATE), "20240131");
    EXPECT_EQ(Attr(rw_, c, CKA_END_DATE), "20520229");
    const std::string id = Attr(rw_, c, CKA_ID);
    // The size check keeps substr in range when the ID is shorter than two characters.
    EXPECT_EQ(id.substr(id.size() >= 2 ? id.size() - 2 : 0), "#1");  // the signing pair's
    // The token cannot delete a certificate: that is a failure, not success.
    EXPECT_EQ(C_DestroyObject(rw_, c), CKR_FUNCTION_FAILED);
    EXPECT_EQ(Attr(rw_, c, CKA_LABEL), "CertBox");
}
#endif

// ---- Without a token ----

// Hostile DER for the certificate reader: each must be refused without a
// read past its bytes (the sanitizers watch).
TEST(CertFields, HostileDerIsRefused) {
    // 2000 indefinite-length SEQUENCE headers with no content and no end markers, 4000 bytes in
    // all.
    const Bytes nest = [] {
        Bytes b;
        for (int i = 0; i < 2000; ++i) b.insert(b.end(), {0x30, 0x80});
        return b;
    }();
    // Each round wraps the previous bytes in a SEQUENCE with the shortest definite length. Round
    // one gives 30 00, round two gives 30 02 30 00, and from 0x80 bytes on the length takes the
    // 0x81 or 0x82 form. All lengths are correct, so only the depth of 200 can cause the refusal.
    Bytes deep;  // nested SEQUENCEs with definite lengths, 200 deep
    for (int i = 0; i < 200; ++i) {
        Bytes outer{0x30};
        const std::size_t n = deep.size();
        if (n < 0x80)
            outer.push_back(static_cast<CK_BYTE>(n));
        else if (n < 0x100)
            outer.insert(outer.end(), {0x81, static_cast<CK_BYTE>(n)});
        else
            outer.insert(outer.end(),
                         {0x82, static_cast<CK_BYTE>(n >> 8), static_cast<CK_BYTE>(n)});
        outer.insert(outer.end(), deep.begin(), deep.end());
        deep = outer;
    }
    // For example, "length past the data" claims 5 content bytes where only 2 follow. "Not in its
    // shortest form" writes the length 3 in the long form, where the short form would do.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"length past the data", {0x30, 0x05, 0x30, 0x00}},
        {"inner length past its element", {0x30, 0x04, 0x30, 0x7F, 0x02, 0x01}},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
        {"five length bytes", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {"length not in its shortest form", {0x30, 0x81, 0x03, 0x02, 0x01, 0x01}},
        {"high tag number", {0x1F, 0x81, 0x01, 0x00}},
        {"indefinite nesting", nest},
        {"deep nesting", deep},
    };
    for (const auto& [name, der] : cases) {
        CertFields f;
        EXPECT_FALSE(ParseCertFields(der.data(), der.size(), &f)) << name;
    }
#ifdef KV_HAVE_OPENSSL
    const Bytes good = MakeCert();
    CertFields f;
    ASSERT_TRUE(ParseCertFields(good.data(), good.size(), &f));
    // notBefore is kept as eight digits with no terminator, so exactly 8 bytes are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f.notBefore), 8), "20240131");
    // Every truncation of a good certificate is refused.
    for (std::size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(ParseCertFields(good.data(), n, &f)) << "cut at " << n;
#endif
}

TEST(Factory, ChoosesClassesAndRefuses) {
    struct Case {
        const char* name;
        CK_OBJECT_CLASS cls;
        Tmpl t;
        CK_RV rv;
    };
    auto one = [](auto f) {
        Tmpl t;
        f(t);
        return t;
    };
    const std::vector<Case> cases = {
        {"data", CKO_DATA, {}, CKR_OK},
        {"X.509", CKO_CERTIFICATE, one([](Tmpl& t) { t.ULong(CKA_CERTIFICATE_TYPE, CKC_X_509); }),
         CKR_OK},
        {"other certificate type", CKO_CERTIFICATE,
         one([](Tmpl& t) { t.ULong(CKA_CERTIFICATE_TYPE, 1); }), CKR_ATTRIBUTE_VALUE_INVALID},
        {"certificate without type", CKO_CERTIFICATE, one([](Tmpl& t) { t.Str(CKA_LABEL, "x"); }),
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"certificate type of 4 bytes", CKO_CERTIFICATE,
         one([](Tmpl& t) { t.ULong(CKA_CERTIFICATE_TYPE, CKC_X_509, 4); }),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"key without type", CKO_PUBLIC_KEY, one([](Tmpl& t) { t.Str(CKA_LABEL, "x"); }),
         CKR_ATTRIBUTE_TYPE_INVALID},
        {"unknown public key type", CKO_PUBLIC_KEY,
         one([](Tmpl& t) { t.ULong(CKA_KEY_TYPE, CKK_DSA); }), CKR_KEY_TYPE_INCONSISTENT},
        {"unknown secret key type", CKO_SECRET_KEY,
         one([](Tmpl& t) { t.ULong(CKA_KEY_TYPE, CKK_DSA); }), CKR_KEY_TYPE_INCONSISTENT},
        {"hardware feature", CKO_HW_FEATURE, {}, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (Case c : cases) {
        std::unique_ptr<CP11Object> o;
        EXPECT_EQ(
            CP11Factory::GenP11Object(c.cls, c.t.size() ? c.t.data() : nullptr, c.t.size(), &o),
            c.rv)
            << c.name;
        // On failure no object may be handed back, and on success the object's class must be the
        // one asked for.
        EXPECT_EQ(o != nullptr, c.rv == CKR_OK) << c.name;
        if (o) {
            EXPECT_EQ(o->GetClass(), c.cls) << c.name;
        }
    }
    CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    std::unique_ptr<CP11Object> pub, pri;
    // Key-pair generation for the EC mechanism is refused, and neither output is set.
    EXPECT_EQ(CP11Factory::GenKeyPairObject(&ec, &pub, &pri), CKR_MECHANISM_INVALID);
    EXPECT_TRUE(pub == nullptr && pri == nullptr);
}

TEST(ObjectModel, HandlesAndTheStore) {
    auto a = std::make_unique<TestPriKey>();
    auto b = std::make_unique<TestPriKey>();
    EXPECT_NE(a->Handle(), 0u);
    EXPECT_NE(a->Handle(), b->Handle());
    // Setting: order kept, a missing type stops, length 0 empties.
    CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>("k"), 1},
                        {CKA_VALUE, const_cast<char*>("v"), 1}};
    // Entries are applied in order and the first unknown type stops the call. The label was
    // already set and stays set: AttrLen is 1. So SetAttribute itself does not undo earlier
    // entries.
    EXPECT_EQ(a->SetAttribute(t, 2), CKR_ATTRIBUTE_TYPE_INVALID);
    EXPECT_EQ(a->AttrLen(CKA_LABEL), 1u);
    // A length of 0 leaves the attribute present but empty.
    EXPECT_EQ(a->SetAttribute(CKA_LABEL, "k", 0), CKR_OK);
    EXPECT_EQ(a->AttrLen(CKA_LABEL), 0u);
    CK_ULONG cls = 0;
    ASSERT_TRUE(a->GetULongAttr(CKA_CLASS, &cls));
    EXPECT_EQ(cls, CKO_PRIVATE_KEY);
    // A copy has the values and a handle of its own.
    ASSERT_EQ(a->SetAttribute(CKA_LABEL, "lbl", 3), CKR_OK);
    // The copy gets its own handle, and Matches finds that it holds the same values as a.
    std::unique_ptr<CP11Object> c = a->CopyObjectSelf();
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c->Handle(), a->Handle());
    EXPECT_TRUE(a->Matches(*c));
    const CK_OBJECT_HANDLE gone = b->Handle();
    // Destroying b lowers the count of live objects by exactly one.
    const std::size_t live = P11LiveObjectCount();
    b.reset();
    EXPECT_EQ(P11LiveObjectCount(), live - 1);
    EXPECT_NE(a->Handle(), gone);
}

}  // namespace
