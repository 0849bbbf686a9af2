// The device layer against simulated tokens through the build's SKF library
// (libTovren_Kalvio_RIRUV.so). Every step must succeed: a step the SKF
// library refuses fails the test with the step's text and code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/prov_context.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/lib_trace.h"
#include "common/pk/rsa_pri_der.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "ossl_certs.h"
#include "ossl_keys.h"
#include "platform/cert_store.h"
#include "platform/files.h"
#include "build_dir.h"
#include "run_names.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace csp_test {
namespace {

namespace fs = std::filesystem;

// Name of the single application that a token in one-application mode is opened under;
// OPEN_CONTEXT opens it rather than creating one, and logs in with the settings' factory user PIN
// instead of the PIN it sets on created applications.
constexpr const char* kOneAppName = "REVA-Zuzivezudiz";

// Each test serves its own simulated tokens through Serve, works in a private temporary folder
// with its own environment, and keeps its contexts in opened_ so that TearDown can close whatever
// a failed assertion left open.
class SimCsp : public ::testing::Test {
protected:
    // Binds the SKF library once for the whole suite; a failure is stored in error_ instead of
    // asserted, so that every test's SetUp reports it.
    static void SetUpTestSuite() {
        const std::string lib = kv_test::SkfLibraryPath();
        ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
        const int rc = LoadSKFFunctionListFile(lib.c_str());
        // A non-zero return makes error_ non-empty, which is what SetUp's assertion looks for.
        if (rc != 0) error_ = "cannot bind " + lib + ": " + std::to_string(rc);
    }
    // The SKF library stays loaded until the process ends, as in the
    // provider (unloaded only at its own detach).
    static void TearDownTestSuite() {}

    // The environment snapshot is taken before any setenv below, so resetting env_ in TearDown
    // puts the caller's values back.
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        env_ = std::make_unique<kv_test::EnvSnapshot>();
        dir_ = std::make_unique<kv_test::TempFolder>("kv-csp-sim");
        root_ = dir_->path();
        // Log, runtime and data directories are made before the variables point at them, so the
        // library and simulator write inside this test's folder and never into a shared location.
        for (const char* d : {"logs", "run", "data"}) fs::create_directories(root_ / d);
        ::setenv("KVSOFT_LOG_DIR", (root_ / "logs").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        // Trace output goes to the provider's trace path for the test; TearDown clears it with
        // nullptr.
        LibTraceSetPath(LIBTRACE_CSP_PATH);
    }
    // The order matters: handles are closed while the simulated tokens are still served, the
    // simulator is stopped next, and the folder and environment are released last, after nothing
    // writes into them.
    void TearDown() override {
        for (auto& c : opened_) Close(c);
        opened_.clear();
        sim_.stop();
        LibTraceSetPath(nullptr);
        dir_.reset();
        env_.reset();
    }

    // Personalised tokens: (serial, multi-application mode, kind 2).
    struct TokenCase {
        std::string serial;
        // Selects AppMode::Multi in Serve, and in OPEN_CONTEXT device authentication plus the
        // creation of application CSPAPP.
        bool multi;
        // Chooses which of two 4-byte setup arrays the token gets; they differ only in their third
        // byte.
        bool kind2;
    };
    // Builds one setup per case, each with the CD-ROM and HID interface flags, starts the
    // personalised tokens and sets each button to press itself. Its ASSERT_EQ returns only from
    // Serve, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Serve(const std::vector<TokenCase>& tokenCases) {
        std::vector<kv::sim::TokenSetup> setups;
        for (const auto& s : tokenCases)
            setups.push_back({s.serial, s.multi ? kv::sim::AppMode::Multi : kv::sim::AppMode::One,
                              kv::sim::kIfCdrom | kv::sim::kIfHid,
                              s.kind2 ? std::array<uint8_t, 4>{0x03, 0x01, 0x80, 0x00}
                                      : std::array<uint8_t, 4>{0x03, 0x01, 0x00, 0x00}});
        ASSERT_EQ(sim_.startPersonalised(setups), "");
        // The token directory is exported before any test step reaches the tokens through the SKF
        // library.
        sim_.exportTokenDir();
        // With auto-press, operations that wait for the button go on without a person;
        // KeyOperations switches one token to auto-refuse and back.
        for (const auto& s : tokenCases) sim_.control(s.serial, "button auto-press");
    }

    // An application of a token with the user PIN verified and a
    // container: the context record the provider would hold.
    struct Ctx {
        // Value-initialised so that Close skips handles that were never opened.
        CspContainerInfo info{};
    };
    // Closes in the reverse order of opening (container, application, device) and nulls the
    // handles, so a second Close of the same context, as TearDown does after a test has closed it,
    // does nothing.
    static void Close(Ctx& c) {
        if (c.info.hCon) CSP_SKF_CLOSE(SKF_CloseContainer, c.info.hCon);
        if (c.info.hApp) CSP_SKF_CLOSE(SKF_CloseApplication, c.info.hApp);
        if (c.info.hDev) CSP_SKF_CLOSE(SKF_DisConnectDev, c.info.hDev);
        c.info.hCon = c.info.hApp = c.info.hDev = nullptr;
    }

    // A 16-byte key of the settings as the key text dev_AuthDev takes.
    static std::string Kv(const std::array<std::uint8_t, 16>& k) {
        // The 16 bytes are copied as they are into the text, one character each.
        return std::string(k.begin(), k.end());
    }

    std::deque<Ctx> opened_;  // references stay valid while it grows
    kv::sim::SimProcess sim_;
    std::unique_ptr<kv_test::EnvSnapshot> env_;  // put back at the end of the test
    std::unique_ptr<kv_test::TempFolder> dir_;
    fs::path root_;
    // Shared by SetUpTestSuite and every test's SetUp; empty means the library bound.
    static inline std::string error_;
};

// A step through the device layer or the SKF library: fails the test with
// the step and its code on any error.
#define STEP(expr)                                                      \
    do {                                                                \
        const std::uint32_t rc_ = (expr);                               \
        ASSERT_EQ(rc_, 0u) << #expr << " answered " << std::hex << rc_; \
    } while (0)

// Opens serial's application (one-application mode: its single application;
// several: a new application "CSPAPP" after device authentication), logs in
// and creates container `cont`.
#define OPEN_CONTEXT(ctx, serial, multi, cont)                                                   \
    do {                                                                                         \
        const auto& set_ = SuiteSettings_Get();                                                  \
        STEP(CSP_SKF(SKF_ConnectDev, const_cast<char*>((serial).c_str()), &(ctx).info.hDev));    \
        std::strncpy((ctx).info.deviceName, (serial).c_str(), sizeof(ctx).info.deviceName - 1);  \
        DEVINFO di_{};                                                                           \
        STEP(CSP_SKF(SKF_GetDevInfo, (ctx).info.hDev, &di_));                                    \
        (ctx).info.tokenKind =                                                                   \
            di_.FirmwareVersion.major != 0 ? CSP_TOKEN_KIND_RAWSIGN : CSP_TOKEN_KIND_PLAIN;      \
        std::string pin_;                                                                        \
        if (multi) {                                                                             \
            STEP(dev_AuthDev((ctx).info.hDev, Kv(set_.issueDevAuthKey).c_str()));                \
            const ULONG made_ =                                                                  \
                CSP_SKF(SKF_CreateApplication, (ctx).info.hDev, const_cast<char*>("CSPAPP"),     \
                        const_cast<char*>("12345678"), 6, const_cast<char*>("1234567"), 6, 0xFF, \
                        &(ctx).info.hApp);                                                       \
            if (made_ == SAR_APPLICATION_EXISTS)                                                 \
                STEP(CSP_SKF(SKF_OpenApplication, (ctx).info.hDev, const_cast<char*>("CSPAPP"),  \
                             &(ctx).info.hApp));                                                 \
            else                                                                                 \
                STEP(made_);                                                                     \
            pin_ = "1234567";                                                                    \
            std::strcpy((ctx).info.appName, "CSPAPP");                                           \
        } else {                                                                                 \
            STEP(CSP_SKF(SKF_OpenApplication, (ctx).info.hDev, const_cast<char*>(kOneAppName),   \
                         &(ctx).info.hApp));                                                     \
            pin_ = set_.factoryUserPin;                                                          \
            std::strcpy((ctx).info.appName, kOneAppName);                                        \
        }                                                                                        \
        STEP(dev_Login((ctx).info.hApp, pin_.c_str()));                                          \
        STEP(CSP_SKF(SKF_CreateContainer, (ctx).info.hApp, const_cast<char*>(cont),              \
                     &(ctx).info.hCon));                                                         \
    } while (0)

// Builds a key object for an asymmetric algorithm with the key and block lengths in bytes: 128 for
// the RSA pairs of these tests, 32 for SM2. Imports pass 0 and leave the length to the imported
// key.
CspKeyObj KeyPair(std::uint32_t alg, std::uint32_t len) {
    CspKeyObj k;
    CspKeyObj_Init(&k);
    k.algId = alg;
    k.sessionFlag = 0;
    k.keyLen = k.blockLen = len;
    return k;
}

// Token numbers as dev_GetDevSn takes them are 1-based positions in EnumToken's list; with two
// tokens only 1 and 2 are valid.
TEST_F(SimCsp, TokenNumbersAndInformation) {
    ASSERT_NO_FATAL_FAILURE(Serve({{"CSPONE01", false, true}, {"CSPMULTI1", true, false}}));
    NameList tokens;
    STEP(EnumToken(&tokens));
    ASSERT_EQ(tokens.names.size(), 2u);
    char sn[33], label[33];
    // 0 and 3 fall outside 1..2 and are answered with NTE_BAD_FLAGS, not with a serial.
    EXPECT_EQ(dev_GetDevSn(0, sn), NTE_BAD_FLAGS);
    EXPECT_EQ(dev_GetDevSn(3, sn), NTE_BAD_FLAGS);
    for (std::uint32_t i = 1; i <= 2; ++i) {
        STEP(dev_GetDevSn(i, sn));
        // Number i gives the serial at index i - 1 of the enumeration, e.g. 2 gives the second
        // name listed.
        EXPECT_EQ(tokens.names[i - 1], sn);
        STEP(dev_GetDevInfo(sn, label, nullptr, nullptr, 0));
        EXPECT_STREQ(label, "Key Device");
    }
    // An unknown serial gets this exact code rather than any non-zero one.
    EXPECT_EQ(dev_GetDevInfo("NOSUCHTOKEN", label, sn, nullptr, 0), 4319u);
}

TEST_F(SimCsp, DeviceAuthentication) {
    ASSERT_NO_FATAL_FAILURE(Serve({{"CSPAUTH01", false, true}}));
    // Only the device handle is opened, so Close skips the application and container.
    Ctx& c = opened_.emplace_back();
    STEP(CSP_SKF(SKF_ConnectDev, const_cast<char*>("CSPAUTH01"), &c.info.hDev));
    // The factory key of the settings, and a wrong key refused.
    STEP(dev_AuthDev(c.info.hDev, nullptr));
    // A 16-character key that differs from the settings' key.
    const std::uint32_t wrong = dev_AuthDev(c.info.hDev, "0000000000000000");
    EXPECT_NE(wrong, 0u);
    // The refusal must come from the authentication itself, not from an operation the library
    // leaves unsupported.
    EXPECT_NE(wrong, SAR_NOTSUPPORTYETERR);
}

TEST_F(SimCsp, ContainerListInBothApplicationModes) {
    ASSERT_NO_FATAL_FAILURE(Serve({{"CSPONE01", false, true}, {"CSPMULTI1", true, false}}));
    NameList tokens;
    STEP(EnumToken(&tokens));
    ASSERT_EQ(tokens.names.size(), 2u);
    std::vector<std::string> expected;
    for (const std::string& serial : tokens.names) {
        // CSPMULTI1 is served in multi-application mode, so its containers go into CSPAPP;
        // CSPONE01's go into its single application.
        const bool multi = serial == "CSPMULTI1";
        for (const char* cont : {"first", "second"}) {
            Ctx& c = opened_.emplace_back();
            OPEN_CONTEXT(c, serial, multi, cont);
            // Expected order: the tokens in enumeration order, each token's containers in creation
            // order, so four names first, second, first, second.
            expected.push_back(cont);
        }
    }
    // All handles are closed first; dev_GetContainer takes only an index and is given no context.
    for (auto& c : opened_) Close(c);
    opened_.clear();
    char name[128];
    // Index i runs over the containers of all tokens as one list, e.g. i = 2 is the first
    // container of the second token listed.
    for (std::uint32_t i = 0; i < expected.size(); ++i) {
        STEP(dev_GetContainer(name, i));
        EXPECT_STREQ(name, expected[i].c_str()) << i;
    }
    // An index equal to the count (4) is past the end and gets this code.
    EXPECT_EQ(dev_GetContainer(name, std::uint32_t(expected.size())), 259u);
}

// For a kind-2 and a plain token, each of four key kinds gets its own container cert0..cert3: a
// certificate of another key is refused and leaves the slot empty, the matching one is stored and
// read back byte for byte, and the token's certificate count and description are checked
// afterwards.
TEST_F(SimCsp, CertificatesWrittenAfterTheKeyCheck) {
    const std::vector<TokenCase> tokenCases = {{"CSPKIND2", false, true},
                                               {"CSPKIND1", false, false}};
    ASSERT_NO_FATAL_FAILURE(Serve(tokenCases));
    struct Kind {
        std::uint32_t alg, len;
    } kinds[] = {
        {CALG_RSA_SIGN, 128}, {CALG_RSA_KEYX, 128}, {CALG_SM2_SIGN, 32}, {CALG_SM2_KEYX, 32}};
    for (const auto& tc : tokenCases) {
        SCOPED_TRACE(tc.serial);
        std::uint32_t written = 0;
        int n = 0;
        for (const auto& k : kinds) {
            Ctx& c = opened_.emplace_back();
            const std::string cont = "cert" + std::to_string(n++);
            OPEN_CONTEXT(c, tc.serial, false, cont.c_str());
            CspContainerInfo& info = c.info;
            CspKeyObj key = KeyPair(k.alg, k.len);
            STEP(dev_GenRSAKeyPair(&info, &key));
            // Room for two coordinates of len bytes: SM2 exports X then Y (64 bytes), while RSA
            // uses only the first len bytes, its modulus, so the buffer is cut back before OpenSSL
            // reads it.
            Bytes pub(2 * k.len);
            STEP(dev_exportPubKey(&info, &key, pub.data()));
            if (CspIsRsaKeyPair(k.alg)) pub.resize(k.len);
            EVP_PKEY* ok = CspIsRsaKeyPair(k.alg) ? kv_test::OsslRsaPublicKey(pub)
                                                  : kv_test::OsslSm2PublicKey(pub);
            // The subject names the container, so cert0's certificate carries the CN line checked
            // at the end.
            const Bytes cert = MakeCert(ok, "holder " + cont);
            EVP_PKEY_free(ok);
            // Same algorithm but a different key, so only the key check can reject it.
            const Bytes other =
                CspIsRsaKeyPair(k.alg) ? MakeCert(RsaKey(1024, 7), "x") : MakeCert(Sm2Key(7), "x");
            // A certificate of another key: refused, nothing written.
            EXPECT_EQ(dev_WriteCert(&info, &key, other.data(), std::uint32_t(other.size())),
                      NTE_FAIL);
            BYTE buf[2048];
            ULONG len = sizeof buf;
            // Signature algorithms read the signature certificate slot, exchange algorithms the
            // exchange slot.
            const BOOL sign = CspIsSignatureKey(k.alg) ? TRUE : FALSE;
            // The refused write must have left no certificate in that slot.
            EXPECT_NE(CSP_SKF(SKF_ExportCertificate, info.hCon, sign, buf, &len), SAR_OK);
            STEP(dev_WriteCert(&info, &key, cert.data(), std::uint32_t(cert.size())));
            // len is in-out: the failed export may have changed it, so it is reset to the buffer
            // size.
            len = sizeof buf;
            STEP(CSP_SKF(SKF_ExportCertificate, info.hCon, sign, buf, &len));
            EXPECT_EQ(Bytes(buf, buf + len), cert);
            ++written;
        }
        // Contexts are closed before counting, so the count is taken by token number alone.
        for (auto& c : opened_) Close(c);
        opened_.clear();
        NameList tokens;
        STEP(EnumToken(&tokens));
        // number becomes the token's 1-based position; it stays 0 if the serial is not listed.
        std::uint32_t number = 0;
        for (std::uint32_t i = 0; i < tokens.names.size(); ++i)
            if (tokens.names[i] == tc.serial) number = i + 1;
        std::uint32_t count = 0;
        STEP(dev_GetDevCertCt(number, &count));
        // One certificate per key kind: 4 for each token.
        EXPECT_EQ(count, written);
        char text[1024];
        // Only the certificate text is asked for; the other outputs are nullptr. Each subject
        // appears as a CN line ending in CRLF.
        STEP(dev_GetDevInfo(tc.serial.c_str(), nullptr, nullptr, text, sizeof text));
        EXPECT_NE(std::string(text).find("CN=holder cert0\r\n"), std::string::npos) << text;
    }
}

TEST_F(SimCsp, KeyOperations) {
    ASSERT_NO_FATAL_FAILURE(Serve({{"CSPKEYS01", false, true}}));
    Ctx& c = opened_.emplace_back();
    OPEN_CONTEXT(c, std::string("CSPKEYS01"), false, "keys");
    CspContainerInfo& info = c.info;

    // RSA: generation, encryption at k - 12 and k - 11, signatures that
    // OpenSSL verifies, a refusal on the button.
    CspKeyObj sign = KeyPair(CALG_RSA_SIGN, 128), keyx = KeyPair(CALG_RSA_KEYX, 128);
    STEP(dev_GenRSAKeyPair(&info, &sign));
    STEP(dev_GenRSAKeyPair(&info, &keyx));
    // With k = 128, 116 bytes (k - 12) must round-trip and 117 bytes (k - 11) are refused with
    // NTE_FAIL.
    Bytes data(116, 0x5A);
    std::uint8_t out[1024], back[1024];
    std::uint32_t outLen = sizeof out, backLen = sizeof back;
    STEP(dev_PubKeyEnc(&info, &keyx, data.data(), 116, out, &outLen));
    STEP(dev_PriKeyDec(&info, &keyx, out, outLen, back, &backLen));
    EXPECT_EQ(Bytes(back, back + backLen), data);
    // outLen is in-out and holds the last result's length, so it is reset before each call.
    outLen = sizeof out;
    EXPECT_EQ(dev_PubKeyEnc(&info, &keyx, data.data(), 117, out, &outLen), NTE_FAIL);

    Bytes n(128);
    STEP(dev_exportPubKey(&info, &sign, n.data()));
    EVP_PKEY* pub = kv_test::OsslRsaPublicKey(n);
    // Mode 0 signs these 51 bytes as given; RsaVerifyRaw checks the signature against the same
    // bytes.
    const Bytes di(51, 0x31);
    outLen = sizeof out;
    STEP(dev_PriKeySign(&info, &sign, 0, 0, di.data(), 51, out, &outLen));
    EXPECT_TRUE(RsaVerifyRaw(pub, di, Bytes(out, out + outLen)));
    // Raw data: mode 1 shows a display message on the token and signs only
    // after its button; mode 2 has the token hash the data and sign it at
    // once (no confirmation, so the button plays no part).
    sim_.control("CSPKEYS01", "button auto-refuse");
    const std::string shown = "<T><D><M>Pay 100.00</M></D></T>";
    outLen = sizeof out;
    // Mode 1 with the display text as data: the token must show it and wait for the button, which
    // now refuses.
    const std::uint32_t refused =
        dev_PriKeySign(&info, &sign, 1, 2, reinterpret_cast<const std::uint8_t*>(shown.data()),
                       std::uint32_t(shown.size()), out, &outLen);
    // NTE_FAIL is passed to STEP so that the test stops and prints the code; any other code goes
    // on to the exact comparison below.
    if (refused == NTE_FAIL) {
        // Either the raw-data path is not answered yet or it failed.
        STEP(refused);
    }
    // The refusal on the button must come back as this code, not as a generic failure.
    EXPECT_EQ(refused, 0x800704C7u);
    outLen = sizeof out;
    STEP(dev_PriKeySign(&info, &sign, 2, 2, data.data(), 16, out, &outLen));
    // The 19 prefix bytes are followed by the 32-byte SHA-256 digest written at offset 19, giving
    // 51 bytes, the same length signed in mode 0 above.
    Bytes hashed = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                    0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    hashed.resize(hashed.size() + 32);
    ASSERT_EQ(EVP_Digest(data.data(), 16, hashed.data() + 19, nullptr, EVP_sha256(), nullptr), 1);
    // The mode-2 signature over 16 raw bytes must equal a raw signature over the prefix plus the
    // digest computed here.
    EXPECT_TRUE(RsaVerifyRaw(pub, hashed, Bytes(out, out + outLen)));
    EVP_PKEY_free(pub);
    // Back to auto-press so that later steps needing confirmation are not refused.
    sim_.control("CSPKEYS01", "button auto-press");

    // Both export forms of a fresh pair.
    outLen = sizeof out;
    STEP(dev_ExportPriKey(&info, &keyx, out, &outLen, false, false));
    // The plain export of a 1024-bit pair is 2 * 128 + 5 * 64 = 576 bytes.
    EXPECT_EQ(outLen, 2u * 128 + 5 * 64);
    outLen = sizeof out;
    // The other export form is only checked to succeed; its length is not compared.
    STEP(dev_ExportPriKey(&info, &keyx, out, &outLen, true, true));

    // Digests and ciphers.
    CspHashObj md5{}, sha{};
    // MD5 is accepted but gets no token hash handle, which the null hHash shows.
    EXPECT_EQ(dev_HashInit(&info, CALG_MD5, &md5), 0u);
    EXPECT_EQ(md5.hHash, nullptr);
    // SHA-256 is hashed with a token handle; after three bytes and the final step the length is
    // 32.
    STEP(dev_HashInit(&info, CALG_SHA_256, &sha));
    STEP(dev_HashUpdate(&sha, data.data(), 3));
    STEP(dev_HashFinal(&sha));
    EXPECT_EQ(sha.hashLen, 32u);
    CspKeyObj des3;
    CspKeyObj_Init(&des3);
    des3.algId = CALG_3DES;
    des3.keyLen = 24;
    // Key bytes 1, 4, 7, ... 70: 3 * i + 1 for i from 0 to 23.
    for (int i = 0; i < 24; ++i) des3.key[i] = std::uint8_t(3 * i + 1);
    // Init leaves a token key handle in des3.hKey, which the raw SKF calls below use directly.
    STEP(dev_SymKeyEncInit(&info, &des3));
    ULONG cLen = sizeof out;
    // 16 bytes are two whole 8-byte blocks.
    STEP(CSP_SKF(SKF_Encrypt, des3.hKey, data.data(), 16, out, &cLen));
    STEP(dev_SymKeyDecInit(&info, &des3));
    ULONG pLen = sizeof back;
    STEP(CSP_SKF(SKF_Decrypt, des3.hKey, out, cLen, back, &pLen));
    EXPECT_EQ(Bytes(back, back + pLen), Bytes(data.begin(), data.begin() + 16));
    // The key handle lives outside the context, so it is closed here; Close does not reach it.
    CSP_SKF_CLOSE(SKF_CloseHandle, des3.hKey);

    // SM2: a pair imported in two steps; cipher checks.
    Ctx& c2 = opened_.emplace_back();
    OPEN_CONTEXT(c2, std::string("CSPKEYS01"), false, "sm2");
    CspContainerInfo& info2 = c2.info;
    CspKeyObj sm2sign = KeyPair(CALG_SM2_SIGN, 32), sm2keyx = KeyPair(CALG_SM2_KEYX, 32);
    // dev_GenRSAKeyPair generates the pair that matches algId, SM2 here.
    STEP(dev_GenRSAKeyPair(&info2, &sm2sign));
    Sm2PrivateKey d;
    Sm2PublicKey p;
    // A software SM2 pair that is imported as the exchange pair.
    ASSERT_EQ(SM2_GenKey(&d, &p), 0u);
    ECCPUBLICKEYBLOB eccPub{};
    eccPub.BitLen = 256;
    // Each blob coordinate field is 64 bytes and the 32-byte value goes in its last half, at
    // offset 32.
    std::memcpy(eccPub.XCoordinate + 32, p.x, 32);
    std::memcpy(eccPub.YCoordinate + 32, p.y, 32);
    ECCPRIVATEKEYBLOB eccPri{};
    eccPri.BitLen = 256;
    std::memcpy(eccPri.PrivateKey + 32, d.d, 32);
    // First call: public blob only; the context keeps it, as pendingPubLen shows, until the
    // private part arrives.
    STEP(dev_ImportKeyPairLocked(&info2, &sm2keyx, reinterpret_cast<BYTE*>(&eccPub), sizeof eccPub,
                                 nullptr, 0));
    EXPECT_EQ(info2.pendingPubLen, sizeof eccPub);
    // Second call: the private blob completes the pair with the public key kept from the first
    // call.
    STEP(dev_ImportKeyPairLocked(&info2, &sm2keyx, nullptr, 0, reinterpret_cast<BYTE*>(&eccPri),
                                 sizeof eccPri));
    Bytes xy(64);
    STEP(dev_exportPubKey(&info2, &sm2keyx, xy.data()));
    // The export starts with X, which must be the imported key's X.
    EXPECT_EQ(0, std::memcmp(xy.data(), p.x, 32));
    outLen = sizeof out;
    STEP(dev_PubKeyEnc(&info2, &sm2keyx, data.data(), 20, out, &outLen));
    backLen = sizeof back;
    STEP(dev_PriKeyDec(&info2, &sm2keyx, out, outLen, back, &backLen));
    EXPECT_EQ(Bytes(back, back + backLen), Bytes(data.begin(), data.begin() + 20));
    // After the first byte of the cipher text is changed, decryption is refused.
    out[0] = 0x05;
    EXPECT_EQ(dev_PriKeyDec(&info2, &sm2keyx, out, outLen, back, &backLen), NTE_FAIL);
    // A length of 96 is refused as well; out still holds the changed first byte.
    EXPECT_EQ(dev_PriKeyDec(&info2, &sm2keyx, out, 96, back, &backLen), NTE_FAIL);

    // An RSA signature pair imported: a fresh signature pair wraps it.
    EVP_PKEY* key = RsaKey(1024, 3);
    const Bytes der = RsaPrivateDer(key);
    RsaPrivateKey rec;
    ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), std::uint32_t(der.size()), &rec), 0u);
    // Length 0: the import takes the size from the decoded key.
    CspKeyObj imported = KeyPair(CALG_RSA_SIGN, 0);
    STEP(dev_ImportRSAKey(&info, &imported, &rec));
    Bytes got(128);
    STEP(dev_exportPubKey(&info, &imported, got.data()));
    // The modulus read back from the token must be the imported key's n.
    EXPECT_EQ(got, RsaParam(key, "n"));
}

// A signature key the token cannot hold (RSA 1536: the provider reads the
// blob, the SKF library makes no wrapping key of that size) is refused and
// leaves nothing behind on the context's handles: the signature pair
// generated next in the same context is the container's signing key, which
// a new context exports and signs with (OpenSSL verifies).
TEST_F(SimCsp, ARefusedSignatureImportLeavesTheNextGenerationAsItIs) {
    ASSERT_NO_FATAL_FAILURE(Serve({{"CSPREF01", false, true}}));
    const std::string serial = "CSPREF01";
    Ctx& c = opened_.emplace_back();
    OPEN_CONTEXT(c, serial, false, "refused");
    EVP_PKEY* odd = RsaKey(1536, 1);
    const Bytes der = RsaPrivateDer(odd);
    RsaPrivateKey rec;
    ASSERT_EQ(DerDecodeRSAKeyBlob(der.data(), std::uint32_t(der.size()), &rec), 0u);
    // The bits field is set so the import sees a 1536-bit key, matching what the comment
    // describes.
    rec.bits = 1536;  // as the provider's reader of a private-key blob gives it
    CspKeyObj imported = KeyPair(CALG_RSA_SIGN, 0);
    // The refusal must be NTE_FAIL, and the generation below must then work on the same handles.
    EXPECT_EQ(dev_ImportRSAKey(&c.info, &imported, &rec), NTE_FAIL);
    CspKeyObj sign = KeyPair(CALG_RSA_SIGN, 128);
    STEP(dev_GenRSAKeyPair(&c.info, &sign));
    Bytes n(128);
    STEP(dev_exportPubKey(&c.info, &sign, n.data()));

    Ctx& fresh = opened_.emplace_back();
    // OPEN_CONTEXT always creates a container, so other is made and closed, and the same
    // application then opens refused.
    OPEN_CONTEXT(fresh, serial, false, "other");
    CSP_SKF_CLOSE(SKF_CloseContainer, fresh.info.hCon);
    fresh.info.hCon = nullptr;
    STEP(CSP_SKF(SKF_OpenContainer, fresh.info.hApp, const_cast<char*>("refused"),
                 &fresh.info.hCon));
    ULONG type = 0;
    STEP(CSP_SKF(SKF_GetContainerType, fresh.info.hCon, &type));
    // The container must report this type after the refused import and the later generation.
    EXPECT_EQ(type, 1u);
    Bytes listed(128);
    // The key object from the first context is used with the new handles; the modulus must equal
    // the one exported right after generation.
    STEP(dev_exportPubKey(&fresh.info, &sign, listed.data()));
    EXPECT_EQ(listed, n);
    const Bytes di(51, 0x42);
    std::uint8_t out[512];
    std::uint32_t outLen = sizeof out;
    // The signature through the new context must verify under the generated pair's modulus, so the
    // refused import left no other signing key in the container.
    STEP(dev_PriKeySign(&fresh.info, &sign, 0, 0, di.data(), 51, out, &outLen));
    EVP_PKEY* pub = kv_test::OsslRsaPublicKey(n);
    EXPECT_TRUE(RsaVerifyRaw(pub, di, Bytes(out, out + outLen)));
    EVP_PKEY_free(pub);
}

// keep and same hold certificates with the same subject, Alice, but from different key pairs, so
// their bytes differ; other is Bob's. Each certificate is also added to the platform store with
// provider information naming its container.
TEST_F(SimCsp, OtherContainersWithTheSameCertificateAreDeleted) {
    ASSERT_NO_FATAL_FAILURE(Serve({{"CSPDEL01", false, true}}));
    std::vector<std::string> conts = {"keep", "same", "other"};
    std::map<std::string, Bytes> certs;
    const char* names[] = {"Alice", "Alice", "Bob"};
    for (std::size_t i = 0; i < conts.size(); ++i) {
        Ctx& c = opened_.emplace_back();
        OPEN_CONTEXT(c, std::string("CSPDEL01"), false, conts[i].c_str());
        CspContainerInfo& info = c.info;
        CspKeyObj key = KeyPair(CALG_RSA_KEYX, 128);
        STEP(dev_GenRSAKeyPair(&info, &key));
        Bytes pub(128);
        STEP(dev_exportPubKey(&info, &key, pub.data()));
        EVP_PKEY* ok = kv_test::OsslRsaPublicKey(pub);
        certs[conts[i]] = MakeCert(ok, names[i]);
        EVP_PKEY_free(ok);
        STEP(dev_WriteCert(&info, &key, certs[conts[i]].data(),
                           std::uint32_t(certs[conts[i]].size())));
        // Links the stored certificate to its container; the numeric fields are passed as they
        // are.
        kv::plat::CertKeyProvInfo kpi{conts[i], "BRENVO FOR Kalvio CSP v1.1.0", 1, 0, 1};
        ASSERT_TRUE(
            kv::plat::CertStore().AddReplace(certs[conts[i]].data(), certs[conts[i]].size(), &kpi));
    }
    // front() is keep's context, the first one opened.
    CspContainerInfo& current = opened_.front().info;
    // Only keep's handles stay open; the closed contexts have null handles, so TearDown's Close
    // skips them.
    for (std::size_t i = 1; i < opened_.size(); ++i) Close(opened_[i]);
    STEP(DeleteOtherContWithSameCert(&current, "keep", certs["keep"].data(),
                                     std::uint32_t(certs["keep"].size())));
    NameList left;
    STEP(EnumCont(current.hApp, &left));
    // same is removed from the token and the order of the others is unchanged.
    EXPECT_EQ(left.names, (std::vector<std::string>{"keep", "other"}));
    kv::plat::CertStore store;
    // same's certificate must be gone from the store while other's and keep's remain.
    EXPECT_FALSE(store.Find(certs["same"].data(), certs["same"].size()));
    EXPECT_TRUE(store.Find(certs["other"].data(), certs["other"].size()));
    EXPECT_TRUE(store.Find(certs["keep"].data(), certs["keep"].size()));
}

}  // namespace
}  // namespace csp_test

namespace csp_test {
namespace {

// The provider's session-key and exchange-pair ciphers on the token through
// the build's SKF library: SM1 as a token round trip, the software ciphers
// against OpenSSL, SM2 exchange encryption deciphered on the token.
TEST_F(SimCsp, ProviderCiphersOnTheToken) {
    ASSERT_NO_FATAL_FAILURE(Serve({{"CSPCIPH1", false, false}}));
    Ctx& c = opened_.emplace_back();
    OPEN_CONTEXT(c, std::string("CSPCIPH1"), false, "ciphers");
    // A context record of the provider around the opened handles.
    auto* ctx = new CspProvCtx{};
    ctx->magic = CSP_PROV_MAGIC;
    ctx->info = c.info;
    // The PIN is cached in the context; snprintf keeps it within the pin buffer.
    ctx->info.pincache = 1;
    std::snprintf(ctx->info.pin, sizeof ctx->info.pin, "%s",
                  SuiteSettings_Get().factoryUserPin.c_str());
    ctx->info.pinLen = std::uint32_t(std::strlen(ctx->info.pin));
    CspKeyObj_Init(&ctx->signKey);
    CspKeyObj_Init(&ctx->exchKey);
    // The uk_ calls below take h, the context's address, after it has been registered in the
    // provider list.
    CspProvList().Add(ctx);
    const HCRYPTPROV h = reinterpret_cast<HCRYPTPROV>(ctx);
    // Drop runs when the test body returns, also after a failed assertion: it unregisters the
    // context, wipes its container record and frees it.
    struct Drop {
        CspProvCtx* p;
        ~Drop() {
            CspProvList().Remove(p);
            CspContainerInfo_Wipe(&p->info);
            delete p;
        }
    } drop{ctx};

    Bytes plain(45);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = std::uint8_t(7 * i + 1);
    struct Case {
        std::uint32_t alg;
        // A cipher name for EVP_get_cipherbyname, used for a byte-for-byte comparison.
        const char* ossl;  // null: a round trip only
        bool cbc;
    } cases[] = {{CALG_SM1, nullptr, false},          {CALG_SM1, nullptr, true},
                 {CALG_AES_128, "AES-128-CBC", true}, {CALG_AES_256, "AES-256-ECB", false},
                 {CALG_3DES, "DES-EDE3-CBC", true},   {CALG_DES, "DES-ECB", false}};
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.alg);
        HCRYPTKEY hk = 0;
        // hk is the address of the provider's key object, so k reads its key bytes and block
        // length.
        STEP(uk_GenKey(h, cs.alg, 0, &hk));
        auto* k = reinterpret_cast<CspKeyObj*>(hk);
        std::uint8_t iv[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
        // The IV is set only for CBC; the same iv array is given to OpenSSL below, which does not
        // use it in ECB mode.
        if (cs.cbc) STEP(uk_SetKeyParam(h, hk, KP_IV, iv, 0));
        Bytes buf = plain;
        // 32 spare bytes leave room for padding: 45 bytes become 48 with either an 8- or a 16-byte
        // block.
        buf.resize(plain.size() + 32);
        std::uint32_t n = std::uint32_t(plain.size());
        // n is in-out: 45 bytes of plain text in, the cipher text length out; true marks the final
        // block.
        STEP(uk_Encrypt(h, hk, 0, true, 0, buf.data(), &n, std::uint32_t(buf.size())));
        const Bytes cipher(buf.begin(), buf.begin() + n);
        EXPECT_EQ(cipher.size() % k->blockLen, 0u);
        if (cs.ossl) {
            // OpenSSL without its legacy ciphers (DES) checks only the rest.
            const EVP_CIPHER* ci = EVP_get_cipherbyname(cs.ossl);
            Bytes expect(plain.size() + 32);
            int l1 = 0, l2 = 0;
            EVP_CIPHER_CTX* cx = EVP_CIPHER_CTX_new();
            // If OpenSSL lacks the cipher or any step fails, the comparison is skipped and only
            // the round trip below is checked.
            if (ci && EVP_EncryptInit_ex(cx, ci, nullptr, k->key, iv) == 1 &&
                EVP_EncryptUpdate(cx, expect.data(), &l1, plain.data(), int(plain.size())) == 1 &&
                EVP_EncryptFinal_ex(cx, expect.data() + l1, &l2) == 1) {
                expect.resize(std::size_t(l1 + l2));
                EXPECT_EQ(cipher, expect);
            }
            EVP_CIPHER_CTX_free(cx);
        }
        Bytes back = cipher;
        n = std::uint32_t(back.size());
        // Decrypts in place; n comes back as the plain text length.
        STEP(uk_Decrypt(h, hk, 0, true, 0, back.data(), &n));
        EXPECT_EQ(Bytes(back.begin(), back.begin() + n), plain);
        // Destroys the session key before the next case makes its own.
        STEP(uk_DestroyKey(h, hk));
    }

    // SM2 exchange pair: enciphered with its public key, deciphered on the token.
    CspKeyObj keyx = KeyPair(CALG_SM2_KEYX, 32), sign = KeyPair(CALG_SM2_SIGN, 32);
    // Both SM2 pairs are generated on the token in the provider context's container.
    STEP(dev_GenRSAKeyPair(&ctx->info, &sign));
    STEP(dev_GenRSAKeyPair(&ctx->info, &keyx));
    // The exchange pair is placed in the context so that uk_GetUserKey(AT_KEYEXCHANGE) returns a
    // handle to it.
    ctx->exchKey = keyx;
    ctx->exchKey.permissions = 0x1DB;
    HCRYPTKEY hx = 0;
    STEP(uk_GetUserKey(h, AT_KEYEXCHANGE, &hx));
    Bytes buf = plain;
    // 97 spare bytes: the cipher text is expected to be 96 bytes longer than the plain text, 45 +
    // 96 = 141.
    buf.resize(plain.size() + 97);
    std::uint32_t n = std::uint32_t(plain.size());
    STEP(uk_Encrypt(h, hx, 0, true, 0, buf.data(), &n, std::uint32_t(buf.size())));
    EXPECT_EQ(n, plain.size() + 96);
    // Decrypts the 141 bytes in place on the token, back to the 45 plain text bytes.
    STEP(uk_Decrypt(h, hx, 0, true, 0, buf.data(), &n));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), plain);
    STEP(uk_DestroyKey(h, hx));
}

}  // namespace
}  // namespace csp_test
