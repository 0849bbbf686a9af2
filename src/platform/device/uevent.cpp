/*
 * Turns one raw uevent datagram into a Uevent and decides whether it matters to the tokens.
 * ParseUevent splits the buffer at NULs and reads the "ACTION@DEVPATH" header first, then the
 * KEY=VALUE strings. It writes *out only after the header matches ACTION and DEVPATH exactly.
 * ConcernsTokens filters by action and subsystem, and for USB events by the vendor and product
 * taken from PRODUCT.
 */
#include "platform/device/uevent.h"

#include <cstring>

#include "platform/device/sysfs_tokens.h"
#include "platform/device/text_num.h"

namespace kv::plat::dev::real {

bool ParseUevent(const uint8_t* buf, size_t len, Uevent* out) {
    if (buf == nullptr || len == 0) return false;
    const char* p = reinterpret_cast<const char*>(buf);
    // The eight bytes compared include the NUL after "libudev", so only a buffer that starts with
    // that whole string is refused.
    if (len >= 8 && std::memcmp(p, "libudev", 8) == 0) return false;
    // Strings up to each NUL (the last one may lack it).
    size_t pos = 0;
    auto next = [&](std::string* s) {
        if (pos >= len) return false;
        const void* nul = std::memchr(p + pos, '\0', len - pos);
        size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : len;
        s->assign(p + pos, end - pos);
        // When the last string has no NUL, pos steps one past len, and the pos >= len test ends
        // the splitting.
        pos = end + 1;
        return true;
    };
    std::string header;
    if (!next(&header)) return false;
    size_t at = header.find('@');
    // Both parts must be non-empty, so "add@" and "@/devices/x" are refused.
    if (at == std::string::npos || at == 0 || at + 1 == header.size()) return false;
    Uevent ev;
    bool have_action = false, have_path = false;
    std::string kv;
    while (next(&kv)) {
        size_t eq = kv.find('=');
        // A string without '=' is skipped, and a repeated key keeps its last value.
        if (eq == std::string::npos) continue;
        std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
        if (key == "ACTION") {
            ev.action = value;
            have_action = true;
        } else if (key == "DEVPATH") {
            ev.devpath = value;
            have_path = true;
        } else if (key == "SUBSYSTEM") {
            ev.subsystem = value;
        } else if (key == "DEVTYPE") {
            ev.devtype = value;
        } else if (key == "DEVNAME") {
            ev.devname = value;
        } else if (key == "PRODUCT") {
            ev.product = value;
        }
    }
    if (!have_action || !have_path) return false;
    // The header must equal ACTION, '@' and DEVPATH character for character, so a message whose
    // header and pairs disagree is refused.
    if (header.compare(0, at, ev.action) != 0 ||
        header.compare(at + 1, std::string::npos, ev.devpath) != 0)
        return false;
    *out = std::move(ev);
    return true;
}

bool ConcernsTokens(const Uevent& ev) {
    if (ev.action != "add" && ev.action != "remove" && ev.action != "bind" &&
        ev.action != "unbind" && ev.action != "change" && ev.action != "move")
        return false;
    if (ev.subsystem == "hidraw" || ev.subsystem == "scsi_generic") return true;
    if (ev.subsystem != "usb") return false;
    size_t a = ev.product.find('/');
    if (a == std::string::npos) return false;
    // When there is no second slash, the pid runs to the end of the string; for example
    // "abcd/12/100" gives vid 0xabcd and pid 0x0012.
    size_t b = ev.product.find('/', a + 1);
    uint16_t vid, pid;
    if (!ParseHex16(ev.product.substr(0, a), &vid)) return false;
    if (!ParseHex16(
            ev.product.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1), &pid))
        return false;
    return vid == kTokenVid && pid == kTokenPid;
}

}  // namespace kv::plat::dev::real
