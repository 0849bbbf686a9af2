// kv-p11-bench: C_SignInit + C_Sign throughput through the whole stack
// (PKCS #11 library, SKF library, device library, simulated token), split into
// the token's time (from its "stats" control command) and the host's, beside
// the transport floor: a bare AF_UNIX SOCK_SEQPACKET ping-pong between two
// processes with the round trips and packet sizes of one CD-ROM exchange.
//
//   taskset -c 0 build/bench/bin/kv-p11-bench [--iterations N] [--module PATH] [--syscalls]
//
// The token is a fresh personalised image (kvtoken-sim create --personalised)
// served from a private folder; the library is loaded by path. Beside the
// token's time per C_Sign ("stats") it shows that time's crypto and
// persistence parts ("timing") and the suite's own raw private-key operation
// (RSA-2048 with the CRT, SM2 signature) measured in the same run. With
// --syscalls it also counts this process's system calls per C_Sign by kind,
// with strace attached to the process for a separate loop of C_Signs.
#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE s_ = 0;
};

int Usage() {
    std::fprintf(stderr, "usage: kv-p11-bench [--iterations N] [--module PATH] [--syscalls]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = 1000;
    bool syscalls = false;
    const std::string own = OwnFolder();
    std::string module = own + "/../lib/libTovren_Kalvio_P11.so";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--iterations" && i + 1 < argc) {
            iterations = std::atoi(argv[++i]);
            if (iterations <= 0) return Usage();
        } else if (a == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else if (a == "--syscalls") {
            syscalls = true;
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

    std::printf("kv-p11-bench: %d x (C_SignInit + C_Sign) over 32-byte messages per mechanism\n",
                iterations);
    std::printf(
        "module %s, log folder %s\n", module.c_str(),
        std::getenv("KVSOFT_LOG_DIR") != nullptr ? std::getenv("KVSOFT_LOG_DIR") : "(none)");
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
