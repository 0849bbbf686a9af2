// StartClientInUserSession: the management tool started, minimised to the
// tray, in the desktop session of the user at the seat.
//
// The user comes from the login manager's session records (the active
// graphical session of a seat); without one nothing is started. The tool
// file must be a regular file owned by root (or by the service's own user)
// that nobody else may write; it runs from the descriptor that was checked.
// The child gets a session of its own, the user's groups, group and user
// (checked, root's rights gone), the user's home as working folder, its
// standard streams on /dev/null, no other descriptor, argv {path, "/min"}
// and only these variables: HOME, USER, LOGNAME, SHELL (password database),
// a fixed PATH, XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS (when the
// user's runtime folder and bus are there), and the session's DISPLAY,
// WAYLAND_DISPLAY, XAUTHORITY and LANG (when present and well-formed).
//
// Unprivileged (tests), the service starts the tool for its own user only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/login_sessions.h"
#include "platform/user_account.h"

namespace srv {

struct ClientStartConfig {
    std::string clientPath;
    std::string sessionsFolder;
    std::string runtimeFolder;
    std::string procFolder = "/proc";  // where the session's processes are looked up
};

// What the session's own processes tell about its desktop.
struct SessionDesktop {
    std::string display;
    std::string waylandDisplay;
    std::string xauthority;
    std::string lang;
};

// The value of NAME in a process environment block (NAME=value entries, each
// ended by a zero byte); nullopt when absent.
std::optional<std::string_view> EnvironValue(std::string_view block, std::string_view name);

// Value checks of the passed-on variables.
bool ValidDisplay(std::string_view v);
bool ValidWaylandDisplay(std::string_view v);
bool ValidXauthority(std::string_view v);
bool ValidLang(std::string_view v);

// The desktop variables of the session: DISPLAY from the record, the rest
// from the first process of the session's scope that belongs to the user and
// carries DISPLAY or WAYLAND_DISPLAY. Ill-formed values are left out.
SessionDesktop ReadSessionDesktop(const kv::plat::SessionRecord& record,
                                  const std::string& procFolder);

// The tool's environment, in a fixed order.
std::vector<std::string> ClientEnvironment(const kv::plat::UserAccount& user,
                                           const SessionDesktop& desktop,
                                           const std::string& runtimeFolder);

class ClientStarter {
public:
    // onUser is told the session's user before the tool is started for it
    // (the service creates that user's shared mapping and prunes its cache).
    ClientStarter(ClientStartConfig config, std::function<void(std::uint32_t)> onUser);

    // One start; the debugger lines tell what happened.
    void StartClientInUserSession();
    // Reaps the started tools that ended.
    void ReapFinished();
    std::size_t Running() const;
    // Whether a tool started for the user still runs (reaps first); callable
    // from any thread.
    bool ToolRunningFor(std::uint32_t uid);

private:
    struct Child {
        pid_t pid;
        std::uint32_t uid;
    };
    void ReapLocked();

    ClientStartConfig config_;
    std::function<void(std::uint32_t)> onUser_;
    mutable std::mutex childrenLock_;
    std::vector<Child> children_;
};

}  // namespace srv
