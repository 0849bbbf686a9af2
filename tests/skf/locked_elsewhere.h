// Another process (skf_lock_helper, lock_helper.cpp) that holds a token's
// lock from Lock until Release (or the object's end).
#pragma once

#include <unistd.h>

#include <string>

#include "build_dir.h"
#include "child.h"

namespace skf_test {

class LockedElsewhere {
public:
    LockedElsewhere() = default;
    LockedElsewhere(const LockedElsewhere&) = delete;
    LockedElsewhere& operator=(const LockedElsewhere&) = delete;
    ~LockedElsewhere() {
        if (toChild_ >= 0) ::close(toChild_);  // the helper lets go and ends
        if (fromChild_ >= 0) ::close(fromChild_);
        if (pid_ > 0) {
            int status = 0;
            kv_test::WaitPid(pid_, &status);
        }
    }
    // "" once the other process holds the lock, else what it said.
    std::string Lock(const std::string& serial) {
        const std::string helper = kv_test::BuildPath("bin/skf_lock_helper");
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0) return "pipe";
        if (::pipe(fromChild) != 0) {
            for (int fd : toChild) ::close(fd);
            return "pipe";
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
            ::execl(helper.c_str(), helper.c_str(), serial.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        toChild_ = toChild[1];
        fromChild_ = fromChild[0];
        if (pid_ < 0) return "fork";
        char said[32] = {};
        const ssize_t n = kv_test::ReadFromChild(pid_, fromChild_, said, sizeof said - 1);
        const std::string text(said, n > 0 ? n : 0);
        return text == "locked\n" ? "" : "helper said: " + text;
    }
    // Lets the lock go; the helper's exit code once it has ended (0: its
    // next call on the token worked, and it unlocked and disconnected).
    int Release() {
        if (pid_ <= 0 || ::write(toChild_, "go\n", 3) != 3) return -1;
        int status = 0;
        const pid_t ended = kv_test::WaitPid(pid_, &status);
        pid_ = -1;
        return ended > 0 ? kv_test::ExitCode(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

}  // namespace skf_test
