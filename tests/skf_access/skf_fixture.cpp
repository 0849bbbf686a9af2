#include "skf_fixture.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/client_settings.h"
#include "common/crypto/sm4.h"
#include "common/suite_settings.h"
#include "platform/dynlib.h"

namespace skftest {

namespace {

std::string g_private;  // this test process's private folder

Skf LoadOnce(std::string* error) {
    Skf s;
    // A private settings folder and PIN-cache mapping name per test process,
    // so tests of several processes never meet.
    char tmpl[] = "/tmp/skfacc-test.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *error = "mkdtemp failed";
        return s;
    }
    g_private = tmpl;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_private, ec);
    });
    setenv("XDG_RUNTIME_DIR", g_private.c_str(), 1);
    setenv("XDG_CONFIG_HOME", g_private.c_str(), 1);
    setenv("KVSOFT_PIN_MAPPING_SUFFIX", ("skfacc" + std::to_string(getpid())).c_str(), 1);
    setenv("KVSOFT_TOKEN_DIR", (g_private + "/none").c_str(), 1);
    const char* build = std::getenv("KV_BUILD_DIR");
    const std::string path =
        std::string(build != nullptr ? build : ".") + "/lib/libTovren_Kalvio_RIRUV.so";
    void* lib = kv::plat::LoadLibraryFile(path);
    if (lib == nullptr) {
        *error = "cannot load " + path + ": " + kv::plat::LastLibraryError();
        return s;
    }
#define SKF_TEST_BIND(name)                                     \
    s.name = kv::plat::ResolveSymbolAs<PFN_##name>(lib, #name); \
    if (s.name == nullptr) *error = "no export " #name;
    SKF_TEST_BIND(SKF_ConnectDev)
    SKF_TEST_BIND(SKF_DisConnectDev)
    SKF_TEST_BIND(SKF_Transmit)
    SKF_TEST_BIND(SKF_ChangeDevAuthKey)
    SKF_TEST_BIND(SKF_DevAuth)
    SKF_TEST_BIND(SKF_ChangePIN)
    SKF_TEST_BIND(SKF_GetPINInfo)
    SKF_TEST_BIND(SKF_VerifyPIN)
    SKF_TEST_BIND(SKF_UnblockPIN)
    SKF_TEST_BIND(SKF_ClearSecureState)
    SKF_TEST_BIND(SKF_CreateApplication)
    SKF_TEST_BIND(SKF_EnumApplication)
    SKF_TEST_BIND(SKF_DeleteApplication)
    SKF_TEST_BIND(SKF_OpenApplication)
    SKF_TEST_BIND(SKF_CloseApplication)
    SKF_TEST_BIND(SKF_GenRandom)
#undef SKF_TEST_BIND
    return s;
}

std::string RunCreate(const std::string& image, const std::string& serial, Mode mode) {
    const std::string bin = kv::sim::SimProcess::binaryPath();
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        if (freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
        execl(bin.c_str(), bin.c_str(), "create", image.c_str(), "--serial", serial.c_str(),
              "--mode", mode == Mode::Multi ? "multi" : "one", "--personalised", "--force",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "kvtoken-sim create --personalised failed for " + serial;
    return "";
}

}  // namespace

const Skf& Library(std::string* error) {
    static std::string loadError;
    static Skf skf = LoadOnce(&loadError);
    if (error != nullptr) *error = loadError;
    return skf;
}

void TokenFixture::SetUp() {
    std::string error;
    skf_ = &Library(&error);
    ASSERT_EQ(error, "");
    sim_ = std::make_unique<kv::sim::SimProcess>();
    Settings(1, 0, 600000);
}

void TokenFixture::TearDown() {
    for (DEVHANDLE h : open_) skf_->SKF_DisConnectDev(h);
    open_.clear();
    sim_.reset();
}

void TokenFixture::Start(const std::vector<std::pair<std::string, Mode>>& tokens) {
    std::vector<std::string> serials;
    for (const auto& [serial, mode] : tokens) {
        ASSERT_EQ(RunCreate(sim_->imagePath(serial), serial, mode), "");
        serials.push_back(serial);
    }
    ASSERT_EQ(sim_->serve(serials), "");
    sim_->exportTokenDir();
}

DEVHANDLE TokenFixture::Connect(const std::string& serial) {
    DEVHANDLE h = nullptr;
    std::vector<char> name(serial.begin(), serial.end());
    name.push_back('\0');
    EXPECT_EQ(skf_->SKF_ConnectDev(name.data(), &h), SAR_OK) << serial;
    if (h != nullptr) open_.push_back(h);
    return h;
}

std::array<uint8_t, 16> TokenFixture::Answer(const std::array<uint8_t, 8>& challenge,
                                             const std::array<uint8_t, 16>& key) {
    uint8_t block[16] = {};
    std::memcpy(block, challenge.data(), 8);
    uint32_t rk[32];
    sm4_key_schedule(rk, key.data(), 0);
    std::array<uint8_t, 16> out{};
    sm4_crypt_block(block, out.data(), rk);
    return out;
}

ULONG TokenFixture::Authenticate(DEVHANDLE dev, const std::array<uint8_t, 16>& key) {
    std::array<uint8_t, 8> challenge{};
    ULONG rc = skf_->SKF_GenRandom(dev, challenge.data(), 8);
    if (rc != SAR_OK) return rc;
    auto answer = Answer(challenge, key);
    return skf_->SKF_DevAuth(dev, answer.data(), 16);
}

void TokenFixture::Settings(int pincache, int timecontroller, int timems) {
    ClientSettings s = ClientIni_Defaults();
    s.pincache = pincache;
    s.timecontroller = timecontroller;
    s.timems = timems;
    ASSERT_TRUE(ClientIni_Save(s));
}

std::array<uint8_t, 16> FactoryKey() {
    std::array<uint8_t, 16> k{};
    std::memcpy(k.data(), SuiteSettings_Get().factoryDevAuthKey.data(), 16);
    return k;
}

std::array<uint8_t, 16> IssueKey() {
    std::array<uint8_t, 16> k{};
    std::memcpy(k.data(), SuiteSettings_Get().issueDevAuthKey.data(), 16);
    return k;
}

std::string FactoryUserPin() { return SuiteSettings_Get().factoryUserPin; }
std::string FactorySoPin() { return SuiteSettings_Get().factorySoPin; }

}  // namespace skftest
