/*
 * Wraps the platform layer and the POSIX calls the simulator needs into small functions that
 * report failure as error text ("" on success) or, for the socket helpers, as -1 with errno kept.
 * File helpers turn platform results into messages that name the path. Socket helpers build a
 * sun_path address with fillAddress and move one SOCK_SEQPACKET packet per call. The only state
 * shared between calls is the per-thread receive buffer in recvPacket.
 */
#include "token_sim/sim_os.h"

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/memory.h"
#include "platform/eintr.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace kv::sim::os {

// Ties kMaxSocketPath to the real sun_path size, so socketPathProblem and fillAddress agree: 107
// bytes of path plus the terminating zero fill the field exactly.
static_assert(kMaxSocketPath + 1 == sizeof(sockaddr_un::sun_path));

namespace {
// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::string errText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Rejects a path whose length reaches the size of sun_path, because the copy below needs room for
// the zero; errno is set so that a caller's -1 carries ENAMETOOLONG.
bool fillAddress(const std::string& path, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    // Copies size()+1 bytes to include the terminating zero; the memset above has already zeroed
    // the rest of the structure.
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return true;
}
}  // namespace

// Strips trailing slashes so that joined paths such as dir + "/" + name get no doubled slash; a
// lone "/" is kept.
std::string tokenFolder(bool create, std::string* problem) {
    std::string dir = kv::plat::UsableTokenFolder(create, problem);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

std::string makeFolder(const std::string& path) {
    if (path.empty()) return "cannot create a folder without a name";
    if (!kv::plat::MakeFolders(path, 0700)) return errText("cannot create", path);
    if (!kv::plat::FolderExists(path)) return "not a folder: " + path;
    // A folder that several users share keeps each one's sockets only with
    // the sticky bit.
    return kv::plat::SharedFolderProblem(path);
}

std::string replaceFile(const std::string& path, const void* data, size_t n, unsigned mode) {
    if (!kv::plat::ReplaceFileAtomic(path, data, n,
                                     mode))  // EINVAL: a device, pipe or socket is there
        return errno == EINVAL ? "cannot replace " + path + ": is not a regular file"
                               : errText("cannot replace", path);
    return "";
}

// Takes the folder from the last slash: "a" gives ".", "/a" gives "/", and "x/y/a" gives "x/y".
std::string checkReplaceable(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    // AT_EACCESS checks with the effective ids, which a later create would use; adding a file
    // needs both write and search on the folder.
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errText("cannot replace", path);
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0) return errText("cannot replace", path);
    // The superuser may use the blocks kept back for it; a file system that
    // counts no blocks at all is taken as it comes.
    if (fs.f_blocks != 0 && (geteuid() == 0 ? fs.f_bfree : fs.f_bavail) == 0) {
        // ENOSPC is set by hand so that errText reports a full file system the same way a failed
        // write would.
        errno = ENOSPC;
        return errText("cannot replace", path);
    }
    return "";
}

std::string readFile(const std::string& path, std::vector<uint8_t>& out, size_t limit) {
    const kv::plat::ReadOutcome r = kv::plat::ReadRegularFile(path, out, limit);
    if (!r.ok()) return "cannot read " + path + ": " + kv::plat::ReadFaultText(r, limit);
    return "";
}

void removeFile(const std::string& path) { kv::plat::RemoveFile(path); }

void removeStaleTemporaries(const std::string& path) {
    std::filesystem::path p(path);
    // The atomic replacement writes "<name>.tmp-" and 16 hex digits.
    std::string prefix = p.filename().string() + ".tmp-";
    std::error_code ec;
    for (const auto& e :
         std::filesystem::directory_iterator(p.has_parent_path() ? p.parent_path() : ".", ec)) {
        std::string name = e.path().filename().string();
        // Only names of exactly the prefix plus 16 characters, all lowercase hex digits, are
        // removed; other files that merely start with the prefix stay.
        if (name.size() != prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos)
            continue;
        // The error_code overload keeps an entry that vanished meanwhile from throwing.
        if (e.is_regular_file(ec)) kv::plat::RemoveFile(e.path().string());
    }
}

bool fileExists(const std::string& path) { return kv::plat::FileExists(path); }

std::string socketPathProblem(const std::string& path) {
    if (path.size() <= kMaxSocketPath) return "";
    return "the socket address " + path + " is " + std::to_string(path.size()) +
           " bytes long, above the limit of " + std::to_string(kMaxSocketPath) +
           " bytes of a local socket";
}

int connectSeqpacket(const std::string& path) {
    sockaddr_un a;
    if (!fillAddress(path, a)) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

long recvPacket(int fd, std::vector<uint8_t>& buf, bool dontWait) {
    // Received into a buffer kept for the thread, so that a packet costs no
    // zeroing of the largest one; packets may carry PINs and keys, so the
    // part used is wiped again.
    static thread_local uint8_t scratch[65536];
    // MSG_TRUNC makes recv return the packet's full length even when it exceeds the buffer, which
    // is how an oversized packet is caught below.
    const ssize_t r = kv::plat::RetryOnEintr([&] {
        return recv(fd, scratch, sizeof scratch, MSG_TRUNC | (dontWait ? MSG_DONTWAIT : 0));
    });
    if (r < 0) return -1;
    if (size_t(r) > sizeof scratch) {  // longer than any message of the protocol
        // The whole buffer is wiped, since a truncated packet filled all of it.
        kv::plat::SecureWipe(scratch, sizeof scratch);
        errno = EMSGSIZE;
        return -1;
    }
    buf.assign(scratch, scratch + r);
    kv::plat::SecureWipe(scratch, size_t(r));
    return r;
}

bool sendPacket(int fd, const void* p, size_t n) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; a partial send
    // also counts as failure.
    const ssize_t w = kv::plat::RetryOnEintr([&] { return send(fd, p, n, MSG_NOSIGNAL); });
    return w == ssize_t(n);
}

void closeFd(int fd) {
    if (fd >= 0) close(fd);
}

int acceptConnection(int listenFd, int sendTimeoutMs) {
    int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return -1;
    timeval tv{};
    // Splits milliseconds into timeval: 1500 ms gives 1 s and 500000 µs.
    tv.tv_sec = sendTimeoutMs / 1000;
    tv.tv_usec = (sendTimeoutMs % 1000) * 1000;
    // The result is ignored, so a connection whose timeout could not be set is still returned.
    setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return c;
}

}  // namespace kv::sim::os
