// What a child made by fork finds when a thread of its parent was, at the
// fork, inside the C library's time-zone lock or inside a setup made once
// per process: the child's own local time and its own setup, at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "child.h"
#include "hung_wait.h"
#include "run_names.h"
#include "temp_folder.h"
#include "wait_for.h"
#include "platform/clock.h"
#include "platform/library_life.h"
#include "platform/made_once.h"

namespace {

using namespace kv::plat;

// Whether the thread tid of this process waits in the system call nr.
bool InSystemCall(long tid, long nr) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long got = -1;
    return static_cast<bool>(in >> got) && got == nr;
}

// A thread of this process that holds the C library's time-zone lock: tzset
// reads the zone file that TZ names, here a FIFO that this object keeps open
// for writing and writes nothing to, and waits in its read, holding the lock,
// until Release closes the FIFO.
class TimeZoneLockHeld {
public:
    explicit TimeZoneLockHeld(const std::string& fifo) : tz_("TZ", ":" + fifo) {
        if (::mkfifo(fifo.c_str(), 0600) != 0) return;
        writer_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // never waits for a reader
        if (writer_ < 0) return;
        thread_ = std::thread([this] {
            tid_.store(::syscall(SYS_gettid));
            ::tzset();
        });
        held_ = kv_test::WaitUntil([this] {
            const long tid = tid_.load();
            return tid != 0 && InSystemCall(tid, SYS_read);
        });
    }
    ~TimeZoneLockHeld() { Release(); }
    bool held() const { return held_; }
    // The zone file ends empty.
    void Release() {
        if (writer_ >= 0) ::close(writer_);
        writer_ = -1;
        if (thread_.joinable()) thread_.join();
    }

private:
    kv_test::ScopedEnv tz_;
    int writer_ = -1;
    std::thread thread_;
    std::atomic<long> tid_{0};
    bool held_ = false;
};

std::atomic<int64_t> g_wallSeconds{0};
WallTime FakeWall() { return {g_wallSeconds.load(), 500}; }

// Forks while a thread of this process holds the time-zone lock; the child
// ends with what child() returns, and *code is its exit code.
template <class Child>
void ChildBesideTheTimeZoneLock(Child child, int* code) {
    kv_test::TempFolder dir("kvtz");
    TimeZoneLockHeld lock(dir.Path("zone"));
    ASSERT_TRUE(lock.held());
    const pid_t pid = kv_test::ForkWhenQuiet();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(child());
    int status = -1;
    // The cap is reached only by a child that waits for the lock.
    const pid_t ended = kv_test::WaitPid(pid, &status, kv_test::HungMs(30000));
    lock.Release();
    ASSERT_EQ(ended, pid) << "the child waited for the parent's time-zone lock";
    *code = kv_test::ExitCode(status);
}

bool Same(const LocalTime& a, const LocalTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.millisecond == b.millisecond &&
           a.dayOfWeek == b.dayOfWeek;
}

LocalTime FromTm(const tm& t) {
    return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
            t.tm_min,         t.tm_sec,     500,       t.tm_wday};
}

// A fork child converts with the UTC offsets its parent's conversions noted,
// across both changes of daylight saving time of the coming months, without
// the C library, whose time-zone lock a thread of the parent holds.
void ChildConvertsBesideTheTimeZoneLock() {
    // Central European time: summer time from 2024-03-31 01:00 UTC to
    // 2024-10-27 01:00 UTC.
    kv_test::ScopedEnv cet("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    const int64_t moments[] = {1711846799, 1711846800, 1729990799, 1729990800, 1740000000};
    constexpr int kMoments = sizeof moments / sizeof moments[0];
    LocalTime want[kMoments];
    for (int i = 0; i < kMoments; ++i) {
        const time_t t = static_cast<time_t>(moments[i]);
        tm lt{};
        ASSERT_NE(::localtime_r(&t, &lt), nullptr);
        want[i] = FromTm(lt);
    }
    EXPECT_EQ(want[1].hour, 3);  // the zone is as meant
    SetWallTimeSource(&FakeWall);
    g_wallSeconds = moments[0];
    LocalNow();  // the parent converts once (and notes the offsets)

    int code = -1;
    ChildBesideTheTimeZoneLock(
        [&] {
            for (int i = 0; i < kMoments; ++i) {
                g_wallSeconds = moments[i];
                if (!Same(LocalNow(), want[i])) return 10 + i;
            }
            return 0;
        },
        &code);
    SetWallTimeSource(nullptr);
    EXPECT_EQ(code, 0) << "10 + the moment the child converted wrongly";
}

TEST(ForkChild, LocalTimeWithoutTheTimeZoneLock) {
    ChildConvertsBesideTheTimeZoneLock();
    SetWallTimeSource(nullptr);
    ::tzset();  // the zone of the environment put back
}

// Run by ChildOfAParentThatConvertedNothing, in a process of its own started
// with TZ six hours east of UTC all year (summer time, five and one): the
// parent converts no time before the fork, and the child has the offset in
// force at the load all the same.
TEST(ForkChild, DISABLED_OffsetOfTheLoad) {
    const int64_t now = ::time(nullptr);
    const time_t east = static_cast<time_t>(now + 6 * 3600);
    tm want{};
    ASSERT_NE(::gmtime_r(&east, &want), nullptr);
    SetWallTimeSource(&FakeWall);
    g_wallSeconds = now;
    int code = -1;
    ChildBesideTheTimeZoneLock([&] { return Same(LocalNow(), FromTm(want)) ? 0 : 1; }, &code);
    SetWallTimeSource(nullptr);
    EXPECT_EQ(code, 0) << "the child's local time is not UTC + 6 h";
}

TEST(ForkChild, ChildOfAParentThatConvertedNothing) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const kv_test::ProgramResult r = kv_test::RunProgram(
        {std::string(self, static_cast<size_t>(n)), "--gtest_also_run_disabled_tests",
         "--gtest_filter=ForkChild.DISABLED_OffsetOfTheLoad"},
        {"TZ=XST-5XDT-6,J1/0,J365/25"});
    EXPECT_EQ(r.exit, 0) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

struct Counted {
    explicit Counted(int by) : madeBy(by) {}
    ~Counted() { ++destroyed; }
    int madeBy;
    static inline std::atomic<int> destroyed{0};
};
int g_runs = 0;

// A setup made once per process (platform/made_once.h) that a thread of the
// parent was making at the fork is made anew by the child, listed once for
// FreeLasting; the parent's thread finishes its own. Each run makes a setup
// of its own, listed for FreeLasting as the earlier runs' are.
TEST(ForkChild, MakesWhatAParentThreadWasMaking) {
    auto& counted = *new LastingOnce<Counted>();
    const int runs = ++g_runs;
    int toMaker[2], fromMaker[2];
    ASSERT_EQ(::pipe2(toMaker, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromMaker, O_CLOEXEC), 0);
    std::thread maker([&] {
        counted.Get([&] {
            char c = 'm';
            (void)!::write(fromMaker[1], &c, 1);
            (void)!::read(toMaker[0], &c, 1);  // until the parent lets it go on
            return Counted(1);
        });
    });
    char c = 0;
    ASSERT_EQ(::read(fromMaker[0], &c, 1), 1);  // the maker is inside

    const pid_t pid = kv_test::ForkWhenQuiet();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const Counted& mine = counted.Get([] { return Counted(2); });
        const Counted& again = counted.Get([] { return Counted(3); });
        // A node listed twice is freed once (a child may make again what
        // its parent had listed already); FreeLasting destroys the setup of
        // each run so far, this child's among them.
        int freed = 0;
        life_detail::LastingNode node{nullptr, &freed, [](void* p) { ++*static_cast<int*>(p); }};
        life_detail::Enlist(&node);
        life_detail::Enlist(&node);
        FreeLasting();
        ::_exit(mine.madeBy == 2 && &again == &mine && Counted::destroyed == runs && freed == 1
                    ? 0
                    : 1);
    }
    int status = -1;
    const pid_t ended = kv_test::WaitPid(pid, &status, kv_test::HungMs(30000));
    (void)!::write(toMaker[1], "g", 1);
    maker.join();
    for (int fd : {toMaker[0], toMaker[1], fromMaker[0], fromMaker[1]}) ::close(fd);
    ASSERT_EQ(ended, pid) << "the child waited for the parent's making";
    EXPECT_EQ(kv_test::ExitCode(status), 0);
    EXPECT_EQ(counted.Get([] { return Counted(4); }).madeBy, 1);
}

}  // namespace
