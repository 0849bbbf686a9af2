// Clock, time and process identity.
#pragma once

#include <cstdint>

namespace kv::plat {

// Milliseconds since an arbitrary start (monotonic), truncated to 32 bits:
// wraps around after about 49.7 days, so compare ticks by unsigned
// subtraction: (uint32_t)(now - then).
uint32_t TickCount();
// Milliseconds since an arbitrary start (monotonic), not truncated.
uint64_t MonotonicMs();

// Broken-down local time with milliseconds.
struct LocalTime {
    int year;         // e.g. 2024
    int month;        // 1..12
    int day;          // 1..31
    int hour;         // 0..23
    int minute;       // 0..59
    int second;       // 0..60
    int millisecond;  // 0..999
    int dayOfWeek;    // 0 = Sunday .. 6 = Saturday
};

// The current local time in the machine's time zone (TZ). A child made by
// fork never takes the C library's time-zone lock for it, which a thread of
// its parent may have held at the fork: it adds the UTC offset that its
// parent's conversions noted for that moment (clock.cpp).
LocalTime LocalNow();

// Wall-clock time: seconds since 1970-01-01 UTC and the milliseconds within
// that second.
struct WallTime {
    int64_t seconds;
    int millisecond;  // 0..999
};
WallTime WallNow();

// Sleeps the calling thread for ms milliseconds (0 yields).
void SleepMs(uint32_t ms);

// Identity of the caller, 32-bit like the Windows identifiers. The process
// and thread ids are asked of the kernel once and then kept (a child made by
// fork asks again).
uint32_t ProcessId();
uint32_t ThreadId();  // kernel thread id of the calling thread
uint32_t UserId();    // effective user id
uint32_t GroupId();   // effective group id
// Whether a process of this id runs on this system (whoever's it is).
bool ProcessAlive(uint32_t pid);

// ---- test overrides (process-wide; nullptr / 0 restores the real clock) ----

// TickCount() returns fn() while set.
void SetTickSource(uint32_t (*fn)());
// Adds offset (mod 2^32) to the real tick; lets a test run near the wrap.
void SetTickOffset(uint32_t offset);
// LocalNow() returns fn() while set.
void SetLocalTimeSource(LocalTime (*fn)());
// WallNow() returns fn() while set.
void SetWallTimeSource(WallTime (*fn)());

}  // namespace kv::plat
