#include "platform/folders.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace kv::plat {
namespace {

// A set-user-id or set-capability program takes no folder from its caller's
// environment.
std::string EnvValue(const char* name) {
    const char* v = secure_getenv(name);
    return v ? std::string(v) : std::string();
}

std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/') s.push_back('/');
    return s;
}

std::string HomeFolder() {
    std::string h = EnvValue("HOME");
    if (!h.empty()) return h;
    passwd pw{};
    passwd* res = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return "/";
}

}  // namespace

std::string LogFolder() {
    std::string v = EnvValue("KVSOFT_LOG_DIR");
    if (!v.empty()) return WithSlash(v);
    v = EnvValue("XDG_STATE_HOME");
    if (!v.empty() && v[0] == '/') return WithSlash(v) + "kvsoft/";
    return WithSlash(HomeFolder()) + ".local/state/kvsoft/";
}

std::string UserDataFolder() {
    const std::string v = EnvValue("XDG_DATA_HOME");
    if (!v.empty() && v[0] == '/') return WithSlash(v);
    return WithSlash(HomeFolder()) + ".local/share/";
}

std::string TempFolder() {
    std::string v = EnvValue("XDG_RUNTIME_DIR");
    if (!v.empty()) return WithSlash(v);
    v = EnvValue("TMPDIR");
    if (!v.empty()) return WithSlash(v);
    return "/tmp/";
}

std::string TokenFolder() {
    std::string v = EnvValue("KVSOFT_TOKEN_DIR");
    if (!v.empty()) return WithSlash(v);
    v = EnvValue("XDG_RUNTIME_DIR");
    if (!v.empty()) return WithSlash(v) + "kvsoft/tokens/";
    // Without a runtime folder: in the user's own object folder (never a name
    // in /tmp that somebody else made first).
    if (geteuid() != 0) {
        std::string problem;
        const std::string own = OwnObjectFolder(false, &problem);
        if (!own.empty()) return own + "tokens/";
    }
    return "/tmp/kvsoft-" + std::to_string(geteuid()) + "/tokens/";
}

std::string UsableTokenFolder(bool create, std::string* problem) {
    std::string v = EnvValue("KVSOFT_TOKEN_DIR");
    std::string why;
    if (!v.empty()) {
        why = SharedFolderProblem(v);
    } else {
        v = EnvValue("XDG_RUNTIME_DIR");
        if (!v.empty()) {
            why = CheckFoundFolder(v, "kvsoft/tokens", create);
        } else if (geteuid() != 0) {
            const std::string own = OwnObjectFolder(create, &why);
            if (!own.empty()) why = CheckFoundFolder(own, "tokens", create);
        } else {
            why = CheckFoundFolder("/tmp", "kvsoft-0/tokens", create);
        }
    }
    if (!why.empty()) {
        if (problem) *problem = why;
        return std::string();
    }
    return TokenFolder();
}

std::string CheckFoundFolder(const std::string& base, const std::string& rest, bool create) {
    std::string path = base;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t next = rest.find('/', pos);
        if (next == std::string::npos) next = rest.size();
        const std::string part = rest.substr(pos, next - pos);
        pos = next + 1;
        if (part.empty()) continue;
        path += "/" + part;
        if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            return "folder " + path + " cannot be made";
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return create ? "folder " + path + " cannot be made" : std::string();
        if (!S_ISDIR(st.st_mode)) return "folder " + path + " refused: it is no folder";
        if (st.st_uid != geteuid())
            return "folder " + path + " refused: it belongs to user " + std::to_string(st.st_uid);
        if (st.st_mode & 022) return "folder " + path + " refused: others may write it";
    }
    return std::string();
}

std::string SharedFolderProblem(const std::string& folder) {
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    struct stat st {};
    if (dir.empty() || stat(dir.c_str(), &st) != 0) return std::string();
    if (st.st_mode & S_IWOTH) return "folder " + dir + " refused: others may write it";
    if ((st.st_mode & S_IWGRP) && !(st.st_mode & S_ISVTX))
        return "folder " + dir + " refused: its group may write it and it has no sticky bit";
    return std::string();
}

namespace {

std::string Uid(uint32_t uid) { return std::to_string(uid); }

// A folder that only root may write (made 0755 when missing), for root's own
// objects and the service's. One that others may write is refused, never
// changed: what its mode should be is the administrator's business (the
// packaged entry makes /run/kvsoft 0755).
std::string RootFolder(const std::string& dir, bool create, std::string* problem) {
    if (create && mkdir(dir.c_str(), 0755) == 0) {
        // Made here: 0755 whatever the caller's umask (sudo keeps a user's 077),
        // for every member of the relay group must enter it.
        if (chmod(dir.c_str(), 0755) != 0) {
            if (problem) *problem = "folder " + dir + " cannot be opened to its users";
            return std::string();
        }
    } else if (create && errno != EEXIST) {
        if (problem) *problem = "folder " + dir + " cannot be made";
        return std::string();
    }
    struct stat st {};
    std::string why;
    if (lstat(dir.c_str(), &st) != 0)
        why = "folder " + dir + " is missing";
    else if (!S_ISDIR(st.st_mode))
        why = "folder " + dir + " refused: it is no folder";
    else if (st.st_uid != 0)
        why = "folder " + dir + " refused: it belongs to user " + Uid(st.st_uid);
    else if (st.st_mode & 022)
        why = "folder " + dir + " refused: others may write it";
    if (why.empty()) return WithSlash(dir);
    if (problem) *problem = why;
    return std::string();
}

// /run/user/<uid> when it is a real folder of that user, closed to others.
std::string SessionRuntimeFolder(uint32_t uid) {
    const std::string dir = "/run/user/" + Uid(uid);
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 022))
        return std::string();
    return dir;
}

// Root making (or finding) `name` in the folder `parent` for user uid: a
// real folder of that user, mode 0700, never reached through a link.
std::string MakeUserFolderAt(const std::string& parent, const std::string& name, uint32_t uid,
                             bool create, std::string* problem) {
    const std::string path = parent + "/" + name;
    auto refuse = [&](const std::string& why) {
        if (problem) *problem = "folder " + path + " " + why;
        return std::string();
    };
    const int dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirfd < 0) return refuse("cannot be reached");
    bool made = false;
    if (create) {
        made = mkdirat(dirfd, name.c_str(), 0700) == 0;
        if (!made && errno != EEXIST) {
            close(dirfd);
            return refuse("cannot be made");
        }
    }
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dirfd);
    if (fd < 0) return refuse(errno == ENOENT ? "is missing" : "refused: it is no folder");
    if (made && fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) != 0) {
        close(fd);
        return refuse("cannot be given to user " + Uid(uid));
    }
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0)
        why = "cannot be examined";
    else if (st.st_uid != uid)
        why = "refused: it belongs to user " + Uid(st.st_uid);
    else if (st.st_mode & 022)
        why = "refused: others may write it";
    close(fd);
    if (!why.empty()) return refuse(why);
    return WithSlash(path);
}

// A folder of the user's own and closed to others: a real folder, not a link.
bool OwnClosedFolder(const std::string& path, uint32_t uid) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 077) == 0;
}

// The user's own folder "/tmp/kvsoft-<uid>.XXXXXX" when "/tmp/kvsoft-<uid>"
// is another's: the first such folder by name that is the user's own and
// closed to others, made (with a random name) when there is none and create
// is set. Names others made there are passed over, so nobody can block it.
std::string OwnTmpFolder(uint32_t uid, bool create) {
    const std::string prefix = "kvsoft-" + Uid(uid) + ".";
    auto first = [&]() -> std::string {
        std::string best;
        if (DIR* d = opendir("/tmp")) {
            while (dirent* e = readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() != prefix.size() + 6 || n.compare(0, prefix.size(), prefix) != 0)
                    continue;
                if ((best.empty() || n < best) && OwnClosedFolder("/tmp/" + n, uid)) best = n;
            }
            closedir(d);
        }
        return best;
    };
    std::string name = first();
    if (name.empty() && create) {
        std::string templ = "/tmp/" + prefix + "XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) return std::string();
        // Two processes that made one each at once settle on the same one:
        // the first by name; the other goes again.
        name = first();
        if (name.empty()) return std::string();
        if ("/tmp/" + name != templ) rmdir(templ.c_str());
    }
    return name.empty() ? std::string() : "/tmp/" + name + "/";
}

}  // namespace

std::string OwnObjectFolder(bool create, std::string* problem) {
    const uint32_t uid = geteuid();
    if (uid == 0) return RootFolder(kServiceFolder, create, problem);
    std::string why;
    const std::string run = EnvValue("XDG_RUNTIME_DIR");
    std::string base, rest;
    if (!run.empty() && run[0] == '/') {
        base = run, rest = "kvsoft";
    } else if (std::string session = SessionRuntimeFolder(uid); !session.empty()) {
        base = session, rest = "kvsoft";
    } else {
        // Made by the token service for a user it keeps who has no runtime folder.
        const std::string made = std::string(kServiceFolder) + "/users/" + Uid(uid);
        struct stat st {};
        if (lstat(made.c_str(), &st) == 0) {
            base = std::string(kServiceFolder) + "/users", rest = Uid(uid);
            create = false;
        } else {
            base = "/tmp", rest = "kvsoft-" + Uid(uid);
            if (!CheckFoundFolder(base, rest, create).empty()) {
                // Somebody else took the name first: one of the user's own
                // beside it, which nobody else can make or block.
                const std::string own = OwnTmpFolder(uid, create);
                if (!own.empty()) return own;
            }
        }
    }
    why = CheckFoundFolder(base, rest, create);
    if (why.empty()) {
        const std::string dir = WithSlash(base) + rest;
        struct stat st {};
        if (lstat(dir.c_str(), &st) == 0) return WithSlash(dir);
        why = "folder " + dir + " is missing";
    }
    if (problem) *problem = why;
    return std::string();
}

std::string RootItemsFolder(bool create, std::string* problem) {
    const std::string session = SessionRuntimeFolder(0);
    const std::string base = session.empty() ? std::string(kServiceFolder) : session;
    const std::string rest = session.empty() ? "root" : "kvsoft";
    std::string why;
    if (session.empty() && create) RootFolder(kServiceFolder, true, &why);
    if (why.empty()) why = CheckFoundFolder(base, rest, create);
    if (problem) *problem = why;
    return base + "/" + rest + "/";
}

std::string ObjectFolderOf(uint32_t uid, bool create, std::string* problem) {
    if (uid == 0) return RootFolder(kServiceFolder, create, problem);
    if (std::string session = SessionRuntimeFolder(uid); !session.empty())
        return MakeUserFolderAt(session, "kvsoft", uid, create, problem);
    const std::string users = std::string(kServiceFolder) + "/users";
    if (RootFolder(kServiceFolder, create, problem).empty() ||
        RootFolder(users, create, problem).empty())
        return std::string();
    return MakeUserFolderAt(users, Uid(uid), uid, create, problem);
}

bool EnsurePrivateFolder(const std::string& folder, std::string* problem) {
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    auto refuse = [&](const std::string& why) {
        if (problem) *problem = "folder " + dir + " " + why;
        return false;
    };
    if (dir.empty() || dir[0] != '/' || dir == "/") return refuse("refused: no absolute path");
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return refuse("cannot be made");
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return refuse("cannot be made");
    if (!S_ISDIR(st.st_mode)) return refuse("refused: it is no folder");
    if (st.st_uid != geteuid()) return refuse("refused: it belongs to user " + Uid(st.st_uid));
    if ((st.st_mode & 0077) == 0) return true;
    // Open to others: closed only where nobody else can reach it anyway.
    const std::string parent = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
    struct stat up {};
    if (stat(parent.c_str(), &up) != 0 || !S_ISDIR(up.st_mode) || up.st_uid != geteuid() ||
        (up.st_mode & 0077) != 0)
        return refuse("refused: group or others may enter it, and it is left so (" + parent +
                      " is not closed to them)");
    if (chmod(dir.c_str(), st.st_mode & 0700) != 0) return refuse("cannot be closed");
    return true;
}

std::string ModulePath(const void* addressInModule) {
    Dl_info info{};
    if (!addressInModule || dladdr(addressInModule, &info) == 0 || !info.dli_fname)
        return std::string();
    std::string p = info.dli_fname;
    if (!p.empty() && p[0] == '/') return p;
    // An empty or relative name: the main program (reported by its argv[0])
    // or a library loaded by a relative path.
    std::string exe;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) exe.assign(buf, static_cast<size_t>(n));
    if (p.empty()) return exe;
    size_t ps = p.rfind('/');
    std::string pBase = ps == std::string::npos ? p : p.substr(ps + 1);
    if (!exe.empty() && exe.substr(exe.rfind('/') + 1) == pBase) return exe;
    if (char* real = realpath(p.c_str(), nullptr)) {
        p = real;
        free(real);
    }
    return p;
}

std::string ModuleFolder(const void* addressInModule) {
    std::string p = ModulePath(addressInModule);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return std::string();
    return p.substr(0, slash + 1);
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kv::plat
