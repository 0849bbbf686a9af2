// A library's stop, told apart by what its host leaves: unloaded, or loaded
// at the process's end with calls or threads still inside (lifemod.cpp,
// driven by lifemod_host.cpp).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "hung_wait.h"
#include "mode_names.h"
#include "platform/files.h"
#include "temp_folder.h"

namespace {

struct Case {
    const char* mode;
    int exit;
    // The stop's line, then what FreeLasting destroyed (in order), then
    // what the host printed after the stop.
    std::vector<std::string> report;
    const char* lateLine;
    // The host linked with the library (the loader maps it at the start).
    bool linked = false;
    // The library starts its own thread at its load, lingering this long
    // once asked to end (0: no thread at load).
    int ownAtLoadMs = 0;
};

void PrintTo(const Case& c, std::ostream* os) { *os << (c.linked ? "linked " : "") << c.mode; }

class LibraryLife : public ::testing::TestWithParam<Case> {};

TEST_P(LibraryLife, StopsAsItsHostLeftIt) {
    const Case& c = GetParam();
    kv_test::TempFolder dir;
    const std::string report = dir.Path("report");
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> env = {"KV_LIFEMOD_REPORT=" + report};
    if (c.ownAtLoadMs != 0)
        env.push_back("KV_LIFEMOD_OWN_AT_LOAD=" + std::to_string(c.ownAtLoadMs));
    const std::string host = c.linked ? "bin/kv-lifemod-host-linked" : "bin/kv-lifemod-host";
    kv_test::ProgramResult r = kv_test::RunProgram(
        {kv_test::BuildPath(host), c.mode, KV_LIFEMOD_PATH}, env, kv_test::ScaledMs(20000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(r.exit, c.exit) << c.mode << ": " << r.output;
    EXPECT_LT(ms, kv_test::ScaledMs(8000)) << c.mode;
    std::string text;
    kv::plat::ReadWholeFile(report, text);
    std::string want;
    for (const std::string& line : c.report) want += line + "\n";
    EXPECT_EQ(text, want) << c.mode;
    if (std::string(c.mode) != "exit-uncalled") {
        EXPECT_NE(r.output.find("call 1\n"), std::string::npos) << r.output;
    }
    if (c.lateLine != nullptr) {
        EXPECT_NE(r.output.find(c.lateLine), std::string::npos) << r.output;
    }
}

const char* const kFreed1 = "freed call";
const char* const kFreed2 = "freed first";

INSTANTIATE_TEST_SUITE_P(
    Hosts, LibraryLife,
    ::testing::Values(
        Case{"unload", 0, {"stop ending=0 inside=0 own_ended=1", kFreed1, kFreed2}, nullptr},
        Case{"exit", 0, {"stop ending=1 inside=0 own_ended=1", kFreed1, kFreed2}, nullptr},
        // Loaded while the program runs, the library knows the process's end
        // even when the host never called it.
        Case{"exit-uncalled", 0, {"stop ending=1 inside=0 own_ended=1", kFreed2}, nullptr},
        // A call made after the stop is refused without touching what it freed.
        Case{"call-at-exit",
             0,
             {"stop ending=1 inside=0 own_ended=1", kFreed1, kFreed2},
             "late call 0\n"},
        // A thread inside a call: nothing is freed from under it.
        Case{"exit-inside", 0, {"stop ending=1 inside=1 own_ended=1"}, nullptr},
        Case{"exit-from-other-thread", 3, {"stop ending=1 inside=1 own_ended=1"}, nullptr},
        // The library's own thread: waited for at unload however long it
        // takes, left to the process's end after a short wait at exit.
        Case{"own-thread-unload",
             0,
             {"stop ending=0 inside=0 own_ended=1", kFreed1, kFreed2},
             nullptr},
        Case{"own-thread-lingers-at-exit", 0, {"stop ending=1 inside=0 own_ended=0"}, nullptr},
        // An unload at the process's end (an exit handler registered after
        // the load, as a program's static object that owns the library, runs
        // before the library can tell the end): the code goes with it, so the
        // thread is waited for however long it takes.
        Case{"own-thread-unloaded-at-exit",
             0,
             {"stop ending=0 inside=0 own_ended=1", kFreed1, kFreed2},
             "mapped 0\n"},
        // A stop at exit that leaves a thread running, or a call inside,
        // keeps the code loaded: an unload after it unmaps nothing, and the
        // thread runs on in it.
        Case{"own-thread-lingers-then-unloaded",
             0,
             {"stop ending=1 inside=0 own_ended=0"},
             "mapped 1\n"},
        Case{"inside-then-unloaded", 0, {"stop ending=1 inside=1 own_ended=1"}, "mapped 1\n"},
        // An unload at the process's end by an exit handler registered
        // between the load and the first call: the process's end is known
        // by then, and still the code goes with the unload, so the thread is
        // waited for however long it takes.
        Case{"own-thread-unloaded-at-exit-before-call",
             0,
             {"stop ending=1 inside=0 own_ended=1", kFreed1, kFreed2},
             "mapped 0\n"},
        // Linked with the program, the library is never unloaded: its stop
        // runs only at the process's end, from the loader's last work, and
        // gives its threads the short wait of the end, called or not.
        Case{"exit", 0, {"stop ending=1 inside=0 own_ended=1", kFreed1, kFreed2}, nullptr, true},
        Case{
            "own-thread-lingers-at-exit", 0, {"stop ending=1 inside=0 own_ended=0"}, nullptr, true},
        Case{"exit-uncalled", 0, {"stop ending=1 inside=0 own_ended=0"}, nullptr, true, 60000},
        Case{"exit-inside", 0, {"stop ending=1 inside=1 own_ended=1"}, nullptr, true}),
    [](const ::testing::TestParamInfo<Case>& info) {
        return (info.param.linked ? "Linked_" : "") + kv_test::ModeName<Case>(info);
    });

}  // namespace
