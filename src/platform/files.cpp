/*
 * File helpers built on raw descriptors. Reads go through ReadFd, which checks the type and size
 * of the already open file and wipes its buffers. Writes go through WriteAll, which carries on
 * after partial writes. ReplaceFileAtomic writes a randomly named file beside the target and
 * renames it over the target. A hook stored atomically lets tests see each append before its open.
 */
#include "platform/files.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/memory.h"
#include "platform/random.h"
#include "platform/text.h"
#include "platform/eintr.h"

namespace kv::plat {
namespace {

// Stored with release and loaded with acquire, so a hook set on one thread is seen by appends on
// other threads without a lock.
std::atomic<void (*)(const std::string&)> g_appendOpenHook{nullptr};

bool WriteAll(int fd, const void* data, size_t len) {
    const char* p = static_cast<const char*>(data);
    while (len > 0) {
        // write may take only part of the buffer; the loop goes on from where it stopped, and an
        // EINTR is retried instead of failing.
        const ssize_t n = RetryOnEintr([&] { return write(fd, p, len); });
        if (n < 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

template <typename Buf>
ReadOutcome ReadFd(int fd, Buf& out, size_t maxBytes) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return {ReadFault::Read, errno};
    if (S_ISDIR(st.st_mode)) return {ReadFault::Directory, 0};
    if (!S_ISREG(st.st_mode)) return {ReadFault::NotRegular, 0};
    // A file already too big is refused before memory is reserved. The read loop checks again
    // because the file may grow while it is read.
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) return {ReadFault::TooBig, 0};
    Buf data;
    data.reserve(static_cast<size_t>(st.st_size));
    char chunk[8192];
    ReadOutcome r;
    for (;;) {
        const ssize_t n = RetryOnEintr([&] { return read(fd, chunk, sizeof chunk); });
        if (n < 0) {
            r = {ReadFault::Read, errno};
            break;
        }
        if (n == 0) break;
        if (data.size() + static_cast<size_t>(n) > maxBytes) {
            r = {ReadFault::TooBig, 0};
            break;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    // Settings files and token images hold keys and PINs: no copy stays behind.
    SecureWipe(chunk, sizeof chunk);
    // Whatever ends up in data, the previous contents of out or a partial read, is wiped before it
    // is freed; out changes only on success.
    if (r.ok()) out.swap(data);  // data now holds what out had before
    SecureWipe(data.data(), data.size());
    return r;
}

template <typename Buf>
ReadOutcome ReadPath(const std::string& path, Buf& out, size_t maxBytes) {
    // O_NONBLOCK keeps open from hanging on a FIFO that has no writer; ReadFd then refuses the
    // FIFO as not regular.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return {ReadFault::Open, errno};
    const ReadOutcome r = ReadFd(fd, out, maxBytes);
    close(fd);
    return r;
}

bool StatTrusted(const struct stat& st, uint32_t ownerUid) {
    // A mode of 0644 passes when the owner matches; 0664 or 0646 fails.
    return S_ISREG(st.st_mode) && st.st_uid == ownerUid && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    // A bare name gives ".", "/x" gives "/", and "a/b/c" gives "a/b"; this is the folder that is
    // fsync'ed after the rename.
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool AppendToFile(const std::string& path, const void* data, size_t len) {
    if (auto hook = g_appendOpenHook.load(std::memory_order_acquire)) hook(path);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                  0600);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && WriteAll(fd, data, len);
    close(fd);
    return ok;
}

bool AppendToFile(const std::string& path, std::string_view text) {
    return AppendToFile(path, text.data(), text.size());
}

void SetAppendOpenHook(void (*fn)(const std::string& path)) {
    g_appendOpenHook.store(fn, std::memory_order_release);
}

bool ReadWholeFile(const std::string& path, std::string& out, size_t maxBytes) {
    return ReadPath(path, out, maxBytes).ok();
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes) {
    return ReadPath(path, out, maxBytes).ok();
}

ReadOutcome ReadRegularFile(const std::string& path, std::vector<uint8_t>& out, size_t maxBytes) {
    return ReadPath(path, out, maxBytes);
}

std::string ReadFaultText(const ReadOutcome& r, size_t maxBytes) {
    switch (r.fault) {
        case ReadFault::None:
            return "";
        case ReadFault::Directory:
            return "is a directory";
        case ReadFault::NotRegular:
            return "is not a regular file";
        case ReadFault::TooBig:
            return "is larger than " + std::to_string(maxBytes) + " bytes";
        case ReadFault::Open:
        case ReadFault::Read:
            break;
    }
    return std::strerror(r.error);
}

bool IsTrustedFile(const std::string& path, uint32_t ownerUid) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && StatTrusted(st, ownerUid);
}

bool ReadTrustedFile(const std::string& path, uint32_t ownerUid, std::string& out,
                     size_t maxBytes) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && StatTrusted(st, ownerUid) && ReadFd(fd, out, maxBytes).ok();
    close(fd);
    return ok;
}

bool ReplaceFileAtomic(const std::string& path, const void* data, size_t len, uint32_t mode) {
    if (path.empty()) return false;
    struct stat there {};
    if (lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode) &&
        !S_ISDIR(there.st_mode)) {
        errno = EINVAL;  // a device, pipe or socket is never swapped for a file
        return false;
    }
    const std::string folder = FolderOf(path);
    std::string tmp;
    int fd = -1;
    // O_EXCL with a random suffix of 16 hex digits makes the temporary file new; only EEXIST earns
    // another try, at most 16 in all.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        unsigned char rnd[8];
        if (!SystemRandom(rnd, sizeof rnd)) return false;
        tmp = path + ".tmp-" + HexEncode(rnd, sizeof rnd);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // fchmod sets the mode exactly, unlike the umask-reduced 0600 given to open. fsync runs before
    // the rename, so the name never points at unwritten data.
    bool ok = fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0 && WriteAll(fd, data, len) &&
              fsync(fd) == 0;
    // close can report a late write error, so a failing close also cancels the replacement.
    if (close(fd) != 0) ok = false;
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    // The folder fsync makes the rename itself durable; its failure is ignored because the new
    // content is already in place.
    int dfd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return true;
}

bool ReplaceFileAtomic(const std::string& path, std::string_view content, uint32_t mode) {
    return ReplaceFileAtomic(path, content.data(), content.size(), mode);
}

bool ReplaceFileAtomic(const std::string& path, const char* text, uint32_t mode) {
    if (!text) return false;
    return ReplaceFileAtomic(path, std::string_view(text), mode);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A file that is already missing counts as success.
bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

bool MakeFolders(const std::string& path, uint32_t mode) {
    if (path.empty()) {
        errno = ENOENT;  // as the system answers for an empty name
        return false;
    }
    std::string cur;
    size_t pos = 0;
    // Each prefix ending before a slash is made in turn: "a/b" makes "a" and then "a/b". A leading
    // slash gives an empty prefix, which is skipped. An existing non-folder at the final path is
    // caught by the stat that follows.
    while (pos <= path.size()) {
        size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        if (!cur.empty()) {
            if (mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
        }
        pos = next + 1;
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

}  // namespace kv::plat
