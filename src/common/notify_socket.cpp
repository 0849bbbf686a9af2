/*
 * Implements the notify protocol: a fixed 16-byte record written and parsed in explicit
 * little-endian order, the per-user folder and socket paths, the sending side and the Listener.
 * Senders find the folder, check that the socket file there belongs to the target user, connect
 * with a time-out and send one packet. Listener::Open binds the socket and creates an eventfd.
 * Next polls both, so Cancel from another thread wakes it; it then checks the peer's credentials
 * and reads one record before closing the connection. Close unlinks the path it bound.
 */
#include "common/notify_socket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/debug_out.h"
#include "platform/folders.h"
#include "platform/local_socket.h"

namespace kv::notify {
namespace {

constexpr std::uint8_t kMagic[4] = {'K', 'V', 'N', 'T'};
constexpr std::uint16_t kVersion = 1;
constexpr int kSendTimeoutMs = 1000;
constexpr int kRecvTimeoutMs = 500;

// Bytes are stored one at a time so the layout does not depend on host byte order; kRecordSize 16
// is written as 0x10, 0x00.
void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool IsToolCommand(std::uint32_t command) {
    return command == kRefresh || command == kCertImported || command == kQuit ||
           command == kSecondStart;
}

// Layout: magic at 0..3, version at 4..5, size at 6..7, command at 8..11, parameter at 12..15.
void EncodeRecord(const Record& record, std::uint8_t out[kRecordSize]) {
    std::memcpy(out, kMagic, 4);
    Put16(out + 4, kVersion);
    Put16(out + 6, static_cast<std::uint16_t>(kRecordSize));
    Put32(out + 8, record.command);
    Put32(out + 12, record.param);
}

// The command is copied without judgement; Listener::Next applies IsToolCommand afterwards.
bool ParseRecord(const std::uint8_t* data, std::size_t length, Record* out) {
    if (data == nullptr || out == nullptr || length != kRecordSize) return false;
    if (std::memcmp(data, kMagic, 4) != 0) return false;
    if (Get16(data + 4) != kVersion || Get16(data + 6) != kRecordSize) return false;
    out->command = Get32(data + 8);
    out->param = Get32(data + 12);
    return true;
}

namespace {

// A relative value such as "run" counts as absent, and the callers then fall back to the other
// folders.
bool HasRuntimeFolder() {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    return run != nullptr && run[0] == '/';
}

}  // namespace

// Order: the runtime folder, root's items folder, the caller's own object folder, and finally the
// /tmp name with the real uid. Nothing is created here, and whether the /tmp folder exists is not
// checked.
std::string UserFolder() {
    if (HasRuntimeFolder()) {
        std::string f = std::getenv("XDG_RUNTIME_DIR");
        if (f.back() != '/') f += '/';
        return f + "kvsoft/";
    }
    // Root's items stay out of the service folder, which every member of the
    // relay group must be able to enter.
    std::string problem;
    if (::geteuid() == 0) return kv::plat::RootItemsFolder(false, &problem);
    // Without a runtime folder: the user's own object folder, never a name in
    // /tmp that another user made first (platform/folders.h).
    const std::string own = kv::plat::OwnObjectFolder(false, &problem);
    if (!own.empty()) return own;
    return "/tmp/kvsoft-" + std::to_string(::getuid()) + "/";
}

// For any other uid the path is built under /run/user, regardless of that user's own environment.
std::string UserFolderOf(std::uint32_t uid) {
    if (uid == ::getuid()) return UserFolder();
    return "/run/user/" + std::to_string(uid) + "/kvsoft/";
}

std::string SocketPath() { return UserFolder() + kSocketName; }
std::string SocketPathOf(std::uint32_t uid) { return UserFolderOf(uid) + kSocketName; }

// Takes the same first three branches as UserFolder but creates the folder, with no /tmp fallback.
// A reason reported by the lookup fails the call even when a folder name came back.
bool EnsureUserFolder(std::string* folder, std::string* problem) {
    std::string why;
    const std::string f = HasRuntimeFolder() ? UserFolder()
                          : ::geteuid() == 0 ? kv::plat::RootItemsFolder(true, &why)
                                             : kv::plat::OwnObjectFolder(true, &why);
    if (f.empty() || !why.empty() || !kv::plat::EnsurePrivateFolder(f, &why)) {
        // Whatever would go there is skipped; the folder stays as it is.
        kv::plat::DebugOutput(
            "notify: no folder of the user's own for the instance lock, "
            "notify socket and use marks: " +
            why + "\n");
        if (problem != nullptr) *problem = why;
        return false;
    }
    if (folder != nullptr) *folder = f;
    return true;
}

// Checks no ownership. The descriptor is closed whatever the send returned, and ConnectLocal's
// error code is passed on when connecting fails.
int SendToPath(const std::string& path, std::uint32_t command, std::uint32_t param) {
    int rc = 0;
    const int fd = kv::plat::ConnectLocal(path, kSendTimeoutMs, &rc);
    if (fd < 0) return rc;
    std::uint8_t rec[kRecordSize];
    EncodeRecord({command, param}, rec);
    rc = kv::plat::SendPacket(fd, rec, sizeof rec, kSendTimeoutMs);
    ::close(fd);
    return rc;
}

namespace {

// Only a socket that belongs to user uid, in a folder of his that nobody
// else may write, receives his commands.
int SendToOwnSocket(const std::string& path, std::uint32_t uid, std::uint32_t command,
                    std::uint32_t param) {
    // lstat rather than stat: a symbolic link at the path is not a socket, so it yields EPERM
    // instead of being followed.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != uid) return EPERM;
    return SendToPath(path, command, param);
}

}  // namespace

int SendToTool(std::uint32_t command, std::uint32_t param) {
    // The folder is found, not given: another user could have made it first
    // and be listening there (docs/named-objects.md).
    const std::string folder = UserFolder();
    std::string why;
    // Each branch checks the folder that UserFolder chose in the same case. When OwnObjectFolder
    // finds nothing, its reason is replaced by the check of the /tmp name that UserFolder then
    // returns.
    if (HasRuntimeFolder())
        why = kv::plat::CheckFoundFolder(std::getenv("XDG_RUNTIME_DIR"), "kvsoft", false);
    else if (::geteuid() == 0)
        kv::plat::RootItemsFolder(false, &why);
    else if (kv::plat::OwnObjectFolder(false, &why).empty())
        why = kv::plat::CheckFoundFolder("/tmp", "kvsoft-" + std::to_string(::getuid()), false);
    if (!why.empty()) return EPERM;
    return SendToOwnSocket(folder + kSocketName, ::getuid(), command, param);
}

int SendToToolOf(std::uint32_t uid, std::uint32_t command, std::uint32_t param) {
    // The path comes from UserFolderOf; only the socket file's type and owner are checked.
    return SendToOwnSocket(SocketPathOf(uid), uid, command, param);
}

Listener::~Listener() { Close(); }

int Listener::Open(const std::string& path) {
    // Reopening first releases the previous socket and unlinks its path. The eventfd is
    // non-blocking, so draining it in Next never waits.
    Close();
    int rc = 0;
    fd_ = kv::plat::ListenLocal(path, 0600, &rc);
    if (fd_ < 0) return rc;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        rc = errno;
        Close();
        return rc;
    }
    path_ = path;
    return 0;
}

void Listener::Cancel() {
    // Writes 1 to the eventfd counter. Several cancels add up, and the single read in Next resets
    // the counter to zero.
    if (wake_ >= 0) {
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
}

void Listener::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    if (wake_ >= 0) ::close(wake_);
    fd_ = wake_ = -1;
    path_.clear();
}

// When both descriptors are ready, the wake-up wins, so a cancel is not lost behind waiting
// connections. EINTR and transient accept errors count as a time-out (0) so the caller just loops.
int Listener::Next(int timeoutMs, Received* out) {
    if (fd_ < 0 || out == nullptr) return -1;
    *out = Received{};
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(p, 2, timeoutMs);
    if (n < 0) return errno == EINTR ? 0 : -1;
    if (n == 0) return 0;
    if (p[1].revents & POLLIN) {
        std::uint64_t v;
        (void)!::read(wake_, &v, sizeof v);
        return 0;
    }
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) ? 0 : -1;
    kv::plat::PeerIdentity peer;
    if (!kv::plat::PeerOf(c, &peer)) {
        out->reason = "peer credentials unknown";
        ::close(c);
        return 1;
    }
    // peerUid is filled before the check so that rejected senders are reported too; root is
    // allowed alongside the tool's own user.
    out->peerUid = peer.uid;
    if (peer.uid != ::getuid() && peer.uid != 0) {
        out->reason = "sender of another user";
        ::close(c);
        return 1;
    }
    // Waits at most 500 ms for the packet. MSG_TRUNC makes recv report the packet's full length
    // even past 64 bytes, so an oversized packet fails the size test instead of being parsed cut
    // short.
    pollfd q{c, POLLIN, 0};
    std::uint8_t buf[64];
    ssize_t got = -1;
    if (::poll(&q, 1, kRecvTimeoutMs) == 1)
        got = ::recv(c, buf, sizeof buf, MSG_TRUNC | MSG_DONTWAIT);
    ::close(c);
    if (got < 0 || static_cast<std::size_t>(got) > sizeof buf ||
        !ParseRecord(buf, static_cast<std::size_t>(got), &out->record)) {
        out->reason = "malformed record";
        return 1;
    }
    if (!IsToolCommand(out->record.command)) {
        out->reason = "command not served";
        return 1;
    }
    out->accepted = true;
    return 1;
}

}  // namespace kv::notify
