// kv-p11-bench: C_SignInit + C_Sign throughput through the whole stack
// (PKCS #11 library, SKF library, device library, simulated token), split into
// the token's time (from its "stats" control command) and the host's, beside
// the transport floor: a bare AF_UNIX SOCK_SEQPACKET ping-pong between two
// processes with the round trips and packet sizes of one CD-ROM exchange.
//
//   taskset -c 0 build/bench/bin/kv-p11-bench [--iterations N] [--module PATH] [--syscalls]
//                                             [--pin-cache]
//   taskset -c 0 build/bench/bin/kv-p11-bench --processes 1,2,4,8 [--seconds S] [--pin-cache]
//
// The token is a fresh personalised image (kvtoken-sim create --personalised)
// served from a private folder; the library is loaded by path. Beside the
// token's time per C_Sign ("stats") it shows that time's crypto and
// persistence parts ("timing") and the suite's own raw private-key operation
// (RSA-2048 with the CRT, SM2 signature) measured in the same run. With
// --syscalls it also counts this process's system calls per C_Sign by kind,
// with strace attached to the process for a separate loop of C_Signs. With
// --pin-cache the user's LogPinMapping is there (made as the token service
// makes it), as whenever the service runs; without it there is none. Last
// it counts the token commands of a new session (C_OpenSession with its
// C_CloseSession) and of a login while its own session stays open.
//
// With --processes it measures instead several client processes on the one
// token: for each count N, N processes (this program again, each loading the
// library itself) sign with one RSA-2048 key for S seconds from one start;
// it prints their total C_Sign/s, the slowest process's share of the C_Signs,
// the longest single C_Sign and the share of the time the token was busy.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log_pin_mapping.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "common/suite_settings.h"
#include "cryptoki.h"
#include "p11_vendor.h"
#include "sim_process.h"

namespace {

constexpr const char* kSerial = "KVBENCH01";
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::string OwnFolder() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string p(buf, std::size_t(n));
    return p.substr(0, p.rfind('/'));
}

// A field "name=N" of a control reply.
uint64_t Field(const std::string& reply, const char* name) {
    const std::string key = std::string(" ") + name + "=";
    const std::size_t at = reply.find(key);
    return at == std::string::npos ? 0
                                   : std::strtoull(reply.c_str() + at + key.size(), nullptr, 10);
}

// The transport floor: round trips shaped like one CD-ROM exchange of the
// device back end (data-out of a 5 + 40-byte command answered by a 5-byte
// status, data-in request answered by status, length and a 66-byte answer)
// between this process and a forked echo process. Measured in slices between
// the slices of C_Signs, so that both see the same load on a shared machine.
class TransportFloor {
public:
    TransportFloor() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
        child_ = ::fork();
        if (child_ < 0) return;
        if (child_ == 0) {
            ::close(sv[0]);
            unsigned char in[65536], out[512] = {0};
            for (;;) {
                const ssize_t n = ::recv(sv[1], in, sizeof in, 0);
                if (n <= 0) ::_exit(0);
                const std::size_t len = in[0] == 'O' ? 5 : 5 + 1 + 66;
                if (::send(sv[1], out, len, MSG_NOSIGNAL) != ssize_t(len)) ::_exit(1);
            }
        }
        ::close(sv[1]);
        fd_ = sv[0];
        Exchanges(200);  // warm-up
    }
    ~TransportFloor() {
        if (fd_ >= 0) ::close(fd_);
        if (child_ > 0) ::waitpid(child_, nullptr, 0);
    }
    TransportFloor(const TransportFloor&) = delete;
    TransportFloor& operator=(const TransportFloor&) = delete;

    // Times `exchanges` exchanges; adds them to the totals. False on failure.
    bool Measure(int exchanges) {
        const auto t0 = Clock::now();
        if (!Exchanges(exchanges)) return false;
        seconds_ += Seconds(t0, Clock::now());
        count_ += exchanges;
        return true;
    }
    void Reset() { seconds_ = 0, count_ = 0; }
    // Seconds per exchange over what was measured since the last reset.
    double PerExchange() const { return count_ > 0 ? seconds_ / count_ : -1; }

private:
    bool Exchanges(int n) {
        if (fd_ < 0) return false;
        unsigned char dataOut[1 + 1 + 10 + 1 + 4 + 45] = {'O'}, dataIn[1 + 1 + 10 + 1 + 4] = {'I'},
                                                   reply[512];
        auto roundTrip = [&](const unsigned char* msg, std::size_t len) {
            return ::send(fd_, msg, len, MSG_NOSIGNAL) == ssize_t(len) &&
                   ::recv(fd_, reply, sizeof reply, 0) > 0;
        };
        for (int i = 0; i < n; ++i)
            if (!roundTrip(dataOut, sizeof dataOut) || !roundTrip(dataIn, sizeof dataIn))
                return false;
        return true;
    }

    int fd_ = -1;
    pid_t child_ = -1;
    double seconds_ = 0;
    long count_ = 0;
};

// The suite's own raw private-key operation: RSA-2048 private with the CRT
// (soft_RSA_PrivateDecrypt) or an SM2 signature of a digest (SM2_Sign), in
// this process, timed in slices between the slices of C_Signs like the floor.
class RawPrivateOp {
public:
    explicit RawPrivateOp(bool rsa) : rsa_(rsa) {
        ok_ = rsa ? RSA_GenerateKey(2048, &rsaPub_, &rsaPriv_) == 0
                  : SM2_GenKey(&sm2Priv_, &sm2Pub_) == 0;
        if (ok_) Measure(5);  // warm-up
        seconds_ = 0, count_ = 0;
    }
    ~RawPrivateOp() {
        std::memset(&rsaPriv_, 0, sizeof rsaPriv_);
        std::memset(&sm2Priv_, 0, sizeof sm2Priv_);
    }
    RawPrivateOp(const RawPrivateOp&) = delete;
    RawPrivateOp& operator=(const RawPrivateOp&) = delete;

    // Times `ops` operations; adds them to the totals and returns their
    // seconds (negative on failure).
    double Measure(int ops) {
        if (!ok_) return -1;
        std::uint8_t in[256] = {0, 1, 2, 3}, out[256], e[32] = {7, 7, 7}, sig[64];
        std::uint32_t len = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < ops && ok_; ++i) {
            in[255] = e[31] = std::uint8_t(count_ + i);
            ok_ = rsa_ ? soft_RSA_PrivateDecrypt(out, &len, in, sizeof in, &rsaPriv_) == 0
                       : SM2_Sign(&sm2Priv_, e, sig, &len) == 0;
        }
        const double spent = Seconds(t0, Clock::now());
        seconds_ += spent;
        count_ += ops;
        return ok_ ? spent : -1;
    }
    // Microseconds per operation over what was measured (every operation
    // counted, as the token's time counts every C_Sign).
    double PerOpUs() const { return ok_ && count_ > 0 ? seconds_ * 1e6 / count_ : -1; }

private:
    bool rsa_, ok_ = false;
    RsaPublicKey rsaPub_{};
    RsaPrivateKey rsaPriv_{};
    Sm2PrivateKey sm2Priv_{};
    Sm2PublicKey sm2Pub_{};
    double seconds_ = 0;
    long count_ = 0;
};

// strace's summary table ("% time seconds usecs/call calls errors syscall"):
// calls and errors by system call.
struct SyscallCount {
    std::string name;
    uint64_t calls = 0, errors = 0;
};
std::vector<SyscallCount> ParseStraceSummary(const std::string& path) {
    std::vector<SyscallCount> out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string x; words >> x;) w.push_back(x);
        if (w.size() < 5 || w[0].find_first_not_of("0123456789.") != std::string::npos) continue;
        if (w.back() == "total") continue;
        SyscallCount c;
        c.name = w.back();
        c.calls = std::strtoull(w[3].c_str(), nullptr, 10);
        if (w.size() >= 6) c.errors = std::strtoull(w[4].c_str(), nullptr, 10);
        out.push_back(c);
    }
    std::sort(out.begin(), out.end(),
              [](const SyscallCount& a, const SyscallCount& b) { return a.calls > b.calls; });
    return out;
}

// True once a tracer is attached to this process.
bool Traced() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("TracerPid:", 0) == 0) return std::atoi(line.c_str() + 10) != 0;
    return false;
}

struct Result {
    bool ok = false;
    double perSecond = 0, exchangesPerSign = 0, tripsPerExchange = 0, tokenUsPerSign = 0,
           hostUsPerExchange = 0;
    double cryptoUsPerSign = 0, persistUsPerSign = 0;
    double floorUsPerExchange = 0, rawOpUs = 0, rawLoopUs = 0;
};

class Bench {
public:
    explicit Bench(CK_FUNCTION_LIST* f) : f_(f) {}

    CK_RV Open() {
        CK_RV rv = f_->C_Initialize(nullptr);
        if (rv != CKR_OK) return rv;
        CK_SLOT_ID slots[8];
        CK_ULONG n = 8;
        if ((rv = f_->C_GetSlotList(CK_TRUE, slots, &n)) != CKR_OK) return rv;
        if (n == 0) return CKR_TOKEN_NOT_PRESENT;
        if ((rv = f_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                    &s_)) != CKR_OK)
            return rv;
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        return f_->C_Login(s_, CKU_USER,
                           reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                           pin.size());
    }
    void Close() {
        f_->C_Logout(s_);
        f_->C_CloseSession(s_);
        f_->C_Finalize(nullptr);
    }

    // A signing pair (CKA_DECRYPT false) on the token.
    CK_RV Generate(CK_MECHANISM_TYPE mech, const char* label, CK_OBJECT_HANDLE* pub,
                   CK_OBJECT_HANDLE* pri) {
        CK_MECHANISM m{mech, nullptr, 0};
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ULONG bits = 2048;
        std::vector<CK_ATTRIBUTE> pubT{{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}};
        if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN)
            pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &yes, 1},
                               {CKA_SIGN, &yes, 1},
                               {CKA_DECRYPT, &no, 1},
                               {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
        return f_->C_GenerateKeyPair(s_, &m, pubT.data(), pubT.size(), priT, 5, pub, pri);
    }

    CK_RV SignOnce(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
        CK_MECHANISM m{mech, nullptr, 0};
        CK_BYTE msg[32];
        for (int i = 0; i < 32; ++i) msg[i] = CK_BYTE(i * 7 + 1);
        CK_BYTE sig[512];
        CK_ULONG len = sizeof sig;
        CK_RV rv = f_->C_SignInit(s_, &m, key);
        if (rv == CKR_OK) rv = f_->C_Sign(s_, msg, sizeof msg, sig, &len);
        return rv;
    }

    // `iterations` C_Signs in ten slices, each after a slice of the transport
    // floor of about as many exchanges and a slice of raw private-key
    // operations back to back (one per five C_Signs); and one raw operation
    // after every fifth C_Sign (its time is not the C_Signs'), which finds
    // the processor's caches as the token's own operation does, after the
    // host's work.
    Result Run(const kv::sim::SimProcess& sim, TransportFloor& floor, bool rsa,
               CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, int iterations, CK_RV* rv) {
        Result r;
        for (int i = 0; i < 10; ++i)
            if ((*rv = SignOnce(mech, key)) != CKR_OK) return r;
        sim.control(kSerial, "stats reset");
        sim.control(kSerial, "timing reset");
        floor.Reset();
        RawPrivateOp raw(rsa), loop(rsa);
        constexpr int kSlices = 10;
        double wall = 0;
        for (int slice = 0; slice < kSlices; ++slice) {
            const int n = iterations / kSlices + (slice < iterations % kSlices ? 1 : 0);
            if (!floor.Measure(n * 29) || loop.Measure(std::max(1, n / 5)) < 0) return r;
            double rawSeconds = 0;
            const auto t0 = Clock::now();
            for (int i = 0; i < n; ++i) {
                if ((*rv = SignOnce(mech, key)) != CKR_OK) return r;
                if (i % 5 == 4) {
                    const double spent = raw.Measure(1);
                    if (spent < 0) return r;
                    rawSeconds += spent;
                }
            }
            wall += Seconds(t0, Clock::now()) - rawSeconds;
        }
        r.floorUsPerExchange = floor.PerExchange() * 1e6;
        r.rawOpUs = raw.PerOpUs();
        r.rawLoopUs = loop.PerOpUs();
        const std::string stats = sim.control(kSerial, "stats");
        const std::string timing = sim.control(kSerial, "timing");
        r.cryptoUsPerSign = double(Field(timing, "crypto_ns")) * 1e-3 / iterations;
        r.persistUsPerSign = double(Field(timing, "persist_ns")) * 1e-3 / iterations;
        const double commands = double(Field(stats, "commands"));
        const double token = double(Field(stats, "busy_ns")) * 1e-9;
        r.ok = commands > 0;
        r.perSecond = iterations / wall;
        r.exchangesPerSign = commands / iterations;
        r.tripsPerExchange = commands > 0 ? double(Field(stats, "requests")) / commands : 0;
        r.tokenUsPerSign = token * 1e6 / iterations;
        r.hostUsPerExchange = commands > 0 ? (wall - token) * 1e6 / commands : 0;
        return r;
    }

    // This process's system calls per C_Sign, counted by strace attached to
    // it for `iterations` more C_Signs. Empty when strace is missing or fails.
    std::vector<SyscallCount> CountSyscalls(CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key,
                                            int iterations) {
        const std::string out = "/tmp/kv-p11-bench-strace-" + std::to_string(::getpid());
        const pid_t self = ::getpid();
        const pid_t tracer = ::fork();
        if (tracer < 0) return {};
        if (tracer == 0) {
            const std::string pid = std::to_string(self);
            ::execlp("strace", "strace", "-f", "-c", "-qq", "-o", out.c_str(), "-p", pid.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !Traced(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::vector<SyscallCount> counts;
        bool ok = Traced();
        for (int i = 0; i < iterations && ok; ++i) ok = SignOnce(mech, key) == CKR_OK;
        ::kill(tracer, SIGINT);
        int status = 0;
        ::waitpid(tracer, &status, 0);
        if (ok) counts = ParseStraceSummary(out);
        std::remove(out.c_str());
        return counts;
    }

    CK_RV Destroy(CK_OBJECT_HANDLE pri) { return f_->C_DestroyObject(s_, pri); }

    // Token commands per C_OpenSession (with its C_CloseSession) and per
    // C_Login (after a C_Logout) while the bench's own session stays open,
    // as a long-running client's does; `rounds` of each. False on a failure.
    bool CountSessionCommands(const kv::sim::SimProcess& sim, int rounds, double* perOpen,
                              double* perLogin) {
        CK_SESSION_INFO info{};
        if (f_->C_GetSessionInfo(s_, &info) != CKR_OK) return false;
        sim.control(kSerial, "stats reset");
        for (int i = 0; i < rounds; ++i) {
            CK_SESSION_HANDLE s = 0;
            if (f_->C_OpenSession(info.slotID, CKF_SERIAL_SESSION, nullptr, nullptr, &s) !=
                    CKR_OK ||
                f_->C_CloseSession(s) != CKR_OK)
                return false;
        }
        *perOpen = double(Field(sim.control(kSerial, "stats"), "commands")) / rounds;
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        auto* p = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data()));
        double login = 0;
        for (int i = 0; i < rounds; ++i) {
            if (f_->C_Logout(s_) != CKR_OK) return false;
            sim.control(kSerial, "stats reset");
            if (f_->C_Login(s_, CKU_USER, p, pin.size()) != CKR_OK) return false;
            login += double(Field(sim.control(kSerial, "stats"), "commands"));
        }
        *perLogin = login / rounds;
        return true;
    }

    // The private key with this label, or 0.
    CK_OBJECT_HANDLE FindPrivateKey(const char* label) {
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_LABEL, const_cast<char*>(label), std::strlen(label)}};
        CK_OBJECT_HANDLE h = 0;
        CK_ULONG n = 0;
        if (f_->C_FindObjectsInit(s_, t, 2) != CKR_OK) return 0;
        if (f_->C_FindObjects(s_, &h, 1, &n) != CKR_OK) n = 0;
        f_->C_FindObjectsFinal(s_);
        return n == 1 ? h : 0;
    }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE s_ = 0;
};

// ---- several client processes on one token ----

constexpr const char* kProcessesLabel = "bench-rsa-processes";

// What a client process reports after its run.
struct ClientTally {
    uint64_t signs = 0;
    int64_t endNs = 0;     // steady clock at its last C_Sign's end
    double longestUs = 0;  // its longest single C_SignInit + C_Sign
    int64_t cpuNs = 0;     // its processor time in the window
    CK_RV rv = CKR_OK;     // the first failure, if any
};

int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

int64_t ProcessCpuNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Processor time of another process (user + system, from /proc), in ns.
int64_t OtherProcessCpuNs(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
        if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
    }
    return int64_t(utime + stime) * (1'000'000'000 / ::sysconf(_SC_CLK_TCK));
}

bool WriteAll(int fd, const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
        const ssize_t w = ::write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w, n -= std::size_t(w);
    }
    return true;
}

// Reads exactly n bytes, waiting at most timeoutMs for each part.
bool ReadAll(int fd, void* p, std::size_t n, int timeoutMs) {
    char* c = static_cast<char*>(p);
    while (n > 0) {
        pollfd pf{fd, POLLIN, 0};
        const int pr = ::poll(&pf, 1, timeoutMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        const ssize_t r = ::read(fd, c, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        c += r, n -= std::size_t(r);
    }
    return true;
}

// A client process (`--client FD MODULE`): its own library instance and
// session; signs with the shared key from the start time the parent sends
// until the deadline, then reports its tally on FD.
int RunClient(int fd, const std::string& module) {
    ClientTally tally;
    void* lib = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto getList = lib == nullptr ? nullptr
                                  : reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(
                                        ::dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK || f == nullptr) {
        std::fprintf(stderr, "kv-p11-bench client: %s\n", lib ? "no C_GetFunctionList" : dlerror());
        return 1;
    }
    Bench bench(f);
    tally.rv = bench.Open();
    const CK_OBJECT_HANDLE key = tally.rv == CKR_OK ? bench.FindPrivateKey(kProcessesLabel) : 0;
    if (tally.rv == CKR_OK && key == 0) tally.rv = CKR_KEY_HANDLE_INVALID;
    for (int i = 0; i < 5 && tally.rv == CKR_OK; ++i)
        tally.rv = bench.SignOnce(CKM_SHA256_RSA_PKCS, key);
    // Ready (or failed); then the window [start, deadline).
    const char ready = tally.rv == CKR_OK ? 'R' : 'F';
    int64_t window[2] = {0, 0};
    if (!WriteAll(fd, &ready, 1) || !ReadAll(fd, window, sizeof window, 120000)) return 1;
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(window[0])));
    const int64_t cpu0 = ProcessCpuNs();
    while (tally.rv == CKR_OK) {
        const int64_t t0 = SteadyNs();
        if (t0 >= window[1]) break;
        tally.rv = bench.SignOnce(CKM_SHA256_RSA_PKCS, key);
        const int64_t t1 = SteadyNs();
        if (tally.rv != CKR_OK) break;
        ++tally.signs;
        tally.endNs = t1;
        tally.longestUs = std::max(tally.longestUs, double(t1 - t0) * 1e-3);
    }
    tally.cpuNs = ProcessCpuNs() - cpu0;
    const bool sent = WriteAll(fd, &tally, sizeof tally);
    bench.Close();
    return sent && tally.rv == CKR_OK ? 0 : 1;
}

struct ProcessesRow {
    int processes = 0;
    double total = 0, slowestShare = 0, longestMs = 0, tokenBusy = 0;
    double commandsPerSign = 0, hostCpuUs = 0, tokenCpuUs = 0;
    uint64_t fewest = 0, most = 0;
    CK_RV rv = CKR_OK;
    bool ok = false;
};

// N client processes signing together for `seconds`.
ProcessesRow RunProcesses(const kv::sim::SimProcess& sim, const std::string& module, int count,
                          double seconds) {
    ProcessesRow row;
    row.processes = count;
    struct Child {
        pid_t pid = -1;
        int fd = -1;
        ClientTally tally;
    };
    std::vector<Child> children(static_cast<std::size_t>(count));
    const std::string self = OwnFolder() + "/kv-p11-bench";
    bool ok = true;
    for (Child& c : children) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
            ok = false;
            break;
        }
        ::fcntl(sv[0], F_SETFD, FD_CLOEXEC);
        c.pid = ::fork();
        if (c.pid == 0) {
            ::close(sv[0]);
            const std::string fd = std::to_string(sv[1]);
            ::execl(self.c_str(), self.c_str(), "--client", fd.c_str(), module.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(sv[1]);
        c.fd = sv[0];
        if (c.pid < 0) {
            ok = false;
            break;
        }
    }
    for (Child& c : children) {
        char ready = 0;
        if (ok && (!ReadAll(c.fd, &ready, 1, 120000) || ready != 'R')) ok = false;
    }
    int64_t window[2] = {0, 0}, simCpu0 = 0;
    if (ok) {
        sim.control(kSerial, "stats reset");
        simCpu0 = OtherProcessCpuNs(sim.pid());
        // A common start a little ahead, so that every process begins at once.
        window[0] = SteadyNs() + 20'000'000;
        window[1] = window[0] + int64_t(seconds * 1e9);
    }
    for (Child& c : children)
        if (c.fd >= 0 && !WriteAll(c.fd, window, sizeof window)) ok = false;
    for (Child& c : children) {
        if (c.fd < 0) continue;
        if (ok && !ReadAll(c.fd, &c.tally, sizeof c.tally, int(seconds * 1000) + 120000))
            ok = false;
        ::close(c.fd);
    }
    for (Child& c : children) {
        int status = 0;
        if (c.pid > 0) ::waitpid(c.pid, &status, 0);
        if (c.tally.rv != CKR_OK && row.rv == CKR_OK) row.rv = c.tally.rv;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    if (!ok || row.rv != CKR_OK) return row;
    const int64_t simCpu = OtherProcessCpuNs(sim.pid()) - simCpu0;
    const std::string stats = sim.control(kSerial, "stats");
    uint64_t sum = 0;
    int64_t hostCpu = 0;
    int64_t end = window[0];
    row.fewest = children[0].tally.signs;
    for (const Child& c : children) {
        sum += c.tally.signs;
        end = std::max(end, c.tally.endNs);
        row.fewest = std::min(row.fewest, c.tally.signs);
        row.most = std::max(row.most, c.tally.signs);
        row.longestMs = std::max(row.longestMs, c.tally.longestUs * 1e-3);
        hostCpu += c.tally.cpuNs;
    }
    const double wall = double(end - window[0]) * 1e-9;
    row.ok = sum > 0 && wall > 0;
    row.total = row.ok ? double(sum) / wall : 0;
    row.slowestShare = sum > 0 ? double(row.fewest) / double(sum) : 0;
    row.tokenBusy = wall > 0 ? double(Field(stats, "busy_ns")) * 1e-9 / wall : 0;
    if (sum > 0) {
        row.commandsPerSign = double(Field(stats, "commands")) / double(sum);
        row.hostCpuUs = double(hostCpu) * 1e-3 / double(sum);
        row.tokenCpuUs = double(simCpu) * 1e-3 / double(sum);
    }
    return row;
}

// The --processes table; 0 when every count ran.
int ProcessesMode(const kv::sim::SimProcess& sim, CK_FUNCTION_LIST* f, const std::string& module,
                  const std::vector<int>& counts, double seconds) {
    {
        Bench setup(f);
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        CK_RV rv = setup.Open();
        if (rv == CKR_OK)
            rv = setup.Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, kProcessesLabel, &pub, &pri);
        setup.Close();  // the clients alone use the token
        if (rv != CKR_OK) {
            std::fprintf(stderr, "kv-p11-bench: the RSA-2048 signing pair: CKR 0x%08lX\n", rv);
            return 1;
        }
    }
    std::printf(
        "kv-p11-bench: N client processes on one token, each C_SignInit + C_Sign (RSA-2048, "
        "CKM_SHA256_RSA_PKCS,\n32-byte messages) with one key for %.1f s from one start\n",
        seconds);
    std::printf("%9s %13s %6s %9s %11s %10s %10s %9s %12s\n", "processes", "total signs/s", "x one",
                "slowest", "fewest/most", "longest ms", "token busy", "exch/sign", "cpu us/sign");
    double one = 0;
    int failed = 0;
    for (int n : counts) {
        const ProcessesRow r = RunProcesses(sim, module, n, seconds);
        if (!r.ok) {
            std::printf("%9d failed (CKR 0x%08lX)\n", n, r.rv);
            ++failed;
            continue;
        }
        if (n == 1) one = r.total;
        char ratio[16] = "-";
        if (one > 0) std::snprintf(ratio, sizeof ratio, "%.2f", r.total / one);
        char spread[48];
        std::snprintf(spread, sizeof spread, "%" PRIu64 "/%" PRIu64, r.fewest, r.most);
        char cpu[32];
        std::snprintf(cpu, sizeof cpu, "%.0f + %.0f", r.hostCpuUs, r.tokenCpuUs);
        std::printf("%9d %13.0f %6s %8.1f%% %11s %10.1f %9.0f%% %9.2f %12s\n", n, r.total, ratio,
                    r.slowestShare * 100, spread, r.longestMs, r.tokenBusy * 100, r.commandsPerSign,
                    cpu);
        std::fflush(stdout);
    }
    std::printf(
        "x one = total / the total of one process alone; slowest %% = the C_Signs of the process "
        "with fewest\nin the total; longest = the longest single C_SignInit + C_Sign of any "
        "process; token busy = the\ntoken's time answering (its \"stats\") in the wall time; "
        "exch = token commands; cpu = processor time of the\nclients + of the simulated token "
        "per C_Sign\n");
    std::printf(
        "targets: 4 processes >= 0.8 x one; slowest >= 15 %% of the total (N <= 4); longest <= "
        "100 ms\n");
    return failed == 0 ? 0 : 1;
}

// "1,2,4,8" -> {1, 2, 4, 8}; empty when malformed.
std::vector<int> ParseCounts(const std::string& text) {
    std::vector<int> out;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        const long n = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n < 1 || n > 64) return {};
        out.push_back(int(n));
    }
    return out;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: kv-p11-bench [--iterations N] [--module PATH] [--syscalls] "
                 "[--pin-cache]\n"
                 "       kv-p11-bench --processes N[,N...] [--seconds S] [--module PATH] "
                 "[--pin-cache]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--client")
        return RunClient(std::atoi(argv[2]), argv[3]);
    int iterations = 1000;
    bool syscalls = false;
    bool pinCache = false;
    std::vector<int> processes;
    double seconds = 3;
    const std::string own = OwnFolder();
    std::string module = own + "/../lib/libTovren_Kalvio_P11.so";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--processes" && i + 1 < argc) {
            processes = ParseCounts(argv[++i]);
            if (processes.empty()) return Usage();
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
            if (!(seconds > 0 && seconds <= 600)) return Usage();
        } else if (a == "--iterations" && i + 1 < argc) {
            iterations = std::atoi(argv[++i]);
            if (iterations <= 0) return Usage();
        } else if (a == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else if (a == "--syscalls") {
            syscalls = true;
        } else if (a == "--pin-cache") {
            pinCache = true;
        } else {
            return Usage();
        }
    }
    ::setenv("KVTOKEN_SIM", (own + "/kvtoken-sim").c_str(), 0);
    ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", ("p11bench" + std::to_string(::getpid())).c_str(), 0);

    kv::sim::SimProcess sim;
    const std::string create = "'" + kv::sim::SimProcess::binaryPath() + "' create '" +
                               sim.imagePath(kSerial) + "' --serial " + kSerial +
                               " --mode one --personalised --force >/dev/null";
    if (std::system(create.c_str()) != 0) {
        std::fprintf(stderr, "kv-p11-bench: the personalised token could not be made\n");
        return 1;
    }
    if (std::string e = sim.serve({kSerial}); !e.empty()) {
        std::fprintf(stderr, "kv-p11-bench: the simulated token is not served: %s\n", e.c_str());
        return 1;
    }
    sim.exportTokenDir();
    // The PIN cache's mapping as the service makes it (under the private name
    // suffix above), kept until the end.
    kv::plat::SharedMemory mapping;
    if (pinCache && LogPinMapping_Create(mapping, 1) != kv::plat::ShmResult::Ok) {
        std::fprintf(stderr, "kv-p11-bench: the PIN cache's mapping could not be made\n");
        return 1;
    }
    struct RemovedAtEnd {
        bool made;
        ~RemovedAtEnd() {
            if (made) LogPinMapping_Remove();
        }
    } removeMapping{pinCache};

    void* lib = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "kv-p11-bench: %s\n", ::dlerror());
        return 1;
    }
    auto getList =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK || f == nullptr) {
        std::fprintf(stderr, "kv-p11-bench: no C_GetFunctionList in %s\n", module.c_str());
        return 1;
    }

    if (!processes.empty()) return ProcessesMode(sim, f, module, processes, seconds);

    std::printf("kv-p11-bench: %d x (C_SignInit + C_Sign) over 32-byte messages per mechanism\n",
                iterations);
    std::printf(
        "module %s, log folder %s\n", module.c_str(),
        std::getenv("KVSOFT_LOG_DIR") != nullptr ? std::getenv("KVSOFT_LOG_DIR") : "(none)");
    std::printf("PIN-cache mapping: %s\n",
                pinCache ? "present (--pin-cache, as with the service running)"
                         : "absent (as without the service)");
    Bench bench(f);
    if (CK_RV rv = bench.Open(); rv != CKR_OK) {
        std::fprintf(stderr, "kv-p11-bench: opening the token failed: CKR 0x%08lX\n", rv);
        return 1;
    }
    TransportFloor floor;

    struct Case {
        const char* name;
        CK_MECHANISM_TYPE gen, sign;
        const char* label;
        bool rsa;
        Result r;
        std::vector<SyscallCount> calls;
    } cases[] = {{"RSA-2048 CKM_SHA256_RSA_PKCS", CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256_RSA_PKCS,
                  "bench-rsa", true},
                 {"SM2 CKM_SM2_SM3_SIGN_VERIFY", CKM_SM2_KEY_PAIR_GEN, CKM_SM2_SM3_SIGN_VERIFY,
                  "bench-sm2", false}};
    std::printf("%-30s %10s %12s %9s %14s %16s %14s %8s\n", "mechanism", "signs/s", "exch/C_Sign",
                "rt/exch", "token us/sign", "host us/exchange", "floor us/exch", "ratio");
    int failed = 0;
    for (Case& c : cases) {
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        CK_RV rv = bench.Generate(c.gen, c.label, &pub, &pri);
        if (rv != CKR_OK) {
            std::printf("%-30s C_GenerateKeyPair: CKR 0x%08lX\n", c.name, rv);
            ++failed;
            continue;
        }
        c.r = bench.Run(sim, floor, c.rsa, c.sign, pri, iterations, &rv);
        if (!c.r.ok) {
            std::printf("%-30s C_SignInit/C_Sign: CKR 0x%08lX\n", c.name, rv);
            ++failed;
        } else {
            const Result& r = c.r;
            std::printf(
                "%-30s %10.0f %12.2f %9.2f %14.1f %16.1f %14.1f %8.2f\n", c.name, r.perSecond,
                r.exchangesPerSign, r.tripsPerExchange, r.tokenUsPerSign, r.hostUsPerExchange,
                r.floorUsPerExchange,
                r.floorUsPerExchange > 0 ? r.hostUsPerExchange / r.floorUsPerExchange : 0.0);
            if (syscalls) c.calls = bench.CountSyscalls(c.sign, pri, std::min(iterations, 200));
        }
        bench.Destroy(pri);
    }
    // The cost of a new session and of a login for a process that keeps its
    // own session open, with one RSA pair on the token.
    {
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        double perOpen = 0, perLogin = 0;
        if (bench.Generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "bench-sessions", &pub, &pri) == CKR_OK &&
            bench.CountSessionCommands(sim, 20, &perOpen, &perLogin))
            std::printf(
                "token commands with a session kept open and one RSA pair on the token: %.1f per "
                "C_OpenSession + C_CloseSession, %.1f per C_Login\n",
                perOpen, perLogin);
        else
            ++failed;
        if (pri != 0) bench.Destroy(pri);
    }
    std::printf(
        "transport floor: bare SOCK_SEQPACKET ping-pong between two processes, 2 round trips per "
        "exchange,\n"
        "measured in ten slices between the slices of each mechanism's C_Signs\n");
    std::printf(
        "exch = token commands (APDUs), rt = interface round trips the token answered; host "
        "us/exchange =\n"
        "(wall time - token time) / token exchanges; ratio = host / floor\n");
    std::printf(
        "targets (one CPU, taskset): ratio <= 1.30; token time <= 1.50 x the raw private-key "
        "operation (below)\n");

    std::printf(
        "\ntoken time per C_Sign and the raw private-key operation of the same run (us):\n");
    std::printf("%-30s %8s %8s %8s %8s %8s %10s %8s %10s\n", "mechanism", "token", "crypto",
                "persist", "other", "raw op", "token/raw", "raw loop", "token/loop");
    for (const Case& c : cases) {
        if (!c.r.ok) continue;
        const Result& r = c.r;
        std::printf("%-30s %8.1f %8.1f %8.1f %8.1f %8.1f %10.2f %8.1f %10.2f\n", c.name,
                    r.tokenUsPerSign, r.cryptoUsPerSign, r.persistUsPerSign,
                    r.tokenUsPerSign - r.cryptoUsPerSign - r.persistUsPerSign, r.rawOpUs,
                    r.rawOpUs > 0 ? r.tokenUsPerSign / r.rawOpUs : 0.0, r.rawLoopUs,
                    r.rawLoopUs > 0 ? r.tokenUsPerSign / r.rawLoopUs : 0.0);
    }
    std::printf(
        "raw op = RSA-2048 private with the CRT (soft_RSA_PrivateDecrypt) / SM2 signature of a "
        "digest\n"
        "(SM2_Sign) in this process: one after every fifth C_Sign of the loop (caches as the host "
        "left\n"
        "them, like the token's); raw loop = the same back to back between the slices (caches "
        "warm)\n");
    if (syscalls) {
        std::printf(
            "\nthis process's system calls per C_Sign (strace -f -c attached for up to 200 more "
            "C_Signs):\n");
        for (const Case& c : cases) {
            if (!c.r.ok) continue;
            if (c.calls.empty()) {
                std::printf("%-30s (strace missing or failed)\n", c.name);
                continue;
            }
            const double n = std::min(iterations, 200);
            uint64_t total = 0;
            for (const SyscallCount& k : c.calls) total += k.calls;
            const double transport =
                2.0 * 2.0 * c.r.exchangesPerSign;  // send + receive per round trip
            std::printf(
                "%-30s total %.1f (transport %.0f: send and receive of 2 round trips per "
                "exchange)\n",
                c.name, total / n, transport);
            for (const SyscallCount& k : c.calls) {
                std::printf("    %-18s %8.2f", k.name.c_str(), k.calls / n);
                if (k.errors != 0) std::printf("  (%.2f failed)", k.errors / n);
                std::printf("\n");
            }
        }
    }
    bench.Close();
    return failed == 0 ? 0 : 1;
}
