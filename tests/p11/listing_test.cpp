// Every container the token holds is listed and used by the name it has,
// whoever wrote it: names other SKF programs give (non-ASCII text, this
// library's own "~B|" form, '@', long GUID names), a container whose record
// counts keys its files lack beside a good one, a certificate the management
// tool puts in the exchange file of a one-pair container, identifiers no two
// containers share, an RSA private key imported into a new container, and a
// listing that reads each data object once. Over the real SKF library and a
// fresh personalised simulated token for every test.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "client_util.h"
#include "common/log_pin_mapping.h"
#include "common/suite_settings.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "fresh_token_suite.h"
#include "include/cryptoki.h"
#include "ossl_keys.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "provider_host_env.h"
#include "run_names.h"
#include "multi_app_token.h"
#include "sim_process.h"
#include "token_sim/state.h"

namespace {

using p11test::Attr;
using p11test::B;
using p11test::Bytes;
using p11test::Find;
using p11test::Tmpl;

const std::string kSerial = "KVLIST01";

// SKF_ReadFile calls that fetch a value, by file name (the plain label).
using ReadFileFn = ULONG (*)(HAPPLICATION, LPSTR, ULONG, ULONG, BYTE*, ULONG*);
ReadFileFn g_realReadFile = nullptr;
std::map<std::string, int> g_valueReads;
ULONG CountingReadFile(HAPPLICATION app, LPSTR name, ULONG offset, ULONG size, BYTE* out,
                       ULONG* outLen) {
    if (out != nullptr) ++g_valueReads[name];
    return g_realReadFile(app, name, offset, size, out, outLen);
}

// Signatures the token fails with a chosen SKF code.
std::uint32_t g_signCode = SAR_FAIL;
ULONG FailingSign(HCONTAINER, BYTE*, ULONG, BYTE*, ULONG*) { return g_signCode; }
ULONG FailingRawSign(HCONTAINER, ULONG, ULONG, BYTE*, ULONG, BYTE*, ULONG*) { return g_signCode; }

CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

std::vector<std::uint8_t> Octets(const std::string& s) { return {s.begin(), s.end()}; }

Tmpl OfClass(CK_OBJECT_CLASS c) {
    Tmpl t;
    t.ULong(CKA_CLASS, c);
    return t;
}
Tmpl Labelled(CK_OBJECT_CLASS c, const std::string& label) {
    Tmpl t = OfClass(c);
    t.Str(CKA_LABEL, label);
    return t;
}

// The token application opened through the SKF library with the user's PIN,
// as another SKF program uses it.
class SkfWriter {
public:
    SkfWriter() {
        t_ = Backend()->FuncList();
        char apps[256] = {};
        ULONG size = sizeof apps, retries = 0;
        std::string pin = SuiteSettings_Get().factoryUserPin;
        ok_ =
            KV_SKF_CALL(t_, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev_) == SAR_OK &&
            KV_SKF_CALL(t_, SKF_EnumApplication, dev_, apps, &size) == SAR_OK &&
            KV_SKF_CALL(t_, SKF_OpenApplication, dev_, apps, &app_) == SAR_OK &&
            KV_SKF_CALL(t_, SKF_VerifyPIN, app_, USER_TYPE, pin.data(), &retries) == SAR_OK;
    }
    ~SkfWriter() {
        if (app_ != nullptr) KV_SKF_CLOSE(t_, SKF_CloseApplication, app_);
        if (dev_ != nullptr) KV_SKF_CLOSE(t_, SKF_DisConnectDev, dev_);
    }
    bool ok() const { return ok_; }

    // A container of this name with an RSA signing pair (generated on the
    // token), and the certificate put in the exchange file (as the
    // management tool imports into a one-pair container) or the signature
    // file. SAR_OK or the first failure.
    std::uint32_t SigningContainer(const std::string& name, const std::string& cert = "",
                                   bool certInExchangeFile = true) {
        // Names in zero-filled room: the library reads past a name's end.
        char room[256] = {};
        std::memcpy(room, name.data(), std::min(name.size(), sizeof room - 1));
        HCONTAINER con = nullptr;
        std::uint32_t e = KV_SKF_CALL(t_, SKF_CreateContainer, app_, room, &con);
        if (e != SAR_OK) return e;
        RSAPUBLICKEYBLOB blob{};
        e = KV_SKF_CALL(t_, SKF_GenRSAKeyPair, con, 1024, &blob);
        if (e == SAR_OK && !cert.empty())
            e = KV_SKF_CALL(t_, SKF_ImportCertificate, con, certInExchangeFile ? FALSE : TRUE,
                            reinterpret_cast<BYTE*>(const_cast<char*>(cert.data())),
                            static_cast<ULONG>(cert.size()));
        KV_SKF_CLOSE(t_, SKF_CloseContainer, con);
        return e;
    }

    // A certificate put into the container's signature or exchange file.
    std::uint32_t ImportCertificate(const std::string& name, const std::string& cert,
                                    bool signatureFile) {
        char room[256] = {};
        std::memcpy(room, name.data(), std::min(name.size(), sizeof room - 1));
        HCONTAINER con = nullptr;
        std::uint32_t e = KV_SKF_CALL(t_, SKF_OpenContainer, app_, room, &con);
        if (e != SAR_OK) return e;
        e = KV_SKF_CALL(t_, SKF_ImportCertificate, con, signatureFile ? TRUE : FALSE,
                        reinterpret_cast<BYTE*>(const_cast<char*>(cert.data())),
                        static_cast<ULONG>(cert.size()));
        KV_SKF_CLOSE(t_, SKF_CloseContainer, con);
        return e;
    }

    // What SKF_ExportPublicKey (signing pair) and SKF_ExportCertificate
    // (exchange file) answer for the container of this name.
    std::pair<std::uint32_t, std::uint32_t> Exports(const std::string& name) {
        char room[256] = {};
        std::memcpy(room, name.data(), std::min(name.size(), sizeof room - 1));
        HCONTAINER con = nullptr;
        const std::uint32_t e = KV_SKF_CALL(t_, SKF_OpenContainer, app_, room, &con);
        if (e != SAR_OK) return {e, e};
        BYTE buf[4096];
        ULONG len = sizeof buf;
        const std::uint32_t key = KV_SKF_CALL(t_, SKF_ExportPublicKey, con, TRUE, buf, &len);
        len = sizeof buf;
        const std::uint32_t cert = KV_SKF_CALL(t_, SKF_ExportCertificate, con, FALSE, buf, &len);
        KV_SKF_CLOSE(t_, SKF_CloseContainer, con);
        return {key, cert};
    }

private:
    const kv::skf::SKFFunctionList* t_ = nullptr;
    DEVHANDLE dev_ = nullptr;
    HAPPLICATION app_ = nullptr;
    bool ok_ = false;
};

class Listing : public p11test::FreshTokenSuite<Listing> {
public:
    static std::string Serial() { return kSerial; }

protected:
    // Everything listed anew, as another program would see it: a session
    // opened before the login must list the public objects, then the user's.
    void Relist() {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        CK_SESSION_HANDLE ro = 0;
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_OK);
        rw_ = p11test::OpenRwSession();
        ASSERT_NE(rw_, CK_INVALID_HANDLE);
        ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
    }

    // The token's image changed while the simulator is stopped.
    void EditImage(const std::function<void(kv::sim::TokenState&)>& edit) {
        C_Finalize(nullptr);
        sim_->stop();
        kv::sim::TokenState s;
        ASSERT_EQ(kv::sim::loadImage(sim_->imagePath(kSerial), s), "");
        edit(s);
        ASSERT_EQ(kv::sim::saveImage(sim_->imagePath(kSerial), s), "");
        ASSERT_EQ(sim_->serve({kSerial}), "");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = p11test::OpenRwSession();
        ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
    }

    CK_RV GenerateSigning(const std::string& label, const std::string& id) {
        Tmpl pub, pri;
        pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, 1024);
        pri.Bool(CKA_TOKEN, true).Str(CKA_LABEL, label).Str(CKA_ID, id + "#1");
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE a = 0, b = 0;
        return C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a, &b);
    }
    CK_RV WriteCert(const std::string& der, const std::string& id) {
        Tmpl t = OfClass(CKO_CERTIFICATE);
        t.ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true).Str(CKA_VALUE, der);
        t.Str(CKA_ID, id);
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(rw_, t.data(), t.size(), &h);
    }

    // A SHA-256 RSA signature by the key, checked by OpenSSL against the
    // modulus the public key of the same CKA_ID answers.
    ::testing::AssertionResult SignsVerifiably(CK_OBJECT_HANDLE pri) {
        Tmpl byId = OfClass(CKO_PUBLIC_KEY);
        byId.Str(CKA_ID, Attr(rw_, pri, CKA_ID));
        const auto pubs = Find(rw_, byId);
        if (pubs.size() != 1) return ::testing::AssertionFailure() << pubs.size() << " public keys";
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE msg[] = "a request to sign";
        CK_BYTE sig[256];
        CK_ULONG len = sizeof sig;
        CK_RV rv = C_SignInit(rw_, &m, pri);
        if (rv == CKR_OK) rv = C_Sign(rw_, msg, sizeof msg, sig, &len);
        if (rv != CKR_OK) return ::testing::AssertionFailure() << "sign " << std::hex << rv;
        EVP_PKEY* key = kv_test::OsslRsaPublicKey(Octets(Attr(rw_, pubs[0], CKA_MODULUS)));
        const bool ok =
            key != nullptr && kv_test::OsslVerifyMessage(key, EVP_sha256(), {msg, msg + sizeof msg},
                                                         {sig, sig + len}, false);
        EVP_PKEY_free(key);
        return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "verify";
    }

    static std::string Certificate(const std::string& cn) {
        return p11test::SelfSignedCertificate(logs_->path(), cn);
    }
};

// Names SKF accepts from any writer, beside one of this library's: each
// container is listed with its signing keys under its own name as CKA_ID
// ("#1" for the signing pair), and signs by the name it has.
TEST_F(Listing, ContainersOtherWritersNamedAreListedAndUsed) {
    const std::vector<std::string> names = {
        "\xE4\xB8\xAD\xE6\x96\x87",  // a Chinese name
        "~B|QUJD",                   // this library's binary form, written by another
        "a@b",                       // the listing's separator
    };
    {
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        for (const std::string& n : names) ASSERT_EQ(w.SigningContainer(n), SAR_OK) << n;
    }
    ASSERT_EQ(GenerateSigning("Normal", "N"), CKR_OK);
    Relist();
    for (const std::string& n : names) {
        const auto pri = Find(rw_, Labelled(CKO_PRIVATE_KEY, n));
        ASSERT_EQ(pri.size(), 1u) << n;
        EXPECT_EQ(Attr(rw_, pri[0], CKA_ID), n + "#1") << n;
        EXPECT_EQ(Find(rw_, Labelled(CKO_PUBLIC_KEY, n)).size(), 1u) << n;
        EXPECT_TRUE(SignsVerifiably(pri[0])) << n;
    }
    const auto normal = Find(rw_, Labelled(CKO_PRIVATE_KEY, "Normal"));
    ASSERT_EQ(normal.size(), 1u);
    EXPECT_EQ(Attr(rw_, normal[0], CKA_ID), "N#1");
    EXPECT_TRUE(SignsVerifiably(normal[0]));
}

// GUID names (as CryptoAPI callers and the suite's provider give), longer
// than the identifier room of this library's own names: distinct
// identifiers, each certificate under its own container's, and each key
// signs as its certificate's container.
TEST_F(Listing, GuidNamedContainersKeepDistinctIds) {
    const std::vector<std::string> names = {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                                            "{6F9619FF-8B86-D011-B42D-00C04FC964F0}"};
    std::vector<std::string> certs;
    {
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        for (const std::string& n : names) {
            certs.push_back(Certificate(n.substr(1, 8) + n.substr(34, 3)));
            // The first certificate comes through SKF, the second below.
            ASSERT_EQ(w.SigningContainer(n, certs.size() == 1 ? certs.back() : "", false), SAR_OK)
                << n;
        }
    }
    Relist();
    // A PKCS #11 client writes the second one under the key's CKA_ID (40
    // bytes) and a label of its own (an NSS nickname may hold '@'): the
    // container's certificate, under its names.
    {
        Tmpl t = OfClass(CKO_CERTIFICATE);
        t.ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true).Str(CKA_VALUE, certs[1]);
        t.Str(CKA_ID, names[1] + "#1").Str(CKA_LABEL, "someone@example.org");
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(C_CreateObject(rw_, t.data(), t.size(), &h), CKR_OK);
        EXPECT_EQ(Attr(rw_, h, CKA_LABEL), names[1]);
    }
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto pri = Find(rw_, Labelled(CKO_PRIVATE_KEY, names[i]));
        ASSERT_EQ(pri.size(), 1u) << names[i];
        const std::string id = Attr(rw_, pri[0], CKA_ID);
        ids.push_back(id);
        Tmpl byId = OfClass(CKO_CERTIFICATE);
        byId.Str(CKA_ID, id);
        const auto cert = Find(rw_, byId);
        ASSERT_EQ(cert.size(), 1u) << names[i];
        EXPECT_EQ(Attr(rw_, cert[0], CKA_VALUE), certs[i]);
        EXPECT_TRUE(SignsVerifiably(pri[0])) << names[i];
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(ids[0], names[0] + "#1");
}

// Two containers another writer gave one object id ("K", behind different
// labels): each answers an identifier of its own, the second its whole
// listed name, and signs by it.
TEST_F(Listing, ContainersSharingAnObjectIdAnswerDistinctIds) {
    auto extended = [](const std::string& label) {
        return label + std::string(1, '\0') + "\x01K" + std::string(1, '\0') + "OneApp" +
               std::string(1, '\0') + "0" + std::string(1, '\0') + "0" + std::string(1, '\0');
    };
    {
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(w.SigningContainer(extended("X")), SAR_OK);
        ASSERT_EQ(w.SigningContainer(extended("Y")), SAR_OK);
    }
    Relist();
    std::vector<std::string> ids;
    for (const char* label : {"X", "Y"}) {
        const auto pri = Find(rw_, Labelled(CKO_PRIVATE_KEY, label));
        ASSERT_EQ(pri.size(), 1u) << label;
        ids.push_back(Attr(rw_, pri[0], CKA_ID));
        EXPECT_TRUE(SignsVerifiably(pri[0])) << label;
    }
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE(ids[0] == "K#1" || ids[1] == "K#1") << ids[0] << " " << ids[1];
}

// A container whose record counts a key its files lack (a damaged token, a
// foreign writer) is left out; the good container beside it is listed and
// every session opens.
TEST_F(Listing, ADamagedContainerDropsOnlyItself) {
    {
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(w.SigningContainer("Damaged"), SAR_OK);
    }
    // The only key files holding keys are the damaged container's: their
    // parts go, the record still counts the pair.
    int wiped = 0;
    ASSERT_NO_FATAL_FAILURE(EditImage([&](kv::sim::TokenState& s) {
        for (auto& [fid, f] : s.files)
            if ((f.type == 0x02 || f.type == 0x03) && !f.parts.empty()) {
                f.parts.clear();
                ++wiped;
            }
    }));
    ASSERT_GT(wiped, 0);
    {
        // The SKF library tells "the token has no such key" from a failed
        // token.
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        EXPECT_EQ(w.Exports("Damaged"), std::make_pair(std::uint32_t{SAR_NOTEXPORTERR},
                                                       std::uint32_t{SAR_CERTNOTFOUNTERR}));
    }
    ASSERT_EQ(GenerateSigning("Good", "G"), CKR_OK);
    Relist();
    EXPECT_EQ(Find(rw_, Labelled(CKO_PRIVATE_KEY, "Damaged")).size(), 0u);
    const auto good = Find(rw_, Labelled(CKO_PRIVATE_KEY, "Good"));
    ASSERT_EQ(good.size(), 1u);
    EXPECT_TRUE(SignsVerifiably(good[0]));
}

// The management tool imports a one-pair container's certificate into the
// exchange file: listed once, beside the signing pair, in a new process. A
// certificate in the signature file of such a container is listed once too.
TEST_F(Listing, ACertificateOfAOnePairContainerIsListedOnce) {
    const std::string exchangeFile = Certificate("exchange file");
    const std::string signatureFile = Certificate("signature file");
    ASSERT_FALSE(exchangeFile.empty());
    {
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        ASSERT_EQ(w.SigningContainer("Tool", exchangeFile, true), SAR_OK);
        ASSERT_EQ(w.SigningContainer("Own", signatureFile, false), SAR_OK);
    }
    Relist();
    for (const auto& [label, der] :
         std::map<std::string, std::string>{{"Tool", exchangeFile}, {"Own", signatureFile}}) {
        const auto certs = Find(rw_, Labelled(CKO_CERTIFICATE, label));
        ASSERT_EQ(certs.size(), 1u) << label;
        EXPECT_EQ(Attr(rw_, certs[0], CKA_VALUE), der) << label;
        EXPECT_EQ(Attr(rw_, certs[0], CKA_ID), label + "#1") << label;
    }
}

// An identifier another container holds is refused when set, as a
// generation refuses it; the other container's certificate stays.
TEST_F(Listing, ADuplicateIdIsRefusedAndTheOtherCertificateStays) {
    ASSERT_EQ(GenerateSigning("A", "A"), CKR_OK);
    ASSERT_EQ(GenerateSigning("B", "B"), CKR_OK);
    const std::string certA = Certificate("A's");
    ASSERT_EQ(WriteCert(certA, "A#1"), CKR_OK);
    const auto b = Find(rw_, Labelled(CKO_PRIVATE_KEY, "B"));
    ASSERT_EQ(b.size(), 1u);
    for (const std::string& id : {std::string("A#1"), std::string("A")}) {
        Tmpl set;
        set.Str(CKA_ID, id);
        EXPECT_EQ(C_SetAttributeValue(rw_, b[0], set.data(), set.size()),
                  CKR_ATTRIBUTE_VALUE_INVALID)
            << id;
    }
    EXPECT_EQ(Attr(rw_, b[0], CKA_ID), "B#1");
    // A certificate written under B's own identifier goes to B alone.
    ASSERT_EQ(WriteCert(Certificate("B's"), "B#1"), CKR_OK);
    Relist();
    Tmpl byA = OfClass(CKO_CERTIFICATE);
    byA.Str(CKA_ID, "A#1");
    const auto certs = Find(rw_, byA);
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(Attr(rw_, certs[0], CKA_VALUE), certA);
    EXPECT_EQ(Find(rw_, OfClass(CKO_CERTIFICATE)).size(), 2u);
}

// With eight data objects, a session opened, the user's login and logout
// read each data object once, and cost no more token commands than the
// previous head's 872.
TEST_F(Listing, ALoggedInListingReadsEachDataObjectOnce) {
    for (int i = 0; i < 8; ++i) {
        Tmpl t = OfClass(CKO_DATA);
        t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, i % 2 == 1);
        t.Str(CKA_LABEL, "D" + std::to_string(i)).Str(CKA_VALUE, std::string(100, char('a' + i)));
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(C_CreateObject(rw_, t.data(), t.size(), &h), CKR_OK) << i;
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    void*& slot = Backend()->FuncList()->slot[kv::skf::slot::SKF_ReadFile];
    g_realReadFile = reinterpret_cast<ReadFileFn>(slot);
    slot = reinterpret_cast<void*>(&CountingReadFile);
    g_valueReads.clear();
    ASSERT_NE(sim_->control(kSerial, "stats reset").find("ok"), std::string::npos);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(p11test::LoginUser(s), CKR_OK);
    EXPECT_EQ(Find(s, OfClass(CKO_DATA)).size(), 8u);
    ASSERT_EQ(C_Logout(s), CKR_OK);
    ASSERT_EQ(C_CloseSession(s), CKR_OK);
    const std::string stats = sim_->control(kSerial, "stats");
    slot = reinterpret_cast<void*>(g_realReadFile);
    std::map<std::string, int> once;
    for (int i = 0; i < 8; ++i) once["D" + std::to_string(i)] = 1;
    EXPECT_EQ(g_valueReads, once);
    const std::size_t at = stats.find("commands=");
    ASSERT_NE(at, std::string::npos) << stats;
    const long commands = std::stol(stats.substr(at + 9));
    RecordProperty("commands", std::to_string(commands));
    EXPECT_LE(commands, 872) << stats;
}

// On a multi-application token (data-object values only for a verified
// PIN), the login reads the data objects the session could not, presenting
// the PIN once for all of them: no more token writes than the four of a
// login that reads nothing.
TEST_F(Listing, AMultiApplicationLoginWritesNoMoreThanBefore) {
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    const std::string serial = "KVLISTM1";
    sim_->stop();
    ASSERT_EQ(p11test::MakeMultiAppToken(*sim_, serial, p11test::kMultiPin), "");
    const std::string pin = p11test::kMultiPin;
    auto login = [&](CK_SESSION_HANDLE s) {
        return C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                       pin.size());
    };
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(login(s), CKR_OK);
    for (int i = 0; i < 8; ++i) {
        Tmpl t = OfClass(CKO_DATA);
        t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, i % 2 == 1);
        t.Str(CKA_LABEL, "M" + std::to_string(i)).Str(CKA_VALUE, std::string(100, char('a' + i)));
        CK_OBJECT_HANDLE h = 0;
        ASSERT_EQ(C_CreateObject(s, t.data(), t.size(), &h), CKR_OK) << i;
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    auto generation = [&] {
        const std::string info = sim_->control(serial, "info");
        const std::size_t at = info.find("generation=");
        return at == std::string::npos ? -1L : std::stol(info.substr(at + 11));
    };
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    const long before = generation();
    ASSERT_GE(before, 0);
    ASSERT_EQ(login(s), CKR_OK);
    const long writes = generation() - before;
    EXPECT_EQ(Find(s, OfClass(CKO_DATA)).size(), 8u);
    RecordProperty("login_writes", std::to_string(writes));
    EXPECT_LE(writes, 4);
    C_Finalize(nullptr);
}

// A token pair's generation template is refused before anything is written
// where no other program would list the pair as it asks; asked as the token
// keeps it, the writer's objects and a new process's read the same.
TEST_F(Listing, GenerationTemplatesAreHonouredOrRefused) {
    struct Row {
        const char* name;
        bool onPublic;
        CK_ATTRIBUTE_TYPE type;
        bool value;
        CK_RV rv;
    };
    const Row rows[] = {
        {"a public private key", false, CKA_PRIVATE, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a private public key", true, CKA_PRIVATE, true, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a private key not sensitive", false, CKA_SENSITIVE, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {"an extractable private key", false, CKA_EXTRACTABLE, true, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a private key not modifiable", false, CKA_MODIFIABLE, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a public key not modifiable", true, CKA_MODIFIABLE, false, CKR_ATTRIBUTE_VALUE_INVALID},
        {"a public key not verifying", true, CKA_VERIFY, false, CKR_TEMPLATE_INCONSISTENT},
        {"a private key not signing", false, CKA_SIGN, false, CKR_TEMPLATE_INCONSISTENT},
        {"the public key in the session", true, CKA_TOKEN, false, CKR_TEMPLATE_INCONSISTENT},
        {"an exchange key not unwrapping", false, CKA_UNWRAP, false, CKR_TEMPLATE_INCONSISTENT},
        {"an exchange key not encrypting", true, CKA_ENCRYPT, false, CKR_TEMPLATE_INCONSISTENT},
    };
    const std::size_t objects = Find(rw_, Tmpl()).size();
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    auto generate = [&](Tmpl pub, Tmpl pri, CK_OBJECT_HANDLE* hPub, CK_OBJECT_HANDLE* hPri) {
        pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, 1024);
        pri.Bool(CKA_TOKEN, true);
        return C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), hPub,
                                 hPri);
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Tmpl pub, pri;
        pri.Str(CKA_LABEL, "T").Str(CKA_ID, "T");
        // The row's attribute first: a template names each type once.
        (r.onPublic ? pub : pri).Bool(r.type, r.value);
        CK_OBJECT_HANDLE a = 0, b = 0;
        if (r.type == CKA_TOKEN) {
            pub.ULong(CKA_MODULUS_BITS, 1024);
            pri.Bool(CKA_TOKEN, true);
            EXPECT_EQ(
                C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a, &b),
                r.rv);
        } else {
            EXPECT_EQ(generate(pub, pri, &a, &b), r.rv);
        }
        EXPECT_EQ(Find(rw_, Tmpl()).size(), objects);
    }
    // Asked as the token keeps it: honoured, in the writer and in a new
    // process alike.
    Tmpl pub, pri;
    pri.Str(CKA_LABEL, "H").Str(CKA_ID, "H").Bool(CKA_PRIVATE, true).Bool(CKA_SENSITIVE, true);
    pri.Bool(CKA_EXTRACTABLE, false).Bool(CKA_MODIFIABLE, true).Bool(CKA_SIGN, true);
    pri.Bool(CKA_DECRYPT, true);
    pub.Bool(CKA_PRIVATE, false).Bool(CKA_VERIFY, true).Bool(CKA_ENCRYPT, true);
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(generate(pub, pri, &hPub, &hPri), CKR_OK);
    const std::vector<CK_ATTRIBUTE_TYPE> priTypes = {CKA_PRIVATE,    CKA_SENSITIVE, CKA_EXTRACTABLE,
                                                     CKA_MODIFIABLE, CKA_SIGN,      CKA_DECRYPT};
    const std::vector<CK_ATTRIBUTE_TYPE> pubTypes = {CKA_PRIVATE, CKA_VERIFY, CKA_ENCRYPT,
                                                     CKA_MODIFIABLE};
    std::vector<std::string> writer;
    for (CK_ATTRIBUTE_TYPE t : priTypes) writer.push_back(Attr(rw_, hPri, t));
    for (CK_ATTRIBUTE_TYPE t : pubTypes) writer.push_back(Attr(rw_, hPub, t));
    EXPECT_EQ(writer, std::vector<std::string>({"\1", "\1", std::string(1, '\0'), "\1", "\1", "\1",
                                                std::string(1, '\0'), "\1", "\1", "\1"}));
    Relist();
    // (The exchange pair's container holds the signing pair made first too.)
    Tmpl priH = Labelled(CKO_PRIVATE_KEY, "H"), pubH = Labelled(CKO_PUBLIC_KEY, "H");
    priH.Str(CKA_ID, "H");
    pubH.Str(CKA_ID, "H");
    const auto pris = Find(rw_, priH);
    const auto pubs = Find(rw_, pubH);
    ASSERT_EQ(pris.size(), 1u);
    ASSERT_EQ(pubs.size(), 1u);
    std::vector<std::string> listed;
    for (CK_ATTRIBUTE_TYPE t : priTypes) listed.push_back(Attr(rw_, pris[0], t));
    for (CK_ATTRIBUTE_TYPE t : pubTypes) listed.push_back(Attr(rw_, pubs[0], t));
    EXPECT_EQ(listed, writer);
}

// No vendor-defined code leaves a PKCS #11 call when the token fails under
// it, is lost (the token service's connection: the SKF library's
// SAR_DEVICE_REMOVED, or the device library's code passed on) or is gone
// altogether: each answers the standard code, and the next session opens
// the token again.
TEST_F(Listing, NoVendorCodeLeavesAFailedOrLostToken) {
    ASSERT_EQ(GenerateSigning("V", "V"), CKR_OK);
    auto signWith = [&](CK_SESSION_HANDLE s) {
        Tmpl t = Labelled(CKO_PRIVATE_KEY, "V");
        const auto keys = Find(s, t);
        if (keys.size() != 1) return CKR_GENERAL_ERROR;
        CK_MECHANISM m{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE msg[] = "m", sig[256];
        CK_ULONG len = sizeof sig;
        CK_RV rv = C_SignInit(s, &m, keys[0]);
        if (rv == CKR_OK) rv = C_Sign(s, msg, sizeof msg, sig, &len);
        return rv;
    };
    void*& sign = Backend()->FuncList()->slot[kv::skf::slot::SKF_RSASignData];
    void*& raw = Backend()->FuncList()->slot[kv::skf::slot::SKF_RSASignRawData];
    void* const savedSign = sign;
    void* const savedRaw = raw;
    struct Case {
        std::uint32_t code;
        CK_RV want;
    };
    for (const Case& c :
         {Case{SAR_FAIL, CKR_DEVICE_ERROR}, Case{SAR_UNKNOWNERR, CKR_DEVICE_ERROR},
          Case{SAR_DEVICE_REMOVED, CKR_DEVICE_REMOVED}, Case{0x20000007u, CKR_DEVICE_REMOVED},
          Case{SAR_KEYNOTFOUNTERR, CKR_FUNCTION_FAILED}}) {
        SCOPED_TRACE(c.code);
        g_signCode = c.code;
        sign = reinterpret_cast<void*>(&FailingSign);
        raw = reinterpret_cast<void*>(&FailingRawSign);
        EXPECT_EQ(signWith(rw_), c.want);
        sign = savedSign;
        raw = savedRaw;
        if (c.want == CKR_DEVICE_REMOVED) {
            // The slot's sessions are closed; a new one opens the token.
            CK_SESSION_INFO info;
            EXPECT_EQ(C_GetSessionInfo(rw_, &info), CKR_SESSION_HANDLE_INVALID);
            rw_ = p11test::OpenRwSession();
            ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
        }
        EXPECT_EQ(signWith(rw_), CKR_OK);
    }
    // The token gone under an open session: standard codes only.
    sim_->stop();
    const CK_RV gone = signWith(rw_);
    EXPECT_NE(gone, CKR_OK);
    EXPECT_LT(gone, CKR_VENDOR_DEFINED) << std::hex << gone;
    CK_SESSION_HANDLE s = 0;
    const CK_RV open = C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
    EXPECT_LT(open, CKR_VENDOR_DEFINED) << std::hex << open;
}

// ---- Real clients ----

class ListingClients : public Listing {
protected:
    void SetUp() override {
        for (const char* program : {"pkcs11-tool", "openssl", "certutil", "modutil", "pk1sign"})
            if (!p11test::HaveProgram(program))
                GTEST_SKIP() << program << " missing (scripts/install-deps.sh)";
        Listing::SetUp();
    }
    static std::string Run(const std::string& command, int* status) {
        return p11test::RunShell("{ " + command + "; } </dev/null", status);
    }
    std::string Tool(const std::string& args, int* status) {
        return Run("pkcs11-tool --module '" + p11test::Module() + "' --login --pin '" +
                       SuiteSettings_Get().factoryUserPin + "' " + args,
                   status);
    }
};

// Containers other SKF programs named ("中文", "~B|QUJD", "a@b") beside one
// of this library's: pkcs11-tool opens a session and lists every container's
// keys.
TEST_F(ListingClients, Pkcs11ToolListsEveryContainer) {
    const std::vector<std::string> names = {"\xE4\xB8\xAD\xE6\x96\x87", "~B|QUJD", "a@b"};
    {
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        for (const std::string& n : names) ASSERT_EQ(w.SigningContainer(n), SAR_OK) << n;
    }
    ASSERT_EQ(GenerateSigning("Normal", "N"), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    int status = -1;
    const std::string out = Tool("-O", &status);
    ASSERT_EQ(status, 0) << out;
    for (const std::string& n : {names[0], names[1], names[2], std::string("Normal")})
        EXPECT_NE(out.find("label:      " + n + "\n"), std::string::npos) << n << "\n" << out;
    std::size_t keys = 0;
    for (std::size_t at = out.find("Private Key Object"); at != std::string::npos;
         at = out.find("Private Key Object", at + 1))
        ++keys;
    EXPECT_EQ(keys, 4u) << out;
}

// Two GUID-named containers, each with a signing pair and a certificate of
// its key put there by another SKF program: NSS signs with each
// certificate's nickname, and each signature verifies against that
// certificate (before, both listed under CKA_ID "#1" and NSS signed the
// second with the first container's key).
TEST_F(ListingClients, NssSignsWithEachGuidContainersKey) {
    const std::vector<std::string> names = {"{6F9619FF-8B86-D011-B42D-00C04FC964FF}",
                                            "{6F9619FF-8B86-D011-B42D-00C04FC964F0}"};
    {
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        for (const std::string& n : names) ASSERT_EQ(w.SigningContainer(n), SAR_OK) << n;
    }
    Relist();
    const std::string dir = logs_->path();
    int status = -1;
    std::string out = Run("openssl genrsa -out " + dir +
                              "/ca.pem 2048 && openssl req -x509 -new "
                              "-key " +
                              dir + "/ca.pem -subj /CN=kv-test-ca -days 30 -out " + dir + "/ca.crt",
                          &status);
    ASSERT_EQ(status, 0) << out;
    std::vector<std::string> certs;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // A certificate of the container's public key, issued by a CA key.
        const auto pub = Find(rw_, Labelled(CKO_PUBLIC_KEY, names[i]));
        ASSERT_EQ(pub.size(), 1u);
        EVP_PKEY* key = kv_test::OsslRsaPublicKey(Octets(Attr(rw_, pub[0], CKA_MODULUS)));
        ASSERT_NE(key, nullptr);
        const std::string pem = dir + "/pub" + std::to_string(i) + ".pem";
        FILE* f = std::fopen(pem.c_str(), "w");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(PEM_write_PUBKEY(f, key), 1);
        std::fclose(f);
        EVP_PKEY_free(key);
        const std::string der = dir + "/cert" + std::to_string(i) + ".der";
        out = Run("openssl x509 -new -subj /CN=guid" + std::to_string(i) + " -force_pubkey " + pem +
                      " -CA " + dir + "/ca.crt -CAkey " + dir +
                      "/ca.pem -days 30 -outform DER -out " + der,
                  &status);
        ASSERT_EQ(status, 0) << out;
        certs.push_back(p11test::ReadFile(der));
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    {
        SkfWriter w;
        ASSERT_TRUE(w.ok());
        for (std::size_t i = 0; i < names.size(); ++i)
            ASSERT_EQ(w.ImportCertificate(names[i], certs[i], true), SAR_OK) << names[i];
    }
    const std::string nss = dir + "/nss", pinFile = dir + "/pin";
    std::ofstream(pinFile) << SuiteSettings_Get().factoryUserPin << "\n";
    ::mkdir(nss.c_str(), 0700);
    out = Run("certutil -d sql:" + nss + " -N --empty-password", &status);
    ASSERT_EQ(status, 0) << out;
    // Certificates readable without a login (pk1sign looks for the
    // certificate before it asks for the PIN).
    out = Run("modutil -dbdir sql:" + nss + " -add kvtoken -libfile '" + p11test::Module() +
                  "' -mechanisms FRIENDLY -force",
              &status);
    ASSERT_EQ(status, 0) << out;
    // The issuer trusted, so that NSS signs with the certificates it issued.
    out = Run("certutil -d sql:" + nss + " -A -n kv-test-ca -t C,C,C -a -i " + dir + "/ca.crt",
              &status);
    ASSERT_EQ(status, 0) << out;
    out = Run("certutil -d sql:" + nss + " -L -h all -f " + pinFile, &status);
    ASSERT_EQ(status, 0) << out;
    const std::string data = dir + "/data";
    std::ofstream(data) << "what NSS signs with each key";
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // The nickname is the token's label, ':' and the certificate's label.
        const std::size_t at = out.find(":" + names[i]);
        ASSERT_NE(at, std::string::npos) << out;
        const std::size_t start = out.rfind('\n', at) + 1;
        const std::string nick = out.substr(start, at - start) + ":" + names[i];
        const std::string sig = dir + "/sig" + std::to_string(i);
        // NSS signs by the nickname (cmsutil takes the token's PIN from a
        // file; pk1sign asks it on a terminal only): a detached CMS
        // signature, which OpenSSL verifies with the certificate it names,
        // that certificate being the container's.
        std::string signed_ = Run("cmsutil -S -T -N '" + nick + "' -d sql:" + nss + " -f " +
                                      pinFile + " -i " + data + " -o " + sig,
                                  &status);
        if (status != 0) {
            std::string agent = p11test::ReadFile(p11test::DayLog(dir, "p11agent"));
            std::string lines;
            std::istringstream in(agent);
            for (std::string l; std::getline(in, l);)
                if (l.find("[CKR") != std::string::npos) lines += l + "\n";
            ADD_FAILURE() << lines;
        }
        ASSERT_EQ(status, 0) << signed_;
        const std::string der = dir + "/cert" + std::to_string(i) + ".der";
        signed_ = Run("openssl cms -verify -binary -inform DER -in " + sig + " -content " + data +
                          " -noverify -signer " + sig +
                          ".signer -out /dev/null && openssl x509 "
                          "-in " +
                          sig + ".signer -outform DER -out " + sig + ".signer.der",
                      &status);
        EXPECT_NE(signed_.find("Verification successful"), std::string::npos) << signed_;
        EXPECT_EQ(p11test::ReadFile(sig + ".signer.der"), certs[i]);
    }
}

// The suite's provider as another writer: a container "中文容器" made with
// kvcsp-host (acquire --new, genkey), beside this library's own: listed
// with both pairs, and its signing key signs.
TEST_F(ListingClients, TheProvidersChineseContainerIsListedAndSigns) {
    const std::string host = kv_test::BuildPath("bin/kvcsp-host");
    const std::string provider = kv_test::BuildPath("lib/libTovren_Kalvio_CSP.so");
    const std::string dialog = kv_test::BuildPath("bin/kvcsp-dialog-script");
    for (const std::string& f : {host, provider, dialog})
        ASSERT_EQ(::access(f.c_str(), X_OK), 0) << f << " not built";
    ASSERT_EQ(GenerateSigning("Normal", "N"), CKR_OK);
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    // The provider's folders and PIN-cache mapping are the test's own; its
    // PIN dialog is the scripted helper, which answers the factory PIN.
    const std::string root = logs_->path() + "/provider";
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    const std::string suffix = kv_test::RunSuffix() + "_p11list";
    const std::string env = p11test::ProviderHostEnv(root, suffix);
    const std::string name = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAE\xB9\xE5\x99\xA8";
    int status = -1;
    std::string out =
        Run(env + host + " --provider " + provider + " acquire '" + name + "' --new", &status);
    EXPECT_EQ(status, 0) << out;
    out = Run("echo " + pin + " | " + env + host + " --provider " + provider + " genkey '" + name +
                  "' signature --pin-stdin",
              &status);
    EXPECT_EQ(status, 0) << out;
    // The provider's PIN-cache mapping goes (its object folder is the
    // test's run folder; the name carries the test's suffix).
    {
        kv_test::EnvSnapshot saved;
        ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", suffix.c_str(), 1);
        LogPinMapping_Remove();
    }
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    rw_ = p11test::OpenRwSession();
    ASSERT_EQ(p11test::LoginUser(rw_), CKR_OK);
    const auto pri = Find(rw_, Labelled(CKO_PRIVATE_KEY, name));
    ASSERT_EQ(pri.size(), 1u);
    EXPECT_EQ(Attr(rw_, pri[0], CKA_ID), name + "#1");
    EXPECT_TRUE(SignsVerifiably(pri[0]));
    EXPECT_EQ(Find(rw_, Labelled(CKO_PRIVATE_KEY, "Normal")).size(), 1u);
}

}  // namespace
