#include "skf_sim.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include "common/crypto/sm4.h"
#include "common/suite_settings.h"
#include "personalised_image.h"
#include "platform/dynlib.h"
#include "platform/files.h"

namespace skftest {
namespace {

std::string BuildDir() {
    const char* b = std::getenv("KV_BUILD_DIR");
    return b != nullptr ? b : "";
}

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

void* Library() {
    static void* lib = [] {
        const std::string path = BuildDir() + "/lib/libTovren_Kalvio_RIRUV.so";
        if (!kv::plat::FileExists(path)) return static_cast<void*>(nullptr);
        ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
        return static_cast<void*>(kv::plat::LoadLibraryFile(path));
    }();
    return lib;
}

void* Resolve(const char* name) {
    void* f = Library() != nullptr ? kv::plat::ResolveSymbol(Library(), name) : nullptr;
    if (f == nullptr) ADD_FAILURE() << "no export " << name;
    return f;
}

PageName::PageName(const std::string& bytes) : bytes_(bytes) {
    constexpr std::size_t kPage = 4096;
    if (bytes_.size() >= kPage) std::abort();
    page_ = static_cast<char*>(std::aligned_alloc(kPage, kPage));
    if (page_ == nullptr) std::abort();
    std::memset(page_, 0, kPage);
    std::memcpy(page_, bytes_.data(), bytes_.size());
}

PageName::~PageName() { std::free(page_); }

std::string ExtBytes(const std::string& label, const std::string& id, int first, int second) {
    std::string b = label;
    b.push_back('\0');
    if (!id.empty()) b.push_back(static_cast<char>(id.size()));
    b += id;
    b.push_back('\0');
    b += std::string("OneApp", 7);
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
    if (Library() == nullptr) GTEST_SKIP() << "the SKF library is not built yet";
}

void SkfSimTest::TearDown() {
    if (Library() != nullptr) {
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
    ASSERT_EQ(kv::testdata::InstallPersonalisedImage(sim_), "");
    ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
    sim_.exportTokenDir();
    std::string serial = kv::testdata::kPersonalisedSerial;
    ULONG rv = SKF(SKF_ConnectDev)(serial.data(), &dev_);
    SKIP_IF_UNSUPPORTED(rv, "SKF_ConnectDev");
    ASSERT_EQ(rv, SAR_OK);
    std::string name = "REVA-Zuzivezudiz";
    rv = SKF(SKF_OpenApplication)(dev_, name.data(), &app_);
    SKIP_IF_UNSUPPORTED(rv, "SKF_OpenApplication");
    ASSERT_EQ(rv, SAR_OK);
    rv = Verify(app_, SuiteSettings_Get().factoryUserPin);
    SKIP_IF_UNSUPPORTED(rv, "SKF_VerifyPIN");
    ASSERT_EQ(rv, SAR_OK);
    ProbeStore();
}

void SkfSimTest::ProbeStore() {
    ULONG size = 0;
    SKIP_IF_UNSUPPORTED(SKF(SKF_EnumContainer)(app_, nullptr, &size), "SKF_EnumContainer");
}

void SkfSimTest::DevAuth() {
    BYTE challenge[16] = {};
    ULONG rv = SKF(SKF_GenRandom)(dev_, challenge, 8);
    SKIP_IF_UNSUPPORTED(rv, "SKF_GenRandom");
    ASSERT_EQ(rv, SAR_OK);
    uint32_t rk[32];
    sm4_key_schedule(rk, SuiteSettings_Get().issueDevAuthKey.data(), 0);
    BYTE answer[16];
    sm4_crypt_block(challenge, answer, rk);
    rv = SKF(SKF_DevAuth)(dev_, answer, 16);
    SKIP_IF_UNSUPPORTED(rv, "SKF_DevAuth");
    ASSERT_EQ(rv, SAR_OK);
}

HAPPLICATION SkfSimTest::CreateApp(const std::string& name, const std::string& userPin) {
    std::string n = name, admin = "87654321", user = userPin;
    HAPPLICATION app = nullptr;
    ULONG rv = SKF(SKF_CreateApplication)(dev_, n.data(), admin.data(), 6, user.data(), 6,
                                          SECURE_USER_ACCOUNT, &app);
    EXPECT_EQ(rv, SAR_OK);
    return app;
}

void SkfSimTest::OpenMultiApp(const std::string& name, const std::string& userPin) {
    multi_ = true;
    const std::string serial = "KVSTORE01";
    pid_t pid = ::fork();
    if (pid == 0) {
        // The program prints the serial number: not into the test's output.
        FILE* quiet = std::freopen("/dev/null", "w", stdout);
        (void)quiet;
        // The image maker is a tool of the test here: its own leaks at exit in
        // sanitizer builds are not this test's subject.
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const std::string bin = kv::sim::SimProcess::binaryPath();
        const std::string img = sim_.imagePath(serial);
        ::execl(bin.c_str(), bin.c_str(), "create", img.c_str(), "--serial", serial.c_str(),
                "--mode", "multi", "--personalised", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "kvtoken-sim create --personalised";
    ASSERT_EQ(sim_.serve({serial}), "");
    sim_.exportTokenDir();
    std::string s = serial;
    ULONG rv = SKF(SKF_ConnectDev)(s.data(), &dev_);
    SKIP_IF_UNSUPPORTED(rv, "SKF_ConnectDev");
    ASSERT_EQ(rv, SAR_OK);
    DevAuth();
    if (HasFatalFailure() || IsSkipped()) return;
    std::string n = name, admin = "87654321", user = userPin;
    rv = SKF(SKF_CreateApplication)(dev_, n.data(), admin.data(), 6, user.data(), 6,
                                    SECURE_USER_ACCOUNT, &app_);
    SKIP_IF_UNSUPPORTED(rv, "SKF_CreateApplication");
    ASSERT_EQ(rv, SAR_OK);
    rv = Verify(app_, userPin);
    SKIP_IF_UNSUPPORTED(rv, "SKF_VerifyPIN");
    ASSERT_EQ(rv, SAR_OK);
    ProbeStore();
}

std::vector<std::string> SkfSimTest::Containers(HAPPLICATION app) {
    ULONG size = 0;
    EXPECT_EQ(SKF(SKF_EnumContainer)(app, nullptr, &size), SAR_OK);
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
