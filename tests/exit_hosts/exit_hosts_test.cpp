// Host programs that end with the suite's libraries still loaded: each row
// runs kv-exit-host (exit_host.c) on one way an application leaves, against
// a simulated token, and expects the process to end by itself, soon after
// it said "exiting", with its own exit status (0, or the 7 its main
// returns). A library that aborts its host at exit (a thread object
// destroyed while it runs, code unmapped under a thread of its own) or keeps
// it from ending (an unload that waits for a thread inside a call) fails its
// row; so does a host whose own check failed (status 3). A row whose fault
// shows only now and then runs its host several times.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "common/suite_settings.h"
#include "hung_wait.h"
#include "sanitizer_build.h"
#include "set_up.h"
#include "sim_process.h"
#include "temp_folder.h"
#include "wait_for.h"

namespace {

// The token every row uses: personalised, HID only, so that "delay K" holds
// the next answer back for K polls of the device library.
constexpr const char* kSerial = "EXITHID01";
constexpr const char* kContainer = "ExitHostC";

// From "exiting" to the end of the process. An exit takes milliseconds, or
// the 2 s a library's own busy thread gets, or what the row's own exit work
// takes; the cap allows for a loaded machine and the sanitizer build while
// failing a hung exit long before the test's time-out.
int ExitCapMs() { return kv_test::ScaledMs(kv_test::kSanitizerBuild ? 40000 : 10000); }

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Says(const std::string& file, const std::string& line) {
    return ReadFile(file).find(line + "\n") != std::string::npos;
}

// How an ended host ended (its ExitCode), in words.
std::string Ended(int code) {
    if (code > 128)
        return "ended by signal " + std::to_string(code - 128) + " (status " +
               std::to_string(code) + ")";
    return "exit status " + std::to_string(code);
}

class ExitHosts;

struct Row {
    const char* name;
    // ROW [ARG...]; "@NAME": the file NAME in the test's folder; "%pin": the
    // user PIN; "%cap": ExitCapMs().
    std::vector<std::string> args;
    bool linked = false;  // kv-exit-host-linked in place of kv-exit-host
    // Runs before the host: "" or why the row cannot run.
    std::string (*before)(ExitHosts&) = nullptr;
    // Runs once the host said "ready": "" or why the row cannot run. The
    // host gets the path of a go file as its last argument and goes on once
    // the test made it.
    std::string (*ready)(ExitHosts&) = nullptr;
    int status = 0;  // the host's own exit status
    int runs = 1;    // host runs, each with ready and after
    // The cap of the exit in every build, in place of ExitCapMs(), for a row
    // whose fault ends the host after a known wait shorter than the
    // sanitizer build's cap.
    int capMs = 0;
    // Runs after each host run, whatever its end: "" or why the next run
    // (or row) could not.
    std::string (*after)(ExitHosts&) = nullptr;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ExitHosts : public ::testing::TestWithParam<Row> {
public:
    static void SetUpTestSuite() {
        error_ = kv_test::SetUpSteps([] {
            sim_ = std::make_unique<kv::sim::SimProcess>();
            sim_->exportTokenDir();
            return sim_->startPersonalised({{kSerial, kv::sim::AppMode::One, kv::sim::kIfHid}});
        });
    }
    static void TearDownTestSuite() { sim_.reset(); }

    void SetUp() override { ASSERT_EQ(error_, "") << "the suite's set-up failed"; }

    std::string Host(bool linked) const { return linked ? KV_EXIT_HOST_LINKED : KV_EXIT_HOST; }
    // The host's environment: the provider's dialog helper is the test's
    // own, which only the prompt row makes; elsewhere no dialog can show.
    std::vector<std::string> Env() const {
        return {"KVSOFT_CSP_DIALOG=" + dir_.Path("dialog-helper")};
    }

    // Runs the row's host row.runs times: "" when each run ended by itself
    // with the row's status soon after saying "exiting", else what happened
    // in the first run that did not, with its output.
    std::string Run(const Row& row) {
        for (int run = 1; run <= row.runs; ++run) {
            std::string e = RunOnce(row, dir_.Path(std::string(row.name) + ".out"));
            if (row.after) {
                if (std::string a = row.after(*this); !a.empty()) e += (e.empty() ? "" : "; ") + a;
            }
            if (!e.empty())
                return row.runs == 1 ? e
                                     : "run " + std::to_string(run) + " of " +
                                           std::to_string(row.runs) + ": " + e;
        }
        return "";
    }

    // One run of the row's host, its output in `out`: "" or what went wrong.
    std::string RunOnce(const Row& row, const std::string& out) {
        std::vector<std::string> argv = {Host(row.linked), row.args[0], kv_test::BuildPath("lib")};
        for (auto a = row.args.begin() + 1; a != row.args.end(); ++a) {
            if (*a == "%pin")
                argv.push_back(SuiteSettings_Get().factoryUserPin);
            else if (*a == "%cap")
                argv.push_back(std::to_string(ExitCapMs()));
            else
                argv.push_back(a->starts_with("@") ? dir_.Path(a->substr(1)) : *a);
        }
        if (row.ready) argv.push_back(GoFile());
        std::remove(out.c_str());
        std::remove(GoFile().c_str());
        kv_test::Child host;
        if (std::string e = host.Start(argv, Env(), out); !e.empty()) return "not started: " + e;
        auto said = [&](const char* line) {
            return kv_test::WaitUntil([&] { return Says(out, line) || !host.Running(); },
                                      kv_test::HungMs());
        };
        if (row.ready) {
            if (!said("ready") || !Says(out, "ready")) return Failed(host, out, "ready");
            if (std::string e = row.ready(*this); !e.empty()) return e;
            std::ofstream(GoFile()).put('\n');
        }
        if (!said("exiting")) return Failed(host, out, "exiting");
        const int cap = row.capMs != 0 ? kv_test::ScaledMs(row.capMs) : ExitCapMs();
        const int code = host.Wait(cap);
        if (code == -1) {
            host.Kill();
            return "killed at the cap: still running " + std::to_string(cap) +
                   " ms after it said exiting; its output:\n" + ReadFile(out);
        }
        if (code == row.status && Says(out, "exiting")) return "";
        return Ended(code) + " (expected " + std::to_string(row.status) + "); its output:\n" +
               ReadFile(out);
    }

    std::string GoFile() const { return dir_.Path("go"); }

    // Set-ups of the rows.
    static std::string MakeContainer(ExitHosts& t) {
        const kv_test::ProgramResult r =
            kv_test::RunProgram({t.Host(false), "skf-container", kv_test::BuildPath("lib"),
                                 SuiteSettings_Get().factoryUserPin, kContainer},
                                t.Env(), kv_test::HungMs());
        if (r.exit == 0) return "";
        return "the container was not made (status " + std::to_string(r.exit) + "):\n" + r.output;
    }
    static std::string HoldLock(ExitHosts& t) { return t.Hold("skf-hold", {}); }
    // Held across the host's load for longer than the SKF listener waits to
    // read a locked token's serial number (2 s), then let go.
    static std::string HoldLockAcrossLoad(ExitHosts& t) {
        return t.Hold("skf-hold",
                      {std::to_string(kv_test::ScaledMs(kv_test::kSanitizerBuild ? 6000 : 4000))});
    }
    // Held until the holder is told to make one call (HolderCallWorks).
    static std::string HoldLockForCall(ExitHosts& t) {
        return t.Hold("skf-hold-call", {t.dir_.Path("call")});
    }
    // Once the host has ended, however: the holder's next call on its locked
    // token works; then the holder lets go (killed).
    static std::string HolderCallWorks(ExitHosts& t) {
        const std::string out = t.dir_.Path("holder.out");
        std::ofstream(t.dir_.Path("call")).put('\n');
        kv_test::WaitUntil([&] { return Says(out, "called") || !t.holder_.Running(); },
                           kv_test::HungMs());
        const bool worked = Says(out, "random 0x00000000");
        t.holder_.Kill();
        return worked ? "" : "the lock holder's call after the host's end: " + ReadFile(out);
    }
    // After the host's end another process takes the token's lock and calls.
    static std::string LockAndCallAfter(ExitHosts& t) {
        if (std::string e = HoldLockForCall(t); !e.empty()) return e;
        return HolderCallWorks(t);
    }
    // A dialog helper that takes the request, makes the file "prompted" and
    // answers only once its caller has ended (as a person who never
    // answers, without outliving the host).
    static std::string PromptForever(ExitHosts& t) {
        const std::string helper = t.dir_.Path("dialog-helper");
        std::ofstream(helper) << "#!/bin/sh\ncat >/dev/null\n: > '" << t.dir_.Path("prompted")
                              << "'\nwhile kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n"
                                 "echo cancel\n";
        return ::chmod(helper.c_str(), 0700) == 0 ? "" : "cannot make the dialog helper";
    }
    static std::string DelayAnswers(ExitHosts&) { return Delay(10); }
    // Longer than the cap of an exit: a process that had to wait for this
    // answer to end would be killed at the cap (release build).
    static std::string DelayAnswersLong(ExitHosts&) { return Delay(250); }
    // Late by 3 s: past the 2 s the SKF library's stop at the process's end
    // gives its listener, which reads the token's serial number then.
    static std::string DelayAnswersPastStop(ExitHosts&) { return Delay(30); }
    static std::string Delay(int polls) { return Control("delay " + std::to_string(polls)); }
    static std::string Control(const std::string& command) {
        const std::string r = sim_->control(kSerial, command);
        return r == "ok" ? "" : command + ": " + r;
    }
    // The token put back in (RemoveToken before the host), its first answer
    // late: done once that command came, from the listener of the host's
    // SKF, which then waits for the answer.
    static std::string ArriveAnsweringLong(ExitHosts&) { return ArriveLate(250); }
    static std::string ArriveAnsweringPastStop(ExitHosts&) { return ArriveLate(30); }
    static std::string ArriveLate(int polls) {
        if (sim_->control(kSerial, "stats reset").rfind("ok", 0) != 0) return "stats reset failed";
        if (std::string e = Delay(polls); !e.empty()) return e;
        if (std::string e = Control("insert"); !e.empty()) return e;
        if (kv_test::WaitUntil([] { return Commands() > 0; }, kv_test::HungMs(), 20)) return "";
        Delay(0);  // for the rows after this one
        return "no command came to the token after its insertion";
    }
    // The commands the token took since its counters were reset.
    static long Commands() {
        const std::string r = sim_->control(kSerial, "stats");
        const size_t at = r.find(" commands=");
        return at == std::string::npos ? -1 : std::atol(r.c_str() + at + 10);
    }
    static std::string RemoveToken(ExitHosts&) {
        if (std::string e = Control("remove"); !e.empty()) return e;
        return sim_->waitDescriptor(kSerial, false) ? "" : "the token's descriptor stayed";
    }
    // The token back in for the next run or row, after a host (or the test)
    // pulled it out, whether the host put it back or not.
    static std::string RestoreToken(ExitHosts&) {
        if (sim_->waitDescriptor(kSerial, true, 0)) return "";
        if (std::string e = Control("insert"); !e.empty()) return e;
        return sim_->waitDescriptor(kSerial, true) ? "" : "the token did not come back";
    }

private:
    // Another process locks the token (the host's row `row`, "skf-hold" or
    // "skf-hold-call", with these arguments).
    std::string Hold(const std::string& row, const std::vector<std::string>& args) {
        const std::string out = dir_.Path("holder.out");
        std::vector<std::string> argv = {Host(false), row, kv_test::BuildPath("lib")};
        argv.insert(argv.end(), args.begin(), args.end());
        if (std::string e = holder_.Start(argv, Env(), out); !e.empty())
            return "holder not started: " + e;
        kv_test::WaitUntil([&] { return Says(out, "locked") || !holder_.Running(); },
                           kv_test::HungMs());
        return Says(out, "locked") ? "" : "the holder did not lock the token:\n" + ReadFile(out);
    }

    // The host never said `line`: ended before, or killed at the cap.
    static std::string Failed(kv_test::Child& host, const std::string& out,
                              const std::string& line) {
        const bool running = host.Running();
        host.Kill();
        return (running ? "killed at the cap of " + std::to_string(kv_test::HungMs()) + " ms"
                        : Ended(host.exitCode())) +
               " before it said " + line + "; its output:\n" + ReadFile(out);
    }

    kv_test::TempFolder dir_{"kvexit"};
    kv_test::Child holder_;  // the other process of the lock row, killed with the test
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::string error_;
};

TEST_P(ExitHosts, EndsByItself) {
    const Row& row = GetParam();
    if (row.before) {
        ASSERT_EQ(row.before(*this), "") << row.name;
    }
    EXPECT_EQ(Run(row), "") << "row " << row.name;
}

// The host `host` ends (status 7) once another process took the token's
// lock; then that process's next call must work.
Row BesideLockHolder(const char* name, const char* host) {
    return {.name = name,
            .args = {host},
            .ready = &ExitHosts::HoldLockForCall,
            .status = 7,
            .after = &ExitHosts::HolderCallWorks};
}

const Row kRows[] = {
    // The provider's removal watcher runs from the first acquisition on.
    {"ProviderVerifyContext", {"csp-verify"}},
    {"ProviderNamedContainer", {"csp-container", kContainer}, false, &ExitHosts::MakeContainer},
    // A thread inside the provider's PIN prompt.
    {"ProviderThreadInPinPrompt",
     {"csp-prompt", "ExitHostP", "@prompted"},
     false,
     &ExitHosts::PromptForever},
    // A thread waiting for a device event when main returns, or main waiting
    // while another thread calls exit().
    {"SkfWaiter", {"skf-waiter"}},
    {"SkfWaiterExitFromThread", {"skf-waiter-exit"}},
    {"SkfWaiterLinked", {"skf-waiter"}, true},
    {"SkfOpenApplication", {"skf-app"}},
    // A thread still inside the library's load, which lists the tokens
    // present, while the token answers late.
    {"SkfLoadingOnSlowToken", {"skf-loading"}, false, nullptr, &ExitHosts::DelayAnswersLong},
    // A thread waiting for the token's lock, which another process holds.
    {"SkfLockWaiter", {"skf-lock-waiter"}, false, nullptr, &ExitHosts::HoldLock},
    {"P11WithoutFinalize", {"p11-open"}},
    // A thread inside a token exchange whose answer is late.
    {"P11ThreadInsideExchange", {"p11-busy"}, false, nullptr, &ExitHosts::DelayAnswers},
    {"DevlibOpenToken", {"devlib-open"}},
    // Threads of a library left running by its stop at the process's end:
    // the library stays mapped for them. A thread in short token calls
    // through the provider and SKF while main returns, out of the provider
    // before the provider's stop (a host exit handler between the stops
    // waits for that); a later exit handler sets off a token event, which
    // wakes SKF's listener. Three runs: now and then SKF's stop finds the
    // thread outside SKF and ends its listener.
    {.name = "ProviderBusyAtEndThenTokenEvent",
     .args = {"csp-busy-end", kContainer, kSerial},
     .before = &ExitHosts::MakeContainer,
     .status = 7,
     .runs = 3,
     .after = &ExitHosts::RestoreToken},
    // SKF's listener in an exchange with a token that answers late, across
    // the libraries' stops and the host's own exit work after them.
    {.name = "ProviderEndWhileTokenAnswersLate",
     .args = {"csp-slow-end"},
     .ready = &ExitHosts::DelayAnswersPastStop,
     .status = 7},
    // Children made by fork while a parent thread signs: the provider's
    // locks are the child's own.
    {.name = "ProviderForkWhileSigning",
     .args = {"csp-fork", kContainer, "%pin", "%cap", kSerial},
     .before = &ExitHosts::MakeContainer,
     .status = 7},
    // Unloads with a container left open leave nothing behind.
    {.name = "ProviderReloadsWithContainerOpen",
     .args = {"csp-reload", kContainer},
     .before = &ExitHosts::MakeContainer,
     .status = 7},
    // A token another process keeps locked across the load: its removal is
    // told by the name the first listing gave.
    {.name = "SkfRemovalNamedAfterLockedLoad",
     .args = {"skf-names"},
     .before = &ExitHosts::HoldLockAcrossLoad,
     .ready = &ExitHosts::RemoveToken,
     .status = 7,
     .after = &ExitHosts::RestoreToken},
    // A token that arrives while SKF, linked with the host, listens: main
    // returns while the listener waits for the token's first answer, 25 s
    // late; the end gives the listener its 2 s and no more. A listener
    // waited for without a bound would keep the host about 25 s, which the
    // row's cap fails in the sanitizer build too.
    {.name = "SkfLinkedEndWhileArrivingTokenAnswersLate",
     .args = {"skf-arrival"},
     .linked = true,
     .before = &ExitHosts::RemoveToken,
     .ready = &ExitHosts::ArriveAnsweringLong,
     .status = 7,
     .capMs = 12000,
     .after = &ExitHosts::RestoreToken},
    // The same with SKF loaded, and unloaded at the end by a host exit
    // handler registered before the host's first call: the code goes with
    // that unload, so its stop waits for the listener (3 s), and an earlier
    // exit handler works 3.5 s after it.
    {.name = "SkfUnloadAtExitWhileArrivingTokenAnswersLate",
     .args = {"skf-arrival-unload"},
     .before = &ExitHosts::RemoveToken,
     .ready = &ExitHosts::ArriveAnsweringPastStop,
     .status = 7,
     .after = &ExitHosts::RestoreToken},
    // Another process takes the token's lock while the host has the token
    // open and idle: the host's end (or its unload of SKF) waits for no
    // lock, and the holder's next call works.
    BesideLockHolder("SkfIdleBesideLockHolder", "skf-idle"),
    BesideLockHolder("ProviderIdleBesideLockHolder", "csp-idle"),
    BesideLockHolder("P11IdleBesideLockHolder", "p11-idle"),
    BesideLockHolder("SkfUnloadBesideLockHolder", "skf-idle-unload"),
    // A thread of the host keeps the token's lock, outside every call; the
    // lock is free for others once the host has ended.
    {.name = "SkfLockHeldByIdleThread",
     .args = {"skf-lock-idle"},
     .status = 7,
     .after = &ExitHosts::LockAndCallAfter},
    // Unloads with a container left open leave nothing behind in an SKF
    // that stays loaded: the host's own, or PKCS #11's.
    {.name = "ProviderReloadsBesideLoadedSkf",
     .args = {"csp-reload", kContainer, "skf"},
     .before = &ExitHosts::MakeContainer,
     .status = 7},
    {.name = "ProviderReloadsBesideP11",
     .args = {"csp-reload", kContainer, "p11"},
     .before = &ExitHosts::MakeContainer,
     .status = 7},
};

INSTANTIATE_TEST_SUITE_P(Rows, ExitHosts, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
