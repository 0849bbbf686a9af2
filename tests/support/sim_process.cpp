/*
 * Runs the token simulator as a child process for a test. The constructor makes a private folder
 * deep enough for the longest socket path; `createImages` writes blank images itself, while
 * `createPersonalised` runs the simulator's `create` command once per token. `serve` forks the
 * simulator with its output appended to sim.log, then polls each token until its control socket
 * accepts. `ended` peeks at the child's exit without collecting it, so waits stop early, and
 * `reap`, `stop` and `kill` later collect it into `status_`. Each step returns "" or a reason, and
 * `failed` appends the log's tail.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "build_dir.h"
#include "child.h"
#include "personalised_image.h"
#include "temp_folder.h"
#include "token_sim/sim_os.h"
#include "wait_for.h"

namespace kv::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Eight uppercase hex digits plus the terminator: {0x03, 0x01, 0x80, 0x00} gives "03018000".
std::string Hex(const std::array<uint8_t, 4>& b) {
    char h[9];
    std::snprintf(h, sizeof h, "%02X%02X%02X%02X", b[0], b[1], b[2], b[3]);
    return h;
}

// Names the set bits in the order cdrom, hid, disk, joined by commas: kIfCdrom | kIfHid gives
// "cdrom,hid", and a mask with none of them gives "".
std::string Interfaces(uint8_t mask) {
    std::string out;
    for (const auto& [bit, name] :
         {std::pair<uint8_t, const char*>{kIfCdrom, "cdrom"}, {kIfHid, "hid"}, {kIfDisk, "disk"}})
        if ((mask & bit) != 0) out += (out.empty() ? "" : ",") + std::string(name);
    return out;
}

// The last lines of a text, for an error message.
std::string Tail(const std::string& text, std::size_t max = 2000) {
    // A 2500-character text becomes "..." followed by its last 2000 characters.
    return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// The deepest socket below the folder: "/tokens/", a serial number of at
// most 32 characters (the longest a token has) and ".cdrom".
constexpr std::size_t kDeepestSocket = 8 + 32 + 6;

}  // namespace

// `dir_` is declared before `folder_`, so the folder exists before its path is copied; a
// `TempFolder` that cannot be made throws out of this constructor.
SimProcess::SimProcess()
    : dir_(std::make_unique<kv_test::TempFolder>("kvsim", 0700, kDeepestSocket)),
      folder_(dir_->path()) {
    // The tokens folder is made here so that it already exists when `serve` passes it as --dir.
    os::makeFolder(tokenDir());
}

SimProcess::~SimProcess() { stop(); }

std::string SimProcess::binaryPath() {
    // An empty KVTOKEN_SIM counts as unset and falls back to the build's program.
    if (const char* p = std::getenv("KVTOKEN_SIM"); p && *p) return p;
    return kv_test::BuildPath("bin/kvtoken-sim");
}

// Overwrites any earlier value; only this process and children started after the call see it.
void SimProcess::exportTokenDir() const { setenv("KVSOFT_TOKEN_DIR", tokenDir().c_str(), 1); }

// A log that was never written reads as "", which `failed` takes as nothing to add.
std::string SimProcess::log() const {
    std::ifstream in(folder_ + "/sim.log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string SimProcess::failed(const std::string& what) const {
    const std::string written = log();
    return what + (written.empty() ? "" : "; the simulator wrote:\n" + Tail(written));
}

// Each device identifier starts random (the low byte of each draw) and is replaced when hex is
// given; std::stoul throws on a pair that is not hex. The first bad setup returns, leaving the
// images already written.
std::string SimProcess::createImages(const std::vector<TokenSetup>& setups) {
    std::random_device rd;
    for (const auto& setup : setups) {
        if (!validSerial(setup.serial)) return "bad serial number " + setup.serial;
        TokenState s;
        s.serial = setup.serial;
        s.mode = setup.mode;
        s.interfaces = setup.interfaces;
        s.version = setup.version;
        for (auto& b : s.deviceId) b = uint8_t(rd());
        if (!setup.deviceIdHex.empty()) {
            if (setup.deviceIdHex.size() != 2 * s.deviceId.size())
                return "bad device identifier " + setup.deviceIdHex;
            for (std::size_t i = 0; i < s.deviceId.size(); ++i)
                s.deviceId[i] =
                    uint8_t(std::stoul(setup.deviceIdHex.substr(2 * i, 2), nullptr, 16));
        }
        if (std::string e = saveImage(imagePath(setup.serial), s); !e.empty()) return e;
    }
    return "";
}

// The first run that exits non-zero returns its whole command line, its exit code and the tail of
// its output.
std::string SimProcess::createPersonalised(const std::vector<TokenSetup>& setups) {
    for (const auto& setup : setups) {
        std::vector<std::string> args = {binaryPath(),
                                         "create",
                                         imagePath(setup.serial),
                                         "--serial",
                                         setup.serial,
                                         "--mode",
                                         setup.mode == AppMode::Multi ? "multi" : "one",
                                         "--interfaces",
                                         Interfaces(setup.interfaces),
                                         "--version",
                                         Hex(setup.version),
                                         "--personalised",
                                         "--force"};
        if (!setup.deviceIdHex.empty()) {
            args.push_back("--device-id");
            args.push_back(setup.deviceIdHex);
        }
        const kv_test::ProgramResult r = kv_test::RunProgram(args);
        if (r.exit != 0) {
            std::string cmd;
            for (const auto& a : args) cmd += (cmd.empty() ? "" : " ") + a;
            return cmd + " ended with " + std::to_string(r.exit) + ":\n" + Tail(r.output);
        }
    }
    return "";
}

std::string SimProcess::installPersonalised() {
    return kv::testdata::InstallPersonalisedImage(*this);
}

std::string SimProcess::serve(const std::vector<std::string>& serials,
                              const std::vector<std::string>& extra) {
    // One simulator per object: `pid_` would otherwise lose the running child.
    if (running()) return "already running";
    std::vector<std::string> args = {binaryPath(), "serve"};
    for (const auto& s : serials) args.push_back(imagePath(s));
    args.push_back("--dir");
    args.push_back(tokenDir());
    bool removedAtStart = false;
    for (const auto& e : extra) {
        args.push_back(e);
        // With "--removed" the tokens start without descriptors, so `waitServed` waits for the
        // control sockets alone.
        if (e == "--removed") removedAtStart = true;
    }
    // Descriptors left behind by a killed simulator must not count as ready.
    for (const auto& s : serials) os::removeFile(tokenDir() + "/" + s + ".dev");
    std::vector<char*> argv;
    // `argv` points into the strings of `args`, which live until the child has exec'd.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string logFile = folder_ + "/sim.log";
    // Appending keeps the output of every earlier `serve` of this object; `O_CLOEXEC` keeps this
    // descriptor out of the program except as the duplicated 1 and 2.
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return "cannot open " + logFile + ": " + std::strerror(errno);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // 126 marks a failed redirection and 127 a failed exec, so the exit code reported below
        // tells them apart.
        if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // `errno` is saved before `close` can change it.
    const int err = errno;
    ::close(out);
    if (pid < 0) return std::string("fork: ") + std::strerror(err);
    pid_ = pid;
    serials_ = serials;
    for (const auto& s : serials) {
        // `kill` reaps the child, so `status_` holds the exit code named in the message.
        if (!waitServed(s, !removedAtStart)) {
            kill();
            return failed(binaryPath() + " serve: token " + s + " did not appear (exit code " +
                          std::to_string(kv_test::ExitCode(status_)) + ")");
        }
    }
    return "";
}

bool SimProcess::waitServed(const std::string& serial, bool inserted) const {
    // The control socket is ready when it accepts a connection (a socket
    // file alone may not listen yet); an inserted token's interface sockets
    // listen before its descriptor is written.
    const std::string ctl = tokenDir() + "/" + serial + ".ctl";
    const std::string dev = tokenDir() + "/" + serial + ".dev";
    bool ended = false;
    kv_test::WaitUntil([&] {
        ended = this->ended();
        return ended || ((!inserted || os::fileExists(dev)) && os::fileExists(ctl) &&
                         kv_test::Accepts(ctl, SOCK_SEQPACKET));
    });
    // Checked again after the wait because `WaitUntil` also returns when its time is up; a
    // simulator that ended counts as failed even if its sockets remain.
    return !ended && (!inserted || os::fileExists(dev)) && kv_test::Accepts(ctl, SOCK_SEQPACKET);
}

std::string SimProcess::start(const std::vector<TokenSetup>& setups) {
    if (std::string e = createImages(setups); !e.empty()) return e;
    std::vector<std::string> serials;
    for (const auto& s : setups) serials.push_back(s.serial);
    return serve(serials);
}

std::string SimProcess::startPersonalised(const std::vector<TokenSetup>& setups,
                                          const std::vector<std::string>& extra) {
    if (std::string e = createPersonalised(setups); !e.empty()) return e;
    std::vector<std::string> serials;
    for (const auto& s : setups) serials.push_back(s.serial);
    return serve(serials, extra);
}

bool SimProcess::waitDescriptor(const std::string& serial, bool present, int timeoutMs) const {
    const std::string dev = tokenDir() + "/" + serial + ".dev";
    kv_test::WaitUntil([&] { return os::fileExists(dev) == present || ended(); }, timeoutMs);
    // The answer is whether the wanted state was reached, whether or not the simulator has ended.
    return os::fileExists(dev) == present;
}

bool SimProcess::ended() const {
    // Peeks, does not reap.
    siginfo_t info{};
    // `WNOWAIT` leaves the child unreaped for `reap`; `info` starts zeroed because with `WNOHANG`
    // and no exit, `waitid` returns 0 and leaves `si_pid` at 0.
    return pid_ > 0 && waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
}

// One command per connection; an empty reply also counts as no answer.
std::string SimProcess::control(const std::string& serial, const std::string& command) const {
    std::string sock = tokenDir() + "/" + serial + ".ctl";
    int fd = os::connectSeqpacket(sock);
    if (fd < 0) return std::string("err cannot connect: ") + std::strerror(errno);
    std::vector<uint8_t> reply;
    bool ok = os::sendPacket(fd, command.data(), command.size()) && os::recvPacket(fd, reply) > 0;
    os::closeFd(fd);
    if (!ok) return "err no answer";
    return std::string(reply.begin(), reply.end());
}

// Polls every 2 ms; once the deadline passes it sends SIGKILL and allows 5 more seconds, repeating
// until the child is collected. `ECHILD` (already collected) records -1.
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

void SimProcess::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // The bound is scaled like every other wait of the suite, so slow builds get the same margin.
    reap(kv_test::ScaledMs(kReadyMs));
}

void SimProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(5000);
}

}  // namespace kv::sim
