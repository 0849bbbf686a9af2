// A host of the SKF library that ends as argv[1] says, with the library
// still loaded and its threads where a host may leave them: the test
// (exit_test.cpp) checks that the process ends promptly with the host's own
// status. argv[2] names a token (its serial number); argv[3], for the modes
// that wait for the test, a file the test makes when the host is to go on.
// Lines on standard output tell what the calls answered.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "child.h"
#include "hung_wait.h"
#include "sim_process.h"
#include "skf_lib.h"

namespace {

skf_test::SkfLib* g_lib = nullptr;  // never unloaded unless the mode says so
DEVHANDLE g_second = nullptr;
std::atomic<bool> g_returned{false};
std::atomic<bool> g_holding{false};

void Say(const char* fmt, unsigned long value) {
    char line[128];
    const int n = std::snprintf(line, sizeof line, fmt, value);
    // write, not stdio: a line may come while exit() is flushing streams.
    if (n > 0) (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(n));
}

ULONG WaitOnce(const skf_test::SkfLib& lib, ULONG* kind) {
    char name[128];
    ULONG len = sizeof name;
    *kind = 99;
    return lib->SKF_WaitForDevEvent(name, &len, kind);
}

void* Waiter(void*) {
    ULONG kind = 0;
    const ULONG rc = WaitOnce(*g_lib, &kind);
    Say("waiter returned %#lx\n", rc);
    return nullptr;
}

// Ends the process from another thread while main waits inside the library.
void* Exiter(void*) {
    ::usleep(200 * 1000);
    std::exit(3);
}

void* LockWaiter(void* timeout) {
    const ULONG rc =
        (*g_lib)->SKF_LockDev(g_second, static_cast<ULONG>(reinterpret_cast<uintptr_t>(timeout)));
    Say("late return %#lx\n", rc);
    g_returned = true;
    return nullptr;
}

// Registered before the library is loaded, so it runs after the library's
// stop and the end of its static objects: the lock waiter returns meanwhile.
void AwaitLateReturn() {
    for (int i = 0; i < 500 && !g_returned; ++i) ::usleep(10 * 1000);
}

int Threads() { return skf_test::CountEntries("/proc/self/task"); }

// Lists the token by its serial number: 0 when it is listed.
int Listed(const skf_test::SkfLib& lib, const std::string& serial) {
    char list[512] = {};
    ULONG size = sizeof list;
    if (lib->SKF_EnumDev(TRUE, list, &size) != SAR_OK) return 1;
    for (const std::string& name : skf_test::SplitList(list, size))
        if (name == serial) return 0;
    return 1;
}

// In a child made by fork while a thread of the parent waits for a device
// event: the child's own listener serves its waits, goes with the unload
// (no thread is left running the unloaded code), and a new load works.
int ForkedChild(const std::string& serial) {
    ULONG kind = 0;
    if (Listed(*g_lib, serial) != 0) return 10;
    if ((*g_lib)->SKF_CancelWaitForDevEvent() != SAR_OK) return 11;
    if (WaitOnce(*g_lib, &kind) != SAR_OK || kind != 0) return 12;
    delete g_lib;
    g_lib = nullptr;
    if (Threads() != 1) return 13;
    skf_test::SkfLib again;
    if (!again.ok()) return 14;
    if (Listed(again, serial) != 0) return 15;
    if (again->SKF_CancelWaitForDevEvent() != SAR_OK) return 16;
    if (WaitOnce(again, &kind) != SAR_OK || kind != 0) return 17;
    return 0;
}

// Steers the simulated token (KVSOFT_TOKEN_DIR) as `kvtoken-sim ctl` does.
bool Control(const std::string& serial, const std::vector<std::string>& command) {
    std::vector<std::string> argv = {kv::sim::SimProcess::binaryPath(), "ctl", serial};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {"--dir", std::getenv("KVSOFT_TOKEN_DIR")});
    return kv_test::RunProgram(argv, {}, kv_test::HungMs(30000)).exit == 0;
}

// The listener is busy with a token when main returns: an arrival whose
// first answer comes only after 25 s (a token reached through HID only).
int ListenerBusy(const std::string& serial) {
    ULONG kind = 0;
    ULONG size = 0;
    if ((*g_lib)->SKF_EnumDev(TRUE, nullptr, &size) != SAR_OK) return 5;
    if (!Control(serial, {"remove"})) return 6;
    if (WaitOnce(*g_lib, &kind) != SAR_OK || kind != 2) return 7;
    if (!Control(serial, {"delay", "250"}) || !Control(serial, {"insert"})) return 8;
    ::usleep(1000 * 1000);
    return 0;
}

DEVHANDLE Connect(const std::string& serial) {
    std::string name = serial;
    DEVHANDLE h = nullptr;
    return (*g_lib)->SKF_ConnectDev(name.data(), &h) == SAR_OK ? h : nullptr;
}

// Takes the token's lock and keeps it, idle, outside every call.
void* IdleHolder(void* dev) {
    const ULONG rc = (*g_lib)->SKF_LockDev(dev, 0);
    Say("holder locked %#lx\n", rc);
    g_holding = true;
    for (;;) ::pause();
}

// Says "ready" and waits (at most a minute) until the test made the file go.
bool AwaitGo(const char* go) {
    Say("ready %lu\n", 1);
    for (int i = 0; i < 6000; ++i) {
        if (::access(go, F_OK) == 0) return true;
        ::usleep(10 * 1000);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const std::string mode = argv[1];
    const std::string serial = argv[2];
    if (mode == "lock-returns-during-exit") std::atexit(AwaitLateReturn);
    g_lib = new skf_test::SkfLib;
    if (!g_lib->ok()) return 2;
    pthread_t t;
    if (mode == "listener-busy") return ListenerBusy(serial);
    if (mode == "wait-return") {
        // A thread waits for a device event while main returns.
        pthread_create(&t, nullptr, Waiter, nullptr);
        ::usleep(200 * 1000);
        return 0;
    }
    if (mode == "wait-exit-other") {
        // Main waits for a device event while another thread calls exit.
        pthread_create(&t, nullptr, Exiter, nullptr);
        ULONG kind = 0;
        WaitOnce(*g_lib, &kind);
        return 1;
    }
    DEVHANDLE dev = Connect(serial);
    if (dev == nullptr) return 4;
    if (mode == "idle" || mode == "idle-thread-locked") {
        // The token open and idle after one call; main returns 37 once the
        // test says so (another process locks the token meanwhile), or once
        // a thread of the host's holds the token's lock outside every call.
        BYTE random[8];
        if ((*g_lib)->SKF_GenRandom(dev, random, sizeof random) != SAR_OK) return 5;
        if (mode == "idle") return argc == 4 && AwaitGo(argv[3]) ? 37 : 6;
        pthread_create(&t, nullptr, IdleHolder, dev);
        while (!g_holding) ::usleep(1000);
        return 37;
    }
    if (mode == "left-open") {
        // Everything a host may hold, left open, the token locked.
        HAPPLICATION app = nullptr;
        char appName[] = "REVA-Zuzivezudiz";
        if ((*g_lib)->SKF_OpenApplication(dev, appName, &app) != SAR_OK) return 5;
        BYTE key[16] = {1, 2, 3};
        HANDLE k = nullptr, hash = nullptr;
        if ((*g_lib)->SKF_SetSymmKey(dev, key, SGD_SM4_CBC, &k) != SAR_OK) return 6;
        if ((*g_lib)->SKF_DigestInit(dev, SGD_SM3, nullptr, nullptr, 0, &hash) != SAR_OK) return 7;
        if ((*g_lib)->SKF_LockDev(dev, 0) != SAR_OK) return 8;
        Say("left open %lu\n", 1);
        return 0;
    }
    if (mode == "lock-wait" || mode == "lock-returns-during-exit") {
        // A thread waits for the token's lock, which main holds: without
        // end, or until it gives up while the process is ending.
        g_second = Connect(serial);
        if (g_second == nullptr || (*g_lib)->SKF_LockDev(dev, 0) != SAR_OK) return 5;
        const uintptr_t timeout = mode == "lock-wait" ? 0xFFFFFFFFu : 700;
        pthread_create(&t, nullptr, LockWaiter, reinterpret_cast<void*>(timeout));
        ::usleep(200 * 1000);
        return 0;
    }
    if (mode == "fork-unload") {
        pthread_create(&t, nullptr, Waiter, nullptr);
        ::usleep(200 * 1000);
        const pid_t pid = kv_test::ForkWhenQuiet();
        if (pid < 0) return 5;
        if (pid == 0) ::_exit(ForkedChild(serial));
        int status = 0;
        if (kv_test::WaitPid(pid, &status) != pid) return 6;
        Say("child %lu\n", static_cast<unsigned long>(kv_test::ExitCode(status)));
        // The parent's listener still serves the parent's waiter.
        if ((*g_lib)->SKF_CancelWaitForDevEvent() != SAR_OK) return 7;
        pthread_join(t, nullptr);
        return kv_test::ExitCode(status);
    }
    return 2;
}
