// Every row a template may carry is kept the way every process reads it, or
// refused before anything is written: the attributes of token keys
// generated, imported and changed (read back by a second process), no key
// asking for a login at each use, trust given by the SO only, keys wrapped
// only under trusted keys when they ask for it, a full token and a modulus
// size the token does not offer. Over the real SKF library and a fresh
// personalised simulated token for every test.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child.h"
#include "common/suite_settings.h"
#include "fresh_token_suite.h"
#include "include/cryptoki.h"
#include "ossl_rsa_key.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "stopped_writers.h"

namespace {

using p11test::Attr;
using p11test::Backend;
using p11test::Find;
using p11test::OsslKey;
using p11test::Tmpl;

// Every attribute of a token key pair's halves that a caller may ask for,
// how the writer made its key aside (CKA_LOCAL, CKA_KEY_GEN_MECHANISM,
// CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE: what a program knows of its
// own keys).
const std::vector<CK_ATTRIBUTE_TYPE> kPrivateTypes = {CKA_CLASS,
                                                      CKA_KEY_TYPE,
                                                      CKA_TOKEN,
                                                      CKA_PRIVATE,
                                                      CKA_MODIFIABLE,
                                                      CKA_LABEL,
                                                      CKA_ID,
                                                      CKA_START_DATE,
                                                      CKA_END_DATE,
                                                      CKA_DERIVE,
                                                      CKA_SUBJECT,
                                                      CKA_SENSITIVE,
                                                      CKA_DECRYPT,
                                                      CKA_SIGN,
                                                      CKA_SIGN_RECOVER,
                                                      CKA_UNWRAP,
                                                      CKA_EXTRACTABLE,
                                                      CKA_WRAP_WITH_TRUSTED,
                                                      CKA_ALWAYS_AUTHENTICATE,
                                                      CKA_UNWRAP_TEMPLATE,
                                                      CKA_ALLOWED_MECHANISMS,
                                                      CKA_MODULUS,
                                                      CKA_PUBLIC_EXPONENT};
const std::vector<CK_ATTRIBUTE_TYPE> kPublicTypes = {
    CKA_CLASS,   CKA_KEY_TYPE,       CKA_TOKEN,
    CKA_PRIVATE, CKA_MODIFIABLE,     CKA_LABEL,
    CKA_ID,      CKA_START_DATE,     CKA_END_DATE,
    CKA_DERIVE,  CKA_SUBJECT,        CKA_ENCRYPT,
    CKA_VERIFY,  CKA_VERIFY_RECOVER, CKA_WRAP,
    CKA_TRUSTED, CKA_WRAP_TEMPLATE,  CKA_ALLOWED_MECHANISMS,
    CKA_MODULUS, CKA_MODULUS_BITS,   CKA_PUBLIC_EXPONENT};

const std::vector<CK_ATTRIBUTE_TYPE> kCertificateTypes = {CKA_CLASS,
                                                          CKA_TOKEN,
                                                          CKA_PRIVATE,
                                                          CKA_MODIFIABLE,
                                                          CKA_LABEL,
                                                          CKA_ID,
                                                          CKA_CERTIFICATE_TYPE,
                                                          CKA_TRUSTED,
                                                          CKA_CERTIFICATE_CATEGORY,
                                                          CKA_CHECK_VALUE,
                                                          CKA_START_DATE,
                                                          CKA_END_DATE,
                                                          CKA_SUBJECT,
                                                          CKA_ISSUER,
                                                          CKA_SERIAL_NUMBER,
                                                          CKA_VALUE,
                                                          CKA_URL};

const std::vector<CK_ATTRIBUTE_TYPE> kDataTypes = {CKA_CLASS,      CKA_TOKEN, CKA_PRIVATE,
                                                   CKA_MODIFIABLE, CKA_LABEL, CKA_APPLICATION,
                                                   CKA_OBJECT_ID,  CKA_VALUE};

const std::vector<CK_ATTRIBUTE_TYPE>& TypesOf(CK_OBJECT_CLASS cls) {
    return cls == CKO_PRIVATE_KEY   ? kPrivateTypes
           : cls == CKO_PUBLIC_KEY  ? kPublicTypes
           : cls == CKO_CERTIFICATE ? kCertificateTypes
                                    : kDataTypes;
}

// The values of an object, one line of hexadecimal per type.
std::string Values(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_OBJECT_CLASS cls) {
    std::string out;
    for (CK_ATTRIBUTE_TYPE t : TypesOf(cls)) {
        char head[32];
        std::snprintf(head, sizeof head, "%#lx=", t);
        out += head;
        for (unsigned char c : Attr(s, o, t)) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", c);
            out += h;
        }
        out += "\n";
    }
    return out;
}

// A template of a class and label.
Tmpl Labelled(CK_OBJECT_CLASS cls, const std::string& label) {
    Tmpl t;
    t.ULong(CKA_CLASS, cls).Str(CKA_LABEL, label);
    return t;
}

// One template row: on the public or the private half, a type and its value.
struct Row {
    const char* name;
    bool onPublic;
    CK_ATTRIBUTE_TYPE type;
    std::string value;  // one byte for a boolean
    CK_RV rv;
};
const std::string kTrue(1, '\1'), kFalse(1, '\0');

class TemplateRows : public p11test::FreshTokenSuite<TemplateRows> {
public:
    static std::string Serial() { return "KVROWS01"; }

protected:
    static void TearDownTestSuite() {
        FreshTokenSuite::TearDownTestSuite();
        EVP_PKEY_free(rsa_.pkey);
        rsa_ = OsslKey();
    }
    void SetUp() override {
        FreshTokenSuite::SetUp();
        if (rsa_.pkey == nullptr) rsa_ = OsslKey::Make(1024);
        ASSERT_EQ(rsa_.n.size(), 128u) << "OpenSSL made no RSA key";
    }

    // A token RSA pair of 1024 bits generated with these templates.
    CK_RV Generate(Tmpl pub, Tmpl pri, CK_OBJECT_HANDLE* hPub = nullptr,
                   CK_OBJECT_HANDLE* hPri = nullptr, CK_ULONG bits = 1024) {
        pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, bits);
        pri.Bool(CKA_TOKEN, true);
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE a = 0, b = 0;
        return C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(),
                                 hPub != nullptr ? hPub : &a, hPri != nullptr ? hPri : &b);
    }
    // The suite's RSA key imported with this template added (the token's
    // unless it says otherwise).
    CK_RV Import(Tmpl t, CK_OBJECT_HANDLE* h = nullptr, bool onToken = true) {
        t.ULong(CKA_CLASS, CKO_PRIVATE_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, onToken);
        t.Str(CKA_MODULUS, rsa_.n).Str(CKA_PUBLIC_EXPONENT, rsa_.e);
        t.Str(CKA_PRIVATE_EXPONENT, rsa_.d).Str(CKA_PRIME_1, rsa_.p).Str(CKA_PRIME_2, rsa_.q);
        t.Str(CKA_EXPONENT_1, rsa_.dp).Str(CKA_EXPONENT_2, rsa_.dq).Str(CKA_COEFFICIENT, rsa_.qinv);
        CK_OBJECT_HANDLE made = 0;
        return C_CreateObject(rw_, t.data(), t.size(), h != nullptr ? h : &made);
    }

    // What a second process reads of the one object of this class, label
    // and CKA_ID ("" when it cannot list exactly one).
    std::string ReadElsewhere(CK_OBJECT_CLASS cls, const std::string& label,
                              const std::string& id) {
        const std::string out = logs_->path() + "/elsewhere.txt";
        const int rc = kv_test::InChild(
            [&] {
                CK_SESSION_HANDLE s = 0;
                if (C_Initialize(nullptr) != CKR_OK ||
                    C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
                    p11test::LoginUser(s) != CKR_OK)
                    return 1;
                Tmpl t = Labelled(cls, label);
                if (cls != CKO_DATA) t.Str(CKA_ID, id);
                const auto found = Find(s, t);
                if (found.size() != 1) return 2;
                std::fputs(Values(s, found[0], cls).c_str(), stdout);
                C_Finalize(nullptr);
                return 0;
            },
            out);
        EXPECT_EQ(rc, 0) << "the second process could not read " << label;
        return rc == 0 ? p11test::ReadFile(out) : std::string();
    }
    // The writer's object and a second process's reading of it agree.
    void ExpectReadAlike(CK_OBJECT_HANDLE h, CK_OBJECT_CLASS cls, const std::string& label) {
        const std::string id = cls == CKO_DATA ? std::string() : Attr(rw_, h, CKA_ID);
        EXPECT_EQ(ReadElsewhere(cls, label, id), Values(rw_, h, cls)) << label;
    }

    std::size_t Objects() { return Find(rw_, Tmpl()).size(); }

    static inline OsslKey rsa_;
};

// A generation or an import that asks of a token key what the token cannot
// keep is refused with nothing written; asked as the token keeps it (every
// row given), the writer's objects and a second process's read the same.
TEST_F(TemplateRows, TokenKeyRowsAreKeptEverywhereOrRefused) {
    const Row rows[] = {
        {"a login at each use", false, CKA_ALWAYS_AUTHENTICATE, kTrue, CKR_ATTRIBUTE_VALUE_INVALID},
        {"wrapped with trusted keys only", false, CKA_WRAP_WITH_TRUSTED, kTrue,
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"a private subject", false, CKA_SUBJECT, "\x30\x00", CKR_ATTRIBUTE_VALUE_INVALID},
        {"a private end date", false, CKA_END_DATE, "20301231", CKR_ATTRIBUTE_VALUE_INVALID},
        {"private allowed mechanisms", false, CKA_ALLOWED_MECHANISMS, std::string(8, '\0'),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"no signature with recovery", false, CKA_SIGN_RECOVER, kFalse, CKR_TEMPLATE_INCONSISTENT},
        {"an extractable private key", false, CKA_EXTRACTABLE, kTrue, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a trusted public key", true, CKA_TRUSTED, kTrue, CKR_ATTRIBUTE_READ_ONLY},
        {"a public start date", true, CKA_START_DATE, "20240101", CKR_ATTRIBUTE_VALUE_INVALID},
        {"a public subject", true, CKA_SUBJECT, "\x30\x00", CKR_ATTRIBUTE_VALUE_INVALID},
    };
    const std::size_t objects = Objects();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Tmpl pub, pri;
        pri.Str(CKA_LABEL, "R").Str(CKA_ID, "R");
        (r.onPublic ? pub : pri).Str(r.type, r.value);
        EXPECT_EQ(Generate(pub, pri), r.rv);
        if (!r.onPublic) {
            Tmpl imported;
            imported.Str(CKA_LABEL, "I").Str(r.type, r.value);
            EXPECT_EQ(Import(imported), r.rv);
        }
        EXPECT_EQ(Objects(), objects);
    }

    // Every row given as the token keeps it.
    Tmpl pub, pri;
    pri.Str(CKA_LABEL, "G").Str(CKA_ID, "G");
    pub.Str(CKA_LABEL, "G").Str(CKA_ID, "G");
    for (CK_ATTRIBUTE_TYPE t : {CKA_SUBJECT, CKA_START_DATE, CKA_END_DATE}) {
        pri.Str(t, "");
        pub.Str(t, "");
    }
    pri.Bool(CKA_ALWAYS_AUTHENTICATE, false).Bool(CKA_WRAP_WITH_TRUSTED, false);
    pri.Bool(CKA_SIGN_RECOVER, true).Bool(CKA_DERIVE, false).Bool(CKA_PRIVATE, true);
    pub.Bool(CKA_TRUSTED, false).Bool(CKA_DERIVE, false);
    // Asked not to verify with recovery (as NSS asks of every pair): a
    // public-key operation the token keeps no record of, answered true in
    // the writer as everywhere.
    pub.Bool(CKA_VERIFY_RECOVER, false);
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(Generate(pub, pri, &hPub, &hPri), CKR_OK);
    EXPECT_EQ(Attr(rw_, hPub, CKA_VERIFY_RECOVER), kTrue);
    ExpectReadAlike(hPri, CKO_PRIVATE_KEY, "G");
    ExpectReadAlike(hPub, CKO_PUBLIC_KEY, "G");

    // A certificate of the pair: the same.
    const std::string der = p11test::SelfSignedCertificate(logs_->path(), "G");
    ASSERT_FALSE(der.empty());
    auto cert = [&](Tmpl t, CK_OBJECT_HANDLE* h) {
        t.ULong(CKA_CLASS, CKO_CERTIFICATE).ULong(CKA_CERTIFICATE_TYPE, CKC_X_509);
        t.Bool(CKA_TOKEN, true).Str(CKA_ID, "G").Str(CKA_VALUE, der);
        return C_CreateObject(rw_, t.data(), t.size(), h);
    };
    CK_OBJECT_HANDLE hCert = 0;
    const std::size_t withPair = Objects();
    Tmpl category, url;
    category.ULong(CKA_CERTIFICATE_CATEGORY, 2);
    url.Str(CKA_URL, "http://ca.example/g.crt");
    EXPECT_EQ(cert(category, &hCert), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(cert(url, &hCert), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Objects(), withPair);
    Tmpl asListed;
    asListed.ULong(CKA_CERTIFICATE_CATEGORY, 0).Bool(CKA_TRUSTED, false).Str(CKA_URL, "");
    ASSERT_EQ(cert(asListed, &hCert), CKR_OK);
    ExpectReadAlike(hCert, CKO_CERTIFICATE, "G");

    Tmpl imported;
    imported.Str(CKA_LABEL, "J").Str(CKA_ID, "J").Str(CKA_SUBJECT, "").Str(CKA_END_DATE, "");
    imported.Bool(CKA_ALWAYS_AUTHENTICATE, false).Bool(CKA_WRAP_WITH_TRUSTED, false);
    imported.Bool(CKA_SIGN_RECOVER, true).Bool(CKA_EXTRACTABLE, false);
    CK_OBJECT_HANDLE hImported = 0;
    ASSERT_EQ(Import(imported, &hImported), CKR_OK);
    ExpectReadAlike(hImported, CKO_PRIVATE_KEY, "J");
}

// A token key keeps its label and CKA_ID (its container's), a data object
// its label, value and identifier; a change of anything else another
// process would not read is refused with nothing changed.
TEST_F(TemplateRows, ChangesOfTokenKeysAreKeptEverywhereOrRefused) {
    Tmpl pub, pri;
    pri.Str(CKA_LABEL, "C").Str(CKA_ID, "C");
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(Generate(pub, pri, &hPub, &hPri), CKR_OK);
    const Row rows[] = {
        {"a private subject", false, CKA_SUBJECT, "\x30\x00", CKR_ATTRIBUTE_READ_ONLY},
        {"a private end date", false, CKA_END_DATE, "20301231", CKR_ATTRIBUTE_READ_ONLY},
        {"no signature", false, CKA_SIGN, kFalse, CKR_ATTRIBUTE_READ_ONLY},
        {"no decryption", false, CKA_DECRYPT, kFalse, CKR_ATTRIBUTE_READ_ONLY},
        {"wrapped with trusted keys only", false, CKA_WRAP_WITH_TRUSTED, kTrue,
         CKR_ATTRIBUTE_READ_ONLY},
        {"a login at each use", false, CKA_ALWAYS_AUTHENTICATE, kTrue, CKR_ATTRIBUTE_VALUE_INVALID},
        {"no verification with recovery", true, CKA_VERIFY_RECOVER, kFalse,
         CKR_ATTRIBUTE_READ_ONLY},
        {"a public start date", true, CKA_START_DATE, "20240101", CKR_ATTRIBUTE_READ_ONLY},
        {"a trusted public key", true, CKA_TRUSTED, kTrue, CKR_ATTRIBUTE_READ_ONLY},
    };
    const std::string priBefore = Values(rw_, hPri, CKO_PRIVATE_KEY);
    const std::string pubBefore = Values(rw_, hPub, CKO_PUBLIC_KEY);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Tmpl change;
        change.Str(r.type, r.value);
        EXPECT_EQ(C_SetAttributeValue(rw_, r.onPublic ? hPub : hPri, change.data(), 1), r.rv);
    }
    EXPECT_EQ(Values(rw_, hPri, CKO_PRIVATE_KEY), priBefore);
    EXPECT_EQ(Values(rw_, hPub, CKO_PUBLIC_KEY), pubBefore);
    // Given as it is, or what the token keeps: taken, and read alike.
    Tmpl same;
    same.Bool(CKA_SIGN, true).Str(CKA_SUBJECT, "").Str(CKA_LABEL, "C2");
    ASSERT_EQ(C_SetAttributeValue(rw_, hPri, same.data(), same.size()), CKR_OK);
    ExpectReadAlike(hPri, CKO_PRIVATE_KEY, "C2");
    ExpectReadAlike(hPub, CKO_PUBLIC_KEY, "C2");

    // A token data object keeps its label, value and identifier; whether it
    // may change is fixed when it is made.
    Tmpl data;
    data.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_LABEL, "D");
    data.Str(CKA_APPLICATION, "app").Str(CKA_VALUE, "v1");
    CK_OBJECT_HANDLE hData = 0;
    ASSERT_EQ(C_CreateObject(rw_, data.data(), data.size(), &hData), CKR_OK);
    Tmpl fixed;
    fixed.Bool(CKA_MODIFIABLE, false);
    EXPECT_EQ(C_SetAttributeValue(rw_, hData, fixed.data(), fixed.size()), CKR_ATTRIBUTE_READ_ONLY);
    Tmpl value;
    value.Str(CKA_VALUE, "v2");
    ASSERT_EQ(C_SetAttributeValue(rw_, hData, value.data(), value.size()), CKR_OK);
    ExpectReadAlike(hData, CKO_DATA, "D");
}

// No key asks for a login at each use: CKA_ALWAYS_AUTHENTICATE true is
// refused for session keys too, wherever a template gives it.
TEST_F(TemplateRows, NoKeyAsksForALoginAtEachUse) {
    Tmpl always;
    always.Bool(CKA_ALWAYS_AUTHENTICATE, true);
    const std::size_t objects = Objects();
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    Tmpl pub, pri;
    pub.Bool(CKA_TOKEN, false).ULong(CKA_MODULUS_BITS, 1024);
    pri.Bool(CKA_TOKEN, false).Bool(CKA_ALWAYS_AUTHENTICATE, true);
    CK_OBJECT_HANDLE a = 0, b = 0;
    EXPECT_EQ(C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a, &b),
              CKR_ATTRIBUTE_VALUE_INVALID);
    Tmpl sessionImport = always;
    EXPECT_EQ(Import(sessionImport, nullptr, false), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Objects(), objects);
    // Neither changed to nor copied as one.
    CK_OBJECT_HANDLE session = 0;
    ASSERT_EQ(Import(Tmpl(), &session, false), CKR_OK);
    EXPECT_EQ(C_SetAttributeValue(rw_, session, always.data(), always.size()),
              CKR_ATTRIBUTE_VALUE_INVALID);
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(C_CopyObject(rw_, session, always.data(), always.size(), &copy),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Attr(rw_, session, CKA_ALWAYS_AUTHENTICATE), kFalse);
    EXPECT_EQ(Objects(), objects + 1);
    // Nor is there a login for one use.
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    EXPECT_EQ(C_Login(rw_, CKU_CONTEXT_SPECIFIC,
                      reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size()),
              CKR_USER_TYPE_INVALID);
}

// CKA_TRUSTED is the SO's to give: a user's template that asks for it is
// refused wherever it comes, as its change is.
TEST_F(TemplateRows, TrustFromAUsersTemplateIsRefused) {
    CK_OBJECT_HANDLE pubKey = 0, priKey = 0;
    {
        Tmpl pub, pri;
        pri.Str(CKA_LABEL, "W").Str(CKA_ID, "W");
        ASSERT_EQ(Generate(pub, pri, &pubKey, &priKey), CKR_OK);
    }
    CK_OBJECT_HANDLE des = 0;
    CK_MECHANISM desGen{CKM_DES3_KEY_GEN, nullptr, 0};
    ASSERT_EQ(C_GenerateKey(rw_, &desGen, nullptr, 0, &des), CKR_OK);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_BYTE wrapped[256];
    CK_ULONG wrappedLen = sizeof wrapped;
    ASSERT_EQ(C_WrapKey(rw_, &rsa, pubKey, des, wrapped, &wrappedLen), CKR_OK);
    const std::size_t objects = Objects();

    struct Case {
        const char* name;
        std::function<CK_RV()> call;
    };
    Tmpl trusted;
    trusted.Bool(CKA_TRUSTED, true);
    const Case cases[] = {
        {"a generated pair's public key",
         [&] {
             Tmpl pub, pri;
             pub.Bool(CKA_TRUSTED, true);
             pri.Str(CKA_LABEL, "T").Str(CKA_ID, "T");
             return Generate(pub, pri);
         }},
        {"a generated session pair's public key",
         [&] {
             CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
             Tmpl pub, pri;
             pub.Bool(CKA_TRUSTED, true).ULong(CKA_MODULUS_BITS, 1024);
             CK_OBJECT_HANDLE a = 0, b = 0;
             return C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a,
                                      &b);
         }},
        {"a generated secret key",
         [&] {
             CK_OBJECT_HANDLE h = 0;
             return C_GenerateKey(rw_, &desGen, trusted.data(), trusted.size(), &h);
         }},
        {"a public key made",
         [&] {
             Tmpl t;
             t.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA);
             t.Str(CKA_MODULUS, rsa_.n).Str(CKA_PUBLIC_EXPONENT, rsa_.e).Bool(CKA_TRUSTED, true);
             CK_OBJECT_HANDLE h = 0;
             return C_CreateObject(rw_, t.data(), t.size(), &h);
         }},
        {"an unwrapped key",
         [&] {
             Tmpl t;
             t.ULong(CKA_CLASS, CKO_SECRET_KEY).ULong(CKA_KEY_TYPE, CKK_DES3);
             t.Bool(CKA_TRUSTED, true);
             CK_OBJECT_HANDLE h = 0;
             return C_UnwrapKey(rw_, &rsa, priKey, wrapped, wrappedLen, t.data(), t.size(), &h);
         }},
        {"a copy",
         [&] {
             CK_OBJECT_HANDLE h = 0;
             return C_CopyObject(rw_, des, trusted.data(), trusted.size(), &h);
         }},
        {"a change", [&] { return C_SetAttributeValue(rw_, des, trusted.data(), 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), CKR_ATTRIBUTE_READ_ONLY);
        EXPECT_EQ(Objects(), objects);
    }
}

// A key that asks to be wrapped with trusted keys only leaves under no
// other: not under a public key the caller made, not under the user's own
// token key, only under one the SO trusted; the request cannot be taken
// back.
TEST_F(TemplateRows, KeysWrappedWithTrustedKeysOnlyLeaveUnderNoOther) {
    CK_OBJECT_HANDLE tokenPub = 0, tokenPri = 0;
    {
        Tmpl pub, pri;
        pri.Str(CKA_LABEL, "U").Str(CKA_ID, "U");
        ASSERT_EQ(Generate(pub, pri, &tokenPub, &tokenPri), CKR_OK);
    }
    Tmpl own;
    own.ULong(CKA_CLASS, CKO_PUBLIC_KEY).ULong(CKA_KEY_TYPE, CKK_RSA).Bool(CKA_TOKEN, false);
    own.Str(CKA_MODULUS, rsa_.n).Str(CKA_PUBLIC_EXPONENT, rsa_.e).Bool(CKA_TRUSTED, false);
    CK_OBJECT_HANDLE sessionPub = 0;
    ASSERT_EQ(C_CreateObject(rw_, own.data(), own.size(), &sessionPub), CKR_OK);
    // The same key made trusted by the SO.
    Tmpl trustedKey = own;
    trustedKey.values.back() = {CK_TRUE};
    const std::string so = SuiteSettings_Get().factorySoPin;
    ASSERT_EQ(C_Logout(rw_), CKR_OK);
    ASSERT_EQ(C_Login(rw_, CKU_SO, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(so.data())),
                      so.size()),
              CKR_OK);
    CK_OBJECT_HANDLE trustedPub = 0;
    ASSERT_EQ(C_CreateObject(rw_, trustedKey.data(), trustedKey.size(), &trustedPub), CKR_OK);
    ASSERT_EQ(C_Logout(rw_), CKR_OK);
    ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);

    CK_MECHANISM desGen{CKM_DES3_KEY_GEN, nullptr, 0};
    auto makeDes = [&](bool withTrusted) {
        Tmpl t;
        t.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, true);
        t.Bool(CKA_WRAP_WITH_TRUSTED, withTrusted);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_GenerateKey(rw_, &desGen, t.data(), t.size(), &h), CKR_OK);
        return h;
    };
    const CK_OBJECT_HANDLE guarded = makeDes(true), plain = makeDes(false);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    for (CK_OBJECT_HANDLE wrapping : {sessionPub, tokenPub}) {
        CK_BYTE out[256];
        CK_ULONG outLen = sizeof out;
        EXPECT_EQ(C_WrapKey(rw_, &rsa, wrapping, guarded, out, &outLen), CKR_KEY_NOT_WRAPPABLE);
        outLen = sizeof out;
        EXPECT_EQ(C_WrapKey(rw_, &rsa, wrapping, plain, out, &outLen), CKR_OK);
    }
    CK_BYTE out[256];
    CK_ULONG outLen = sizeof out;
    EXPECT_EQ(C_WrapKey(rw_, &rsa, trustedPub, guarded, out, &outLen), CKR_OK);
    Tmpl off;
    off.Bool(CKA_WRAP_WITH_TRUSTED, false);
    EXPECT_EQ(C_SetAttributeValue(rw_, guarded, off.data(), off.size()), CKR_ATTRIBUTE_READ_ONLY);
    CK_OBJECT_HANDLE copy = 0;
    EXPECT_EQ(C_CopyObject(rw_, guarded, off.data(), off.size(), &copy), CKR_ATTRIBUTE_READ_ONLY);
    EXPECT_EQ(Attr(rw_, guarded, CKA_WRAP_WITH_TRUSTED), kTrue);
}

// A modulus the mechanism information does not offer answers
// CKR_KEY_SIZE_RANGE, none CKR_TEMPLATE_INCOMPLETE; a fifth container CKR_DEVICE_MEMORY, and the SKF
// library's SKF_CreateContainer on the full token
// SAR_REACH_MAX_CONTAINER_COUNT. Nothing is written.
TEST_F(TemplateRows, SizesNotOfferedAndAFullTokenAnswerTheirCodes) {
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(C_GetMechanismInfo(1, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
    const std::size_t objects = Objects();
    for (CK_ULONG bits : {CK_ULONG(512), CK_ULONG(1536), CK_ULONG(4096)}) {
        SCOPED_TRACE(bits);
        Tmpl pub, pri;
        pri.Str(CKA_LABEL, "S").Str(CKA_ID, "S#1");
        EXPECT_EQ(Generate(pub, pri, nullptr, nullptr, bits), CKR_KEY_SIZE_RANGE);
        EXPECT_EQ(Objects(), objects);
    }
    {
        // No size at all.
        Tmpl pub, pri;
        pub.Bool(CKA_TOKEN, true);
        pri.Bool(CKA_TOKEN, true).Str(CKA_LABEL, "S").Str(CKA_ID, "S#1");
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE a = 0, b = 0;
        EXPECT_EQ(
            C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a, &b),
            CKR_TEMPLATE_INCOMPLETE);
        EXPECT_EQ(Objects(), objects);
    }
    for (CK_ULONG bits : {info.ulMinKeySize, info.ulMaxKeySize}) {
        SCOPED_TRACE(bits);
        Tmpl pub, pri;
        const std::string name = "S" + std::to_string(bits);
        pri.Str(CKA_LABEL, name).Str(CKA_ID, name + "#1");
        EXPECT_EQ(Generate(pub, pri, nullptr, nullptr, bits), CKR_OK);
    }

    // Containers until the token is full (it holds four).
    CK_RV rv = CKR_OK;
    int made = 0;
    for (; made < 5 && rv == CKR_OK; ++made) {
        Tmpl pub, pri;
        const std::string name = "F" + std::to_string(made);
        pri.Str(CKA_LABEL, name).Str(CKA_ID, name + "#1");
        rv = Generate(pub, pri);
    }
    ASSERT_LT(made, 5) << "the token took five more containers";
    EXPECT_EQ(rv, CKR_DEVICE_MEMORY);
    const std::size_t full = Objects();
    Tmpl imported;
    imported.Str(CKA_LABEL, "F9");
    EXPECT_EQ(Import(imported), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Objects(), full);
    C_Finalize(nullptr);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    rw_ = p11test::OpenRwSession();
    ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
    EXPECT_EQ(Objects(), full);

    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    char apps[256] = {};
    ULONG size = sizeof apps, retries = 0;
    std::string pin = SuiteSettings_Get().factoryUserPin;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    std::string serial = Serial();
    ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, serial.data(), &dev), SAR_OK);
    EXPECT_EQ(KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size), SAR_OK);
    EXPECT_EQ(KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app), SAR_OK);
    EXPECT_EQ(KV_SKF_CALL(t, SKF_VerifyPIN, app, USER_TYPE, pin.data(), &retries), SAR_OK);
    char name[] = "FIFTH";
    HCONTAINER con = nullptr;
    EXPECT_EQ(KV_SKF_CALL(t, SKF_CreateContainer, app, name, &con), SAR_REACH_MAX_CONTAINER_COUNT);
    if (con != nullptr) KV_SKF_CLOSE(t, SKF_CloseContainer, con);
    if (app != nullptr) KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
}

}  // namespace
