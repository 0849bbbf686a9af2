// What the export shells and the validation frame write to the agent log and
// the module debug log: the lines of a rejected call, of a successful one,
// secrets only as pointer and length, and the shared log level.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/log_pin_mapping.h"
#include "platform/shm.h"
#include "skf_lib.h"
#include "sim_process.h"

namespace {

using skf_test::SkfLib;

// Concatenates every file in folder whose name starts with prefix, in the directory's iteration
// order, which is unspecified, so callers search the result rather than rely on line order across
// files; a missing folder gives "".
std::string ReadAll(const std::string& folder, const std::string& prefix) {
    std::string all;
    if (!std::filesystem::exists(folder)) return all;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (e.path().filename().string().rfind(prefix, 0) != 0) continue;
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        all += ss.str();
    }
    return all;
}

// Counts matches, overlapping ones included, because each search restarts one character after the
// last match: "aaa" holds "aa" twice.
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

// Each test gets its own token, log folder and shared log-level name, all keyed by the process id
// so that test processes running side by side keep apart.
class SkfLogs : public ::testing::Test {
protected:
    void SetUp() override {
        serial_ = "SKL" + std::to_string(getpid());
        logDir_ = sim_.folder() + "/logs";
        std::filesystem::create_directories(logDir_);
        // The log folder sits under the simulator's folder, so Agent and Module read only this
        // test's files.
        setenv("KVSOFT_LOG_DIR", logDir_.c_str(), 1);
        // A shared log level of this test's own (absent: the default level 5).
        setenv("KVSOFT_PIN_MAPPING_SUFFIX", ("skflog" + std::to_string(getpid())).c_str(), 1);
        // ASSERT in SetUp stops the test before its body if the image or the serving fails.
        ASSERT_EQ(skf_test::MakeTokenImages(sim_.folder(), {serial_}), "");
        ASSERT_EQ(sim_.serve({serial_}), "");
        sim_.exportTokenDir();
    }
    void TearDown() override {
        // Removes the shared log-level mapping that a test may have created
        // (SharedLogLevelOneKeepsSuccessQuiet does), so its level does not reach the next test.
        LogPinMapping_Remove();
        unsetenv("KVSOFT_LOG_DIR");
        unsetenv("KVSOFT_PIN_MAPPING_SUFFIX");
    }
    // The agent log and the module log share one folder and are told apart only by file-name
    // prefix.
    std::string Agent() const { return ReadAll(logDir_, "skfagent_"); }
    std::string Module() const { return ReadAll(logDir_, "Tovren_Kalvio_RIRUV_"); }

    kv::sim::SimProcess sim_;
    std::string serial_;
    std::string logDir_;
};

TEST_F(SkfLogs, RejectedAndSuccessfulCalls) {
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(lib->SKF_ConnectDev(serial_.data(), &dev), SAR_OK);

    // A device handle where an application is expected, with a PIN.
    char pin[] = "S3cretPin9";
    ULONG retry = 0;
    // The device handle stands where an application handle belongs, so the call is rejected as an
    // invalid handle, 0xa000005 in the lines checked below.
    EXPECT_EQ(lib->SKF_VerifyPIN(dev, USER_TYPE, pin, &retry), SAR_INVALIDHANDLEERR);
    // A missing argument.
    EXPECT_EQ(lib->SKF_SetLabel(dev, nullptr), SAR_INVALIDPARAMERR);
    // A key argument.
    BYTE key[16];
    std::memcpy(key, "KEYBYTES12345678", 16);
    // The result is left unchecked; only how the key argument is logged matters here.
    lib->SKF_ChangeDevAuthKey(dev, key, sizeof key);
    // Successful calls.
    ULONG size = 0;
    ASSERT_EQ(lib->SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    DEVINFO info;
    ASSERT_EQ(lib->SKF_GetDevInfo(dev, &info), SAR_OK);
    ASSERT_EQ(lib->SKF_DisConnectDev(dev), SAR_OK);

    std::string agent = Agent();
    ASSERT_FALSE(agent.empty());
    EXPECT_NE(agent.find("[SKF_VerifyPIN] in (SKF:"), std::string::npos);
    EXPECT_NE(agent.find("szPIN(0x"), std::string::npos);
    // "S3cretPin9" has 10 characters, so ")(10)" is the length logged after the PIN's pointer, in
    // place of its text.
    EXPECT_NE(agent.find(")(10)"), std::string::npos);  // the PIN's length only
    EXPECT_EQ(agent.find("S3cretPin9"), std::string::npos);
    // For a rejected call the inner function logs the reason with the code in short hex, and the
    // export logs it padded to eight digits; the two EXPECT_EQs after these require that no return
    // line and no output argument are logged.
    EXPECT_NE(agent.find("[iSKF_VerifyPIN] Handle Invalid[0xa000005] (SKF:"), std::string::npos);
    EXPECT_NE(agent.find("[SKF_VerifyPIN] SKF_VerifyPIN[0x0a000005] (SKF:"), std::string::npos);
    EXPECT_EQ(agent.find("[SKF_VerifyPIN] return"), std::string::npos);
    EXPECT_EQ(agent.find("[SKF_VerifyPIN] pulRetryCount"), std::string::npos);
    EXPECT_NE(agent.find("[iSKF_SetLabel] szLabel Null Pointer[0xa000006] (SKF:"),
              std::string::npos);
    EXPECT_NE(agent.find("pbKeyValue(0x"), std::string::npos);
    // Both hex cases are checked, so a dump of the key's first bytes is caught in either form.
    EXPECT_EQ(agent.find("4B 45 59 42"), std::string::npos);  // "KEYB" never dumped
    EXPECT_EQ(agent.find("4b 45 59 42"), std::string::npos);
    EXPECT_NE(agent.find("[SKF_EnumDev] bPresent(1), pulSize(0) (SKF:"), std::string::npos);
    EXPECT_NE(agent.find("[SKF_EnumDev] pulSize("), std::string::npos);
    EXPECT_NE(agent.find("[SKF_EnumDev] return (SKF:"), std::string::npos);
    EXPECT_NE(agent.find("[SKF_GetDevInfo] pDevInfo(294)"), std::string::npos);
    EXPECT_NE(agent.find("[SKF_ConnectDev] phDev(0x"), std::string::npos);

    std::string module = Module();
    ASSERT_FALSE(module.empty());
    EXPECT_NE(module.find("iSKF_EnumDev start...\t\t[File = SKF][Line = "), std::string::npos);
    EXPECT_NE(module.find("iSKF_GetDevInfo end..."), std::string::npos);
    // A rejected call writes nothing to the module log.
    EXPECT_EQ(module.find("iSKF_SetLabel start"), std::string::npos);
    EXPECT_EQ(module.find("S3cretPin9"), std::string::npos);
}

// Under level 1 the successful EnumDev leaves no agent line, while the rejected DisConnectDev of a
// null handle logs its error exactly once and no input line.
TEST_F(SkfLogs, SharedLogLevelOneKeepsSuccessQuiet) {
    kv::plat::SharedMemory mapping;
    // The mapping object lives to the end of the test, and TearDown removes the mapping.
    ASSERT_EQ(LogPinMapping_Create(mapping, 1), kv::plat::ShmResult::Ok);
    SkfLib lib;
    ASSERT_TRUE(lib.ok()) << lib.error();
    ULONG size = 0;
    ASSERT_EQ(lib->SKF_EnumDev(TRUE, nullptr, &size), SAR_OK);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(lib->SKF_DisConnectDev(dev), SAR_INVALIDHANDLEERR);
    std::string agent = Agent();
    EXPECT_EQ(Count(agent, "[SKF_EnumDev]"), 0u);
    EXPECT_EQ(Count(agent, "[SKF_DisConnectDev] SKF_DisConnectDev[0x0a000005]"), 1u);
    EXPECT_EQ(Count(agent, "[SKF_DisConnectDev] in"), 0u);
}

}  // namespace
