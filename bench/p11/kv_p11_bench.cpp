// kv-p11-bench: C_SignInit + C_Sign throughput through the whole stack
// (PKCS #11 library, SKF library, device library, simulated token), split into
// the token's time (from its "stats" control command) and the host's, beside
// the transport floor: a bare AF_UNIX SOCK_SEQPACKET ping-pong between two
// processes with the round trips and packet sizes of one CD-ROM exchange.
//
//   taskset -c 0 build/bench/bin/kv-p11-bench [--iterations N] [--module PATH]
//
// The token is a fresh personalised image (kvtoken-sim create --personalised)
// served from a private folder; the library is loaded by path.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/suite_settings.h"
#include "cryptoki.h"
#include "p11_vendor.h"
#include "token_sim/sim_process.h"

namespace {

constexpr const char* kSerial = "KVBENCH01";
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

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
    return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + key.size(), nullptr, 10);
}

// The transport floor: round trips shaped like one CD-ROM exchange of the
// device back end (data-out of a 5 + 40-byte command answered by a 5-byte
// status, data-in request answered by status, length and a 66-byte answer),
// `exchanges` times, between this process and a forked echo process.
// Seconds per exchange, or a negative number on failure.
double TransportFloor(int exchanges) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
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
    unsigned char dataOut[1 + 1 + 10 + 1 + 4 + 45] = {'O'}, dataIn[1 + 1 + 10 + 1 + 4] = {'I'}, reply[512];
    auto roundTrip = [&](const unsigned char* msg, std::size_t len) {
        return ::send(sv[0], msg, len, MSG_NOSIGNAL) == ssize_t(len) && ::recv(sv[0], reply, sizeof reply, 0) > 0;
    };
    bool ok = true;
    for (int i = 0; i < 200 && ok; ++i) ok = roundTrip(dataOut, sizeof dataOut) && roundTrip(dataIn, sizeof dataIn);
    const auto t0 = Clock::now();
    for (int i = 0; i < exchanges && ok; ++i)
        ok = roundTrip(dataOut, sizeof dataOut) && roundTrip(dataIn, sizeof dataIn);
    const auto t1 = Clock::now();
    ::close(sv[0]);
    ::waitpid(child, nullptr, 0);
    return ok ? Seconds(t0, t1) / exchanges : -1;
}

struct Result {
    bool ok = false;
    double perSecond = 0, exchangesPerSign = 0, tripsPerExchange = 0, tokenUsPerSign = 0, hostUsPerExchange = 0;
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
        if ((rv = f_->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s_)) != CKR_OK)
            return rv;
        const std::string pin = SuiteSettings_Get().factoryUserPin;
        return f_->C_Login(s_, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())), pin.size());
    }
    void Close() {
        f_->C_Logout(s_);
        f_->C_CloseSession(s_);
        f_->C_Finalize(nullptr);
    }

    // A signing pair (CKA_DECRYPT false) on the token.
    CK_RV Generate(CK_MECHANISM_TYPE mech, const char* label, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* pri) {
        CK_MECHANISM m{mech, nullptr, 0};
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ULONG bits = 2048;
        std::vector<CK_ATTRIBUTE> pubT{{CKA_TOKEN, &yes, 1}, {CKA_VERIFY, &yes, 1}};
        if (mech == CKM_RSA_PKCS_KEY_PAIR_GEN) pubT.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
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

    Result Run(const kv::sim::SimProcess& sim, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key, int iterations,
               CK_RV* rv) {
        Result r;
        for (int i = 0; i < 10; ++i)
            if ((*rv = SignOnce(mech, key)) != CKR_OK) return r;
        sim.control(kSerial, "stats reset");
        const auto t0 = Clock::now();
        for (int i = 0; i < iterations; ++i)
            if ((*rv = SignOnce(mech, key)) != CKR_OK) return r;
        const auto t1 = Clock::now();
        const std::string stats = sim.control(kSerial, "stats");
        const double wall = Seconds(t0, t1);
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

    CK_RV Destroy(CK_OBJECT_HANDLE pri) { return f_->C_DestroyObject(s_, pri); }

private:
    CK_FUNCTION_LIST* f_;
    CK_SESSION_HANDLE s_ = 0;
};

int Usage() {
    std::fprintf(stderr, "usage: kv-p11-bench [--iterations N] [--module PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int iterations = 1000;
    const std::string own = OwnFolder();
    std::string module = own + "/../lib/libTovren_Kalvio_P11.so";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--iterations" && i + 1 < argc) {
            iterations = std::atoi(argv[++i]);
            if (iterations <= 0) return Usage();
        } else if (a == "--module" && i + 1 < argc) {
            module = argv[++i];
        } else {
            return Usage();
        }
    }
    ::setenv("KVTOKEN_SIM", (own + "/kvtoken-sim").c_str(), 0);
    ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", ("p11bench" + std::to_string(::getpid())).c_str(), 0);

    kv::sim::SimProcess sim;
    const std::string create = "'" + kv::sim::SimProcess::binaryPath() + "' create '" + sim.imagePath(kSerial) +
                               "' --serial " + kSerial + " --mode one --personalised --force >/dev/null";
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
    auto getList = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (getList == nullptr || getList(&f) != CKR_OK || f == nullptr) {
        std::fprintf(stderr, "kv-p11-bench: no C_GetFunctionList in %s\n", module.c_str());
        return 1;
    }

    std::printf("kv-p11-bench: %d x (C_SignInit + C_Sign) over 32-byte messages per mechanism\n", iterations);
    std::printf("module %s, log folder %s\n", module.c_str(),
                std::getenv("KVSOFT_LOG_DIR") != nullptr ? std::getenv("KVSOFT_LOG_DIR") : "(none)");
    Bench bench(f);
    if (CK_RV rv = bench.Open(); rv != CKR_OK) {
        std::fprintf(stderr, "kv-p11-bench: opening the token failed: CKR 0x%08lX\n", rv);
        return 1;
    }
    const double floor = TransportFloor(std::max(iterations * 4, 5000));

    struct Case {
        const char* name;
        CK_MECHANISM_TYPE gen, sign;
        const char* label;
    } cases[] = {{"RSA-2048 CKM_SHA256_RSA_PKCS", CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_SHA256_RSA_PKCS, "bench-rsa"},
                 {"SM2 CKM_SM2_SM3_SIGN_VERIFY", CKM_SM2_KEY_PAIR_GEN, CKM_SM2_SM3_SIGN_VERIFY, "bench-sm2"}};
    std::printf("%-30s %10s %12s %9s %14s %16s %14s %8s\n", "mechanism", "signs/s", "exch/C_Sign", "rt/exch",
                "token us/sign", "host us/exchange", "floor us/exch", "ratio");
    int failed = 0;
    for (const Case& c : cases) {
        CK_OBJECT_HANDLE pub = 0, pri = 0;
        CK_RV rv = bench.Generate(c.gen, c.label, &pub, &pri);
        if (rv != CKR_OK) {
            std::printf("%-30s C_GenerateKeyPair: CKR 0x%08lX\n", c.name, rv);
            ++failed;
            continue;
        }
        const Result r = bench.Run(sim, c.sign, pri, iterations, &rv);
        if (!r.ok) {
            std::printf("%-30s C_SignInit/C_Sign: CKR 0x%08lX\n", c.name, rv);
            ++failed;
        } else {
            std::printf("%-30s %10.0f %12.2f %9.2f %14.1f %16.1f %14.1f %8.2f\n", c.name, r.perSecond,
                        r.exchangesPerSign, r.tripsPerExchange, r.tokenUsPerSign, r.hostUsPerExchange, floor * 1e6,
                        floor > 0 ? r.hostUsPerExchange / (floor * 1e6) : 0.0);
        }
        bench.Destroy(pri);
    }
    std::printf("transport floor: %.1f us per exchange (bare SOCK_SEQPACKET ping-pong between two processes, "
                "2 round trips per exchange)\n", floor * 1e6);
    std::printf("exch = token commands (APDUs), rt = interface round trips the token answered; host us/exchange =\n"
                "(wall time - token time) / token exchanges; ratio = host / floor\n");
    std::printf("targets (one CPU, taskset): >= 600 signs/s per mechanism, ratio <= 1.20\n");
    bench.Close();
    return failed == 0 ? 0 : 1;
}
