// A host of the life-test library (lifemod.cpp): loads it, uses it as the
// mode says and ends. Standard output tells what the library's calls
// answered.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int (*g_call)() = nullptr;
int (*g_wait)() = nullptr;
int (*g_startOwn)(int) = nullptr;

// Registered before the library is loaded, so it runs after the library's
// stop when the process ends.
void CallLate() { std::printf("late call %d\n", g_call()); }

void Nothing() {}

void* Waiter(void*) {
    g_wait();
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
    // Exit handlers beyond the C library's first block of them (32), as a
    // host with many static objects has: the blocks after the first are
    // freed as exit() runs them, so only what the library keeps itself
    // stays reachable for a leak checker at the end.
    for (int i = 0; i < 40; ++i) std::atexit(Nothing);
    void* lib = ::dlopen(argv[2], RTLD_NOW);
    if (lib == nullptr) return 2;
    g_call = reinterpret_cast<int (*)()>(::dlsym(lib, "kv_lifemod_call"));
    g_wait = reinterpret_cast<int (*)()>(::dlsym(lib, "kv_lifemod_wait"));
    g_startOwn = reinterpret_cast<int (*)(int)>(::dlsym(lib, "kv_lifemod_start_own"));
    if (!g_call || !g_wait || !g_startOwn) return 2;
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
    } else {
        return 2;
    }
    return 0;
}
