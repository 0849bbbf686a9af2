#include "BrenvoService/service_install.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vector>

#include "BrenvoService/tool_notice.h"
#include "common/notify_socket.h"
#include "platform/child_process.h"
#include "platform/debug_out.h"
#include "platform/files.h"

namespace srv {
namespace {

std::string UnitPath(const ServiceSettings& s) {
    std::string f = s.unitFolder;
    if (f.empty() || f.back() != '/') f += '/';
    return f + kUnitName;
}

// Why an install or uninstall failed, on standard error: the message box's text says
// only that it failed.
void Why(const std::string& text) { std::fprintf(stderr, "Tovren_Brenvo_SRV: %s\n", text.c_str()); }

// The reason a file could not be written into folder (errno at the failure).
std::string WriteFailure(const std::string& path, int err) {
    std::string text = "the unit " + path + " cannot be written (" + std::strerror(err) + ")";
    if (::geteuid() != 0) text += "; installing the service needs root";
    return text;
}

bool GroupExists(const std::string& name) {
    if (name.empty()) return false;
    std::vector<char> buf(16 * 1024);
    group g{};
    group* found = nullptr;
    return ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

// One systemctl call: its exit status, -1 when it could not run.
int Systemctl(const ServiceSettings& s, const std::vector<std::string>& args) {
    if (!kv::plat::IsTrustedProgram(s.systemctl)) {
        kv::plat::DebugOutput("systemctl: " + s.systemctl + " is no trusted program\n");
        return -1;
    }
    std::vector<std::string> argv = {s.systemctl};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    const int status = kv::plat::RunHelper(s.systemctl, argv, "", &out, 4096);
    std::string line = "systemctl";
    for (const std::string& a : args) line += " " + a;
    kv::plat::DebugOutput(line + ": " + std::to_string(status) + "\n");
    return status;
}

void NotifyClientQuit(const ServiceSettings& s) {
    NotifyAllTools(s.runtimeFolder, kv::notify::kQuit);
}

}  // namespace

std::optional<std::string> UnitExecStart(std::string_view path) {
    if (path.empty() || path[0] != '/' || path.size() > 4096) return std::nullopt;
    std::string out = "\"";
    for (char c : path) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            case '$':
                out += "$$";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

// What the service may do, and no more. It opens the tokens' nodes and the
// users' own folders and objects (a user's PIN cache, his certificate store,
// the notify socket), makes its own objects for the users (their owner and
// mode), reads the environment of the desktop session it starts the tool in
// and starts the tool as that user, and may end a tool it started. The tool
// runs in the service's confinement (it stays in its group: KillMode),
// which therefore leaves the users' homes, /tmp and the display alone.
constexpr char kUnitConfinement[] =
    "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER "
    "CAP_KILL CAP_SETUID CAP_SETGID CAP_SYS_PTRACE\n"
    "NoNewPrivileges=yes\n"
    "ProtectSystem=full\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_NETLINK\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n";

std::string UnitFileText(const std::string& execStart, const std::string& group) {
    std::string t;
    t += "[Unit]\n";
    t += std::string("Description=") + kServiceDisplayName + "\n";
    t += "\n[Service]\n";
    t += "Type=notify\n";
    t += "ExecStart=" + execStart + "\n";
    t += "User=root\n";
    if (!group.empty()) t += "Group=" + group + "\n";
    t += "KillMode=process\n";
    t += kUnitConfinement;
    t += "\n[Install]\n";
    t += "WantedBy=multi-user.target\n";
    return t;
}

std::string OwnProgramPath() {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

bool InstallService(const ServiceSettings& s, const std::string& programPath) {
    const std::optional<std::string> exec = UnitExecStart(programPath);
    if (!exec) {
        kv::plat::DebugOutput("InstallService: the program path cannot stand in a unit file\n");
        Why("the program's path " + programPath +
            " cannot stand in a unit file (not absolute, too long, or holding a control "
            "character)");
        return false;
    }
    const std::string group = GroupExists(s.relayGroup) ? s.relayGroup : std::string();
    if (group.empty())
        kv::plat::DebugOutput("InstallService: relay group " + s.relayGroup +
                              " does not exist; no Group= line\n");
    const std::string unit = UnitPath(s);
    errno = 0;
    if (!kv::plat::ReplaceFileAtomic(unit, UnitFileText(*exec, group), 0644)) {
        const int err = errno != 0 ? errno : EIO;
        kv::plat::DebugOutput("InstallService: " + unit + " cannot be written\n");
        Why(WriteFailure(unit, err));
        return false;
    }
    if (!kv::plat::IsTrustedProgram(s.systemctl)) {
        Why(s.systemctl + " is not run: it must be a file of root's that others cannot write");
        return false;
    }
    for (const char* step : {"daemon-reload", "enable"}) {
        std::vector<std::string> args = {step};
        if (std::string(step) == "enable") args.push_back(kUnitName);
        const int status = Systemctl(s, args);
        if (status == 0) continue;
        Why("systemctl " + std::string(step) +
            (status > 0 ? " failed (exit status " + std::to_string(status) + ")"
                        : std::string(" could not be run to its end")));
        return false;
    }
    Systemctl(s, {"start", kUnitName});  // the service's own start is not the installer's result
    return true;
}

bool UninstallService(const ServiceSettings& s) {
    NotifyClientQuit(s);
    const bool active = Systemctl(s, {"is-active", "--quiet", kUnitName}) == 0;
    NotifyClientQuit(s);
    if (active) Systemctl(s, {"stop", "--no-block", kUnitName});
    NotifyClientQuit(s);
    Systemctl(s, {"disable", kUnitName});
    NotifyClientQuit(s);
    const std::string unit = UnitPath(s);
    const bool present = kv::plat::FileExists(unit);
    errno = 0;
    const bool removed = present && kv::plat::RemoveFile(unit);
    if (!present) {
        Why("the unit " + unit + " is not there (the service is not installed)");
    } else if (!removed) {
        std::string text = "the unit " + unit + " cannot be removed (" +
                           std::strerror(errno != 0 ? errno : EIO) + ")";
        if (::geteuid() != 0) text += "; removing the service needs root";
        Why(text);
    }
    NotifyClientQuit(s);
    Systemctl(s, {"daemon-reload"});
    return removed;
}

}  // namespace srv
