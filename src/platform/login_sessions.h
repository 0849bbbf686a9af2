// The login manager's runtime records of the users' sessions: one text file
// per session in its sessions folder (/run/systemd/sessions/<id>), lines of
// KEY=VALUE written by the login manager as root.
//
// Only records owned by root (or by the trusted owner given, in tests) and writable by nobody else are read; each record is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::plat {

// Largest session record that is read.
inline constexpr std::size_t kSessionRecordMax = 16 * 1024;

struct SessionRecord {
    std::string id;  // file name
    bool hasUid = false;
    std::uint32_t uid = 0;     // UID=
    std::string user;          // USER=
    bool active = false;       // ACTIVE=1
    bool remote = false;       // REMOTE=1
    std::string seat;          // SEAT=
    std::string type;          // TYPE= (x11, wayland, mir, tty, ...)
    std::string sessionClass;  // CLASS= (user, greeter, ...)
    std::string state;         // STATE= (active, online, closing)
    std::string display;       // DISPLAY= (X display of the session)
    std::string scope;         // SCOPE= (session-<id>.scope)
};

// Parses one record's text. Unknown keys, comments and lines without '=' are
// skipped; a value holding a control character is dropped. False without a
// valid UID= line.
bool ParseSessionRecord(std::string_view text, SessionRecord* out);

// True for the active graphical session of a seat: ACTIVE=1, a seat, a
// graphical type, not remote, class "user" and state "active" (where given).
bool IsActiveGraphicalSession(const SessionRecord& record);

// The first active graphical session of the folder's records, by file name.
// False when there is none (or the folder cannot be read).
bool FindActiveGraphicalSession(const std::string& folder, std::uint32_t trustedOwner,
                                SessionRecord* out);

}  // namespace kv::plat
