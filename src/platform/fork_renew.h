// Locks that a child made by fork gets anew.
//
// Only the thread that called fork lives on in the child; a lock that
// another thread of the parent held at that moment would stay held in the
// child for ever. A lock registered here is made anew (unlocked) in every
// child, before the child's code runs again. What such a lock guards must
// either be made anew by its owner's own fork handler, or be safe to use as
// the parent left it (a value that is only ever replaced whole, a file that
// is only appended to).
#pragma once

#include <condition_variable>
#include <mutex>

namespace kv::plat {

// Registers the lock (or condition variable) for the rest of the process's
// life: it must live in static storage. Safe to call during static
// initialisation and from several threads.
void RenewInChild(std::mutex& m);
void RenewInChild(std::recursive_mutex& m);
void RenewInChild(std::timed_mutex& m);
void RenewInChild(std::condition_variable& cv);

}  // namespace kv::plat
