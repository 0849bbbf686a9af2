#include "platform/shm.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto/sha256.h"
#include "platform/clock.h"
#include "platform/eintr.h"
#include "platform/shm_internal.h"
#include "platform/text.h"

namespace kv::plat {
namespace {

constexpr size_t kMaxPlainName = 100;
constexpr size_t kReadablePrefix = 24;
constexpr uint32_t kGraceMs = 300;  // how long an opener waits for a creator to initialise
// How long an opener waits at most for the right to finish an initialisation
// that a creator left undone.
constexpr uint32_t kInitWaitMs = 200;
constexpr int kOpenAttempts = 8;

bool SafeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

uid_t Resolve(uint32_t uid) { return uid == kCallerUid ? geteuid() : static_cast<uid_t>(uid); }

// A file name of the folder: the object name without its leading '/'.
std::string FileName(std::string_view windowsName, char kind) {
    return ShmObjectName(windowsName, kind).substr(1);
}

bool Flock(int fd, int op) {
    return RetryOnEintr([&] { return flock(fd, op); }) == 0;
}

void* MapFd(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

ShmResult FromOpen(OpenResult r) {
    switch (r) {
        case OpenResult::NotFound:
            return ShmResult::NotFound;
        case OpenResult::Refused:
            return ShmResult::Refused;
        default:
            return ShmResult::Failed;
    }
}

}  // namespace

std::string ShmObjectName(std::string_view windowsName, char kind) {
    std::string_view rest = windowsName;
    if (AsciiStartsWithNoCase(rest, "Global\\"))
        rest.remove_prefix(7);
    else if (AsciiStartsWithNoCase(rest, "Local\\"))
        rest.remove_prefix(6);
    std::string base = "/kvsoft.";
    base.push_back(kind);
    base.push_back('.');
    bool plain = !rest.empty() && rest.size() <= kMaxPlainName;
    for (char c : rest)
        if (!SafeChar(c)) plain = false;
    if (plain) return base + std::string(rest);
    std::string prefix;
    for (size_t i = 0; i < rest.size() && i < kReadablePrefix; ++i)
        prefix.push_back(SafeChar(rest[i]) ? rest[i] : '_');
    uint8_t digest[32];
    sha256(rest.data(), rest.size(), digest);
    return base + prefix + "~" + HexEncode(digest, 16);
}

SharedMemory::~SharedMemory() { Close(); }

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(other.data_), size_(other.size_), fd_(other.fd_) {
    other.data_ = nullptr;
    other.size_ = 0;
    other.fd_ = -1;
}

SharedMemory& SharedMemory::operator=(SharedMemory&& other) noexcept {
    if (this != &other) {
        Close();
        data_ = other.data_;
        size_ = other.size_;
        fd_ = other.fd_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.fd_ = -1;
    }
    return *this;
}

void SharedMemory::Close() {
    if (data_) munmap(data_, size_);
    if (fd_ >= 0) close(fd_);
    data_ = nullptr;
    size_ = 0;
    fd_ = -1;
}

ShmResult SharedMemory::Create(const std::string& folder, std::string_view windowsName, size_t size,
                               uint32_t mode, SharedMemory& out, uint32_t owner, char kind) {
    out.Close();
    if (size == 0) return ShmResult::Failed;
    detail::Place place;
    if (OpenResult r = detail::OpenPlaceFolder(folder, &place); r != OpenResult::Opened)
        return FromOpen(r);
    const std::string name = FileName(windowsName, kind);
    const bool own = Resolve(owner) == geteuid();
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = detail::PlaceOpen(place, name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return errno == EEXIST ? ShmResult::Exists : ShmResult::Failed;
        detail::MarkInUse(fd);
        if (!detail::StillNamed(fd, place, name)) {
            close(fd);  // taken away by a remover before it was marked
            continue;
        }
        void* p = nullptr;
        if (!detail::SetOwnerAndMode(fd, mode & 0640, owner, detail::Place::kNoGroup) ||
            ftruncate(fd, static_cast<off_t>(size)) != 0 || (own && !(p = MapFd(fd, size)))) {
            close(fd);
            unlinkat(place.dirfd, name.c_str(), 0);
            return ShmResult::Failed;
        }
        detail::ShmAccess::Adopt(out, fd, p, size);
        return ShmResult::Ok;
    }
    return ShmResult::Failed;
}

ShmResult SharedMemory::Open(const std::string& folder, std::string_view windowsName,
                             size_t minSize, SharedMemory& out, uint32_t expectedOwner, char kind) {
    out.Close();
    detail::Place place;
    if (OpenResult r = detail::OpenPlaceFolder(folder, &place); r != OpenResult::Opened)
        return FromOpen(r);
    const std::string name = FileName(windowsName, kind);
    const uid_t owner = Resolve(expectedOwner);
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = detail::PlaceOpen(place, name, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT) return ShmResult::NotFound;
            if (errno == EACCES || errno == ELOOP || errno == EISDIR || errno == ENXIO)
                return ShmResult::Refused;
            return ShmResult::Failed;
        }
        struct stat st {};
        // A creator sizes the object right after creating it; give it a moment.
        for (int i = 0; i < 50; ++i) {
            if (fstat(fd, &st) != 0) {
                close(fd);
                return ShmResult::Failed;
            }
            if (!S_ISREG(st.st_mode) || st.st_size != 0) break;
            SleepMs(2);
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 022) || st.st_size <= 0 ||
            static_cast<unsigned long long>(st.st_size) < minSize) {
            close(fd);
            return ShmResult::Refused;
        }
        detail::MarkInUse(fd);
        if (!detail::StillNamed(fd, place, name)) {
            close(fd);  // removed meanwhile: open what stands under the name now
            continue;
        }
        const size_t size = static_cast<size_t>(st.st_size);
        void* p = nullptr;
        if (owner == geteuid() && !(p = MapFd(fd, size))) {
            close(fd);
            return ShmResult::Failed;
        }
        detail::ShmAccess::Adopt(out, fd, p, size);
        return ShmResult::Ok;
    }
    return ShmResult::NotFound;
}

bool SharedMemory::ReadAt(void* buf, size_t n, size_t offset) const {
    if (fd_ < 0) return false;
    auto* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const ssize_t got =
            RetryOnEintr([&] { return pread(fd_, p, n, static_cast<off_t>(offset)); });
        if (got <= 0) return false;
        p += got, n -= static_cast<size_t>(got), offset += static_cast<size_t>(got);
    }
    return true;
}

bool SharedMemory::WriteAt(const void* buf, size_t n, size_t offset) const {
    if (fd_ < 0) return false;
    auto* p = static_cast<const uint8_t*>(buf);
    while (n > 0) {
        const ssize_t put =
            RetryOnEintr([&] { return pwrite(fd_, p, n, static_cast<off_t>(offset)); });
        if (put <= 0) return false;
        p += put, n -= static_cast<size_t>(put), offset += static_cast<size_t>(put);
    }
    return true;
}

bool SharedMemory::StillLinked() const {
    struct stat st {};
    return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

bool SharedMemory::Unlink(const std::string& folder, std::string_view windowsName, char kind) {
    detail::Place place;
    OpenResult r = detail::OpenPlaceFolder(folder, &place);
    if (r == OpenResult::NotFound) return true;
    if (r != OpenResult::Opened) return false;
    const std::string name = FileName(windowsName, kind);
    if (unlinkat(place.dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // Something else under the name (a folder, say): it goes too when empty.
    return errno == EISDIR && unlinkat(place.dirfd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool SharedMemory::RemoveIfUnused(const std::string& folder, std::string_view windowsName,
                                  char kind) {
    detail::Place place;
    OpenResult r = detail::OpenPlaceFolder(folder, &place);
    if (r == OpenResult::NotFound) return true;
    if (r != OpenResult::Opened) return false;
    return detail::ShmAccess::RemoveIfUnused(place, windowsName, kind);
}

namespace detail {

Place::~Place() {
    if (dirfd >= 0) close(dirfd);
}

int PlaceOpen(const Place& place, const std::string& name, int flags, mode_t mode) {
    return RetryOnEintr([&] {
        return openat(place.dirfd, name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
    });
}

bool StillNamed(int fd, const Place& place, const std::string& name) {
    struct stat a {
    }, b{};
    if (fstat(fd, &a) != 0) return false;
    return fstatat(place.dirfd, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A process holding an exclusive flock on the object (a remover for a
// moment, or anybody who may open it, for as long as he likes) is waited for
// a short while only: the mark is then left out, which only means the object
// may not be removed by RemoveIfUnused meanwhile either (the exclusive holder
// blocks that too) or, for a remover, that the caller finds the name gone and
// opens again.
void MarkInUse(int fd) {
    for (int i = 0; i < 20; ++i) {
        if (flock(fd, LOCK_SH | LOCK_NB) == 0) return;
        if (errno != EWOULDBLOCK && errno != EINTR) return;
        SleepMs(1);
    }
}

bool SetOwnerAndMode(int fd, uint32_t mode, uint32_t owner, gid_t gid) {
    if (owner != kCallerUid && static_cast<uid_t>(owner) != geteuid()) {
        if (fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(-1)) != 0) return false;
    }
    // The folder's group, best effort: a creator outside that group keeps his
    // own, and then only he (and root) may open the object.
    if (gid != Place::kNoGroup) (void)!fchown(fd, static_cast<uid_t>(-1), gid);
    return fchmod(fd, static_cast<mode_t>(mode & 0775 & ~0002u)) == 0;
}

void ShmAccess::Forget(SharedMemory& m) {
    // The descriptor stays open too: it carries the in-use mark, so that the
    // object is not removed while a thread may still own what it holds.
    m.fd_ = -1;
    m.data_ = nullptr;
    m.size_ = 0;
}

bool ShmAccess::RemoveIfUnused(const Place& place, std::string_view windowsName, char kind) {
    const std::string name = FileName(windowsName, kind);
    int fd = PlaceOpen(place, name, O_RDONLY, 0);
    if (fd < 0) return errno == ENOENT;
    bool gone = false;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody has it open: the name goes. (An opener that comes now finds
        // the name gone or pointing elsewhere and opens again.)
        gone = !StillNamed(fd, place, name) || unlinkat(place.dirfd, name.c_str(), 0) == 0 ||
               errno == ENOENT;
    }
    close(fd);
    return gone;
}

OpenResult OpenPlaceFolder(const std::string& folder, Place* place) {
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) return OpenResult::NotFound;
    const int fd = RetryOnEintr(
        [&] { return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0)
        return errno == ENOENT                                           ? OpenResult::NotFound
               : (errno == EACCES || errno == ELOOP || errno == ENOTDIR) ? OpenResult::Refused
                                                                         : OpenResult::Failed;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) ||
        ((st.st_mode & S_IWGRP) && !(st.st_mode & S_ISVTX))) {
        close(fd);
        return OpenResult::Refused;
    }
    place->dirfd = fd;
    place->owner = st.st_uid;
    place->mode = st.st_mode & 07777;
    place->shared = (st.st_mode & S_IWGRP) != 0 || st.st_uid != geteuid();
    // In a set-group-id folder new files take its group by themselves.
    place->gid = (st.st_mode & S_ISGID) ? Place::kNoGroup : st.st_gid;
    return OpenResult::Opened;
}

OpenResult ShmAccess::OpenInitialised(const Place& place, std::string_view windowsName, char kind,
                                      size_t size, uint32_t mode, How how, uint32_t magic,
                                      bool (*init)(void* mem, void* ctx), void* ctx,
                                      SharedMemory& out) {
    out.Close();
    const std::string name = FileName(windowsName, kind);
    auto acceptable = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && st.st_uid == geteuid() && !(st.st_mode & 022);
    };
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        int fd = -1;
        if (how != How::OpenOnly) {
            fd = PlaceOpen(place, name, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno != EEXIST)
                return errno == EACCES ? OpenResult::Refused : OpenResult::Failed;
            if (fd < 0 && how == How::CreateOnly) return OpenResult::Exists;
        }
        if (fd >= 0) {
            // Ours from the start: nobody else may see it half made. A remover
            // or an impatient opener that got at it first makes us start over.
            if (!Flock(fd, LOCK_EX | LOCK_NB) || !StillNamed(fd, place, name)) {
                close(fd);
                continue;
            }
            if (!SetOwnerAndMode(fd, mode & 0700, kCallerUid, Place::kNoGroup) ||
                ftruncate(fd, static_cast<off_t>(size)) != 0) {
                close(fd);
                unlinkat(place.dirfd, name.c_str(), 0);
                return OpenResult::Failed;
            }
            void* p = MapFd(fd, size);
            auto* word = p ? static_cast<std::atomic<uint32_t>*>(p) : nullptr;
            if (!p || !init(p, ctx)) {
                if (p) munmap(p, size);
                close(fd);
                unlinkat(place.dirfd, name.c_str(), 0);
                return OpenResult::Failed;
            }
            word->store(magic, std::memory_order_release);
            MarkInUse(fd);  // from "being made" to "in use" (never waiting for anybody)
            if (!StillNamed(fd, place, name)) {
                munmap(p, size);
                close(fd);
                continue;
            }
            Adopt(out, fd, p, size);
            return OpenResult::Created;
        }

        fd = PlaceOpen(place, name, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT) {
                if (how == How::OpenOnly) return OpenResult::NotFound;
                continue;  // removed meanwhile: try to create it again
            }
            if (errno == EACCES || errno == ELOOP || errno == EISDIR || errno == ENXIO)
                return OpenResult::Refused;
            return OpenResult::Failed;
        }
        // No lock is needed to look: a finished object carries its magic, and
        // its size never changes again. Only an object left half made needs
        // its maker's flock, and that wait is bounded.
        const uint64_t start = MonotonicMs();
        void* p = nullptr;
        OpenResult result = OpenResult::Failed;
        bool again = false;
        for (;;) {
            struct stat st {};
            if (fstat(fd, &st) != 0) break;
            if (!acceptable(st) || (st.st_size != 0 && static_cast<size_t>(st.st_size) != size)) {
                result = OpenResult::Refused;
                break;
            }
            if (!p && st.st_size != 0 && !(p = MapFd(fd, size))) break;
            uint32_t w =
                p ? static_cast<std::atomic<uint32_t>*>(p)->load(std::memory_order_acquire) : 0;
            if (w == magic) {
                MarkInUse(fd);
                if (!StillNamed(fd, place, name)) {
                    again = true;
                    break;
                }
                result = OpenResult::Opened;
                break;
            }
            if (w != 0) {
                result = OpenResult::Refused;
                break;
            }
            const uint64_t waited = MonotonicMs() - start;
            if (waited >= kGraceMs && Flock(fd, LOCK_EX | LOCK_NB)) {
                // Left unfinished by a creator that died: finish its work.
                if (st.st_size == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) break;
                if (!p && !(p = MapFd(fd, size))) break;
                auto* word = static_cast<std::atomic<uint32_t>*>(p);
                if (word->load(std::memory_order_acquire) == 0) {
                    if (!init(p, ctx)) break;
                    word->store(magic, std::memory_order_release);
                }
                MarkInUse(fd);
                continue;  // looked at once more, as any finished object
            }
            if (waited >= kGraceMs + kInitWaitMs) break;
            SleepMs(2);
        }
        if (result == OpenResult::Opened) {
            Adopt(out, fd, p, size);
            return result;
        }
        if (p) munmap(p, size);
        close(fd);
        if (!again) return result;
    }
    return OpenResult::Failed;
}

}  // namespace detail
}  // namespace kv::plat
