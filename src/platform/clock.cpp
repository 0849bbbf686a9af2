#include "platform/clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/eintr.h"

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

// Set in a child made by fork (and in its own children): see LocalNow.
std::atomic<bool> g_forkChild{false};

void InChild() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
    g_forkChild.store(true, std::memory_order_relaxed);
}

// ---- Local time in a child made by fork ----
//
// The C library converts a time to local time under a lock of its own (the
// time-zone lock, which gmtime_r and mktime take too) and does not make that
// lock anew in a child made by fork: a child forked while any thread of its
// parent held it would wait for ever at its first conversion. So a child
// never converts with the C library: it adds the UTC offset in force at that
// moment to the time, by arithmetic. The offsets are its parent's: a process
// that converts with the C library notes, from what its conversions give,
// the UTC offset of now and of the coming months with the moments it
// changes (daylight saving time), and notes afresh when a conversion
// disagrees with the note or the note is a week old. The note is looked up
// by the day, and each change found to the second; a change that is undone
// within the same day is missed. Past the note's end (a child of a parent
// that converted nothing for more than a year) the last offset holds. At the
// load the offset of that moment alone is noted, so that a child of a parent
// that converted nothing yet still has the offset then in force; the
// parent's first conversion notes the months ahead.

constexpr int64_t kDaySeconds = 86400;
constexpr int64_t kNoteDays = 400;
constexpr int64_t kNoteRenewSeconds = 7 * kDaySeconds;
constexpr int kNoteSpans = 16;

struct OffsetNote {
    int64_t takenAt;  // spans[0] starts here
    bool ahead;       // the coming months noted, not only takenAt's offset
    int count;        // spans used, at least 1
    struct Span {
        int64_t from;  // UTC seconds
        long offset;   // seconds east of UTC, from `from` to the next span
    } spans[kNoteSpans];
};

// A new note is written into the one not published: a child forked while it
// is written finds the last whole note. One thread notes at a time; the
// others leave it (the note is only ever a child's).
OffsetNote g_notes[2];
std::atomic<const OffsetNote*> g_note{nullptr};
std::atomic_flag g_noting = ATOMIC_FLAG_INIT;

long NotedOffset(const OffsetNote& n, int64_t t) {
    long offset = n.spans[0].offset;
    for (int i = 1; i < n.count && n.spans[i].from <= t; ++i) offset = n.spans[i].offset;
    return offset;
}

long ConvertedOffset(int64_t t) {
    const time_t at = static_cast<time_t>(t);
    tm lt{};
    localtime_r(&at, &lt);
    return lt.tm_gmtoff;
}

void WriteNote(OffsetNote& n, int64_t t, long offset, bool ahead) {
    n.takenAt = t;
    n.ahead = ahead;
    n.count = 1;
    n.spans[0] = {t, offset};
    const int64_t end = ahead ? t + kNoteDays * kDaySeconds : t;
    for (int64_t from = t; from < end && n.count < kNoteSpans;) {
        const int64_t to = std::min(from + kDaySeconds, end);
        if (ConvertedOffset(to) == offset) {
            from = to;
            continue;
        }
        int64_t before = from, after = to;  // the old offset at before, another at after
        while (after - before > 1) {
            const int64_t mid = before + (after - before) / 2;
            (ConvertedOffset(mid) == offset ? before : after) = mid;
        }
        offset = ConvertedOffset(after);
        n.spans[n.count++] = {after, offset};
        from = after;
    }
}

// A conversion with the C library gave offset at t.
void NoteOffset(int64_t t, long offset, bool ahead = true) {
    if (g_noting.test_and_set(std::memory_order_acquire)) return;
    const OffsetNote* now = g_note.load(std::memory_order_acquire);
    if (now == nullptr || (ahead && !now->ahead) || t < now->takenAt ||
        t - now->takenAt >= kNoteRenewSeconds || NotedOffset(*now, t) != offset) {
        OffsetNote& next = now == &g_notes[0] ? g_notes[1] : g_notes[0];
        WriteNote(next, t, offset, ahead);
        g_note.store(&next, std::memory_order_release);
    }
    g_noting.clear(std::memory_order_release);
}

long OffsetInChild(int64_t t) {
    if (const OffsetNote* n = g_note.load(std::memory_order_acquire)) return NotedOffset(*n, t);
    // Nothing noted (forked while this library's load was noting): the
    // zone's standard offset as the C library last read it (a plain
    // variable, no lock), UTC when it read none.
    return -::timezone;
}

// Registered at the load, before any caller can fork; the offset of now
// noted for a child.
bool WatchForks() {
    if (pthread_atfork(nullptr, nullptr, &InChild) != 0) return false;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    NoteOffset(now.tv_sec, ConvertedOffset(now.tv_sec), false);
    return true;
}
const bool g_forksWatched = WatchForks();

// Local seconds (UTC seconds plus the offset) broken down, by the calendar.
LocalTime BrokenDown(int64_t local, int millisecond) {
    int64_t days = local / kDaySeconds;
    int64_t secs = local % kDaySeconds;
    if (secs < 0) {
        secs += kDaySeconds;
        --days;
    }
    LocalTime r{};
    r.hour = static_cast<int>(secs / 3600);
    r.minute = static_cast<int>(secs / 60 % 60);
    r.second = static_cast<int>(secs % 60);
    r.millisecond = millisecond;
    r.dayOfWeek = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    // Days since 1970-01-01 to a date of the proleptic Gregorian calendar,
    // counted in 400-year eras that begin on 1 March.
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t dayOfEra = z - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    r.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    r.month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    r.year = static_cast<int>(yearOfEra + era * 400 + (r.month <= 2 ? 1 : 0));
    return r;
}

WallTime RealWallNow() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return WallTime{static_cast<int64_t>(ts.tv_sec), static_cast<int>(ts.tv_nsec / 1000000)};
}

}  // namespace

uint64_t MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t TickCount() {
    if (auto fn = g_tickSource.load(std::memory_order_acquire)) return fn();
    return static_cast<uint32_t>(MonotonicMs()) + g_tickOffset.load(std::memory_order_relaxed);
}

WallTime WallNow() {
    if (auto fn = g_wallSource.load(std::memory_order_acquire)) return fn();
    return RealWallNow();
}

LocalTime LocalNow() {
    if (auto fn = g_localSource.load(std::memory_order_acquire)) return fn();
    WallTime w = WallNow();
    if (g_forkChild.load(std::memory_order_relaxed))
        return BrokenDown(w.seconds + OffsetInChild(w.seconds), w.millisecond);
    time_t t = static_cast<time_t>(w.seconds);
    tm lt{};
    localtime_r(&t, &lt);
    NoteOffset(w.seconds, lt.tm_gmtoff);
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
    RetryOnEintr([&] { return nanosleep(&req, &req); });
}

uint32_t ProcessId() {
    uint32_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<uint32_t>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

uint32_t ThreadId() {
    if (t_tid == 0) {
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
