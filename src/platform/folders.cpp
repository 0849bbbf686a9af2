#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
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
    return "/tmp/kvsoft-" + std::to_string(geteuid()) + "/tokens/";
}

std::string UsableTokenFolder(bool create, std::string* problem) {
    std::string v = EnvValue("KVSOFT_TOKEN_DIR");
    std::string why;
    if (v.empty()) {
        v = EnvValue("XDG_RUNTIME_DIR");
        why = v.empty() ? CheckFoundFolder(
                              "/tmp", "kvsoft-" + std::to_string(geteuid()) + "/tokens", create)
                        : CheckFoundFolder(v, "kvsoft/tokens", create);
    }
    if (!why.empty()) {
        if (problem) *problem = why;
        return std::string();
    }
    return TokenFolder();
}

std::string UserRuntimeFolder(std::string* problem) {
    std::string run = EnvValue("XDG_RUNTIME_DIR");
    std::string why, folder;
    if (!run.empty() && run[0] == '/') {
        why = CheckFoundFolder(run, "kvsoft", true);
        folder = WithSlash(run) + "kvsoft/";
    } else {
        const std::string own = "kvsoft-" + std::to_string(geteuid());
        why = CheckFoundFolder("/tmp", own, true);
        folder = "/tmp/" + own + "/";
    }
    if (why.empty()) return folder;
    if (problem) *problem = why;
    return std::string();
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

bool EnsurePrivateFolder(const std::string& folder) {
    std::string dir = folder;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (dir.empty()) return false;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    return (st.st_mode & 0077) == 0 || chmod(dir.c_str(), st.st_mode & 0700) == 0;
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
