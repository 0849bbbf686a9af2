/*
 * Loads the SKF library once per process through the platform loader and binds the sixteen exports
 * the access tests call. Each test then gets a fresh simulator and freshly written client
 * settings, along with device authentication that encrypts a drawn random with SM4 under a 16-byte
 * key. SetUp fetches the shared table and asserts that it loaded. Start serves the test's tokens
 * and exports their folder. Connect records each handle, and TearDown disconnects those handles
 * before the simulator is destroyed.
 */
#include "skf_fixture.h"

#include <stdlib.h>

#include <cstring>

#include "build_dir.h"
#include "common/client_settings.h"
#include "common/crypto/sm4.h"
#include "common/suite_settings.h"
#include "platform/dynlib.h"
#include "run_names.h"

namespace skftest {

namespace {

Skf LoadOnce(std::string* error) {
    Skf s;
    // No tokens until a test serves its own.
    setenv("KVSOFT_TOKEN_DIR", (kv_test::RunFolder() + "/no-tokens").c_str(), 1);
    const std::string path = kv_test::SkfLibraryPath();
    void* lib = kv::plat::LoadLibraryFile(path);
    if (lib == nullptr) {
        *error = "cannot load " + path + ": " + kv::plat::LastLibraryError();
        return s;
    }
// Each missing export overwrites error, so only the last missing name is reported; the bound
// members stay usable.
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

}  // namespace

const Skf& Library(std::string* error) {
    static std::string loadError;
    // Function-local statics are initialised once, on the first call, and that initialisation is
    // thread-safe. Later calls return the same table and repeat the first load's error, so a
    // failed load is never retried.
    static Skf skf = LoadOnce(&loadError);
    if (error != nullptr) *error = loadError;
    return skf;
}

void TokenFixture::SetUp() {
    std::string error;
    skf_ = &Library(&error);
    ASSERT_EQ(error, "");
    sim_ = std::make_unique<kv::sim::SimProcess>();
    // pincache 1, timecontroller 0 and timems 600000, ten minutes in milliseconds, are written
    // before any connect.
    Settings(1, 0, 600000);
}

void TokenFixture::TearDown() {
    // Handles close while the simulator still runs; results are ignored, and a test that
    // disconnects a handle itself erases it from open_ first.
    for (DEVHANDLE h : open_) skf_->SKF_DisConnectDev(h);
    open_.clear();
    sim_.reset();
}

void TokenFixture::Start(const std::vector<std::pair<std::string, Mode>>& tokens) {
    std::vector<kv::sim::TokenSetup> setups;
    for (const auto& [serial, mode] : tokens)
        setups.push_back(
            {serial, mode == Mode::Multi ? kv::sim::AppMode::Multi : kv::sim::AppMode::One});
    ASSERT_EQ(sim_->startPersonalised(setups), "");
    sim_->exportTokenDir();
}

DEVHANDLE TokenFixture::Connect(const std::string& serial) {
    DEVHANDLE h = nullptr;
    // The name is copied into a writable NUL-terminated buffer because SKF_ConnectDev takes a
    // non-const string.
    std::vector<char> name(serial.begin(), serial.end());
    name.push_back('\0');
    EXPECT_EQ(skf_->SKF_ConnectDev(name.data(), &h), SAR_OK) << serial;
    // Only non-null handles are recorded, so TearDown never disconnects a failed connect.
    if (h != nullptr) open_.push_back(h);
    return h;
}

std::array<uint8_t, 16> TokenFixture::Answer(const std::array<uint8_t, 8>& challenge,
                                             const std::array<uint8_t, 16>& key) {
    // The 8-byte challenge fills the front of one 16-byte SM4 block and the rest stays zero; the
    // round keys come from key, and the block is processed once into out.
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
    // The answer is made from the random drawn on this same handle just before DevAuth.
    ULONG rc = skf_->SKF_GenRandom(dev, challenge.data(), 8);
    if (rc != SAR_OK) return rc;
    auto answer = Answer(challenge, key);
    return skf_->SKF_DevAuth(dev, answer.data(), 16);
}

void TokenFixture::Settings(int pincache, int timecontroller, int timems) {
    // Starts from the defaults, so fields other than these three keep their default values.
    ClientSettings s = ClientIni_Defaults();
    s.pincache = pincache;
    s.timecontroller = timecontroller;
    s.timems = timems;
    ASSERT_TRUE(ClientIni_Save(s));
}

std::array<uint8_t, 16> FactoryKey() {
    std::array<uint8_t, 16> k{};
    // Copies the first 16 bytes of the suite settings' key into a fixed array the tests can pass
    // around.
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
