// Named mutex shared between processes, like a Windows kernel mutex:
// owned by a thread, recursive (each successful Wait needs one Release),
// and robust: when the owning thread or process dies, the next waiter
// gets Abandoned exactly once, owns the mutex, and later waiters see it as
// a normal mutex again.
//
// It is a file of a folder, named as shm.h says (kind 'm'). It takes one
// of two forms, by who else may reach the file:
//   - In a folder of the caller's own that nobody else may enter, a file of
//     his own that nobody else may write holds a robust, recursive,
//     process-shared pthread mutex. Only the caller's user (and root) can
//     touch that memory, and it costs no system call while nobody waits.
//   - Anywhere else (a lock folder of root's, a folder the users of a token
//     share, a folder of another user) the file is the mutex only when one of
//     its makers made it: root, the folder's owner, or the maker the caller
//     names (a simulated token's owner). Only they make it, never by freeing
//     the name first: a new file is renamed into place, over whatever somebody
//     else put there. A file of anybody else under the name is never taken for
//     the mutex, and nothing is ever unlinked because it has other names too.
//     Nobody locks, or follows pointers in, the file's memory:
//     the mutex is a lock held by the kernel on the file (file_lock.h),
//     released when its holder dies. Each user's threads and processes first
//     take a private mutex of that user's own (the pthread form, kind 'w', in
//     his own object folder, folders.h), which keeps a thread's ownership,
//     its recursion (also through another library's handle in the same
//     process) and abandonment among his own processes; its first level takes
//     the kernel lock and its last level gives it back (the private half
//     goes again with the last handle of it). The holder of the
//     kernel lock keeps a byte of the file set while it holds it, so that the
//     next holder sees the lock abandoned when it died holding it; a user who
//     writes that byte can only make another's wait end Abandoned. Once the
//     kernel lock is taken, the name must still lead to the locked file
//     (one of the makers may have put a new one there): else the lock is
//     let go and taken again on the file the name leads to now.
// Every wait is bounded as asked.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/shm.h"

namespace kv::plat {

enum class WaitResult {
    Acquired,   // the caller owns the mutex / the lock
    Abandoned,  // mutex only: the previous owner died; the caller owns it now
    Timeout,
    Failed,
};

enum class OpenResult {
    Created,   // a new object was made
    Opened,    // an existing object was opened
    Exists,    // Create: the name is taken already
    NotFound,  // Open: no such object
    Refused,   // wrong owner, writable by others or malformed object, or a refused folder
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

    // No maker besides root and the folder's owner.
    static constexpr uint32_t kNoMaker = 0xFFFFFFFFu;

    // Opens the mutex `windowsName` of folder, creating it (mode `mode`,
    // group and others never more than group read and write, the folder's
    // group) when it is not there, create is true and the caller may make
    // it. A folder that others may write, or that its group may write
    // without the sticky bit, is refused, and so is a shared mutex when the
    // caller's own object folder cannot be used (its private half lives
    // there). Created or Opened on success; NotFound when there is no such
    // mutex and it is not made (create false, or the caller is none of its
    // makers); Refused when something else stands under the name.
    // maker: besides root and the folder's owner, the user who may make the
    // shared form's file (kNoMaker: nobody else).
    static OpenResult OpenOrCreateIn(const std::string& folder, std::string_view windowsName,
                                     uint32_t mode, NamedMutex& out, bool create = true,
                                     uint32_t maker = kNoMaker);

    // One of the makers of a shared mutex (root in a folder its group may
    // write, the folder's owner, or maker): makes sure the name holds a file
    // of a maker, made as OpenOrCreateIn makes it. What somebody else put
    // there loses the name to a new file in one step (a folder among it is
    // left under the new file's former name, or removed when empty). In a
    // folder its group may write, a maker's file is renewed as well when it
    // lacks the maker's mode or, with renewLinked, has further names (a
    // member may link one token's file under another's name before that one
    // is served; a simulated token's maker renews them as the token arrives).
    enum class Keep { Kept, Made, Replaced, NotMaker, Failed };
    static Keep KeepSharedIn(const std::string& folder, std::string_view windowsName, uint32_t mode,
                             uint32_t maker, bool renewLinked);
    // Removes the name when no process has the mutex open; true when gone.
    static bool RemoveIfUnusedIn(const std::string& folder, std::string_view windowsName);

    bool valid() const { return mem_.valid(); }
    // Whether the kernel holds this mutex between users (the second form).
    bool sharedWithOthers() const { return shared_ >= 0; }
    // The open file of this process that the kernel lock of the second form
    // is held through, while the calling thread owns the mutex (taken
    // through this handle or another one of the process); -1 otherwise.
    int HeldThroughFile() const;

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
    WaitResult WaitOwn(uint32_t timeoutMs, const std::function<bool()>& giveUp);
    WaitResult WaitShared(uint32_t timeoutMs, const std::function<bool()>& giveUp);
    bool ReleaseShared();
    // The kernel lock, on the file the name leads to when it is taken.
    WaitResult LockNamedFile(uint32_t timeoutMs, const std::function<bool()>& giveUp);

    // The pthread block: the mutex file itself (first form), or the caller's
    // own private half of a mutex shared with others (second form).
    SharedMemory mem_;
    int shared_ = -1;  // second form: the shared file, locked by the kernel while held
    dev_t dev_ = 0;    // and its identity
    ino_t ino_ = 0;
    std::string sharedFile_;  // second form: the shared file's full name, and its makers
    uint32_t maker_ = kNoMaker;
    std::string privateFolder_;  // second form: where the private half is, and its name
    std::string name_;
    // Ownership levels taken through this handle and not yet released; a
    // handle closed while held keeps what the owner holds (the mapping, whose
    // robust list entry points into it, and the locked file) so that the
    // mutex can still be found abandoned when the owner goes away.
    std::atomic<int64_t> held_{0};
};

}  // namespace kv::plat
