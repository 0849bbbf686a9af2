#include "BrenvoService/passed_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/local_socket.h"

namespace srv {
namespace {

// Lock files remembered at most (the latest ones).
constexpr std::size_t kLockFiles = 16;
// What a connection is taken for (no file of a lock folder).
const FileId kNotALockFile;

}  // namespace

FileId IdOf(int fd) {
    FileId id;
    // From the kernel's own record of the file: AT_STATX_DONT_SYNC asks no
    // file system to refresh it (a FUSE server need never answer), and a
    // FUSE mount of another user's refuses root the question outright.
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_INO | STATX_MNT_ID, &sx) == 0 &&
        (sx.stx_mask & (STATX_INO | STATX_MNT_ID)) == (STATX_INO | STATX_MNT_ID)) {
        id.mount = static_cast<long>(sx.stx_mnt_id);
        id.inode = sx.stx_ino;
        return id;
    }
    // A kernel without the mount in statx: what /proc tells of it.
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    const int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return id;
    char text[512];
    const ssize_t got = read(info, text, sizeof text - 1);
    close(info);
    if (got <= 0) return id;
    text[got] = 0;
    for (const char* line = text; line != nullptr && *line != 0;) {
        long m;
        unsigned long long i;
        if (std::sscanf(line, "mnt_id: %ld", &m) == 1) id.mount = m;
        if (std::sscanf(line, "ino: %llu", &i) == 1) id.inode = i;
        line = std::strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    if (id.mount < 0) id.inode = 0;
    return id;
}

void PassedFiles::Count(std::uint32_t uid) {
    std::lock_guard<std::mutex> g(lock_);
    ++lanes_[uid].held;
    ++held_;
}

void PassedFiles::Close(std::uint32_t uid, int fd, const FileId* id) {
    if (IsLockFile(id != nullptr ? *id : IdOf(fd))) {
        // The lock folder's own regular file: its close does not wait, and
        // the lock goes with it once its holder has gone.
        close(fd);
        std::lock_guard<std::mutex> g(lock_);
        Lane& lane = lanes_[uid];
        if (lane.held > 0) --lane.held;
        --held_;
        if (lane.held == 0 && !lane.running) lanes_.erase(uid);
        return;
    }
    std::weak_ptr<PassedFiles> self = weak_from_this();
    Post(uid, [self, uid, fd] {
        close(fd);
        if (auto files = self.lock()) {
            std::lock_guard<std::mutex> g(files->lock_);
            Lane& lane = files->lanes_[uid];
            if (lane.held > 0) --lane.held;
            --files->held_;
        }
    });
}

void PassedFiles::CloseConnection(std::uint32_t uid, int fd) {
    if (!kv::plat::CloseIfNothingPassed(fd)) CloseLater(uid, fd);
}

void PassedFiles::CloseLater(std::uint32_t uid, int fd) {
    Count(uid);
    Close(uid, fd, &kNotALockFile);
}

bool PassedFiles::CloseAside(int fd) {
    std::shared_ptr<std::atomic<std::size_t>> count = aside_, pending = asidePending_;
    if (count->fetch_add(1) >= kMaxAside) {
        --*count;
        return false;
    }
    ++*pending;
    try {
        std::thread([fd, count, pending] {
            --*pending;  // (the descriptor goes as the close begins)
            close(fd);
            --*count;
        }).detach();
        return true;
    } catch (...) {
        --*pending;
        --*count;
        return false;
    }
}

void PassedFiles::Run(std::uint32_t uid, std::function<void()> task) { Post(uid, std::move(task)); }

std::size_t PassedFiles::Held(std::uint32_t uid) const {
    std::lock_guard<std::mutex> g(lock_);
    auto it = lanes_.find(uid);
    return it == lanes_.end() ? 0 : it->second.held;
}

void PassedFiles::NoteLockFile(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    // Looked up, not opened: nothing is asked of the file beyond its name.
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int file = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    FileId id;
    if (dir >= 0 && file >= 0) {
        id = IdOf(file);
        struct stat st {};
        // Its folder's own file system (nobody mounted his over the name),
        // and a regular file there.
        if (id.mount != IdOf(dir).mount || fstat(file, &st) != 0 || !S_ISREG(st.st_mode))
            id = FileId{};
    }
    for (const int fd : {dir, file})
        if (fd >= 0) close(fd);
    if (!id.known()) return;
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find(lockFiles_.begin(), lockFiles_.end(), id);
    if (it != lockFiles_.end()) lockFiles_.erase(it);
    if (lockFiles_.size() >= kLockFiles) lockFiles_.erase(lockFiles_.begin());
    lockFiles_.push_back(id);
}

bool PassedFiles::IsLockFile(const FileId& id) const {
    if (!id.known()) return false;
    std::lock_guard<std::mutex> g(lock_);
    return std::find(lockFiles_.begin(), lockFiles_.end(), id) != lockFiles_.end();
}

void PassedFiles::Post(std::uint32_t uid, std::function<void()> task) {
    std::lock_guard<std::mutex> g(lock_);
    Lane& lane = lanes_[uid];
    lane.tasks.push_back(std::move(task));
    if (lane.running) {
        wake_.notify_all();
        return;
    }
    try {
        std::thread([self = shared_from_this(), uid] { self->Serve(uid); }).detach();
        lane.running = true;
    } catch (...) {
        // No thread: what waits is left open rather than waited for here.
        lane.tasks.pop_back();
    }
}

void PassedFiles::Serve(std::uint32_t uid) {
    std::unique_lock<std::mutex> g(lock_);
    for (;;) {
        Lane& lane = lanes_[uid];
        if (lane.tasks.empty()) {
            wake_.wait_for(g, std::chrono::milliseconds(kIdleMs),
                           [&] { return !lanes_[uid].tasks.empty(); });
            Lane& again = lanes_[uid];
            if (again.tasks.empty()) {
                again.running = false;
                if (again.held == 0) lanes_.erase(uid);
                return;
            }
            continue;
        }
        std::function<void()> task = std::move(lane.tasks.front());
        lane.tasks.pop_front();
        g.unlock();
        task();
        task = nullptr;
        g.lock();
    }
}

PassedFile::PassedFile(std::shared_ptr<PassedFiles> owner, std::uint32_t uid, int fd)
    : owner_(std::move(owner)), uid_(uid), fd_(fd) {
    owner_->Count(uid_);
}

const FileId& PassedFile::id() {
    if (!looked_) id_ = IdOf(fd_);
    looked_ = true;
    return id_;
}

PassedFile::~PassedFile() { owner_->Close(uid_, fd_, looked_ ? &id_ : nullptr); }

}  // namespace srv
