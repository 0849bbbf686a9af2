/*
 * Implements shared and exclusive use marks as flock locks on one file per name. OpenMark checks
 * the folder, builds the file name from the SHA-256 of the name, opens the file and checks it.
 * TakeUseMark or ClaimUseMark then locks that descriptor without blocking. The descriptor itself
 * is the mark, and the lock ends when DropUseMark closes it.
 */
#include "platform/use_mark.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/debug_out.h"
#include "platform/folders.h"
#include "common/crypto/sha256.h"
#include "platform/text.h"
#include "platform/eintr.h"

namespace kv::plat {
namespace {

std::string MarkPath(const std::string& folder, std::string_view name) {
    std::uint8_t digest[32];
    sha256(name.data(), name.size(), digest);
    std::string path = folder;
    // OpenMark has already rejected an empty folder, so back() has a character to read. Hashing
    // the name gives 64 hex characters, so any name, even one containing '/', maps to a single
    // file directly in the folder.
    if (path.back() != '/') path += '/';
    return path + HexEncode(digest, sizeof digest);
}

int OpenMark(const std::string& folder, std::string_view name) {
    std::string problem;
    if (folder.empty() || folder.front() != '/') return -1;
    if (!EnsurePrivateFolder(folder, &problem)) {
        DebugOutput("use mark skipped: " + problem + "\n");
        return -1;
    }
    const std::string path = MarkPath(folder, name);
    // Read access is enough for flock. O_NOFOLLOW refuses a symbolic link at the final path
    // component.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    // The file is rejected if it is not a regular file or is owned by another user, and the
    // descriptor is closed before returning.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int Lock(int fd, int op) {
    // LOCK_NB is always added, so any waiting happens in the caller's loop rather than inside
    // flock.
    return RetryOnEintr([&] { return ::flock(fd, op | LOCK_NB); });
}

}  // namespace

UseMarkHandle TakeUseMark(const std::string& folder, std::string_view name, unsigned waitMs) {
    const int fd = OpenMark(folder, name);
    if (fd < 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        if (Lock(fd, LOCK_SH) == 0) return fd;
        // Only EWOULDBLOCK is retried, every 5 ms until the deadline, and any other failure ends
        // the attempt at once. With a waitMs of 0 there is exactly one try.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return -1;
}

UseMarkHandle ClaimUseMark(const std::string& folder, std::string_view name) {
    const int fd = OpenMark(folder, name);
    if (fd < 0) return -1;
    if (Lock(fd, LOCK_EX) == 0) return fd;
    ::close(fd);
    return -1;
}

void DropUseMark(UseMarkHandle mark) {
    if (mark >= 0) ::close(mark);
}

}  // namespace kv::plat
