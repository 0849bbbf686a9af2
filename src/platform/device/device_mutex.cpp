#include "platform/device/device_mutex.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/debug_out.h"
#include "platform/device/device.h"
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/shm.h"
#include "platform/shm_internal.h"
#include "platform/waits.h"

namespace kv::plat::dev {
namespace {

constexpr char kSystemLockFolder[] = "/run/kvsoft/locks";

// The mark's file: its count, then room.
constexpr size_t kMarkSize = 64;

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
        else if (access(kSystemLockFolder, W_OK | X_OK) == 0)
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

bool DeviceRegistry::InterfaceNode(const std::string&, NodeInfo*) { return false; }

OpenResult OpenDeviceMutex(const std::string& devicePath, NamedMutex& out, bool create) {
    out.Close();
    const std::string folder = Registry().LockFolder(devicePath);
    if (folder.empty()) return OpenResult::Refused;
    return NamedMutex::OpenOrCreateIn(folder, DeviceMutexName(devicePath), 0660, out, create);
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

DirectUseMark::~DirectUseMark() { Close(); }

bool DirectUseMark::Locate(const std::string& interfacePath, NodeInfo* node) {
    // A direct user looks once per path (a real token's node is found by
    // reading sysfs): where the mark would be, or that there is none.
    if (path_ == interfacePath && node == nullptr) return !name_.empty();
    NodeInfo found;
    if (node == nullptr) node = &found;
    path_ = interfacePath;
    name_.clear();
    if (!Registry().InterfaceNode(interfacePath, node) || node->token.empty()) return false;
    std::string folder = Registry().LockFolder(interfacePath);
    if (folder.empty()) return false;
    folder_ = std::move(folder);
    // One per token, whichever interface its users open.
    name_ = ShmObjectName(DeviceMutexName(node->token), 'd').substr(1);
    return true;
}

void DirectUseMark::Close() {
    if (map_ != nullptr) munmap(map_, kMarkSize);
    if (fd_ >= 0) close(fd_);
    map_ = nullptr;
    count_ = nullptr;
    fd_ = -1;
}

bool DirectUseMark::Map(int fd) {
    void* p = mmap(nullptr, kMarkSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        close(fd);
        return false;
    }
    fd_ = fd;
    map_ = p;
    count_ = static_cast<std::atomic<uint64_t>*>(p);
    return true;
}

bool DirectUseMark::OpenFor(const std::string& interfacePath) {
    Close();
    if (!Locate(interfacePath, nullptr)) return false;
    detail::Place place;
    if (detail::OpenPlaceFolder(folder_, &place) != OpenResult::Opened) return false;
    const int fd = detail::PlaceOpen(place, name_, O_RDWR, 0);
    if (fd < 0) return false;
    // Only the service's own (root's, or the caller's own service's), which
    // nobody else may write: a member's file in its place counts nothing.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0002) != 0 ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || st.st_size < static_cast<off_t>(kMarkSize)) {
        close(fd);
        return false;
    }
    return Map(fd);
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
    const std::string& folder = folder_;
    const std::string& name = name_;
    detail::Place place;
    if (detail::OpenPlaceFolder(folder, &place) != OpenResult::Opened) return false;
    // Whoever may write the node through its group may count (and so hold
    // off the relay's next exchange for the while of his own); nobody else.
    const mode_t mode = 0600 | (node.mode & 0060);
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = detail::PlaceOpen(place, name, O_RDWR | O_CREAT, 0600);
        struct stat st {};
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
            // The service's own (made by an earlier run): its users keep
            // their mapping; group and mode follow the node's.
            if (fchown(fd, static_cast<uid_t>(-1), node.gid) != 0 && st.st_gid != node.gid)
                (void)!fchmod(fd, 0600);
            else
                (void)!fchmod(fd, mode);
            if ((st.st_size >= static_cast<off_t>(kMarkSize) ||
                 ftruncate(fd, static_cast<off_t>(kMarkSize)) == 0) &&
                Map(fd))
                return true;
            return false;
        }
        if (fd >= 0) close(fd);
        // Somebody else's (a member's, made first in the shared folder), or
        // no file at all: out of the way with it.
        if (unlinkat(place.dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            DebugOutput("DirectUseMark: " + folder + name + " cannot be made\n");
            return false;
        }
    }
    return false;
}

bool DirectUseMark::Hold(uint64_t* count, const std::function<bool()>& giveUp) {
    if (!valid() || WaitFileLock(fd_, kInfiniteWait, giveUp) != WaitResult::Acquired) return false;
    *count = count_->load();
    return true;
}

void DirectUseMark::Let() {
    if (valid()) ReleaseFileLock(fd_);
}

}  // namespace kv::plat::dev
