/*
 * Runs the token simulator as a child process for tests. The constructor makes a private temporary
 * folder with a tokens subfolder, createImages writes token images there, and serve forks and
 * execs the simulator binary on them, then waits until each token appears. Tests talk to a token
 * through control, which sends one command packet on its control socket and returns the reply
 * text. stop and kill signal the child and reap it, and the destructor stops it and deletes the
 * folder; pid_ is positive while a child is held and -1 once it is reaped, with status_ keeping
 * its wait status.
 */
#include "token_sim/sim_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "token_sim/sim_os.h"

namespace kv::sim {

namespace {
using Clock = std::chrono::steady_clock;
}

SimProcess::SimProcess() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvsim-XXXXXX";
    // Unix socket paths are short: fall back to /tmp when TMPDIR is deep, and
    // also when TMPDIR names a folder that is gone (a test's private folder
    // removed before the next test's simulator is made).
    for (const std::string& t : {tmpl, std::string("/tmp/kvsim-XXXXXX")}) {
        // Skips a template longer than 60 bytes, so that socket paths later built under the folder
        // stay short.
        if (t.size() > 60) continue;
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, zero-terminated copy.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        if (mkdtemp(buf.data())) {
            folder_ = buf.data();
            break;
        }
    }
    // When both attempts fail, folder_ stays empty, and createImages and serve refuse with "no
    // private folder".
    if (!folder_.empty()) os::makeFolder(folder_ + "/tokens");
}

SimProcess::~SimProcess() {
    stop();
    if (!folder_.empty()) {
        // Uses the error_code overload so that a failed removal cannot throw out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

// KVTOKEN_SIM wins; otherwise bin/kvtoken-sim under KV_BUILD_DIR, or under "." when that is unset
// or empty.
std::string SimProcess::binaryPath() {
    if (const char* p = std::getenv("KVTOKEN_SIM"); p && *p) return p;
    const char* b = std::getenv("KV_BUILD_DIR");
    return std::string(b && *b ? b : ".") + "/bin/kvtoken-sim";
}

void SimProcess::exportTokenDir() const { setenv("KVSOFT_TOKEN_DIR", tokenDir().c_str(), 1); }

std::string SimProcess::createImages(const std::vector<TokenSetup>& setups) {
    if (folder_.empty()) return "no private folder";
    std::random_device rd;
    for (const auto& setup : setups) {
        if (!validSerial(setup.serial)) return "bad serial number " + setup.serial;
        TokenState s;
        s.serial = setup.serial;
        s.mode = setup.mode;
        s.interfaces = setup.interfaces;
        s.version = setup.version;
        // Each byte of the device id comes from its own std::random_device draw, truncated to 8
        // bits.
        for (auto& b : s.deviceId) b = uint8_t(rd());
        // Images are saved in order, and the first failure returns at once, leaving the images
        // already written in place.
        if (std::string e = saveImage(imagePath(setup.serial), s); !e.empty()) return e;
    }
    return "";
}

std::string SimProcess::serve(const std::vector<std::string>& serials,
                              const std::vector<std::string>& extra) {
    if (running()) return "already running";
    if (folder_.empty()) return "no private folder";
    std::vector<std::string> args = {binaryPath(), "serve"};
    for (const auto& s : serials) args.push_back(imagePath(s));
    args.push_back("--dir");
    args.push_back(tokenDir());
    // Reset on every call, so a flag from an earlier run cannot change how this run waits for its
    // tokens.
    removedAtStart_ = false;
    for (const auto& e : extra) {
        args.push_back(e);
        if (e == "--removed") removedAtStart_ = true;
    }
    // Descriptors left behind by a killed simulator must not count as ready.
    for (const auto& s : serials) os::removeFile(tokenDir() + "/" + s + ".dev");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + std::strerror(errno);
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Exit status 127 marks a failed exec; _exit skips the parent's atexit handlers and its
        // duplicated stdio buffers.
        _exit(127);
    }
    pid_ = pid;
    serials_ = serials;
    for (const auto& s : serials) {
        // With --removed, a token has no descriptor file, so readiness means its control socket
        // appears within 5 s, polled every 5 ms; otherwise waitDescriptor waits for the .dev file.
        bool ok = removedAtStart_ ? [&] {
      auto until = Clock::now() + std::chrono::seconds(5);
      while (Clock::now() < until) {
        if (os::fileExists(tokenDir() + "/" + s + ".ctl")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return false;
    }()
                              : waitDescriptor(s, true);
        if (!ok) {
            // kill reaps the child first, so the status in the message is its wait status, or -1.
            kill();
            return "token " + s + " did not appear (simulator status " + std::to_string(status_) +
                   ")";
        }
    }
    return "";
}

std::string SimProcess::start(const std::vector<TokenSetup>& setups) {
    if (std::string e = createImages(setups); !e.empty()) return e;
    std::vector<std::string> serials;
    for (const auto& s : setups) serials.push_back(s.serial);
    return serve(serials);
}

// Polls every 5 ms until the descriptor's presence matches present, the deadline passes, or the
// child has ended; in the last case the file is checked once more, because the simulator removes
// descriptors on its way out.
bool SimProcess::waitDescriptor(const std::string& serial, bool present, int timeoutMs) const {
    std::string dev = tokenDir() + "/" + serial + ".dev";
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        if (os::fileExists(dev) == present) return true;
        if (Clock::now() >= until) return false;
        if (pid_ > 0) {
            // Stop waiting when the simulator has ended (peek, do not reap).
            siginfo_t info{};
            // WNOWAIT leaves the child unreaped, so reap can still collect its status later.
            if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid_)
                return os::fileExists(dev) == present;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string SimProcess::control(const std::string& serial, const std::string& command) const {
    std::string sock = tokenDir() + "/" + serial + ".ctl";
    int fd = os::connectSeqpacket(sock);
    if (fd < 0) return std::string("err cannot connect: ") + std::strerror(errno);
    std::vector<uint8_t> reply;
    // One packet each way; an empty reply, which looks the same as EOF from recvPacket, counts as
    // no answer.
    bool ok = os::sendPacket(fd, command.data(), command.size()) && os::recvPacket(fd, reply) > 0;
    os::closeFd(fd);
    if (!ok) return "err no answer";
    return std::string(reply.begin(), reply.end());
}

// Polls every 2 ms; when timeoutMs passes without an exit it sends SIGKILL and allows 5 more
// seconds, repeating. ECHILD means the child was already reaped elsewhere, and status_ becomes -1.
void SimProcess::reap(int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (pid_ > 0) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            status_ = r == pid_ ? st : -1;
            pid_ = -1;
            return;
        }
        if (Clock::now() >= until) {
            ::kill(pid_, SIGKILL);
            until = Clock::now() + std::chrono::seconds(5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// SIGTERM lets the simulator remove its descriptors and sockets before exiting; SIGKILL in kill()
// leaves them behind, which is why serve removes stale .dev files first.
void SimProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    reap(5000);
}

void SimProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(5000);
}

}  // namespace kv::sim
