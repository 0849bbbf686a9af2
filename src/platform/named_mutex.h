// Named mutex shared between processes, like a Windows kernel mutex:
// owned by a thread, recursive (each successful Wait needs one Release),
// and robust: when the owning thread or process dies, the next waiter
// gets Abandoned exactly once, owns the mutex, and later waiters see it as
// a normal mutex again.
//
// It lives in named shared memory (kind 'm', names as in shm.h), or in a
// file of a given folder (OpenOrCreateIn), and holds a robust, recursive,
// process-shared pthread mutex. The first opener creates and initialises it;
// other openers wait (a bounded time) until it is initialised.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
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
    Created,   // a new object was made
    Opened,    // an existing object was opened
    Exists,    // Create: the name is taken already
    NotFound,  // Open: no such object
    Refused,   // wrong owner, world-writable or malformed object
    Failed,    // any other system error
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
    static OpenResult OpenOrCreate(std::string_view windowsName, uint32_t mode, NamedMutex& out,
                                   uint32_t expectedOwner = kCallerUid, bool acceptRoot = false);
    // Creates a new mutex; Exists when the name is taken.
    static OpenResult Create(std::string_view windowsName, uint32_t mode, NamedMutex& out,
                             uint32_t owner = kCallerUid);
    // Opens an existing mutex only.
    static OpenResult Open(std::string_view windowsName, NamedMutex& out,
                           uint32_t expectedOwner = kCallerUid, bool acceptRoot = false);
    // The mutex as a file of folder, named like the shared-memory object
    // (without the leading '/'): whoever may write the folder may create,
    // open and hold it, nobody else. A folder that others may write is
    // refused. New files get mode `mode` and the folder's group. With
    // create false an existing mutex is only opened (NotFound otherwise).
    static OpenResult OpenOrCreateIn(const std::string& folder, std::string_view windowsName,
                                     uint32_t mode, NamedMutex& out, bool create = true);
    // Removes the name.
    static bool Remove(std::string_view windowsName);
    // Removes the name when no process has the mutex open; true when gone.
    static bool RemoveIfUnused(std::string_view windowsName);
    static bool RemoveIfUnusedIn(const std::string& folder, std::string_view windowsName);

    bool valid() const { return mem_.valid(); }

    // Waits up to timeoutMs (kInfiniteWait from waits.h: no limit; 0: try).
    // Acquired and Abandoned both leave the caller owning the mutex.
    WaitResult Wait(uint32_t timeoutMs);
    // The same, also giving up (Timeout) as soon as giveUp() says so; it is
    // asked at least every 50 ms. For waits that a stop request must end.
    WaitResult Wait(uint32_t timeoutMs, const std::function<bool()>& giveUp);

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
