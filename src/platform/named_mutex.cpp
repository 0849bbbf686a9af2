#include "platform/named_mutex.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

#include "platform/shm_internal.h"
#include "platform/waits.h"
#include "platform/clock.h"

namespace kv::plat {
namespace {

constexpr uint32_t kMutexMagic = 0x4B564D58;  // "KVMX"

struct MutexBlock {
    std::atomic<uint32_t> magic;
    uint32_t version;
    pthread_mutex_t mutex;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

bool InitMutex(void* mem, void*) {
    auto* b = static_cast<MutexBlock*>(mem);
    b->version = 1;
    pthread_mutexattr_t a;
    if (pthread_mutexattr_init(&a) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(&b->mutex, &a) == 0;
    pthread_mutexattr_destroy(&a);
    return ok;
}

OpenResult DoOpen(std::string_view name, uint32_t mode, uint32_t owner, uint32_t expectedOwner,
                  bool acceptRoot, detail::ShmAccess::How how, NamedMutex& out, SharedMemory& mem,
                  const detail::Place& place = {}) {
    out.Close();
    return detail::ShmAccess::OpenInitialised(place, name, 'm', sizeof(MutexBlock), mode, owner,
                                              expectedOwner, acceptRoot, how, kMutexMagic,
                                              InitMutex, nullptr, mem);
}

constexpr uint32_t kGiveUpSliceMs = 50;

timespec DeadlineAfter(uint32_t ms) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept : mem_(std::move(other.mem_)) {
    held_.store(other.held_.exchange(0));
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        Close();
        mem_ = std::move(other.mem_);
        held_.store(other.held_.exchange(0));
    }
    return *this;
}

OpenResult NamedMutex::OpenOrCreate(std::string_view windowsName, uint32_t mode, NamedMutex& out,
                                    uint32_t expectedOwner, bool acceptRoot) {
    return DoOpen(windowsName, mode, kCallerUid, expectedOwner, acceptRoot,
                  detail::ShmAccess::How::OpenOrCreate, out, out.mem_);
}

OpenResult NamedMutex::Create(std::string_view windowsName, uint32_t mode, NamedMutex& out,
                              uint32_t owner) {
    return DoOpen(windowsName, mode, owner, kCallerUid, false, detail::ShmAccess::How::CreateOnly,
                  out, out.mem_);
}

OpenResult NamedMutex::Open(std::string_view windowsName, NamedMutex& out, uint32_t expectedOwner,
                            bool acceptRoot) {
    return DoOpen(windowsName, 0600, kCallerUid, expectedOwner, acceptRoot,
                  detail::ShmAccess::How::OpenOnly, out, out.mem_);
}

OpenResult NamedMutex::OpenOrCreateIn(const std::string& folder, std::string_view windowsName,
                                      uint32_t mode, NamedMutex& out, bool create) {
    out.Close();
    detail::Place place;
    OpenResult r = detail::OpenPlaceFolder(folder, &place);
    if (r != OpenResult::Opened) return r;
    r = DoOpen(windowsName, mode, kCallerUid, kCallerUid, false,
               create ? detail::ShmAccess::How::OpenOrCreate : detail::ShmAccess::How::OpenOnly,
               out, out.mem_, place);
    close(place.dirfd);
    return r;
}

bool NamedMutex::Remove(std::string_view windowsName) {
    return SharedMemory::Unlink(windowsName, 'm');
}

bool NamedMutex::RemoveIfUnused(std::string_view windowsName) {
    return SharedMemory::RemoveIfUnused(windowsName, 'm');
}

bool NamedMutex::RemoveIfUnusedIn(const std::string& folder, std::string_view windowsName) {
    detail::Place place;
    OpenResult r = detail::OpenPlaceFolder(folder, &place);
    if (r == OpenResult::NotFound) return true;
    if (r != OpenResult::Opened) return false;
    bool gone = detail::ShmAccess::RemoveIfUnused(place, windowsName, 'm');
    close(place.dirfd);
    return gone;
}

WaitResult NamedMutex::Wait(uint32_t timeoutMs) {
    if (!mem_.valid()) return WaitResult::Failed;
    auto* b = static_cast<MutexBlock*>(mem_.data());
    int rc;
    if (timeoutMs == kInfiniteWait) {
        rc = pthread_mutex_lock(&b->mutex);
    } else if (timeoutMs == 0) {
        rc = pthread_mutex_trylock(&b->mutex);
    } else {
        timespec deadline = DeadlineAfter(timeoutMs);
        rc = pthread_mutex_clocklock(&b->mutex, CLOCK_MONOTONIC, &deadline);
    }
    switch (rc) {
        case 0:
            held_.fetch_add(1);
            return WaitResult::Acquired;
        case EOWNERDEAD:
            // The owner died holding it: we own it now; make it usable again so
            // that nobody else sees it abandoned.
            if (pthread_mutex_consistent(&b->mutex) != 0) {
                pthread_mutex_unlock(&b->mutex);
                return WaitResult::Failed;
            }
            held_.fetch_add(1);
            return WaitResult::Abandoned;
        case ETIMEDOUT:
        case EBUSY:
            return WaitResult::Timeout;
        default:
            return WaitResult::Failed;
    }
}

WaitResult NamedMutex::Wait(uint32_t timeoutMs, const std::function<bool()>& giveUp) {
    if (!giveUp) return Wait(timeoutMs);
    const uint64_t start = MonotonicMs();
    for (;;) {
        if (giveUp()) return WaitResult::Timeout;
        uint64_t slice = kGiveUpSliceMs;
        if (timeoutMs != kInfiniteWait) {
            const uint64_t spent = MonotonicMs() - start;
            if (spent >= timeoutMs) return Wait(0);
            slice = std::min<uint64_t>(slice, timeoutMs - spent);
        }
        WaitResult r = Wait(static_cast<uint32_t>(slice));
        if (r != WaitResult::Timeout) return r;
    }
}

bool NamedMutex::Release() {
    if (!mem_.valid()) return false;
    auto* b = static_cast<MutexBlock*>(mem_.data());
    if (pthread_mutex_unlock(&b->mutex) != 0) return false;
    held_.fetch_sub(1);
    return true;
}

void NamedMutex::Close() {
    if (held_.exchange(0) > 0) {
        // Still owned through this handle: keep the mapping (the robust list
        // of the owning thread points into it); only the descriptor goes.
        detail::ShmAccess::Forget(mem_);
        return;
    }
    mem_.Close();
}

}  // namespace kv::plat
