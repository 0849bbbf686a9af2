// Named mutex shared between processes, like a Windows kernel mutex:
// owned by a thread, recursive (each successful Wait needs one Release),
// and robust: when the owning thread or process dies, the next waiter
// gets Abandoned exactly once, owns the mutex, and later waiters see it as
// a normal mutex again.
//
// It lives in named shared memory (kind 'm', names as in shm.h) and holds a
// robust, recursive, process-shared pthread mutex. The first opener
// creates and initialises it; other openers wait until it is initialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "platform/shm.h"

namespace kv::plat {

enum class WaitResult {
    Acquired,   // the caller owns the mutex / the event was signalled
    Abandoned,  // mutex only: the previous owner died; the caller owns it now
    Timeout,
    Failed,
};

enum class OpenResult {
    Created,    // a new object was made
    Opened,     // an existing object was opened
    Exists,     // Create: the name is taken already
    NotFound,   // Open: no such object
    Refused,    // wrong owner, world-writable or malformed object
    Failed,     // any other system error
};

class NamedMutex {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(NamedMutex&& other) noexcept;
    NamedMutex& operator=(NamedMutex&& other) noexcept;
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Creates the mutex, or opens it when it exists (race-free between
    // processes). mode as for SharedMemory::Create; an existing object must
    // pass the opener's checks (expectedOwner/acceptRoot as in shm.h).
    // Gives Created or Opened on success.
    static OpenResult OpenOrCreate(std::string_view windowsName, uint32_t mode,
                                   NamedMutex& out, uint32_t expectedOwner = kCallerUid,
                                   bool acceptRoot = false);
    // Creates a new mutex; Exists when the name is taken.
    static OpenResult Create(std::string_view windowsName, uint32_t mode,
                             NamedMutex& out, uint32_t owner = kCallerUid);
    // Opens an existing mutex only.
    static OpenResult Open(std::string_view windowsName, NamedMutex& out,
                           uint32_t expectedOwner = kCallerUid, bool acceptRoot = false);
    // Removes the name.
    static bool Remove(std::string_view windowsName);

    bool valid() const { return mem_.valid(); }

    // Waits up to timeoutMs (kInfiniteWait from waits.h: no limit; 0: try).
    // Acquired and Abandoned both leave the caller owning the mutex.
    WaitResult Wait(uint32_t timeoutMs);

    // Releases one level of ownership; false when the caller does not own it.
    bool Release();

    void Close();

private:
    SharedMemory mem_;
    // Ownership levels taken through this handle and not yet released; a
    // handle closed while held keeps its mapping so the mutex can still be
    // found abandoned when the owner goes away.
    std::atomic<int64_t> held_{0};
};

}  // namespace kv::plat
