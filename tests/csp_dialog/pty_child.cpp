/*
 * Runs a program under forkpty, so a fresh pseudo-terminal is its controlling terminal, while its
 * standard input and output are pipes held by this object and its standard error stays on the
 * terminal. Terminal output collects in screen_ through Pump, which WaitFor drives and Finish also
 * calls while it drains the output pipe. WaitFor moves consumed_ past each match, so successive
 * waits must name texts in the order they appear. Finish reaps the child and sets pid_ to -1, so
 * the destructor kills and reaps only a child still running.
 */
#include "pty_child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "child.h"

namespace cspdlg_test {
namespace {
// Milliseconds on the monotonic clock, so deadlines are not moved by changes to the wall clock.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

PtyChild::PtyChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::vector<std::string>& unset) {
    // Everything the child needs is made before the fork.
    std::vector<std::string> changes = unset;  // a name alone removes the variable
    changes.insert(changes.end(), env.begin(), env.end());
    const std::vector<std::string> envs = kv_test::ChildEnv(changes);
    std::vector<char*> cargv, cenv;
    // The pointers point into argv and envs, which both outlive the execve below; the const_cast
    // only meets execve's signature.
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const std::string& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the new program, while dup2 onto 0 and
    // 1 makes copies without that flag, so only the standard streams survive execve. If a pipe
    // fails, pid_ stays -1 and Started() is false.
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // forkpty puts 0, 1 and 2 on the terminal, and the child then replaces 0 and 1 with the pipes.
    // Exit code 127 marks a failed execve.
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execve(cargv[0], cargv.data(), cenv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    if (pid_ < 0) {
        ::close(in_);
        ::close(out_);
        in_ = out_ = -1;
    }
}

PtyChild::~PtyChild() {
    // pid_ is positive only while the child is unreaped, so a reaped process id is never
    // signalled.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, in_, out_})
        if (fd >= 0) ::close(fd);
}

void PtyChild::WriteInput(const std::string& s) {
    std::size_t done = 0;
    while (in_ >= 0 && done < s.size()) {
        const ssize_t n = ::write(in_, s.data() + done, s.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
}

void PtyChild::CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
}

void PtyChild::CloseOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

void PtyChild::Pump(int timeoutMs) {
    if (master_ < 0) return;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return;
    char buf[1024];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) screen_.append(buf, std::size_t(n));
}

// Searches only past consumed_, so earlier matches are not found again. Pumps in slices of at most
// 100 ms and checks after each chunk: with timeoutMs 250 and no output, it waits 100, 100 and 50
// ms, then returns false.
bool PtyChild::WaitFor(const std::string& needle, int timeoutMs) {
    const long long until = NowMs() + timeoutMs;
    for (;;) {
        const std::size_t at = screen_.find(needle, consumed_);
        if (at != std::string::npos) {
            consumed_ = at + needle.size();
            return true;
        }
        const long long left = until - NowMs();
        if (left <= 0) return false;
        Pump(int(left > 100 ? 100 : left));
    }
}

void PtyChild::Type(const std::string& s) {
    if (master_ >= 0) (void)!::write(master_, s.data(), s.size());
}

int PtyChild::Finish(std::string* out, int timeoutMs) {
    // Closing input first gives the program end of file on its standard input.
    CloseInput();
    out->clear();
    const long long until = NowMs() + timeoutMs;
    while (out_ >= 0) {
        const long long left = until - NowMs();
        if (left <= 0) break;
        // The terminal is polled too, so its output keeps flowing into screen_ while the pipe is
        // drained.
        pollfd p[2] = {{out_, POLLIN, 0}, {master_, POLLIN, 0}};
        if (::poll(p, 2, int(left > 100 ? 100 : left)) <= 0) continue;
        if (p[1].revents & POLLIN) Pump(0);
        if (p[0].revents & (POLLIN | POLLHUP)) {
            char buf[1024];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) {
                ::close(out_);
                out_ = -1;
            } else {
                out->append(buf, std::size_t(n));
            }
        }
    }
    int status = 0;
    for (;;) {
        // Polls every 10 ms under the same deadline; on timeout pid_ is kept, so the destructor
        // still kills and reaps.
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (NowMs() > until) return -1;
        ::usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace cspdlg_test
