// Locks held by the kernel on an open file (open-file-description locks on
// its first byte): the lock belongs to the open file, not to a thread, and
// goes when the file is closed or the process that has it open dies. No
// memory of anybody is involved, so whoever else may open the file can hold
// the lock (and so delay the others, as the holder of any lock can) but can
// neither corrupt it nor leave it held behind him.
//
// For every lock that users share, or that root takes on a user's file: a
// token's DeviceMutex between users, the PIN cache's read-change-write, the
// token service's instance lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/named_mutex.h"  // WaitResult

namespace kv::plat {

// Takes the lock without waiting: true when taken (or already held through
// this open file).
bool TryFileLock(int fd);

// Waits for the lock up to timeoutMs (kInfiniteWait: no limit, 0: one try),
// in sleeps of at most a few milliseconds; giveUp, when given, is asked at
// least every 50 ms and ends the wait (Timeout) as soon as it says so.
// Acquired, Timeout, or Failed (not a file that can be locked).
WaitResult WaitFileLock(int fd, uint32_t timeoutMs, const std::function<bool()>& giveUp = {});

// Gives the lock back (nothing happens when it is not held).
void ReleaseFileLock(int fd);

// Whether the lock is held through another open file than fd (it only
// looks).
bool FileLockHeldElsewhere(int fd);

// A lock that one process holds for as long as it runs (a service's
// instance lock): the file `name` of folder, made when missing (mode 0600);
// anything else under that name (a folder, a socket, a link) is put out of
// the way first, which only the folder's writers can have made. The open
// file (the caller closes it to give the lock back, or dies), or -1:
// *busy when another process holds it, else the file could not be made.
int HoldInstanceLock(const std::string& folder, const std::string& name, bool* busy);
// Gives an instance lock back: its file is removed (while still held, so a
// process that opened it meanwhile sees it gone and opens anew) and closed;
// -1 is ignored.
void DropInstanceLock(int fd, const std::string& folder, const std::string& name);

}  // namespace kv::plat
