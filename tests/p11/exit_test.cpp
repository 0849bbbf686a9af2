// A PKCS #11 application that ends (main returns, or exit() in another
// thread) while one of its threads waits inside a call for a late answer of
// the token, without C_Finalize: the process ends at once, with the
// application's own status (kv-p11-exit-host, exit_host.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "build_dir.h"
#include "child.h"
#include "hung_wait.h"
#include "sanitizer_build.h"
#include "sim_process.h"

namespace {

constexpr char kSerial[] = "P11EXIT1";

TEST(P11Exit, EndsAtOnceWithAThreadInsideACall) {
    kv::sim::SimProcess sim;
    // HID only: the late answer is the HID one.
    ASSERT_EQ(sim.startPersonalised({{kSerial, kv::sim::AppMode::One, kv::sim::kIfHid}}), "");
    sim.exportTokenDir();
    const struct {
        const char* mode;
        int status;
    } rows[] = {{"inside", 0}, {"inside-exit", 3}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        const auto t0 = std::chrono::steady_clock::now();
        const kv_test::ProgramResult r =
            kv_test::RunProgram({kv_test::BuildPath("bin/kv-p11-exit-host"), row.mode,
                                 kv_test::BuildPath("lib/libTovren_Kalvio_P11.so"), kSerial},
                                {}, kv_test::HungMs());
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        EXPECT_EQ(r.exit, row.status) << r.output;
        EXPECT_NE(r.output.find("calling\n"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("exiting\n"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("returned"), std::string::npos) << r.output;
        // The late answer comes after 60 s, the poll gives up after 30 s: an
        // end that waited for the call would take that long.
        EXPECT_LT(ms, kv_test::ScaledMs(kv_test::kSanitizerBuild ? 25000 : 15000)) << r.output;
        sim.control(kSerial, "delay 0");
    }
}

}  // namespace
