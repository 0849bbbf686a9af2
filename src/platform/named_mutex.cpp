#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/random.h"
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
// Set up before any code runs (constant initialisation), its fork handlers
// registered at the load: nothing of it is made at a first use, which a
// child could find half done.
constexpr size_t kMaxSharedFiles = 1024;
struct SharedFiles {
    std::mutex lock;
    int fds[kMaxSharedFiles];
    size_t count = 0;
};
constinit SharedFiles g_files{};

SharedFiles& Files() { return g_files; }
void LockSharedFiles() { Files().lock.lock(); }
void UnlockSharedFiles() { Files().lock.unlock(); }
void ReopenSharedFilesInChild() {
    SharedFiles& f = Files();
    for (size_t i = 0; i < f.count; ++i) {
        const int fd = f.fds[i];
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        int fresh = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fresh < 0) {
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
const bool g_sharedFilesWatched =
    pthread_atfork(LockSharedFiles, UnlockSharedFiles, ReopenSharedFilesInChild) == 0;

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

// ---- the shared form's file ----

// Whether the caller is one of the makers of a shared mutex's file in the
// place: the folder's owner, the maker named, or root in a folder its group
// may write (in another user's private folder root only opens what is there).
bool IsMaker(const detail::Place& place, uint32_t maker) {
    const uid_t me = geteuid();
    return me == place.owner || (maker != NamedMutex::kNoMaker && me == maker) ||
           (me == 0 && (place.mode & S_IWGRP));
}

// Whether st is a file that one of the makers made: a regular file of root,
// of the folder's owner or of the maker, that others may not write.
bool MadeByAMaker(const struct stat& st, const detail::Place& place, uint32_t maker) {
    return S_ISREG(st.st_mode) && (st.st_mode & S_IWOTH) == 0 &&
           (st.st_uid == 0 || st.st_uid == place.owner ||
            (maker != NamedMutex::kNoMaker && st.st_uid == maker));
}

// A name of the folder's own for a new file until it is renamed into place;
// empty when no random bytes could be had.
std::string NewFileName() {
    uint8_t r[8];
    if (!SystemRandom(r, sizeof r)) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "kvsoft.new.";
    for (const uint8_t b : r) {
        name += kHex[b >> 4];
        name += kHex[b & 15];
    }
    return name;
}

// Puts a new mutex file (mode, the folder's group) under the name in one
// step: it is made under a name of its own and renamed into place, so that
// the name is never free and never shows a file half made. replace: over
// whatever stands there (a folder is exchanged with it and removed when
// empty); else only where the name is free. 0, or an errno value (EEXIST:
// the name is taken and replace is false).
int PutNewFile(const detail::Place& place, const std::string& name, uint32_t mode, bool replace) {
    const std::string temp = NewFileName();
    if (temp.empty()) return EAGAIN;
    const int fd = detail::PlaceOpen(place, temp, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno;
    const bool set = detail::SetOwnerAndMode(fd, mode & 0660, kCallerUid, place.gid);
    close(fd);
    int err = set ? 0 : EPERM;
    if (err == 0 && !replace) {
        if (renameat2(place.dirfd, temp.c_str(), place.dirfd, name.c_str(), RENAME_NOREPLACE) != 0)
            err = errno;
    } else if (err == 0 && renameat(place.dirfd, temp.c_str(), place.dirfd, name.c_str()) != 0) {
        err = errno;
        if ((err == EISDIR || err == ENOTEMPTY || err == EEXIST) &&
            renameat2(place.dirfd, temp.c_str(), place.dirfd, name.c_str(), RENAME_EXCHANGE) == 0) {
            // The folder that stood under the name now has the new file's.
            if (unlinkat(place.dirfd, temp.c_str(), AT_REMOVEDIR) != 0)
                DebugOutput("NamedMutex: a folder that stood under " + name + " is now " + temp +
                            "\n");
            return 0;
        }
    }
    if (err != 0) unlinkat(place.dirfd, temp.c_str(), 0);
    return err;
}

OpenResult FromErrno(int err) {
    return err == EACCES || err == EPERM || err == ELOOP || err == EISDIR || err == ENXIO
               ? OpenResult::Refused
               : OpenResult::Failed;
}

// Opens the shared form's file `name`: a file of one of the makers. When the
// name is free, or somebody else's object stands there, a maker asked to
// create puts a new file there first; anybody else gets NotFound or Refused.
OpenResult OpenShared(const detail::Place& place, const std::string& name, uint32_t mode,
                      bool create, uint32_t maker, int* fdOut, struct stat* st) {
    const bool makes = create && IsMaker(place, maker);
    bool made = false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat there {};
        if (fstatat(place.dirfd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return OpenResult::Failed;
            if (!makes) return OpenResult::NotFound;
            const int err = PutNewFile(place, name, mode, false);
            if (err != 0 && err != EEXIST) return FromErrno(err);
            made = err == 0;
            continue;
        }
        if (!MadeByAMaker(there, place, maker)) {
            if (!makes) {
                DebugOutput("NamedMutex: " + name + " is not a file of the mutex's makers\n");
                return OpenResult::Refused;
            }
            if (const int err = PutNewFile(place, name, mode, true); err != 0)
                return FromErrno(err);
            made = true;
            continue;
        }
        const int fd = detail::PlaceOpen(place, name, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return FromErrno(errno);
        }
        // Still the file looked at (a maker may have put a new one meanwhile).
        if (fstat(fd, st) != 0 || st->st_dev != there.st_dev || st->st_ino != there.st_ino ||
            !MadeByAMaker(*st, place, maker)) {
            close(fd);
            continue;
        }
        *fdOut = fd;
        return made ? OpenResult::Created : OpenResult::Opened;
    }
    return OpenResult::Failed;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : mem_(std::move(other.mem_)),
      shared_(other.shared_),
      dev_(other.dev_),
      ino_(other.ino_),
      sharedFile_(std::move(other.sharedFile_)),
      maker_(other.maker_),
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
        sharedFile_ = std::move(other.sharedFile_);
        maker_ = other.maker_;
        privateFolder_ = std::move(other.privateFolder_);
        name_ = std::move(other.name_);
        other.shared_ = -1;
        held_.store(other.held_.exchange(0));
    }
    return *this;
}

OpenResult NamedMutex::OpenOrCreateIn(const std::string& folder, std::string_view windowsName,
                                      uint32_t mode, NamedMutex& out, bool create, uint32_t maker) {
    out.Close();
    detail::Place place;
    OpenResult r = detail::OpenPlaceFolder(folder, &place);
    if (r != OpenResult::Opened) return r;
    using How = detail::ShmAccess::How;
    const std::string name = ShmObjectName(windowsName, 'm').substr(1);
    // The own form only where nobody else can reach the file: a folder of
    // the caller's that nobody else may enter. A file there that is not his
    // own alone (made by root, or while others could write the folder) is
    // used as the files of shared folders are.
    struct stat there {};
    const bool foreignFile = fstatat(place.dirfd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISREG(there.st_mode) &&
                             (there.st_uid != geteuid() || (there.st_mode & 022));
    if (!place.shared && (place.mode & 077) == 0 && !foreignFile)
        return detail::ShmAccess::OpenInitialised(place, windowsName, 'm', sizeof(MutexBlock), mode,
                                                  create ? How::OpenOrCreate : How::OpenOnly,
                                                  kMutexMagic, InitMutex, nullptr, out.mem_);
    int fd = -1;
    struct stat st {};
    r = OpenShared(place, name, mode, create, maker, &fd, &st);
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
    out.sharedFile_ = folder.back() == '/' ? folder + name : folder + "/" + name;
    out.maker_ = maker;
    out.privateFolder_ = own;
    out.name_ = std::string(windowsName);
    return r;
}

NamedMutex::Keep NamedMutex::KeepSharedIn(const std::string& folder, std::string_view windowsName,
                                          uint32_t mode, uint32_t maker, bool renewLinked) {
    detail::Place place;
    if (detail::OpenPlaceFolder(folder, &place) != OpenResult::Opened) return Keep::Failed;
    if (!IsMaker(place, maker)) return Keep::NotMaker;
    const std::string name = ShmObjectName(windowsName, 'm').substr(1);
    // Where the folder's group may write, what a member put there may look
    // like a maker's file: his link to one (to another token's, or to a file
    // of another mode).
    const bool membersWrite = (place.mode & S_IWGRP) != 0;
    Keep result = Keep::Kept;
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat st {};
        if (fstatat(place.dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) break;
            const int err = PutNewFile(place, name, mode, false);
            if (err == 0) return result == Keep::Kept ? Keep::Made : result;
            if (err != EEXIST) break;
            continue;
        }
        if (MadeByAMaker(st, place, maker) &&
            (!membersWrite ||
             ((st.st_mode & 0777) == (mode & 0660) && (!renewLinked || st.st_nlink == 1))))
            return result;
        if (PutNewFile(place, name, mode, true) != 0) break;
        DebugOutput("NamedMutex: " + folder + " " + name + " renewed\n");
        result = Keep::Replaced;
    }
    DebugOutput("NamedMutex: " + folder + " " + name + " cannot be kept\n");
    return Keep::Failed;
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
        r = LockNamedFile(Remaining(timeoutMs, start), giveUp);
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

WaitResult NamedMutex::LockNamedFile(uint32_t timeoutMs, const std::function<bool()>& giveUp) {
    const uint64_t start = MonotonicMs();
    for (int renewed = 0;; ++renewed) {
        const WaitResult r = WaitFileLock(shared_, Remaining(timeoutMs, start), giveUp);
        if (r != WaitResult::Acquired) return r;
        struct stat st {};
        if (lstat(sharedFile_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_)
            return r;
        // The name leads to another file now (one of the makers put it
        // there): this lock locks nobody out. It goes back, and the lock is
        // taken on what the name leads to.
        ReleaseFileLock(shared_);
        const size_t slash = sharedFile_.rfind('/');
        detail::Place place;
        int fd = -1;
        if (renewed >= 8 ||
            detail::OpenPlaceFolder(sharedFile_.substr(0, slash + 1), &place) !=
                OpenResult::Opened ||
            OpenShared(place, sharedFile_.substr(slash + 1), 0, false, maker_, &fd, &st) !=
                OpenResult::Opened)
            return WaitResult::Failed;
        // In place of the old one, under the same number (this process's
        // list of shared files has it).
        const bool moved = dup3(fd, shared_, O_CLOEXEC) >= 0;
        close(fd);
        if (!moved) return WaitResult::Failed;
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }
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
    sharedFile_.clear();
}

}  // namespace kv::plat
