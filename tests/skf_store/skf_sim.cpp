/*
 * Loads the SKF library once per program, finds its exports by name, and builds the fixture that
 * starts a simulated token, connects to it and opens and verifies an application. Helpers that lay
 * names out across a page edge are here too. SetUp only checks that the library loaded; a test
 * then calls OpenOneApp or OpenMultiApp, which fill dev_ and app_. TearDown closes the extra
 * applications, then app_, then the device, before it stops the simulator. Containers and Files
 * split the library's multi-string answers with SplitMulti.
 */
#include "skf_sim.h"

#include <cstdlib>
#include <cstring>

#include "build_dir.h"
#include "common/crypto/sm4.h"
#include "common/suite_settings.h"
#include "personalised_image.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "set_up.h"

namespace skftest {
namespace {

// Reads NUL-ended strings until an empty one or the end of size, so "C1\0New\0\0" with size 8
// gives {"C1", "New"}; callers add a zero byte past size so the last string always ends.
std::vector<std::string> SplitMulti(const std::vector<char>& buf, ULONG size) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < size && buf[i] != '\0') {
        std::string s(&buf[i]);
        i += s.size() + 1;
        out.push_back(s);
    }
    return out;
}

}  // namespace

namespace {
std::string g_libraryError;
}

void* Library() {
    // The static lambda runs once, so a load that fails is not tried again and every later call
    // gets null.
    static void* lib = [] {
        void* l = nullptr;
        g_libraryError = kv_test::SetUpSteps([&] {
            const std::string path = kv_test::SkfLibraryPath();
            ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
            l = kv::plat::LoadLibraryFile(path);
            return l != nullptr ? std::string()
                                : "cannot load " + path + ": " + kv::plat::LastLibraryError();
        });
        return l;
    }();
    return lib;
}

const std::string& LibraryError() { return g_libraryError; }

void* Resolve(const char* name) {
    // A missing export only adds a non-fatal failure, so the test goes on.
    void* f = Library() != nullptr ? kv::plat::ResolveSymbol(Library(), name) : nullptr;
    if (f == nullptr) ADD_FAILURE() << "no export " << name;
    return f;
}

PageName::PageName(const std::string& bytes) : bytes_(bytes) {
    constexpr std::size_t kPage = 4096;
    const std::size_t label = ::strnlen(bytes_.c_str(), bytes_.size());
    // The label and its NUL with the rest must each fit in one page, or the layout below cannot be
    // built.
    if (bytes_.size() - label >= kPage || label >= kPage) std::abort();
    pages_ = static_cast<char*>(std::aligned_alloc(kPage, 2 * kPage));
    if (pages_ == nullptr) std::abort();
    std::memset(pages_, 0, 2 * kPage);
    // This puts the label's NUL on the first page's last byte: a label of 2 starts at offset 4093,
    // its NUL is at 4095, and the extension starts at 4096 on the next page.
    name_ = pages_ + kPage - 1 - label;
    std::memcpy(name_, bytes_.data(), bytes_.size());
}

PageName::~PageName() { std::free(pages_); }

std::string ExtBytes(const std::string& label, const std::string& id, int first, int second) {
    std::string b = label;
    b.push_back('\0');
    // The id is written after a length byte only when it is not empty, so an empty id leaves two
    // NULs in a row.
    if (!id.empty()) b.push_back(static_cast<char>(id.size()));
    b += id;
    b.push_back('\0');
    b += std::string("OneApp", 7);
    // Each number is written as one character, '0' + n, so only 0 to 9 give a digit.
    b.push_back(static_cast<char>('0' + first));
    b.push_back('\0');
    b.push_back(static_cast<char>('0' + second));
    b.push_back('\0');
    b += std::string(8, '\0');
    return b;
}

void SkfSimTest::SetUp() {
    CommonEnv::SetUp();
    ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", suffix_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // A library that did not load fails the test here, with the reason from the load.
    ASSERT_NE(Library(), nullptr) << LibraryError();
}

void SkfSimTest::TearDown() {
    if (Library() != nullptr) {
        // Applications are closed before the device they belong to.
        for (HAPPLICATION a : extraApps_) SKF(SKF_CloseApplication)(a);
        if (app_ != nullptr) SKF(SKF_CloseApplication)(app_);
        if (dev_ != nullptr) SKF(SKF_DisConnectDev)(dev_);
    }
    sim_.stop();
    CommonEnv::TearDown();
}

HAPPLICATION SkfSimTest::OpenApp(const std::string& name) {
    HAPPLICATION app = nullptr;
    std::string n = name;
    EXPECT_EQ(SKF(SKF_OpenApplication)(dev_, n.data(), &app), SAR_OK);
    return app;
}

ULONG SkfSimTest::Verify(HAPPLICATION app, const std::string& pin) {
    ULONG retries = 0;
    std::string p = pin;
    return SKF(SKF_VerifyPIN)(app, USER_TYPE, p.data(), &retries);
}

void SkfSimTest::OpenOneApp() {
    ASSERT_EQ(sim_.installPersonalised(), "");
    ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
    sim_.exportTokenDir();
    std::string serial = kv::testdata::kPersonalisedSerial;
    ULONG rv = SKF(SKF_ConnectDev)(serial.data(), &dev_);
    ASSERT_EQ(rv, SAR_OK);
    std::string name = "REVA-Zuzivezudiz";
    rv = SKF(SKF_OpenApplication)(dev_, name.data(), &app_);
    ASSERT_EQ(rv, SAR_OK);
    rv = Verify(app_, SuiteSettings_Get().factoryUserPin);
    ASSERT_EQ(rv, SAR_OK);
    ProbeStore();
}

void SkfSimTest::ProbeStore() {
    ULONG size = 0;
    ASSERT_EQ(SKF(SKF_EnumContainer)(app_, nullptr, &size), SAR_OK) << "SKF_EnumContainer";
}

void SkfSimTest::DevAuth() {
    // Only the first 8 bytes are random; the rest stay zero for the 16-byte SM4 block.
    BYTE challenge[16] = {};
    ULONG rv = SKF(SKF_GenRandom)(dev_, challenge, 8);
    ASSERT_EQ(rv, SAR_OK);
    uint32_t rk[32];
    sm4_key_schedule(rk, SuiteSettings_Get().issueDevAuthKey.data(), 0);
    BYTE answer[16];
    sm4_crypt_block(challenge, answer, rk);
    rv = SKF(SKF_DevAuth)(dev_, answer, 16);
    ASSERT_EQ(rv, SAR_OK);
}

HAPPLICATION SkfSimTest::CreateApp(const std::string& name, const std::string& userPin) {
    std::string n = name, admin = "87654321", user = userPin;
    HAPPLICATION app = nullptr;
    // Both PINs get 6 retries, as the retry-count arguments of SKF_CreateApplication.
    ULONG rv = SKF(SKF_CreateApplication)(dev_, n.data(), admin.data(), 6, user.data(), 6,
                                          SECURE_USER_ACCOUNT, &app);
    EXPECT_EQ(rv, SAR_OK);
    return app;
}

void SkfSimTest::OpenMultiApp(const std::string& name, const std::string& userPin) {
    multi_ = true;
    const std::string serial = "KVSTORE01";
    ASSERT_EQ(sim_.createPersonalised({{serial, kv::sim::AppMode::Multi}}), "");
    ASSERT_EQ(sim_.serve({serial}), "");
    sim_.exportTokenDir();
    std::string s = serial;
    ULONG rv = SKF(SKF_ConnectDev)(s.data(), &dev_);
    ASSERT_EQ(rv, SAR_OK);
    // Device authentication must succeed before SKF_CreateApplication; a fatal failure in it stops
    // the set-up here.
    ASSERT_NO_FATAL_FAILURE(DevAuth());
    std::string n = name, admin = "87654321", user = userPin;
    rv = SKF(SKF_CreateApplication)(dev_, n.data(), admin.data(), 6, user.data(), 6,
                                    SECURE_USER_ACCOUNT, &app_);
    ASSERT_EQ(rv, SAR_OK);
    rv = Verify(app_, userPin);
    ASSERT_EQ(rv, SAR_OK);
    ProbeStore();
}

std::vector<std::string> SkfSimTest::Containers(HAPPLICATION app) {
    ULONG size = 0;
    EXPECT_EQ(SKF(SKF_EnumContainer)(app, nullptr, &size), SAR_OK);
    // The two calls ask for the size first and then fill the buffer; its extra zero byte ends the
    // list for SplitMulti.
    std::vector<char> buf(size + 1, 0);
    EXPECT_EQ(SKF(SKF_EnumContainer)(app, buf.data(), &size), SAR_OK);
    return SplitMulti(buf, size);
}

std::vector<std::string> SkfSimTest::Files(HAPPLICATION app) {
    ULONG size = 0;
    EXPECT_EQ(SKF(SKF_EnumFiles)(app, nullptr, &size), SAR_OK);
    std::vector<char> buf(size + 1, 0);
    EXPECT_EQ(SKF(SKF_EnumFiles)(app, buf.data(), &size), SAR_OK);
    return SplitMulti(buf, size);
}

}  // namespace skftest
