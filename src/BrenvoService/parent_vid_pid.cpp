/*
 * Turns an interface path into the USB VID and PID of its parent device. The path is lower-cased
 * and cut into a device instance. The registry supplies that instance's parent identifier. The
 * identifier's second backslash-separated part is then parsed as vid_XXXX&pid_XXXX.
 * IsMassStorageInterface separately matches a lowered path's tail against the CD-ROM and disk
 * class strings.
 */
#include "BrenvoService/parent_vid_pid.h"

namespace srv {
namespace {

// Only ASCII A-Z change. HexValue accepts lowercase hex digits only, so its callers lower their
// input first.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One to four hex digits at s[*i]; advances *i.
bool ReadHex4(std::string_view s, std::size_t* i, std::uint16_t* out) {
    unsigned v = 0;
    std::size_t n = 0;
    // Reading stops after four digits or at the first non-hex character: "347a&" gives 0x347A with
    // *i moved by 4. In "12345" the fifth digit stays unread, so a following "&pid_" check fails.
    while (n < 4 && *i < s.size() && HexValue(s[*i]) >= 0) {
        v = v << 4 | static_cast<unsigned>(HexValue(s[*i]));
        ++*i;
        ++n;
    }
    if (n == 0) return false;
    *out = static_cast<std::uint16_t>(v);
    return true;
}

bool EndsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

std::uint32_t InstanceOfInterfacePath(std::string_view path, std::string* instance) {
    const std::string lower = Lower(path);
    const std::size_t u = lower.find('u');
    const std::size_t hash = lower.rfind('#');
    if (u == std::string::npos || hash == std::string::npos || hash < u) return kVidPidNoForm;
    // Example: \\?\USB#VID_347A&PID_1007#SN#{guid} gives usb\vid_347a&pid_1007\sn. The cut starts
    // at the first "u" anywhere in the path.
    std::string inst = lower.substr(u, hash - u);
    for (char& c : inst)
        if (c == '#') c = '\\';
    if (instance != nullptr) *instance = std::move(inst);
    return 0;
}

std::uint32_t VidPidOfParentId(std::string_view parentId, std::uint16_t* vid, std::uint16_t* pid) {
    *vid = 0;
    *pid = 0;
    const std::size_t first = parentId.find('\\');
    if (first == std::string_view::npos) return kVidPidNoForm;
    std::string_view part = parentId.substr(first + 1);
    const std::size_t second = part.find('\\');
    if (second != std::string_view::npos) part = part.substr(0, second);
    // With USB\VID_347A&PID_1007\SN the part is VID_347A&PID_1007, lowered to vid_347a&pid_1007,
    // giving 0x347A and 0x1007.
    const std::string p = Lower(part);
    std::uint16_t v = 0, d = 0;
    std::size_t i = 0;
    if (p.compare(0, 4, "vid_") != 0) return 0;
    i = 4;
    if (!ReadHex4(p, &i, &v)) return 0;
    // ReadHex4 leaves i at most p.size(), so this compare never starts past the end.
    if (p.compare(i, 5, "&pid_") != 0) return 0;
    i += 5;
    if (!ReadHex4(p, &i, &d)) return 0;
    *vid = v;
    *pid = d;
    return 0;
}

std::uint32_t GetParentVidPid(std::string_view path, kv::plat::dev::DeviceRegistry& registry,
                              std::uint16_t* vid, std::uint16_t* pid) {
    *vid = 0;
    *pid = 0;
    std::string instance;
    if (InstanceOfInterfacePath(path, &instance) != 0) return kVidPidNoForm;
    std::string parent;
    if (!registry.ParentId(instance, &parent)) return kVidPidNoForm;
    return VidPidOfParentId(parent, vid, pid);
}

bool IsMassStorageInterface(std::string_view path) {
    const std::string lower = Lower(path);
    return EndsWith(lower, kv::plat::dev::kClassCdrom) ||
           EndsWith(lower, kv::plat::dev::kClassDisk);
}

}  // namespace srv
