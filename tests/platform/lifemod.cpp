// A library with the suite's life rules (platform/library_life.h), loaded by
// the library-life tests: its calls are host calls, its stop reports what it
// found and frees its lasting objects when it may.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/library_life.h"

// Exported with hidden visibility around them, as the suite's libraries are:
// a library that exports C++ objects of its own can no longer be unloaded.
#define KV_LIFEMOD_EXPORT __attribute__((visibility("default")))

namespace {

void Report(const std::string& line) {
    const char* path = std::getenv("KV_LIFEMOD_REPORT");
    if (path == nullptr) return;
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Tells its end, so that the order in which FreeLasting destroys is seen.
struct Named {
    explicit Named(const char* n) : name(n) {}
    ~Named() { Report(std::string("freed ") + name); }
    std::string name;
};

kv::plat::Lasting<Named> g_first{"first"};

struct Waits {
    std::mutex lock;
    std::condition_variable cv;
    bool released = false;
};
Waits& W() {
    static kv::plat::Lasting<Waits> w;
    return *w;
}

// The library's own thread, which ends when asked unless told to linger.
struct Own {
    kv::plat::OwnThread thread;
    std::atomic<bool> stop{false};
    int lingerMs = 0;
};
Own* g_own = nullptr;

void Stop() {
    const bool free = kv::plat::CloseToHostCalls();
    bool ownEnded = true;
    if (free && g_own != nullptr) {
        g_own->stop = true;
        ownEnded = g_own->thread.Finish();
    }
    char line[64];
    std::snprintf(line, sizeof line, "stop ending=%d inside=%d own_ended=%d",
                  kv::plat::ProcessEnding() ? 1 : 0, kv::plat::HostCallsInside(), ownEnded ? 1 : 0);
    Report(line);
    if (!free || !ownEnded) return;
    delete g_own;
    g_own = nullptr;
    kv::plat::FreeLasting();
}

bool StartOwn(int lingerMs) {
    g_own = new Own;
    g_own->lingerMs = lingerMs;
    Own* own = g_own;
    return own->thread.Start([own] {
        while (!own->stop) ::usleep(1000);
        ::usleep(static_cast<useconds_t>(own->lingerMs) * 1000);
    });
}

// KV_LIFEMOD_OWN_AT_LOAD=MS: the library starts its own thread at its load
// (lingering MS ms once asked to end), as one that listens from its load on.
__attribute__((constructor)) void Start() {
    if (const char* ms = std::getenv("KV_LIFEMOD_OWN_AT_LOAD")) StartOwn(std::atoi(ms));
    kv::plat::RegisterStop(Stop);
}

}  // namespace

// 1 when admitted, 0 when the library was closed.
extern "C" KV_LIFEMOD_EXPORT int kv_lifemod_call() {
    kv::plat::HostCall call;
    if (!call) return 0;
    static kv::plat::Lasting<Named> made{"call"};
    return 1;
}

// Waits inside a host call until released (never, unless asked).
extern "C" KV_LIFEMOD_EXPORT int kv_lifemod_wait() {
    kv::plat::HostCall call;
    if (!call) return 0;
    Waits& w = W();
    std::unique_lock<std::mutex> g(w.lock);
    w.cv.wait(g, [&] { return w.released; });
    return 1;
}

// Stays inside a host call for ms milliseconds.
extern "C" KV_LIFEMOD_EXPORT int kv_lifemod_wait_ms(int ms) {
    kv::plat::HostCall call;
    if (!call) return 0;
    ::usleep(static_cast<useconds_t>(ms) * 1000);
    return 1;
}

// Starts the library's own thread; it ends lingerMs after being asked to.
extern "C" KV_LIFEMOD_EXPORT int kv_lifemod_start_own(int lingerMs) {
    kv::plat::HostCall call;
    if (!call || g_own != nullptr) return 0;
    return StartOwn(lingerMs) ? 1 : 0;
}
