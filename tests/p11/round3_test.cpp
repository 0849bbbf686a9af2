// What outside probes of the library caught, through its functions over the
// real SKF library and a fresh personalised simulated token for every test:
// one certificate per place on the token in every listing, data objects and
// generated keys that keep what the caller gave (or are refused), key history
// and origin as Cryptoki defines them, keys renamed for every program, the
// generation NSS asks for, and operations that end on failure and refuse a
// mix of single-part and multi-part calls.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "child.h"
#include "common/suite_settings.h"
#include "core/lib_object.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "fresh_token_suite.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "ossl_keys.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "platform/files.h"
#include "platform/text.h"
#include "sim_process.h"

namespace {

using p11test::Attr;
using p11test::B;
using p11test::Bytes;
using p11test::Find;
using p11test::Tmpl;

const std::string kSerial = "KVRND301";

CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

std::string ULongText(CK_ULONG v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}
std::string BoolText(bool b) { return std::string(1, b ? '\1' : '\0'); }
std::vector<std::uint8_t> Octets(const std::string& s) { return {s.begin(), s.end()}; }

Tmpl OfClass(CK_OBJECT_CLASS c) {
    Tmpl t;
    t.ULong(CKA_CLASS, c);
    return t;
}

// The names of the token's containers as any SKF program lists them.
std::vector<std::string> TokenContainers() { return p11test::SkfContainerNames(kSerial); }

class Round3 : public p11test::FreshTokenSuite<Round3> {
public:
    static std::string Serial() { return kSerial; }

protected:
    static CK_RV Login(CK_SESSION_HANDLE s) { return p11test::LoginUser(s); }
    static CK_SESSION_HANDLE OpenRw() { return p11test::OpenRwSession(); }
    // Everything listed anew, as another program would see it.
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
    Pair Generate(CK_MECHANISM_TYPE mech, Tmpl pri, Tmpl pub = Tmpl()) {
        pub.Bool(CKA_TOKEN, true);
        if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) pub.ULong(CKA_MODULUS_BITS, 1024);
        pri.Bool(CKA_TOKEN, true);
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
    static Tmpl ById(CK_OBJECT_CLASS c, const Bytes& id) {
        Tmpl t = OfClass(c);
        t.Add(CKA_ID, id);
        return t;
    }

    // A self-signed certificate (DER) made by OpenSSL's command line.
    static std::string Certificate(const std::string& cn) {
        return p11test::SelfSignedCertificate(logs_->path(), cn);
    }
    CK_RV WriteCert(const std::string& der, const std::string& label, const std::string& id,
                    CK_OBJECT_HANDLE* h) {
        Tmpl t = OfClass(CKO_CERTIFICATE);
        t.ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true).Str(CKA_VALUE, der);
        if (!label.empty()) t.Str(CKA_LABEL, label);
        if (!id.empty()) t.Str(CKA_ID, id);
        *h = 0;
        return C_CreateObject(rw_, t.data(), t.size(), h);
    }
    // An RSA PKCS #1 v1.5 signature of msg with SHA-256 by the key, checked
    // by OpenSSL with the modulus the public key answers.
    ::testing::AssertionResult SignsVerifiably(CK_OBJECT_HANDLE pri, CK_OBJECT_HANDLE pub) {
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE msg[] = "a request to sign";
        CK_BYTE sig[256];
        CK_ULONG len = sizeof sig;
        CK_RV rv = C_SignInit(rw_, &m, pri);
        if (rv == CKR_OK) rv = C_Sign(rw_, msg, sizeof msg, sig, &len);
        if (rv != CKR_OK) return ::testing::AssertionFailure() << "sign " << rv;
        EVP_PKEY* key = kv_test::OsslRsaPublicKey(Octets(Attr(rw_, pub, CKA_MODULUS)));
        const bool ok =
            key != nullptr && kv_test::OsslVerifyMessage(key, EVP_sha256(), {msg, msg + sizeof msg},
                                                         {sig, sig + len}, false);
        EVP_PKEY_free(key);
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "verify";
    }

    // CKM_RSA_PKCS: what the public key encrypts, the private key decrypts.
    ::testing::AssertionResult DecryptsItsOwn(CK_OBJECT_HANDLE pri, CK_OBJECT_HANDLE pub) {
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        CK_BYTE plain[] = "secret", cipher[256], back[256];
        CK_ULONG cl = sizeof cipher, bl = sizeof back;
        CK_RV rv = C_EncryptInit(rw_, &m, pub);
        if (rv == CKR_OK) rv = C_Encrypt(rw_, plain, sizeof plain, cipher, &cl);
        if (rv == CKR_OK) rv = C_DecryptInit(rw_, &m, pri);
        if (rv == CKR_OK) rv = C_Decrypt(rw_, cipher, cl, back, &bl);
        if (rv != CKR_OK) return ::testing::AssertionFailure() << "rv " << rv;
        if (bl != sizeof plain || std::memcmp(back, plain, bl) != 0)
            return ::testing::AssertionFailure() << "other plain text";
        return ::testing::AssertionSuccess();
    }
};

// ---- One certificate per place ----

// A certificate written again for a pair replaces the token's: the writer,
// its other sessions and every later listing see one object, the old handle
// is gone. A certificate named by its label alone, for a container with both
// pairs, is the exchange pair's.
TEST_F(Round3, ReplacedCertificateListedOnceLabelOnlyIsTheExchangePairs) {
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Names("AB", "AB#1")).rv, CKR_OK);
    const std::string first = Certificate("first"), second = Certificate("second"),
                      third = Certificate("third");
    CK_OBJECT_HANDLE old = 0, h = 0;
    ASSERT_EQ(WriteCert(first, "AB", "AB#1", &old), CKR_OK);
    ASSERT_EQ(WriteCert(second, "AB", "AB#1", &h), CKR_OK);
    ASSERT_EQ(WriteCert(third, "AB", "AB#1", &h), CKR_OK);
    const Tmpl signCert = ById(CKO_CERTIFICATE, B("AB#1"));
    ASSERT_EQ(Find(rw_, signCert), std::vector<CK_OBJECT_HANDLE>{h});
    EXPECT_EQ(Attr(rw_, h, CKA_VALUE), third);
    EXPECT_EQ(C_DestroyObject(rw_, old), CKR_OBJECT_HANDLE_INVALID);
    const CK_SESSION_HANDLE other = OpenRw();
    EXPECT_EQ(Find(other, signCert).size(), 1u);

    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, Names("AB", "AB")).rv, CKR_OK);
    CK_OBJECT_HANDLE exch = 0;
    ASSERT_EQ(WriteCert(first, "AB", "", &exch), CKR_OK);
    EXPECT_EQ(Attr(rw_, exch, CKA_ID), "AB");
    Relist();
    const auto certs = Find(rw_, OfClass(CKO_CERTIFICATE));
    ASSERT_EQ(certs.size(), 2u);
    EXPECT_EQ(Find(rw_, signCert).size(), 1u);
    const auto exchCerts = Find(rw_, ById(CKO_CERTIFICATE, B("AB")));
    ASSERT_EQ(exchCerts.size(), 1u);
    EXPECT_EQ(Attr(rw_, exchCerts[0], CKA_VALUE), first);
}

// ---- Data objects ----

// CKA_APPLICATION and a DER CKA_OBJECT_ID read back as given, alone or
// together, in the writer and in every later listing; an identifier without
// a DER object identifier (text, as older versions store either attribute)
// reads back as both attributes. A text object identifier beside another
// application, a cut DER one, or names the token cannot carry are refused
// before anything is written.
TEST_F(Round3, DataObjectsKeepApplicationAndObjectId) {
    const Bytes oid = {0x06, 0x03, 0x2a, 0x03, 0x04}, oid2 = {0x06, 0x02, 0x2a, 0x05};
    struct Case {
        const char* label;
        std::string app;
        Bytes oid;
        CK_RV rv;
        std::string appRead;  // what the object answers
        Bytes oidRead;
    };
    const Case cases[] = {
        {"both", "app3", oid, CKR_OK, "app3", oid},
        {"application", "app4", {}, CKR_OK, "app4", B("app4")},
        {"object id", "", oid, CKR_OK, "", oid},
        {"text as object id", "", B("1.2.3"), CKR_OK, "1.2.3", B("1.2.3")},
        {"text beside an application", "app5", B("1.2.3"), CKR_ATTRIBUTE_VALUE_INVALID, "", {}},
        {"cut object id", "app5", {0x06, 0x05, 0x2a}, CKR_ATTRIBUTE_VALUE_INVALID, "", {}},
        {"too long for a name",
         std::string(17, 'a') + "\x01",
         oid,
         CKR_ATTRIBUTE_VALUE_INVALID,
         "",
         {}},
    };
    std::vector<CK_OBJECT_HANDLE> made;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Tmpl t = OfClass(CKO_DATA);
        t.Bool(CKA_TOKEN, true).Str(CKA_LABEL, c.label).Str(CKA_VALUE, "v");
        if (!c.app.empty()) t.Str(CKA_APPLICATION, c.app);
        if (!c.oid.empty()) t.Add(CKA_OBJECT_ID, c.oid);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_CreateObject(rw_, t.data(), t.size(), &h), c.rv);
        if (c.rv != CKR_OK) continue;
        EXPECT_EQ(Attr(rw_, h, CKA_APPLICATION), c.appRead);
        EXPECT_EQ(B(Attr(rw_, h, CKA_OBJECT_ID)), c.oidRead);
    }
    Relist();
    std::size_t found = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Tmpl byLabel = OfClass(CKO_DATA);
        byLabel.Str(CKA_LABEL, c.label);
        const auto h = Find(rw_, byLabel);
        if (c.rv != CKR_OK) {
            EXPECT_TRUE(h.empty());
            continue;
        }
        ASSERT_EQ(h.size(), 1u);
        ++found;
        EXPECT_EQ(Attr(rw_, h[0], CKA_APPLICATION), c.appRead);
        EXPECT_EQ(B(Attr(rw_, h[0], CKA_OBJECT_ID)), c.oidRead);
        Tmpl byOid = OfClass(CKO_DATA);
        byOid.Add(CKA_OBJECT_ID, c.oidRead);
        const auto withOid = Find(rw_, byOid);
        EXPECT_NE(std::find(withOid.begin(), withOid.end(), h[0]), withOid.end());
    }
    EXPECT_EQ(found, 4u);
    // A new object identifier beside the application.
    Tmpl byLabel = OfClass(CKO_DATA);
    byLabel.Str(CKA_LABEL, "both");
    const CK_OBJECT_HANDLE both = Find(rw_, byLabel).at(0);
    Tmpl change;
    change.Add(CKA_OBJECT_ID, oid2);
    ASSERT_EQ(C_SetAttributeValue(rw_, both, change.data(), change.size()), CKR_OK);
    Relist();
    const CK_OBJECT_HANDLE again = Find(rw_, byLabel).at(0);
    EXPECT_EQ(Attr(rw_, again, CKA_APPLICATION), "app3");
    EXPECT_EQ(B(Attr(rw_, again, CKA_OBJECT_ID)), oid2);
}

// ---- Key history and origin ----

// CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE of secret keys follow their
// history: a generated key's values at generation, never raised later; a key
// given in clear is neither. A key generated sensitive and extractable and
// then wrapped out says it was extractable.
TEST_F(Round3, SecretKeyHistory) {
    CK_MECHANISM gen{CKM_AES_KEY_GEN, nullptr, 0};
    auto generate = [&](bool sensitive, bool extractable) {
        Tmpl t;
        t.ULong(CKA_VALUE_LEN, 16)
            .Bool(CKA_SENSITIVE, sensitive)
            .Bool(CKA_EXTRACTABLE, extractable);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(C_GenerateKey(rw_, &gen, t.data(), t.size(), &h), CKR_OK);
        return h;
    };
    struct Case {
        bool sensitive, extractable;
    };
    for (const Case& c :
         {Case{false, true}, Case{true, false}, Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(std::to_string(c.sensitive) + std::to_string(c.extractable));
        const CK_OBJECT_HANDLE h = generate(c.sensitive, c.extractable);
        EXPECT_EQ(Attr(rw_, h, CKA_ALWAYS_SENSITIVE), BoolText(c.sensitive));
        EXPECT_EQ(Attr(rw_, h, CKA_NEVER_EXTRACTABLE), BoolText(!c.extractable));
        // Made sensitive and unextractable later: the history stays.
        Tmpl later;
        later.Bool(CKA_SENSITIVE, true).Bool(CKA_EXTRACTABLE, false);
        ASSERT_EQ(C_SetAttributeValue(rw_, h, later.data(), later.size()), CKR_OK);
        EXPECT_EQ(Attr(rw_, h, CKA_ALWAYS_SENSITIVE), BoolText(c.sensitive));
        EXPECT_EQ(Attr(rw_, h, CKA_NEVER_EXTRACTABLE), BoolText(!c.extractable));
    }
    // Wrapped out in the clear by another key.
    const CK_OBJECT_HANDLE wrapping = generate(false, true), out = generate(true, true);
    CK_MECHANISM ecb{CKM_AES_ECB, nullptr, 0};
    CK_BYTE wrapped[64];
    CK_ULONG len = sizeof wrapped;
    ASSERT_EQ(C_WrapKey(rw_, &ecb, wrapping, out, wrapped, &len), CKR_OK);
    EXPECT_EQ(Attr(rw_, out, CKA_NEVER_EXTRACTABLE), BoolText(false));
    // Given in clear, whatever the template claims.
    Tmpl made = OfClass(CKO_SECRET_KEY);
    made.ULong(CKA_KEY_TYPE, CKK_AES)
        .Str(CKA_VALUE, std::string(16, 'k'))
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_EXTRACTABLE, false)
        .Bool(CKA_ALWAYS_SENSITIVE, true)
        .Bool(CKA_NEVER_EXTRACTABLE, true);
    CK_OBJECT_HANDLE clear = 0;
    ASSERT_EQ(C_CreateObject(rw_, made.data(), made.size(), &clear), CKR_OK);
    EXPECT_EQ(Attr(rw_, clear, CKA_ALWAYS_SENSITIVE), BoolText(false));
    EXPECT_EQ(Attr(rw_, clear, CKA_NEVER_EXTRACTABLE), BoolText(false));
}

// An RSA key OpenSSL made and C_CreateObject imported answers it was not
// generated here; a generated pair answers that it was in this program; a
// later listing claims a generation for no key.
TEST_F(Round3, ImportedKeysAreNotLocal) {
    EVP_PKEY* key = EVP_RSA_gen(1024);
    ASSERT_NE(key, nullptr);
    auto part = [&](const char* name) {
        BIGNUM* bn = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1);
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
        BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_free(bn);
        return bytes;
    };
    Tmpl imp = OfClass(CKO_PRIVATE_KEY);
    imp.ULong(CKA_KEY_TYPE, CKK_RSA)
        .Bool(CKA_TOKEN, true)
        .Str(CKA_LABEL, "Imp")
        .Str(CKA_ID, "Imp#1")
        .Str(CKA_MODULUS, part(OSSL_PKEY_PARAM_RSA_N))
        .Str(CKA_PUBLIC_EXPONENT, part(OSSL_PKEY_PARAM_RSA_E))
        .Str(CKA_PRIVATE_EXPONENT, part(OSSL_PKEY_PARAM_RSA_D))
        .Str(CKA_PRIME_1, part(OSSL_PKEY_PARAM_RSA_FACTOR1))
        .Str(CKA_PRIME_2, part(OSSL_PKEY_PARAM_RSA_FACTOR2))
        .Str(CKA_EXPONENT_1, part(OSSL_PKEY_PARAM_RSA_EXPONENT1))
        .Str(CKA_EXPONENT_2, part(OSSL_PKEY_PARAM_RSA_EXPONENT2))
        .Str(CKA_COEFFICIENT, part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1))
        .Bool(CKA_LOCAL, true);
    EVP_PKEY_free(key);
    CK_OBJECT_HANDLE imported = 0;
    ASSERT_EQ(C_CreateObject(rw_, imp.data(), imp.size(), &imported), CKR_OK);
    const Pair gen = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("Gen", "Gen#1"));
    ASSERT_EQ(gen.rv, CKR_OK);
    const CK_ULONG unavailable = CK_UNAVAILABLE_INFORMATION;
    EXPECT_EQ(Attr(rw_, imported, CKA_LOCAL), BoolText(false));
    EXPECT_EQ(Attr(rw_, imported, CKA_KEY_GEN_MECHANISM), ULongText(unavailable));
    EXPECT_EQ(Attr(rw_, imported, CKA_ALWAYS_SENSITIVE), BoolText(false));
    EXPECT_EQ(Attr(rw_, imported, CKA_NEVER_EXTRACTABLE), BoolText(false));
    EXPECT_EQ(Attr(rw_, gen.pri, CKA_LOCAL), BoolText(true));
    EXPECT_EQ(Attr(rw_, gen.pri, CKA_KEY_GEN_MECHANISM), ULongText(CKM_RSA_PKCS_KEY_PAIR_GEN));
    EXPECT_EQ(Attr(rw_, gen.pri, CKA_ALWAYS_SENSITIVE), BoolText(true));
    EXPECT_EQ(Attr(rw_, gen.pri, CKA_NEVER_EXTRACTABLE), BoolText(true));
    // Other sessions of this program know the same.
    EXPECT_EQ(Attr(OpenRw(), gen.pri, CKA_LOCAL), BoolText(true));
    Relist();
    const auto keys = Find(rw_, OfClass(CKO_PRIVATE_KEY));
    ASSERT_EQ(keys.size(), 2u);
    for (CK_OBJECT_HANDLE h : keys) EXPECT_EQ(Attr(rw_, h, CKA_LOCAL), BoolText(false));
}

// ---- Generations carry what they ask for ----

// A private template's usage is what the key does: an RSA key asked to sign
// signs (also as the exchange pair's key, through the raw private-key
// operation), one asked not to does not; what a key of its pair cannot do
// (an SM2 exchange key signing, any key deriving) refuses the generation
// before the token is touched.
TEST_F(Round3, GeneratedKeysCarryTheirUsageOrAreRefused) {
    Tmpl signs = Names("X1", "X1");
    signs.Bool(CKA_SIGN, true);
    const Pair x1 = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, signs);
    ASSERT_EQ(x1.rv, CKR_OK);
    EXPECT_EQ(Attr(rw_, x1.pri, CKA_SIGN), BoolText(true));
    EXPECT_EQ(Attr(rw_, x1.pri, CKA_ID), "X1");
    EXPECT_TRUE(SignsVerifiably(x1.pri, x1.pub));
    // A token pair's usage is what every program lists: an RSA signing key
    // that would not sign is refused (a session pair keeps what it asked).
    Tmpl noSign = Names("X2", "X2#1");
    noSign.Bool(CKA_SIGN, false);
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, noSign).rv, CKR_TEMPLATE_INCONSISTENT);
    Tmpl pub, sessionNoSign = Names("X3", "X3#1");
    sessionNoSign.Bool(CKA_SIGN, false).Bool(CKA_TOKEN, false);
    pub.Bool(CKA_TOKEN, false).ULong(CKA_MODULUS_BITS, 1024);
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE x3Pub = 0, x3Pri = 0;
    ASSERT_EQ(C_GenerateKeyPair(rw_, &gen, pub.data(), pub.size(), sessionNoSign.data(),
                                sessionNoSign.size(), &x3Pub, &x3Pri),
              CKR_OK);
    EXPECT_EQ(Attr(rw_, x3Pri, CKA_SIGN), BoolText(false));
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_SignInit(rw_, &m, x3Pri), CKR_KEY_FUNCTION_NOT_PERMITTED);
    // The exchange pair decrypts (the signing pair only signs: below).
    EXPECT_TRUE(DecryptsItsOwn(x1.pri, x1.pub));

    const std::vector<std::string> before = TokenContainers();
    struct Refused {
        const char* name;
        CK_MECHANISM_TYPE mech;
        CK_ATTRIBUTE_TYPE type;
        bool pub;
    };
    for (const Refused& r :
         {Refused{"SM2 exchange key signing", CKM_SM2_KEY_PAIR_GEN, CKA_SIGN, false},
          Refused{"SM2 exchange key signing with recovery", CKM_SM2_KEY_PAIR_GEN, CKA_SIGN_RECOVER,
                  false},
          Refused{"a private key deriving", CKM_RSA_PKCS_KEY_PAIR_GEN, CKA_DERIVE, false},
          Refused{"a public key deriving", CKM_RSA_PKCS_KEY_PAIR_GEN, CKA_DERIVE, true}}) {
        SCOPED_TRACE(r.name);
        Tmpl pri = Names("S1", "S1"), pub;
        (r.pub ? pub : pri).Bool(r.type, true);
        EXPECT_EQ(Generate(r.mech, pri, pub).rv, CKR_TEMPLATE_INCONSISTENT);
    }
    EXPECT_EQ(TokenContainers(), before);
    // The SM2 signing pair signs, its exchange pair decrypts only.
    Tmpl sm2Sign = Names("S2", "S2#1");
    sm2Sign.Bool(CKA_SIGN, true);
    ASSERT_EQ(Generate(CKM_SM2_KEY_PAIR_GEN, sm2Sign).rv, CKR_OK);
    const Pair sm2Exch = Generate(CKM_SM2_KEY_PAIR_GEN, Names("S2", "S2"));
    ASSERT_EQ(sm2Exch.rv, CKR_OK);
    EXPECT_EQ(Attr(rw_, sm2Exch.pri, CKA_SIGN), BoolText(false));
    EXPECT_EQ(Attr(rw_, sm2Exch.pri, CKA_DECRYPT), BoolText(true));

    Relist();
    const auto listed = Find(rw_, ById(CKO_PRIVATE_KEY, B("X1")));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(Attr(rw_, listed[0], CKA_SIGN), BoolText(true));
    EXPECT_EQ(Attr(rw_, listed[0], CKA_DECRYPT), BoolText(true));
    const auto sm2Listed = Find(rw_, ById(CKO_PRIVATE_KEY, B("S2")));
    ASSERT_EQ(sm2Listed.size(), 1u);
    EXPECT_EQ(Attr(rw_, sm2Listed[0], CKA_SIGN), BoolText(false));
}

// ---- Renames ----

// Keys answer CKA_MODIFIABLE true, generated and listed; a new label or
// CKA_ID (also a binary one, as NSS's key hashes) renames their container
// for every program. A signing pair's objects show the container's new
// identifier with "#1".
TEST_F(Round3, KeysRenamedForEveryProgram) {
    const Pair exch = Generate(CKM_SM2_KEY_PAIR_GEN, Names("Old", "Old"));
    ASSERT_EQ(exch.rv, CKR_OK);
    EXPECT_EQ(Attr(rw_, exch.pri, CKA_MODIFIABLE), BoolText(true));
    Bytes hash(20);
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<CK_BYTE>(0xA0 + i * 7);
    Tmpl label;
    label.Str(CKA_LABEL, "New");
    Tmpl id;
    id.Add(CKA_ID, hash);
    ASSERT_EQ(C_SetAttributeValue(rw_, exch.pri, label.data(), label.size()), CKR_OK);
    ASSERT_EQ(C_SetAttributeValue(rw_, exch.pri, id.data(), id.size()), CKR_OK);
    EXPECT_EQ(B(Attr(rw_, exch.pub, CKA_ID)), hash);
    EXPECT_EQ(Attr(rw_, exch.pub, CKA_LABEL), "New");
    Relist();
    for (CK_OBJECT_CLASS c : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
        const auto keys = Find(rw_, ById(c, hash));
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(Attr(rw_, keys[0], CKA_LABEL), "New");
        EXPECT_EQ(Attr(rw_, keys[0], CKA_MODIFIABLE), BoolText(true));
    }
    // The container's signing pair (made for the exchange pair) follows.
    Bytes signId = hash;
    signId.push_back('#');
    signId.push_back('1');
    const auto sign = Find(rw_, ById(CKO_PRIVATE_KEY, signId));
    ASSERT_EQ(sign.size(), 1u);
    // Beside an exchange pair, which answers the container's identifier, a
    // signing key's identifier without "#1" cannot be kept: refused, nothing
    // changes. With "#1" it renames the container.
    Tmpl bare;
    bare.Str(CKA_ID, "ZZ");
    EXPECT_EQ(C_SetAttributeValue(rw_, sign[0], bare.data(), bare.size()),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(B(Attr(rw_, sign[0], CKA_ID)), signId);
    Tmpl suffixed;
    suffixed.Str(CKA_ID, "ZZ#1");
    ASSERT_EQ(C_SetAttributeValue(rw_, sign[0], suffixed.data(), suffixed.size()), CKR_OK);
    EXPECT_EQ(Attr(rw_, sign[0], CKA_ID), "ZZ#1");
    Relist();
    EXPECT_EQ(Find(rw_, ById(CKO_PRIVATE_KEY, B("ZZ"))).size(), 1u);
    EXPECT_EQ(Find(rw_, ById(CKO_PRIVATE_KEY, B("ZZ#1"))).size(), 1u);
}

// ---- The generation NSS asks for ----

ULONG RefuseImport(HCONTAINER, ULONG, BYTE*, ULONG, BYTE*, ULONG) { return SAR_FAIL; }

// NSS's certutil -G: both usages, no label or CKA_ID, then a key-hash CKA_ID
// set on both keys. The exchange pair it gets (beside the signing pair a new
// container needs) signs, decrypts and is found by that id in every later
// listing. A generation that fails half way leaves no container behind.
TEST_F(Round3, NssGenerationServedOrLeavesNothing) {
    const std::vector<std::string> before = TokenContainers();
    void*& import = Backend()->FuncList()->slot[kv::skf::slot::SKF_ImportRSAKeyPair];
    void* const saved = import;
    import = reinterpret_cast<void*>(&RefuseImport);
    Tmpl pri, pub;
    pri.Bool(CKA_PRIVATE, true)
        .Bool(CKA_SENSITIVE, true)
        .Bool(CKA_DERIVE, false)
        .Bool(CKA_UNWRAP, true)
        .Bool(CKA_SIGN, true)
        .Bool(CKA_DECRYPT, true);
    pub.Add(CKA_PUBLIC_EXPONENT, Bytes{1, 0, 1})
        .Bool(CKA_DERIVE, false)
        .Bool(CKA_WRAP, true)
        .Bool(CKA_VERIFY, true)
        .Bool(CKA_VERIFY_RECOVER, false)
        .Bool(CKA_ENCRYPT, true);
    EXPECT_NE(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pri, pub).rv, CKR_OK);
    import = saved;
    EXPECT_EQ(TokenContainers(), before);

    const Pair nss = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pri, pub);
    ASSERT_EQ(nss.rv, CKR_OK);
    // Asked false, answered as every listing reads it: a public-key
    // operation the token keeps no record of.
    EXPECT_EQ(Attr(rw_, nss.pub, CKA_VERIFY_RECOVER), BoolText(true));
    Bytes hash(20, 0x3C);
    hash[0] = 0x00;
    Tmpl id;
    id.Add(CKA_ID, hash);
    ASSERT_EQ(C_SetAttributeValue(rw_, nss.pri, id.data(), id.size()), CKR_OK);
    ASSERT_EQ(C_SetAttributeValue(rw_, nss.pub, id.data(), id.size()), CKR_OK);
    EXPECT_EQ(Find(rw_, ById(CKO_PRIVATE_KEY, hash)), std::vector<CK_OBJECT_HANDLE>{nss.pri});
    EXPECT_EQ(Find(rw_, OfClass(CKO_PRIVATE_KEY)).size(), 2u);  // with the signing pair
    EXPECT_TRUE(SignsVerifiably(nss.pri, nss.pub));

    Relist();
    const auto pris = Find(rw_, ById(CKO_PRIVATE_KEY, hash));
    const auto pubs = Find(rw_, ById(CKO_PUBLIC_KEY, hash));
    ASSERT_EQ(pris.size(), 1u);
    ASSERT_EQ(pubs.size(), 1u);
    EXPECT_TRUE(SignsVerifiably(pris[0], pubs[0]));
    EXPECT_TRUE(DecryptsItsOwn(pris[0], pubs[0]));
}

// ---- Operations end on failure and are carried on one way ----

// For each kind of operation: a call with arguments it cannot run with (a
// null length pointer, data null with a length) answers CKR_ARGUMENTS_BAD
// and ends the operation; a single-part call after an update, or an update
// after a single-part size query, answers CKR_OPERATION_ACTIVE and ends it.
// An ended operation takes a new initialisation.
TEST_F(Round3, OperationsEndOnFailureAndAreCarriedOnOneWay) {
    const Pair rsa = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("Op", "Op#1"));
    ASSERT_EQ(rsa.rv, CKR_OK);
    CK_MECHANISM aesGen{CKM_AES_KEY_GEN, nullptr, 0};
    Tmpl aesT;
    aesT.ULong(CKA_VALUE_LEN, 16);
    CK_OBJECT_HANDLE aes = 0;
    ASSERT_EQ(C_GenerateKey(rw_, &aesGen, aesT.data(), aesT.size(), &aes), CKR_OK);
    CK_MECHANISM digest{CKM_SHA256, nullptr, 0}, ecb{CKM_AES_ECB, nullptr, 0},
        sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[16] = {1, 2, 3}, out[256];
    CK_ULONG len = 0;
    const CK_SESSION_HANDLE s = rw_;
    struct Kind {
        const char* name;
        std::function<CK_RV()> init, update, single, singleQuery, badArgs;
    };
    const Kind kinds[] = {
        {"digest", [&] { return C_DigestInit(s, &digest); },
         [&] { return C_DigestUpdate(s, data, sizeof data); },
         [&] { return len = sizeof out, C_Digest(s, data, sizeof data, out, &len); },
         [&] { return C_Digest(s, data, sizeof data, nullptr, &len); },
         [&] { return C_Digest(s, data, sizeof data, out, nullptr); }},
        {"encrypt", [&] { return C_EncryptInit(s, &ecb, aes); },
         [&] { return len = sizeof out, C_EncryptUpdate(s, data, sizeof data, out, &len); },
         [&] { return len = sizeof out, C_Encrypt(s, data, sizeof data, out, &len); },
         [&] { return C_Encrypt(s, data, sizeof data, nullptr, &len); },
         [&] { return C_EncryptFinal(s, out, nullptr); }},
        {"decrypt", [&] { return C_DecryptInit(s, &ecb, aes); },
         [&] { return len = sizeof out, C_DecryptUpdate(s, data, sizeof data, out, &len); },
         [&] { return len = sizeof out, C_Decrypt(s, data, sizeof data, out, &len); },
         [&] { return C_Decrypt(s, data, sizeof data, nullptr, &len); },
         [&] { return C_Decrypt(s, data, sizeof data, out, nullptr); }},
        {"sign", [&] { return C_SignInit(s, &sha, rsa.pri); },
         [&] { return C_SignUpdate(s, data, sizeof data); },
         [&] { return len = sizeof out, C_Sign(s, data, sizeof data, out, &len); },
         [&] { return C_Sign(s, data, sizeof data, nullptr, &len); },
         [&] { return C_SignFinal(s, out, nullptr); }},
        {"verify", [&] { return C_VerifyInit(s, &sha, rsa.pub); },
         [&] { return C_VerifyUpdate(s, data, sizeof data); },
         [&] { return C_Verify(s, data, sizeof data, out, 128); },
         // (verification has no size query: a failed one ends it too)
         [&] {
             return C_Verify(s, data, sizeof data, out, 128) != CKR_OK ? CKR_OK : CKR_GENERAL_ERROR;
         },
         [&] { return C_Verify(s, nullptr, 4, out, 128); }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(k.init(), CKR_OK);
        EXPECT_EQ(k.badArgs(), CKR_ARGUMENTS_BAD);
        ASSERT_EQ(k.init(), CKR_OK);  // ended: taken again
        ASSERT_EQ(k.update(), CKR_OK);
        EXPECT_EQ(k.single(), CKR_OPERATION_ACTIVE);
        ASSERT_EQ(k.init(), CKR_OK);
        if (std::string(k.name) != "verify") {
            ASSERT_EQ(k.singleQuery(), CKR_OK);
            EXPECT_EQ(k.update(), CKR_OPERATION_ACTIVE);
            ASSERT_EQ(k.init(), CKR_OK);
        } else {
            EXPECT_EQ(k.singleQuery(), CKR_OK);
            ASSERT_EQ(k.init(), CKR_OK);
        }
        EXPECT_EQ(k.update(), CKR_OK);
        ASSERT_EQ(k.badArgs(), CKR_ARGUMENTS_BAD);
    }
}

// ---- Signing pairs only sign ----

// A signing pair's keys, generated (also with pkcs11-tool's template, which
// asks CKA_DECRYPT and CKA_ENCRYPT beside a "#1" id) and as every later
// listing shows them: CKA_DECRYPT, CKA_UNWRAP, CKA_ENCRYPT and CKA_WRAP
// false, never turned true, decryption and encryption refused; they sign.
// The container's exchange pair decrypts.
TEST_F(Round3, SigningPairsOnlySign) {
    Tmpl pri = Names("SP", "SP#1");
    pri.Bool(CKA_DECRYPT, true).Bool(CKA_SIGN, true).Bool(CKA_UNWRAP, true);
    Tmpl pub;
    pub.Bool(CKA_ENCRYPT, true).Bool(CKA_WRAP, true);
    const Pair sp = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pri, pub);
    ASSERT_EQ(sp.rv, CKR_OK);
    const Pair ex = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("SP", "SP"));
    ASSERT_EQ(ex.rv, CKR_OK);
    auto onlySigns = [&](CK_OBJECT_HANDLE priKey, CK_OBJECT_HANDLE pubKey) {
        for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_UNWRAP})
            EXPECT_EQ(Attr(rw_, priKey, t), BoolText(false)) << t;
        for (CK_ATTRIBUTE_TYPE t : {CKA_ENCRYPT, CKA_WRAP})
            EXPECT_EQ(Attr(rw_, pubKey, t), BoolText(false)) << t;
        CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
        EXPECT_EQ(C_DecryptInit(rw_, &m, priKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
        EXPECT_EQ(C_EncryptInit(rw_, &m, pubKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
        for (CK_ATTRIBUTE_TYPE t : {CKA_DECRYPT, CKA_UNWRAP}) {
            Tmpl on;
            on.Bool(t, true);
            EXPECT_EQ(C_SetAttributeValue(rw_, priKey, on.data(), on.size()),
                      CKR_ATTRIBUTE_VALUE_INVALID);
        }
        Tmpl on;
        on.Bool(CKA_ENCRYPT, true);
        EXPECT_EQ(C_SetAttributeValue(rw_, pubKey, on.data(), on.size()),
                  CKR_ATTRIBUTE_VALUE_INVALID);
        EXPECT_EQ(Attr(rw_, priKey, CKA_DECRYPT), BoolText(false));
        EXPECT_TRUE(SignsVerifiably(priKey, pubKey));
    };
    onlySigns(sp.pri, sp.pub);
    EXPECT_TRUE(DecryptsItsOwn(ex.pri, ex.pub));
    Relist();
    const auto pris = Find(rw_, ById(CKO_PRIVATE_KEY, B("SP#1")));
    const auto pubs = Find(rw_, ById(CKO_PUBLIC_KEY, B("SP#1")));
    ASSERT_EQ(pris.size(), 1u);
    ASSERT_EQ(pubs.size(), 1u);
    onlySigns(pris[0], pubs[0]);
    EXPECT_TRUE(DecryptsItsOwn(Find(rw_, ById(CKO_PRIVATE_KEY, B("SP"))).at(0),
                               Find(rw_, ById(CKO_PUBLIC_KEY, B("SP"))).at(0)));
    // An SM2 signing pair alike.
    const Pair sm2 = Generate(CKM_SM2_KEY_PAIR_GEN, Names("SM", "SM#1"));
    ASSERT_EQ(sm2.rv, CKR_OK);
    CK_MECHANISM crypt{CKM_SM2_CRYPT, nullptr, 0};
    EXPECT_EQ(C_DecryptInit(rw_, &crypt, sm2.pri), CKR_KEY_FUNCTION_NOT_PERMITTED);
    EXPECT_EQ(C_EncryptInit(rw_, &crypt, sm2.pub), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

// ---- Generation templates ----

// A template the pair cannot honour is refused with a standard code before
// anything reaches the token, for token and session pairs alike: no handle,
// no container, no object.
TEST_F(Round3, GenerationTemplatesThePairCannotHonourAreRefused) {
    const std::vector<std::string> before = TokenContainers();
    const std::size_t objects = Find(rw_, Tmpl()).size();
    struct Case {
        const char* name;
        bool onPublic;
        CK_ATTRIBUTE_TYPE type;
        Bytes value;
        CK_RV rv;
    };
    const Case cases[] = {
        {"private key of the secret-key class", false, CKA_CLASS, B(ULongText(CKO_SECRET_KEY)),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"public key of the private-key class", true, CKA_CLASS, B(ULongText(CKO_PRIVATE_KEY)),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"private key of type triple DES", false, CKA_KEY_TYPE, B(ULongText(CKK_DES3)),
         CKR_TEMPLATE_INCONSISTENT},
        {"public exponent 3", true, CKA_PUBLIC_EXPONENT, {0x03}, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a given modulus", true, CKA_MODULUS, Bytes(128, 0xC1), CKR_TEMPLATE_INCONSISTENT},
    };
    for (bool token : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (token ? ", token pair" : ", session pair"));
            Tmpl pri = Names("Refused", "Refused"), pub;
            pri.Bool(CKA_TOKEN, token);
            pub.Bool(CKA_TOKEN, token).ULong(CKA_MODULUS_BITS, 1024);
            (c.onPublic ? pub : pri).Add(c.type, c.value);
            CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
            CK_OBJECT_HANDLE hPub = 0, hPri = 0;
            EXPECT_EQ(C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(),
                                        &hPub, &hPri),
                      c.rv);
            EXPECT_EQ(Find(rw_, Tmpl()).size(), objects);
        }
    EXPECT_EQ(TokenContainers(), before);
    // 65537 with leading zero bytes is the exponent the token takes.
    Tmpl pub;
    pub.Add(CKA_PUBLIC_EXPONENT, Bytes{0x00, 0x01, 0x00, 0x01});
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("E", "E#1"), pub).rv, CKR_OK);
}

// ---- A signing key's CKA_ID ----

// A signing pair alone (NSS's sign-only generation: CKA_DECRYPT false, no
// CKA_ID) takes a CKA_ID without "#1", text or a key hash, and reads it back
// as set in every later listing; a search by it finds the key, and a
// certificate of that id is the signing pair's, listed once under it. Beside
// an exchange pair, which answers the container's identifier, such an id is
// refused with nothing changed, and no exchange pair enters a container
// whose identifier names its signing pair.
TEST_F(Round3, SigningKeyIdReadsBackAsSet) {
    Tmpl pri;
    pri.Bool(CKA_DECRYPT, false).Bool(CKA_SIGN, true);
    Pair p = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, pri);
    ASSERT_EQ(p.rv, CKR_OK);
    Bytes hash(20);
    for (std::size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<CK_BYTE>(0x91 + i * 11);
    for (const Bytes& id : {B("XYZ"), hash}) {
        SCOPED_TRACE(id.size());
        Tmpl t;
        t.Add(CKA_ID, id);
        ASSERT_EQ(C_SetAttributeValue(rw_, p.pri, t.data(), t.size()), CKR_OK);
        ASSERT_EQ(C_SetAttributeValue(rw_, p.pub, t.data(), t.size()), CKR_OK);
        EXPECT_EQ(B(Attr(rw_, p.pri, CKA_ID)), id);
        EXPECT_EQ(Find(rw_, ById(CKO_PRIVATE_KEY, id)), std::vector<CK_OBJECT_HANDLE>{p.pri});
        Relist();
        const auto pris = Find(rw_, ById(CKO_PRIVATE_KEY, id));
        const auto pubs = Find(rw_, ById(CKO_PUBLIC_KEY, id));
        ASSERT_EQ(pris.size(), 1u);
        ASSERT_EQ(pubs.size(), 1u);
        p.pri = pris[0];
        p.pub = pubs[0];
        EXPECT_EQ(Attr(rw_, p.pri, CKA_DECRYPT), BoolText(false));
        EXPECT_TRUE(SignsVerifiably(p.pri, p.pub));
        if (id.size() == 3) {
            CK_OBJECT_HANDLE cert = 0;
            ASSERT_EQ(WriteCert(Certificate("sign-only"), "", "XYZ", &cert), CKR_OK);
            EXPECT_EQ(Attr(rw_, cert, CKA_ID), "XYZ");
        }
    }
    // The certificate follows its container's identifier, listed once.
    EXPECT_EQ(Find(rw_, OfClass(CKO_CERTIFICATE)), Find(rw_, ById(CKO_CERTIFICATE, hash)));
    EXPECT_EQ(Find(rw_, OfClass(CKO_CERTIFICATE)).size(), 1u);
    const std::vector<std::string> before = TokenContainers();
    Tmpl exchange;
    exchange.Add(CKA_ID, hash);
    EXPECT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, exchange).rv, CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(TokenContainers(), before);

    const Pair two = Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("TW", "TW#1"));
    ASSERT_EQ(two.rv, CKR_OK);
    ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names("TW", "TW")).rv, CKR_OK);
    Tmpl bare;
    bare.Str(CKA_ID, "QQ");
    EXPECT_EQ(C_SetAttributeValue(rw_, two.pri, bare.data(), bare.size()),
              CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(Attr(rw_, two.pri, CKA_ID), "TW#1");
    Relist();
    EXPECT_EQ(Find(rw_, ById(CKO_PRIVATE_KEY, B("TW#1"))).size(), 1u);
    EXPECT_TRUE(Find(rw_, ById(CKO_PRIVATE_KEY, B("QQ"))).empty());
}

// ---- One certificate, listed once ----

// A certificate holding the given public key, signed by a throwaway key.
std::string CertificateOf(EVP_PKEY* subjectKey) {
    EVP_PKEY* signer = EVP_RSA_gen(1024);
    X509* x = X509_new();
    std::string der;
    if (signer != nullptr && x != nullptr) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400);
        X509_NAME* n = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("carried"), -1, -1, 0);
        X509_set_issuer_name(x, n);
        X509_set_pubkey(x, subjectKey);
        if (X509_sign(x, signer, EVP_sha256()) > 0) {
            unsigned char* out = nullptr;
            const int len = i2d_X509(x, &out);
            if (len > 0) der.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(len));
            OPENSSL_free(out);
        }
    }
    X509_free(x);
    EVP_PKEY_free(signer);
    return der;
}

// The token holds one certificate: an exchange certificate written first
// (by CKA_ID, by label alone, or through SKF_ImportCertificate alone) is
// listed once, under the exchange pair, in the writer, in every later
// listing and in another process, though the SKF export of the signature
// certificate answers it too. A label-only certificate carrying the signing
// key is the signing pair's.
TEST_F(Round3, ACertificateIsListedOnce) {
    for (const char* label : {"AB", "LB", "SK", "CS"}) {
        ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names(label, std::string(label) + "#1")).rv,
                  CKR_OK);
        ASSERT_EQ(Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, Names(label, label)).rv, CKR_OK);
    }
    CK_OBJECT_HANDLE h = 0;
    ASSERT_EQ(WriteCert(Certificate("by id"), "", "AB", &h), CKR_OK);
    EXPECT_EQ(Find(rw_, OfClass(CKO_CERTIFICATE)), std::vector<CK_OBJECT_HANDLE>{h});
    ASSERT_EQ(WriteCert(Certificate("by label"), "LB", "", &h), CKR_OK);
    EXPECT_EQ(Attr(rw_, h, CKA_ID), "LB");
    // Through SKF alone, into the exchange slot.
    {
        const kv::skf::SKFFunctionList* t = Backend()->FuncList();
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        HCONTAINER con = nullptr;
        char apps[256] = {};
        ULONG size = sizeof apps;
        ULONG retries = 0;
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        char sk[64] = "SK";
        std::string der = Certificate("through skf");
        ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev), SAR_OK);
        ASSERT_EQ(KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size), SAR_OK);
        ASSERT_EQ(KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app), SAR_OK);
        EXPECT_EQ(
            KV_SKF_CALL(t, SKF_VerifyPIN, app, USER_TYPE, const_cast<char*>(pin.c_str()), &retries),
            SAR_OK);
        ASSERT_EQ(KV_SKF_CALL(t, SKF_OpenContainer, app, sk, &con), SAR_OK);
        EXPECT_EQ(KV_SKF_CALL(t, SKF_ImportCertificate, con, FALSE,
                              reinterpret_cast<BYTE*>(der.data()), static_cast<ULONG>(der.size())),
                  SAR_OK);
        KV_SKF_CLOSE(t, SKF_CloseContainer, con);
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
        KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    }
    // A label-only certificate of the signing key.
    const auto csSign = Find(rw_, ById(CKO_PUBLIC_KEY, B("CS#1")));
    ASSERT_EQ(csSign.size(), 1u);
    EVP_PKEY* key = kv_test::OsslRsaPublicKey(Octets(Attr(rw_, csSign[0], CKA_MODULUS)));
    ASSERT_NE(key, nullptr);
    const std::string carried = CertificateOf(key);
    EVP_PKEY_free(key);
    ASSERT_FALSE(carried.empty());
    ASSERT_EQ(WriteCert(carried, "CS", "", &h), CKR_OK);
    EXPECT_EQ(Attr(rw_, h, CKA_ID), "CS#1");

    // What SKF wrote is listed from the next session on.
    rw_ = OpenRw();
    auto listedOnce = [&](CK_SESSION_HANDLE s) {
        const auto all = Find(s, OfClass(CKO_CERTIFICATE));
        EXPECT_EQ(all.size(), 4u);
        for (const char* id : {"AB", "LB", "SK", "CS#1"})
            EXPECT_EQ(Find(s, ById(CKO_CERTIFICATE, B(id))).size(), 1u) << id;
        for (const char* id : {"AB#1", "LB#1", "SK#1", "CS"})
            EXPECT_TRUE(Find(s, ById(CKO_CERTIFICATE, B(id))).empty()) << id;
        return all.size() == 4u;
    };
    EXPECT_TRUE(listedOnce(rw_));
    Relist();
    EXPECT_TRUE(listedOnce(rw_));
    C_Finalize(nullptr);
    // The SKF library's watcher thread ends before the fork: the child
    // allocates, and no other thread may hold the allocator then.
    Backend()->FinalDevEnv();
    EXPECT_EQ(kv_test::InChild([&] {
                  if (C_Initialize(nullptr) != CKR_OK) return 2;
                  const bool once = listedOnce(OpenRw());
                  C_Finalize(nullptr);
                  return once ? 0 : 1;
              }),
              0);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    rw_ = OpenRw();
}

// ---- Names other writers stored ----

// What another SKF program or an older version stored reads as the Parts
// read it: a container named "~abc" (its identifier the name) lists its
// signing keys under "~abc#1"; a data object whose identifier is the text
// "1.2.3" answers CKA_OBJECT_ID "1.2.3" and is found by it.
TEST_F(Round3, NamesOtherWritersStoredReadAsTheyStand) {
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    char apps[256] = {};
    ULONG size = sizeof apps, retries = 0;
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev), SAR_OK);
    ASSERT_EQ(KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size), SAR_OK);
    ASSERT_EQ(KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app), SAR_OK);
    EXPECT_EQ(
        KV_SKF_CALL(t, SKF_VerifyPIN, app, USER_TYPE, const_cast<char*>(pin.c_str()), &retries),
        SAR_OK);
    // Names in zero-filled room: the library reads past a name's end.
    char container[64] = "~abc";
    ASSERT_EQ(KV_SKF_CALL(t, SKF_CreateContainer, app, container, &con), SAR_OK);
    RSAPUBLICKEYBLOB blob{};
    EXPECT_EQ(KV_SKF_CALL(t, SKF_GenRSAKeyPair, con, 1024, &blob), SAR_OK);
    KV_SKF_CLOSE(t, SKF_CloseContainer, con);
    // A file "D1" with the object identifier "1.2.3", public and modifiable.
    char file[64] = {};
    const std::string ext = std::string("D1") + '\0' + '\x05' + "1.2.3" + '\0' + "OneApp" + '\0' +
                            "0" + '\0' + "1" + '\0';
    std::memcpy(file, ext.data(), ext.size());
    EXPECT_EQ(
        KV_SKF_CALL(t, SKF_CreateFile, app, file, 8, SECURE_ANYONE_ACCOUNT, SECURE_USER_ACCOUNT),
        SAR_OK);
    char plain[64] = "D1";
    BYTE value[8] = {'1', '2', '3', '4', '5', '6', '7', '8'};
    EXPECT_EQ(KV_SKF_CALL(t, SKF_WriteFile, app, plain, 0, value, 8), SAR_OK);
    KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);

    Relist();
    const auto signing = Find(rw_, ById(CKO_PRIVATE_KEY, B("~abc#1")));
    ASSERT_EQ(signing.size(), 1u);
    EXPECT_EQ(Attr(rw_, signing[0], CKA_LABEL), "~abc");
    EXPECT_EQ(Find(rw_, ById(CKO_PUBLIC_KEY, B("~abc#1"))).size(), 1u);
    Tmpl byOid = OfClass(CKO_DATA);
    byOid.Str(CKA_OBJECT_ID, "1.2.3");
    const auto data = Find(rw_, byOid);
    // What was listed instead, should the object not be found.
    std::string listed;
    if (data.size() != 1u) {
        for (CK_OBJECT_HANDLE o : Find(rw_, OfClass(CKO_DATA)))
            listed += " [" + Attr(rw_, o, CKA_LABEL) + "|" + Attr(rw_, o, CKA_APPLICATION) + "|" +
                      Attr(rw_, o, CKA_OBJECT_ID) + "]";
        // And how the SKF library lists the files with their identifiers: an
        // empty identifier here is the token's, not the listing's.
        listed += "; SKF lists:";
        DEVHANDLE d = nullptr;
        HAPPLICATION a = nullptr;
        char names[1024] = {};
        ULONG n = sizeof names;
        if (KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &d) == SAR_OK) {
            if (KV_SKF_CALL(t, SKF_OpenApplication, d, apps, &a) == SAR_OK) {
                KV_SKF_CALL(t, SKF_P11UseObjIDOn, a);
                if (KV_SKF_CALL(t, SKF_EnumFiles, a, names, &n) == SAR_OK)
                    for (ULONG i = 0; i < n && i < sizeof names; ++i) {
                        const unsigned char c = static_cast<unsigned char>(names[i]);
                        if (c >= 0x20 && c < 0x7F) {
                            listed += static_cast<char>(c);
                        } else {
                            listed += "\\x";
                            kv::plat::AppendHexByte(listed, c);
                        }
                    }
                KV_SKF_CLOSE(t, SKF_CloseApplication, a);
            }
            KV_SKF_CLOSE(t, SKF_DisConnectDev, d);
        }
    }
    ASSERT_EQ(data.size(), 1u) << "data objects listed:" << listed;
    EXPECT_EQ(Attr(rw_, data[0], CKA_OBJECT_ID), "1.2.3");
    EXPECT_EQ(Attr(rw_, data[0], CKA_APPLICATION), "1.2.3");
    EXPECT_EQ(Attr(rw_, data[0], CKA_LABEL), "D1");
    EXPECT_EQ(Attr(rw_, data[0], CKA_VALUE), "12345678");
}

}  // namespace
