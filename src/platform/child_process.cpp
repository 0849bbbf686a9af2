/*
 * Starts helper programs through posix_spawn, with standard input and output on pipes and standard
 * error on /dev/null, either for one request (RunHelper writes all input, closes it, reads to the
 * end and reaps) or kept running (HelperProcess). WriteAll keeps SIGPIPE from reaching the
 * process, and Reaped turns waitpid into ended or still running. Finish, also run by the
 * destructor, closes input, escalates from waiting to SIGTERM to SIGKILL, and reaps.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/memory.h"
#include "platform/clock.h"
#include "platform/eintr.h"

extern char** environ;

namespace kv::plat {

namespace {

void CloseFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

long long NowMs() { return static_cast<long long>(MonotonicMs()); }

// Writes all of data; a reader that went away (EPIPE) ends the write
// without a signal reaching the process. A descriptor that would block is
// waited for until timeoutMs have passed (negative: no limit).
bool WriteAll(int fd, const std::string& data, long long timeoutMs = -1) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // SIGPIPE is blocked in this thread only, so a write to a pipe whose reader is gone fails with
    // EPIPE instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    const long long deadline = NowMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    std::size_t off = 0;
    bool broken = false;
    while (off < data.size()) {
        const ssize_t n =
            RetryOnEintr([&] { return ::write(fd, data.data() + off, data.size() - off); });
        if (n < 0) {
            if (errno == EAGAIN) {
                const long long left = timeoutMs < 0 ? -1 : deadline - NowMs();
                if (timeoutMs >= 0 && left <= 0) break;
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, int(left));
                continue;
            }
            broken = errno == EPIPE;
            break;
        }
        off += std::size_t(n);
    }
    if (broken) {
        // Take the pending SIGPIPE of this thread before unblocking it.
        const timespec zero{0, 0};
        sigset_t pending;
        sigpending(&pending);
        // The blocked SIGPIPE stays pending; taking it with a zero timeout keeps it from arriving
        // once the old mask is restored.
        if (sigismember(&pending, SIGPIPE)) sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return off == data.size();
}

// Starts program with its standard input and output on pipes (the
// caller's ends in *in and *out), its standard error on /dev/null and no
// other descriptor of the caller. 0, or the error number.
int Spawn(const std::string& program, const std::vector<std::string>& argv, pid_t* pid, int* inFd,
          int* outFd) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) != 0) return errno;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        const int e = errno;
        CloseFd(in[0]);
        CloseFd(in[1]);
        return e;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 gives the copies at 0 and 1 no close-on-exec flag, so they survive the exec while the
    // O_CLOEXEC originals close.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    if (args.empty()) args.push_back(const_cast<char*>(program.c_str()));
    args.push_back(nullptr);
    const int rc = ::posix_spawn(pid, program.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends: otherwise reading out would never see end of file after
    // the child exits, and the child would never see its input end.
    CloseFd(in[0]);
    CloseFd(out[1]);
    if (rc != 0) {
        CloseFd(in[1]);
        CloseFd(out[0]);
        return rc;
    }
    *inFd = in[1];
    *outFd = out[0];
    return 0;
}

// The exit status of a child that ended, as waitpid gives it; false while
// it runs. A child reaped elsewhere (ECHILD) counts as ended.
bool Reaped(pid_t pid, bool wait, int* status) {
    for (;;) {
        const pid_t r = RetryOnEintr([&] { return ::waitpid(pid, status, wait ? 0 : WNOHANG); });
        if (r == pid) return true;
        if (r < 0) {
            *status = -1;
            return true;
        }
        return false;
    }
}

}  // namespace

bool IsTrustedProgram(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int RunHelper(const std::string& program, const std::vector<std::string>& argv,
              const std::string& input, std::string* output, std::size_t maxOut) {
    if (output) output->clear();
    pid_t pid = -1;
    int in = -1, out = -1;
    if (Spawn(program, argv, &pid, &in, &out) != 0) return -1;
    // The descriptors are blocking here, so this waits until the child takes all input or closes
    // its end; closing in then gives the child end of file.
    WriteAll(in, input);
    CloseFd(in);
    if (output) output->reserve(std::min<std::size_t>(maxOut, 4096));
    char buf[4096];
    for (;;) {
        const ssize_t n = RetryOnEintr([&] { return ::read(out, buf, sizeof buf); });
        // Output past maxOut is still read and dropped, so the child never blocks on a full pipe
        // and can reach its exit.
        if (n <= 0) break;
        if (output && output->size() < maxOut)
            output->append(buf, std::min<std::size_t>(std::size_t(n), maxOut - output->size()));
    }
    SecureWipe(buf, sizeof buf);
    CloseFd(out);
    int status = 0;
    Reaped(pid, true, &status);
    if (status < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

HelperProcess::~HelperProcess() {
    if (pid_ > 0) Finish(1000);
}

int HelperProcess::Start(const std::string& program, const std::vector<std::string>& argv) {
    if (pid_ > 0) return EBUSY;
    pid_t pid = -1;
    const int rc = Spawn(program, argv, &pid, &in_, &out_);
    if (rc != 0) return rc;
    pid_ = pid;
    outEnded_ = false;
    // Both ends are non-blocking, so ReadAvailable never waits and Write waits only in WriteAll's
    // bounded poll.
    for (int fd : {in_, out_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

bool HelperProcess::Write(const std::string& data, std::uint32_t timeoutMs) {
    return in_ >= 0 && WriteAll(in_, data, timeoutMs);
}

bool HelperProcess::ReadAvailable(std::string* out) {
    if (out_ < 0 || outEnded_) return false;
    char buf[512];
    for (;;) {
        const ssize_t n = RetryOnEintr([&] { return ::read(out_, buf, sizeof buf); });
        if (n > 0) {
            out->append(buf, std::size_t(n));
            continue;
        }
        // EAGAIN means nothing more for now but the pipe is still open; 0 (end of file) or any
        // other error ends the output for good.
        if (n < 0 && errno == EAGAIN) return true;
        outEnded_ = true;
        return false;
    }
}

void HelperProcess::Finish(std::uint32_t graceMs, std::string* rest) {
    CloseFd(in_);
    if (pid_ > 0) {
        int status = 0;
        bool gone = false;
        // Signal 0 sends nothing, so the first round only waits for an exit on the closed input.
        // With graceMs 1000: up to 1 s waiting, SIGTERM and up to 1 s more, then SIGKILL.
        for (int sig : {0, SIGTERM, SIGKILL}) {
            if (sig != 0) ::kill(pid_, sig);
            // For SIGKILL the deadline is now and Reaped blocks, so that round waits once until
            // the child is reaped.
            const long long deadline = NowMs() + (sig == SIGKILL ? 0 : graceMs);
            while (!(gone = Reaped(pid_, sig == SIGKILL, &status)) && NowMs() < deadline) {
                const timespec pause{0, 10 * 1000 * 1000};
                ::nanosleep(&pause, nullptr);
            }
            if (gone) break;
        }
    }
    // out_ is non-blocking, so this takes what is left in the pipe without waiting.
    if (rest) ReadAvailable(rest);
    CloseFd(out_);
    pid_ = -1;
}

}  // namespace kv::plat
