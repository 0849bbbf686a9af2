// The independent client program walks the whole SKF road on the
// multi-application token; it knows the library only by its header and
// dlopen.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "skf_env.h"

namespace skfcip {
namespace {

TEST(SkfRoad, IndependentClientWalksTheWholeRoad) {
    Env* env = GetEnv();
    ASSERT_NE(env, nullptr) << EnvError();
    const char* b = std::getenv("KV_BUILD_DIR");
    const std::string lib = std::string(b && *b ? b : ".") + "/lib/libTovren_Kalvio_RIRUV.so";
    // The token folder is in this process's environment (GetEnv exported it).
    const std::string cmd = std::string("'") + SKF_ROAD_CLIENT + "' '" + lib + "' " +
                            kMultiAppSerial + " " + kFactoryDevAuthKey + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    const int status = pclose(p);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
}

}  // namespace
}  // namespace skfcip
