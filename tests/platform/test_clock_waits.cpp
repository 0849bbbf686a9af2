/*
 * Checks the platform layer's clock, identity, environment stamp, wait scaling, debug output,
 * random source and folder helpers. Most tests install a process-wide source or hook (tick, local
 * and wall time, debug output, random bytes) and put it back with nullptr before they assert, so a
 * failing expectation leaves no override behind for later tests. Environment variables are changed
 * through ScopedEnv, which restores them when its scope ends. The wait-scale cases call
 * ResetWaitScale after changing KVSOFT_WAIT_SCALE so the new value is read. Folder tests build
 * each case under a fresh temporary folder and check both the returned problem text and what was
 * made or left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <functional>
#include <filesystem>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <string>
#include <string_view>
#include <vector>

#include "child.h"
#include "run_names.h"
#include "temp_folder.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/random.h"
#include "platform/waits.h"

namespace {

using namespace kv::plat;

using kv_test::ScopedEnv;

// Returns a value 256 below the 32-bit wrap, so the override check can tell the hook's value from
// any real tick.
uint32_t FixedTick() { return 0xFFFFFF00u; }

TEST(Clock, TickIsMonotonicAndOverridable) {
    uint32_t a = TickCount();
    SleepMs(20);
    uint32_t b = TickCount();
    // A 20 ms sleep must move the tick by at least 15, which leaves room for a coarse timer. The
    // unsigned subtraction keeps the difference right even if the tick wraps between the reads.
    EXPECT_GE(static_cast<uint32_t>(b - a), 15u);
    // Milliseconds (microseconds would give 20000 at least), with all the
    // delay a loaded machine may add.
    EXPECT_LT(static_cast<uint32_t>(b - a), 20000u);

    // With a source set, TickCount returns exactly what the source gives; nullptr brings the real
    // clock back.
    SetTickSource(FixedTick);
    EXPECT_EQ(TickCount(), 0xFFFFFF00u);
    SetTickSource(nullptr);

    // An offset puts the tick just before the wrap; differences still work.
    // (A machine that kept this thread waiting past the wrap between setting
    // the offset and reading the tick is asked again.)
    uint32_t before = 0;
    // The offset is minus the current MonotonicMs minus 10, so the tick should read about 2^32 -
    // 10, which is 10 ms short of the wrap. A read at or below 0xFFFFFF00 means the wrap came
    // before the read. Because before starts at 0, the loop always runs at least once, and it
    // makes at most 100 attempts.
    for (int attempt = 0; attempt < 100 && before <= 0xFFFFFF00u; ++attempt) {
        SetTickOffset(0u - static_cast<uint32_t>(MonotonicMs()) - 10u);
        before = TickCount();
    }
    // 30 ms outlasts the 10 ms left before the wrap. For example, before = 0xFFFFFFF6 becomes
    // after = 20, and the unsigned difference 20 - 0xFFFFFFF6 is 30.
    SleepMs(30);
    uint32_t after = TickCount();
    // The offset is cleared before the expectations, so a failure does not leave later tests on a
    // shifted tick.
    SetTickOffset(0);
    EXPECT_GT(before, 0xFFFFFF00u);
    EXPECT_LT(after, before);  // wrapped
    EXPECT_GE(static_cast<uint32_t>(after - before), 25u);
}

// A fixed local time with millisecond 42. The checks on year and millisecond show the source's
// value comes back unchanged.
LocalTime FixedLocal() { return LocalTime{2024, 3, 7, 9, 5, 7, 42, 4}; }
// Seconds since the epoch, plus a millisecond part that must reach LocalNow's millisecond field.
WallTime FixedWall() { return WallTime{1709802307, 42}; }  // 2024-03-07 09:05:07 UTC

TEST(Clock, LocalTimeOverridesAndFields) {
    SetLocalTimeSource(FixedLocal);
    LocalTime t = LocalNow();
    SetLocalTimeSource(nullptr);
    EXPECT_EQ(t.year, 2024);
    EXPECT_EQ(t.millisecond, 42);

    // With TZ set to UTC0 and tzset called, converting the fixed wall time gives UTC fields, so
    // the expected hour does not depend on the machine's zone.
    ScopedEnv tz("TZ", "UTC0");
    tzset();
    // Only the wall source is overridden here, so the field checks show that LocalNow builds its
    // result from WallNow.
    SetWallTimeSource(FixedWall);
    LocalTime u = LocalNow();
    WallTime w = WallNow();
    SetWallTimeSource(nullptr);
    EXPECT_EQ(w.seconds, 1709802307);
    EXPECT_EQ(u.year, 2024);
    EXPECT_EQ(u.month, 3);
    EXPECT_EQ(u.day, 7);
    EXPECT_EQ(u.hour, 9);
    EXPECT_EQ(u.minute, 5);
    EXPECT_EQ(u.second, 7);
    EXPECT_EQ(u.millisecond, 42);
    EXPECT_EQ(u.dayOfWeek, 4);  // a Thursday

    // With no overrides left, only plausible ranges can be checked on the real clock.
    LocalTime now = LocalNow();
    EXPECT_GE(now.year, 2024);
    EXPECT_GE(now.month, 1);
    EXPECT_LE(now.month, 12);
    EXPECT_LE(now.millisecond, 999);
}

TEST(Clock, Identity) {
    EXPECT_EQ(ProcessId(), static_cast<uint32_t>(getpid()));
    // On Linux the main thread's kernel id equals the process id.
    EXPECT_EQ(ThreadId(), ProcessId());  // the main thread
    EXPECT_EQ(UserId(), static_cast<uint32_t>(geteuid()));
    // The ids are kept, per thread and per process: another thread has its
    // own, and a child made by fork (from either thread) gets its own.
    uint32_t other = 0;
    // A second thread must get the kernel id that gettid returns, and the same value on a repeated
    // call.
    std::thread([&] {
        other = ThreadId();
        EXPECT_EQ(other, static_cast<uint32_t>(syscall(SYS_gettid)));
        EXPECT_EQ(ThreadId(), other);
    }).join();
    EXPECT_NE(other, ThreadId());
    // Each pass forks a child that exits with 0 only if its ids are the new process's own. The
    // second pass forks from a thread that has already asked for its id, so a value kept from
    // before the fork must not carry into the child.
    for (bool fromThread : {false, true}) {
        SCOPED_TRACE(fromThread);
        auto forkAndCheck = [] {
            const pid_t child = fork();
            if (child == 0) {
                const bool ok = ProcessId() == static_cast<uint32_t>(getpid()) &&
                                ThreadId() == static_cast<uint32_t>(syscall(SYS_gettid)) &&
                                ThreadId() == ProcessId();
                _exit(ok ? 0 : 1);
            }
            int status = -1;
            kv_test::WaitPid(child, &status);
            // A child killed by a signal, or a status still at -1, gives -1, which fails the
            // check.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        };
        int rc = -1;
        if (fromThread) {
            std::thread([&] {
                ThreadId();  // kept before the fork
                rc = forkAndCheck();
            }).join();
        } else {
            rc = forkAndCheck();
        }
        EXPECT_EQ(rc, 0);
    }
    // After the forks, the parent's own process id is still its own.
    EXPECT_EQ(ProcessId(), static_cast<uint32_t>(getpid()));
}

TEST(Environment, StampChangesWithTheEnvironmentOnly) {
    const uint64_t a = EnvironmentStamp();
    // Two reads with nothing changed must agree.
    EXPECT_EQ(EnvironmentStamp(), a);
    {
        ScopedEnv add("KVSOFT_STAMP_TEST", "1");
        const uint64_t b = EnvironmentStamp();
        EXPECT_NE(b, a);
        EXPECT_EQ(EnvironmentStamp(), b);
        setenv("KVSOFT_STAMP_TEST", "2", 1);  // another value of a variable present
        EXPECT_NE(EnvironmentStamp(), b);
    }
    // Taken after ScopedEnv has removed the variable. c is only checked for being stable, not for
    // matching a.
    const uint64_t c = EnvironmentStamp();  // removed again
    EXPECT_EQ(EnvironmentStamp(), c);
    EXPECT_EQ(std::getenv("KVSOFT_STAMP_TEST"), nullptr);
}

TEST(Clock, ProcessAlive) {
    EXPECT_TRUE(ProcessAlive(ProcessId()));
    // Pid 1 belongs to another user for an ordinary caller, so a permission refusal must still
    // count as alive.
    EXPECT_TRUE(ProcessAlive(1));  // another user's process runs too
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    // The child is reaped before the check, so it is no longer even a zombie, and ProcessAlive
    // must report it gone.
    ASSERT_EQ(kv_test::WaitPid(child, &status), child);
    EXPECT_FALSE(ProcessAlive(static_cast<uint32_t>(child)));
    // Both must report false. As a pid_t, 0xFFFFFFFF is -1, and neither 0 nor -1 names a single
    // process.
    EXPECT_FALSE(ProcessAlive(0));
    EXPECT_FALSE(ProcessAlive(0xFFFFFFFFu));
}

TEST(Waits, ScaleCapAndFloor) {
    // With the variable removed and the scale reset, waits come back unscaled: 180000 for
    // kDeviceMutexWaitMs.
    ScopedEnv env("KVSOFT_WAIT_SCALE", nullptr);
    ResetWaitScale();
    EXPECT_EQ(WaitMs(kDeviceMutexWaitMs), 180000u);

    // A factor of 0.01 turns 180000 into 1800. kHidPollPauseMs and a 10 ms wait both fall to the 1
    // ms floor, while 0 stays 0 and kInfiniteWait is never scaled.
    SetWaitScale(0.01);
    EXPECT_EQ(WaitMs(kDeviceMutexWaitMs), 1800u);
    EXPECT_EQ(WaitMs(kHidPollPauseMs), 1u);
    EXPECT_EQ(WaitMs(10), 1u);  // never below 1 ms
    EXPECT_EQ(WaitMs(0), 0u);
    EXPECT_EQ(WaitMs(kInfiniteWait), kInfiniteWait);

    // The second argument caps every scaled wait. kHidAnswerTimeoutMs, which is 30000 once reset,
    // is cut to 500, while kHidPollPauseMs keeps its own 100 because that is under the cap.
    SetWaitScale(1.0, 500);
    EXPECT_EQ(WaitMs(kHidAnswerTimeoutMs), 500u);
    EXPECT_EQ(WaitMs(kHidPollPauseMs), 100u);
    ResetWaitScale();
    EXPECT_EQ(WaitMs(kHidAnswerTimeoutMs), 30000u);
}

TEST(Waits, EnvironmentForms) {
    // Traced forms: a bare factor scales (0.5 of 1000 is 500, 2 of 100 is 200). factor:cap scales
    // and then caps (0.01 of 180000 is 1800, capped to 5). :cap alone only caps (30000 becomes
    // 250, 100 stays 100). Unparsable text, a bad cap or a negative factor leaves waits unscaled.
    // A factor of 0 drops them to the 1 ms floor.
    struct Case {
        const char* value;
        uint32_t specified, expected;
    } cases[] = {
        {"0.5", 1000, 500},    {"0.01:5", 180000, 5}, {":250", 30000, 250},
        {":250", 100, 100},    {"2", 100, 200},       {"bogus", 1000, 1000},
        {"0.1:x", 1000, 1000}, {"-1", 1000, 1000},    {"0", 1000, 1},
    };
    for (const Case& c : cases) {
        ScopedEnv env("KVSOFT_WAIT_SCALE", c.value);
        ResetWaitScale();
        EXPECT_EQ(WaitMs(c.specified), c.expected) << c.value;
    }
    // Read again after ScopedEnv has put the variable back, so the last case's scale does not stay
    // in force.
    ResetWaitScale();
}

// The hook is a free function with no context, so it reaches the test's vector through this
// pointer. The pointer is only valid while that test runs.
std::vector<std::string>* g_seen = nullptr;
void CollectDebug(std::string_view text) { g_seen->emplace_back(text); }

TEST(DebugOut, HookReceivesTextAsGiven) {
    std::vector<std::string> seen;
    g_seen = &seen;
    SetDebugOutputHook(CollectDebug);
    DebugOutput("MutexName: ");
    DebugOutput(std::string_view("abc\n"));
    // A null C string must not reach the hook; the size check of 2 below shows it was dropped.
    DebugOutput(static_cast<const char*>(nullptr));
    SetDebugOutputHook(nullptr);
    // With the hook cleared, output is no longer passed to CollectDebug, so the vector stays at
    // two entries.
    DebugOutput("not collected");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "MutexName: ");
    EXPECT_EQ(seen[1], "abc\n");
}

// Fills the whole buffer with 0xAB and reports success, giving a pattern the test can recognise.
bool ZeroRandom(void* buf, size_t len) {
    std::memset(buf, 0xAB, len);
    return true;
}

TEST(Random, SystemSourceAndHook) {
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(SystemRandom(a, sizeof a));
    ASSERT_TRUE(SystemRandom(b, sizeof b));
    // Two 32-byte reads from a working source practically never match, so equal buffers mean the
    // system source is not delivering random bytes.
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    SetSystemRandomHook(ZeroRandom);
    ASSERT_TRUE(SystemRandom(a, sizeof a));
    SetSystemRandomHook(nullptr);
    // Both the first and last bytes are checked to show the hook filled the full requested length.
    EXPECT_EQ(a[0], 0xAB);
    EXPECT_EQ(a[31], 0xAB);
}

TEST(Folders, EnvironmentOrder) {
    {
        ScopedEnv a("KVSOFT_LOG_DIR", "/x/logs");
        // A given folder comes back with a trailing slash added.
        EXPECT_EQ(LogFolder(), "/x/logs/");
    }
    {
        ScopedEnv a("KVSOFT_LOG_DIR", nullptr);
        // Without KVSOFT_LOG_DIR, XDG_STATE_HOME is used with kvsoft/ appended, and its own
        // trailing slash is not doubled. Without that, HOME/.local/state/kvsoft/ is used.
        ScopedEnv b("XDG_STATE_HOME", "/x/state/");
        EXPECT_EQ(LogFolder(), "/x/state/kvsoft/");
        ScopedEnv c("XDG_STATE_HOME", nullptr);
        ScopedEnv d("HOME", "/home/someone");
        EXPECT_EQ(LogFolder(), "/home/someone/.local/state/kvsoft/");
    }
    {
        // XDG_RUNTIME_DIR is preferred over TMPDIR for the temp folder. When KVSOFT_TOKEN_DIR is
        // unset, the token folder is kvsoft/tokens/ below it.
        ScopedEnv a("XDG_RUNTIME_DIR", "/run/user/1");
        ScopedEnv b("TMPDIR", "/var/tmp");
        EXPECT_EQ(TempFolder(), "/run/user/1/");
        ScopedEnv t("KVSOFT_TOKEN_DIR", nullptr);
        EXPECT_EQ(TokenFolder(), "/run/user/1/kvsoft/tokens/");
        ScopedEnv c("XDG_RUNTIME_DIR", nullptr);
        EXPECT_EQ(TempFolder(), "/var/tmp/");
        // Without a runtime folder: in the user's own object folder once it is
        // there (root's stays in /tmp).
        std::string problem;
        // For root the expectation is /tmp/kvsoft-<uid>/tokens/. For other users it follows
        // whatever OwnObjectFolder reports, falling back to /tmp when that is empty.
        const std::string own = geteuid() == 0 ? std::string() : OwnObjectFolder(false, &problem);
        EXPECT_EQ(TokenFolder(), own.empty()
                                     ? "/tmp/kvsoft-" + std::to_string(geteuid()) + "/tokens/"
                                     : own + "tokens/");
        ScopedEnv d("TMPDIR", nullptr);
        // With neither variable set, the temp folder is /tmp/.
        EXPECT_EQ(TempFolder(), "/tmp/");
        // A given KVSOFT_TOKEN_DIR is used with only a trailing slash added.
        ScopedEnv e("KVSOFT_TOKEN_DIR", "/t");
        EXPECT_EQ(TokenFolder(), "/t/");
    }
    EXPECT_TRUE(FolderExists("/tmp"));
    EXPECT_FALSE(FolderExists("/nonexistent-kv"));
    // An empty path is not a folder.
    EXPECT_FALSE(FolderExists(""));
}

// A folder the suite finds (not given) is used only when it is the caller's
// own and nobody else may write it: anybody could have made it first.
TEST(Folders, FoundFolderMustBeTheCallersOwn) {
    kv_test::TempFolder dir("kvtest-found");
    const std::string base = dir.path();
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const std::string& dir)> prepare;  // dir: base + "/a"
        const char* problem;                                  // in the message, "" when usable
    } cases[] = {
        {"made here", [](const std::string&) {}, ""},
        {"own and closed", [](const std::string& d) { mkdir(d.c_str(), 0700); }, ""},
        {"own, others may write",
         [](const std::string& d) {
             mkdir(d.c_str(), 0700);
             chmod(d.c_str(), 0777);
         },
         "others may write it"},
        {"own, its group may write",
         [](const std::string& d) {
             mkdir(d.c_str(), 0700);
             // Write access for the group alone is enough to refuse, with the same message as
             // write access for everyone.
             chmod(d.c_str(), 0770);
         },
         "others may write it"},
        {"a link to an own folder",
         [&](const std::string& d) {
             mkdir((base + "/real").c_str(), 0700);
             // The link points at an own, closed folder and is still refused as no folder, so the
             // check must look at the path itself rather than follow it.
             symlink((base + "/real").c_str(), d.c_str());
         },
         "it is no folder"},
        {"another user's",
         [&](const std::string& d) {
             mkdir(d.c_str(), 0700);
             // Only root can hand the folder to another user. For anyone else the folder stays
             // their own, so the case expects success.
             if (root) chown(d.c_str(), 65534, 65534);
         },
         root ? "it belongs to user 65534" : ""},
    };
    // Each case starts clean: a and real are removed, so the previous case's folder or link cannot
    // decide this one.
    for (const Case& c : cases) {
        const std::string dir = base + "/a";
        std::filesystem::remove_all(dir);
        std::filesystem::remove_all(base + "/real");
        c.prepare(dir);
        // Checks the found path base/a/b with the third argument true. Usable cases must end with
        // a/b present, and a refused one must make nothing beneath the bad folder.
        const std::string why = CheckFoundFolder(base, "a/b", true);
        if (*c.problem == '\0') {
            EXPECT_EQ(why, "") << c.what;
            EXPECT_TRUE(FolderExists(dir + "/b")) << c.what;
        } else {
            EXPECT_NE(why.find(dir), std::string::npos)
                << c.what << ": " << why;  // names the folder
            EXPECT_NE(why.find(c.problem), std::string::npos) << c.what << ": " << why;
            EXPECT_FALSE(FolderExists(dir + "/b")) << c.what;  // nothing made below it
        }
    }
    // Not made when only looked at; nothing to refuse then.
    std::filesystem::remove_all(base + "/a");
    // With false, nothing is made, and a missing folder is no reason to refuse.
    EXPECT_EQ(CheckFoundFolder(base, "a/b", false), "");
    EXPECT_FALSE(FolderExists(base + "/a"));

    // The token folder: a given one is taken as it stands, a found one checked.
    {
        ScopedEnv t("KVSOFT_TOKEN_DIR", nullptr);
        // The runtime folder is pointed at the test's base, so the found token folder is
        // base/kvsoft/tokens/.
        ScopedEnv r("XDG_RUNTIME_DIR", base.c_str());
        std::string problem;
        mkdir((base + "/kvsoft").c_str(), 0700);
        chmod((base + "/kvsoft").c_str(), 0777);
        // With base/kvsoft writable by everyone, the found token folder is unusable: the result is
        // empty and the problem names that folder.
        EXPECT_EQ(UsableTokenFolder(true, &problem), "");
        EXPECT_NE(problem.find(base + "/kvsoft"), std::string::npos) << problem;
        chmod((base + "/kvsoft").c_str(), 0700);
        EXPECT_EQ(UsableTokenFolder(true, &problem), base + "/kvsoft/tokens/");
        ScopedEnv g("KVSOFT_TOKEN_DIR", "/given");
        EXPECT_EQ(UsableTokenFolder(false, &problem), "/given/");
    }
}

// A private folder of the suite's (notify socket, instance lock, use marks)
// is closed to others only where nobody else can reach it anyway; one that
// others may pass through (root's /run/kvsoft, a /tmp folder with a shared
// token folder below it) is refused and left as it is.
TEST(Folders, PrivateFolderIsClosedOnlyWhereNobodyElseReachesIt) {
    kv_test::TempFolder dir("kvtest-private");  // the caller's, closed
    const std::string closed = dir.path();
    const std::string open = closed + "/open";
    ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(chmod(open.c_str(), 0755), 0);  // as /run/kvsoft, /tmp
    const bool root = geteuid() == 0;
    // Builds a prepare step that makes the folder, sets its mode and hands it to another owner
    // only when one is asked for. Only the root case asks for one, and the chown result is
    // ignored.
    const auto made = [](mode_t mode, uid_t owner = geteuid()) {
        return [=](const std::string& d) {
            mkdir(d.c_str(), 0700);
            chmod(d.c_str(), mode);
            if (owner != geteuid()) (void)!chown(d.c_str(), owner, owner);
        };
    };
    // Expected results: a folder inside a closed one, or a missing one that is made, ends at 0700
    // and is usable. An existing open folder inside an open one, or a link, is refused and left as
    // it is. The last case is an own folder for non-root users, closed to 0700; for root it is
    // refused and keeps 0755.
    const struct Case {
        const char* what;
        std::string folder;
        std::function<void(const std::string&)> prepare;
        bool usable;
        mode_t after;  // its mode afterwards (0: none there)
    } cases[] = {
        {"missing, in an open folder", open + "/a", [](const std::string&) {}, true, 0700},
        {"open, in a closed folder", closed + "/b", made(0755), true, 0700},
        {"open, in an open folder", open + "/c", made(0755), false, 0755},
        {"others may write it, in an open folder", open + "/d", made(01777), false, 01777},
        {"a link to a closed folder", open + "/e",
         [&](const std::string& d) { symlink(closed.c_str(), d.c_str()); }, false, 0},
        {"another user's", closed + "/f", made(0755, root ? 65534 : geteuid()), !root,
         root ? 0755u : 0700u},
    };
    // Each case uses its own folder name, so no cleanup is needed between cases.
    for (const Case& c : cases) {
        c.prepare(c.folder);
        std::string problem;
        EXPECT_EQ(EnsurePrivateFolder(c.folder + "/", &problem), c.usable) << c.what;
        if (!c.usable) {
            EXPECT_NE(problem.find(c.folder), std::string::npos) << c.what << problem;
        }
        struct stat st {};
        // Cases with after 0 skip the mode check. lstat reports the path itself, not a link's
        // target.
        if (c.after == 0) continue;
        ASSERT_EQ(lstat(c.folder.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_mode & 07777, c.after) << c.what;
    }
    struct stat st {};
    ASSERT_EQ(stat(open.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // the folders around are left as they are
}

}  // namespace
