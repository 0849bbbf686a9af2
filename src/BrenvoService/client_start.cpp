/*
 * Starts the management tool in the desktop session of the user at the seat and keeps track of the
 * tools it started. StartClientInUserSession finds the active graphical session, checks that the
 * session belongs to the effective user unless running as root, looks up the account, calls
 * onUser_ and opens the program through OpenTrustedProgram. It then hands that descriptor, argv
 * and an environment to StartDetached; ClientEnvironment builds the environment from
 * ReadSessionDesktop's findings. Started children live in children_ under childrenLock_;
 * ReapLocked drops the ones waitpid reports as ended or unknown, and every reader takes the lock
 * first.
 */
#include "BrenvoService/client_start.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/debug_out.h"
#include "platform/detached_start.h"
#include "platform/files.h"
#include "platform/text.h"

namespace srv {
namespace {

// The tool's PATH is this fixed list and is never inherited from the service.
constexpr const char* kClientPathVar = "/usr/local/bin:/usr/bin:/bin";
// These caps bound each read: environ to 256 KiB, cgroup to 16 KiB, and the directory scan to
// 65536 pids.
constexpr std::size_t kEnvironMax = 256 * 1024;
constexpr std::size_t kCgroupMax = 16 * 1024;
constexpr std::size_t kProcScanMax = 65536;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Rejects bytes below 0x20 and DEL; bytes of 0x80 and above pass, because each byte is compared as
// unsigned.
bool NoControl(std::string_view v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

bool AllOf(std::string_view v, bool (*ok)(char)) {
    for (char c : v)
        if (!ok(c)) return false;
    return true;
}

bool NameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '_' ||
           c == '-';
}

// Non-empty, at most max characters, all digits: with max 5, "12345" passes and "123456" fails.
bool Digits(std::string_view v, std::size_t max) {
    return !v.empty() && v.size() <= max && AllOf(v, IsDigit);
}

void Debug(const std::string& line) { kv::plat::DebugOutput(line); }

// D-Bus address escaping of a path: bytes outside the safe set as %xx.
std::string DbusEscape(const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(static_cast<char>(c)) ||
            c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            kv::plat::AppendHexByte(out, c);
        }
    }
    return out;
}

bool OwnedBy(const std::string& path, std::uint32_t uid, bool wantDir) {
    struct stat st {};
    // lstat does not follow links, so a symlink at the path fails both the directory and the
    // socket test; the owner must equal uid.
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != uid) return false;
    return wantDir ? S_ISDIR(st.st_mode) : S_ISSOCK(st.st_mode);
}

bool ReadProcFile(const std::string& path, std::string* out, std::size_t max) {
    return kv::plat::ReadWholeFile(path, *out, max);
}

// A line matches when it ends in "/" plus the scope: "0::/user.slice/session-3.scope" matches
// "session-3.scope", but a line holding the bare scope does not.
bool InScope(std::string_view cgroup, std::string_view scope) {
    while (!cgroup.empty()) {
        const std::size_t nl = cgroup.find('\n');
        std::string_view line = cgroup.substr(0, nl);
        cgroup = nl == std::string_view::npos ? std::string_view{} : cgroup.substr(nl + 1);
        // The strict size test keeps the index of the '/' in range.
        if (line.size() > scope.size() && line.substr(line.size() - scope.size()) == scope &&
            line[line.size() - scope.size() - 1] == '/')
            return true;
    }
    return false;
}

}  // namespace

// For block "A=1\0DISPLAY=:0\0" and name "DISPLAY" this gives ":0"; name "DISP" finds nothing,
// since '=' must follow the name; "DISPLAY=" gives an empty view, and the first match wins.
std::optional<std::string_view> EnvironValue(std::string_view block, std::string_view name) {
    if (name.empty()) return std::nullopt;
    while (!block.empty()) {
        const std::size_t end = block.find('\0');
        std::string_view entry = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
            entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

bool ValidDisplay(std::string_view v) {
    // [host]:display[.screen]
    const std::size_t colon = v.rfind(':');
    if (colon == std::string_view::npos || v.size() > 256) return false;
    const std::string_view host = v.substr(0, colon);
    for (char c : host)
        if (!NameChar(c) && c != '/') return false;
    std::string_view rest = v.substr(colon + 1);
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return Digits(rest, 5);
    return Digits(rest.substr(0, dot), 5) && Digits(rest.substr(dot + 1), 3);
}

bool ValidWaylandDisplay(std::string_view v) {
    if (v.empty() || v.size() > 255 || v.find("..") != std::string_view::npos) return false;
    for (char c : v)
        if (!NameChar(c) && c != '/') return false;
    return true;
}

bool ValidXauthority(std::string_view v) {
    // The value must be an absolute path of at least two characters, so "/" alone fails.
    return v.size() >= 2 && v.size() <= 1024 && v[0] == '/' && NoControl(v);
}

// "en_US.UTF-8" passes; '@' is allowed as well, as in "de_DE@euro".
bool ValidLang(std::string_view v) {
    if (v.empty() || v.size() > 64) return false;
    for (char c : v)
        if (!NameChar(c) && c != '@') return false;
    return true;
}

SessionDesktop ReadSessionDesktop(const kv::plat::SessionRecord& record,
                                  const std::string& procFolder) {
    SessionDesktop d;
    if (ValidDisplay(record.display)) d.display = record.display;
    // The scope is the login manager's "session-<id>.scope".
    const std::string& scope = record.scope;
    // Without a usable scope name or proc folder, only the record's DISPLAY is returned.
    if (scope.size() < 7 || scope.size() > 128 || !AllOf(scope, NameChar) || procFolder.empty())
        return d;
    DIR* dir = ::opendir(procFolder.c_str());
    if (dir == nullptr) return d;
    std::vector<unsigned long> pids;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view name = e->d_name;
        // Only all-digit names of up to 10 digits count, so stoul sees digits alone.
        if (!Digits(name, 10)) continue;
        pids.push_back(std::stoul(std::string(name)));
        if (pids.size() >= kProcScanMax) break;
    }
    ::closedir(dir);
    // Sorting makes the lowest matching pid win, whatever order readdir returned.
    std::sort(pids.begin(), pids.end());
    for (unsigned long pid : pids) {
        const std::string base = procFolder + "/" + std::to_string(pid);
        struct stat st {};
        // The owner of /proc/<pid> is taken as the process's user; processes of other users are
        // skipped.
        if (::stat(base.c_str(), &st) != 0 || st.st_uid != record.uid) continue;
        std::string cgroup;
        if (!ReadProcFile(base + "/cgroup", &cgroup, kCgroupMax) || !InScope(cgroup, scope))
            continue;
        std::string env;
        if (!ReadProcFile(base + "/environ", &env, kEnvironMax)) continue;
        auto display = EnvironValue(env, "DISPLAY");
        auto wayland = EnvironValue(env, "WAYLAND_DISPLAY");
        // The first process carrying either variable ends the scan, even when its values then fail
        // the checks.
        if (!display && !wayland) continue;
        // A DISPLAY taken from the record is kept over the process's value.
        if (d.display.empty() && display && ValidDisplay(*display)) d.display = *display;
        if (wayland && ValidWaylandDisplay(*wayland)) d.waylandDisplay = *wayland;
        if (auto x = EnvironValue(env, "XAUTHORITY"); x && ValidXauthority(*x)) d.xauthority = *x;
        if (auto l = EnvironValue(env, "LANG"); l && ValidLang(*l)) d.lang = *l;
        break;
    }
    return d;
}

std::vector<std::string> ClientEnvironment(const kv::plat::UserAccount& user,
                                           const SessionDesktop& desktop,
                                           const std::string& runtimeFolder) {
    std::vector<std::string> env;
    env.push_back("HOME=" + user.home);
    env.push_back("USER=" + user.name);
    env.push_back("LOGNAME=" + user.name);
    env.push_back("SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell));
    env.push_back(std::string("PATH=") + kClientPathVar);
    std::string run = runtimeFolder;
    // "/run/user" becomes "/run/user/1000" for uid 1000; a trailing slash is not doubled.
    if (run.empty() || run.back() != '/') run += '/';
    run += std::to_string(user.uid);
    // XDG_RUNTIME_DIR is set only when the folder is a directory owned by the user, and the bus
    // address only when the socket is also theirs.
    if (OwnedBy(run, user.uid, true)) {
        env.push_back("XDG_RUNTIME_DIR=" + run);
        if (OwnedBy(run + "/bus", user.uid, false))
            env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + DbusEscape(run + "/bus"));
    }
    if (!desktop.display.empty()) env.push_back("DISPLAY=" + desktop.display);
    if (!desktop.waylandDisplay.empty()) env.push_back("WAYLAND_DISPLAY=" + desktop.waylandDisplay);
    if (!desktop.xauthority.empty()) env.push_back("XAUTHORITY=" + desktop.xauthority);
    if (!desktop.lang.empty()) env.push_back("LANG=" + desktop.lang);
    return env;
}

ClientStarter::ClientStarter(ClientStartConfig config, std::function<void(std::uint32_t)> onUser)
    : config_(std::move(config)), onUser_(std::move(onUser)) {}

void ClientStarter::StartClientInUserSession() {
    const std::uint32_t me = static_cast<std::uint32_t>(::geteuid());
    kv::plat::SessionRecord session;
    if (!kv::plat::FindActiveGraphicalSession(config_.sessionsFolder, me, &session)) {
        Debug("StartClientInUserSession: no active graphical session; the tool is not started\n");
        return;
    }
    // As non-root, the service starts the tool only in its own user's session.
    if (me != 0 && session.uid != me) {
        Debug(
            "StartClientInUserSession: the session belongs to another user; the tool is not "
            "started\n");
        return;
    }
    kv::plat::UserAccount user;
    // A user name in the session record must equal the account name of its uid.
    if (!kv::plat::LookupUser(session.uid, &user) ||
        (!session.user.empty() && session.user != user.name)) {
        Debug("StartClientInUserSession: the session's user is unknown; the tool is not started\n");
        return;
    }
    // onUser_ runs before the program check, so it is called even when the tool is then refused.
    if (onUser_) onUser_(user.uid);
    const int fd = kv::plat::OpenTrustedProgram(config_.clientPath);
    if (fd < 0) {
        Debug("StartClientInUserSession: " + config_.clientPath +
              " is no trusted program; the tool is not started\n");
        return;
    }
    Debug("StartClientInUserSession: " + config_.clientPath + " /min for user " +
          std::to_string(user.uid) + "\n");
    kv::plat::DetachedStart start;
    start.programFd = fd;
    start.argv = {config_.clientPath, "/min"};
    start.env = ClientEnvironment(user, ReadSessionDesktop(session, config_.procFolder),
                                  config_.runtimeFolder);
    // An account is passed only when running as root, so the child switches to the user; otherwise
    // it keeps the service's identity.
    start.account = me == 0 ? &user : nullptr;
    start.workdir = user.home;
    pid_t pid = -1;
    const int err = kv::plat::StartDetached(start, &pid);
    ::close(fd);
    // A pid is recorded only for a successful start.
    if (err == 0) {
        std::lock_guard<std::mutex> lock(childrenLock_);
        children_.push_back(Child{pid, user.uid});
        Debug("CreateProcessAsUser ok!\r\n");
    } else {
        char line[64];
        std::snprintf(line, sizeof line, "Error Code : %08x\n", static_cast<unsigned>(err));
        Debug(line);
    }
}

void ClientStarter::ReapFinished() {
    std::lock_guard<std::mutex> lock(childrenLock_);
    ReapLocked();
}

std::size_t ClientStarter::Running() const {
    std::lock_guard<std::mutex> lock(childrenLock_);
    return children_.size();
}

// Reaping first keeps an ended tool from counting as running.
bool ClientStarter::ToolRunningFor(std::uint32_t uid) {
    std::lock_guard<std::mutex> lock(childrenLock_);
    ReapLocked();
    for (const Child& c : children_)
        if (c.uid == uid) return true;
    return false;
}

void ClientStarter::ReapLocked() {
    for (auto it = children_.begin(); it != children_.end();) {
        int status = 0;
        const pid_t r = ::waitpid(it->pid, &status, WNOHANG);
        // An ended child, or ECHILD for a pid this process cannot wait on, leaves the list; a
        // return of 0 (still running) or any other error keeps the entry.
        if (r == it->pid || (r < 0 && errno == ECHILD)) {
            if (r == it->pid) {
                char line[96];
                std::snprintf(line, sizeof line,
                              "StartClientInUserSession: tool %d ended, status %d\n",
                              static_cast<int>(it->pid),
                              WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                Debug(line);
            }
            it = children_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace srv
