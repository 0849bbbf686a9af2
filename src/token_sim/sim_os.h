// The few operating-system services the simulator needs beyond the platform
// layer: the token folder, atomic file replacement and local sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::sim::os {

// Token folder: $KVSOFT_TOKEN_DIR, else $XDG_RUNTIME_DIR/kvsoft/tokens,
// else /tmp/kvsoft-<uid>/tokens (kv::plat::UsableTokenFolder): a found one
// must be the user's own and closed to others (made, mode 0700, when create
// is true); empty, with *problem naming the folder, when it is refused.
std::string tokenFolder(bool create, std::string* problem);
// Creates the folder (and missing parents) with mode 0700; error text or "",
// also for a folder others may write or its group without the sticky bit.
std::string makeFolder(const std::string& path);

// Writes `data` to `path` atomically: temporary file in the same folder,
// fsync, rename, fsync of the folder. Error text or "".
std::string replaceFile(const std::string& path, const void* data, size_t n, unsigned mode);
// Whether replaceFile(path, ...) could succeed now, without writing: the
// folder of `path` exists, this process may create files in it, and its file
// system is writable and not full. Error text or "".
std::string checkReplaceable(const std::string& path);
// Reads a whole regular file (at most `limit` bytes). Error text or "".
std::string readFile(const std::string& path, std::vector<uint8_t>& out, size_t limit);

// Removes a file; missing files are fine.
void removeFile(const std::string& path);
bool fileExists(const std::string& path);
// Removes temporaries of `path` ("<name>.tmp-<16 hex>") that a killed writer left.
void removeStaleTemporaries(const std::string& path);

// The longest path a local socket's address holds (sun_path less its
// terminating zero).
inline constexpr size_t kMaxSocketPath = 107;
// "" when path fits a socket address, else a text naming the path, its
// length and the limit.
std::string socketPathProblem(const std::string& path);

// AF_UNIX SOCK_SEQPACKET helpers (a listening socket is the platform's
// kv::plat::ListenLocal). Return -1 on failure with errno kept.
int connectSeqpacket(const std::string& path);
// One packet; returns bytes received, 0 on EOF, -1 on error (errno EAGAIN
// when dontWait and nothing is there).
long recvPacket(int fd, std::vector<uint8_t>& buf, bool dontWait = false);
bool sendPacket(int fd, const void* p, size_t n);
void closeFd(int fd);
// Accepts a connection on a listening socket; sends on it give up after
// sendTimeoutMs, so a client that never reads cannot stall the server.
int acceptConnection(int listenFd, int sendTimeoutMs);

}  // namespace kv::sim::os
