/*
 * Gives a root test process a mount namespace of its own in which the service folder is an empty
 * tmpfs, so nothing the run leaves there reaches the machine. When the folder exists it is simply
 * covered; when it does not, OwnRun first puts a fresh tmpfs over /run and binds each old /run
 * entry back into it, then the folder is made. KeepOffServiceFolder is the entry point: it tries
 * the namespace and, when that fails, judges the machine's folder with ServiceFolderDiffers.
 */
#include "private_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

namespace kv_test {
namespace {

// errno is read when this runs, so it must be called right after the failing call, before anything
// else can change errno.
std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string Octal(mode_t mode) {
    char buf[16];
    // Only the permission bits are kept: a folder whose st_mode is 040755 gives "0755".
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Used so a new tmpfs root has the given mode and owner, e.g. "mode=0755,uid=0,gid=0".
std::string TmpfsOptions(mode_t mode, uid_t uid, gid_t gid) {
    return "mode=" + Octal(mode) + ",uid=" + std::to_string(uid) + ",gid=" + std::to_string(gid);
}

// The entry `name` of the covered /run (open as runFd) in its place in the
// new /run: a link made anew, anything else bound from the old place.
std::string BindBack(int runFd, const char* name) {
    struct stat st {};
    if (::fstatat(runFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed("stat");
    const std::string target = std::string("/run/") + name;
    if (S_ISLNK(st.st_mode)) {
        std::vector<char> link(PATH_MAX + 1);
        // readlinkat adds no terminator, so one byte is left free for the '\0' written below.
        const ssize_t n = ::readlinkat(runFd, name, link.data(), link.size() - 1);
        if (n < 0) return Failed("readlink");
        link[static_cast<size_t>(n)] = '\0';
        if (::symlink(link.data(), target.c_str()) != 0) return Failed("symlink");
        // lchown, not chown, so the owner is set on the link itself rather than on its target.
        if (::lchown(target.c_str(), st.st_uid, st.st_gid) != 0) return Failed("lchown");
        return "";
    }
    if (S_ISDIR(st.st_mode)) {
        if (::mkdir(target.c_str(), 0755) != 0) return Failed("mkdir");
    } else {
        // A bind needs an existing mount point of the same kind, so an empty file is made for a
        // non-folder entry.
        const int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) return Failed("open");
        ::close(fd);
    }
    // The old /run is reached through the descriptor opened before the tmpfs covered it; MS_REC
    // brings the mounts below the entry along.
    const std::string source = "/proc/self/fd/" + std::to_string(runFd) + "/" + name;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
        return Failed("bind");
    return "";
}

// A /run of the namespace's own that holds the machine's entries, each bound
// in its place (with the mounts below it), but no service folder: for a
// machine without one, whose /run has nothing to cover.
std::string OwnRun() {
    // Must be opened before the mount: afterwards the path /run names the new, empty tmpfs.
    const int runFd = ::open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (runFd < 0) return Failed("open /run");
    struct stat st {};
    std::string why;
    if (::fstat(runFd, &st) != 0) why = Failed("stat /run");
    const std::string options = TmpfsOptions(st.st_mode, st.st_uid, st.st_gid);
    if (why.empty() &&
        ::mount("kvtest-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
        why = Failed("mount a tmpfs on /run");
    // fdopendir takes ownership of the descriptor it is given and closedir closes it, so a
    // duplicate is passed and runFd stays open for BindBack.
    DIR* d = why.empty() ? ::fdopendir(::dup(runFd)) : nullptr;
    if (why.empty() && d == nullptr) why = Failed("read /run");
    while (d != nullptr) {
        const dirent* e = ::readdir(d);
        if (e == nullptr) break;
        const std::string name = e->d_name;
        // The service folder is left out, so the caller can make a fresh empty one in its place.
        if (name == "." || name == ".." || "/run/" + name == kServiceFolderPath) continue;
        // An entry that cannot be bound is missing in the run (said so): the
        // service folder is what matters here.
        const std::string failed = BindBack(runFd, e->d_name);
        if (!failed.empty())
            std::fprintf(stderr, "test run: /run/%s is not in the run's own /run: %s\n", e->d_name,
                         failed.c_str());
    }
    if (d != nullptr) ::closedir(d);
    ::close(runFd);
    // Only failures to open, stat, mount or read /run are returned; an entry that cannot be bound
    // back is only reported.
    return why;
}

}  // namespace

std::string EnterPrivateServiceFolder(mode_t mode) {
    if (::geteuid() != 0) return "only root may make a mount namespace of its own";
    if (::unshare(CLONE_NEWNS) != 0) return Failed("unshare(CLONE_NEWNS)");
    // Nothing mounted here reaches the machine's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Failed("make the mounts private");
    const std::string options = TmpfsOptions(mode, 0, 0);
    struct stat st {};
    // lstat, so a symlink at the path does not count as a folder that can simply be covered.
    if (::lstat(kServiceFolderPath, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (::mount("kvtest-service", kServiceFolderPath, "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0)
            return Failed(std::string("mount a tmpfs on ") + kServiceFolderPath);
        return "";
    }
    if (std::string why = OwnRun(); !why.empty()) return why;
    // chmod after mkdir because the umask may drop bits from the mode mkdir is given.
    if (::mkdir(kServiceFolderPath, mode) != 0 || ::chmod(kServiceFolderPath, mode) != 0)
        return Failed(std::string("make ") + kServiceFolderPath);
    return "";
}

std::string ServiceFolderDiffers() {
    struct stat st {};
    // A missing folder counts as fine: the service makes it as packaging does.
    if (::lstat(kServiceFolderPath, &st) != 0) return "";
    const std::string folder = std::string("the service folder ") + kServiceFolderPath;
    if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
    if (st.st_uid == 0 && st.st_gid == 0 && (st.st_mode & 07777) == 0755) return "";
    // Owner and group fall back to their numbers when they have no name.
    const passwd* pw = ::getpwuid(st.st_uid);
    const group* gr = ::getgrgid(st.st_gid);
    return folder + " is " + Octal(st.st_mode) + " " +
           (pw != nullptr ? pw->pw_name : std::to_string(st.st_uid)) + ":" +
           (gr != nullptr ? gr->gr_name : std::to_string(st.st_gid)) +
           ", not 0755 root:root as packaging makes it";
}

void KeepOffServiceFolder(bool shared, std::string* problem, bool* wasMissing) {
    problem->clear();
    *wasMissing = false;
    // With shared set, the namespace is not tried and this text serves as the reason the machine's
    // folder is used.
    const std::string why = shared ? "the machine's is asked for" : EnterPrivateServiceFolder();
    if (why.empty()) return;
    struct stat st {};
    *wasMissing = ::lstat(kServiceFolderPath, &st) != 0 && errno == ENOENT;
    const std::string differs = ServiceFolderDiffers();
    // A problem is reported only when the folder exists and differs; a missing or packaged folder
    // just gets the note below.
    if (!differs.empty()) {
        *problem = differs + "; the run cannot keep one of its own (" + why + ")";
        return;
    }
    std::fprintf(stderr, "test run: the machine's %s is used (%s)\n", kServiceFolderPath,
                 why.c_str());
}

}  // namespace kv_test
