// A host of the life-test library (lifemod.cpp): loads it, uses it as the
// mode says and ends. Standard output tells what the library's calls
// answered. Built twice: kv-lifemod-host loads the library with dlopen;
// kv-lifemod-host-linked is linked with it (KV_LIFEMOD_LINKED), so that the
// loader maps it at the program's start.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef KV_LIFEMOD_LINKED
extern "C" int kv_lifemod_call();
extern "C" int kv_lifemod_wait();
extern "C" int kv_lifemod_wait_ms(int ms);
extern "C" int kv_lifemod_start_own(int lingerMs);
#endif

namespace {

int (*g_call)() = nullptr;
int (*g_wait)() = nullptr;
int (*g_waitMs)(int) = nullptr;
int (*g_startOwn)(int) = nullptr;
void* g_lib = nullptr;
const char* g_path = nullptr;
// How long the unloading exit handler goes on after its dlclose: long enough
// for a thread left inside the library to run its code again.
int g_afterUnloadMs = 0;

// An exit handler that unloads the library, as a program's static object
// that owns it does, and says whether its code is still mapped.
void UnloadAtExit() {
    ::dlclose(g_lib);
    std::printf("mapped %d\n", ::dlopen(g_path, RTLD_NOW | RTLD_NOLOAD) != nullptr ? 1 : 0);
    std::fflush(stdout);
    ::usleep(static_cast<useconds_t>(g_afterUnloadMs) * 1000);
}

// Registered before the library is loaded, so it runs after the library's
// stop when the process ends.
void CallLate() { std::printf("late call %d\n", g_call()); }

void Nothing() {}

void* Waiter(void*) {
    g_wait();
    return nullptr;
}

void* BriefWaiter(void*) {
    g_waitMs(1000);
    return nullptr;
}

// Ends the process from another thread while main waits inside the library.
void* Exiter(void*) {
    ::usleep(200 * 1000);
    std::exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const char* mode = argv[1];
    if (std::strcmp(mode, "call-at-exit") == 0) std::atexit(CallLate);
    // Registered before the load: the library's stop runs first, then the
    // unload.
    const bool unloadAfterStop = std::strcmp(mode, "own-thread-lingers-then-unloaded") == 0 ||
                                 std::strcmp(mode, "inside-then-unloaded") == 0;
    if (unloadAfterStop) std::atexit(UnloadAtExit);
    // Exit handlers beyond the C library's first block of them (32), as a
    // host with many static objects has: the blocks after the first are
    // freed as exit() runs them, so only what the library keeps itself
    // stays reachable for a leak checker at the end.
    for (int i = 0; i < 40; ++i) std::atexit(Nothing);
    void* lib = ::dlopen(argv[2], RTLD_NOW);
    if (lib == nullptr) return 2;
#ifdef KV_LIFEMOD_LINKED
    g_call = &kv_lifemod_call;
    g_wait = &kv_lifemod_wait;
    g_waitMs = &kv_lifemod_wait_ms;
    g_startOwn = &kv_lifemod_start_own;
#else
    g_call = reinterpret_cast<int (*)()>(::dlsym(lib, "kv_lifemod_call"));
    g_wait = reinterpret_cast<int (*)()>(::dlsym(lib, "kv_lifemod_wait"));
    g_waitMs = reinterpret_cast<int (*)(int)>(::dlsym(lib, "kv_lifemod_wait_ms"));
    g_startOwn = reinterpret_cast<int (*)(int)>(::dlsym(lib, "kv_lifemod_start_own"));
#endif
    if (!g_call || !g_wait || !g_waitMs || !g_startOwn) return 2;
    g_lib = lib;
    g_path = argv[2];
    // Registered after the load and before the first call, as a program's
    // static object made between them that owns the library: its unload at
    // the process's end comes after the first call's mark of that end.
    if (std::strcmp(mode, "own-thread-unloaded-at-exit-before-call") == 0)
        std::atexit(UnloadAtExit);
    // Every mode calls the library once, but the one that leaves it uncalled.
    const bool uncalled = std::strcmp(mode, "exit-uncalled") == 0;
    if (!uncalled) std::printf("call %d\n", g_call());
    std::fflush(stdout);
    pthread_t t;
    if (std::strcmp(mode, "unload") == 0) {
        ::dlclose(lib);
    } else if (std::strcmp(mode, "exit") == 0 || std::strcmp(mode, "call-at-exit") == 0 ||
               uncalled) {
        // main returns with the library loaded
    } else if (std::strcmp(mode, "exit-inside") == 0) {
        pthread_create(&t, nullptr, Waiter, nullptr);
        ::usleep(200 * 1000);
    } else if (std::strcmp(mode, "exit-from-other-thread") == 0) {
        pthread_create(&t, nullptr, Exiter, nullptr);
        g_wait();
    } else if (std::strcmp(mode, "own-thread-unload") == 0) {
        g_startOwn(500);
        ::dlclose(lib);
    } else if (std::strcmp(mode, "own-thread-lingers-at-exit") == 0) {
        g_startOwn(60 * 1000);
    } else if (std::strcmp(mode, "own-thread-unloaded-at-exit") == 0) {
        // Registered after the load: the unload runs the stop, at the
        // process's end, with the thread still busy for a while.
        g_startOwn(3000);
        std::atexit(UnloadAtExit);
    } else if (std::strcmp(mode, "own-thread-unloaded-at-exit-before-call") == 0) {
        g_startOwn(3000);
    } else if (std::strcmp(mode, "own-thread-lingers-then-unloaded") == 0) {
        // The stop leaves the thread; it ends 1 s after the unload.
        g_startOwn(3000);
        g_afterUnloadMs = 2000;
    } else if (std::strcmp(mode, "inside-then-unloaded") == 0) {
        // The call returns 0.8 s into the process's end, after the unload.
        pthread_create(&t, nullptr, BriefWaiter, nullptr);
        ::usleep(200 * 1000);
        g_afterUnloadMs = 1500;
    } else {
        return 2;
    }
    return 0;
}
