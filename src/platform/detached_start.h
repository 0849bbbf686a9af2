// Starts a program as a detached child of its own session: new session, the
// user's rights (when an account is given), the standard streams on
// /dev/null, no other descriptor inherited, exactly the given environment.
// The program is run from an open descriptor, so the file that was checked
// is the file that runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/user_account.h"

namespace kv::plat {

struct DetachedStart {
    int programFd = -1;                    // open descriptor of the program file (O_RDONLY)
    std::vector<std::string> argv;         // argv[0] first
    std::vector<std::string> env;          // NAME=value, nothing else passes
    const UserAccount* account = nullptr;  // nullptr: the caller's own rights
    std::string workdir;                   // tried first; "/" when it cannot be entered
};

// 0 with *pid set once the program runs (its exec took place), else the
// errno value of the step that failed (the child is reaped then). The
// caller reaps the running child later (waitpid on *pid).
int StartDetached(const DetachedStart& start, pid_t* pid);

// Opens path for StartDetached when it is an absolute path of a regular file
// owned by root or by the caller and writable by neither group nor others
// (checked on the opened file). -1 when it is not.
int OpenTrustedProgram(const std::string& path);

}  // namespace kv::plat
