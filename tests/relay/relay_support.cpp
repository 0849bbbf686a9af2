#include "relay_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child.h"
#include "common/relay_record.h"
#include "platform/waits.h"
#include "run_names.h"

namespace relay_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

int MsSince(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

std::vector<char*> Argv(std::vector<std::string>& args) {
    std::vector<char*> v;
    for (auto& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Waits for the child; -1 after the time-out (the child is killed then).
int Reap(pid_t pid, int timeoutMs) {
    auto start = Clock::now();
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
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
    const std::string client = BuildDir() + "/bin/relay_client";
    const std::string lib = BuildDir() + "/lib/libTovren_Kalvio_LIB.so";
    const char* t = std::getenv("TMPDIR");
    const std::string tmp = t && *t ? t : "/tmp";
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0) _exit(1);
        _exit(access(client.c_str(), X_OK) == 0 && access(lib.c_str(), R_OK) == 0 &&
                      access(tmp.c_str(), X_OK) == 0
                  ? 0
                  : 1);
    }
    int status = Reap(pid, 5000);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool DropsToNobody() {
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
    static std::atomic<int> counter{0};
    return std::string("kvr") + tag + std::to_string(getpid() % 100000) + "_" +
           std::to_string(counter++);
}

std::string UniqueSerial(const char* tag) {
    static std::atomic<int> counter{0};
    return std::string("RL") + tag + std::to_string(getpid()) + "x" + std::to_string(counter++);
}

namespace {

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
        chmod(file.c_str(), 0600);
    }
};

// The runtime folder of the user nobody in this run (made on first use).
std::string NobodyRuntimeFolder() {
    static const std::string folder = [] {
        const std::string f = kv_test::RunFolder() + "/run-nobody";
        ::mkdir(f.c_str(), 0700);
        if (::chown(f.c_str(), kNobody, kNoGroup) != 0) return std::string();
        return f;
    }();
    return folder;
}

}  // namespace

std::string SettingsFile() {
    static PrivateSettings settings;
    return settings.file;
}

std::string ClientTokenDir(kv::sim::SimProcess& sim, const std::vector<std::string>& denied,
                           const std::vector<std::string>& allowed) {
    if (DropsToNobody()) {
        // nobody may list the tokens but not connect to their sockets (0600).
        // The token folder is the token's lock folder: its group, nobody's, may
        // write it, so that nobody may share the tokens' DeviceMutex with their
        // other users (the relay group are users of the tokens).
        chmod(sim.folder().c_str(), 0755);
        if (chown(sim.tokenDir().c_str(), static_cast<uid_t>(-1), kNoGroup) != 0) return "";
        chmod(sim.tokenDir().c_str(), 02775);
        for (const std::string& s : allowed) sim.control(s, "chmod cdrom 666");
        return sim.tokenDir();
    }
    const std::string view = sim.folder() + "/view";
    std::filesystem::create_directories(view);
    for (const std::string& s : allowed) {
        const std::string real = sim.tokenDir() + "/" + s;
        for (const char* suffix : {".dev", ".hid", ".cdrom"})
            std::filesystem::create_symlink(real + suffix, view + "/" + s + suffix);
    }
    for (const std::string& s : denied) {
        const std::string real = sim.tokenDir() + "/" + s;
        std::filesystem::create_symlink(real + ".dev", view + "/" + s + ".dev");
        std::filesystem::create_symlink(real + ".hid", view + "/" + s + ".hid");
        for (const char* suffix : {".cdrom", ".disk"}) {
            const std::string p = view + "/" + s + suffix;
            int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0);
            if (fd >= 0) ::close(fd);
            chmod(p.c_str(), 0);
        }
    }
    return view;
}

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
    if (pipe2(fds, O_CLOEXEC) != 0) return run;
    std::vector<char*> argv = Argv(args);
    std::vector<char*> envp = Argv(env);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        if (drop) {
            if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0)
                _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    ::close(fds[1]);
    auto start = Clock::now();
    char buf[4096];
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        int left = 30000 - MsSince(start);
        if (left <= 0 || poll(&p, 1, left) <= 0) break;
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        run.out.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    run.status = Reap(pid, 5000);
    std::istringstream in(run.out);
    for (std::string l; std::getline(in, l);) run.lines.push_back(l);
    return run;
}

Service::Service() {
    // Under the run's suffix: what a test leaves (a mapping kept for a tool
    // that still runs) goes when the test program ends.
    suffix_ = kv_test::RunSuffix() + "_" + UniqueName("p");
}

Service::~Service() {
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
    changes.insert(changes.end(), extraEnv.begin(), extraEnv.end());
    std::vector<std::string> env = kv_test::ChildEnv(changes);
    const std::string log = folder_ + "/service.log";
    const bool drop = DropsToNobody();
    std::vector<char*> argv = Argv(args);
    std::vector<char*> envp = Argv(env);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        if (drop) {
            // root with nobody's group as its relay group.
            gid_t g = kNoGroup;
            if (setgroups(1, &g) != 0 || setgid(kNoGroup) != 0) _exit(126);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid < 0) return "fork failed";
    pid_ = pid;
    if (!waitReady) return "";
    auto start = Clock::now();
    while (MsSince(start) < 10000) {
        if (Log().find("RelayWorker: serving") != std::string::npos) return "";
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return "service ended at start, status " + std::to_string(status) + ": " + Log();
        }
        usleep(2000);
    }
    return "service not ready: " + Log();
}

int Service::Stop(int* elapsedMs, int signal) {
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
    Reap(pid_, 10000);
    pid_ = -1;
}

int Service::WaitExit(int timeoutMs) {
    if (pid_ <= 0) return -1;
    int status = Reap(pid_, timeoutMs);
    pid_ = -1;
    return status;
}

std::string Service::Log() const {
    std::ifstream in(folder_ + "/service.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool RawClient::Open(const std::string& relayName) {
    using kv::plat::OpenResult;
    return kv::plat::NamedMutex::Open(RelayObjectName(relayName, RelayObject::Mutex), mutex_,
                                      kv::plat::kCallerUid, true) == OpenResult::Opened &&
           kv::plat::NamedEvent::Open(RelayObjectName(relayName, RelayObject::RecvEvent), recv_,
                                      kv::plat::kCallerUid, true) == OpenResult::Opened &&
           kv::plat::NamedEvent::Open(RelayObjectName(relayName, RelayObject::SendEvent), send_,
                                      kv::plat::kCallerUid, true) == OpenResult::Opened &&
           kv::plat::SharedMemory::Open(RelayObjectName(relayName, RelayObject::Mapping),
                                        kRelayMappingSize, map_, kv::plat::kCallerUid,
                                        true) == kv::plat::ShmResult::Ok;
}

bool RawClient::Exchange(const std::vector<uint8_t>& rec, std::vector<uint8_t>* answer,
                         uint32_t waitMs) {
    if (mutex_.Wait(waitMs) != kv::plat::WaitResult::Acquired) return false;
    std::memcpy(record(), rec.data(), std::min(rec.size(), kRelayMappingSize));
    send_.Reset();
    recv_.Set();
    bool ok = send_.Wait(waitMs) == kv::plat::WaitResult::Acquired;
    if (ok) {
        uint32_t len = RelayGetU32(record());
        size_t n = std::min<size_t>(size_t{len} + 4, kRelayMappingSize);
        answer->assign(record(), record() + n);
    }
    mutex_.Release();
    return ok;
}

std::vector<uint8_t> OpenRecord(const std::string& path) {
    std::vector<uint8_t> r(12 + path.size() + 1, 0);
    RelayPutU32(r.data(), static_cast<uint32_t>(r.size() - 4));
    RelayPutU32(r.data() + 4, SRV_OPENFILE);
    RelayPutU32(r.data() + 8, static_cast<uint32_t>(path.size() + 1));
    std::memcpy(r.data() + 12, path.data(), path.size());
    return r;
}

std::vector<uint8_t> ApduRecord(uint64_t handle, const std::vector<uint8_t>& apdu) {
    std::vector<uint8_t> r(20 + apdu.size(), 0);
    RelayPutU32(r.data(), static_cast<uint32_t>(r.size() - 4));
    RelayPutU32(r.data() + 4, SRV_SENDAPDU);
    RelayPutU64(r.data() + 8, handle);
    RelayPutU32(r.data() + 16, static_cast<uint32_t>(apdu.size()));
    if (!apdu.empty()) std::memcpy(r.data() + 20, apdu.data(), apdu.size());
    return r;
}

std::vector<uint8_t> HandleRecord(uint32_t code, uint64_t handle) {
    std::vector<uint8_t> r(16, 0);
    RelayPutU32(r.data(), 12);
    RelayPutU32(r.data() + 4, code);
    RelayPutU64(r.data() + 8, handle);
    return r;
}

FakeService::FakeService(std::string relayName) : name_(std::move(relayName)) {}

FakeService::~FakeService() {
    stop_ = true;
    if (recv_.valid()) recv_.Set();
    if (thread_.joinable()) thread_.join();
    if (holder_.joinable()) holder_.join();
    kv::plat::NamedMutex::Remove(RelayObjectName(name_, RelayObject::Mutex));
    kv::plat::NamedEvent::Remove(RelayObjectName(name_, RelayObject::RecvEvent));
    kv::plat::NamedEvent::Remove(RelayObjectName(name_, RelayObject::SendEvent));
    kv::plat::SharedMemory::Unlink(RelayObjectName(name_, RelayObject::Mapping));
}

bool FakeService::Create(int upTo, uint32_t owner) {
    using kv::plat::OpenResult;
    if (owner == 0xFFFFFFFFu) owner = ClientUid();
    if (upTo > 0 && kv::plat::NamedMutex::Create(RelayObjectName(name_, RelayObject::Mutex), 0600,
                                                 mutex_, owner) != OpenResult::Created)
        return false;
    if (upTo > 1 && kv::plat::NamedEvent::Create(RelayObjectName(name_, RelayObject::RecvEvent),
                                                 0600, recv_, false, owner) != OpenResult::Created)
        return false;
    if (upTo > 2 && kv::plat::NamedEvent::Create(RelayObjectName(name_, RelayObject::SendEvent),
                                                 0600, send_, false, owner) != OpenResult::Created)
        return false;
    if (upTo > 3 && kv::plat::SharedMemory::Create(RelayObjectName(name_, RelayObject::Mapping),
                                                   kRelayMappingSize, 0600, map_,
                                                   owner) != kv::plat::ShmResult::Ok)
        return false;
    return true;
}

void FakeService::Start() {
    thread_ = std::thread([this] { Serve(); });
}

void FakeService::Script(std::deque<Reply> replies) {
    std::lock_guard<std::mutex> lock(lock_);
    script_ = std::move(replies);
}

void FakeService::Serve() {
    while (!stop_) {
        if (recv_.Wait(100) != kv::plat::WaitResult::Acquired || stop_) continue;
        ++requests_;
        auto* rec = static_cast<uint8_t*>(map_.data());
        const uint32_t code = RelayGetU32(rec + 4);
        Reply reply = Reply::Proper;
        if (code == SRV_SENDAPDU) {
            std::lock_guard<std::mutex> lock(lock_);
            if (!script_.empty()) {
                reply = script_.front();
                script_.pop_front();
            }
        }
        if (reply == Reply::Silent) continue;
        if (reply == Reply::Untouched) {
            send_.Set();
            continue;
        }
        uint8_t out[64] = {};
        size_t n = 0;
        if (reply == Reply::WrongCode) {
            n = RelayAnswer_WriteOpenFile(out, sizeof out, 0, 0x1122);
        } else if (reply == Reply::Oversized) {
            const uint8_t ok[4] = {0x00, 0x02, 0x90, 0x00};
            n = RelayAnswer_WriteSendApdu(out, sizeof out, 0, ok, 4);
            RelayPutU32(out, 5000);
        } else if (code == SRV_OPENFILE) {
            n = RelayAnswer_WriteOpenFile(out, sizeof out, 0, 0x1122334455667788ull);
        } else if (code == SRV_SENDAPDU) {
            const uint8_t ok[4] = {0x00, 0x02, 0x90, 0x00};
            n = reply == Reply::Failed
                    ? RelayAnswer_WriteSendApdu(out, sizeof out, kRelayApduFailed, nullptr, 0)
                    : RelayAnswer_WriteSendApdu(out, sizeof out, 0, ok, 4);
        } else if (code == SRV_CLOSEDEVICE) {
            n = RelayAnswer_WriteCloseDevice(out, sizeof out, 0);
        } else if (code != SRV_CERTREFRESH) {
            n = RelayAnswer_WriteUnknown(out, sizeof out);
        }
        if (n) std::memcpy(rec, out, n);
        send_.Set();
        if (reply == Reply::HoldMutex) {
            if (holder_.joinable()) holder_.join();
            holder_ = std::thread([this] {
                kv::plat::NamedMutex m;
                if (kv::plat::NamedMutex::Open(RelayObjectName(name_, RelayObject::Mutex), m,
                                               ClientUid(), true) != kv::plat::OpenResult::Opened)
                    return;
                if (m.Wait(5000) != kv::plat::WaitResult::Acquired) return;
                for (int i = 0; i < 300 && !stop_; ++i) usleep(10000);
                m.Release();
            });
        }
    }
}

}  // namespace relay_test
