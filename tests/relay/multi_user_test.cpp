// Several users of one machine, with real users (root only: the users are
// made for the test and removed again; otherwise the tests are skipped):
//   - no user can keep the token service from stopping (or from handling
//     token removals) by holding his own PIN-cache lock;
//   - the users of a token (its group) share its DeviceMutex and take turns,
//     a user outside the group can neither use the token nor block it;
//   - a token folder that the suite finds (rather than is given) and that
//     another user made, or that others may write, is refused by name.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log_pin_mapping.h"
#include "platform/device/device_mutex.h"
#include "platform/device/sim_tokens.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"
#include "child.h"
#include "relay_support.h"
#include "test_users.h"

namespace {

using Clock = std::chrono::steady_clock;
using kv_test::TestUser;

int MsSince(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A program run as one of the users, its standard output and error on a pipe.
class UserProcess {
public:
    UserProcess(const TestUser& user, std::vector<std::string> argv, std::vector<std::string> env) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(s.data());
        e.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            if (!kv_test::BecomeUser(user)) _exit(126);
            execve(a[0], a.data(), e.data());
            _exit(127);
        }
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~UserProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }

    // Reads until the output holds text (true) or the time is up.
    bool WaitFor(const std::string& text, int timeoutMs) {
        auto start = Clock::now();
        while (text_.find(text) == std::string::npos) {
            int left = timeoutMs - MsSince(start);
            if (left <= 0 || !ReadSome(left)) return false;
        }
        return true;
    }
    // Reads to the end and reaps; the exit status, or -1 after the time-out.
    int Finish(int timeoutMs) {
        auto start = Clock::now();
        for (;;) {
            int left = timeoutMs - MsSince(start);
            if (left <= 0 || !ReadSome(left)) break;
        }
        int status = -1;
        while (pid_ > 0 && MsSince(start) < timeoutMs) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(2000);
        }
        return -1;
    }
    bool Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    const std::string& Output() const { return text_; }

private:
    bool ReadSome(int timeoutMs) {
        pollfd p{out_, POLLIN, 0};
        if (out_ < 0 || poll(&p, 1, timeoutMs) <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return false;
        text_.append(buf, static_cast<size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_;
};

// The run's environment for a program of one of the users: the run's folders
// of root's (runtime, configuration, data) are not theirs, so they find their
// own as the suite does without them.
std::vector<std::string> ClientEnv(const std::string& tokenDir) {
    std::vector<std::string> changes = {
        "HOME=/nonexistent", "PATH=/usr/bin:/bin", "KVSOFT_DEBUG_OUTPUT=1", "XDG_RUNTIME_DIR",
        "XDG_CONFIG_HOME",   "XDG_DATA_HOME",      "XDG_STATE_HOME",        "XDG_CACHE_HOME"};
    changes.push_back(tokenDir.empty() ? "KVSOFT_TOKEN_DIR" : "KVSOFT_TOKEN_DIR=" + tokenDir);
    return kv_test::ChildEnv(changes);
}

std::string Client() { return relay_test::BuildDir() + "/bin/relay_client"; }

std::string CdromPath(const std::string& serial) {
    kv::plat::dev::sim::TokenDescriptor d;
    d.serial = serial;
    std::string p = kv::plat::dev::sim::InterfacePathOf(d, kv::plat::dev::InterfaceKind::kCdrom);
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return p;
}

// Removes the paths (whole trees) when the test ends, however it ends.
struct RemovedAtEnd {
    std::vector<std::string> paths;
    ~RemovedAtEnd() {
        std::error_code ec;
        for (const auto& p : paths) std::filesystem::remove_all(p, ec);
    }
};

// Runs fn in a child process that has become the user; its exit code.
template <typename Fn>
int AsUser(const TestUser& user, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!kv_test::BecomeUser(user)) _exit(126);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

class MultiUser : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        users_ = new kv_test::ThrowawayUsers;
        if (!users_->Make("mu", {"a", "b"}, {"c"}, &why_)) {
            delete users_;
            users_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete users_;
        users_ = nullptr;
    }
    void SetUp() override {
        if (users_ == nullptr) GTEST_SKIP() << why_;
    }
    static const TestUser& U(const char* tag) { return users_->User(tag); }

    static kv_test::ThrowawayUsers* users_;
    static std::string why_;
};

kv_test::ThrowawayUsers* MultiUser::users_ = nullptr;
std::string MultiUser::why_;

// A user holds his own PIN-cache lock (a flock on its object, or the lock
// itself while the process is stopped): the service still handles token
// removals, and a stop asked for meanwhile completes within 2 s.
TEST_F(MultiUser, NoUserKeepsTheServiceFromStopping) {
    struct Case {
        const char* what;
        bool stopHolder;  // holds the cache's mutex and is stopped, else flocks its object
    } cases[] = {{"flock on the user's lock object", false},
                 {"the user's lock held by a stopped process", true}};
    const TestUser& a = U("a");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kv::sim::SimProcess sim;
        const std::string serial = relay_test::UniqueSerial("M");
        ASSERT_EQ(sim.start({{serial, kv::sim::AppMode::One, kv::sim::kIfCdrom}}), "");
        relay_test::Service service;
        ASSERT_EQ(service.Start(relay_test::UniqueName("m"), sim.tokenDir(),
                                {"--mapping-user", std::to_string(a.uid)}),
                  "");
        LogPinMapping_SetNameSuffix(service.pinSuffix().c_str());
        const std::string name = LogPinMapping_Name(a.uid);
        LogPinMapping_SetNameSuffix(nullptr);

        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t holder = fork();
        if (holder == 0) {
            if (!kv_test::BecomeUser(a)) _exit(126);
            char ok = 1;
            if (c.stopHolder) {
                kv::plat::NamedMutex m;
                kv::plat::OpenResult r = kv::plat::NamedMutex::OpenOrCreate(name, 0600, m);
                if ((r != kv::plat::OpenResult::Created && r != kv::plat::OpenResult::Opened) ||
                    m.Wait(1000) != kv::plat::WaitResult::Acquired)
                    _exit(2);
                if (write(ready[1], &ok, 1) != 1) _exit(3);
                raise(SIGSTOP);
            } else {
                const std::string obj = kv::plat::ShmObjectName(name, 'm');
                int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT, 0600);
                if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
                if (write(ready[1], &ok, 1) != 1) _exit(3);
            }
            pause();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        close(ready[1]);

        // A removal is still handled, in bounded time.
        ASSERT_EQ(sim.control(serial, "remove"), "ok");
        auto t0 = Clock::now();
        while (service.Log().find("remove devpath") == std::string::npos && MsSince(t0) < 5000)
            usleep(10000);
        EXPECT_NE(service.Log().find("remove devpath"), std::string::npos) << service.Log();
        EXPECT_LT(MsSince(t0), 3000);

        // Once more, and the stop comes while the service waits for the user.
        ASSERT_EQ(sim.control(serial, "insert"), "ok");
        ASSERT_TRUE(sim.waitDescriptor(serial, true));
        usleep(200 * 1000);
        ASSERT_EQ(sim.control(serial, "remove"), "ok");
        usleep(150 * 1000);
        int elapsed = 0;
        int status = service.Stop(&elapsed);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                                   << service.Log();
        EXPECT_LT(elapsed, 2000) << service.Log();

        ::kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        kv::plat::NamedMutex::Remove(name);
        kv::plat::SharedMemory::Unlink(name);
    }
}

// Users a and b are in the token's group (the group of its token folder,
// which they may write, and of its sockets); c is not. a and b take turns on
// the token's DeviceMutex; c can neither use the token nor make, hold or
// spoil its DeviceMutex, wherever he puts a file of that name.
TEST_F(MultiUser, TheTokensGroupSharesItsMutexAndNobodyElseCanBlockIt) {
    kv::sim::SimProcess sim;
    const std::string serial = relay_test::UniqueSerial("G");
    ASSERT_EQ(sim.createImages({{serial, kv::sim::AppMode::One, kv::sim::kIfCdrom}}), "");
    ASSERT_EQ(chmod(sim.folder().c_str(), 0755), 0);
    ASSERT_EQ(chown(sim.tokenDir().c_str(), 0, users_->Group()), 0);
    ASSERT_EQ(chmod(sim.tokenDir().c_str(), 02770), 0);
    ASSERT_EQ(sim.serve({serial}, {"--socket-mode", "0660"}), "");
    const std::string path = CdromPath(serial);
    const std::string lockFile =
        sim.tokenDir() + "/" +
        kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(path), 'm').substr(1);
    const std::string shmSquat =
        "/dev/shm" + kv::plat::ShmObjectName(kv::plat::dev::DeviceMutexName(path), 'm');
    const std::vector<std::string> env = ClientEnv(sim.tokenDir());
    RemovedAtEnd cleanup{{shmSquat}};

    // c tries to get in first: the name in shared memory (where the mutex used
    // to be), a file in the token folder, the token itself.
    EXPECT_EQ(AsUser(U("c"),
                     [&] {
                         int fd = open(shmSquat.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
                         if (fd < 0) return 2;
                         flock(fd, LOCK_EX);  // (released when c ends: he cannot stay anyway)
                         close(fd);
                         int mine = open(lockFile.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
                         return mine < 0 && errno == EACCES ? 0 : 3;
                     }),
              0);
    {
        UserProcess c(
            U("c"),
            {Client(), "init-default", "enum", "path", path, "open", "0", "hold", "0", "100"}, env);
        EXPECT_EQ(c.Finish(20000), 0) << c.Output();
        EXPECT_NE(c.Output().find("enum 0x00000000 0\n"), std::string::npos)
            << c.Output();  // sees no token
        EXPECT_EQ(c.Output().find("open 0x00000000"), std::string::npos) << c.Output();
        EXPECT_NE(c.Output().find("hold 0x20000003"), std::string::npos) << c.Output();
    }

    // a and b take turns, either first.
    for (const auto& [first, second] :
         {std::pair<const char*, const char*>{"a", "b"}, {"b", "a"}}) {
        SCOPED_TRACE(std::string(first) + " holds, " + second + " waits");
        UserProcess holder(U(first), {Client(), "init-default", "enum", "hold", "0", "700"}, env);
        ASSERT_TRUE(holder.WaitFor("hold 0x00000000", 10000)) << holder.Output();
        auto t0 = Clock::now();
        UserProcess waiter(
            U(second),
            {Client(), "init-default", "enum", "open", "0", "apdu", "B061000030", "close"}, env);
        EXPECT_EQ(waiter.Finish(20000), 0) << waiter.Output();
        EXPECT_GE(MsSince(t0), 400) << waiter.Output();  // it waited for the holder
        EXPECT_NE(waiter.Output().find("open 0x00000000"), std::string::npos) << waiter.Output();
        EXPECT_NE(waiter.Output().find("apdu 0x00000000"), std::string::npos) << waiter.Output();
        EXPECT_NE(waiter.Output().find("close 0x00000000"), std::string::npos) << waiter.Output();
        EXPECT_EQ(holder.Finish(10000), 0) << holder.Output();
        EXPECT_NE(holder.Output().find("held"), std::string::npos) << holder.Output();
    }
    // The mutex is the token group's file in the token folder.
    struct stat st {};
    ASSERT_EQ(lstat(lockFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, users_->Group());
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// The found token folder /tmp/kvsoft-<uid>/tokens (neither KVSOFT_TOKEN_DIR
// nor XDG_RUNTIME_DIR set) is refused, by name, when another user made it or
// a part of it, or when others may write it; made afresh it is used.
TEST_F(MultiUser, AFoundTokenFolderMustBeTheUsersOwn) {
    const TestUser& a = U("a");
    const TestUser& c = U("c");
    const std::string top = "/tmp/kvsoft-" + std::to_string(a.uid);
    struct Case {
        const char* what;
        std::function<void()> prepare;
        std::string refused;  // the folder the message names; empty: accepted
    } cases[] = {
        {"made by another user, open to all",
         [&] {
             mkdir(top.c_str(), 0777);
             chmod(top.c_str(), 0777);
             chown(top.c_str(), c.uid, c.gid);
         },
         top},
        {"the user's own, open to all",
         [&] {
             mkdir(top.c_str(), 0777);
             chmod(top.c_str(), 0777);
             chown(top.c_str(), a.uid, a.gid);
         },
         top},
        {"the tokens folder made by another user",
         [&] {
             mkdir(top.c_str(), 0700);
             chown(top.c_str(), a.uid, a.gid);
             mkdir((top + "/tokens").c_str(), 0755);
             chown((top + "/tokens").c_str(), c.uid, c.gid);
         },
         top + "/tokens"},
        {"nothing there before", [] {}, ""},
    };
    kv_test::TempFolder work("kvmu-img");
    RemovedAtEnd cleanup{{top}};
    ASSERT_EQ(chown(work.path().c_str(), a.uid, a.gid), 0);
    const std::string image = work.Path("token.img");
    const std::string sim = kv::sim::SimProcess::binaryPath();
    std::vector<std::string> env = ClientEnv("");
    {
        UserProcess make(a, {sim, "create", image, "--serial", "MUFOUND1"}, env);
        ASSERT_EQ(make.Finish(10000), 0) << make.Output();
    }
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::filesystem::remove_all(top);
        k.prepare();
        UserProcess serve(a, {sim, "serve", image}, env);
        if (k.refused.empty()) {
            // Served: the folder is made, the user's own, closed to others.
            auto t0 = Clock::now();
            while (!std::filesystem::exists(top + "/tokens/MUFOUND1.dev") && MsSince(t0) < 5000)
                usleep(10000);
            UserProcess lister(a, {Client(), "init-default", "enum"}, env);
            EXPECT_EQ(lister.Finish(10000), 0);
            EXPECT_NE(lister.Output().find("enum 0x00000000 1"), std::string::npos)
                << lister.Output();
            EXPECT_TRUE(serve.Running()) << serve.Output();
            struct stat st {};
            ASSERT_EQ(lstat((top + "/tokens").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, a.uid);
            EXPECT_EQ(st.st_mode & 0077, 0u);
            continue;
        }
        EXPECT_EQ(serve.Finish(10000), 1 << 8) << serve.Output();
        EXPECT_NE(serve.Output().find("folder " + k.refused + " refused"), std::string::npos)
            << serve.Output();
        // The libraries read that folder neither: no token, and a line that names it.
        UserProcess lister(a, {Client(), "init-default", "enum"}, env);
        EXPECT_EQ(lister.Finish(10000), 0);
        EXPECT_NE(lister.Output().find("enum 0x00000000 0"), std::string::npos) << lister.Output();
        EXPECT_NE(lister.Output().find("folder " + k.refused + " refused"), std::string::npos)
            << lister.Output();
    }
}

}  // namespace
