// The management tool's notify socket: how the provider, the token service
// and the tool itself reach the user's running tool (re-read the tokens,
// a certificate was written, quit).
//
// One AF_UNIX SOCK_SEQPACKET socket per user, "client.sock" in the user's
// folder of the suite (UserFolder). A sender connects, sends one 16-byte
// record and closes. The tool accepts a record only from a peer whose
// kernel-reported user id is the tool's own or root, and only the commands
// below; anything else is dropped.
//
// Record (16 bytes, little-endian): "KVNT", version 1 (16 bits), size 16
// (16 bits), command (32 bits), parameter (32 bits, 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::notify {

inline constexpr std::uint32_t kRefresh = 1007;  // re-read all tokens
inline constexpr std::uint32_t kCertImported =
    1539;  // a certificate was written: re-read, no default-PIN prompt
inline constexpr std::uint32_t kQuit = 2000;  // the tool ends
// The tool was started again while it runs (its second copy sends this and
// ends): without a tray the running tool shows its window.
inline constexpr std::uint32_t kSecondStart = 0x502;

inline constexpr std::size_t kRecordSize = 16;
inline constexpr const char* kSocketName = "client.sock";

struct Record {
    std::uint32_t command = 0;
    std::uint32_t param = 0;
};

// True for the commands the tool serves.
bool IsToolCommand(std::uint32_t command);

// Encodes a record into out (16 bytes).
void EncodeRecord(const Record& record, std::uint8_t out[kRecordSize]);
// Parses exactly one record: false for any other length, magic, version or
// size (the command is not judged here).
bool ParseRecord(const std::uint8_t* data, std::size_t length, Record* out);

// The suite's per-user folder with a trailing '/': for the caller
// $XDG_RUNTIME_DIR/kvsoft/ (an absolute value only), else his own object
// folder (platform/folders.h: OwnObjectFolder, never a name in /tmp another
// user made first; /tmp/kvsoft-<uid>/ until it is made), for root the folder
// of its own items (RootItemsFolder: /run/user/0/kvsoft/ or
// /run/kvsoft/root/, never the service folder); for another user (the
// service running as root) /run/user/<uid>/kvsoft/.
std::string UserFolder();
std::string UserFolderOf(std::uint32_t uid);
// UserFolder() + "client.sock" / UserFolderOf(uid) + "client.sock".
std::string SocketPath();
std::string SocketPathOf(std::uint32_t uid);

// Makes the caller's folder (mode 0700) when missing and checks that it is a
// real folder owned by the caller that neither group nor others may enter
// (platform/folders.h: EnsurePrivateFolder, which changes no folder that
// somebody else may need): true with *folder set. False, with a debugger
// line and *problem naming the folder, when there is none: what would go
// there (the tool's instance lock and notify socket, the provider's use
// marks) is then skipped.
bool EnsureUserFolder(std::string* folder, std::string* problem = nullptr);

// Sends one record to the tool of the caller (or of user uid): 0, or an
// errno value (ENOENT/ECONNREFUSED: no tool listening; EPERM: the folder or
// the socket is not the user's own, or others may write the folder, so that
// somebody else could be listening there). Never blocks longer than a short
// time-out.
int SendToTool(std::uint32_t command, std::uint32_t param = 0);
int SendToToolOf(std::uint32_t uid, std::uint32_t command, std::uint32_t param = 0);
// Sends to the socket at path (tests).
int SendToPath(const std::string& path, std::uint32_t command, std::uint32_t param = 0);

// What the listener got from one connection.
struct Received {
    bool accepted = false;  // a served command from an allowed peer
    Record record;
    std::uint32_t peerUid = 0xFFFFFFFFu;
    const char* reason = "";  // why it was dropped
};

// The listening side (the tool). Not thread-safe except Cancel.
class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Binds and listens at path (a stale socket file there is replaced; the
    // caller holds the single-instance lock). 0 or errno.
    int Open(const std::string& path);
    // Waits for the next connection (timeoutMs, -1 forever) and reads its
    // record: 1 with *out filled (accepted or not), 0 on time-out or
    // cancel, -1 on failure.
    int Next(int timeoutMs, Received* out);
    // Wakes a thread blocked in Next (any thread).
    void Cancel();
    void Close();
    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    int wake_ = -1;
    std::string path_;
};

}  // namespace kv::notify
