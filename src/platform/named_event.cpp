#include "platform/named_event.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>

#include "platform/shm_internal.h"
#include "platform/waits.h"
#include "platform/clock.h"

namespace kv::plat {
namespace {

constexpr uint32_t kEventMagic = 0x4B564556;  // "KVEV"
// Waiters re-check the flag at least this often, whatever happens to the
// wake-ups (a peer may zero the flag or never wake anybody).
constexpr uint32_t kSliceMs = 100;

// The block's mutex and condition variable are initialised as before (the
// layout stays that of every existing object) but no longer used: every
// process that may open an event may also write it, and one that took that
// mutex and stopped (SIGSTOP, a debugger) would block every Set, Reset and
// Wait for good, the token service's included. The signal is a single word
// changed atomically; waiters sleep on it with a futex and a time limit, so
// no call depends on another process getting on with its work.
struct EventBlock {
    std::atomic<uint32_t> magic;
    uint32_t version;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    uint32_t signaled;
};

bool InitEvent(void* mem, void* ctx) {
    auto* b = static_cast<EventBlock*>(mem);
    b->version = 1;
    b->signaled = *static_cast<bool*>(ctx) ? 1u : 0u;
    pthread_mutexattr_t ma;
    pthread_condattr_t ca;
    if (pthread_mutexattr_init(&ma) != 0) return false;
    if (pthread_condattr_init(&ca) != 0) {
        pthread_mutexattr_destroy(&ma);
        return false;
    }
    bool ok = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 &&
              pthread_mutex_init(&b->mutex, &ma) == 0 && pthread_cond_init(&b->cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    pthread_mutexattr_destroy(&ma);
    return ok;
}

OpenResult DoOpen(std::string_view name, uint32_t mode, uint32_t owner, uint32_t expectedOwner,
                  bool acceptRoot, detail::ShmAccess::How how, bool initial, SharedMemory& mem) {
    return detail::ShmAccess::OpenInitialised(detail::Place{}, name, 'e', sizeof(EventBlock), mode,
                                              owner, expectedOwner, acceptRoot, how, kEventMagic,
                                              InitEvent, &initial, mem);
}

std::atomic_ref<uint32_t> Flag(EventBlock* b) { return std::atomic_ref<uint32_t>(b->signaled); }

// Sleeps while the flag is 0, at most ms; wakes early on a wake-up or a change.
void SleepOnFlag(EventBlock* b, uint32_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // Not a private futex: the word is shared between processes.
    syscall(SYS_futex, &b->signaled, FUTEX_WAIT, 0u, &ts, nullptr, 0);
}

}  // namespace

NamedEvent::~NamedEvent() { Close(); }
NamedEvent::NamedEvent(NamedEvent&& other) noexcept : mem_(std::move(other.mem_)) {}
NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) mem_ = std::move(other.mem_);
    return *this;
}

OpenResult NamedEvent::OpenOrCreate(std::string_view windowsName, uint32_t mode, NamedEvent& out,
                                    bool initiallySignaled, uint32_t expectedOwner,
                                    bool acceptRoot) {
    return DoOpen(windowsName, mode, kCallerUid, expectedOwner, acceptRoot,
                  detail::ShmAccess::How::OpenOrCreate, initiallySignaled, out.mem_);
}

OpenResult NamedEvent::Create(std::string_view windowsName, uint32_t mode, NamedEvent& out,
                              bool initiallySignaled, uint32_t owner) {
    return DoOpen(windowsName, mode, owner, kCallerUid, false, detail::ShmAccess::How::CreateOnly,
                  initiallySignaled, out.mem_);
}

OpenResult NamedEvent::Open(std::string_view windowsName, NamedEvent& out, uint32_t expectedOwner,
                            bool acceptRoot) {
    return DoOpen(windowsName, 0600, kCallerUid, expectedOwner, acceptRoot,
                  detail::ShmAccess::How::OpenOnly, false, out.mem_);
}

bool NamedEvent::Remove(std::string_view windowsName) {
    return SharedMemory::Unlink(windowsName, 'e');
}

bool NamedEvent::Set() {
    if (!mem_.valid()) return false;
    auto* b = static_cast<EventBlock*>(mem_.data());
    Flag(b).store(1, std::memory_order_release);
    // Every waiter wakes; the first to take the flag consumes the signal.
    syscall(SYS_futex, &b->signaled, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    return true;
}

bool NamedEvent::Reset() {
    if (!mem_.valid()) return false;
    Flag(static_cast<EventBlock*>(mem_.data())).store(0, std::memory_order_release);
    return true;
}

WaitResult NamedEvent::Wait(uint32_t timeoutMs) {
    if (!mem_.valid()) return WaitResult::Failed;
    auto* b = static_cast<EventBlock*>(mem_.data());
    const bool infinite = timeoutMs == kInfiniteWait;
    const uint64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        // Any value but 0 counts as signalled (the word is writable by peers).
        if (Flag(b).exchange(0, std::memory_order_acq_rel) != 0) return WaitResult::Acquired;
        uint64_t now = MonotonicMs();
        if (!infinite && now >= deadline) return WaitResult::Timeout;
        uint64_t slice = kSliceMs;
        if (!infinite && deadline - now < slice) slice = deadline - now;
        SleepOnFlag(b, static_cast<uint32_t>(slice));
    }
}

void NamedEvent::Close() { mem_.Close(); }

}  // namespace kv::plat
