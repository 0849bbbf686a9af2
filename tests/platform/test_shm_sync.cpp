// Named objects: mappings and mutexes as files of a folder, and the kernel
// locks they rest on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"
#include "platform/waits.h"
#include "child.h"
#include "run_names.h"
#include "temp_folder.h"

namespace {

using namespace kv::plat;
using Clock = std::chrono::steady_clock;

// A name unique to this run and test, in the Windows form.
std::string UniqueName(const char* what) {
    return std::string("Global\\kvtest") + kv_test::RunSuffix() + "_" + what;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// The bound for a call that must not wait (or must end its wait when told):
// far above what a loaded machine adds, far below a wait that never ends.
constexpr long kPromptMs = 30000;

// Waits for the children; each must have ended with 0.
void ExpectAllEndedWell(const std::vector<pid_t>& kids) {
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(kv_test::WaitPid(pid, &status), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// A folder of the test's own, removed at the end; mode as asked.
struct TempFolder {
    kv_test::TempFolder dir;
    std::string path = dir.path();
    explicit TempFolder(mode_t mode = 0700) : dir("kvtest-objects", mode) {}
    std::string File(std::string_view windowsName, char kind) const {
        return path + "/" + ShmObjectName(windowsName, kind).substr(1);
    }
};

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ShmNames, DerivedFromWindowsNames) {
    EXPECT_EQ(ShmObjectName("Global\\Tovren_Kalvio_SRV_MAPFILE_X64"),
              "/kvsoft.s.Tovren_Kalvio_SRV_MAPFILE_X64");
    EXPECT_EQ(ShmObjectName("Tovren_Kalvio_SRV_MAPFILE_X64"),
              "/kvsoft.s.Tovren_Kalvio_SRV_MAPFILE_X64");
    EXPECT_EQ(ShmObjectName("Global\\a", 'm'), "/kvsoft.m.a");
    EXPECT_EQ(ShmObjectName("Global\\a", 'w'), "/kvsoft.w.a");

    const std::string device =
        "Global\\?\\usb#vid_347a&pid_1007#123#{4d1e55b2-f16f-11cf-88cb-001111000030}";
    std::string n = ShmObjectName(device, 'm');
    EXPECT_EQ(n.rfind("/kvsoft.m.", 0), 0u);
    EXPECT_EQ(n.find('\\'), std::string::npos);
    EXPECT_EQ(n.find('#'), std::string::npos);
    EXPECT_EQ(n.find('/', 1), std::string::npos);
    EXPECT_EQ(n, ShmObjectName(device, 'm'));               // stable
    EXPECT_NE(n, ShmObjectName(device + "x", 'm'));         // distinct
    EXPECT_NE(ShmObjectName("a/b"), ShmObjectName("a_b"));  // no collision with its readable form
    EXPECT_EQ(ShmObjectName("../../etc/passwd").rfind("/kvsoft.s.", 0), 0u);
    EXPECT_EQ(ShmObjectName("../../etc/passwd").find('/', 1), std::string::npos);
    std::string longName(300, 'a');
    EXPECT_LT(ShmObjectName(longName).size(), 80u);
    EXPECT_NE(ShmObjectName(""), "/kvsoft.s.");
}

TEST(Shm, ExclusiveCreateOpenAndChecks) {
    TempFolder dir;
    const std::string name = UniqueName("shm");
    SharedMemory a;
    ASSERT_EQ(SharedMemory::Create(dir.path, name, 10240, 0666, a), ShmResult::Ok);
    EXPECT_EQ(a.size(), 10240u);
    EXPECT_EQ(static_cast<unsigned char*>(a.data())[100], 0);
    EXPECT_EQ(ModeOf(dir.File(name, 's')), 0640u);  // nobody else may write it

    SharedMemory dup;
    EXPECT_EQ(SharedMemory::Create(dir.path, name, 10240, 0600, dup), ShmResult::Exists);

    SharedMemory b;
    ASSERT_EQ(SharedMemory::Open(dir.path, name, 10240, b), ShmResult::Ok);
    static_cast<char*>(a.data())[7] = 'k';
    EXPECT_EQ(static_cast<char*>(b.data())[7], 'k');
    char seen = 0;
    EXPECT_TRUE(b.ReadAt(&seen, 1, 7));
    EXPECT_EQ(seen, 'k');

    const uint32_t me = geteuid();
    SharedMemory c;
    EXPECT_EQ(SharedMemory::Open(dir.path, name, 10241, c), ShmResult::Refused);       // too small
    EXPECT_EQ(SharedMemory::Open(dir.path, name, 16, c, me + 1), ShmResult::Refused);  // owner
    ASSERT_EQ(fchmod(a.fd(), 0660), 0);  // someone let its group write it
    EXPECT_EQ(SharedMemory::Open(dir.path, name, 16, c), ShmResult::Refused);
    EXPECT_FALSE(c.valid());

    EXPECT_TRUE(b.StillLinked());
    EXPECT_TRUE(SharedMemory::Unlink(dir.path, name));
    EXPECT_EQ(SharedMemory::Open(dir.path, name, 16, c), ShmResult::NotFound);
    EXPECT_TRUE(SharedMemory::Unlink(dir.path, name));  // already gone
    // Mappings stay usable after the name is gone, and know it has gone.
    EXPECT_EQ(static_cast<char*>(b.data())[7], 'k');
    EXPECT_FALSE(b.StillLinked());

    // What stands under a name is looked at, never followed or waited on.
    const std::string file = dir.File(name, 's');
    ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0);
    EXPECT_EQ(SharedMemory::Open(dir.path, name, 16, c), ShmResult::Refused);
    unlink(file.c_str());
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    auto t0 = Clock::now();
    EXPECT_EQ(SharedMemory::Open(dir.path, name, 16, c), ShmResult::Refused);
    EXPECT_LT(ElapsedMs(t0), kPromptMs);
    unlink(file.c_str());
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(SharedMemory::Open(dir.path, name, 16, c), ShmResult::Refused);
    EXPECT_TRUE(SharedMemory::Unlink(dir.path, name));  // an empty folder goes too

    // A folder that others may write, or its group without the sticky bit,
    // is nobody's safe place.
    for (mode_t mode : {01777, 0770}) {
        ASSERT_EQ(chmod(dir.path.c_str(), mode), 0);
        EXPECT_EQ(SharedMemory::Create(dir.path, name, 16, 0600, c), ShmResult::Refused) << mode;
    }
}

// Root keeps another user's object as a descriptor only: that user could
// shrink it under a mapping at any time.
TEST(Shm, AnotherUsersObjectIsNeverMapped) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only root makes objects for other users";
    TempFolder dir;
    const std::string name = UniqueName("theirs");
    SharedMemory theirs;
    ASSERT_EQ(SharedMemory::Create(dir.path, name, 4096, 0600, theirs, 65534), ShmResult::Ok);
    EXPECT_EQ(theirs.data(), nullptr);
    EXPECT_TRUE(theirs.WriteAt("abc", 3, 100));
    SharedMemory again;
    ASSERT_EQ(SharedMemory::Open(dir.path, name, 4096, again, 65534), ShmResult::Ok);
    EXPECT_EQ(again.data(), nullptr);
    ASSERT_EQ(ftruncate(again.fd(), 50), 0);  // the owner shrinks it
    char buf[3] = {};
    EXPECT_FALSE(again.ReadAt(buf, 3, 100));  // a short read, nothing worse
    EXPECT_FALSE(theirs.ReadAt(buf, 3, 100));
}

// ---- kernel locks ----

TEST(FileLock, HeldUntilGivenBackOrItsHolderDies) {
    TempFolder dir;
    const std::string file = dir.path + "/lock";
    const int a = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const int b = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(TryFileLock(a));
    EXPECT_TRUE(TryFileLock(a));  // held through this open file already
    EXPECT_FALSE(TryFileLock(b));
    auto t0 = Clock::now();
    EXPECT_EQ(WaitFileLock(b, 120), WaitResult::Timeout);
    EXPECT_GE(ElapsedMs(t0), 110);
    EXPECT_LT(ElapsedMs(t0), kPromptMs);
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    t0 = Clock::now();
    EXPECT_EQ(WaitFileLock(b, kInfiniteWait, [&] { return stop.load(); }), WaitResult::Timeout);
    EXPECT_LT(ElapsedMs(t0), kPromptMs);
    stopper.join();
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ReleaseFileLock(a);
    });
    EXPECT_EQ(WaitFileLock(b, 5000), WaitResult::Acquired);
    releaser.join();
    ReleaseFileLock(b);

    // A holder that dies gives it back.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || !TryFileLock(fd)) _exit(1);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(kv_test::ReadFromChild(holder, ready[0], &c, 1), 1);
    EXPECT_FALSE(TryFileLock(a));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    EXPECT_EQ(WaitFileLock(a, 2000), WaitResult::Acquired);
    for (int fd : {a, b, ready[0], ready[1]}) close(fd);
}

// Nothing under an instance lock's name keeps a service from starting: the
// folder is its own, so whatever is there is put out of the way.
TEST(FileLock, InstanceLockTakesItsNameWhateverStandsThere) {
    TempFolder dir;
    const std::string name = "kvsoft.l.test";
    const std::string path = dir.path + "/" + name;
    struct Squat {
        const char* what;
        std::function<void()> make;
    } squats[] = {
        {"nothing", [] {}},
        {"a folder", [&] { mkdir(path.c_str(), 0700); }},
        {"a full folder",
         [&] {
             mkdir(path.c_str(), 0700);
             close(open((path + "/x").c_str(), O_CREAT | O_WRONLY, 0600));
         }},
        {"a link", [&] { symlink("/etc/passwd", path.c_str()); }},
        {"a pipe", [&] { mkfifo(path.c_str(), 0600); }},
        {"a socket",
         [&] {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
             bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
             close(s);
         }},
    };
    for (const Squat& sq : squats) {
        SCOPED_TRACE(sq.what);
        sq.make();
        bool busy = true;
        const int fd = HoldInstanceLock(dir.path, name, &busy);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(busy);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(kv_test::InChild([&] {
                      bool b = false;
                      return HoldInstanceLock(dir.path, name, &b) < 0 && b ? 0 : 1;
                  }),
                  0);
        DropInstanceLock(fd, dir.path, name);
        EXPECT_NE(lstat(path.c_str(), &st), 0);  // the name goes with the lock
    }
    EXPECT_EQ(access("/etc/passwd", R_OK), 0);  // the link's target untouched
}

// ---- named mutex, in both forms ----

enum class Form { Own, Shared };

// Own: a folder of the caller's that nobody else may write (the pthread
// form). Shared: a folder its group may write, with the sticky bit (the
// kernel-held form, with the caller's private half in his own object folder).
class NamedMutexTest : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        name_ = UniqueName(test.substr(0, test.find('/')).c_str());
        dir_ = std::make_unique<TempFolder>(GetParam() == Form::Own ? 0700 : 03770);
    }
    OpenResult Open(NamedMutex& m, bool create = true) {
        return NamedMutex::OpenOrCreateIn(dir_->path, name_, 0660, m, create);
    }
    std::string name_;
    std::unique_ptr<TempFolder> dir_;
};

INSTANTIATE_TEST_SUITE_P(Forms, NamedMutexTest, ::testing::Values(Form::Own, Form::Shared),
                         [](const auto& info) {
                             return info.param == Form::Own ? std::string("Own")
                                                            : std::string("Shared");
                         });

TEST_P(NamedMutexTest, CreateOpenAndRecursion) {
    NamedMutex m;
    EXPECT_EQ(Open(m, false), OpenResult::NotFound);
    ASSERT_EQ(Open(m), OpenResult::Created);
    EXPECT_EQ(m.sharedWithOthers(), GetParam() == Form::Shared);
    NamedMutex m2;  // a second handle, as another library of the process has
    ASSERT_EQ(Open(m2, false), OpenResult::Opened);

    // Recursive across Wait calls and across handles of the same thread.
    EXPECT_EQ(m.Wait(0), WaitResult::Acquired);
    EXPECT_EQ(m.Wait(kInfiniteWait), WaitResult::Acquired);
    EXPECT_EQ(m2.Wait(100), WaitResult::Acquired);

    // Another thread cannot take it until every level is released.
    auto tryOther = [&](uint32_t ms) {
        WaitResult r = WaitResult::Failed;
        std::thread t([&] {
            NamedMutex h;
            if (Open(h, false) != OpenResult::Opened) return;
            r = h.Wait(ms);
            if (r == WaitResult::Acquired) h.Release();
        });
        t.join();
        return r;
    };
    EXPECT_EQ(tryOther(0), WaitResult::Timeout);
    EXPECT_TRUE(m.Release());
    EXPECT_TRUE(m2.Release());
    EXPECT_EQ(tryOther(0), WaitResult::Timeout);
    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release());  // not owned any more
    EXPECT_EQ(tryOther(0), WaitResult::Acquired);
    // Nor by another process.
    ASSERT_EQ(m2.Wait(0), WaitResult::Acquired);
    EXPECT_EQ(kv_test::InChild([&] {
                  NamedMutex h;
                  return Open(h, false) == OpenResult::Opened && h.Wait(50) == WaitResult::Timeout
                             ? 0
                             : 1;
              }),
              0);
    EXPECT_TRUE(m2.Release());
}

TEST_P(NamedMutexTest, TimedWaitAndReleaseByOtherThreadRefused) {
    NamedMutex m;
    ASSERT_EQ(Open(m), OpenResult::Created);
    std::atomic<bool> held{false}, done{false};
    std::thread owner([&] {
        NamedMutex h;
        ASSERT_EQ(Open(h, false), OpenResult::Opened);
        ASSERT_EQ(h.Wait(kInfiniteWait), WaitResult::Acquired);
        held = true;
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        h.Release();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(m.Release());  // not the owner
    auto start = Clock::now();
    EXPECT_EQ(m.Wait(150), WaitResult::Timeout);
    long ms = ElapsedMs(start);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, kPromptMs);
    done = true;
    EXPECT_EQ(m.Wait(5000), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
    owner.join();
}

TEST_P(NamedMutexTest, DeadOwnerIsReportedAbandonedExactlyOnce) {
    NamedMutex m;
    ASSERT_EQ(Open(m), OpenResult::Created);
    // The child takes the mutex twice and dies without releasing it.
    int rc = kv_test::InChild([&] {
        NamedMutex h;
        if (Open(h, false) != OpenResult::Opened) return 10;
        if (h.Wait(1000) != WaitResult::Acquired || h.Wait(1000) != WaitResult::Acquired) return 11;
        return 0;
    });
    ASSERT_EQ(rc, 0);

    EXPECT_EQ(m.Wait(1000), WaitResult::Abandoned);
    EXPECT_TRUE(m.Release());
    EXPECT_FALSE(m.Release());
    EXPECT_EQ(m.Wait(1000), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
    // Another process sees a normal mutex too.
    rc = kv_test::InChild([&] {
        NamedMutex h;
        if (Open(h, false) != OpenResult::Opened) return 10;
        WaitResult r = h.Wait(1000);
        h.Release();
        return r == WaitResult::Acquired ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

TEST_P(NamedMutexTest, WaiterBlockedOnDeadOwnerGetsAbandoned) {
    NamedMutex made;
    ASSERT_EQ(Open(made), OpenResult::Created);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        NamedMutex h;
        if (Open(h, false) != OpenResult::Opened || h.Wait(1000) != WaitResult::Acquired) _exit(1);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        usleep(100 * 1000);
        _exit(0);  // dies holding it
    }
    char c = 0;
    ASSERT_EQ(kv_test::ReadFromChild(child, ready[0], &c, 1), 1);
    NamedMutex m;
    ASSERT_EQ(Open(m, false), OpenResult::Opened);
    // The owner dies after 100 ms: the wait ends then, long before its bound.
    EXPECT_EQ(m.Wait(kPromptMs), WaitResult::Abandoned);
    EXPECT_TRUE(m.Release());
    int status = 0;
    kv_test::WaitPid(child, &status);
    close(ready[0]);
    close(ready[1]);
}

TEST_P(NamedMutexTest, HandleClosedWhileOwnedLeavesItAbandonedAtThreadExit) {
    NamedMutex m;
    ASSERT_EQ(Open(m), OpenResult::Created);
    std::thread t([&] {
        NamedMutex h;
        ASSERT_EQ(Open(h, false), OpenResult::Opened);
        ASSERT_EQ(h.Wait(1000), WaitResult::Acquired);
        h.Close();  // still owned: as with a kernel mutex, ownership stays
    });
    t.join();
    EXPECT_EQ(m.Wait(1000), WaitResult::Abandoned);
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(m.Wait(1000), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
}

TEST_P(NamedMutexTest, ProcessesRacingToCreateShareOneMutex) {
    // Several processes create-or-open at once and increment a plain counter
    // under the mutex; no increment may be lost.
    TempFolder mine;
    const std::string counterName = name_ + "_counter";
    SharedMemory counter;
    ASSERT_EQ(SharedMemory::Create(mine.path, counterName, sizeof(uint64_t), 0600, counter),
              ShmResult::Ok);
    constexpr int kProcs = 4, kRounds = 300;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            NamedMutex h;
            OpenResult r = Open(h);
            if (r != OpenResult::Created && r != OpenResult::Opened) _exit(2);
            SharedMemory c;
            if (SharedMemory::Open(mine.path, counterName, sizeof(uint64_t), c) != ShmResult::Ok)
                _exit(3);
            auto* v = static_cast<volatile uint64_t*>(c.data());
            for (int k = 0; k < kRounds; ++k) {
                if (h.Wait(10000) != WaitResult::Acquired) _exit(4);
                uint64_t x = *v;
                if (k % 50 == 0) sched_yield();
                *v = x + 1;
                h.Release();
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    ExpectAllEndedWell(kids);
    EXPECT_EQ(*static_cast<uint64_t*>(counter.data()), static_cast<uint64_t>(kProcs * kRounds));
}

TEST_P(NamedMutexTest, AWaitGivesUpWhenAsked) {
    NamedMutex m;
    ASSERT_EQ(Open(m), OpenResult::Created);
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        NamedMutex h;
        if (Open(h, false) != OpenResult::Opened || h.Wait(1000) != WaitResult::Acquired) return;
        held = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        h.Release();
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto t0 = Clock::now();
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        stop = true;
    });
    EXPECT_EQ(m.Wait(kInfiniteWait, [&] { return stop.load(); }), WaitResult::Timeout);
    EXPECT_GE(ElapsedMs(t0), 140);
    EXPECT_LT(ElapsedMs(t0), kPromptMs);
    stopper.join();
    release = true;
    owner.join();
    // Without a reason to give up it is an ordinary wait.
    EXPECT_EQ(m.Wait(1000, [] { return false; }), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
}

// The shared form's file may be written by every user of the folder: what
// they write there (over the whole file, truncating it, in a loop) makes no
// holder or waiter fail, crash or wait for good, and no turn is lost.
// (Only the caller may write the own form's file.)
class SharedMutexTest : public NamedMutexTest {};
INSTANTIATE_TEST_SUITE_P(Forms, SharedMutexTest, ::testing::Values(Form::Shared),
                         [](const auto&) { return std::string("Shared"); });

TEST_P(SharedMutexTest, ScribblingOverTheFileHurtsNobody) {
    NamedMutex made;
    ASSERT_EQ(Open(made), OpenResult::Created);
    made.Close();
    std::atomic<bool> stop{false};
    pid_t scribbler = fork();
    if (scribbler == 0) {
        const int fd = open(dir_->File(name_, 'm').c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) _exit(1);
        std::vector<uint8_t> junk(4096);
        for (unsigned i = 0;; ++i) {
            for (size_t k = 0; k < junk.size(); ++k) junk[k] = static_cast<uint8_t>(i * 131 + k);
            (void)!pwrite(fd, junk.data(), junk.size(), 0);
            if (i % 3 == 0) (void)!ftruncate(fd, static_cast<off_t>(i % 50));
        }
    }
    kv_test::Child scribbling;  // ends it however the test ends
    scribbling.Adopt(scribbler);
    TempFolder mine;
    SharedMemory counter;
    ASSERT_EQ(SharedMemory::Create(mine.path, name_ + "_n", sizeof(uint64_t), 0600, counter),
              ShmResult::Ok);
    constexpr int kProcs = 3, kRounds = 200;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            NamedMutex h;
            SharedMemory c;
            if (Open(h, false) != OpenResult::Opened ||
                SharedMemory::Open(mine.path, name_ + "_n", 8, c) != ShmResult::Ok)
                _exit(2);
            auto* v = static_cast<volatile uint64_t*>(c.data());
            for (int k = 0; k < kRounds; ++k) {
                const WaitResult w = h.Wait(10000);
                // The scribbler may set the held byte: that is an abandoned
                // turn at worst, still the caller's own.
                if (w != WaitResult::Acquired && w != WaitResult::Abandoned) _exit(4);
                *v = *v + 1;
                h.Release();
            }
            _exit(0);
        }
        kids.push_back(pid);
    }
    ExpectAllEndedWell(kids);
    stop = true;
    scribbling.Kill();
    EXPECT_EQ(*static_cast<uint64_t*>(counter.data()), static_cast<uint64_t>(kProcs * kRounds));
}

// ---- the own form's file ----

TEST(NamedMutexOwn, ObjectLeftByDeadCreatorIsRecovered) {
    TempFolder dir;
    const std::string name = UniqueName("leftover");
    // A creator that died right after creating the name left an empty file.
    const int fd = open(dir.File(name, 'm').c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    NamedMutex m;
    ASSERT_EQ(NamedMutex::OpenOrCreateIn(dir.path, name, 0660, m, false), OpenResult::Opened);
    EXPECT_EQ(m.Wait(100), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
}

TEST(NamedMutexOwn, MalformedObjectIsRefused) {
    TempFolder dir;
    const std::string name = UniqueName("malformed");
    const int fd = open(dir.File(name, 'm').c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);  // wrong size, garbage magic
    close(fd);
    NamedMutex m;
    EXPECT_EQ(NamedMutex::OpenOrCreateIn(dir.path, name, 0660, m), OpenResult::Refused);
    EXPECT_FALSE(m.valid());
    EXPECT_EQ(m.Wait(0), WaitResult::Failed);
}

// Whoever may open an object may also flock it, for as long as he likes: no
// open waits for that beyond a bounded time, and an object some process has
// open is not removed by RemoveIfUnusedIn.
TEST(NamedMutexOwn, AFlockHeldOnTheObjectNeverHoldsAnOpenerLong) {
    struct Case {
        const char* what;
        bool finished;  // a usable mutex, or an empty object its creator left
        OpenResult expected;
    } cases[] = {
        {"finished object", true, OpenResult::Opened},
        {"object left half made", false, OpenResult::Failed},
    };
    for (const Case& c : cases) {
        TempFolder dir;
        const std::string name = UniqueName("flocked");
        const std::string file = dir.File(name, 'm');
        if (c.finished) {
            NamedMutex maker;
            ASSERT_EQ(NamedMutex::OpenOrCreateIn(dir.path, name, 0660, maker), OpenResult::Created);
        } else {
            close(open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        }
        const int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << c.what;
        auto t0 = Clock::now();
        NamedMutex m;
        EXPECT_EQ(NamedMutex::OpenOrCreateIn(dir.path, name, 0660, m, false), c.expected) << c.what;
        EXPECT_LT(ElapsedMs(t0), kPromptMs) << c.what;
        if (c.finished) {
            EXPECT_EQ(m.Wait(100), WaitResult::Acquired) << c.what;
            EXPECT_TRUE(m.Release());
        }
        close(fd);
    }
}

TEST(NamedMutexOwn, RemovedOnlyWhenNobodyHasItOpen) {
    TempFolder dir;
    const std::string name = UniqueName("removed");
    NamedMutex a;
    ASSERT_EQ(NamedMutex::OpenOrCreateIn(dir.path, name, 0660, a), OpenResult::Created);
    // Another process holds it open (not locked): it stays.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        NamedMutex h;
        if (NamedMutex::OpenOrCreateIn(dir.path, name, 0660, h, false) != OpenResult::Opened)
            _exit(2);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(3);
        if (read(done[0], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    char c;
    ASSERT_EQ(kv_test::ReadFromChild(pid, ready[0], &c, 1), 1);
    a.Close();
    EXPECT_FALSE(NamedMutex::RemoveIfUnusedIn(dir.path, name));
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(kv_test::WaitPid(pid, &status), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The last user gone, the name goes.
    EXPECT_TRUE(NamedMutex::RemoveIfUnusedIn(dir.path, name));
    NamedMutex again;
    EXPECT_EQ(NamedMutex::OpenOrCreateIn(dir.path, name, 0660, again, false), OpenResult::NotFound);
    EXPECT_TRUE(NamedMutex::RemoveIfUnusedIn(dir.path, name));  // already gone
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Which form a folder gets: the caller's own closed folder the pthread form;
// a sticky folder its group writes the kernel-held form, its file of the
// folder's group and mode 0660; a link or a folder without that protection
// is refused.
TEST(NamedMutexFolders, FormAndRefusals) {
    const std::string name = UniqueName("folders");
    {
        TempFolder own(0700);
        NamedMutex m;
        ASSERT_EQ(NamedMutex::OpenOrCreateIn(own.path, name, 0660, m), OpenResult::Created);
        EXPECT_FALSE(m.sharedWithOthers());
        EXPECT_EQ(ModeOf(own.File(name, 'm')), 0600u);
    }
    {
        TempFolder shared(03770);
        NamedMutex m;
        ASSERT_EQ(NamedMutex::OpenOrCreateIn(shared.path, name, 0660, m), OpenResult::Created);
        EXPECT_TRUE(m.sharedWithOthers());
        EXPECT_EQ(ModeOf(shared.File(name, 'm')), 0660u);
    }
    for (mode_t refused : {0770, 01777, 0777}) {
        TempFolder dir(refused);
        NamedMutex m;
        EXPECT_EQ(NamedMutex::OpenOrCreateIn(dir.path, name, 0660, m), OpenResult::Refused)
            << std::oct << refused;
        EXPECT_EQ(ModeOf(dir.File(name, 'm')), 0u);
    }
    {
        TempFolder dir;
        ASSERT_EQ(symlink("/etc/passwd", dir.File(name, 'm').c_str()), 0);
        NamedMutex m;
        EXPECT_EQ(NamedMutex::OpenOrCreateIn(dir.path, name, 0660, m), OpenResult::Refused);
        ASSERT_EQ(symlink(dir.path.c_str(), (dir.path + "/link").c_str()), 0);
        EXPECT_EQ(NamedMutex::OpenOrCreateIn(dir.path + "/link", name, 0660, m),
                  OpenResult::Refused);
    }
}

}  // namespace
