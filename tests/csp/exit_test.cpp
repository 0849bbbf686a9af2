// The provider left loaded when its host ends (exit_host.cpp): the process
// ends promptly with the host's own status whatever the host still holds,
// and the provider's unload runs in full only when no call is inside.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "common/log_pin_mapping.h"
#include "common/suite_settings.h"
#include "platform/files.h"
#include "build_dir.h"
#include "child.h"
#include "hung_wait.h"
#include "mode_names.h"
#include "prov_fixture.h"
#include "sanitizer_build.h"
#include "sim_process.h"
#include "wait_for.h"

namespace csp_test {
namespace {

struct Row {
    const char* mode;
    bool token;   // a simulated token, on which the host makes its containers
    int pins;     // PINs the dialog script answers, in order
    bool hang;    // then a prompt nobody answers
    int exit;     // the host's status
    int unloads;  // full unloads the provider logs; -1: not counted
    const char* line;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.mode; }

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The prompt that the host left open did not outlive it.
void ExpectPromptGone(const ProvEnv& env) {
    std::string gone;
    EXPECT_TRUE(kv_test::WaitUntil(
        [&] { return kv::plat::ReadWholeFile(env.script + ".gone", gone) && !gone.empty(); },
        kv_test::ScaledMs(20000), 20));
    EXPECT_EQ(gone, "gone\n");
}

class ProviderAtExit : public ::testing::TestWithParam<Row> {};

TEST_P(ProviderAtExit, EndsWithTheHostsStatus) {
    const Row& row = GetParam();
    if (kv_test::kSanitizerBuild && std::string(row.mode) == "fork")
        GTEST_SKIP() << "a forked child's allocator is not made anew under the sanitizers";
    ProvEnv env;
    SharedLogLevel_Write(5);  // every line, the unload's among them
    kv::sim::SimProcess sim;
    if (row.token) {
        ASSERT_EQ(sim.startPersonalised({{"CSPEXIT1"}}), "");
        sim.exportTokenDir();
    } else {
        fs::create_directories(env.root / "tokens");  // so that the removal watcher runs
    }
    std::vector<std::string> script(row.pins, ProvEnv::Pin(SuiteSettings_Get().factoryUserPin));
    if (row.hang) script.push_back("hang");
    env.Script(script);

    const auto start = std::chrono::steady_clock::now();
    const kv_test::ProgramResult r =
        kv_test::RunProgram({kv_test::BuildPath("bin/kv-csp-exit-host"), row.mode, KV_CSP_SO},
                            {"KVSOFT_WAIT_SCALE=1:8000"}, kv_test::ScaledMs(60000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_EQ(r.exit, row.exit) << r.output;
    EXPECT_LT(ms, kv_test::ScaledMs(row.token ? 30000 : 10000));
    EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
    if (row.unloads >= 0) {
        EXPECT_EQ(Count(env.Logs(), "DLL_PROCESS_DETACH TRUE (Brenvocsp"), row.unloads);
    }
    if (row.hang) ExpectPromptGone(env);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ProviderAtExit,
                         ::testing::Values(
                             // Contexts, hashes and containers left open: the unload frees them.
                             Row{"verify-left", false, 0, false, 0, 1, "left 1\n"},
                             Row{"container-left", true, 1, false, 0, 1, "left 1\n"},
                             // A thread on a PIN prompt holding lock A, another waiting for lock A,
                             // a thread waiting for the token's answer: nothing is freed from
                             // under them.
                             Row{"prompt-exit", true, 0, true, 7, 0, "returning\n"},
                             Row{"prompt-exit-other-thread", true, 0, true, 5, 0, ""},
                             // Calls made while the process ends are admitted or refused whole.
                             Row{"busy-exit", false, 0, false, 0, -1, ""},
                             // Each unload frees what its load made; the next load starts afresh.
                             Row{"unload-reload", true, 2, false, 0, 2, "reloaded\n"},
                             // Children of a process whose removal watcher runs end at once.
                             Row{"fork", false, 0, false, 0, -1, "child 1: 0"}),
                         kv_test::ModeName<Row>);

// A child made by fork while a thread of its parent is inside the provider,
// holding lock A: signing in a loop (three children), or waiting on a PIN
// prompt nobody answers (one child). Each child's own calls are answered at
// once, and the parent's context is unknown there; a child that hangs is
// killed by the host after a cap only a hang reaches.
struct ForkRow {
    const char* mode;
    int pincache;  // 1: the signing loop takes the PIN from the PIN cache
    bool hang;     // the second PIN request is a prompt nobody answers
    const char* line;
};

void PrintTo(const ForkRow& r, std::ostream* os) { *os << r.mode; }

class ProviderInForkChild : public ::testing::TestWithParam<ForkRow> {};

TEST_P(ProviderInForkChild, ChildCallsAreAnswered) {
    const ForkRow& row = GetParam();
    ProvEnv env;
    env.Settings(row.pincache);
    kv::sim::SimProcess sim;
    ASSERT_EQ(sim.startPersonalised({{"CSPFORK1"}}), "");
    sim.exportTokenDir();
    std::vector<std::string> script{ProvEnv::Pin(SuiteSettings_Get().factoryUserPin)};
    if (row.hang) script.push_back("hang");
    env.Script(script);
    const kv_test::ProgramResult r =
        kv_test::RunProgram({kv_test::BuildPath("bin/kv-csp-exit-host"), row.mode, KV_CSP_SO},
                            {"KVSOFT_WAIT_SCALE=1:8000"}, kv_test::HungMs());
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find(row.line), std::string::npos) << r.output;
    if (row.hang) ExpectPromptGone(env);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ProviderInForkChild,
                         ::testing::Values(ForkRow{"fork-signing", 1, false, "children 3\n"},
                                           ForkRow{"fork-prompt", 0, true, "children 1\n"}),
                         kv_test::ModeName<ForkRow>);

// A thread waiting for the token's answer when main returns: the host ends
// at once with its status, not once the answer comes (half a minute later).
TEST(ProviderAtExitOnToken, ThreadWaitingForTheTokensAnswer) {
    ProvEnv env;
    SharedLogLevel_Write(5);
    kv::sim::SimProcess sim;
    kv::sim::TokenSetup hidOnly{"CSPEXIT2"};
    hidOnly.interfaces = kv::sim::kIfHid;  // the answer that is held back is a HID one
    ASSERT_EQ(sim.startPersonalised({hidOnly}), "");
    sim.exportTokenDir();
    env.Script({ProvEnv::Pin(SuiteSettings_Get().factoryUserPin)});
    const std::string out = (env.root / "host.out").string();
    kv_test::Child host;
    ASSERT_EQ(host.Start({kv_test::BuildPath("bin/kv-csp-exit-host"), "exchange-exit", KV_CSP_SO},
                         {"KVSOFT_WAIT_SCALE"}, out),
              "");
    std::string text;
    ASSERT_TRUE(kv_test::WaitUntil(
        [&] {
            return kv::plat::ReadWholeFile(out, text) && text.find("bound") != std::string::npos;
        },
        kv_test::HungMs(), 20))
        << text;
    ASSERT_EQ(sim.control("CSPEXIT2", "delay 100000"), "ok");
    std::ofstream(env.script + ".go") << "go\n";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(host.Wait(kv_test::HungMs()), 7);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_LT(ms, kv_test::ScaledMs(10000));
    kv::plat::ReadWholeFile(out, text);
    EXPECT_NE(text.find("returning"), std::string::npos) << text;
    EXPECT_EQ(Count(env.Logs(), "DLL_PROCESS_DETACH TRUE (Brenvocsp"), 0);
}

// The provider reloaded beside an SKF library that stays loaded (the host's
// own here; PKCS #11 keeps one bound as well), a context left open at each
// unload: the unload closes the context's token connection (its socket, the
// token's lock file and its relay mark) with the context, and does so while
// another process holds the token's lock, without waiting for it.
TEST(ProviderReload, BesideAnSkfThatStaysLoadedLeavesNothing) {
    ProvEnv env;
    SharedLogLevel_Write(5);
    kv::sim::SimProcess sim;
    ASSERT_EQ(sim.startPersonalised({{"CSPRELD1"}}), "");
    sim.exportTokenDir();
    env.Script({ProvEnv::Pin(SuiteSettings_Get().factoryUserPin)});
    // No wait is shortened: an unload that waited for the lock would wait
    // the device library's 180 s, past the cap.
    const kv_test::ProgramResult r = kv_test::RunProgram(
        {kv_test::BuildPath("bin/kv-csp-exit-host"), "reload-beside-skf", KV_CSP_SO},
        {"KVSOFT_WAIT_SCALE"}, kv_test::HungMs(60000));
    ASSERT_EQ(r.exit, 0) << r.output;
    const size_t at = r.output.find("descriptors");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::istringstream in(r.output.substr(at));
    std::string word;
    int counts[4] = {-1, -1, -1, -1};
    in >> word >> counts[0] >> counts[1] >> counts[2] >> counts[3];
    for (int round = 1; round <= 3; ++round)
        EXPECT_EQ(counts[round], counts[0]) << "round " << round << ":\n" << r.output;
    EXPECT_NE(r.output.find("holder 0\n"), std::string::npos) << r.output;
    EXPECT_EQ(Count(env.Logs(), "DLL_PROCESS_DETACH TRUE (Brenvocsp"), 4);
}

}  // namespace
}  // namespace csp_test
