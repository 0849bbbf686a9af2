// The token keeps one cipher set-up for the whole device: SM4 on the token
// by several threads and by several processes at once, each with its own
// device handle and key, gives every caller SAR_OK and OpenSSL's answer
// (the worker program checks each one).
#include <fstream>
#include <sstream>

#include "build_dir.h"
#include "child.h"
#include "skf_env.h"

namespace skfcip {
namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(TokenCipherSharing, ThreadsAndProcessesEachGetTheirOwnAnswers) {
    Env* env = GetEnv();
    ASSERT_NE(env, nullptr) << EnvError();
    // Four threads of one process.
    const kv_test::ProgramResult threads = kv_test::RunProgram(
        {SKF_SM4_WORKER, kv_test::SkfLibraryPath(), kOneAppSerial, "4", "20", "1"});
    EXPECT_EQ(threads.exit, 0) << threads.output;
    EXPECT_NE(threads.output.find("answers 320 wrong 0 failed 0"), std::string::npos)
        << threads.output;

    // Two processes at once.
    kv_test::Child a, b;
    const std::string outA = env->simFolder + "/sm4_worker_a.log";
    const std::string outB = env->simFolder + "/sm4_worker_b.log";
    ASSERT_EQ(a.Start({SKF_SM4_WORKER, kv_test::SkfLibraryPath(), kOneAppSerial, "1", "40", "7"},
                      {}, outA),
              "");
    ASSERT_EQ(b.Start({SKF_SM4_WORKER, kv_test::SkfLibraryPath(), kOneAppSerial, "1", "40", "9"},
                      {}, outB),
              "");
    EXPECT_EQ(a.Wait(300000), 0) << ReadAll(outA);
    EXPECT_EQ(b.Wait(300000), 0) << ReadAll(outB);
    EXPECT_NE(ReadAll(outA).find("answers 160 wrong 0 failed 0"), std::string::npos);
    EXPECT_NE(ReadAll(outB).find("answers 160 wrong 0 failed 0"), std::string::npos);
}

}  // namespace
}  // namespace skfcip
