// Local sockets of the suite (AF_UNIX, SOCK_SEQPACKET: one record per
// packet, the peer's identity reported by the kernel): the token service's
// relay and the management tool's notify socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kv::plat {

// The process at the other end, as the kernel saw it when it connected (or,
// for the listening side, when it began to listen).
struct PeerIdentity {
    uint32_t uid = 0xFFFFFFFFu;
    uint32_t gid = 0xFFFFFFFFu;
    int32_t pid = 0;
};

// Connects to the socket at path, waiting at most timeoutMs for room in the
// listener's queue: the descriptor, or -1 with *error (an errno value;
// ENOENT or ECONNREFUSED: nobody listens there).
int ConnectLocal(const std::string& path, int timeoutMs, int* error);

// Makes a socket of mode `mode` (its permission bits, 0777 at most) listen
// at path (a socket file already there is replaced; any other file is left
// and fails the call); path appears only once the socket listens: the
// descriptor, or -1 with *error. The caller makes sure that it is the only
// one serving that path (an instance lock) and that the folder is one nobody
// else may write, or one where nobody may take away another's files (sticky).
// backlog: connections the kernel queues until they are accepted (0: the
// system's most).
//
// The socket is bound under a temporary name (path with its last character
// made '~', '_' when it is '~'), made to listen, and then renamed to path.
// The kernel keeps the name a socket was bound under: `ss -xl` and
// /proc/net/unix show the listening socket under the temporary name, which
// no longer exists in the folder.
int ListenLocal(const std::string& path, uint32_t mode, int* error, int backlog = 0);

// The peer of a connected socket; false when the kernel does not say.
bool PeerOf(int fd, PeerIdentity* out);
// Whether the peer was in group gid (its group or a supplementary one) when
// it connected.
bool PeerInGroup(int fd, uint32_t gid);

// Sends one packet, waiting at most timeoutMs for room: 0 or an errno value
// (ETIMEDOUT, EPIPE when the peer is gone).
int SendPacket(int fd, const void* data, size_t n, int timeoutMs);
// The same, passing the open file passFd along with the packet (-1: none).
int SendPacket(int fd, const void* data, size_t n, int timeoutMs, int passFd);

// Receives one packet into buf (room bytes), waiting at most timeoutMs
// (-1: no limit): its length (*truncated when it was longer than room), 0
// when the peer has gone (end of the stream), or -1 with *error (ETIMEDOUT
// after the time-out).
ssize_t ReceivePacket(int fd, void* buf, size_t room, int timeoutMs, bool* truncated, int* error);
// What came with a packet besides its bytes (SendPacket's passFd).
struct PacketFiles {
    int taken = -1;     // the one file taken (close-on-exec, the caller's to close), -1: none
    bool more = false;  // files came that were not taken
};
// Looks at the next packet without taking it off the socket: its bytes into
// buf (room bytes; *truncated when it is longer), as ReceivePacket without
// waiting; and what files came with it: a copy of the one file passed, and
// files->more when more came (none of them is installed here then, beyond
// perhaps a copy of the first). The packet stays until DropPacket. Taking a
// packet that carries files lets them go on the calling thread, and the
// last close of a file may wait as long as the peer likes (a lingering
// socket): a packet with files->more is to be dropped, and its copy closed,
// on a thread that may wait.
ssize_t PeekPacket(int fd, void* buf, size_t room, bool* truncated, int* error, PacketFiles* files);
// Takes the next packet off the socket, unread, its files with it: true
// when there was one.
bool DropPacket(int fd);

// The files waiting in a connection's queue (passed with packets not yet
// taken): their number, or -1 when the kernel does not say.
int FilesQueued(int fd);
// Shuts a connection down (its peer can send nothing more) and closes it
// when no file waits in its queue, so that its close cannot wait: true then.
// False leaves it shut down and open: the last close of a file it holds
// may wait as long as that file's owner likes, so it is closed on a thread
// that may wait.
bool CloseIfNothingPassed(int fd);

// A listening socket and its connections, served by one thread; any thread
// may wake it.
class LocalServer {
public:
    LocalServer() = default;
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // Listens at path as ListenLocal does: 0 or an errno value.
    int Listen(const std::string& path, uint32_t mode, int backlog = 0);

    struct Events {
        std::vector<int> accepted;  // new connections (their descriptors, the caller's now)
        std::vector<int> ready;     // connections with a packet waiting, or gone
        bool woken = false;
    };
    // Waits up to timeoutMs for new connections, for a packet (or the end)
    // on one of `connections`, or for Wake.
    void Wait(int timeoutMs, const std::vector<int>& connections, Events* out);
    void Wake();

    // For a caller that polls itself: the listening socket and the wake-up
    // descriptor (readable after Wake; DrainWake empties it), -1 when not
    // listening.
    int listenFd() const { return listen_; }
    int wakeFd() const { return wake_; }
    void DrainWake();
    // Takes one waiting connection: its descriptor, or -1 with *error (EAGAIN:
    // nobody waits; EMFILE/ENFILE: no descriptor left, the connection stays
    // queued).
    int AcceptOne(int* error);

    // Stops listening and removes the socket's name (connections stay).
    void Close();

private:
    std::mutex wakeLock_;  // orders Wake against Close
    int listen_ = -1;
    int wake_ = -1;
    std::string path_;
};

// Closes a connection.
void CloseConnection(int fd);

}  // namespace kv::plat
