// kv-devlib-exit-host: an application of the device library that ends
// without undoing what it did, for the tests of the library's stop
// (library_exit_test.cpp).
//
//   kv-devlib-exit-host MODE LIBRARY [GOFILE]
//
// Loads LIBRARY by file name, calls InitEnv ($KV_EXIT_RELAY, else none),
// opens the first token of $KVSOFT_TOKEN_DIR and starts a hash on it, and
// writes "ready <token path>". Then, by MODE:
//   open         main returns;
//   inside       once GOFILE exists, a thread asks the token for random
//                bytes ("calling"), and main returns while it waits (the
//                test delays the token's answer or holds its DeviceMutex);
//   inside-exit  the same call on main's thread, while another thread ends
//                the process with exit(3);
//   late         main returns; an exit handler registered before the load
//                then calls every entry ("late NAME 0xCODE" each);
//   unload       the library is unloaded with the token and the hash open
//                ("unloaded fds BEFORE AFTER": this process's descriptors
//                before the load and after the unload), loaded again and a
//                token opened ("reloaded"); main returns once GOFILE exists.
// "exiting" as main returns. Status 2 when the token could not be used.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/face/api.h"

namespace {

UkFunctionList* g_table = nullptr;
UkFn_GetFunctionList g_getList = nullptr;
UkFn_SettleAbandoned g_settle = nullptr;
UkTokenContext* g_token = nullptr;
std::atomic<bool> g_calling{false};

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int Descriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d) != nullptr) ++n;
        ::closedir(d);
    }
    return n;
}

void WaitForFile(const char* path) {
    while (::access(path, F_OK) != 0) ::usleep(10 * 1000);  // the test's cap ends a hang
}

DWORD CallInside() {
    g_calling = true;
    Say("calling");
    BYTE random[16];
    return g_table->GenRandom(g_token, random, sizeof random);
}

void* Caller(void*) {
    CallInside();
    return nullptr;
}

void* Exiter(void*) {
    while (!g_calling) ::usleep(1000);
    ::usleep(300 * 1000);
    std::exit(3);
}

// Every argument zero (null pointers, 0 values).
template <class... A>
DWORD CallWithZeros(DWORD (*entry)(A...)) {
    return entry(A{}...);
}

void Late(const char* name, DWORD rc) {
    std::printf("late %s 0x%08x\n", name, static_cast<unsigned>(rc));
}

// Runs after the library's stop: the exit handlers of the libraries loaded
// later run first.
void CallEverythingLate() {
#define UK_CALL_LATE(name, params) Late(#name, CallWithZeros(g_table->name));
    UK_ENTRIES(UK_CALL_LATE)
#undef UK_CALL_LATE
    UkFunctionList* list = nullptr;
    Late("ukGetFunctionList", g_getList(&list));
    Late("ukSettleAbandoned", g_settle(nullptr));
    std::fflush(stdout);
}

// Loads the library, binds it, calls InitEnv, opens the first token and
// starts a hash on it: the library, or nullptr.
void* LoadAndOpen(const char* file, std::string* path) {
    void* lib = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    g_getList = reinterpret_cast<UkFn_GetFunctionList>(::dlsym(lib, "ukGetFunctionList"));
    g_settle = reinterpret_cast<UkFn_SettleAbandoned>(::dlsym(lib, "ukSettleAbandoned"));
    if (g_getList == nullptr || g_settle == nullptr || g_getList(&g_table) != 0) return nullptr;
    g_table->InitEnv(std::getenv("KV_EXIT_RELAY") ? std::getenv("KV_EXIT_RELAY") : "");
    std::vector<char> paths(kUkPathSlot * kUkMaxTokens);
    DWORD count = kUkMaxTokens;
    if (g_table->EnumToken(paths.data(), &count) != 0 || count == 0) return nullptr;
    *path = paths.data();
    CHashObject* hash = nullptr;
    if (g_table->OpenToken(paths.data(), &g_token) != 0 ||
        g_table->HashInit(g_token, 15, &hash) != 0)  // SM3
        return nullptr;
    return lib;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string mode = argv[1];
    const char* go = argc > 3 ? argv[3] : nullptr;
    if ((mode == "inside" || mode == "inside-exit" || mode == "unload") && go == nullptr) return 2;
    if (mode == "late") std::atexit(CallEverythingLate);
    const int before = Descriptors();
    std::string path;
    void* lib = LoadAndOpen(argv[2], &path);
    if (lib == nullptr) return 2;
    Say("ready " + path);

    pthread_t thread;
    if (mode == "inside") {
        WaitForFile(go);
        if (pthread_create(&thread, nullptr, Caller, nullptr) != 0) return 2;
        while (!g_calling) ::usleep(1000);
        ::usleep(200 * 1000);  // well inside by now
    } else if (mode == "inside-exit") {
        WaitForFile(go);
        if (pthread_create(&thread, nullptr, Exiter, nullptr) != 0) return 2;
        CallInside();
        Say("returned");  // never: the process ends first
    } else if (mode == "unload") {
        if (::dlclose(lib) != 0) return 2;
        Say("unloaded fds " + std::to_string(before) + " " + std::to_string(Descriptors()));
        // Loaded again, it starts afresh (and is left loaded, a token open).
        if (LoadAndOpen(argv[2], &path) == nullptr) return 2;
        Say("reloaded");
        WaitForFile(go);
    } else if (mode != "open" && mode != "late") {
        return 2;
    }
    Say("exiting");
    return 0;
}
