/*
 * Runs the relay's programs for the tests and talks to the relay socket directly. RunClient starts
 * the client program, optionally dropped to the user nobody, with a token folder it can see, and
 * splits everything it printed into lines. Service starts the service program with a private
 * settings file and a log in its own temporary folder, then waits for its ready line. RawClient
 * and the record builders send length-prefixed records by hand, and FakeService answers them on a
 * thread from a scripted queue. The cached DropsToNobody choice is shared by ClientUid,
 * ClientTokenDir, RunClient and Service::Start, so all of them treat the client the same way.
 */
#include "relay_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "common/relay_record.h"
#include "platform/folders.h"
#include "platform/waits.h"
#include "run_names.h"
#include "wait_for.h"

namespace relay_test {
namespace {

using Clock = std::chrono::steady_clock;
// These are the ids the probe and the client switch to and the owner ids given to nobody's runtime
// folder. kNoGroup is also the service's relay group when it drops and SetGroup was not called.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

// Measured on the monotonic clock, so a change of wall time cannot stretch or cut the time-outs
// built on it; truncated to whole milliseconds.
int MsSince(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The pointers point into the strings of args, so args must outlive the result and stay unchanged.
// The trailing null ends the array, as execve needs; it serves for both argv and envp.
std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Waits for the child; -1 after the time-out (the child is killed then).
int Reap(pid_t pid, int timeoutMs) {
    // Polls with WNOHANG every 2 ms instead of blocking, so a hung child can be killed at the
    // deadline. Returns the raw waitpid status; a waitpid error also gives -1.
    auto start = Clock::now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        // After SIGKILL the blocking waitpid collects the child, so no zombie is left, but the
        // result is still -1.
        if (MsSince(start) > timeoutMs) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

}  // namespace

namespace {

// Whether the user nobody can run the client program, load the library and
// reach the temporary folder (a build below a closed home folder cannot).
bool NobodyCanRunTheClient() {
    // These are the same client path RunClient executes and the library path the probe reads.
    const std::string client = BuildDir() + "/bin/relay_client";
    const std::string lib = BuildDir() + "/lib/libTovren_Kalvio_LIB.so";
    const char* t = std::getenv("TMPDIR");
    const std::string tmp = t && *t ? t : "/tmp";
    pid_t pid = fork();
    if (pid == 0) {
        // Groups are dropped first, then the gid, then the uid, because once the uid is nobody the
        // process can no longer change its groups. Any failure counts as "cannot".
        if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(1);
        // After setuid, access checks with nobody's ids. X_OK on the temporary folder tests that
        // nobody may enter it.
        _exit(access(client.c_str(), X_OK) == 0 && access(lib.c_str(), R_OK) == 0 &&
                      access(tmp.c_str(), X_OK) == 0
                  ? 0
                  : 1);
    }
    // A probe hung past 5 s yields -1, which WIFEXITED rejects, so it counts as false.
    int status = Reap(pid, 5000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The relay and service tests start services whose sockets root's clients
// and the relay's members find in the service folder: a run that has to use
// the machine's and finds it unlike packaging makes it fails once, saying
// so, rather than in every test with what the clients then answer.
class ServiceFolderCheck : public ::testing::Environment {
public:
    // Runs once before any test of the program. A non-empty problem text fails the set-up and
    // shows that text.
    void SetUp() override {
        const std::string& problem = kv_test::ServiceFolderProblem();
        ASSERT_TRUE(problem.empty()) << problem;
    }
};

// Registered during static initialisation. gtest owns the environment afterwards.
[[maybe_unused]] ::testing::Environment* const g_serviceFolderCheck =
    ::testing::AddGlobalTestEnvironment(new ServiceFolderCheck);

}  // namespace

bool DropsToNobody() {
    // Computed on the first call only, so every caller in the process makes the same choice. Only
    // root drops; KV_RELAY_TEST_CLIENT=view keeps even root on the view.
    static const bool drops = [] {
        const char* mode = std::getenv("KV_RELAY_TEST_CLIENT");
        if (geteuid() != 0 || (mode && std::string(mode) == "view")) return false;
        if (NobodyCanRunTheClient()) return true;
        std::fprintf(stderr,
                     "relay tests: nobody cannot run the client from this build folder; "
                     "the client sees a token folder view instead\n");
        return false;
    }();
    return drops;
}

uint32_t ClientUid() { return DropsToNobody() ? kNobody : geteuid(); }

std::string UniqueName(const char* tag) {
    // Short (the relay takes names below 20 characters): the run's random
    // part (the last four of its suffix), this process in base 36, a counter.
    static std::atomic<int> counter{0};
    // Example: run suffix ending "a1b2", tag "sign", pid 100 (100 = 2·36 + 28 → "2s"), first call
    // → "kvsiga1b22s_0". A tag shorter than 3 characters is kept whole.
    const std::string& run = kv_test::RunSuffix();
    std::string name =
        "kv" + std::string(tag).substr(0, 3) + (run.size() >= 4 ? run.substr(run.size() - 4) : run);
    std::string pid;
    // Digits are inserted at the front, so the most significant digit comes first. getpid is never
    // 0, so at least one digit is written.
    for (unsigned long p = static_cast<unsigned long>(getpid()); p != 0; p /= 36)
        pid.insert(pid.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[p % 36]);
    return name + pid + "_" + std::to_string(counter++);
}

std::string UniqueSerial(const char* tag) {
    static std::atomic<int> counter{0};
    // Uses the decimal pid and no run suffix, with a counter of its own. Example: tag "A", pid
    // 1234, first call → "RLA1234x0".
    return std::string("RL") + tag + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

namespace {

// dir is declared before folder, so it is built first and folder can read its path. Every
// configured path lies under a "none" subfolder that is never created.
struct PrivateSettings {
    kv_test::TempFolder dir{"kvrelay-ini"};
    std::string folder = dir.path(), file;
    PrivateSettings() {
        file = folder + "/suite.ini";
        std::ofstream(file) << "[service]\nclient_path=" << folder
                            << "/none/tool\nsessions_folder=" << folder
                            << "/none/sessions\nruntime_folder=" << folder
                            << "/none/runtime\nunit_folder=" << folder
                            << "/none/units\nsystemctl=" << folder << "/none/systemctl\n";
        // Set after writing, so the file stays readable and writable by its owner only.
        chmod(file.c_str(), 0600);
    }
};

// The runtime folder of the user nobody in this run (made on first use).
std::string NobodyRuntimeFolder() {
    // Made on the first call. A failed mkdir, for example when the folder already exists, is
    // ignored, but a failed chown yields "", which RunClient then passes as an empty
    // XDG_RUNTIME_DIR.
    static const std::string folder = [] {
        const std::string f = kv_test::RunFolder() + "/run-nobody";
        ::mkdir(f.c_str(), 0700);
        if (::chown(f.c_str(), kNobody, kNoGroup) != 0) return std::string();
        return f;
    }();
    return folder;
}

}  // namespace

// A function-local static, so the folder and file are made on the first call, kept until the
// program ends, and shared by every Service.
std::string SettingsFile() {
    static PrivateSettings settings;
    return settings.file;
}

std::string ClientTokenDir(kv::sim::SimProcess& sim, const std::vector<std::string>& denied,
                           const std::vector<std::string>& allowed) {
    // The root case changes the simulator's real folders instead of building a view. Any failure
    // returns "".
    if (DropsToNobody()) {
        // nobody may list the tokens but not connect to their sockets (0600).
        // The token folder is the token's lock folder: its group, nobody's, may
        // write it (with the sticky bit, so that nobody removes another's
        // files), so that nobody may share the tokens' DeviceMutex with their
        // other users (the relay group are users of the tokens).
        chmod(sim.folder().c_str(), 0755);
        if (chown(sim.tokenDir().c_str(), static_cast<uid_t>(-1), kNoGroup) != 0) return "";
        // 03775 combines the setgid bit (new files take the folder's group), the sticky bit and
        // group write.
        chmod(sim.tokenDir().c_str(), 03775);
        // Plugged in anew there: the simulator makes their DeviceMutex files,
        // which only it (and root) may make in a folder that others write.
        for (const auto* list : {&denied, &allowed})
            for (const std::string& s : *list)
                if (sim.control(s, "remove") != "ok" || !sim.waitDescriptor(s, false) ||
                    sim.control(s, "insert") != "ok" || !sim.waitDescriptor(s, true))
                    return "";
        // Only allowed tokens get their CD-ROM socket opened to everyone. Denied tokens keep the
        // simulator's mode, so nobody cannot connect to them. The control answer is not checked
        // here.
        for (const std::string& s : allowed) sim.control(s, "chmod cdrom 666");
        return sim.tokenDir();
    }
    // create_directories accepts an existing folder, but create_symlink throws when a link already
    // exists, so one view per sim folder.
    const std::string view = sim.folder() + "/view";
    std::filesystem::create_directories(view);
    for (const std::string& s : allowed) {
        const std::string real = sim.tokenDir() + "/" + s;
        // Allowed tokens get no ".disk" entry in the view.
        for (const char* suffix : {".dev", ".hid", ".cdrom"})
            std::filesystem::create_symlink(real + suffix, view + "/" + s + suffix);
    }
    for (const std::string& s : denied) {
        const std::string real = sim.tokenDir() + "/" + s;
        std::filesystem::create_symlink(real + ".dev", view + "/" + s + ".dev");
        std::filesystem::create_symlink(real + ".hid", view + "/" + s + ".hid");
        for (const char* suffix : {".cdrom", ".disk"}) {
            const std::string p = view + "/" + s + suffix;
            // A regular file of mode 0 in place of the socket cannot be connected to. The chmod
            // also covers a file that already existed.
            int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0);
            if (fd >= 0) ::close(fd);
            chmod(p.c_str(), 0);
        }
    }
    return view;
}

// rfind at position 0 is a prefix test, and the trailing space keeps "sign" from matching "signx".
// n counts matching lines only, so n=1 is the second match.
std::string ClientRun::Line(const std::string& word, size_t n) const {
    for (const std::string& l : lines) {
        if (l.rfind(word + " ", 0) == 0) {
            if (n == 0) return l;
            --n;
        }
    }
    return "";
}

uint32_t ClientRun::Code(const std::string& word, size_t n) const {
    std::string l = Line(word, n);
    if (l.empty()) return 0xFFFFFFFFu;
    // Parses the hex after "word ". "sign 0x0a000005" → strtoul with base 16 accepts the 0x prefix
    // → 0x0A000005. A missing line gives 0xFFFFFFFF rather than 0.
    return static_cast<uint32_t>(std::strtoul(l.c_str() + word.size() + 1, nullptr, 16));
}

ClientRun RunClient(const std::vector<std::string>& commands, const std::string& tokenDir,
                    const std::string& waitScale) {
    ClientRun run;
    std::vector<std::string> args = {BuildDir() + "/bin/relay_client"};
    args.insert(args.end(), commands.begin(), commands.end());
    const bool drop = DropsToNobody();
    std::vector<std::string> changes = {"KVSOFT_TOKEN_DIR=" + tokenDir,
                                        "KVSOFT_WAIT_SCALE=" + waitScale, "HOME=/nonexistent",
                                        "PATH=/usr/bin:/bin"};
    // nobody cannot enter the run's runtime folder: one of his own.
    if (drop) changes.push_back("XDG_RUNTIME_DIR=" + NobodyRuntimeFolder());
    std::vector<std::string> env = kv_test::ChildEnv(changes);
    int fds[2];
    // If the pipe fails, the run comes back with status -1 and no lines. O_CLOEXEC keeps the read
    // end out of the client; dup2 clears the flag on descriptors 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    // Built before fork, so the child only calls dup2, the id changes, execve and _exit.
    std::vector<char*> argv = Argv(args);
    std::vector<char*> envp = Argv(env);
    pid_t pid = fork();
    if (pid == 0) {
        // stdout and stderr share the pipe, so "missing export" and "load-failed" text also
        // appears among the lines.
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (drop) {
            // Exit status 126 means the drop to nobody failed; 127 means execve failed.
            if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0)
                _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    // The parent's write end has already been closed, otherwise read would never see end of file.
    // The 30 s budget covers the whole loop.
    auto start = Clock::now();
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int left = 30000 - MsSince(start);
        // Ends at the deadline, on a poll time-out or error, or at end of file. A client in "hold"
        // keeps the pipe open, so the cap ends the reading and Reap kills it 5 s later.
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        run.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    run.status = Reap(pid, 5000);
    std::istringstream in(run.out);
    // A last line without a newline is still kept.
    for (std::string l; std::getline(in, l);) run.lines.push_back(l);
    return run;
}

Service::Service() {
    // Under the run's suffix: what a test leaves (a mapping kept for a tool
    // that still runs) goes when the test program ends.
    suffix_ = kv_test::RunSuffix() + "_" + UniqueName("p");
}

Service::~Service() {
    // Stop sends SIGTERM by default and waits up to 10 s.
    if (pid_ > 0) Stop();
}

std::string Service::Start(const std::string& relayName, const std::string& tokenDir,
                           const std::vector<std::string>& extraArgs, bool waitReady,
                           const std::vector<std::string>& extraEnv) {
    std::vector<std::string> args = {BuildDir() + "/bin/Tovren_Brenvo_SRV", "--relay-name",
                                     relayName};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    // The service's settings are a file of the test's own (never the system's).
    std::vector<std::string> changes = {
        "KVSOFT_SUITE_INI=" + SettingsFile(), "KVSOFT_TOKEN_DIR=" + tokenDir,
        "KVSOFT_DEBUG_OUTPUT=1", "KVSOFT_PIN_MAPPING_SUFFIX=" + suffix_, "HOME=/nonexistent"};
    // extraEnv goes after the fixed entries, which the header says lets it win over them.
    changes.insert(changes.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> env = kv_test::ChildEnv(changes);
    const std::string log = folder_ + "/service.log";
    const bool drop = DropsToNobody();
    std::vector<char*> argv = Argv(args);
    std::vector<char*> envp = Argv(env);
    pid_t pid = fork();
    if (pid == 0) {
        // Opened in the child with O_APPEND, so the log keeps the output of every Start of this
        // Service. If the open fails, the child keeps the parent's outputs.
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        // Only the group changes; the uid stays, so under root the service keeps root's rights.
        // setgroups(1, &g) leaves g as the only supplementary group.
        if (drop || group_ != static_cast<gid_t>(-1)) {
            // root with its relay group (nobody's unless given) as its group.
            gid_t g = group_ != static_cast<gid_t>(-1) ? group_ : kNoGroup;
            if (setgroups(1, &g) != 0 || setgid(g) != 0) _exit(126);
        }
        if (descriptors_ != 0) {
            // Soft and hard limits are equal, so the service cannot raise its own limit.
            rlimit few{descriptors_, descriptors_};
            if (setrlimit(RLIMIT_NOFILE, &few) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // pid_ is set only after a successful fork.
    if (pid < 0) return "fork failed";
    pid_ = pid;
    // Without waitReady it returns at once with pid_ set; the caller must check the log itself.
    if (!waitReady) return "";
    // Ready once it says so (its relay socket listens then), with a cap only
    // a hung service reaches.
    int status = 0;
    bool serving = false, ended = false;
    kv_test::WaitUntil(
        [&] {
            serving = Log().find("RelayWorker: serving") != std::string::npos;
            // The exit is only checked while the ready line is missing. WNOHANG reaps the child,
            // which is why the ended branch clears pid_.
            ended = !serving && waitpid(pid_, &status, WNOHANG) == pid_;
            return serving || ended;
        },
        kv_test::kEventCapMs, 2);
    if (serving) return "";
    if (ended) {
        pid_ = -1;
        return "service ended at start, status " + std::to_string(status) + ": " + Log();
    }
    // pid_ stays set here, so the destructor still stops the unready service.
    return "service not ready: " + Log();
}

int Service::Stop(int* elapsedMs, int signal) {
    // Also -1 when nothing runs. elapsedMs covers the time from the signal to the reap.
    if (pid_ <= 0) return -1;
    auto start = Clock::now();
    ::kill(pid_, signal);
    int status = Reap(pid_, 10000);
    if (elapsedMs) *elapsedMs = MsSince(start);
    pid_ = -1;
    return status;
}

void Service::Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // The status is discarded; pid_ is cleared whatever Reap returned.
    Reap(pid_, 10000);
    pid_ = -1;
}

int Service::WaitExit(int timeoutMs) {
    if (pid_ <= 0) return -1;
    // Sends no signal first; on a time-out Reap kills the process, so either way it is gone
    // afterwards.
    int status = Reap(pid_, timeoutMs);
    pid_ = -1;
    return status;
}

std::string Service::Log() const {
    // Rereads the whole file on each call; "" before the service wrote anything.
    std::ifstream in(folder_ + "/service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string RelaySocketPath(const std::string& relayName) {
    // The problem text is collected but not reported.
    std::string problem;
    return kv::plat::OwnObjectFolder(true, &problem) +
           RelayObjectFile(relayName, RelayObject::Socket);
}

RawClient::~RawClient() { kv::plat::CloseConnection(fd_); }

bool RawClient::Open(const std::string& relayName) {
    // Any earlier connection is closed first, so one RawClient can reconnect. A failed connect
    // leaves fd_ negative.
    kv::plat::CloseConnection(fd_);
    int error = 0;
    fd_ = kv::plat::ConnectLocal(RelaySocketPath(relayName), 2000, &error);
    return fd_ >= 0;
}

bool RawClient::Send(const std::vector<uint8_t>& record) {
    return kv::plat::SendPacket(fd_, record.data(), record.size(), 1000) == 0;
}

bool RawClient::Exchange(const std::vector<uint8_t>& rec, std::vector<uint8_t>* answer,
                         uint32_t waitMs) {
    if (!Send(rec)) return false;
    // The buffer holds kRelayMappingSize bytes; truncated is not checked, so a longer answer comes
    // back cut.
    std::vector<uint8_t> buf(kRelayMappingSize);
    bool truncated = false;
    int error = 0;
    const ssize_t got = kv::plat::ReceivePacket(fd_, buf.data(), buf.size(),
                                                static_cast<int>(waitMs), &truncated, &error);
    // A closed connection (0) and an error both give false.
    if (got <= 0) return false;
    answer->assign(buf.begin(), buf.begin() + got);
    return true;
}

bool RawClient::Closed(uint32_t waitMs) {
    uint8_t b[16];
    bool truncated = false;
    int error = 0;
    // True only when the receive returns 0, meaning the peer closed; a packet or a time-out gives
    // false.
    return kv::plat::ReceivePacket(fd_, b, sizeof b, static_cast<int>(waitMs), &truncated,
                                   &error) == 0;
}

std::vector<uint8_t> OpenRecord(const std::string& path) {
    // Layout: u32 length of the rest, u32 code, u32 path length including the zero byte, the path,
    // then the zero byte left by the vector's initialisation. Example "/a": 15 bytes, length field
    // 11, path length 3.
    std::vector<uint8_t> r(12 + path.size() + 1, 0);
    RelayPutU32(r.data(), static_cast<uint32_t>(r.size() - 4));
    RelayPutU32(r.data() + 4, SRV_OPENFILE);
    RelayPutU32(r.data() + 8, static_cast<uint32_t>(path.size() + 1));
    std::memcpy(r.data() + 12, path.data(), path.size());
    return r;
}

std::vector<uint8_t> ApduRecord(uint64_t handle, const std::vector<uint8_t>& apdu) {
    // Layout: u32 length of the rest, u32 code, u64 handle, u32 APDU length, then the APDU.
    // Example: a 4-byte APDU gives 24 bytes with a length field of 20.
    std::vector<uint8_t> r(20 + apdu.size(), 0);
    RelayPutU32(r.data(), static_cast<uint32_t>(r.size() - 4));
    RelayPutU32(r.data() + 4, SRV_SENDAPDU);
    RelayPutU64(r.data() + 8, handle);
    RelayPutU32(r.data() + 16, static_cast<uint32_t>(apdu.size()));
    if (!apdu.empty()) std::memcpy(r.data() + 20, apdu.data(), apdu.size());
    return r;
}

std::vector<uint8_t> HandleRecord(uint32_t code, uint64_t handle) {
    // Always 16 bytes: a length of 12, the code and the handle.
    std::vector<uint8_t> r(16, 0);
    RelayPutU32(r.data(), 12);
    RelayPutU32(r.data() + 4, code);
    RelayPutU64(r.data() + 8, handle);
    return r;
}

FakeService::FakeService(std::string relayName) : name_(std::move(relayName)) {}

FakeService::~FakeService() {
    // stop_ is set before Wake so that the woken loop sees it. Connections are closed only after
    // the join, once Serve no longer uses them.
    stop_ = true;
    server_.Wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : connections_) kv::plat::CloseConnection(fd);
    server_.Close();
}

bool FakeService::Create() {
    // Open to every client user (the client program may run as nobody).
    const std::string path = RelaySocketPath(name_);
    // Listens with 0660, then widens the mode to 0666; both steps must succeed.
    return server_.Listen(path, 0660) == 0 && chmod(path.c_str(), 0666) == 0;
}

void FakeService::Start() {
    // Call after Create. connections_ has no lock, so only Serve touches it until the destructor's
    // join.
    thread_ = std::thread([this] { Serve(); });
}

void FakeService::Script(std::deque<Reply> replies) {
    std::lock_guard<std::mutex> lock(lock_);
    // Replaces any entries not yet used.
    script_ = std::move(replies);
}

void FakeService::Serve() {
    kv::plat::LocalServer::Events ev;
    while (!stop_) {
        // The 100 ms wait means stop_ is checked at least that often.
        server_.Wait(100, connections_, &ev);
        for (int fd : ev.accepted) connections_.push_back(fd);
        for (int fd : ev.ready) {
            uint8_t rec[kRelayMappingSize] = {};
            bool truncated = false;
            int error = 0;
            // Time-out 0: ETIMEDOUT means nothing has arrived yet and the connection stays; 0 or
            // any other error means the peer is gone.
            const ssize_t got = kv::plat::ReceivePacket(fd, rec, sizeof rec, 0, &truncated, &error);
            if (got == 0 || (got < 0 && error != ETIMEDOUT)) {
                kv::plat::CloseConnection(fd);
                std::erase(connections_, fd);
                continue;
            }
            if (got < 0) continue;
            // Counts every record received, including ones answered Silent or HangUp.
            ++requests_;
            const uint32_t code = RelayGetU32(rec + 4);
            Reply reply = Reply::Proper;
            // Only APDU requests take script entries; other requests always get Proper.
            if (code == SRV_SENDAPDU) {
                std::lock_guard<std::mutex> lock(lock_);
                if (!script_.empty()) {
                    reply = script_.front();
                    script_.pop_front();
                }
            }
            if (reply == Reply::Silent) continue;
            if (reply == Reply::HangUp) {
                kv::plat::CloseConnection(fd);
                std::erase(connections_, fd);
                continue;
            }
            uint8_t out[64] = {};
            size_t n = 0;
            const uint8_t ok[4] = {0x00, 0x02, 0x90, 0x00};
            if (reply == Reply::Untouched) {
                // The echo is capped at the 64 bytes of out.
                std::memcpy(out, rec, std::min<size_t>(sizeof out, static_cast<size_t>(got)));
                n = std::min<size_t>(sizeof out, static_cast<size_t>(got));
            } else if (reply == Reply::WrongCode) {
                // An open-file answer with handle 0x1122, whatever the request was.
                n = RelayAnswer_WriteOpenFile(out, sizeof out, 0, 0x1122);
            } else if (reply == Reply::Oversized) {
                n = RelayAnswer_WriteSendApdu(out, sizeof out, 0, ok, 4);
                // Overwrites the answer's leading length field with 5000, far beyond the bytes
                // actually sent.
                RelayPutU32(out, 5000);
            } else if (code == SRV_OPENFILE) {
                n = RelayAnswer_WriteOpenFile(out, sizeof out, 0, 0x1122334455667788ull);
            } else if (code == SRV_SENDAPDU) {
                n = reply == Reply::Failed
                        ? RelayAnswer_WriteSendApdu(out, sizeof out, kRelayApduFailed, nullptr, 0)
                        : RelayAnswer_WriteSendApdu(out, sizeof out, 0, ok, 4);
            } else if (code == SRV_CLOSEDEVICE) {
                n = RelayAnswer_WriteCloseDevice(out, sizeof out, 0);
            } else if (code == SRV_CERTREFRESH) {
                // A certificate refresh is echoed back, capped at 64 bytes.
                n = static_cast<size_t>(std::min<ssize_t>(got, sizeof out));
                std::memcpy(out, rec, n);
            } else {
                n = RelayAnswer_WriteUnknown(out, sizeof out);
            }
            // The send result is ignored; a broken connection shows up on the next receive from
            // that descriptor.
            kv::plat::SendPacket(fd, out, n, 1000);
        }
    }
}

}  // namespace relay_test
