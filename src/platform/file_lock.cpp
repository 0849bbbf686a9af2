#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "platform/clock.h"
#include "platform/eintr.h"
#include "platform/shm_internal.h"
#include "platform/waits.h"

namespace kv::plat {
namespace {

constexpr uint32_t kGiveUpSliceMs = 50;
constexpr uint32_t kLongestPauseUs = 4000;

}  // namespace

namespace {

// The range every lock of this file takes: the file's first byte.
struct flock LockRange(short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 1;
    return l;
}

int SetLock(int fd, short type) {
    struct flock l = LockRange(type);
    return RetryOnEintr([&] { return fcntl(fd, F_OFD_SETLK, &l); });
}

}  // namespace

bool TryFileLock(int fd) { return fd >= 0 && SetLock(fd, F_WRLCK) == 0; }

WaitResult WaitFileLock(int fd, uint32_t timeoutMs, const std::function<bool()>& giveUp) {
    if (fd < 0) return WaitResult::Failed;
    const uint64_t start = MonotonicMs();
    uint64_t lastAsked = start;
    uint32_t pauseUs = 100;
    for (;;) {
        if (SetLock(fd, F_WRLCK) == 0) return WaitResult::Acquired;
        if (errno != EAGAIN && errno != EACCES) return WaitResult::Failed;
        const uint64_t now = MonotonicMs();
        const uint64_t spent = now - start;
        if (timeoutMs != kInfiniteWait && spent >= timeoutMs) return WaitResult::Timeout;
        if (giveUp && (now == start || now - lastAsked >= kGiveUpSliceMs)) {
            if (giveUp()) return WaitResult::Timeout;
            lastAsked = now;
        }
        // The holder releases without telling anybody: look again soon, less
        // often the longer it holds.
        uint32_t pause = pauseUs;
        if (timeoutMs != kInfiniteWait)
            pause =
                static_cast<uint32_t>(std::min<uint64_t>(pause, (timeoutMs - spent) * 1000u + 1u));
        usleep(pause);
        pauseUs = std::min(pauseUs * 2, kLongestPauseUs);
    }
}

void ReleaseFileLock(int fd) {
    if (fd >= 0) SetLock(fd, F_UNLCK);
}

bool FileLockHeldElsewhere(int fd) {
    struct flock l = LockRange(F_WRLCK);
    return fd >= 0 && fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

int HoldInstanceLock(const std::string& folder, const std::string& name, bool* busy) {
    *busy = false;
    detail::Place place;
    if (detail::OpenPlaceFolder(folder, &place) != OpenResult::Opened) return -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = detail::PlaceOpen(place, name, O_RDWR | O_CREAT, 0600);
        struct stat st {};
        if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            if (fd >= 0) close(fd);
            // Not a file of ours: out of the way with it (an empty folder
            // goes, anything else is renamed).
            if (unlinkat(place.dirfd, name.c_str(), 0) != 0 &&
                unlinkat(place.dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
                const std::string aside =
                    name + ".refused." + std::to_string(getpid()) + "." + std::to_string(attempt);
                renameat(place.dirfd, name.c_str(), place.dirfd, aside.c_str());
            }
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            *busy = errno == EWOULDBLOCK;
            return -1;
        }
        // Locked: but is it still the file of that name (not removed and made
        // anew by somebody who then took the new one)?
        if (detail::StillNamed(fd, place, name)) return fd;
        close(fd);
    }
    return -1;
}

void DropInstanceLock(int fd, const std::string& folder, const std::string& name) {
    if (fd < 0) return;
    detail::Place place;
    if (detail::OpenPlaceFolder(folder, &place) == OpenResult::Opened &&
        detail::StillNamed(fd, place, name))
        unlinkat(place.dirfd, name.c_str(), 0);
    close(fd);
}

}  // namespace kv::plat
