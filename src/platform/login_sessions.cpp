/*
 * Picks the login manager's active graphical session from a sessions folder. It lists the folder,
 * keeps names that look like session ids, and sorts them. For each name in turn it reads the
 * record if it is owned by root (or by the trusted owner), parses the KEY=VALUE lines into a
 * SessionRecord and tests it. The first record that passes wins.
 */
#include "platform/login_sessions.h"

#include <dirent.h>

#include <algorithm>
#include <vector>

#include "platform/files.h"

namespace kv::plat {
namespace {

// A byte below 0x20, or 0x7F, in a value makes the parser drop that whole line.
bool HasControl(std::string_view v) {
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// Decimal digits only, at most ten, so n in 64 bits cannot overflow: "4294967294" is accepted and
// "4294967295" is refused below.
bool ParseUid(std::string_view v, std::uint32_t* uid) {
    if (v.empty() || v.size() > 10) return false;
    std::uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n >= 0xFFFFFFFFull) return false;  // (uid_t)-1 is no user
    *uid = static_cast<std::uint32_t>(n);
    return true;
}

// One to 64 letters, digits, '_' or '-': ".", ".." and any name holding a dot never pass.
bool ValidSessionId(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

bool ParseSessionRecord(std::string_view text, SessionRecord* out) {
    if (out == nullptr) return false;
    SessionRecord r;
    // The text holds no id, so the caller's id is carried over; every other field of *out is
    // replaced on success.
    r.id = out->id;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline empties text, which ends the loop.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        const std::string_view key = line.substr(0, eq);
        const std::string_view value = line.substr(eq + 1);
        // A skipped line leaves any earlier value of the same key in place, while a later valid
        // line for that key overrides it.
        if (HasControl(value) || value.size() > 1024) continue;
        if (key == "UID") {
            std::uint32_t uid = 0;
            if (ParseUid(value, &uid)) {
                r.uid = uid;
                r.hasUid = true;
            }
        } else if (key == "USER") {
            r.user = value;
        } else if (key == "ACTIVE") {
            r.active = value == "1";
        } else if (key == "REMOTE") {
            r.remote = value == "1";
        } else if (key == "SEAT") {
            r.seat = value;
        } else if (key == "TYPE") {
            r.type = value;
        } else if (key == "CLASS") {
            r.sessionClass = value;
        } else if (key == "STATE") {
            r.state = value;
        } else if (key == "DISPLAY") {
            r.display = value;
        } else if (key == "SCOPE") {
            r.scope = value;
        }
    }
    // Without a valid UID line, *out is left as it was.
    if (!r.hasUid) return false;
    *out = std::move(r);
    return true;
}

bool IsActiveGraphicalSession(const SessionRecord& r) {
    if (!r.hasUid || !r.active || r.remote || r.seat.empty()) return false;
    if (r.type != "x11" && r.type != "wayland" && r.type != "mir") return false;
    // An absent CLASS or STATE passes; only a present value other than "user" or "active" fails.
    if (!r.sessionClass.empty() && r.sessionClass != "user") return false;
    if (!r.state.empty() && r.state != "active") return false;
    return true;
}

bool FindActiveGraphicalSession(const std::string& folder, std::uint32_t trustedOwner,
                                SessionRecord* out) {
    if (out == nullptr || folder.empty()) return false;
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return false;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        // Session ids only: the records' ".ref" pipes and anything else stay out.
        if (ValidSessionId(name)) names.push_back(std::move(name));
        // Collection stops at 4096 valid names, so in a larger folder the choice is made among
        // those read first.
        if (names.size() >= 4096) break;
    }
    ::closedir(d);
    // Sorting makes the pick follow file name rather than the order readdir returns.
    std::sort(names.begin(), names.end());
    std::string base = folder;
    // folder was checked to be non-empty, so back() is valid here.
    if (base.back() != '/') base += '/';
    for (const std::string& name : names) {
        // The root-owned read is tried first; a trustedOwner of 0 means there is no second try.
        std::string text;
        // The login manager's (root's) records; in tests also the caller's own.
        if (!ReadTrustedFile(base + name, 0, text, kSessionRecordMax) &&
            (trustedOwner == 0 ||
             !ReadTrustedFile(base + name, trustedOwner, text, kSessionRecordMax)))
            continue;
        SessionRecord r;
        r.id = name;
        if (!ParseSessionRecord(text, &r) || !IsActiveGraphicalSession(r)) continue;
        *out = std::move(r);
        return true;
    }
    return false;
}

}  // namespace kv::plat
