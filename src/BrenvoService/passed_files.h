// The files the relay's clients pass along with their requests (a client
// passes the DeviceMutex file it holds the token's mutex through), and the
// closing of those files and of the clients' connections.
//
// Whatever a client passes may be a file whose last close waits: a socket
// lingering over unsent data, a file of his own file system (a FUSE mount)
// whose server answers when it likes. So no passed file is ever closed, and
// no packet that carries files is ever taken, on the relay's request thread
// or a token's worker: each user has a thread of his own for it, which
// closes his files one after the other and takes his packets whose files the
// relay does not want (the kernel lets those go on the thread that takes the
// packet). A user whose closes hang slows only himself; his files waiting to
// be closed count in the descriptor budget until they are closed, and in his
// own share of it (the relay reads no more of his requests while they fill
// it).
//
// What cannot wait is closed where it is let go, never queued behind a
// user's stalled close:
//   - a connection whose queue holds no file (shut down first, so that
//     nothing more comes; a connect flood's hang-ups cost nothing more);
//   - a copy of a token's DeviceMutex file, a regular file the service
//     found itself in the token's lock folder: the kernel's lock on it
//     lives as long as any copy, so a client's death frees the token only
//     once the service's copy is closed too.
//
// A passed file belongs to its client's request: it is kept while the
// request waits for the token and let go when the request is taken up or
// dropped, never longer (the service must not keep a client's lock alive
// through a file of his after he has gone).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace srv {

// Which file an open file is, as the kernel keeps it (no question reaches
// the file's own file system).
struct FileId {
    long mount = -1;
    unsigned long long inode = 0;
    bool operator==(const FileId& o) const { return mount == o.mount && inode == o.inode; }
    bool known() const { return inode != 0; }
};
FileId IdOf(int fd);

class PassedFiles : public std::enable_shared_from_this<PassedFiles> {
public:
    // Closes fd, a file user uid passed (counted: Count), on his own thread,
    // or at once when it is a token's DeviceMutex file (id: what the file
    // is, when known already).
    void Close(std::uint32_t uid, int fd, const FileId* id = nullptr);
    // Closes a connection of user uid: at once when no file waits in it,
    // else on his own thread (counted until it is closed).
    void CloseConnection(std::uint32_t uid, int fd);
    // Closes fd (a connection a file waits in) on user uid's own thread,
    // counted from now until it is closed.
    void CloseLater(std::uint32_t uid, int fd);
    // Closes fd on a thread of its own, for a user beyond his share whose
    // own thread is held up: nothing of his waits in the service's
    // descriptors (a close under way holds none; one whose thread has not
    // run yet counts in Held() until then). False when kMaxAside such
    // closes are under way already.
    bool CloseAside(int fd);
    // Runs task on user uid's own thread, after his earlier closes and tasks
    // (taking a packet whose files are not wanted).
    void Run(std::uint32_t uid, std::function<void()> task);
    // Files and connections waiting to be closed: of user uid, and of
    // everybody.
    std::size_t Held(std::uint32_t uid) const;
    std::size_t Held() const { return held_.load() + *asidePending_; }
    // A descriptor of uid that the relay took: counted from now until Close.
    void Count(std::uint32_t uid);
    // The DeviceMutex file at path (a token's lock folder), as the service
    // finds it now: copies of it that clients pass are closed at once.
    // Only a regular file on its folder's own mount counts (nothing mounted
    // over it).
    void NoteLockFile(const std::string& path);

    // A user's thread leaves after this long without work.
    static constexpr int kIdleMs = 200;
    // Closes under way on threads of their own, at most (a thread that
    // waits costs some memory, no descriptor).
    static constexpr std::size_t kMaxAside = 1024;

private:
    struct Lane {
        std::deque<std::function<void()>> tasks;
        std::size_t held = 0;
        bool running = false;
    };
    void Post(std::uint32_t uid, std::function<void()> task);
    void Serve(std::uint32_t uid);
    bool IsLockFile(const FileId& id) const;

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::map<std::uint32_t, Lane> lanes_;
    std::atomic<std::size_t> held_{0};
    std::vector<FileId> lockFiles_;  // lock_ held; the latest last
    // Closes on threads of their own: under way, and of those not yet begun.
    std::shared_ptr<std::atomic<std::size_t>> aside_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<std::atomic<std::size_t>> asidePending_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

// A file a client passed with a request: closed on its user's thread when
// the last holder lets it go.
class PassedFile {
public:
    PassedFile(std::shared_ptr<PassedFiles> owner, std::uint32_t uid, int fd);
    ~PassedFile();
    PassedFile(const PassedFile&) = delete;
    PassedFile& operator=(const PassedFile&) = delete;
    int fd() const { return fd_; }
    // Looked up when first asked (by the token's worker that examines it).
    const FileId& id();

private:
    std::shared_ptr<PassedFiles> owner_;
    std::uint32_t uid_;
    int fd_;
    FileId id_;
    bool looked_ = false;
};

}  // namespace srv
