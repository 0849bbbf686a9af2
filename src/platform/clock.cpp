#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kv::plat {
namespace {

std::atomic<uint32_t (*)()> g_tickSource{nullptr};
std::atomic<uint32_t> g_tickOffset{0};
std::atomic<LocalTime (*)()> g_localSource{nullptr};
std::atomic<WallTime (*)()> g_wallSource{nullptr};

// Process and thread ids are asked of the kernel once and kept: log lines
// carry them, and a line must not cost a system call for them. A child made
// by fork gets new ones: the fork handler forgets the kept values in the child
// (where only the forking thread lives on).
std::atomic<uint32_t> g_pid{0};
thread_local uint32_t t_tid = 0;

void ForgetIdsInChild() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
}

void WatchForks() {
    static const bool registered = pthread_atfork(nullptr, nullptr, &ForgetIdsInChild) == 0;
    (void)registered;
}

WallTime RealWallNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace

uint32_t TickCount() {
    if (auto fn = g_tickSource.load(std::memory_order_acquire)) return fn();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms =
        static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms) + g_tickOffset.load(std::memory_order_relaxed);
}

WallTime WallNow() {
    if (auto fn = g_wallSource.load(std::memory_order_acquire)) return fn();
    return RealWallNow();
}

LocalTime LocalNow() {
    if (auto fn = g_localSource.load(std::memory_order_acquire)) return fn();
    WallTime w = WallNow();
    time_t t = static_cast<time_t>(w.seconds);
    tm lt{};
    localtime_r(&t, &lt);
    LocalTime r{};
    r.year = lt.tm_year + 1900;
    r.month = lt.tm_mon + 1;
    r.day = lt.tm_mday;
    r.hour = lt.tm_hour;
    r.minute = lt.tm_min;
    r.second = lt.tm_sec;
    r.millisecond = w.millisecond;
    r.dayOfWeek = lt.tm_wday;
    return r;
}

void SleepMs(uint32_t ms) {
    if (ms == 0) {
        sched_yield();
        return;
    }
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

uint32_t ProcessId() {
    uint32_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        WatchForks();
        pid = static_cast<uint32_t>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

uint32_t ThreadId() {
    if (t_tid == 0) {
        WatchForks();
        t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    }
    return t_tid;
}
uint32_t UserId() { return static_cast<uint32_t>(geteuid()); }
uint32_t GroupId() { return static_cast<uint32_t>(getegid()); }
bool ProcessAlive(uint32_t pid) {
    if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
    // Another user's process answers EPERM: it runs all the same.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void SetTickSource(uint32_t (*fn)()) { g_tickSource.store(fn, std::memory_order_release); }
void SetTickOffset(uint32_t offset) { g_tickOffset.store(offset, std::memory_order_relaxed); }
void SetLocalTimeSource(LocalTime (*fn)()) { g_localSource.store(fn, std::memory_order_release); }
void SetWallTimeSource(WallTime (*fn)()) { g_wallSource.store(fn, std::memory_order_release); }

}  // namespace kv::plat
