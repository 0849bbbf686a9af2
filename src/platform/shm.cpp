#include "platform/shm.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/clock.h"
#include "platform/sha256_min.h"
#include "platform/shm_internal.h"

namespace kv::plat {
namespace {

constexpr size_t kMaxPlainName = 100;
constexpr size_t kReadablePrefix = 24;
constexpr uint32_t kGraceMs = 300;     // how long an opener waits for a creator to initialise

bool SafeChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = s[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

uid_t Resolve(uint32_t uid) { return uid == kCallerUid ? geteuid() : static_cast<uid_t>(uid); }

bool OwnerAcceptable(const struct stat& st, uint32_t expectedOwner, bool acceptRoot) {
    if (st.st_uid == Resolve(expectedOwner)) return true;
    return acceptRoot && st.st_uid == 0;
}

int ShmOpen(const std::string& name, int flags, mode_t mode) {
    int fd;
    do {
        fd = shm_open(name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool Flock(int fd, int op) {
    int rc;
    do {
        rc = flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Hands the new object to its owner and sets its final mode.
bool SetOwnerAndMode(int fd, uint32_t mode, uint32_t owner) {
    if (owner != kCallerUid && static_cast<uid_t>(owner) != geteuid()) {
        if (fchown(fd, static_cast<uid_t>(owner), static_cast<gid_t>(-1)) != 0) return false;
    }
    return fchmod(fd, static_cast<mode_t>(mode & 0775)) == 0;  // never world-writable
}

void* MapFd(int fd, size_t size) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

std::string ShmObjectName(std::string_view windowsName, char kind) {
    std::string_view rest = windowsName;
    if (StartsWithNoCase(rest, "Global\\"))
        rest.remove_prefix(7);
    else if (StartsWithNoCase(rest, "Local\\"))
        rest.remove_prefix(6);
    std::string base = "/kvsoft.";
    base.push_back(kind);
    base.push_back('.');
    bool plain = !rest.empty() && rest.size() <= kMaxPlainName;
    for (char c : rest)
        if (!SafeChar(c)) plain = false;
    if (plain) return base + std::string(rest);
    std::string prefix;
    for (size_t i = 0; i < rest.size() && i < kReadablePrefix; ++i) prefix.push_back(SafeChar(rest[i]) ? rest[i] : '_');
    uint8_t digest[32];
    detail::Sha256(rest.data(), rest.size(), digest);
    char hex[33];
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return base + prefix + "~" + hex;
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

ShmResult SharedMemory::Create(std::string_view windowsName, size_t size, uint32_t mode, SharedMemory& out,
                               uint32_t owner, char kind) {
    out.Close();
    if (size == 0) return ShmResult::Failed;
    const std::string name = ShmObjectName(windowsName, kind);
    int fd = ShmOpen(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return errno == EEXIST ? ShmResult::Exists : ShmResult::Failed;
    void* p = nullptr;
    if (!SetOwnerAndMode(fd, mode, owner) || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        !(p = MapFd(fd, size))) {
        close(fd);
        shm_unlink(name.c_str());
        return ShmResult::Failed;
    }
    detail::ShmAccess::Adopt(out, fd, p, size);
    return ShmResult::Ok;
}

ShmResult SharedMemory::Open(std::string_view windowsName, size_t minSize, SharedMemory& out,
                             uint32_t expectedOwner, bool acceptRoot, char kind) {
    out.Close();
    const std::string name = ShmObjectName(windowsName, kind);
    int fd = ShmOpen(name, O_RDWR, 0);
    if (fd < 0) {
        if (errno == ENOENT) return ShmResult::NotFound;
        if (errno == EACCES || errno == ELOOP) return ShmResult::Refused;
        return ShmResult::Failed;
    }
    struct stat st {};
    // A creator sizes the object right after creating it; give it a moment.
    for (int i = 0; i < 50; ++i) {
        if (fstat(fd, &st) != 0) {
            close(fd);
            return ShmResult::Failed;
        }
        if (st.st_size != 0) break;
        SleepMs(2);
    }
    if (!S_ISREG(st.st_mode) || !OwnerAcceptable(st, expectedOwner, acceptRoot) || (st.st_mode & S_IWOTH) ||
        st.st_size <= 0 || static_cast<unsigned long long>(st.st_size) < minSize) {
        close(fd);
        return ShmResult::Refused;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* p = MapFd(fd, size);
    if (!p) {
        close(fd);
        return ShmResult::Failed;
    }
    detail::ShmAccess::Adopt(out, fd, p, size);
    return ShmResult::Ok;
}

bool SharedMemory::StillNamed() const {
    struct stat st {};
    return fd_ >= 0 && fstat(fd_, &st) == 0 && st.st_nlink > 0;
}

bool SharedMemory::Unlink(std::string_view windowsName, char kind) {
    const std::string name = ShmObjectName(windowsName, kind);
    return shm_unlink(name.c_str()) == 0 || errno == ENOENT;
}

namespace detail {

void ShmAccess::Forget(SharedMemory& m) {
    if (m.fd_ >= 0) close(m.fd_);
    m.fd_ = -1;
    m.data_ = nullptr;
    m.size_ = 0;
}

OpenResult ShmAccess::OpenInitialised(std::string_view windowsName, char kind, size_t size, uint32_t mode,
                                      uint32_t owner, uint32_t expectedOwner, bool acceptRoot, How how,
                                      uint32_t magic, bool (*init)(void* mem, void* ctx), void* ctx,
                                      SharedMemory& out) {
    out.Close();
    const std::string name = ShmObjectName(windowsName, kind);
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = -1;
        bool created = false;
        if (how != How::OpenOnly) {
            fd = ShmOpen(name, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd >= 0) {
                created = true;
            } else if (errno != EEXIST) {
                return OpenResult::Failed;
            } else if (how == How::CreateOnly) {
                return OpenResult::Exists;
            }
        }
        if (created) {
            if (!Flock(fd, LOCK_EX) || !SetOwnerAndMode(fd, mode, owner) ||
                ftruncate(fd, static_cast<off_t>(size)) != 0) {
                close(fd);
                shm_unlink(name.c_str());
                return OpenResult::Failed;
            }
            void* p = MapFd(fd, size);
            auto* word = p ? static_cast<std::atomic<uint32_t>*>(p) : nullptr;
            // (An opener that gave up waiting may have initialised it already.)
            if (!p || (word->load(std::memory_order_acquire) == 0 && !init(p, ctx))) {
                if (p) munmap(p, size);
                close(fd);
                shm_unlink(name.c_str());
                return OpenResult::Failed;
            }
            if (word->load(std::memory_order_acquire) == 0) word->store(magic, std::memory_order_release);
            Flock(fd, LOCK_UN);
            Adopt(out, fd, p, size);
            return OpenResult::Created;
        }

        fd = ShmOpen(name, O_RDWR, 0);
        if (fd < 0) {
            if (errno == ENOENT) {
                if (how == How::OpenOnly) return OpenResult::NotFound;
                continue;  // removed meanwhile: try to create it again
            }
            if (errno == EACCES || errno == ELOOP) return OpenResult::Refused;
            return OpenResult::Failed;
        }
        const uint32_t start = TickCount();
        for (;;) {
            if (!Flock(fd, LOCK_EX)) {
                close(fd);
                return OpenResult::Failed;
            }
            struct stat st {};
            if (fstat(fd, &st) != 0) {
                close(fd);
                return OpenResult::Failed;
            }
            bool graceOver = static_cast<uint32_t>(TickCount() - start) >= kGraceMs;
            if (st.st_size == 0 && !graceOver) {
                // The creator has not taken its lock yet.
                Flock(fd, LOCK_UN);
                SleepMs(2);
                continue;
            }
            if (!S_ISREG(st.st_mode) || !OwnerAcceptable(st, expectedOwner, acceptRoot) ||
                (st.st_mode & S_IWOTH) || (st.st_size != 0 && static_cast<size_t>(st.st_size) != size)) {
                close(fd);
                return OpenResult::Refused;
            }
            if (st.st_size == 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
                close(fd);
                return OpenResult::Failed;
            }
            void* p = MapFd(fd, size);
            if (!p) {
                close(fd);
                return OpenResult::Failed;
            }
            auto* word = static_cast<std::atomic<uint32_t>*>(p);
            uint32_t w = word->load(std::memory_order_acquire);
            if (w == 0) {
                // Left uninitialised by a creator that died: finish its work.
                if (!init(p, ctx)) {
                    munmap(p, size);
                    close(fd);
                    return OpenResult::Failed;
                }
                word->store(magic, std::memory_order_release);
            } else if (w != magic) {
                munmap(p, size);
                close(fd);
                return OpenResult::Refused;
            }
            Flock(fd, LOCK_UN);
            Adopt(out, fd, p, size);
            return OpenResult::Opened;
        }
    }
    return OpenResult::Failed;
}

}  // namespace detail
}  // namespace kv::plat
