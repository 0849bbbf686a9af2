// A host that leaves the provider as a real one may at its end: loads it,
// uses it as the mode says and ends, mostly without unloading it.
//
//   kv-csp-exit-host MODE PROVIDER [CONTAINER]
//
// Standard output tells what the calls answered. Modes that wait for a
// prompt find it up through the scripted dialog helper's "<script>.up" file
// (KV_DIALOG_SCRIPT, dialog_script.cpp).
#include <dirent.h>
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/host/csp_host.h"
#include "child.h"
#include "hung_wait.h"
#include "locked_elsewhere.h"
#include "skf_api.h"

namespace {

using kv::csphost::Host;

constexpr CSP_ALG_ID kSha1 = 0x8004;
constexpr CSP_ALG_ID kSm3 = 0x800F;
constexpr CSP_ALG_ID kSm2Sign = 0x3E00;
// Well below the 2 s a stop gives a thread of its own at the process's end.
constexpr long long kChildMs = 1500;

Host* g_host = nullptr;  // never destroyed: its destructor would unload
std::string g_container = "ExitHost";

const kv::csphost::Entries& Cp() { return g_host->cp(); }

bool Load(const char* file) {
    const std::string why = g_host->Load(file);
    if (!why.empty()) std::printf("load: %s\n", why.c_str());
    return why.empty();
}

HCRYPTPROV Verify() {
    HCRYPTPROV h = 0;
    return Cp().AcquireContext(&h, nullptr, CRYPT_VERIFYCONTEXT, g_host->vtable()) ? h : 0;
}

// A container made on the token (the PIN from the dialog script); 0 when not.
HCRYPTPROV NewContainer() {
    HCRYPTPROV h = 0;
    return Cp().AcquireContext(&h, g_container.c_str(), CRYPT_NEWKEYSET, g_host->vtable()) ? h : 0;
}

// Contexts, hashes and a session key left open, as a host that forgets to
// release them leaves them.
bool LeaveObjects(bool container) {
    HCRYPTPROV released = Verify();
    if (released == 0 || !Cp().ReleaseContext(released, 0)) return false;
    if (Verify() == 0) return false;
    if (!container) return true;
    // Hashes run on the token.
    const HCRYPTPROV c = NewContainer();
    HCRYPTHASH sha1 = 0, sm3 = 0;
    const std::uint8_t data[3] = {'a', 'b', 'c'};
    return c != 0 && Cp().CreateHash(c, kSha1, 0, 0, &sha1) && Cp().HashData(c, sha1, data, 3, 0) &&
           Cp().CreateHash(c, kSm3, 0, 0, &sm3);
}

// Waits (at most a minute) until "<script><suffix>" exists: ".up" once the
// scripted helper shows its prompt, ".go" when the test says so.
bool ScriptFile(const char* suffix) {
    const char* script = std::getenv("KV_DIALOG_SCRIPT");
    if (script == nullptr) return false;
    const std::string file = std::string(script) + suffix;
    for (int i = 0; i < 6000; ++i) {
        if (::access(file.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool PromptUp() { return ScriptFile(".up"); }

// A line for the test, written at once.
void Say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

void Detach(void (*fn)()) { std::thread(fn).detach(); }

bool Sign(HCRYPTPROV h, HCRYPTHASH x) {
    std::uint8_t sig[64];
    CSP_DWORD n = sizeof sig;
    return Cp().SignHash(h, x, AT_SIGNATURE, nullptr, 0, sig, &n) != 0;
}

// What a child made by fork checks while a thread of its parent is inside
// the provider: its own context on the parent's container answers, under
// lock A and on the token, and the parent's context is unknown there. 0 or
// the number of the check that failed.
int ChildChecks(HCRYPTPROV parents) {
    HCRYPTPROV h = 0;
    if (!Cp().AcquireContext(&h, g_container.c_str(), 0, g_host->vtable())) return 11;
    char name[128] = {};
    CSP_DWORD n = sizeof name;
    if (!Cp().GetProvParam(h, PP_CONTAINER, reinterpret_cast<std::uint8_t*>(name), &n, 0) ||
        g_container != name)
        return 12;
    std::uint8_t r[16];
    if (!Cp().GenRandom(h, sizeof r, r)) return 13;
    errno = 0;
    if (Cp().GenRandom(parents, sizeof r, r) || errno != static_cast<int>(NTE_BAD_UID)) return 14;
    if (!Cp().ReleaseContext(h, 0)) return 15;
    return 0;
}

// Children made one after another, each while the parent's thread is inside
// the provider; each must end within a cap that only a hung child reaches
// (it is then killed). The child ends with _exit once its checks are done:
// no leak check of its own runs there, since what it holds of its parent's
// (the libraries' records of the parent's objects, which a child forgets
// and never frees) is no leak of its own; its status is only its checks'.
int ForkChildren(HCRYPTPROV parents, int count) {
    for (int child = 0; child < count; ++child) {
        const pid_t parent = ::getpid();
        const pid_t pid = kv_test::ForkWhenQuiet();
        if (pid == 0) {
            // A hung child does not outlive its parent.
            if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(10);
            ::_exit(ChildChecks(parents));
        }
        if (pid < 0) return 1;
        int status = 0;
        const int code = kv_test::WaitPid(pid, &status, kv_test::HungMs(30000)) == pid
                             ? kv_test::ExitCode(status)
                             : -1;
        std::printf("child %d: %d\n", child, code);
        std::fflush(stdout);
        if (code != 0) return 1;
    }
    std::printf("children %d\n", count);
    return 0;
}

int OpenDescriptors() {
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) ++n;
    ::closedir(d);
    return n;
}

// The provider loaded, a context on the container left open after one call
// on the token, and unloaded, three times, while the host keeps the SKF
// library loaded itself (the provider's SKF, found beside it): each unload
// leaves nothing of its load behind, counted in open descriptors after the
// first (which made the container). The last unload comes while another
// process holds the token's lock (skf_lock_helper, locked_elsewhere.h); that
// process lets go only after the unload, and its next call works.
int ReloadBesideSkf(const std::string& provider) {
    const std::string skfFile =
        provider.substr(0, provider.rfind('/') + 1) + "libTovren_Kalvio_RIRUV.so";
    void* skf = ::dlopen(skfFile.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (skf == nullptr) return 2;
    const HCRYPTPROV made = NewContainer();
    std::uint8_t r[16];
    if (made == 0 || !Cp().GenRandom(made, sizeof r, r)) return 1;
    g_host->Unload();
    std::printf("descriptors %d", OpenDescriptors());
    int holder = -1;
    for (int round = 1; round <= 3; ++round) {
        if (!Load(provider.c_str())) return 2;
        HCRYPTPROV h = 0;
        if (!Cp().AcquireContext(&h, g_container.c_str(), 0, g_host->vtable()) ||
            !Cp().GenRandom(h, sizeof r, r))
            return 1;
        if (round < 3) {
            g_host->Unload();
        } else {
            char names[256] = {};
            ULONG size = sizeof names;
            const auto enumDev = reinterpret_cast<PFN_SKF_EnumDev>(::dlsym(skf, "SKF_EnumDev"));
            if (enumDev == nullptr || enumDev(TRUE, names, &size) != SAR_OK) return 1;
            skf_test::LockedElsewhere other;
            const std::string locked = other.Lock(names);
            if (!locked.empty()) {
                std::printf("\nnot locked: %s\n", locked.c_str());
                return 1;
            }
            g_host->Unload();
            holder = other.Release();
        }
        std::printf(" %d", OpenDescriptors());
    }
    std::printf("\nholder %d\n", holder);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    if (argc > 3) g_container = argv[3];
    g_host = new Host;
    if (!Load(argv[2])) return 2;
    if (mode == "reload-beside-skf") return ReloadBesideSkf(argv[2]);

    if (mode == "verify-left" || mode == "container-left") {
        const bool ok = LeaveObjects(mode == "container-left");
        std::printf("left %d\n", ok ? 1 : 0);
        return ok ? 0 : 1;
    }
    if (mode == "prompt-exit") {
        // One thread on the PIN prompt, holding lock A; another waiting for
        // lock A; main returns.
        Detach([] { NewContainer(); });
        if (!PromptUp()) return 1;
        Detach([] { Verify(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Say("returning");
        return 7;
    }
    if (mode == "exchange-exit") {
        // With the SKF library bound, a thread waits for the token's answer
        // (held back by the simulator once "<script>.go" exists) when main
        // returns.
        if (Verify() == 0) return 1;
        Say("bound");
        if (!ScriptFile(".go")) return 1;
        Detach([] { NewContainer(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Say("returning");
        return 7;
    }
    if (mode == "prompt-exit-other-thread") {
        // main on the prompt; another thread ends the process.
        Detach([] {
            if (PromptUp()) std::exit(5);
        });
        NewContainer();
        return 1;
    }
    if (mode == "busy-exit") {
        // Threads calling as fast as they can while main returns.
        static std::atomic<int> calls{0};
        for (int i = 0; i < 4; ++i)
            Detach([] {
                for (;;) {
                    HCRYPTPROV h = Verify();
                    std::uint8_t r[16];
                    CSP_DWORD n = 4;
                    std::uint8_t v[4];
                    Cp().GenRandom(h, sizeof r, r);
                    Cp().GetProvParam(h, PP_VERSION, v, &n, 0);
                    Cp().ReleaseContext(h, 0);
                    ++calls;
                }
            });
        while (calls.load() < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    if (mode == "unload-reload") {
        // Objects left open at each unload; the second load starts afresh.
        const std::string base = g_container;
        for (int round = 0; round < 2; ++round) {
            if (round > 0 && !Load(argv[2])) return 2;
            g_container = base + std::to_string(round);
            if (!LeaveObjects(true)) return 1;
            g_host->Unload();
        }
        std::printf("reloaded\n");
        return 0;
    }
    if (mode == "fork-signing" || mode == "fork-prompt") {
        // A container with a signature key (the PIN from the dialog script)
        // and a hash to sign. With "fork-signing" a thread signs in a loop
        // (the PIN from the PIN cache), mostly inside lock A; with
        // "fork-prompt" its second signature asks for the PIN, and it waits
        // on that prompt (which nobody answers) holding lock A.
        static HCRYPTPROV h = 0;
        static HCRYPTHASH x = 0;
        static std::atomic<int> signatures{0};
        static std::atomic<bool> stop{false}, ended{false};  // ended: by a failure
        HCRYPTKEY k = 0;
        const std::uint8_t data[3] = {'a', 'b', 'c'};
        h = NewContainer();
        if (h == 0 || !Cp().GenKey(h, kSm2Sign, 0, &k) || !Cp().CreateHash(h, kSm3, 0, 0, &x) ||
            !Cp().HashData(h, x, data, sizeof data, 0))
            return 1;
        std::thread signer([] {
            while (!stop) {
                if (!Sign(h, x)) {
                    ended = true;  // a signature failed
                    return;
                }
                ++signatures;
            }
        });
        const bool prompt = mode == "fork-prompt";
        bool ready = prompt && PromptUp();
        while (!prompt && !ready && !ended) {
            ready = signatures >= 2;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int rc = ready && !ended ? ForkChildren(h, prompt ? 1 : 3) : 1;
        stop = true;
        if (prompt) {
            signer.detach();  // on the prompt until the host has ended
            return rc;
        }
        signer.join();
        std::printf("signed %d%s\n", signatures.load(), ended ? ", then failed" : "");
        return ended ? 1 : rc;
    }
    if (mode == "fork") {
        // Children made while the removal watcher runs: one uses the
        // provider and ends with it loaded; one unloads it, loads it again
        // and ends with it loaded. Neither waits for the parent's watcher.
        if (Verify() == 0) return 1;
        for (int child = 0; child < 2; ++child) {
            const auto start = std::chrono::steady_clock::now();
            const pid_t pid = ::fork();
            if (pid == 0) {
                if (Verify() == 0) ::_exit(11);
                if (child == 1) {
                    g_host->Unload();
                    if (!Load(argv[2]) || Verify() == 0) ::_exit(12);
                }
                std::exit(0);
            }
            int status = 0;
            if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 1;
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count();
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::printf("child %d: %d in %lld ms\n", child, code, ms);
            if (code != 0 || ms > kChildMs) return 1;
        }
        return 0;
    }
    return 2;
}
