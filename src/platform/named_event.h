// Named auto-reset event shared between processes, like a Windows auto-reset
// event: Set signals it; one Wait consumes the signal and resets it.
// It lives in named shared memory (kind 'e', names as in shm.h): a flag word
// that Set, Reset and Wait change atomically, waiters sleeping on it with a
// futex in bounded slices. No call takes a lock in the shared memory, so a
// process that may open the event (and write it) cannot make another one
// wait without bound, whatever it does or however it stops. (The block also
// holds a mutex and a condition variable of an earlier form, initialised but
// unused.) Creation and opening follow NamedMutex.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/named_mutex.h"  // WaitResult, OpenResult
#include "platform/shm.h"

namespace kv::plat {

class NamedEvent {
public:
    NamedEvent() = default;
    ~NamedEvent();
    NamedEvent(NamedEvent&& other) noexcept;
    NamedEvent& operator=(NamedEvent&& other) noexcept;
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // initiallySignaled applies only when the event is created.
    static OpenResult OpenOrCreate(std::string_view windowsName, uint32_t mode, NamedEvent& out,
                                   bool initiallySignaled = false,
                                   uint32_t expectedOwner = kCallerUid, bool acceptRoot = false);
    static OpenResult Create(std::string_view windowsName, uint32_t mode, NamedEvent& out,
                             bool initiallySignaled = false, uint32_t owner = kCallerUid);
    static OpenResult Open(std::string_view windowsName, NamedEvent& out,
                           uint32_t expectedOwner = kCallerUid, bool acceptRoot = false);
    static bool Remove(std::string_view windowsName);

    bool valid() const { return mem_.valid(); }

    // Signals the event: one waiter (now or the next to come) is released.
    bool Set();
    // Clears the signal.
    bool Reset();
    // Waits up to timeoutMs (kInfiniteWait: no limit; 0: test only).
    // Acquired means signalled (and the signal consumed), else Timeout/Failed.
    WaitResult Wait(uint32_t timeoutMs);

    void Close();

private:
    SharedMemory mem_;
};

}  // namespace kv::plat
