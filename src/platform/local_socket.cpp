#include "platform/local_socket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/eintr.h"

namespace kv::plat {
namespace {

bool FillAddress(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

// Waits for events on fd; 1 ready, 0 time-out, -1 failure (errno).
int WaitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    return RetryOnEintr([&] { return poll(&p, 1, timeoutMs); });
}

// The name a socket listens under before it is renamed to path: the same
// length (it fits wherever path fits), its last character made '~' ('_' when
// it is '~').
std::string PendingSocketName(const std::string& path) {
    std::string pending = path;
    pending.back() = pending.back() == '~' ? '_' : '~';
    return pending;
}

int Fail(int* error, int e, int fd = -1) {
    if (fd >= 0) close(fd);
    if (error) *error = e;
    return -1;
}

}  // namespace

int ConnectLocal(const std::string& path, int timeoutMs, int* error) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return Fail(error, ENAMETOOLONG);
    // A blocking connect waits (up to the send time-out) for room in a full
    // queue of the listener; a non-blocking one would fail at once.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(error, errno);
    const int ms = timeoutMs < 0 ? 0 : timeoutMs;
    timeval limit{ms / 1000, (ms % 1000) * 1000};
    if (ms == 0) limit.tv_usec = 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return Fail(error, errno, fd);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int e = errno;
        return Fail(error, e == EAGAIN || e == EINPROGRESS ? ETIMEDOUT : e, fd);
    }
    const timeval none{0, 0};
    const int flags = fcntl(fd, F_GETFL);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0 || flags < 0 ||
        fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return Fail(error, errno, fd);
    return fd;
}

int ListenLocal(const std::string& path, uint32_t mode, int* error, int backlog) {
    sockaddr_un addr;
    if (!FillAddress(path, &addr)) return Fail(error, ENAMETOOLONG);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) return Fail(error, EEXIST);
    // The socket listens under a name of its own before it is renamed over
    // path, so that whoever finds path can connect at once: a name bound
    // before its socket listens refuses connections, and an old socket's
    // name stays until the new one replaces it.
    const std::string pending = PendingSocketName(path);
    sockaddr_un pendingAddr;
    FillAddress(pending, &pendingAddr);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(error, errno);
    if (lstat(pending.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(pending.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&pendingAddr), sizeof pendingAddr) != 0)
        return Fail(error, errno, fd);
    if (chmod(pending.c_str(), static_cast<mode_t>(mode & 0777)) != 0 ||
        listen(fd, backlog > 0 ? backlog : SOMAXCONN) != 0 ||
        rename(pending.c_str(), path.c_str()) != 0) {
        const int e = errno;
        unlink(pending.c_str());
        return Fail(error, e, fd);
    }
    return fd;
}

bool PeerOf(int fd, PeerIdentity* out) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    out->uid = cred.uid;
    out->gid = cred.gid;
    out->pid = cred.pid;
    return true;
}

bool PeerInGroup(int fd, uint32_t gid) {
    PeerIdentity peer;
    if (!PeerOf(fd, &peer)) return false;
    if (peer.gid == gid) return true;
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
            for (size_t i = 0; i < len / sizeof(gid_t); ++i)
                if (groups[i] == gid) return true;
            return false;
        }
        if (errno != ERANGE) return false;
        groups.resize(len / sizeof(gid_t) + 1);
    }
    return false;
}

int SendPacket(int fd, const void* data, size_t n, int timeoutMs) {
    return SendPacket(fd, data, n, timeoutMs, -1);
}

int SendPacket(int fd, const void* data, size_t n, int timeoutMs, int passFd) {
    for (;;) {
        if (passFd >= 0) {
            iovec io{const_cast<void*>(data), n};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr m{};
            m.msg_iov = &io;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = CMSG_LEN(sizeof(int));
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
            const ssize_t put =
                RetryOnEintr([&] { return sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT); });
            if (put == static_cast<ssize_t>(n)) return 0;
            if (put >= 0) return EIO;
            if (errno != EAGAIN) return errno;
            if (WaitFor(fd, POLLOUT, timeoutMs) != 1) return ETIMEDOUT;
            continue;
        }
        const ssize_t put =
            RetryOnEintr([&] { return send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
        if (put == static_cast<ssize_t>(n)) return 0;
        if (put >= 0) return EIO;
        if (errno != EAGAIN) return errno;
        if (WaitFor(fd, POLLOUT, timeoutMs) != 1) return ETIMEDOUT;
    }
}

ssize_t ReceivePacket(int fd, void* buf, size_t room, int timeoutMs, bool* truncated, int* error) {
    if (truncated) *truncated = false;
    for (;;) {
        const ssize_t got =
            RetryOnEintr([&] { return recv(fd, buf, room, MSG_TRUNC | MSG_DONTWAIT); });
        if (got >= 0) {
            if (static_cast<size_t>(got) > room) {
                if (truncated) *truncated = true;
                return static_cast<ssize_t>(room);
            }
            return got;
        }
        if (errno == ECONNRESET) return 0;
        if (errno != EAGAIN) return Fail(error, errno);
        const int w = WaitFor(fd, POLLIN, timeoutMs);
        if (w == 0) return Fail(error, ETIMEDOUT);
        if (w < 0) return Fail(error, errno);
    }
}

ssize_t PeekPacket(int fd, void* buf, size_t room, bool* truncated, int* error,
                   PacketFiles* files) {
    if (truncated) *truncated = false;
    *files = PacketFiles{};
    iovec io{buf, room};
    // Room for exactly one file: a peek installs copies of the files that
    // fit (the packet keeps its own) and lets the others go unseen (never
    // their last close, nor a close of ours: a file of a FUSE mount asks
    // its server at every close). CMSG_SPACE could fit two.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = CMSG_LEN(sizeof(int));
    const ssize_t got = RetryOnEintr(
        [&] { return recvmsg(fd, &m, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
    if (got < 0) {
        if (errno == ECONNRESET) return 0;
        return Fail(error, errno == EAGAIN ? ETIMEDOUT : errno);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int f;
            std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
            if (files->taken < 0) {
                files->taken = f;
            } else {
                // (Never installed with the room above.)
                close(f);
                files->more = true;
            }
        }
    }
    if ((m.msg_flags & MSG_CTRUNC) != 0) files->more = true;
    if (static_cast<size_t>(got) > room) {
        if (truncated) *truncated = true;
        return static_cast<ssize_t>(room);
    }
    return got;
}

bool DropPacket(int fd) {
    char none;
    return RetryOnEintr([&] { return recv(fd, &none, 0, MSG_TRUNC | MSG_DONTWAIT); }) >= 0;
}

int FilesQueued(int fd) {
    // The kernel counts the files in flight in a socket's queue and shows
    // the count among the descriptor's details; nothing is taken to look.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return -1;
    char text[512];
    const ssize_t got = RetryOnEintr([&] { return read(info, text, sizeof text - 1); });
    close(info);
    if (got <= 0) return -1;
    text[got] = 0;
    const char* at = std::strstr(text, "\nscm_fds:");
    unsigned n = 0;
    if (at == nullptr || std::sscanf(at, "\nscm_fds: %u", &n) != 1) return -1;
    return static_cast<int>(n);
}

bool CloseIfNothingPassed(int fd) {
    // Shut down first: the peer can add nothing more to the queue (its
    // sends fail from now on), so what the queue holds is all it will hold.
    shutdown(fd, SHUT_RDWR);
    if (FilesQueued(fd) != 0) return false;
    close(fd);
    return true;
}

LocalServer::~LocalServer() { Close(); }

int LocalServer::Listen(const std::string& path, uint32_t mode, int backlog) {
    Close();
    int error = 0;
    const int fd = ListenLocal(path, mode, &error, backlog);
    if (fd < 0) return error;
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        error = errno;
        close(fd);
        unlink(path.c_str());
        return error;
    }
    std::lock_guard<std::mutex> g(wakeLock_);
    listen_ = fd;
    wake_ = wake;
    path_ = path;
    return 0;
}

void LocalServer::Wait(int timeoutMs, const std::vector<int>& connections, Events* out) {
    out->accepted.clear();
    out->ready.clear();
    out->woken = false;
    std::vector<pollfd> fds;
    fds.reserve(connections.size() + 2);
    fds.push_back({wake_, POLLIN, 0});
    fds.push_back({listen_, POLLIN, 0});
    for (int c : connections) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), timeoutMs) <= 0) return;
    if (fds[0].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake_, &n, sizeof n);
        out->woken = true;
    }
    if (fds[1].revents & POLLIN) {
        // Several may be waiting; take what is there now.
        for (int i = 0; i < 64; ++i) {
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) break;
            out->accepted.push_back(c);
        }
    }
    for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents != 0) out->ready.push_back(fds[i].fd);
}

void LocalServer::DrainWake() {
    uint64_t n;
    if (wake_ >= 0) (void)!read(wake_, &n, sizeof n);
}

int LocalServer::AcceptOne(int* error) {
    const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0 && error) *error = errno;
    return c;
}

void LocalServer::Wake() {
    std::lock_guard<std::mutex> g(wakeLock_);
    if (wake_ >= 0) {
        const uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }
}

void LocalServer::Close() {
    std::lock_guard<std::mutex> g(wakeLock_);
    if (listen_ >= 0) {
        close(listen_);
        if (!path_.empty()) unlink(path_.c_str());
    }
    if (wake_ >= 0) close(wake_);
    listen_ = wake_ = -1;
    path_.clear();
}

void CloseConnection(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace kv::plat
