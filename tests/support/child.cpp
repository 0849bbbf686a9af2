#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <thread>

extern char** environ;

namespace kv_test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Ends the child: the program, or 127 when it cannot be run.
[[noreturn]] void Exec(std::vector<char*>& argv, std::vector<char*>& envp) {
    if (std::strchr(argv[0], '/') != nullptr)
        ::execve(argv[0], argv.data(), envp.data());
    else
        ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

// Waits for pid up to timeoutMs (< 0: no limit); true with *status when it ended.
bool WaitFor(pid_t pid, int timeoutMs, int* status) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const pid_t r = ::waitpid(pid, status, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) {
            *status = -1;
            return true;
        }
        if (timeoutMs >= 0 && Clock::now() >= end) return false;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace

std::vector<std::string> ChildEnv(const std::vector<std::string>& changes) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::size_t eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const std::string& c : changes) {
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
    if (status < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

Child::~Child() { Kill(); }

std::string Child::Start(const std::vector<std::string>& args,
                         const std::vector<std::string>& changes, const std::string& outputFile,
                         const std::function<bool()>& inChild) {
    if (pid_ > 0) return "already running";
    if (args.empty()) return "no program";
    std::vector<std::string> a = args;
    std::vector<std::string> e = ChildEnv(changes);
    std::vector<char*> argv = Pointers(a);
    std::vector<char*> envp = Pointers(e);
    int out = -1;
    if (!outputFile.empty()) {
        out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) return "cannot open " + outputFile + ": " + std::strerror(errno);
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (out >= 0 && (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)) ::_exit(126);
        if (inChild && !inChild()) ::_exit(126);
        Exec(argv, envp);
    }
    const int err = errno;
    if (out >= 0) ::close(out);
    if (pid < 0) return std::string("fork: ") + std::strerror(err);
    pid_ = pid;
    exit_ = -1;
    return "";
}

int Child::Wait(int timeoutMs) {
    if (pid_ <= 0) return exit_;
    int status = 0;
    if (!WaitFor(pid_, timeoutMs, &status)) return -1;
    pid_ = -1;
    exit_ = ExitCode(status);
    return exit_;
}

int Child::Stop(int graceMs) {
    if (pid_ <= 0) return exit_;
    ::kill(pid_, SIGTERM);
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
    Wait(0);
    return pid_ > 0;
}

ProgramResult RunProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& changes, int timeoutMs) {
    ProgramResult r;
    if (args.empty()) return r;
    int fds[2];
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
    if (pid < 0) {
        ::close(fds[0]);
        r.output = std::string("fork: ") + std::strerror(errno);
        return r;
    }
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool late = false;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            late = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        const ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        r.output.append(buf, static_cast<std::size_t>(got));
    }
    ::close(fds[0]);
    if (late) ::kill(pid, SIGKILL);
    int status = 0;
    WaitFor(pid, -1, &status);
    r.exit = late ? -1 : ExitCode(status);
    if (late) r.output += "\n(killed after " + std::to_string(timeoutMs) + " ms)";
    return r;
}

bool HaveProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

int InChild(const std::function<int()>& fn, const std::string& stdoutFile) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!stdoutFile.empty()) {
            const int fd = ::open(stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(125);
            ::close(fd);
        }
        const int r = fn();
        std::fflush(nullptr);
        ::_exit(r);
    }
    if (pid < 0) return -1;
    int status = 0;
    WaitFor(pid, -1, &status);
    return ExitCode(status);
}

}  // namespace kv_test
