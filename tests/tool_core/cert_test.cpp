// The certificate and public-key nodes, their store registration, the
// expiry reminders, the key-pair check and the certificate import: the
// window-free rules on their own, then over keys generated on simulated
// tokens through the build's SKF library (certificates made by OpenSSL).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/csp_provider.h"
#include "common/pk/x509.h"
#include "common/suite_settings.h"
#include "common/test_env.h"
#include "personalised_image.h"
#include "platform/cert_store.h"
#include "platform/clock.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "build_dir.h"
#include "scripted_window.h"
#include "set_up.h"
#include "test_certs.h"
#include "sim_process.h"
#include "tool/core/cert_obj.h"
#include "tool/core/client_log.h"
#include "tool/core/contain_obj.h"
#include "tool/core/device_list.h"
#include "tool/core/key_pair_check.h"

using namespace kv::tool;
using tool_test::Bytes;

namespace {

// The code the certificate key reader and the key-pair check give for any mismatch or malformed
// input in the cases below.
constexpr std::uint32_t kNteFail = 0x80090020;

// ---- rules without a token ----

TEST(CertRules, ExpiryReminders) {
    // A fixed now makes each notAfter an exact offset; h and d are an hour and a day in seconds.
    const std::int64_t now = 1709773323;
    const std::int64_t h = 3600, d = 86400;
    struct Case {
        std::int64_t notAfter;
        int id;
        std::int64_t days;
    } cases[] = {
        {now + 10 * d + 3 * h, 251, 11},
        {now + 1, 251, 1},
        {now + 89 * d + 23 * h, 251, 90},
        {now + 90 * d, 0, 0},
        {now + 400 * d, 0, 0},
        {now, 252, 0},
        {now - 5 * h, 252, 0},
        {now - d + 1, 252, 0},
        {now - 3 * d, 250, 3},
        {now - 3 * d - 5 * h, 250, 3},
    };
    // Traced from the table: 251 counts the days left, rounding up (10 d 3 h gives 11, one second
    // gives 1, 89 d 23 h gives 90). At 90 days or more there is no reminder. From now back to just
    // under a day ago the id is 252. A full day or more past gives 250 with the whole days past,
    // rounding down (3 d 5 h gives 3).
    for (const Case& c : cases) {
        SCOPED_TRACE(c.notAfter - now);
        const ExpiryReminder r = ExpiryFor(c.notAfter, now);
        EXPECT_EQ(r.stringId, c.id);
        // Id 0 carries no count and 252 is shown without one, so days is checked only for 250 and
        // 251.
        if (c.id != 0 && c.id != 252) {
            EXPECT_EQ(r.days, c.days);
        }
    }
}

TEST(CertRules, SerialTextAndFormat) {
    // Each byte becomes two upper-case hex digits, leading zeros kept: 01 AB 00 gives "01AB00".
    EXPECT_EQ(SerialText({0x01, 0xAB, 0x00}), "01AB00");
    std::string fe;
    for (int k = 0; k < 16; ++k) fe += "FE";
    EXPECT_EQ(SerialText(Bytes(16, 0xFE)), fe);
    // Longer serial numbers (20 bytes from OpenSSL's default) are shown whole.
    EXPECT_EQ(SerialText(Bytes(20, 0x11)), std::string(40, '1'));
    EXPECT_EQ(SerialText({}), "");
    EXPECT_EQ(FormatSerialDays("cert %s ends in %d days\n", "0A", 11), "cert 0A ends in 11 days\n");
    // Only one %s and one %d are filled: nothing else is read as a format.
    EXPECT_EQ(FormatSerialDays("%s %s %d %d %x", "S", 2), "S %s 2 %d %x");
}

// The block is 00 01, a run of 0xFF, a 00 separator and then the data. Nine 0xFF bytes pass, eight
// are refused. A 02 type byte, a missing separator, a bare header and an empty block are refused
// as well.
TEST(CertRules, PaddingType1Check) {
    struct Case {
        Bytes block;
        bool ok;
        std::size_t dataLen;
    } cases[] = {
        {[] {
             Bytes b = {0, 1};
             b.insert(b.end(), 9, 0xFF);
             b.push_back(0);
             b.push_back(0x42);
             return b;
         }(),
         true, 1},
        {[] {
             Bytes b = {0, 1};
             b.insert(b.end(), 8, 0xFF);
             b.push_back(0);
             b.push_back(0x42);
             return b;
         }(),
         false, 0},
        {[] {
             Bytes b = {0, 2};
             b.insert(b.end(), 9, 0xFF);
             b.push_back(0);
             b.push_back(0x42);
             return b;
         }(),
         false, 0},
        {[] {
             Bytes b = {0, 1};
             b.insert(b.end(), 20, 0xFF);
             return b;
         }(),
         false, 0},  // no separator
        {{0, 1}, false, 0},
        {{}, false, 0},
    };
    for (const Case& c : cases) {
        const std::uint8_t* data = nullptr;
        std::size_t n = 0;
        // A return of 0 means accepted; data and n then point at the bytes after the separator,
        // one byte (0x42) in the first case.
        EXPECT_EQ(keypair::CheckType1(c.block.data(), c.block.size(), &data, &n) == 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(n, c.dataLen);
        }
    }
}

TEST(CertRules, CertificateKeyIsReadThroughTheBoundedReader) {
    // Moduli of 128 and 256 bytes, so keys of 1024 and 2048 bits.
    const Bytes n1024(128, 0xC5), n2048(256, 0xC7);
    keypair::KeyRecord rec;
    ASSERT_EQ(
        keypair::CertKeyFromDer(tool_test::RsaCert(n1024, {0x01, 0x00, 0x01}).data(),
                                tool_test::RsaCert(n1024, {0x01, 0x00, 0x01}).size(), true, &rec),
        0u);
    EXPECT_EQ(rec.keyLen, 128u);
    EXPECT_EQ(Bytes(rec.key, rec.key + 128), n1024);
    // The exponent is kept as four big-endian bytes with zeros on the left: 01 00 01 becomes 00 01
    // 00 01, and 03 becomes 00 00 00 03.
    EXPECT_EQ(Bytes(rec.exponent, rec.exponent + 4), (Bytes{0, 1, 0, 1}));
    RSAPUBLICKEYBLOB blob;
    keypair::ToRsaBlob(rec, &blob);
    // BitLen is keyLen times eight: 128 bytes give 1024.
    EXPECT_EQ(blob.BitLen, 1024u);
    EXPECT_EQ(Bytes(blob.PublicExponent, blob.PublicExponent + 4),
              (Bytes{0, 1, 0, 1}));  // the certificate's own

    const Bytes c2048 = tool_test::RsaCert(n2048, {0x03});
    ASSERT_EQ(keypair::CertKeyFromDer(c2048.data(), c2048.size(), false, &rec), 0u);
    EXPECT_EQ(rec.keyLen, 256u);
    EXPECT_EQ(Bytes(rec.exponent, rec.exponent + 4), (Bytes{0, 0, 0, 3}));

    // Truncations of a good certificate, a 1536-bit key and a 5-byte
    // exponent are refused.
    for (std::size_t cut : {c2048.size() - 1, c2048.size() / 2, std::size_t(10), std::size_t(0)})
        EXPECT_EQ(keypair::CertKeyFromDer(c2048.data(), cut, false, &rec), kNteFail) << cut;
    // A 192-byte (1536-bit) modulus is neither of the two lengths accepted above.
    const Bytes c1536 = tool_test::RsaCert(Bytes(192, 0xC9), {0x01, 0x00, 0x01});
    EXPECT_EQ(keypair::CertKeyFromDer(c1536.data(), c1536.size(), true, &rec), kNteFail);
    // A five-byte exponent does not fit the four-byte exponent field, so the certificate is
    // refused.
    const Bytes bigE = tool_test::RsaCert(n1024, {0x01, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(keypair::CertKeyFromDer(bigE.data(), bigE.size(), true, &rec), kNteFail);
}

TEST(CertRules, CommonNamesAndThumbprint) {
    tool_test::CertFields fields;
    fields.subjectCn = "Zhang San 张三";
    fields.issuerCn = "Test Root";
    // The subject CN mixes Latin and Chinese text, so the check below shows that the UTF-8 name
    // comes back byte for byte.
    const Bytes der = tool_test::RsaCert(Bytes(128, 0xC5), {0x01, 0x00, 0x01}, fields);
    std::string s, i;
    ASSERT_TRUE(X509_CommonNames(der.data(), der.size(), &s, &i));
    EXPECT_EQ(s, fields.subjectCn);
    EXPECT_EQ(i, "Test Root");  // the issuer's O comes first; its CN is taken
    std::uint8_t sha[20];
    Bytes padded = der;
    padded.push_back(0);  // trailing bytes are not part of the certificate
    ASSERT_TRUE(X509_Sha1Thumbprint(padded.data(), padded.size(), sha));
    std::uint8_t again[20];
    ASSERT_TRUE(X509_Sha1Thumbprint(der.data(), der.size(), again));
    EXPECT_EQ(Bytes(sha, sha + 20), Bytes(again, again + 20));
    // One byte short of the encoded certificate is refused, both here and for the names read from
    // only five bytes.
    EXPECT_FALSE(X509_Sha1Thumbprint(der.data(), der.size() - 1, sha));
    EXPECT_FALSE(X509_CommonNames(der.data(), 5, &s, &i));
}

class StoreTest : public CommonEnv {
protected:
    // XDG_DATA_HOME is pointed under the test's own root, so the store the test fills belongs to
    // this test alone.
    void SetUp() override {
        CommonEnv::SetUp();
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    }
};

TEST_F(StoreTest, StartUpCleanUpTakesAtMost256PerRun) {
    kv::plat::CertStore store;
    kv::plat::CertKeyProvInfo ours{"con", "brenvo for kalvio csp v1.1.0", 1, 0, 1};
    kv::plat::CertKeyProvInfo other{"con", "Another Provider", 1, 0, 1};
    // 300 certificates carry the tool's provider property, one carries another provider's and one
    // carries none. Only the first group is the tool's to remove.
    for (int k = 0; k < 300; ++k) {
        const Bytes der = tool_test::RsaCert(
            Bytes(128, 0xC5), {0x01, 0x00, 0x01},
            {"n" + std::to_string(k), "ca", {std::uint8_t(k >> 8), std::uint8_t(k)}});
        ASSERT_TRUE(store.AddReplace(der.data(), der.size(), &ours));
    }
    const Bytes foreign = tool_test::RsaCert(Bytes(128, 0xC3), {0x01, 0x00, 0x01});
    ASSERT_TRUE(store.AddReplace(foreign.data(), foreign.size(), &other));
    const Bytes bare = tool_test::RsaCert(Bytes(128, 0xC1), {0x01, 0x00, 0x01});
    ASSERT_TRUE(store.AddReplace(bare.data(), bare.size(), nullptr));

    DebugCapture debug;
    // One run stops at 256 removals: 302 entries minus 256 leaves 46. The next run takes the other
    // 44, leaving the foreign and the bare entries, and a third run finds nothing.
    EXPECT_EQ(RemoveRegisteredCerts(store), 256u);
    EXPECT_EQ(store.List().size(), 46u);
    EXPECT_EQ(RemoveRegisteredCerts(store), 44u);
    EXPECT_EQ(store.List().size(), 2u);
    EXPECT_TRUE(store.Find(foreign.data(), foreign.size()).has_value());
    EXPECT_TRUE(store.Find(bare.data(), bare.size()).has_value());
    // The entry without a property makes the property lookup fail, and that failure is written to
    // the debug output captured above.
    EXPECT_NE(DebugCapture::Text().find("CertGetCertificateContextProperty fail"),
              std::string::npos);
    EXPECT_EQ(RemoveRegisteredCerts(store), 0u);
}

// ---- over the simulated token ----

// Counting wrappers of the private-key commands, and a simulator fault
// before the RSA decryption when asked.
struct Calls {
    // The wrappers are plain functions placed in table slots, so their state lives in static
    // members. real is the table they forward to, and Wrap sets it.
    static inline const SKFFunctionList* real = nullptr;
    // Counts every private-key command that passes through the wrappers; tests reset it before
    // each case they measure.
    static inline std::atomic<int> privateOps{0};
    // When set, RsaDec power-cycles this simulated token before forwarding, so the decryption
    // meets a token that has lost its verified PIN.
    static inline const kv::sim::SimProcess* faultSim = nullptr;
    static inline std::string faultSerial;

    static ULONG RsaSign(HCONTAINER c, BYTE* d, ULONG n, BYTE* s, ULONG* sl) {
        ++privateOps;
        return KV_SKF_CALL(real, SKF_RSASignData, c, d, n, s, sl);
    }
    static ULONG EccSign(HCONTAINER c, BYTE* d, ULONG n, ECCSIGNATUREBLOB* s) {
        ++privateOps;
        return KV_SKF_CALL(real, SKF_ECCSignData, c, d, n, s);
    }
    static ULONG RsaDec(HCONTAINER c, BYTE* in, ULONG n, BYTE* out, ULONG* ol) {
        ++privateOps;
        // The fault must come before the real call, so that it is the decryption itself that
        // fails.
        if (faultSim != nullptr) faultSim->control(faultSerial, "power-cycle");
        return KV_SKF_CALL(real, SKF_RSADecrypt, c, in, n, out, ol);
    }
    static ULONG EccDec(HCONTAINER c, ECCCIPHERBLOB* in, BYTE* out, ULONG* ol) {
        ++privateOps;
        return KV_SKF_CALL(real, SKF_ECCDecrypt, c, in, out, ol);
    }
    static SKFFunctionList Wrap(const SKFFunctionList* list) {
        real = list;
        // The whole table is copied, so every other slot still reaches the library; only the four
        // private-key slots are swapped. real keeps a pointer to list, so list must outlive the
        // copy's use.
        SKFFunctionList w = *list;
        w.slot[kv::skf::slot::SKF_RSASignData] = reinterpret_cast<void*>(&RsaSign);
        w.slot[kv::skf::slot::SKF_ECCSignData] = reinterpret_cast<void*>(&EccSign);
        w.slot[kv::skf::slot::SKF_RSADecrypt] = reinterpret_cast<void*>(&RsaDec);
        w.slot[kv::skf::slot::SKF_ECCDecrypt] = reinterpret_cast<void*>(&EccDec);
        return w;
    }
};

class CertSimTest : public CommonEnv {
protected:
    static void SetUpTestSuite() {
        // The binding is done once for the suite. A failure is kept as a message in error_, and
        // each test's SetUp then fails on it instead of running against an unbound table.
        error_ = kv_test::SetUpSteps([] {
            // The wait-scale variable is set with overwrite 0, so a value already in the
            // environment wins.
            const std::string dir = kv_test::BuildPath("lib");
            ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
            if (const int rc = GetSKFFunctionList(&list_, dir); rc != 0) {
                // Reset on failure, so the suite's tear-down releases no half-filled table.
                list_ = nullptr;
                return "cannot bind the SKF library in " + dir + ": " + std::to_string(rc);
            }
            // The set-up generates keys through names the tool does not bind.
            kv::skf::BindSlots(full_, kv::plat::LoadLibraryFile(kv_test::SkfLibraryPath()),
                               kv::skf::Binder::Pkcs11);
            return std::string();
        });
    }
    static void TearDownTestSuite() {
        // Undoes both bindings: the tool's table and the fuller set-up table.
        ReleaseSKFFunctionList(list_);
        list_ = nullptr;
        kv::skf::Unbind(full_);
    }
    void SetUp() override {
        CommonEnv::SetUp();
        ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", suffix_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        LogInit(4, "CLIENT", (logDir_ / "Tovren_Kalvio_DIzoRido").c_str());
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        // wrapped_ is rebuilt from list_ for each test, and the counter and fault are cleared, so
        // nothing carries over from an earlier test.
        wrapped_ = Calls::Wrap(list_);
        Calls::privateOps = 0;
        Calls::faultSim = nullptr;
    }
    void TearDown() override {
        // Cleared again here, so a test that stops early while the fault is armed cannot
        // power-cycle a token in a later test.
        Calls::faultSim = nullptr;
        LogInit(1, "", "");
        CommonEnv::TearDown();
    }

    // A token as its maker hands it out; version 03 01 00 00 signs through
    // the ordinary entries, 03 01 80 00 (firmware major not 0) in raw mode.
    void ServeFresh(const std::string& serial, std::array<uint8_t, 4> version) {
        // The token is created, then served, then its directory is exported. Only after all three
        // can the library find it.
        ASSERT_EQ(sim_.createPersonalised(
                      {{serial, kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid, version,
                        "4B56544F4F4C3032"}}),
                  "");
        ASSERT_EQ(sim_.serve({serial}), "");
        sim_.exportTokenDir();
        // Kept for Open and for the power-cycle fault, which address the token by serial.
        serial_ = serial;
    }

    // Direct SKF session on the token's application with the user PIN.
    struct Session {
        const SKFFunctionList* list;
        DEVHANDLE dev = nullptr;
        HAPPLICATION app = nullptr;
        // Closes the application before the device, the reverse of the order they were opened in.
        // A null handle from a failed open is skipped.
        ~Session() {
            if (app != nullptr) KV_SKF_CLOSE(list, SKF_CloseApplication, app);
            if (dev != nullptr) KV_SKF_CLOSE(list, SKF_DisConnectDev, dev);
        }
    };
    std::unique_ptr<Session> Open() {
        auto s = std::make_unique<Session>();
        s->list = full();
        // The SKF calls take writable char pointers, so the serial, the application name and the
        // PIN are passed through local copies.
        std::string serial = serial_;
        // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value.
        EXPECT_EQ(KV_SKF_CALL(full(), SKF_ConnectDev, serial.data(), &s->dev), SAR_OK);
        char name[64] = "REVA-Zuzivezudiz";
        EXPECT_EQ(KV_SKF_CALL(full(), SKF_OpenApplication, s->dev, name, &s->app), SAR_OK);
        std::string pin = SuiteSettings_Get().factoryUserPin;
        ULONG retries = 0;
        EXPECT_EQ(KV_SKF_CALL(full(), SKF_VerifyPIN, s->app, 1u, pin.data(), &retries), SAR_OK);
        return s;
    }

    struct Pair {
        Bytes n, e;  // RSA
        Bytes xy;    // SM2
        Bytes Cert(const tool_test::CertFields& c = {}) const {
            // An empty xy marks an RSA pair; otherwise the SM2 point is certified.
            return xy.empty() ? tool_test::RsaCert(n, e, c) : tool_test::Sm2Cert(xy, c);
        }
    };
    // Creates the container (when new) and generates a pair in it:
    // bits 1024/2048 RSA, 0 SM2.
    Pair Generate(const char* container, int bits, bool signature) {
        auto s = Open();
        HCONTAINER con = nullptr;
        char name[64] = {};
        std::snprintf(name, sizeof name, "%s", container);
        // Opening first lets a second Generate on the same name add the other pair to the
        // container that already exists.
        if (KV_SKF_CALL(full(), SKF_OpenContainer, s->app, name, &con) != SAR_OK) {
            EXPECT_EQ(KV_SKF_CALL(full(), SKF_CreateContainer, s->app, name, &con), SAR_OK);
        }
        Pair p;
        if (bits != 0) {
            RSAPUBLICKEYBLOB blob{};
            // The bit count and the exchange flag share one argument: 1024 alone asks for a
            // signature pair, 1024 with the flag for an exchange pair.
            const ULONG arg =
                static_cast<ULONG>(bits) | (signature ? 0u : SKF_RSA_EXCHANGE_PAIR_FLAG);
            EXPECT_EQ(KV_SKF_CALL(full(), SKF_GenRSAKeyPair, con, arg, &blob), SAR_OK);
            // Modulus is a 256-byte field with the value at its end, so a 1024-bit key takes the
            // last 128 bytes.
            p.n.assign(blob.Modulus + 256 - bits / 8, blob.Modulus + 256);
            std::size_t z = 0;
            while (z < 3 && blob.PublicExponent[z] == 0) ++z;
            // At most three leading zero bytes are dropped: 00 01 00 01 becomes 01 00 01, the form
            // RsaCert is given elsewhere.
            p.e.assign(blob.PublicExponent + z, blob.PublicExponent + 4);
        } else {
            ECCPUBLICKEYBLOB blob{};
            EXPECT_EQ(KV_SKF_CALL(full(), SKF_GenECCKeyPair, con, signature ? SGD_SM2_1 : SGD_SM2_3,
                                  &blob),
                      SAR_OK);
            // Each coordinate field is 64 bytes with the 32-byte SM2 value in its second half; xy
            // is X followed by Y, 64 bytes in all.
            p.xy.assign(blob.XCoordinate + 32, blob.XCoordinate + 64);
            p.xy.insert(p.xy.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
        }
        KV_SKF_CLOSE(full(), SKF_CloseContainer, con);
        return p;
    }
    void PutCert(const char* container, bool signature, const Bytes& der) {
        auto s = Open();
        HCONTAINER con = nullptr;
        char name[64] = {};
        std::snprintf(name, sizeof name, "%s", container);
        ASSERT_EQ(KV_SKF_CALL(full(), SKF_OpenContainer, s->app, name, &con), SAR_OK);
        // The import takes a writable pointer, so a copy of the certificate is passed.
        Bytes copy = der;
        ASSERT_EQ(KV_SKF_CALL(full(), SKF_ImportCertificate, con, signature ? TRUE : FALSE,
                              copy.data(), static_cast<ULONG>(copy.size())),
                  SAR_OK);
        KV_SKF_CLOSE(full(), SKF_CloseContainer, con);
    }

    std::unique_ptr<DeviceList> ReadAll() {
        // The list is given wrapped_, so every private-key command the tool itself sends passes
        // the counting wrappers.
        auto devices = std::make_unique<DeviceList>(&wnd_, &wrapped_);
        EXPECT_EQ(devices->EnumDev(), SAR_OK);
        EXPECT_EQ(devices->Count(), 1u);
        return devices;
    }
    CContainObj* Container(DeviceList& d, const std::string& name) {
        // Each test serves one token with one application, so device 0 and application 0 are the
        // only ones.
        CApplicationObj* app = d.At(0)->App(0);
        for (std::size_t i = 0; i < app->ContainerCount(); ++i)
            if (app->Container(i)->Name() == name) return app->Container(i);
        return nullptr;
    }
    // The container opened again after the PIN, as the import does
    // before its check (reading the PIN state closes container handles).
    std::int64_t Reopen(CContainObj* c) {
        // The PIN is queued in the scripted window for the prompt that VerifyAndReopen answers.
        wnd_.pins = {SuiteSettings_Get().factoryUserPin};
        return c->VerifyAndReopen();
    }
    // A fresh CertStore each time, so the list reflects the store as it is now.
    std::vector<kv::plat::CertStoreEntry> Store() { return kv::plat::CertStore().List(); }
    std::string Log() {
        std::string all;
        // All files are joined, because the log file's name depends on the clock.
        for (const std::string& f : FilesIn(logDir_)) all += ReadFile(logDir_ / f);
        return all;
    }
    std::string WriteCertFile(const std::string& name, const Bytes& der) {
        const std::string p = (root_ / name).string();
        WriteFile(p, std::string(der.begin(), der.end()));
        return p;
    }

    // full_ also binds names that only the set-up uses; the tests' own sessions go through it,
    // while the tool sees list_ through wrapped_.
    static const SKFFunctionList* full() { return &full_; }
    static inline SKFFunctionList* list_ = nullptr;
    static inline SKFFunctionList full_{};
    static inline std::string error_;
    SKFFunctionList wrapped_{};
    kv::sim::SimProcess sim_;
    std::string serial_;
    ScriptedWindow wnd_;
};

TEST_F(CertSimTest, TreeTextsStoreAndExpiry) {
    ASSERT_NO_FATAL_FAILURE(ServeFresh("KVCERT01", {0x03, 0x01, 0x00, 0x00}));
    const Pair sign = Generate("RSA1", 1024, true);
    const Pair enc = Generate("RSA1", 1024, false);
    const Pair one = Generate("ONE", 2048, true);
    const Pair sm2 = Generate("SM2C", 0, true);
    const std::int64_t now = 1709773323;
    // The wall clock equals now, so the offsets behave as in CertRules: "soon" gives 11 days,
    // "gone" expired 3 days ago, the SM2 one (5 hours past) expires today, and "later" (400 days)
    // gives no line.
    kv::plat::SetWallTimeSource([] { return kv::plat::WallTime{1709773323, 0}; });
    tool_test::CertFields soon{
        "Signer", "CA", {0x0A, 0x0B}, now - 86400, now + 10 * 86400 + 3 * 3600};
    tool_test::CertFields later{"Encrypter", "CA", {0x0C}, now - 86400, now + 400 * 86400};
    tool_test::CertFields gone{"Old One", "CA", Bytes(20, 0x11), now - 86400 * 10, now - 3 * 86400};
    tool_test::CertFields sm2Fields{"SM2 User", "CA", {0x5E}, now - 86400, now - 5 * 3600};
    PutCert("RSA1", true, sign.Cert(soon));
    PutCert("RSA1", false, enc.Cert(later));
    PutCert("ONE", true, one.Cert(gone));
    PutCert("SM2C", true, sm2.Cert(sm2Fields));

    auto devices = ReadAll();
    devices->BuildTree(wnd_);
    const TreeItem rsa1 = wnd_.Find("RSA1");
    ASSERT_NE(rsa1, 0u);
    // Under each container the encryption key comes before the signature key, and each certificate
    // follows the key it certifies.
    EXPECT_EQ(
        wnd_.Children(rsa1),
        (std::vector<std::string>{"RSA Encryption Key (128 Byte)", "Encrypter (Encryption Cert)",
                                  "RSA Signature Key (128 Byte)", "Signer (Signature Cert)"}));
    EXPECT_EQ(
        wnd_.Children(wnd_.Find("ONE")),
        (std::vector<std::string>{"RSA Signature Key (256 Byte)", "Old One (Signature Cert)"}));
    EXPECT_EQ(
        wnd_.Children(wnd_.Find("SM2C")),
        (std::vector<std::string>{"SM2 Signature Key (32 Byte)", "SM2 User (Signature Cert)"}));
    // Handles are one more than their index in items, hence the minus one.
    EXPECT_TRUE(wnd_.items.at(rsa1 - 1).expanded);
    EXPECT_EQ(wnd_.items.at(wnd_.Find("Signer (Signature Cert)") - 1).image, kImageCert);
    EXPECT_EQ(wnd_.items.at(wnd_.Find("RSA Signature Key (128 Byte)") - 1).image, kImagePublicKey);

    // Expiry lines: 10 days 3 hours -> 11; the 20-byte serial shown whole.
    std::vector<std::string> lines = wnd_.expiry;
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Certificate 0A0B expires in 11 days\n",
                         "Certificate " + std::string(40, '1') + " expired 3 days ago\n",
                         "Certificate 5E expires today\n"}));

    // The store: RSA certificates with the provider's property; the
    // signature certificate alone in its container as an exchange key; no SM2.
    auto keySpecOf = [&](const Bytes& der) -> int {
        auto e = kv::plat::CertStore().Find(der.data(), der.size());
        if (!e || !e->keyProv) return -1;
        EXPECT_EQ(e->keyProv->providerName, kv::kCspProviderName);
        EXPECT_EQ(e->keyProv->provType, 1u);
        return static_cast<int>(e->keyProv->keySpec);
    };
    // Four certificates but three entries: the SM2 one is not registered.
    EXPECT_EQ(Store().size(), 3u);
    CContainObj* c = Container(*devices, "RSA1");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->SignCert(), nullptr);
    // A signature certificate with an encryption certificate beside it gets key spec 2; the
    // encryption certificate, and the signature certificate alone in ONE, get 1.
    EXPECT_EQ(keySpecOf(c->SignCert()->Der()), 2);
    EXPECT_EQ(keySpecOf(c->EncCert()->Der()), 1);
    EXPECT_EQ(keySpecOf(Container(*devices, "ONE")->SignCert()->Der()), 1);
    EXPECT_EQ(keySpecOf(Container(*devices, "SM2C")->SignCert()->Der()), -1);
    const auto stored = Store();

    // A refresh removes and adds them again; the end of the tool removes them.
    devices->DelAllDev();
    // DelAllDev removes the entries, EnumDev registers them again, and destroying the list removes
    // them for good.
    EXPECT_TRUE(Store().empty());
    ASSERT_EQ(devices->EnumDev(), SAR_OK);
    EXPECT_EQ(Store().size(), 3u);
    devices.reset();
    EXPECT_TRUE(Store().empty());
}

TEST_F(CertSimTest, KeyPairCheckOverGeneratedKeys) {
    ASSERT_NO_FATAL_FAILURE(ServeFresh("KVCERT02", {0x03, 0x01, 0x00, 0x00}));
    const Pair r1s = Generate("R1", 1024, true);
    const Pair r1e = Generate("R1", 1024, false);
    const Pair r2s = Generate("R2", 2048, true);
    const Pair r2e = Generate("R2", 2048, false);
    const Pair s2s = Generate("S2", 0, true);
    const Pair s2e = Generate("S2", 0, false);
    auto devices = ReadAll();
    CContainObj* r1 = Container(*devices, "R1");
    CContainObj* r2 = Container(*devices, "R2");
    CContainObj* s2 = Container(*devices, "S2");
    ASSERT_TRUE(r1 && r2 && s2);

    Pair otherExp = r1s;
    otherExp.e = {0x03};
    const Bytes truncated = [&] {
        Bytes b = r1s.Cert();
        b.resize(b.size() - 7);
        return b;
    }();
    struct Case {
        const char* what;
        CContainObj* con;
        bool signature;
        Bytes cert;
        std::int64_t result;
        bool privateOp;  // a private-key command reaches the token
    } cases[] = {
        {"RSA-1024 signature", r1, true, r1s.Cert(), 0, true},
        {"RSA-1024 encryption", r1, false, r1e.Cert(), 0, true},
        {"RSA-2048 signature", r2, true, r2s.Cert(), 0, true},
        {"RSA-2048 encryption", r2, false, r2e.Cert(), 0, true},
        {"SM2 signature", s2, true, s2s.Cert(), 0, true},
        {"SM2 encryption", s2, false, s2e.Cert(), 0, true},
        {"another key pair's certificate", r1, true, tool_test::OtherRsaCert(1024), kNteFail,
         false},
        {"the encryption certificate for the signature pair", r1, true, r1e.Cert(), kNteFail,
         false},
        {"SM2 certificate in an RSA container", r1, true, s2s.Cert(), kNteFail, false},
        {"the container's modulus with another exponent", r1, true, otherExp.Cert(), kNteFail,
         false},
        {"truncated certificate", r1, true, truncated, kNteFail, false},
        {"no certificate", r1, true, Bytes(300, 0x30), kNteFail, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reopened before every case, because each check needs the container open after a verified
        // PIN.
        ASSERT_EQ(Reopen(c.con), 0);
        Calls::privateOps = 0;
        // A mismatch is found before any private-key command, so only matching pairs reach the
        // token; the exponent is compared as well as the modulus.
        EXPECT_EQ(c.con->CheckKeyPair(c.signature, c.cert.data(), c.cert.size(), false), c.result);
        EXPECT_EQ(Calls::privateOps > 0, c.privateOp);
    }

    // A decryption that fails on the token is no match: the token loses
    // its power (and the verified PIN) just before it.
    Calls::faultSim = &sim_;
    // The power cycle drops the verified PIN, so the decryption fails and the pair counts as no
    // match; without the fault, the same check passes.
    Calls::faultSerial = serial_;
    const Bytes encCert = r1e.Cert();
    ASSERT_EQ(Reopen(r1), 0);
    EXPECT_EQ(r1->CheckKeyPair(false, encCert.data(), encCert.size(), false), kNteFail);
    Calls::faultSim = nullptr;
    ASSERT_EQ(Reopen(r1), 0);
    EXPECT_EQ(r1->CheckKeyPair(false, encCert.data(), encCert.size(), false), 0);

    // With the PIN prompt: cancelled -> -1; the button shows 261 or 262.
    EXPECT_EQ(r1->CheckKeyPair(true, encCert.data(), encCert.size(), true), -1);
    // The signature certificate is written to the token and the list refreshed, so the certificate
    // has a node to click.
    PutCert("R1", true, r1s.Cert());
    devices->DelAllDev();
    ASSERT_EQ(devices->EnumDev(), SAR_OK);
    r1 = Container(*devices, "R1");
    ASSERT_NE(r1->SignCert(), nullptr);
    wnd_.pins = {SuiteSettings_Get().factoryUserPin};
    r1->SignCert()->ButtonClick(IDC_NODE_ACTION);
    // 261 is the message for a matching pair; the cancelled second prompt shows no message at all.
    EXPECT_EQ(wnd_.messages, std::vector<int>{261});
    wnd_.messages.clear();
    r1->SignCert()->ButtonClick(IDC_NODE_ACTION);  // cancelled prompt: no message
    EXPECT_TRUE(wnd_.messages.empty());
    // The PIN typed into the prompt must not appear in any log file.
    EXPECT_EQ(Log().find(SuiteSettings_Get().factoryUserPin), std::string::npos);
}

// The library answers a signature-certificate request of a container
// without one with the exchange certificate: the tree still shows each
// certificate once, under the key it certifies, with one expiry line, one
// store entry, and "Verify Cert Key" matching.
TEST_F(CertSimTest, EachCertificateOnceUnderItsKey) {
    ASSERT_NO_FATAL_FAILURE(ServeFresh("KVCERT05", {0x03, 0x01, 0x00, 0x00}));
    Generate("BOTH", 1024, true);
    const Pair enc = Generate("BOTH", 1024, false);
    const std::int64_t now = 1709773323;
    kv::plat::SetWallTimeSource([] { return kv::plat::WallTime{1709773323, 0}; });
    const tool_test::CertFields soon{
        "Enc One", "CA", {0x0E, 0x01}, now - 86400, now + 5 * 86400 + 3 * 3600};
    auto devices = ReadAll();
    CContainObj* both = Container(*devices, "BOTH");
    ASSERT_TRUE(both != nullptr && both->EncKey() != nullptr && both->SignKey() != nullptr);

    // The certificate imported onto the encryption key through the tool.
    wnd_.pins = {SuiteSettings_Get().factoryUserPin};
    wnd_.certFiles = {WriteCertFile("enc.cer", enc.Cert(soon))};
    // The import button on the encryption key; 285 is the message for a successful import.
    both->EncKey()->ButtonClick(IDC_NODE_ACTION2);
    ASSERT_EQ(wnd_.messages, std::vector<int>{285});
    wnd_.messages.clear();
    devices->DelAllDev();
    wnd_.expiry.clear();
    ASSERT_EQ(devices->EnumDev(), SAR_OK);
    devices->BuildTree(wnd_);
    EXPECT_EQ(
        wnd_.Children(wnd_.Find("BOTH")),
        (std::vector<std::string>{"RSA Encryption Key (128 Byte)", "Enc One (Encryption Cert)",
                                  "RSA Signature Key (128 Byte)"}));
    // 5 days 3 hours left rounds up to 6.
    EXPECT_EQ(wnd_.expiry, std::vector<std::string>{"Certificate 0E01 expires in 6 days\n"});
    both = Container(*devices, "BOTH");
    ASSERT_NE(both->EncCert(), nullptr);
    // Even though the library answers the signature request with this certificate, it is shown
    // only under the encryption key.
    EXPECT_EQ(both->SignCert(), nullptr);
    EXPECT_EQ(Store().size(), 1u);
    const auto stored =
        kv::plat::CertStore().Find(both->EncCert()->Der().data(), both->EncCert()->Der().size());
    ASSERT_TRUE(stored && stored->keyProv);
    EXPECT_EQ(stored->keyProv->keySpec, 1u);
    wnd_.pins = {SuiteSettings_Get().factoryUserPin};
    both->EncCert()->ButtonClick(IDC_NODE_ACTION);  // "Verify Cert Key"
    EXPECT_EQ(wnd_.messages, std::vector<int>{261});
}

TEST_F(CertSimTest, RawSignTokenMatchesOnTheComparisonOnly) {
    // Version byte 0x80 makes the firmware major non-zero, so the token signs in raw mode, as
    // RawSignMode 2 below shows.
    ASSERT_NO_FATAL_FAILURE(ServeFresh("KVCERT03", {0x03, 0x01, 0x80, 0x00}));
    const Pair s = Generate("RAW", 1024, true);
    auto devices = ReadAll();
    ASSERT_EQ(devices->At(0)->RawSignMode(), 2);
    CContainObj* c = Container(*devices, "RAW");
    ASSERT_NE(c, nullptr);
    const Bytes good = s.Cert();
    ASSERT_EQ(Reopen(c), 0);
    // In raw mode the match rests on comparing public keys alone, so no private-key command is
    // counted.
    EXPECT_EQ(c->CheckKeyPair(true, good.data(), good.size(), false), 0);
    EXPECT_EQ(Calls::privateOps, 0);
    // An empty raw-sign slot is no match when the keys differ.
    const Bytes other = tool_test::OtherRsaCert(1024);
    ASSERT_EQ(Reopen(c), 0);
    EXPECT_EQ(c->CheckKeyPair(true, other.data(), other.size(), false), kNteFail);
}

TEST_F(CertSimTest, ImportFromFile) {
    ASSERT_NO_FATAL_FAILURE(ServeFresh("KVCERT04", {0x03, 0x01, 0x00, 0x00}));
    const Pair s = Generate("IMP", 1024, true);
    const Pair e = Generate("IMP", 1024, false);
    const Pair only = Generate("SOLO", 1024, true);  // one (signature) key
    auto devices = ReadAll();
    CContainObj* c = Container(*devices, "IMP");
    ASSERT_TRUE(c != nullptr && c->SignKey() != nullptr && c->EncKey() != nullptr);
    EXPECT_EQ(c->SignCert(), nullptr);
    const std::string pin = SuiteSettings_Get().factoryUserPin;

    // Cancelled PIN prompt, cancelled file dialog: nothing.
    c->SignKey()->ButtonClick(IDC_NODE_ACTION2);
    wnd_.pins = {pin};
    c->SignKey()->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_TRUE(wnd_.messages.empty());

    struct Case {
        const char* what;
        Bytes file;
        int message;
        bool privateOp;
    } cases[] = {
        {"mismatching", tool_test::OtherRsaCert(1024), 262, false},
        {"malformed", Bytes(700, 0x5A), 262, false},
        {"empty", Bytes(), 0, false},
        {"larger than 4096 bytes", Bytes(5000, 0x30), 0, false},
        {"matching", s.Cert(), 285, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        wnd_.messages.clear();
        wnd_.pins = {pin};
        wnd_.certFiles = {WriteCertFile("import.cer", k.file)};
        Calls::privateOps = 0;
        c = Container(*devices, "IMP");
        c->SignKey()->ButtonClick(IDC_NODE_ACTION2);
        EXPECT_EQ(wnd_.messages, k.message != 0 ? std::vector<int>{k.message} : std::vector<int>{});
        EXPECT_EQ(Calls::privateOps > 0, k.privateOp);
    }
    // Only the matching file went as far as the import.
    EXPECT_EQ(wnd_.certImports, 1);
    // A folder or a pipe is no certificate file.
    wnd_.messages.clear();
    wnd_.pins = {pin};
    // The test's root directory is given as the file, and it is refused without a message.
    wnd_.certFiles = {root_.string()};
    c->SignKey()->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_TRUE(wnd_.messages.empty());

    // The refresh shows the new node; the certificate went in as the signature one.
    devices->DelAllDev();
    ASSERT_EQ(devices->EnumDev(), SAR_OK);
    c = Container(*devices, "IMP");
    ASSERT_NE(c->SignCert(), nullptr);
    // "Tool Test" is the subject RsaCert uses when no fields are given, so this is the certificate
    // imported above.
    EXPECT_EQ(c->SignCert()->SubjectCn(), "Tool Test");
    EXPECT_EQ(c->EncCert(), nullptr);
    (void)e;

    // A container with one public key takes the certificate with the
    // signature flag FALSE.
    CContainObj* solo = Container(*devices, "SOLO");
    ASSERT_TRUE(solo != nullptr && solo->SignKey() != nullptr && solo->EncKey() == nullptr);
    wnd_.messages.clear();
    wnd_.pins = {pin};
    wnd_.certFiles = {WriteCertFile("solo.cer", only.Cert())};
    // SOLO holds one key, so the import passes the signature flag FALSE; the export below with
    // FALSE confirms where it was stored.
    solo->SignKey()->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_EQ(wnd_.messages, std::vector<int>{285});
    devices->DelAllDev();
    ASSERT_EQ(devices->EnumDev(), SAR_OK);
    // The token holds it as the encryption certificate; the tree shows it once.
    {
        auto session = Open();
        HCONTAINER con = nullptr;
        char name[64] = "SOLO";
        ASSERT_EQ(KV_SKF_CALL(full(), SKF_OpenContainer, session->app, name, &con), SAR_OK);
        std::vector<std::uint8_t> buf(2048);
        ULONG n = 2048;
        EXPECT_EQ(KV_SKF_CALL(full(), SKF_ExportCertificate, con, FALSE, buf.data(), &n), SAR_OK);
        KV_SKF_CLOSE(full(), SKF_CloseContainer, con);
    }
    solo = Container(*devices, "SOLO");
    // However the library answers, the certificate appears under exactly one node.
    EXPECT_EQ((solo->EncCert() != nullptr ? 1 : 0) + (solo->SignCert() != nullptr ? 1 : 0), 1);
}

}  // namespace
