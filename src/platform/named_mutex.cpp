#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/shm_internal.h"
#include "platform/waits.h"

namespace kv::plat {
namespace {

constexpr uint32_t kMutexMagic = 0x4B564D58;    // "KVMX"
constexpr uint32_t kPrivateMagic = 0x4B564D57;  // "KVMW"

struct MutexBlock {
    std::atomic<uint32_t> magic;
    uint32_t version;
    pthread_mutex_t mutex;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// The private half of a mutex shared with other users (one per user and
// name). The fields after the mutex are written only by the thread that owns
// it, while it owns it.
struct PrivateBlock {
    MutexBlock m;
    uint32_t depth;     // levels held, through every handle of this user's processes
    uint32_t ownerTid;  // the thread that holds them (kernel thread id)
    int32_t lockPid;    // the process holding the kernel lock, through the descriptor lockFd
    int32_t lockFd;
    uint64_t lockDev;  // the file that descriptor is open on
    uint64_t lockIno;
};

// The byte of a shared mutex file that its holder keeps at 1.
constexpr off_t kHeldMark = 64;

constexpr uint32_t kGiveUpSliceMs = 50;

// The shared files this process has open. The kernel lock on one belongs to
// its open file, which a child made by fork shares: a child that lived on
// would keep a lock its parent took after the parent gave it back, or went.
// So the child gets open files of its own, unlocked, in their place. Kept in
// static storage, never on the heap: the library that holds this can be
// unloaded, and a block whose only pointer lived in its image would be lost.
constexpr size_t kMaxSharedFiles = 1024;
struct SharedFiles {
    std::mutex lock;
    int fds[kMaxSharedFiles];
    size_t count = 0;
};
void LockSharedFiles();
void UnlockSharedFiles();
void ReopenSharedFilesInChild();

SharedFiles& Files() {
    alignas(SharedFiles) static unsigned char storage[sizeof(SharedFiles)];
    static SharedFiles* files = [] {
        auto* f = new (storage) SharedFiles;
        pthread_atfork(LockSharedFiles, UnlockSharedFiles, ReopenSharedFilesInChild);
        return f;
    }();
    return *files;
}
void LockSharedFiles() { Files().lock.lock(); }
void UnlockSharedFiles() { Files().lock.unlock(); }
void ReopenSharedFilesInChild() {
    SharedFiles& f = Files();
    for (size_t i = 0; i < f.count; ++i) {
        const int fd = f.fds[i];
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        int fresh = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fresh >= 0) {
            flock(fresh, LOCK_SH | LOCK_NB);  // in use, as the parent's was
        } else {
            // Without /proc the lock must still not stay: the copy goes for
            // a file that locks nothing.
            fresh = open("/dev/null", O_RDWR | O_CLOEXEC);
        }
        if (fresh >= 0) {
            dup3(fresh, fd, O_CLOEXEC);
            close(fresh);
        }
    }
    f.lock.unlock();
}
void RememberSharedFile(int fd) {
    SharedFiles& f = Files();
    std::lock_guard<std::mutex> g(f.lock);
    if (f.count < kMaxSharedFiles) f.fds[f.count++] = fd;
}
void ForgetSharedFile(int fd) {
    SharedFiles& f = Files();
    std::lock_guard<std::mutex> g(f.lock);
    for (size_t i = 0; i < f.count; ++i)
        if (f.fds[i] == fd) {
            f.fds[i] = f.fds[--f.count];
            break;
        }
}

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

// One wait on a pthread block of the caller's own user.
WaitResult LockBlock(MutexBlock* b, uint32_t timeoutMs) {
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
            return WaitResult::Acquired;
        case EOWNERDEAD:
            // The owner died holding it: we own it now; make it usable again so
            // that nobody else sees it abandoned.
            if (pthread_mutex_consistent(&b->mutex) != 0) {
                pthread_mutex_unlock(&b->mutex);
                return WaitResult::Failed;
            }
            return WaitResult::Abandoned;
        case ETIMEDOUT:
        case EBUSY:
            return WaitResult::Timeout;
        default:
            return WaitResult::Failed;
    }
}

// The same, in slices when giveUp may end it.
WaitResult LockBlock(MutexBlock* b, uint32_t timeoutMs, const std::function<bool()>& giveUp) {
    if (!giveUp) return LockBlock(b, timeoutMs);
    const uint64_t start = MonotonicMs();
    for (;;) {
        if (giveUp()) return WaitResult::Timeout;
        uint64_t slice = kGiveUpSliceMs;
        if (timeoutMs != kInfiniteWait) {
            const uint64_t spent = MonotonicMs() - start;
            if (spent >= timeoutMs) return LockBlock(b, 0);
            slice = std::min<uint64_t>(slice, timeoutMs - spent);
        }
        WaitResult r = LockBlock(b, static_cast<uint32_t>(slice));
        if (r != WaitResult::Timeout) return r;
    }
}

uint32_t Remaining(uint32_t timeoutMs, uint64_t start) {
    if (timeoutMs == kInfiniteWait) return kInfiniteWait;
    const uint64_t spent = MonotonicMs() - start;
    return spent >= timeoutMs ? 0 : static_cast<uint32_t>(timeoutMs - spent);
}

// The descriptor of this process that holds the kernel lock recorded in b,
// when it is still open on the same file; -1 otherwise.
int RecordedLockFd(const PrivateBlock* b) {
    if (b->lockPid != static_cast<int32_t>(ProcessId()) || b->lockFd < 0) return -1;
    struct stat st {};
    if (fstat(b->lockFd, &st) != 0 || static_cast<uint64_t>(st.st_dev) != b->lockDev ||
        static_cast<uint64_t>(st.st_ino) != b->lockIno)
        return -1;
    return b->lockFd;
}

void ForgetRecordedLock(PrivateBlock* b) {
    b->lockPid = 0;
    b->lockFd = -1;
    b->lockDev = 0;
    b->lockIno = 0;
}

// Gives back the kernel lock recorded in b (its holder marked free first).
void ReleaseRecordedLock(PrivateBlock* b) {
    const int fd = RecordedLockFd(b);
    if (fd >= 0) {
        const uint8_t zero = 0;
        (void)!pwrite(fd, &zero, 1, kHeldMark);
        ReleaseFileLock(fd);
    }
    ForgetRecordedLock(b);
}

OpenResult OpenShared(const detail::Place& place, std::string_view windowsName, uint32_t mode,
                      bool create, int* fdOut, struct stat* st) {
    const std::string name = ShmObjectName(windowsName, 'm').substr(1);
    int fd = -1;
    bool made = false;
    if (create) {
        fd = detail::PlaceOpen(place, name, O_RDWR | O_CREAT | O_EXCL, 0600);
        made = fd >= 0;
        if (fd < 0 && errno != EEXIST)
            return errno == EACCES ? OpenResult::Refused : OpenResult::Failed;
    }
    if (!made) {
        fd = detail::PlaceOpen(place, name, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT) return OpenResult::NotFound;
            return errno == EACCES || errno == ELOOP || errno == EISDIR || errno == ENXIO
                       ? OpenResult::Refused
                       : OpenResult::Failed;
        }
    }
    if (made && !detail::SetOwnerAndMode(fd, mode & 0660, kCallerUid, place.gid)) {
        close(fd);
        return OpenResult::Failed;
    }
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return OpenResult::Refused;
    }
    detail::MarkInUse(fd);
    *fdOut = fd;
    return made ? OpenResult::Created : OpenResult::Opened;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : mem_(std::move(other.mem_)),
      shared_(other.shared_),
      dev_(other.dev_),
      ino_(other.ino_),
      privateFolder_(std::move(other.privateFolder_)),
      name_(std::move(other.name_)) {
    other.shared_ = -1;
    held_.store(other.held_.exchange(0));
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        Close();
        mem_ = std::move(other.mem_);
        shared_ = other.shared_;
        dev_ = other.dev_;
        ino_ = other.ino_;
        privateFolder_ = std::move(other.privateFolder_);
        name_ = std::move(other.name_);
        other.shared_ = -1;
        held_.store(other.held_.exchange(0));
    }
    return *this;
}

OpenResult NamedMutex::OpenOrCreateIn(const std::string& folder, std::string_view windowsName,
                                      uint32_t mode, NamedMutex& out, bool create) {
    out.Close();
    detail::Place place;
    OpenResult r = detail::OpenPlaceFolder(folder, &place);
    if (r != OpenResult::Opened) return r;
    using How = detail::ShmAccess::How;
    // A file of the caller's folder that is not his own alone (made by root,
    // or while others could write the folder) is used as the files of shared
    // folders are.
    struct stat there {};
    const bool foreignFile = fstatat(place.dirfd, ShmObjectName(windowsName, 'm').c_str() + 1,
                                     &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISREG(there.st_mode) &&
                             (there.st_uid != geteuid() || (there.st_mode & 022));
    if (!place.shared && !foreignFile)
        return detail::ShmAccess::OpenInitialised(place, windowsName, 'm', sizeof(MutexBlock), mode,
                                                  create ? How::OpenOrCreate : How::OpenOnly,
                                                  kMutexMagic, InitMutex, nullptr, out.mem_);
    int fd = -1;
    struct stat st {};
    r = OpenShared(place, windowsName, mode, create, &fd, &st);
    if (r != OpenResult::Created && r != OpenResult::Opened) return r;
    std::string problem;
    const std::string own = OwnObjectFolder(true, &problem);
    detail::Place mine;
    OpenResult p = own.empty() ? OpenResult::Refused : detail::OpenPlaceFolder(own, &mine);
    if (p == OpenResult::Opened)
        p = detail::ShmAccess::OpenInitialised(mine, windowsName, 'w', sizeof(PrivateBlock), 0600,
                                               How::OpenOrCreate, kPrivateMagic, InitMutex, nullptr,
                                               out.mem_);
    if (p != OpenResult::Created && p != OpenResult::Opened) {
        DebugOutput("NamedMutex: no private half in " + (own.empty() ? problem : own) + "\n");
        close(fd);
        return p == OpenResult::Failed ? OpenResult::Failed : OpenResult::Refused;
    }
    RememberSharedFile(fd);
    out.shared_ = fd;
    out.dev_ = st.st_dev;
    out.ino_ = st.st_ino;
    out.privateFolder_ = own;
    out.name_ = std::string(windowsName);
    return r;
}

bool NamedMutex::RemoveIfUnusedIn(const std::string& folder, std::string_view windowsName) {
    return SharedMemory::RemoveIfUnused(folder, windowsName, 'm');
}

WaitResult NamedMutex::Wait(uint32_t timeoutMs) { return Wait(timeoutMs, {}); }

WaitResult NamedMutex::Wait(uint32_t timeoutMs, const std::function<bool()>& giveUp) {
    if (!mem_.valid()) return WaitResult::Failed;
    return shared_ >= 0 ? WaitShared(timeoutMs, giveUp) : WaitOwn(timeoutMs, giveUp);
}

WaitResult NamedMutex::WaitOwn(uint32_t timeoutMs, const std::function<bool()>& giveUp) {
    WaitResult r = LockBlock(static_cast<MutexBlock*>(mem_.data()), timeoutMs, giveUp);
    if (r == WaitResult::Acquired || r == WaitResult::Abandoned) held_.fetch_add(1);
    return r;
}

WaitResult NamedMutex::WaitShared(uint32_t timeoutMs, const std::function<bool()>& giveUp) {
    auto* b = static_cast<PrivateBlock*>(mem_.data());
    const uint64_t start = MonotonicMs();
    WaitResult r = LockBlock(&b->m, timeoutMs, giveUp);
    if (r != WaitResult::Acquired && r != WaitResult::Abandoned) return r;
    bool abandoned = r == WaitResult::Abandoned;
    if (abandoned) {
        // Its owner died holding it: its levels are gone, and so is its kernel
        // lock, unless a descriptor of this process still holds it.
        ReleaseRecordedLock(b);
        b->depth = 0;
    }
    if (b->depth == 0) {
        r = WaitFileLock(shared_, Remaining(timeoutMs, start), giveUp);
        if (r != WaitResult::Acquired) {
            pthread_mutex_unlock(&b->m.mutex);
            return r;
        }
        uint8_t mark = 0;
        if (pread(shared_, &mark, 1, kHeldMark) == 1 && mark == 1) abandoned = true;
        const uint8_t one = 1;
        (void)!pwrite(shared_, &one, 1, kHeldMark);
        b->lockPid = static_cast<int32_t>(ProcessId());
        b->lockFd = shared_;
        b->lockDev = static_cast<uint64_t>(dev_);
        b->lockIno = static_cast<uint64_t>(ino_);
    }
    ++b->depth;
    b->ownerTid = ThreadId();
    held_.fetch_add(1);
    return abandoned ? WaitResult::Abandoned : WaitResult::Acquired;
}

int NamedMutex::HeldThroughFile() const {
    if (shared_ < 0 || !mem_.valid()) return -1;
    const auto* b = static_cast<const PrivateBlock*>(mem_.data());
    if (b->depth == 0 || b->ownerTid != ThreadId()) return -1;
    return RecordedLockFd(b);
}

bool NamedMutex::Release() {
    if (!mem_.valid()) return false;
    if (shared_ >= 0) return ReleaseShared();
    if (pthread_mutex_unlock(&static_cast<MutexBlock*>(mem_.data())->mutex) != 0) return false;
    if (held_.load() > 0) held_.fetch_sub(1);
    return true;
}

bool NamedMutex::ReleaseShared() {
    auto* b = static_cast<PrivateBlock*>(mem_.data());
    if (b->depth == 0 || b->ownerTid != ThreadId()) return false;
    if (--b->depth == 0) {
        ReleaseRecordedLock(b);
        b->ownerTid = 0;
    }
    if (pthread_mutex_unlock(&b->m.mutex) != 0) return false;
    if (held_.load() > 0) held_.fetch_sub(1);
    return true;
}

void NamedMutex::Close() {
    bool keep = held_.exchange(0) > 0;
    if (shared_ >= 0 && mem_.valid()) {
        // The kernel lock of a level another handle still holds may be on this
        // descriptor: it stays open then.
        const auto* b = static_cast<const PrivateBlock*>(mem_.data());
        keep = keep || (b->depth > 0 && b->lockPid == static_cast<int32_t>(ProcessId()) &&
                        b->lockFd == shared_);
    }
    if (keep) {
        // Still owned through this handle: keep the mapping (the robust list
        // of the owning thread points into it) and the locked file; only the
        // handle goes.
        detail::ShmAccess::Forget(mem_);
        shared_ = -1;
        return;
    }
    mem_.Close();
    if (shared_ >= 0) {
        ForgetSharedFile(shared_);
        close(shared_);
        // The private half goes with the last of this user's handles.
        SharedMemory::RemoveIfUnused(privateFolder_, name_, 'w');
    }
    shared_ = -1;
}

}  // namespace kv::plat
