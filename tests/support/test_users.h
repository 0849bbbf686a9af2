// Throwaway users for tests that show how the suite behaves between several
// users of one machine. Only root can make them (useradd, groupadd); they
// carry names unique to the test process and are removed again (userdel,
// groupdel) when the object goes. Tests skip with a clear message otherwise.
//
//   kv_test::ThrowawayUsers users;
//   std::string why;
//   if (!users.Make("mu", {"a", "b"}, {"c"}, &why)) GTEST_SKIP() << why;
//   pid_t pid = fork();
//   if (pid == 0) { if (!kv_test::BecomeUser(users.User("a"))) _exit(126); ... }
//
// BecomeUser(TestUser) allocates (the environment, the group list): a child
// that goes on to exec, or whose parent runs other threads, takes a user
// made ready before the fork instead, and its environment from UserEnv():
//
//   kv_test::PreparedUser a;
//   ASSERT_TRUE(kv_test::PrepareUser(users.User("a"), &a));
//   child.Start(argv, kv_test::UserEnv(), "", [&a] { return kv_test::BecomeUser(a); });
#pragma once

#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child.h"

extern char** environ;

namespace kv_test {

struct TestUser {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;  // the user's own group
};

// Runs an administration command quietly; its exit status (-1 when it could
// not run). The user and group databases are locked while another such
// command runs (other tests on the machine): a busy database is tried again.
inline int RunAdminCommand(std::vector<std::string> args) {
    for (int attempt = 0;; ++attempt) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", 01 /* O_WRONLY */, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", 01, 0);
        pid_t pid = -1;
        int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return -1;
        int status = 0;
        if (WaitPid(pid, &status) != pid || !WIFEXITED(status)) return -1;
        const int code = WEXITSTATUS(status);
        // 1, 10: the password or group file could not be locked or updated.
        if ((code != 1 && code != 10) || attempt >= 50) return code;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

class ThrowawayUsers {
public:
    ThrowawayUsers() = default;
    ThrowawayUsers(const ThrowawayUsers&) = delete;
    ThrowawayUsers& operator=(const ThrowawayUsers&) = delete;
    ~ThrowawayUsers() { Remove(); }

    // Makes a group and the users of `members` (in it) and of `others` (not
    // in it), each with a group of its own. Tags are short words ([a-z]).
    bool Make(const std::string& tag, const std::vector<std::string>& members,
              const std::vector<std::string>& others, std::string* why) {
        if (geteuid() != 0) {
            *why =
                "needs root: these tests make throwaway users (useradd) to act as several users of "
                "one machine";
            return false;
        }
        const std::string stem = "kv" + tag + std::to_string(getpid());
        group_ = stem + "g";
        if (RunAdminCommand({"groupadd", group_}) != 0) {
            *why = "groupadd " + group_ + " failed";
            group_.clear();
            return false;
        }
        groupMade_ = true;
        if (group* g = getgrnam(group_.c_str())) gid_ = g->gr_gid;
        auto add = [&](const std::string& t, bool member) {
            const std::string name = stem + t;
            std::vector<std::string> cmd = {
                "useradd", "-M", "-U", "-d", "/nonexistent", "-s", "/usr/sbin/nologin"};
            if (member) {
                cmd.push_back("-G");
                cmd.push_back(group_);
            }
            cmd.push_back(name);
            if (RunAdminCommand(cmd) != 0) return false;
            passwd* pw = getpwnam(name.c_str());
            if (pw == nullptr) return false;
            users_.push_back({t, TestUser{name, pw->pw_uid, pw->pw_gid}});
            return true;
        };
        for (const auto& t : members) {
            if (!add(t, true)) {
                *why = "useradd for " + t + " failed";
                return false;
            }
        }
        for (const auto& t : others) {
            if (!add(t, false)) {
                *why = "useradd for " + t + " failed";
                return false;
            }
        }
        return true;
    }

    void Remove() {
        for (const auto& u : users_) RunAdminCommand({"userdel", u.second.name});
        users_.clear();
        if (groupMade_) RunAdminCommand({"groupdel", group_});
        groupMade_ = false;
    }

    const TestUser& User(const std::string& tag) const {
        for (const auto& u : users_)
            if (u.first == tag) return u.second;
        static const TestUser none;
        return none;
    }
    gid_t Group() const { return gid_; }
    const std::string& GroupName() const { return group_; }

private:
    std::string group_;
    gid_t gid_ = static_cast<gid_t>(-1);
    bool groupMade_ = false;
    std::vector<std::pair<std::string, TestUser>> users_;
};

// A user with his group list, made ready before a fork: becoming him in the
// child then takes system calls only.
struct PreparedUser {
    uid_t uid = 0;
    gid_t gid = 0;
    gid_t groups[64] = {};
    int count = -1;  // -1: not prepared
};

inline bool PrepareUser(const TestUser& u, PreparedUser* out) {
    out->uid = u.uid;
    out->gid = u.gid;
    int n = 64;
    out->count = -1;
    if (getgrouplist(u.name.c_str(), u.gid, out->groups, &n) < 0) return false;
    out->count = n;
    return true;
}

// The run's home and XDG folders are root's, not the user's: he finds his own
// as the suite does without them. ChildEnv changes for a program he runs.
inline std::vector<std::string> UserEnv() {
    return {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
            "XDG_STATE_HOME",  "XDG_CACHE_HOME",  "HOME=/nonexistent"};
}

// In a child process: takes on the prepared user's groups, group and user
// for good; system calls only (safe between fork and exec). The environment
// stays as it is.
inline bool BecomeUser(const PreparedUser& p) {
    return p.count >= 0 && setgroups(static_cast<size_t>(p.count), p.groups) == 0 &&
           setgid(p.gid) == 0 && setuid(p.uid) == 0 && getuid() == p.uid && geteuid() == p.uid;
}

// In a child process: takes on the user's groups, group and user for good,
// and his environment (UserEnv). Allocates: see the top of this file.
inline bool BecomeUser(const TestUser& u) {
    for (const std::string& change : UserEnv()) {
        const std::size_t eq = change.find('=');
        if (eq == std::string::npos)
            unsetenv(change.c_str());
        else
            setenv(change.substr(0, eq).c_str(), change.c_str() + eq + 1, 1);
    }
    PreparedUser p;
    return PrepareUser(u, &p) && BecomeUser(p);
}

}  // namespace kv_test
