#include "platform/named_event.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <pthread.h>

#include "platform/shm_internal.h"
#include "platform/waits.h"

namespace kv::plat {
namespace {

constexpr uint32_t kEventMagic = 0x4B564556;  // "KVEV"
// Waiters re-check the flag at least this often, so a wake-up lost to a
// waiter that died inside the condition variable never strands the others.
constexpr uint32_t kSliceMs = 100;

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
              pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0 && pthread_mutex_init(&b->mutex, &ma) == 0 &&
              pthread_cond_init(&b->cond, &ca) == 0;
    pthread_condattr_destroy(&ca);
    pthread_mutexattr_destroy(&ma);
    return ok;
}

OpenResult DoOpen(std::string_view name, uint32_t mode, uint32_t owner, uint32_t expectedOwner, bool acceptRoot,
                  detail::ShmAccess::How how, bool initial, SharedMemory& mem) {
    return detail::ShmAccess::OpenInitialised(name, 'e', sizeof(EventBlock), mode, owner, expectedOwner,
                                              acceptRoot, how, kEventMagic, InitEvent, &initial, mem);
}

uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

timespec MonotonicAt(uint64_t ms) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    return ts;
}

// Locks the event's mutex; a lock left by a dead process is taken over (the
// state is a single flag and stays meaningful).
bool Lock(EventBlock* b) {
    int rc = pthread_mutex_lock(&b->mutex);
    if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&b->mutex);
    return rc == 0;
}

}  // namespace

NamedEvent::~NamedEvent() { Close(); }
NamedEvent::NamedEvent(NamedEvent&& other) noexcept : mem_(std::move(other.mem_)) {}
NamedEvent& NamedEvent::operator=(NamedEvent&& other) noexcept {
    if (this != &other) mem_ = std::move(other.mem_);
    return *this;
}

OpenResult NamedEvent::OpenOrCreate(std::string_view windowsName, uint32_t mode, NamedEvent& out,
                                    bool initiallySignaled, uint32_t expectedOwner, bool acceptRoot) {
    return DoOpen(windowsName, mode, kCallerUid, expectedOwner, acceptRoot, detail::ShmAccess::How::OpenOrCreate,
                  initiallySignaled, out.mem_);
}

OpenResult NamedEvent::Create(std::string_view windowsName, uint32_t mode, NamedEvent& out, bool initiallySignaled,
                              uint32_t owner) {
    return DoOpen(windowsName, mode, owner, kCallerUid, false, detail::ShmAccess::How::CreateOnly, initiallySignaled,
                  out.mem_);
}

OpenResult NamedEvent::Open(std::string_view windowsName, NamedEvent& out, uint32_t expectedOwner, bool acceptRoot) {
    return DoOpen(windowsName, 0600, kCallerUid, expectedOwner, acceptRoot, detail::ShmAccess::How::OpenOnly, false,
                  out.mem_);
}

bool NamedEvent::Remove(std::string_view windowsName) { return SharedMemory::Unlink(windowsName, 'e'); }

bool NamedEvent::Set() {
    if (!mem_.valid()) return false;
    auto* b = static_cast<EventBlock*>(mem_.data());
    if (!Lock(b)) return false;
    b->signaled = 1;
    // Every waiter wakes; the first to get the mutex consumes the signal.
    pthread_cond_broadcast(&b->cond);
    pthread_mutex_unlock(&b->mutex);
    return true;
}

bool NamedEvent::Reset() {
    if (!mem_.valid()) return false;
    auto* b = static_cast<EventBlock*>(mem_.data());
    if (!Lock(b)) return false;
    b->signaled = 0;
    pthread_mutex_unlock(&b->mutex);
    return true;
}

WaitResult NamedEvent::Wait(uint32_t timeoutMs) {
    if (!mem_.valid()) return WaitResult::Failed;
    auto* b = static_cast<EventBlock*>(mem_.data());
    const bool infinite = timeoutMs == kInfiniteWait;
    const uint64_t deadline = NowMs() + timeoutMs;
    if (!Lock(b)) return WaitResult::Failed;
    WaitResult result = WaitResult::Timeout;
    for (;;) {
        if (b->signaled) {
            b->signaled = 0;
            result = WaitResult::Acquired;
            break;
        }
        uint64_t now = NowMs();
        if (!infinite && now >= deadline) break;
        uint64_t until = now + kSliceMs;
        if (!infinite && until > deadline) until = deadline;
        timespec ts = MonotonicAt(until);
        int rc = pthread_cond_timedwait(&b->cond, &b->mutex, &ts);
        if (rc == EOWNERDEAD) {
            if (pthread_mutex_consistent(&b->mutex) != 0) {
                result = WaitResult::Failed;
                break;
            }
        } else if (rc != 0 && rc != ETIMEDOUT && rc != EINTR) {
            result = WaitResult::Failed;
            break;
        }
    }
    pthread_mutex_unlock(&b->mutex);
    return result;
}

void NamedEvent::Close() { mem_.Close(); }

}  // namespace kv::plat
