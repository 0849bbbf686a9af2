// pkcs11-tool writes, lists, reads and deletes a data object through the
// built library on a copy of the personalised simulated token.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

#include "build_dir.h"
#include "child.h"
#include "common/suite_settings.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "sim_process.h"

namespace {

using kv_test::BuildDir;

// Runs a command; standard error goes to its own file so that standard
// output can be compared byte for byte.
std::string RunTool(const std::string& command, const std::string& errFile, int* status) {
    return kv_test::ShellOutput(command + " 2>'" + errFile + "'", status);
}

class DataObjectClients : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "pkcs11-tool missing (scripts/install-deps.sh)";
        logs_ = folder_.path() + "/logs";
        ::mkdir(logs_.c_str(), 0700);
        ::setenv("KVSOFT_LOG_DIR", logs_.c_str(), 1);
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
    }
    std::string Tool(const std::string& args, int* status) {
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        return RunTool("pkcs11-tool --module '" + BuildDir() +
                           "/lib/libTovren_Kalvio_P11.so' --login --pin '" + pin + "' " + args,
                       folder_.path() + "/err.txt", status);
    }
    std::string Err() { return p11test::ReadFile(folder_.path() + "/err.txt"); }

    kv_test::TempFolder folder_;
    std::string logs_;
    kv::sim::SimProcess sim_;
};

TEST_F(DataObjectClients, WriteListReadDelete) {
    // Binary content with zero bytes and a line end in the middle.
    std::string content = "data object\n";
    for (int i = 0; i < 200; ++i) content.push_back(static_cast<char>(i * 13));
    const std::string file = folder_.path() + "/content.bin";
    std::ofstream(file, std::ios::binary) << content;

    int status = -1;
    std::string out = Tool("--write-object '" + file + "' --type data --label D", &status);
    ASSERT_EQ(status, 0) << out << Err();

    out = Tool("-O", &status);
    ASSERT_EQ(status, 0) << out << Err();
    EXPECT_NE(out.find("Data object"), std::string::npos) << out;
    EXPECT_NE(out.find("label:          'D'"), std::string::npos) << out;

    // Without -o the content goes to standard output, exactly.
    out = Tool("--read-object --type data --label D", &status);
    ASSERT_EQ(status, 0) << Err();
    EXPECT_EQ(out, content);

    out = Tool("--delete-object --type data --label D", &status);
    ASSERT_EQ(status, 0) << out << Err();
    out = Tool("-O", &status);
    EXPECT_EQ(out.find("Data object"), std::string::npos) << out;
    // The content never reached the library's logs.
    const std::string log = p11test::ReadFile(p11test::DayLog(logs_, "Tovren_Kalvio_P11")) +
                            p11test::ReadFile(p11test::DayLog(logs_, "p11agent"));
    EXPECT_EQ(log.find("data object"), std::string::npos);
}

}  // namespace
