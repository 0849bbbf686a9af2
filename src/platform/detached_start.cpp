/*
 * Starts a program from an opened, checked descriptor as a detached process: the forked child
 * resets signals, starts a new session, optionally drops to an account, changes folder, puts the
 * standard streams on /dev/null and runs fexecve. A close-on-exec pipe carries the child's error
 * number back, and end of file without data means the exec succeeded.
 */
#include "platform/detached_start.h"

#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/eintr.h"

namespace kv::plat {
namespace {

// The strings are copied into keep so the pointers are writable and live as long as keep; exec
// needs the closing nullptr.
std::vector<char*> Pointers(const std::vector<std::string>& v, std::vector<std::string>& keep) {
    keep = v;
    std::vector<char*> p;
    for (std::string& s : keep) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// The child's part: only system calls from here to exec.
[[noreturn]] void RunChild(const DetachedStart& s, char* const* argv, char* const* envp,
                           const char* workdir, int errWrite) {
    int err = 0;
    int exe = -1, report = -1;
    // The program starts with the default signal handling and nothing blocked.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, so these are set back to the default.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) ::sigaction(sig, &dfl, nullptr);
    if (::setsid() < 0) {
        err = errno;
    } else if (s.account != nullptr && (err = DropToUser(*s.account)) != 0) {
        // err set
    } else {
        if (workdir[0] == '\0' || ::chdir(workdir) != 0) {
            if (::chdir("/") != 0) err = errno;
        }
    }
    if (err == 0) {
        // Descriptors: program at 3, the report pipe at 4 (both closed by the
        // exec), the standard streams on /dev/null, nothing else.
        exe = ::fcntl(s.programFd, F_DUPFD_CLOEXEC, 10);
        report = ::fcntl(errWrite, F_DUPFD_CLOEXEC, 10);
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (exe < 0 || report < 0 || null < 0) {
            err = errno != 0 ? errno : EBADF;
        } else {
            for (int fd = 0; fd < 3 && err == 0; ++fd)
                if (::dup2(null, fd) < 0) err = errno;
            if (err == 0 && (::dup3(exe, 3, O_CLOEXEC) < 0 || ::dup3(report, 4, O_CLOEXEC) < 0))
                err = errno;
            if (err == 0) {
                // close_range below closes the original pipe end; the report copy at 4 is what a
                // failed exec writes to.
                errWrite = 4;
                ::close_range(5, ~0U, 0);
                ::fexecve(3, argv, envp);
                err = errno;
            }
        }
    }
    if (err == 0) err = EINVAL;
    (void)!::write(errWrite, &err, sizeof err);
    ::_exit(127);
}

}  // namespace

int OpenTrustedProgram(const std::string& path) {
    if (path.empty() || path[0] != '/') return -1;
    // O_NOFOLLOW refuses a final symbolic link, O_NONBLOCK keeps opening a FIFO from waiting, and
    // fstat then checks the very file fexecve will run.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != ::geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int StartDetached(const DetachedStart& s, pid_t* pid) {
    if (pid == nullptr || s.programFd < 0 || s.argv.empty()) return EINVAL;
    // Everything the child needs is built before fork, since the child makes only system calls
    // until exec.
    std::vector<std::string> argvKeep, envKeep;
    std::vector<char*> argv = Pointers(s.argv, argvKeep);
    std::vector<char*> envp = Pointers(s.env, envKeep);
    const std::string workdir = s.workdir;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return errno;
    const pid_t child = ::fork();
    if (child < 0) {
        int e = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return e;
    }
    if (child == 0) {
        ::close(pipefd[0]);
        RunChild(s, argv.data(), envp.data(), workdir.c_str(), pipefd[1]);
    }
    ::close(pipefd[1]);
    int err = 0;
    const ssize_t got = RetryOnEintr([&] { return ::read(pipefd[0], &err, sizeof err); });
    ::close(pipefd[0]);
    if (got == 0) {
        *pid = child;  // the exec closed the pipe: the program runs
        return 0;
    }
    // A short read or a zero report still counts as failure, and the child is reaped so it does
    // not linger.
    if (got != static_cast<ssize_t>(sizeof err) || err == 0) err = EIO;
    RetryOnEintr([&] { return ::waitpid(child, nullptr, 0); });
    return err;
}

}  // namespace kv::plat
