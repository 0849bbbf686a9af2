// The independent client program walks the whole SKF road on the
// multi-application token; it knows the library only by its header and
// dlopen.
#include "build_dir.h"
#include "child.h"
#include "skf_env.h"

namespace skfcip {
namespace {

TEST(SkfRoad, IndependentClientWalksTheWholeRoad) {
    Env* env = GetEnv();
    ASSERT_NE(env, nullptr) << EnvError();
    // The token folder is in this process's environment (GetEnv exported it).
    const kv_test::ProgramResult r = kv_test::RunProgram(
        {SKF_ROAD_CLIENT, kv_test::SkfLibraryPath(), kMultiAppSerial, kFactoryDevAuthKey});
    EXPECT_EQ(r.exit, 0) << r.output;
}

}  // namespace
}  // namespace skfcip
