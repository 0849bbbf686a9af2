// pkcs11-tool's digest and random-number commands against the built library
// and a copy of the personalised simulated token; OpenSSL's command line
// gives the expected digest.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "build_dir.h"
#include "client_util.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "sim_process.h"

namespace {

using p11test::BuildDir;
using p11test::HaveProgram;

// A command's standard output alone (standard error goes to errFile).
std::string Output(const std::string& command, const std::string& errFile, int* status) {
    // Standard error is redirected into errFile, replaced on each call, so err_ holds only the
    // errors of the latest command.
    return kv_test::ShellOutput(command + " 2>'" + errFile + "'", status);
}

class CryptoClients : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("pkcs11-tool") || !HaveProgram("openssl"))
            GTEST_SKIP() << "pkcs11-tool or openssl missing (scripts/install-deps.sh)";
        // Logs go to the test's own folder through KVSOFT_LOG_DIR, set before any pkcs11-tool run
        // starts.
        const std::string logs = folder_.path() + "/logs";
        ::mkdir(logs.c_str(), 0700);
        ::setenv("KVSOFT_LOG_DIR", logs.c_str(), 1);
        // Both calls return an empty string on success and a message otherwise; the simulator is
        // installed, then served, then its token folder exported.
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
        err_ = folder_.path() + "/stderr.txt";
    }
    std::string Tool(const std::string& args, int* status) {
        return Output(
            "pkcs11-tool --module '" + BuildDir() + "/lib/libTovren_Kalvio_P11.so' " + args, err_,
            status);
    }

    kv_test::TempFolder folder_;
    kv::sim::SimProcess sim_;
    std::string err_;
};

TEST_F(CryptoClients, HashPrintsTheDigestOpenSslGives) {
    const std::string input = folder_.path() + "/input.bin";
    {
        // The inner scope closes the file, so its 5000 bytes are written before either tool reads
        // it; each byte wraps mod 256, e.g. i = 40 gives 283, stored as 27.
        std::ofstream f(input, std::ios::binary);
        for (int i = 0; i < 5000; ++i) f.put(static_cast<char>(i * 7 + 3));
    }
    int status = -1;
    // pkcs11-tool prints the raw digest on standard output, so it compares byte for byte with
    // openssl's -binary output.
    const std::string digest = Tool("--hash -m SHA256 -i '" + input + "'", &status);
    ASSERT_EQ(status, 0) << p11test::ReadFile(err_);
    const std::string want = Output("openssl dgst -sha256 -binary '" + input + "'", err_, &status);
    ASSERT_EQ(status, 0);
    // SHA-256 gives 32 bytes; a shorter output would mean the command printed nothing useful.
    ASSERT_EQ(want.size(), 32u);
    EXPECT_EQ(digest, want);
}

TEST_F(CryptoClients, GenerateRandomPrintsExactlyTheBytesAskedFor) {
    int status = -1;
    const std::string a = Tool("--generate-random 32", &status);
    ASSERT_EQ(status, 0) << p11test::ReadFile(err_);
    EXPECT_EQ(a.size(), 32u);
    const std::string b = Tool("--generate-random 32", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(b.size(), 32u);
    // Two separate runs asking for 32 bytes each must differ.
    EXPECT_NE(a, b);
}

}  // namespace
