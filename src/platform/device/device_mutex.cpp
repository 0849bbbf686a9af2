#include "platform/device/device_mutex.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/eintr.h"
#include "platform/device/device.h"
#include "platform/device/sysfs_tokens.h"
#include "platform/device/text_num.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/fork_renew.h"
#include "platform/shm.h"
#include "platform/shm_internal.h"
#include "platform/waits.h"

namespace kv::plat::dev {
namespace {

constexpr char kSystemLockFolder[] = "/run/kvsoft/locks";

// The mark's file (one page): its count, the service's stamp, and for a
// simulated token its folder's identity and path (so that a mark whose
// folder went can be told).
constexpr size_t kMarkSize = 4096;

}  // namespace

std::string DeviceMutexName(const std::string& devicePath) {
    return "Global\\" + (devicePath.size() > 5 ? devicePath.substr(5) : std::string());
}

std::string RealTokenLockFolder() {
    struct stat st {};
    if (lstat(kSystemLockFolder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
        const std::string problem = SharedFolderProblem(kSystemLockFolder);
        if (!problem.empty())
            DebugOutput("DeviceMutex: " + problem + "; this user's own folder is used\n");
        else if (access(kSystemLockFolder, R_OK | X_OK) == 0)
            return std::string(kSystemLockFolder) + "/";
        else
            DebugOutput(
                "DeviceMutex: " + std::string(kSystemLockFolder) +
                " is the token users' (the relay group's) only; this user's own folder is used\n");
    }
    std::string problem;
    std::string own = OwnObjectFolder(true, &problem);
    if (own.empty()) DebugOutput("DeviceMutex: " + problem + "\n");
    return own;
}

std::string DeviceRegistry::LockFolder(const std::string&) { return RealTokenLockFolder(); }

uint32_t DeviceRegistry::LockMaker(const std::string&) { return NamedMutex::kNoMaker; }

bool DeviceRegistry::InterfaceNode(const std::string&, NodeInfo*) { return false; }

namespace {

// Whether a lock folder is one that only its owner may write and the caller
// is not: he only opens the mutex files made there.
bool OnlyItsOwnerMakes(const std::string& folder) {
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && st.st_uid != geteuid() &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

OpenResult OpenDeviceMutex(const std::string& devicePath, NamedMutex& out, bool create) {
    out.Close();
    const std::string folder = Registry().LockFolder(devicePath);
    if (folder.empty()) return OpenResult::Refused;
    const std::string name = DeviceMutexName(devicePath);
    const uint32_t maker = Registry().LockMaker(devicePath);
    OpenResult r = NamedMutex::OpenOrCreateIn(folder, name, 0660, out, create, maker);
    if (r != OpenResult::NotFound || !OnlyItsOwnerMakes(folder)) return r;
    // Not made there (yet): nobody relays the token, and nobody made its
    // file at its arrival. This user's processes serialise among themselves.
    std::string problem;
    const std::string own = OwnObjectFolder(true, &problem);
    DebugOutput("DeviceMutex: no " + name + " in " + folder + "; " +
                (own.empty() ? problem : "this user's own folder is used") + "\n");
    if (own.empty() || own == folder) return r;
    return NamedMutex::OpenOrCreateIn(own, name, 0660, out, create);
}

bool DeviceMutexFileHeld(int fd) {
    struct stat st {};
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileLockHeldElsewhere(fd);
}

std::string DeviceMutexFile(const std::string& devicePath) {
    std::string folder = Registry().LockFolder(devicePath);
    if (folder.empty()) return {};
    if (folder.back() != '/') folder += '/';
    return folder + ShmObjectName(DeviceMutexName(devicePath), 'm').substr(1);
}

MutexName KeepDeviceMutexName(const std::string& devicePath, bool renewLinked) {
    return KeepDeviceMutexNameIn(Registry().LockFolder(devicePath), devicePath,
                                 Registry().LockMaker(devicePath), renewLinked);
}

MutexName KeepDeviceMutexNameIn(const std::string& folder, const std::string& devicePath,
                                uint32_t maker, bool renewLinked) {
    detail::Place place;
    // Nothing to keep in the caller's own object folder, or in a folder of
    // his that nobody else may enter (his own mutexes, of the own form).
    std::string problem;
    if (folder.empty() || folder == OwnObjectFolder(false, &problem) ||
        detail::OpenPlaceFolder(folder, &place) != OpenResult::Opened ||
        (!place.shared && (place.mode & 077) == 0))
        return MutexName::Elsewhere;
    switch (
        NamedMutex::KeepSharedIn(folder, DeviceMutexName(devicePath), 0660, maker, renewLinked)) {
        case NamedMutex::Keep::Kept:
            return MutexName::Kept;
        case NamedMutex::Keep::Made:
            return MutexName::Made;
        case NamedMutex::Keep::Replaced:
            return MutexName::Replaced;
        case NamedMutex::Keep::NotMaker:
            return MutexName::Elsewhere;
        case NamedMutex::Keep::Failed:
            break;
    }
    return MutexName::Failed;
}

size_t KeepPresentDeviceMutexNames(real::RealRegistry& registry) {
    size_t kept = 0;
    for (const real::SysfsToken& t : registry.Tokens())
        for (const real::SysfsInterface& i : t.interfaces) {
            const std::string path = AsciiLower(real::InterfacePathOf(t, i));
            const MutexName r = KeepDeviceMutexNameIn(registry.LockFolder(path), path,
                                                      registry.LockMaker(path), false);
            if (r != MutexName::Failed && r != MutexName::Elsewhere) ++kept;
        }
    return kept;
}

size_t KeepPresentDeviceMutexNames() {
    real::RealRegistry registry;
    return KeepPresentDeviceMutexNames(registry);
}

// ---- the direct-use mark ----

namespace {

// The stamp of the service's own make, after the count.
constexpr char kStamp[8] = {'k', 'v', 's', 'o', 'f', 't', '.', 'd'};

struct MarkHead {
    uint64_t count;
    char stamp[sizeof kStamp];
    uint64_t folderDev, folderIno;
    char folder[kMarkSize - 32];  // NUL-terminated; empty for a real token
};
static_assert(sizeof(MarkHead) == kMarkSize);
constexpr off_t kStampAt = offsetof(MarkHead, stamp);

// Whether fd is a mark made by `owner`: a regular file of his with one link,
// that others may not write, of the mark's size and with its stamp.
bool IsMark(int fd, uint32_t owner) {
    struct stat st {};
    char stamp[sizeof kStamp] = {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == owner && st.st_nlink == 1 &&
           (st.st_mode & 0002) == 0 && st.st_size == static_cast<off_t>(kMarkSize) &&
           pread(fd, stamp, sizeof stamp, kStampAt) == static_cast<ssize_t>(sizeof stamp) &&
           std::memcmp(stamp, kStamp, sizeof stamp) == 0;
}

// Removes the service's marks of simulated tokens whose folder went (left by
// a run of it that was killed; nobody can use those tokens any more).
void SweepGone(const detail::Place& place, const std::string& keep) {
    const int d = dup(place.dirfd);
    DIR* dir = d >= 0 ? fdopendir(d) : nullptr;
    if (dir == nullptr) {
        if (d >= 0) close(d);
        return;
    }
    rewinddir(dir);
    auto head = std::make_unique<MarkHead>();
    while (const dirent* e = readdir(dir)) {
        if (std::strncmp(e->d_name, "kvsoft.d.", 9) != 0 || keep == e->d_name) continue;
        const int fd = detail::PlaceOpen(place, e->d_name, O_RDONLY, 0);
        if (fd < 0) continue;
        bool gone = false;
        if (IsMark(fd, geteuid()) &&
            pread(fd, head.get(), sizeof *head, 0) == static_cast<ssize_t>(sizeof *head) &&
            head->folder[0] == '/') {
            head->folder[sizeof head->folder - 1] = '\0';
            struct stat st {};
            gone = stat(head->folder, &st) != 0
                       ? errno == ENOENT
                       : static_cast<uint64_t>(st.st_dev) != head->folderDev ||
                             static_cast<uint64_t>(st.st_ino) != head->folderIno;
        }
        close(fd);
        if (gone) unlinkat(place.dirfd, e->d_name, 0);
    }
    closedir(dir);
}

// The marks this process made or took over, each with the time by which its
// direct users have all looked again: removed when the process ends
// normally (those still under their names).
struct MadeMark {
    std::string folder, name;
    uint64_t dev = 0, ino = 0;
    uint64_t settledAt = 0;
};

// The list is made at the first mark and never freed (the removal at the
// end of the process uses it whatever exit() has destroyed by then). A
// child made by fork finds the lock free and forgets the list: the marks
// are its parent's, to be removed at the parent's end, and a thread of the
// parent may have been changing the list at the fork.
constinit std::mutex g_madeLock;
std::vector<MadeMark>* g_made = nullptr;
void ForgetParentsMarks() { g_made = nullptr; }
const bool g_madeForkSafe =
    (RenewInChild(g_madeLock), pthread_atfork(nullptr, nullptr, ForgetParentsMarks) == 0);

std::mutex& MadeLock() { return g_madeLock; }

// Under MadeLock.
std::vector<MadeMark>& Made() {
    if (g_made == nullptr) g_made = new std::vector<MadeMark>;
    return *g_made;
}

void RemoveMadeMarks() {
    std::lock_guard<std::mutex> g(MadeLock());
    for (const MadeMark& m : Made()) {
        detail::Place place;
        struct stat st {};
        if (detail::OpenPlaceFolder(m.folder, &place) == OpenResult::Opened &&
            fstatat(place.dirfd, m.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            static_cast<uint64_t>(st.st_dev) == m.dev && static_cast<uint64_t>(st.st_ino) == m.ino)
            unlinkat(place.dirfd, m.name.c_str(), 0);
    }
    Made().clear();
}

// Notes a mark of this process's: the time by which its direct users have
// looked again. A mark taken over that this process noted before keeps its
// time; one just made (whatever its inode number) gets a new one.
uint64_t NoteMade(const std::string& folder, const std::string& name, uint64_t dev, uint64_t ino,
                  bool made) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(RemoveMadeMarks); });
    std::lock_guard<std::mutex> g(MadeLock());
    const uint64_t settledAt = MonotonicMs() + DirectUseMark::kSettleMs;
    for (MadeMark& m : Made()) {
        if (m.folder != folder || m.name != name) continue;
        if (!made && m.dev == dev && m.ino == ino) return m.settledAt;
        m = {folder, name, dev, ino, settledAt};
        return settledAt;
    }
    Made().push_back({folder, name, dev, ino, settledAt});
    return settledAt;
}

}  // namespace

DirectUseMark::~DirectUseMark() { Close(); }

bool DirectUseMark::Locate(const std::string& interfacePath, NodeInfo* node) {
    // Worked out once per path (a real token's node is found by reading
    // sysfs): where the mark would be, or that there is none.
    if (path_ == interfacePath && node == nullptr) return !name_.empty();
    NodeInfo found;
    if (node == nullptr) node = &found;
    path_ = interfacePath;
    name_.clear();
    folders_.clear();
    if (!Registry().InterfaceNode(interfacePath, node) || node->token.empty()) return false;
    // One per token, whichever interface its users open. A simulated token
    // is its folder's: the same serial number in two token folders is two
    // tokens (the folder is named by its identity, as everybody sees it).
    std::string token = DeviceMutexName(node->token);
    const std::string lockFolder = Registry().LockFolder(interfacePath);
    scopeFolder_.clear();
    scopeDev_ = scopeIno_ = 0;
    if (!lockFolder.empty() && lockFolder != RealTokenLockFolder()) {
        struct stat st {};
        if (stat(lockFolder.c_str(), &st) != 0) return false;
        token += "@" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
        scopeFolder_ = lockFolder;
        scopeDev_ = static_cast<uint64_t>(st.st_dev);
        scopeIno_ = static_cast<uint64_t>(st.st_ino);
    }
    name_ = ShmObjectName(token, 'd').substr(1);
    // root's service's mark, else one of the caller's own service.
    folders_.emplace_back(std::string(kServiceFolder) + "/", 0);
    if (const uint32_t me = geteuid(); me != 0) {
        std::string problem;
        std::string own = OwnObjectFolder(false, &problem);
        if (!own.empty()) folders_.emplace_back(std::move(own), me);
    }
    return true;
}

void DirectUseMark::Close() {
    if (map_ != nullptr) munmap(map_, kMarkSize);
    if (fd_ >= 0) close(fd_);
    map_ = nullptr;
    count_ = nullptr;
    fd_ = -1;
    dev_ = ino_ = 0;
    settledAt_ = 0;
}

bool DirectUseMark::Map(int fd) {
    struct stat st {};
    void* p = fstat(fd, &st) == 0
                  ? mmap(nullptr, kMarkSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (p == MAP_FAILED) {
        close(fd);
        return false;
    }
    fd_ = fd;
    map_ = p;
    count_ = static_cast<std::atomic<uint64_t>*>(p);
    dev_ = static_cast<uint64_t>(st.st_dev);
    ino_ = static_cast<uint64_t>(st.st_ino);
    return true;
}

bool DirectUseMark::OpenFor(const std::string& interfacePath) {
    Close();
    if (!Locate(interfacePath, nullptr)) return false;
    for (const auto& [folder, owner] : folders_) {
        const std::string file = folder + name_;
        const int fd = RetryOnEintr(
            [&] { return open(file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); });
        if (fd < 0) continue;
        if (!IsMark(fd, owner)) {
            close(fd);
            continue;
        }
        if (!Map(fd)) return false;
        markFile_ = file;
        return true;
    }
    return false;
}

bool DirectUseMark::Follow(std::string_view interfacePath) {
    const uint64_t now = MonotonicMs();
    const bool samePath = looked_ && path_ == interfacePath;
    if (samePath && now - lookedAt_ < kLookMs) return valid();
    looked_ = true;
    lookedAt_ = now;
    struct stat st {};
    if (valid() && samePath && lstat(markFile_.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_dev) == dev_ && static_cast<uint64_t>(st.st_ino) == ino_)
        return true;
    return OpenFor(std::string(interfacePath));
}

bool DirectUseMark::Begin(uint32_t timeoutMs) {
    return valid() && WaitFileLock(fd_, timeoutMs) == WaitResult::Acquired;
}

void DirectUseMark::End() {
    if (!valid()) return;
    count_->fetch_add(1);
    ReleaseFileLock(fd_);
}

bool DirectUseMark::MakeFor(const std::string& interfacePath) {
    Close();
    NodeInfo node;
    if (!Locate(interfacePath, &node)) return false;
    // In the service's own folder, where nobody else can make a name.
    std::string problem;
    const std::string folder = OwnObjectFolder(true, &problem);
    detail::Place place;
    if (folder.empty() || detail::OpenPlaceFolder(folder, &place) != OpenResult::Opened ||
        place.shared) {
        DebugOutput("DirectUseMark: no folder of the service's own: " +
                    (folder.empty() ? problem : folder) + "\n");
        return false;
    }
    // Whoever may write the node through its group may count (and so hold
    // off the relay's next exchange for the while of his own); nobody else.
    const mode_t mode = 0600 | (node.mode & 0060);
    SweepGone(place, name_);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = detail::PlaceOpen(place, name_, O_RDWR | O_CREAT | O_EXCL, 0600);
        const bool made = fd >= 0;
        if (!made && errno != EEXIST) break;
        if (made) {
            // Stamped before anybody else may open it.
            auto head = std::make_unique<MarkHead>();
            std::memcpy(head->stamp, kStamp, sizeof kStamp);
            head->folderDev = scopeDev_;
            head->folderIno = scopeIno_;
            if (scopeFolder_.size() < sizeof head->folder)
                std::memcpy(head->folder, scopeFolder_.c_str(), scopeFolder_.size() + 1);
            if (pwrite(fd, head.get(), sizeof *head, 0) != static_cast<ssize_t>(sizeof *head)) {
                close(fd);
                unlinkat(place.dirfd, name_.c_str(), 0);
                break;
            }
        } else {
            fd = detail::PlaceOpen(place, name_, O_RDWR, 0);
        }
        if (fd >= 0 && IsMark(fd, geteuid())) {
            // The service's own (just made, or by an earlier run): its users
            // keep their mapping; group and mode follow the node's.
            if (fchown(fd, static_cast<uid_t>(-1), node.gid) != 0)
                (void)!fchmod(fd, 0600);
            else
                (void)!fchmod(fd, mode);
            if (!Map(fd)) return false;
            markFile_ = folder + name_;
            settledAt_ = NoteMade(folder, name_, dev_, ino_, made);
            return true;
        }
        if (fd >= 0) close(fd);
        // Not a mark of the service's make: the name goes, whatever is under
        // it stays as it is (a link's file keeps its owner, mode and data; a
        // folder goes when empty).
        if (unlinkat(place.dirfd, name_.c_str(), 0) != 0 && errno != ENOENT &&
            (errno != EISDIR || unlinkat(place.dirfd, name_.c_str(), AT_REMOVEDIR) != 0))
            break;
    }
    DebugOutput("DirectUseMark: " + folder + name_ + " cannot be made\n");
    return false;
}

bool DirectUseMark::Hold(uint64_t* count, const std::function<bool()>& giveUp) {
    if (!valid()) return false;
    // A mark just made: its direct users have looked again first.
    while (settledAt_ != 0) {
        const uint64_t now = MonotonicMs();
        if (now >= settledAt_) {
            settledAt_ = 0;
            break;
        }
        if (giveUp && giveUp()) return false;
        SleepMs(static_cast<uint32_t>(std::min<uint64_t>(settledAt_ - now, 50)));
    }
    if (WaitFileLock(fd_, kInfiniteWait, giveUp) != WaitResult::Acquired) return false;
    *count = count_->load();
    return true;
}

void DirectUseMark::Let() {
    if (valid()) ReleaseFileLock(fd_);
}

}  // namespace kv::plat::dev
