/*
 * Starts child processes, waits for them and reads from them, each with a time cap, so that a hung
 * child is killed and reported instead of blocking the test program. Start and RunProgram build
 * argv and the environment before fork, so the child only calls dup2, exec or _exit. Reap and
 * ReadToEnd check against a steady-clock deadline, and KillHung sends SIGKILL, reaps and logs.
 * Child holds only pid_ and exit_: pid_ > 0 means a process not yet reaped, and each wait that
 * sees the end sets pid_ to -1 and stores the exit code. ForkWhenQuiet reads /proc/self/task to
 * delay fork until the other threads block in system calls.
 */
#include "child.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <map>
#include <thread>

#include "hung_wait.h"

// The process environment, which ChildEnv reads and ShellOutput passes to the shell as it is.
extern char** environ;

namespace kv_test {
namespace {

using Clock = std::chrono::steady_clock;

// The pointers point into the buffers of texts, so texts must outlive the result and stay
// unchanged while it is used; the trailing nullptr ends the list as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Ends the child: the program, or 127 when it cannot be run.
[[noreturn]] void Exec(std::vector<char*>& argv, std::vector<char*>& envp) {
    // A name with a slash is run as given, and any other name is searched on PATH by execvpe. If
    // exec returns it has failed, and _exit then skips the parent's inherited atexit handlers and
    // stdio buffers.
    if (std::strchr(argv[0], '/') != nullptr)
        ::execve(argv[0], argv.data(), envp.data());
    else
        ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Waits for pid up to timeoutMs (< 0: no limit): pid with *status (and
// *use, when given) when it ended, 0 while it runs, -1 (errno kept) when
// the wait fails.
pid_t Reap(pid_t pid, int timeoutMs, int* status, rusage* use = nullptr) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // With a cap, WNOHANG makes wait4 return 0 while the child runs, and the loop sleeps 2 ms
        // between checks. With no cap, wait4 blocks and only EINTR loops back.
        const pid_t r = ::wait4(pid, status, timeoutMs < 0 ? 0 : WNOHANG, use);
        if (r == pid) return pid;
        if (r < 0 && errno != EINTR) return -1;
        // The deadline is checked after the wait, so a zero cap still gets one non-blocking try:
        // Wait(0) asks once and never sleeps.
        if (timeoutMs >= 0 && Clock::now() >= end) return 0;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Waits for pid up to timeoutMs (< 0: no limit); true with *status when it
// ended (-1 when waitpid failed).
bool WaitFor(pid_t pid, int timeoutMs, int* status) {
    const pid_t r = Reap(pid, timeoutMs, status);
    // A failed wait still counts as ended (true), with status -1, which ExitCode turns into -1.
    if (r < 0) *status = -1;
    return r != 0;
}

int CapMs(int capMs) { return capMs < 0 ? HungMs() : capMs; }

// Milliseconds until end, 0 once it passed.
int MsLeft(Clock::time_point end) {
    // The result is clamped at 0 so poll never gets a negative timeout, which would mean no limit.
    return static_cast<int>(std::max<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count(), 0));
}

// Appends what fd gives to *out up to its end (true) or until end has
// passed (false).
bool ReadToEnd(int fd, Clock::time_point end, std::string* out) {
    char buf[4096];
    for (;;) {
        const int left = MsLeft(end);
        // The deadline is checked before each poll, so a stream that keeps producing data still
        // ends with false once the time is up.
        if (left == 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, left);
        if (n <= 0) continue;  // EINTR, or the time is up
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes is end of file, meaning every writer closed its end; a read error other than
        // EINTR also ends the read as complete.
        if (got <= 0) return true;
        out->append(buf, static_cast<std::size_t>(got));
    }
}

// Ends a child that ran past the cap of a wait for it: killed, reaped, and
// named on standard error beside the test's failure.
void KillHung(pid_t pid, const char* wait, int capMs, int* status) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so the reap is not capped; it stores the status, which ExitCode
    // reports as 128 + SIGKILL.
    WaitFor(pid, -1, status);
    std::fprintf(stderr,
                 "kv_test::%s: child process %d still running after %d ms: killed as hung\n", wait,
                 static_cast<int>(pid), capMs);
    std::fflush(stderr);
}

}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& changes) {
    std::map<std::string, std::string> vars;
    // Entries without '=' are dropped. The map keeps one value per name, so a change replaces the
    // inherited value and the output is sorted by name; e.g. changes {"A=1", "HOME"} set A to 1
    // and remove HOME.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& c : changes) {
        // Only the first '=' splits, so "X=a=b" sets X to "a=b".
        const std::size_t eq = c.find('=');
        if (eq == std::string::npos)
            vars.erase(c);
        else
            vars[c.substr(0, eq)] = c.substr(eq + 1);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
    return out;
}

int ExitCode(int status) {
    // -1 stands for the failed wait that WaitFor reports; a stopped or continued status also gives
    // -1. E.g. a process killed by SIGTERM (15) gives 143.
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

Child::~Child() { Kill(); }

std::string Child::Start(const std::vector<std::string>& args,
                         const std::vector<std::string>& changes, const std::string& outputFile,
                         const std::function<bool()>& inChild) {
    // A second start is refused while a process is held, so no child is left unreaped.
    if (pid_ > 0) return "already running";
    if (args.empty()) return "no program";
    // Copies give execve writable char* strings, and they stay alive in the memory the child
    // inherits.
    std::vector<std::string> a = args;
    std::vector<std::string> e = ChildEnv(changes);
    std::vector<char*> argv = Pointers(a);
    std::vector<char*> envp = Pointers(e);
    int out = -1;
    if (!outputFile.empty()) {
        // O_CLOEXEC keeps this descriptor out of the program; the dup2 copies on 1 and 2 do not
        // carry the flag, so those stay open across exec.
        out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) return "cannot open " + outputFile + ": " + std::strerror(errno);
    }
    // Pending stdio output is flushed before fork, so the parent's buffered text is written out
    // before the child shares its descriptors.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // 126 marks a setup failure in the child, apart from 127, which means the program could
        // not be run.
        if (out >= 0 && (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)) ::_exit(126);
        if (inChild && !inChild()) ::_exit(126);
        Exec(argv, envp);
    }
    // errno is saved at once, because close could change it before it is reported.
    const int err = errno;
    if (out >= 0) ::close(out);
    if (pid < 0) return std::string("fork: ") + std::strerror(err);
    pid_ = pid;
    // A new start clears the exit code left by an earlier run of this object.
    exit_ = -1;
    return "";
}

int Child::Wait(int timeoutMs) {
    // When nothing is running, this returns the stored code again, so Wait can be called
    // repeatedly after the end.
    if (pid_ <= 0) return exit_;
    int status = 0;
    // -1 here means still running, and pid_ is kept. A failed wait makes WaitFor return true, so
    // pid_ is cleared and exit_ becomes -1.
    if (!WaitFor(pid_, timeoutMs, &status)) return -1;
    pid_ = -1;
    exit_ = ExitCode(status);
    return exit_;
}

int Child::Stop(int graceMs) {
    if (pid_ <= 0) return exit_;
    ::kill(pid_, SIGTERM);
    // Wait returns -1 both for a child still running and after a failed wait. pid_ > 0 tells them
    // apart, so only a child still held is killed.
    if (Wait(graceMs) == -1 && pid_ > 0) Kill();
    return exit_;
}

void Child::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    Wait();
}

bool Child::Running() {
    if (pid_ <= 0) return false;
    // Wait(0) checks once without blocking and reaps a child that has ended, which updates exit_
    // and clears pid_.
    Wait(0);
    return pid_ > 0;
}

ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& changes, int timeoutMs) {
    ProgramResult r;
    // With no program, the result is exit -1 and empty output, with no reason given.
    if (args.empty()) return r;
    int fds[2];
    // Both ends close on exec, but the child's dup2 copies on 1 and 2 stay open for the program.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.output = std::string("pipe: ") + std::strerror(errno);
        return r;
    }
    std::vector<std::string> a = args;
    std::vector<std::string> e = ChildEnv(changes);
    std::vector<char*> argv = Pointers(a);
    std::vector<char*> envp = Pointers(e);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(fds[1], 1) < 0 || ::dup2(fds[1], 2) < 0) ::_exit(126);
        Exec(argv, envp);
    }
    ::close(fds[1]);
    // Only the child holds the write end now, so ReadToEnd sees end of file once the program and
    // anything inheriting its output close it. A failed fork closes the read end as well.
    if (pid < 0) {
        ::close(fds[0]);
        r.output = std::string("fork: ") + std::strerror(errno);
        return r;
    }
    // One deadline covers both reading and waiting: e.g. with timeoutMs 120000 and output ending
    // after 100000 ms, about 20000 ms are left for the exit.
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool late = !ReadToEnd(fds[0], end, &r.output);
    ::close(fds[0]);
    int status = 0;
    // The output ended; the program may still run (or hang) without it.
    if (!late) late = !WaitFor(pid, MsLeft(end), &status);
    if (late) {
        ::kill(pid, SIGKILL);
        WaitFor(pid, -1, &status);
    }
    // A run past the time reports -1 whatever status the kill left. Its output keeps what was
    // read, followed by a note.
    r.exit = late ? -1 : ExitCode(status);
    if (late) r.output += "\n(killed after " + std::to_string(timeoutMs) + " ms)";
    return r;
}

std::string ShellOutput(const std::string& command, int* status, int capMs) {
    std::string out;
    *status = -1;
    int fds[2];
    // If the pipe fails, the output is empty and *status stays -1.
    if (::pipe2(fds, O_CLOEXEC) != 0) return out;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    // A process group of 0 gives the shell a new group whose id equals its pid, so kill(-pid) can
    // end the shell and everything it started.
    posix_spawnattr_setpgroup(&at, 0);
    posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
    // The copies give posix_spawn writable argument strings.
    std::string sh = "/bin/sh", c = "-c", line = command;
    char* argv[] = {sh.data(), c.data(), line.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, sh.c_str(), &fa, &at, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
    ::close(fds[1]);
    // If the spawn failed, nothing holds the write end any more, so the function returns empty
    // output with *status -1.
    if (rc != 0) {
        ::close(fds[0]);
        return out;
    }
    const int cap = CapMs(capMs);
    const auto end = Clock::now() + std::chrono::milliseconds(cap);
    // The result is not checked: after a timeout MsLeft is 0, and the single check of the wait
    // that follows catches a shell still running.
    ReadToEnd(fds[0], end, &out);
    ::close(fds[0]);
    int st = 0;
    if (!WaitFor(pid, MsLeft(end), &st)) {
        ::kill(-pid, SIGKILL);
        // The group is killed first so the shell's children end too; KillHung then kills the
        // shell, reaps it and logs the cap.
        KillHung(pid, "ShellOutput", cap, &st);
        std::fprintf(stderr, "kv_test::ShellOutput: the command was: %s\n", command.c_str());
    }
    *status = st;
    return out;
}

bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Without PATH, /usr/bin and /bin are searched.
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // Using <= lets the empty entry after a trailing colon be visited. Empty entries are skipped
    // instead of meaning the current folder, e.g. "/a::/b" checks /a and /b.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

namespace {

// Whether thread tid of this process waits in the kernel for something from
// outside. A thread that runs, or is in another call (mmap, ...), may hold
// a lock of the allocator; a thread waiting on a futex holds none of them
// unless another thread, which then runs, does.
bool Waiting(const char* tid) {
    // Per the checks below, the file starts with the number of the call the thread is in, a
    // negative number between calls, or text such as "running".
    const std::string path = std::string("/proc/self/task/") + tid + "/syscall";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;  // ended meanwhile (or not to be read: nothing to go by)
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    // If nothing can be read, the thread counts as waiting, for the same reason as an unopenable
    // file.
    if (n <= 0) return true;
    char* end = nullptr;
    const long call = std::strtol(text, &end, 10);
    if (end == text || call < 0) return false;  // "running", or between calls
    // Calls in which a thread blocks on outside events. SYS_poll and the others in the guarded
    // group are defined only on some architectures.
    static const long kWaits[] = {
        SYS_read,     SYS_futex,       SYS_nanosleep,       SYS_clock_nanosleep, SYS_ppoll,
        SYS_pselect6, SYS_epoll_pwait, SYS_accept4,         SYS_recvfrom,        SYS_recvmsg,
        SYS_wait4,    SYS_waitid,      SYS_rt_sigtimedwait, SYS_restart_syscall,
#ifdef SYS_poll
        SYS_poll,     SYS_select,      SYS_pause,           SYS_epoll_wait,      SYS_accept,
#endif
    };
    return std::find(std::begin(kWaits), std::end(kWaits), call) != std::end(kWaits);
}

bool OtherThreadsWaiting() {
    char me[24];
    // The calling thread's id as text, so that its own entry in the task list is skipped.
    std::snprintf(me, sizeof me, "%ld", static_cast<long>(::syscall(SYS_gettid)));
    DIR* d = ::opendir("/proc/self/task");
    // If the task list cannot be read, the process counts as quiet, so fork is not held up.
    if (d == nullptr) return true;
    bool quiet = true;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' || std::strcmp(e->d_name, me) == 0) continue;
        if (!Waiting(e->d_name)) {
            quiet = false;
            // Stops at the first thread that is not waiting, since the caller checks again anyway.
            break;
        }
    }
    ::closedir(d);
    return quiet;
}

}  // namespace

pid_t ForkWhenQuiet() {
    // The wait is capped (2000 ms, scaled); after the cap, fork goes ahead even if a thread still
    // runs.
    const auto end = Clock::now() + std::chrono::milliseconds(ScaledMs(2000));
    while (!OtherThreadsWaiting() && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Flushed after the wait, so that output written in the meantime is not copied into the
    // child's buffers and written twice.
    std::fflush(nullptr);
    return ::fork();
}

int InChild(const std::function<int()>& fn, const std::string& stdoutFile) {
    const pid_t pid = ForkWhenQuiet();
    if (pid == 0) {
        if (!stdoutFile.empty()) {
            // O_TRUNC starts the file empty, unlike Start, which appends. 125 marks a failure to
            // redirect.
            const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(125);
            ::close(fd);
        }
        // _exit keeps only the low 8 bits of fn's result, e.g. 256 is read back as 0.
        const int r = fn();
        // The flush is needed because _exit does not write out stdio buffers.
        std::fflush(nullptr);
        ::_exit(r);
    }
    if (pid < 0) return -1;
    int status = 0;
    const int cap = CapMs(-1);
    // A hung child is killed and reaped here, and ExitCode then gives 128 + SIGKILL.
    if (!WaitFor(pid, cap, &status)) KillHung(pid, "InChild", cap, &status);
    return ExitCode(status);
}

pid_t WaitPid(pid_t pid, int* status, int capMs, rusage* use) {
    int st = 0;
    const int cap = CapMs(capMs);
    // Reap returns pid or -1 (errno from wait4) for an ended or failed wait, and both are passed
    // through; *status is written only when the child ended.
    const pid_t r = Reap(pid, cap, &st, use);
    if (r != 0) {
        if (r == pid && status != nullptr) *status = st;
        return r;
    }
    KillHung(pid, "WaitPid", cap, &st);
    if (status != nullptr) *status = st;
    // errno is set after KillHung, whose calls could change it.
    errno = ETIMEDOUT;
    return -1;
}

ssize_t ReadFromChild(pid_t pid, int fd, void* buf, size_t n, int capMs) {
    const int cap = CapMs(capMs);
    const auto end = Clock::now() + std::chrono::milliseconds(cap);
    for (;;) {
        const int left = MsLeft(end);
        pollfd p{fd, POLLIN, 0};
        // poll waits for the remaining time; at the last round 0 gives a single check.
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready > 0) {
            for (;;) {
                const ssize_t got = ::read(fd, buf, n);
                // Any other result of read is returned as it is, including 0 at end of file and -1
                // with an errno other than EINTR.
                if (got >= 0 || errno != EINTR) return got;
            }
        }
        // A poll that returns early (EINTR) loops with the time left. Only an empty poll with no
        // time left leads to the kill.
        if (ready == 0 && left == 0) break;
    }
    int status = 0;
    KillHung(pid, "ReadFromChild", cap, &status);
    errno = ETIMEDOUT;
    return -1;
}

}  // namespace kv_test
