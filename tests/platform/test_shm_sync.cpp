#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "run_names.h"
#include "child.h"
#include "temp_folder.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"
#include "platform/waits.h"

namespace {

using namespace kv::plat;
using Clock = std::chrono::steady_clock;

// A name unique to this process and test, in the Windows form.
std::string UniqueName(const char* what) {
    return std::string("Global\\kvtest") + kv_test::RunSuffix() + "_" + what;
}

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

mode_t ObjectMode(const std::string& objName) {
    int fd = shm_open(objName.c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    return st.st_mode & 07777;
}

TEST(ShmNames, DerivedFromWindowsNames) {
    EXPECT_EQ(ShmObjectName("Global\\Tovren_Kalvio_SRV_MAPFILE_X64"),
              "/kvsoft.s.Tovren_Kalvio_SRV_MAPFILE_X64");
    EXPECT_EQ(ShmObjectName("Tovren_Kalvio_SRV_MAPFILE_X64"),
              "/kvsoft.s.Tovren_Kalvio_SRV_MAPFILE_X64");
    EXPECT_EQ(ShmObjectName("Global\\a", 'm'), "/kvsoft.m.a");
    EXPECT_EQ(ShmObjectName("Global\\a", 'e'), "/kvsoft.e.a");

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
    const std::string name = UniqueName("shm");
    SharedMemory::Unlink(name);
    SharedMemory a;
    ASSERT_EQ(SharedMemory::Create(name, 10240, 0666, a), ShmResult::Ok);
    EXPECT_EQ(a.size(), 10240u);
    EXPECT_EQ(static_cast<unsigned char*>(a.data())[100], 0);
    EXPECT_EQ(ObjectMode(ShmObjectName(name)), 0664u);  // never world-writable

    SharedMemory dup;
    EXPECT_EQ(SharedMemory::Create(name, 10240, 0600, dup), ShmResult::Exists);

    SharedMemory b;
    ASSERT_EQ(SharedMemory::Open(name, 10240, b), ShmResult::Ok);
    static_cast<char*>(a.data())[7] = 'k';
    EXPECT_EQ(static_cast<char*>(b.data())[7], 'k');

    const uint32_t me = geteuid();
    SharedMemory c;
    EXPECT_EQ(SharedMemory::Open(name, 10241, c), ShmResult::Refused);       // too small
    EXPECT_EQ(SharedMemory::Open(name, 16, c, me + 1), ShmResult::Refused);  // foreign owner
    if (me != 0) {
        EXPECT_EQ(SharedMemory::Open(name, 16, c, me + 1, true), ShmResult::Refused);
    }
    ASSERT_EQ(fchmod(a.fd(), 0666), 0);  // someone made it world-writable
    EXPECT_EQ(SharedMemory::Open(name, 16, c), ShmResult::Refused);
    EXPECT_FALSE(c.valid());

    EXPECT_TRUE(b.StillLinked());
    EXPECT_TRUE(SharedMemory::Unlink(name));
    EXPECT_EQ(SharedMemory::Open(name, 16, c), ShmResult::NotFound);
    EXPECT_TRUE(SharedMemory::Unlink(name));  // already gone
    // Mappings stay usable after the name is gone, and know it has gone.
    EXPECT_EQ(static_cast<char*>(b.data())[7], 'k');
    EXPECT_FALSE(b.StillLinked());
    EXPECT_FALSE(c.StillLinked());
}

// ---- named mutex ----

class NamedMutexTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
        NamedMutex::Remove(name_);
    }
    void TearDown() override { NamedMutex::Remove(name_); }
    std::string name_;
};

TEST_F(NamedMutexTest, CreateOpenAndRecursion) {
    NamedMutex m;
    EXPECT_EQ(NamedMutex::Open(name_, m), OpenResult::NotFound);
    ASSERT_EQ(NamedMutex::OpenOrCreate(name_, 0600, m), OpenResult::Created);
    NamedMutex m2;
    EXPECT_EQ(NamedMutex::Create(name_, 0600, m2), OpenResult::Exists);
    ASSERT_EQ(NamedMutex::OpenOrCreate(name_, 0600, m2), OpenResult::Opened);

    // Recursive across Wait calls and across handles of the same thread.
    EXPECT_EQ(m.Wait(0), WaitResult::Acquired);
    EXPECT_EQ(m.Wait(kInfiniteWait), WaitResult::Acquired);
    EXPECT_EQ(m2.Wait(100), WaitResult::Acquired);

    // Another thread cannot take it until every level is released.
    auto tryOther = [&](uint32_t ms) {
        WaitResult r = WaitResult::Failed;
        std::thread t([&] {
            NamedMutex h;
            if (NamedMutex::Open(name_, h) != OpenResult::Opened) return;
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
}

TEST_F(NamedMutexTest, TimedWaitAndReleaseByOtherThreadRefused) {
    NamedMutex m;
    ASSERT_EQ(NamedMutex::OpenOrCreate(name_, 0600, m), OpenResult::Created);
    std::atomic<bool> held{false}, done{false};
    std::thread owner([&] {
        NamedMutex h;
        ASSERT_EQ(NamedMutex::Open(name_, h), OpenResult::Opened);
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
    EXPECT_LT(ms, 2000);
    done = true;
    EXPECT_EQ(m.Wait(5000), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
    owner.join();
}

TEST_F(NamedMutexTest, DeadOwnerIsReportedAbandonedExactlyOnce) {
    NamedMutex m;
    ASSERT_EQ(NamedMutex::OpenOrCreate(name_, 0600, m), OpenResult::Created);
    // The child takes the mutex twice and dies without releasing it.
    int rc = kv_test::InChild([&] {
        NamedMutex h;
        if (NamedMutex::Open(name_, h) != OpenResult::Opened) return 10;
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
        if (NamedMutex::Open(name_, h) != OpenResult::Opened) return 10;
        WaitResult r = h.Wait(1000);
        h.Release();
        return r == WaitResult::Acquired ? 0 : 12;
    });
    EXPECT_EQ(rc, 0);
}

TEST_F(NamedMutexTest, WaiterBlockedOnDeadOwnerGetsAbandoned) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        NamedMutex h;
        if (NamedMutex::OpenOrCreate(name_, 0600, h) == OpenResult::Failed ||
            h.Wait(1000) != WaitResult::Acquired)
            _exit(1);
        char c = 1;
        (void)!write(ready[1], &c, 1);
        usleep(100 * 1000);
        _exit(0);  // dies holding it
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    NamedMutex m;
    ASSERT_EQ(NamedMutex::Open(name_, m), OpenResult::Opened);
    auto start = Clock::now();
    EXPECT_EQ(m.Wait(5000), WaitResult::Abandoned);
    EXPECT_LT(ElapsedMs(start), 4000);
    EXPECT_TRUE(m.Release());
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST_F(NamedMutexTest, HandleClosedWhileOwnedLeavesItAbandonedAtThreadExit) {
    NamedMutex m;
    ASSERT_EQ(NamedMutex::OpenOrCreate(name_, 0600, m), OpenResult::Created);
    std::thread t([&] {
        NamedMutex h;
        ASSERT_EQ(NamedMutex::Open(name_, h), OpenResult::Opened);
        ASSERT_EQ(h.Wait(1000), WaitResult::Acquired);
        h.Close();  // still owned: as with a kernel mutex, ownership stays
    });
    t.join();
    EXPECT_EQ(m.Wait(1000), WaitResult::Abandoned);
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(m.Wait(1000), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
}

TEST_F(NamedMutexTest, ProcessesRacingToCreateShareOneMutex) {
    // Several processes create-or-open at once and increment a plain counter
    // under the mutex; no increment may be lost.
    const std::string counterName = name_ + "_counter";
    SharedMemory::Unlink(counterName);
    SharedMemory counter;
    ASSERT_EQ(SharedMemory::Create(counterName, sizeof(uint64_t), 0600, counter), ShmResult::Ok);
    constexpr int kProcs = 4, kRounds = 500;
    std::vector<pid_t> kids;
    for (int i = 0; i < kProcs; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            NamedMutex h;
            OpenResult r = NamedMutex::OpenOrCreate(name_, 0600, h);
            if (r != OpenResult::Created && r != OpenResult::Opened) _exit(2);
            SharedMemory c;
            if (SharedMemory::Open(counterName, sizeof(uint64_t), c) != ShmResult::Ok) _exit(3);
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
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(*static_cast<uint64_t*>(counter.data()), static_cast<uint64_t>(kProcs * kRounds));
    SharedMemory::Unlink(counterName);
}

TEST_F(NamedMutexTest, ObjectLeftByDeadCreatorIsRecovered) {
    // A creator that died right after creating the name left an empty object.
    std::string obj = ShmObjectName(name_, 'm');
    int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    NamedMutex m;
    ASSERT_EQ(NamedMutex::Open(name_, m), OpenResult::Opened);
    EXPECT_EQ(m.Wait(100), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
}

TEST_F(NamedMutexTest, ForeignOrMalformedObjectsAreRefused) {
    std::string obj = ShmObjectName(name_, 'm');
    int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);  // wrong size, garbage magic
    NamedMutex m;
    EXPECT_EQ(NamedMutex::Open(name_, m), OpenResult::Refused);
    close(fd);
    NamedMutex::Remove(name_);

    ASSERT_EQ(NamedMutex::Create(name_, 0600, m), OpenResult::Created);
    NamedMutex other;
    EXPECT_EQ(NamedMutex::Open(name_, other, geteuid() + 1), OpenResult::Refused);
    EXPECT_EQ(NamedMutex::OpenOrCreate(name_, 0600, other, geteuid() + 1), OpenResult::Refused);
    EXPECT_FALSE(other.valid());
    EXPECT_EQ(other.Wait(0), WaitResult::Failed);
}

// Whoever may open an object may also flock it, for as long as he likes: no
// open waits for that beyond a bounded time, and an object some process has
// open is not removed by RemoveIfUnused.
TEST_F(NamedMutexTest, AFlockHeldOnTheObjectNeverHoldsAnOpenerLong) {
    struct Case {
        const char* what;
        bool finished;  // a usable mutex, or an empty object its creator left
        OpenResult expected;
    } cases[] = {
        {"finished object", true, OpenResult::Opened},
        {"object left half made", false, OpenResult::Failed},
    };
    for (const Case& c : cases) {
        NamedMutex::Remove(name_);
        const std::string obj = ShmObjectName(name_, 'm');
        NamedMutex maker;
        if (c.finished) {
            ASSERT_EQ(NamedMutex::Create(name_, 0600, maker), OpenResult::Created) << c.what;
            maker.Close();  // nobody else has it open: the flock below is granted
        } else {
            int made = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            ASSERT_GE(made, 0) << c.what;
            close(made);
        }
        int fd = shm_open(obj.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << c.what;
        auto t0 = Clock::now();
        NamedMutex m;
        EXPECT_EQ(NamedMutex::Open(name_, m), c.expected) << c.what;
        EXPECT_LT(ElapsedMs(t0), 1000) << c.what;
        if (c.finished) {
            EXPECT_EQ(m.Wait(100), WaitResult::Acquired) << c.what;
            EXPECT_TRUE(m.Release());
        }
        close(fd);
    }
}

TEST_F(NamedMutexTest, RemovedOnlyWhenNobodyHasItOpen) {
    NamedMutex a;
    ASSERT_EQ(NamedMutex::OpenOrCreate(name_, 0600, a), OpenResult::Created);
    // Another process holds it open (not locked): it stays.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    if (pid == 0) {
        NamedMutex h;
        if (NamedMutex::Open(name_, h) != OpenResult::Opened) _exit(2);
        char c = 1;
        if (write(ready[1], &c, 1) != 1) _exit(3);
        if (read(done[0], &c, 1) != 1) _exit(4);
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    a.Close();
    EXPECT_FALSE(NamedMutex::RemoveIfUnused(name_));
    NamedMutex again;
    EXPECT_EQ(NamedMutex::Open(name_, again), OpenResult::Opened);
    again.Close();
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The last user gone, the name goes.
    EXPECT_TRUE(NamedMutex::RemoveIfUnused(name_));
    EXPECT_EQ(NamedMutex::Open(name_, again), OpenResult::NotFound);
    EXPECT_TRUE(NamedMutex::RemoveIfUnused(name_));  // already gone
    for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(NamedMutexTest, AWaitGivesUpWhenAsked) {
    NamedMutex m;
    ASSERT_EQ(NamedMutex::OpenOrCreate(name_, 0600, m), OpenResult::Created);
    std::atomic<bool> held{false}, release{false};
    std::thread owner([&] {
        NamedMutex h;
        if (NamedMutex::Open(name_, h) != OpenResult::Opened ||
            h.Wait(1000) != WaitResult::Acquired)
            return;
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
    EXPECT_LT(ElapsedMs(t0), 1000);
    stopper.join();
    release = true;
    owner.join();
    // Without a reason to give up it is an ordinary wait.
    EXPECT_EQ(m.Wait(1000, [] { return false; }), WaitResult::Acquired);
    EXPECT_TRUE(m.Release());
}

// A mutex kept as a file of a folder: whoever may write the folder shares it,
// a folder that others may write is refused, a link in its place is refused.
TEST_F(NamedMutexTest, KeptInAFolderOfItsUsers) {
    kv_test::TempFolder dir("kvtest-mutexdir");
    const std::string folder = dir.path();
    const std::string file = folder + "/" + ShmObjectName(name_, 'm').substr(1);

    NamedMutex m;
    EXPECT_EQ(NamedMutex::OpenOrCreateIn(folder, name_, 0660, m, false), OpenResult::NotFound);
    ASSERT_EQ(NamedMutex::OpenOrCreateIn(folder, name_, 0660, m), OpenResult::Created);
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(ShmObjectName(name_, 'm'),
              "/" + file.substr(folder.size() + 1));  // the object's own name
    ASSERT_EQ(m.Wait(0), WaitResult::Acquired);
    EXPECT_EQ(
        kv_test::InChild([&] {
            NamedMutex h;
            if (NamedMutex::OpenOrCreateIn(folder, name_, 0660, h, false) != OpenResult::Opened)
                return 2;
            return h.Wait(50) == WaitResult::Timeout ? 0 : 3;
        }),
        0);
    EXPECT_TRUE(m.Release());
    EXPECT_EQ(kv_test::InChild([&] {
                  NamedMutex h;
                  if (NamedMutex::OpenOrCreateIn(folder, name_, 0660, h) != OpenResult::Opened)
                      return 2;
                  return h.Wait(500) == WaitResult::Acquired ? 0 : 3;
              }),
              0);
    m.Close();
    EXPECT_TRUE(NamedMutex::RemoveIfUnusedIn(folder, name_));
    EXPECT_NE(lstat(file.c_str(), &st), 0);

    // A link under the name leads nowhere.
    ASSERT_EQ(symlink("/etc/passwd", file.c_str()), 0);
    EXPECT_EQ(NamedMutex::OpenOrCreateIn(folder, name_, 0660, m), OpenResult::Refused);
    unlink(file.c_str());
    // A folder that everybody may write is nobody's safe place.
    ASSERT_EQ(chmod(folder.c_str(), 01777), 0);
    EXPECT_EQ(NamedMutex::OpenOrCreateIn(folder, name_, 0660, m), OpenResult::Refused);
    EXPECT_NE(lstat(file.c_str(), &st), 0);
    rmdir(folder.c_str());
}

// ---- named event ----

class NamedEventTest : public NamedMutexTest {
protected:
    void SetUp() override {
        name_ = UniqueName(::testing::UnitTest::GetInstance()->current_test_info()->name());
        NamedEvent::Remove(name_);
    }
    void TearDown() override { NamedEvent::Remove(name_); }
};

TEST_F(NamedEventTest, AutoResetSemantics) {
    NamedEvent e;
    EXPECT_EQ(NamedEvent::Open(name_, e), OpenResult::NotFound);
    ASSERT_EQ(NamedEvent::Create(name_, 0600, e), OpenResult::Created);
    EXPECT_EQ(e.Wait(0), WaitResult::Timeout);
    EXPECT_TRUE(e.Set());
    EXPECT_TRUE(e.Set());  // setting twice still releases one wait
    EXPECT_EQ(e.Wait(0), WaitResult::Acquired);
    EXPECT_EQ(e.Wait(0), WaitResult::Timeout);
    EXPECT_TRUE(e.Set());
    EXPECT_TRUE(e.Reset());
    auto start = Clock::now();
    EXPECT_EQ(e.Wait(120), WaitResult::Timeout);
    long ms = ElapsedMs(start);
    EXPECT_GE(ms, 110);
    EXPECT_LT(ms, 2000);

    NamedEvent::Remove(name_);
    NamedEvent s;
    ASSERT_EQ(NamedEvent::OpenOrCreate(name_, 0600, s, true), OpenResult::Created);
    EXPECT_EQ(s.Wait(0), WaitResult::Acquired);
    EXPECT_EQ(NamedEvent::Create(name_, 0600, e), OpenResult::Exists);
}

TEST_F(NamedEventTest, SignalsAcrossProcesses) {
    NamedEvent request, answer;
    const std::string answerName = name_ + "_answer";
    NamedEvent::Remove(answerName);
    ASSERT_EQ(NamedEvent::Create(name_, 0600, request), OpenResult::Created);
    ASSERT_EQ(NamedEvent::Create(answerName, 0600, answer), OpenResult::Created);
    pid_t pid = fork();
    if (pid == 0) {
        // A small server: answers two requests.
        NamedEvent req, ans;
        if (NamedEvent::Open(name_, req) != OpenResult::Opened) _exit(2);
        if (NamedEvent::Open(answerName, ans) != OpenResult::Opened) _exit(3);
        for (int i = 0; i < 2; ++i) {
            if (req.Wait(5000) != WaitResult::Acquired) _exit(4);
            ans.Set();
        }
        _exit(0);
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(request.Set());
        EXPECT_EQ(answer.Wait(5000), WaitResult::Acquired) << i;
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    NamedEvent::Remove(answerName);
}

TEST_F(NamedEventTest, OneSetReleasesOneOfSeveralWaiters) {
    NamedEvent e;
    ASSERT_EQ(NamedEvent::Create(name_, 0600, e), OpenResult::Created);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            NamedEvent h;
            if (NamedEvent::Open(name_, h) != OpenResult::Opened) return;
            if (h.Wait(600) == WaitResult::Acquired) ++woken;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    e.Set();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 1);
}

}  // namespace
