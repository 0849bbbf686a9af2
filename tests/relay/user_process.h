// Test support for several users of one machine (throwaway users, root
// only; tests/support/test_users.h): programs and code run as one of them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "platform/device/sim_tokens.h"
#include "relay_support.h"
#include "hung_wait.h"
#include "test_users.h"

namespace relay_test {

using Clock = std::chrono::steady_clock;
using kv_test::TestUser;

inline int MsSince(Clock::time_point t) {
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
    // Kills the process (whatever it holds) and reaps it.
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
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
inline std::vector<std::string> ClientEnv(const std::string& tokenDir) {
    std::vector<std::string> changes = {
        "HOME=/nonexistent", "PATH=/usr/bin:/bin", "KVSOFT_DEBUG_OUTPUT=1", "XDG_RUNTIME_DIR",
        "XDG_CONFIG_HOME",   "XDG_DATA_HOME",      "XDG_STATE_HOME",        "XDG_CACHE_HOME"};
    changes.push_back(tokenDir.empty() ? "KVSOFT_TOKEN_DIR" : "KVSOFT_TOKEN_DIR=" + tokenDir);
    return kv_test::ChildEnv(changes);
}

// The client program (relay_client.cpp).
inline std::string Client() { return BuildDir() + "/bin/relay_client"; }

// The lower-case path of a simulated token's CD-ROM interface.
inline std::string CdromPath(const std::string& serial) {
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

// The cap of a relay test's wait for a forked child (its word on a pipe
// with kv_test::ReadFromChild, its end with kv_test::WaitPid or
// Child::Wait): its children flood and wait on the service, so the cap is
// longer than the suite's usual one, and still one only a hung child
// reaches.
inline int ChildCapMs() { return kv_test::HungMs(5 * kv_test::kEventCapMs); }

// Whether a child wrote the n bytes (it is ready, or passes a value) on
// the pipe fd before it ended or the cap passed (then it is killed).
inline bool ChildSaid(pid_t pid, int fd, void* buf, size_t n) {
    return kv_test::ReadFromChild(pid, fd, buf, n, ChildCapMs()) == static_cast<ssize_t>(n);
}

// Runs fn in a child process that has become the user; its exit code (-1
// when it was killed, or ran past the cap).
template <typename Fn>
int AsUser(const TestUser& user, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        if (!kv_test::BecomeUser(user)) _exit(126);
        _exit(fn());
    }
    int status = 0;
    if (kv_test::WaitPid(pid, &status, ChildCapMs()) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A test suite with throwaway users made for it: the members of one group
// and others outside it (root only: every test is skipped otherwise, saying
// so; when root cannot make them, every test fails with the reason).
class UsersTest : public ::testing::Test {
protected:
    static void MakeUsers(const char* tag, const std::vector<std::string>& members,
                          const std::vector<std::string>& others) {
        users_ = new kv_test::ThrowawayUsers;
        if (!users_->Make(tag, members, others, &why_)) {
            delete users_;
            users_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete users_;
        users_ = nullptr;
    }
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << why_;
        ASSERT_NE(users_, nullptr) << why_;
    }
    static const TestUser& U(const char* tag) { return users_->User(tag); }
    // Removes the folders that the test or the service made for these users.
    static void RemoveUserFolders(const std::vector<const char*>& tags) {
        std::error_code ec;
        for (const char* t : tags) {
            const std::string uid = std::to_string(U(t).uid);
            std::filesystem::remove_all("/run/kvsoft/users/" + uid, ec);
            std::filesystem::remove_all("/tmp/kvsoft-" + uid, ec);
        }
    }

    static inline kv_test::ThrowawayUsers* users_ = nullptr;
    static inline std::string why_;
};

}  // namespace relay_test
