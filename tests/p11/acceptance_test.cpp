// Real clients against the built library and a simulated personalised token
// served from a private folder, with the library's logs in a private folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "build_dir.h"
#include "client_util.h"
#include "common/suite_settings.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "sim_process.h"

namespace {

using p11test::BuildDir;
using p11test::HaveProgram;
using p11test::Module;
// Unlike the other suites' Shell, this alias leaves the command's standard input as the test's
// own.
const auto RunCommand = p11test::RunShell;

// SetUp skips the test without pkcs11-tool, points the library's logs at a private folder before
// any client loads it, then installs and serves the personalised token; both calls return an error
// text, empty on success. Members are destroyed in reverse order, so the simulator stops before
// the folder holding its files and logs is removed.
class Clients : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("pkcs11-tool"))
            GTEST_SKIP() << "pkcs11-tool missing (scripts/install-deps.sh)";
        logs_ = folder_.path() + "/logs";
        ::mkdir(logs_.c_str(), 0700);
        ::setenv("KVSOFT_LOG_DIR", logs_.c_str(), 1);
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
    }

    kv_test::TempFolder folder_;
    std::string logs_;
    kv::sim::SimProcess sim_;
};

TEST_F(Clients, Pkcs11ToolShowsTheLibrary) {
    int status = -1;
    std::string out = RunCommand("pkcs11-tool --module '" + Module() + "' -I", &status);
    EXPECT_NE(out.find("Cryptoki version 2.20"), std::string::npos) << out;
    EXPECT_NE(out.find("Manufacturer     Brenvo Secure Token Co. Ltd."), std::string::npos) << out;
    EXPECT_NE(out.find("Library          Brenvo PKCS#11 Library (ver 1.0)"), std::string::npos)
        << out;
    // The library's own lines went to its logs, none to the client's output.
    EXPECT_EQ(out.find("[C_"), std::string::npos) << out;
    // Finding the C_GetInfo return line in the agent log proves the library's tracing went to
    // logs_ and not to pkcs11-tool's output.
    EXPECT_NE(p11test::ReadFile(p11test::DayLog(logs_, "p11agent")).find("[C_GetInfo] return"),
              std::string::npos);
}

TEST_F(Clients, Pkcs11ToolListsFourSlots) {
    int status = -1;
    std::string out = RunCommand("pkcs11-tool --module '" + Module() + "' -L", &status);
    for (const char* slot :
         {"Slot 0 (0x1): Brenvo Virtual Reader", "Slot 1 (0x2): Brenvo Virtual Reader",
          "Slot 2 (0x3): Brenvo Virtual Reader", "Slot 3 (0x4): Brenvo Virtual Reader"})
        EXPECT_NE(out.find(slot), std::string::npos) << slot << "\n" << out;
    // Exactly four slots: the first four must appear and no fifth may.
    EXPECT_EQ(out.find("Slot 4"), std::string::npos) << out;
    // The token sits in the first slot; the three others are empty.
    const std::size_t first = out.find("Slot 0 (0x1)");
    const std::size_t second = out.find("Slot 1 (0x2)");
    ASSERT_LT(first, second);
    EXPECT_EQ(out.substr(first, second - first).find("(empty)"), std::string::npos) << out;
    EXPECT_NE(out.substr(second).find("(empty)"), std::string::npos) << out;
}

}  // namespace

namespace {

// Adds no login or PIN, so each call passes its own credentials and the steps of a test can change
// them in turn.
class TokenClients : public Clients {
protected:
    std::string Tool(const std::string& args, int* status) {
        return RunCommand("pkcs11-tool --module '" + Module() + "' " + args, status);
    }
};

// The steps depend on their order: the token is initialised with the SO PIN, the SO sets the user
// PIN 24681357, the user changes it to 13572468, and only that last PIN is used to log in.
TEST_F(TokenClients, InitialiseSetPinsAndLogIn) {
    int status = -1;
    std::string out = Tool("-L -M", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(std::string("serial num         : ") + kv::testdata::kPersonalisedSerial),
              std::string::npos)
        << out;
    // The listing must hold no NUL byte from the token's fixed-width fields.
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_NE(out.find("token label        : Key Device\n"), std::string::npos) << out;
    // Exactly the mechanisms the library carries out, in the library's order.
    std::vector<std::string> names;
    const std::size_t list = out.find("Supported mechanisms:\n");
    ASSERT_NE(list, std::string::npos) << out;
    // Mechanism lines follow the heading and start with two spaces; the loop stops at the first
    // line that does not, and keeps the text before the first comma as the name.
    for (std::size_t pos = out.find('\n', list) + 1;
         pos < out.size() && out.compare(pos, 2, "  ") == 0;) {
        const std::size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos + 2, end - pos - 2);
        names.push_back(line.substr(0, line.find(',')));
        EXPECT_EQ(line.find("verify_recover"), std::string::npos) << line;
        // A last line without a newline ends the loop instead of wrapping the position.
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    // The order is the library's own; the "mechtype-0x..." entries are codes pkcs11-tool prints
    // without a name.
    const std::vector<std::string> want = {"RSA-PKCS-KEY-PAIR-GEN",
                                           "RSA-PKCS",
                                           "RSA-X-509",
                                           "SHA1-RSA-PKCS",
                                           "SHA256-RSA-PKCS",
                                           "mechtype-0x10009",
                                           "mechtype-0x10001",
                                           "mechtype-0x10002",
                                           "mechtype-0x10004",
                                           "DES-KEY-GEN",
                                           "DES-ECB",
                                           "DES-CBC",
                                           "DES-CBC-PAD",
                                           "DES2-KEY-GEN",
                                           "DES3-KEY-GEN",
                                           "DES3-ECB",
                                           "DES3-CBC",
                                           "DES3-CBC-PAD",
                                           "SHA-1",
                                           "SHA256",
                                           "mechtype-0x10005"};
    EXPECT_EQ(names, want) << out;

    const std::string so = SuiteSettings_Get().factorySoPin;
    out = Tool("--init-token --label T --so-pin '" + so + "'", &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--login --login-type so --so-pin '" + so + "' --init-pin --new-pin 24681357",
               &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--login --pin 24681357 --change-pin --new-pin 13572468", &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--login --pin 13572468 -I", &status);
    EXPECT_EQ(status, 0) << out;
    out = Tool("-L", &status);
    EXPECT_NE(out.find("token label        : T\n"), std::string::npos) << out;
    out = Tool("--test-fork", &status);
    EXPECT_EQ(status, 0) << out;

    // p11tool is optional here: without it the test ends after the pkcs11-tool checks and passes.
    if (!HaveProgram("p11tool")) return;
    out = RunCommand("p11tool --provider '" + Module() + "' --list-token-urls", &status);
    EXPECT_NE(out.find("token=T"), std::string::npos) << out;
    // A percent-encoded NUL in a token URL would mean the label field was padded with zero bytes.
    EXPECT_EQ(out.find("%00"), std::string::npos) << out;
}

}  // namespace
