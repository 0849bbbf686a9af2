/*
 * Finds the suite's tokens by reading sysfs and serves them as a device registry. ScanToken reads
 * one USB device under bus/usb/devices and keeps it only for the token vendor and product ids. It
 * collects HID interfaces (a hidraw node plus a parsed report descriptor) and SCSI devices of
 * mass-storage interfaces (an sg node, type 5 or 0), sorted into a preferred order. The path and
 * identifier builders encode the port and hex serial, and ParseId reads them back in any case.
 * RealRegistry keeps no token state: each call parses its text, rescans that one port through Find
 * and checks that vendor, product and serial key still match before it answers or opens a node.
 */
#include "platform/device/sysfs_tokens.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "platform/device/hid_descriptor.h"
#include "platform/device/text_num.h"
#include "platform/files.h"

namespace kv::plat::dev::real {
namespace {

// Size limit passed to ReadWholeFile for every sysfs attribute read through ReadAttr.
constexpr size_t kMaxAttribute = 4096;
constexpr size_t kMaxDescriptor = 4096;  // the kernel's limit for report descriptors
// Longest port name IsPortName accepts, which also bounds the numbers PortLess adds up.
constexpr size_t kMaxPortLen = 40;
// ScanStorage starts at depth 0 on the interface folder and stops descending past this depth.
constexpr int kMaxStorageDepth = 6;  // interface/hostN/targetN/H:C:T:L
// The device path prefix; ParseId strips it and PathOfInstance puts it in front.
constexpr char kPrefix[] = "\\\\?\\";

// Used by ParentId, whose results are always returned in upper case; the unsigned char cast keeps
// bytes above 0x7F valid for toupper.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Skips the separator when a already ends in "/", so "/sys/" and "x" give "/sys/x"; an empty a
// gives "/x".
std::string Join(const std::string& a, const std::string& b) {
    if (!a.empty() && a.back() == '/') return a + b;
    return a + "/" + b;
}

// An attribute's text without its trailing newline; false when unreadable.
bool ReadAttr(const std::string& path, std::string* out) {
    // On failure *out is left as it was; on success all trailing newlines and NUL bytes are
    // removed, so "189:3\n" becomes "189:3".
    std::string text;
    if (!ReadWholeFile(path, text, kMaxAttribute)) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
    *out = text;
    return true;
}

// False when the file is unreadable or ParseHexN rejects the text for the digit count asked (4 for
// idVendor and idProduct, 2 for interface class and number).
bool ReadHexAttr(const std::string& path, size_t digits, uint32_t* out) {
    std::string v;
    return ReadAttr(path, &v) && ParseHexN(v, digits, out);
}

// "MAJ:MIN"
bool ReadDevNumbers(const std::string& path, uint32_t* major, uint32_t* minor) {
    std::string v;
    if (!ReadAttr(path, &v)) return false;
    // Splits at the first colon, and both halves must pass ParseDecN with 0xFFFFF as its bound:
    // "189:3" gives major 189 and minor 3, while "189" fails.
    size_t colon = v.find(':');
    if (colon == std::string::npos) return false;
    return ParseDecN(v.substr(0, colon), 0xFFFFF, major) &&
           ParseDecN(v.substr(colon + 1), 0xFFFFF, minor);
}

// "<bus>-<port>[.<port>]..."
bool IsPortName(const std::string& s) {
    // Accepts digits, one dash that is neither first nor last, and single dots after the first
    // digit past the dash: "1-1.2" passes, while "1-.2", "1-1..2", "usb1" and the interface folder
    // "1-1:1.0" fail.
    if (s.empty() || s.size() > kMaxPortLen) return false;
    size_t dash = s.find('-');
    if (dash == 0 || dash == std::string::npos || dash + 1 == s.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') continue;
        if (c == '-' && i == dash) continue;
        if (c == '.' && i > dash + 1 && s[i - 1] != '.' && i + 1 < s.size()) continue;
        return false;
    }
    return true;
}

// Orders ports as numbers: 1-2 before 1-10, 1-2 before 1-2.1, bus 2 after bus 1.
bool PortLess(const std::string& a, const std::string& b) {
    // Splits at every "-" and "." into numbers and compares the lists: "1-2" is [1,2], "1-10" is
    // [1,10] and "1-2.1" is [1,2,1], so a shorter prefix sorts first. Inputs are assumed to have
    // passed IsPortName, since every other character is counted as a digit.
    auto split = [](const std::string& s) {
        std::vector<uint32_t> v;
        uint32_t x = 0;
        for (char c : s) {
            if (c == '-' || c == '.') {
                v.push_back(x);
                x = 0;
            } else {
                x = x * 10 + static_cast<uint32_t>(c - '0');
            }
        }
        v.push_back(x);
        return v;
    };
    return split(a) < split(b);
}

// Only the first kSerialKeyBytes bytes are encoded, so two serials that match in their first 32
// bytes get the same key. An empty serial gives an empty hex part, which ParseKey accepts as "s".
std::string SerialHex(const std::string& serial) {
    return LowerHex(serial.substr(0, kSerialKeyBytes));
}

// dir is true for a real folder, and for a link to a folder only when List was asked to follow
// links.
struct Entry {
    std::string name;
    bool dir;
};

// The entries of a folder; symbolic links are followed only when asked
// (sysfs links back up the tree, so a walk must not follow them).
std::vector<Entry> List(const std::string& folder, bool follow_links) {
    // An unopenable folder yields an empty list, so a missing sysfs path reads as having no
    // devices.
    std::vector<Entry> out;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        bool dir = false;
        if (e->d_type == DT_DIR) {
            dir = true;
        } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st {};
            std::string p = Join(folder, name);
            bool is_link = e->d_type == DT_LNK;
            // When the file system does not report d_type, lstat decides; if lstat fails too, the
            // entry stays a non-folder.
            if (e->d_type == DT_UNKNOWN && ::lstat(p.c_str(), &st) == 0) {
                is_link = S_ISLNK(st.st_mode);
                dir = S_ISDIR(st.st_mode);
            }
            // A link counts as a folder only when following is asked and stat of its target
            // succeeds and shows a folder.
            if (is_link) dir = follow_links && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({name, dir});
    }
    closedir(d);
    // Sorting by name makes each scan's order, and so each "first" match, deterministic across
    // calls.
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
}

// The first "<name>/dev" node under folder/<cls>/ (e.g. hidraw/hidraw3).
bool FindClassNode(const std::string& folder, const char* cls, const char* stem,
                   SysfsInterface* i) {
    // Takes the first folder by name order whose name starts with stem and whose dev file parses;
    // string order puts "hidraw10" before "hidraw3".
    std::string base = Join(folder, cls);
    for (const Entry& e : List(base, false)) {
        if (!e.dir || e.name.compare(0, std::char_traits<char>::length(stem), stem) != 0) continue;
        uint32_t maj, min;
        if (!ReadDevNumbers(Join(Join(base, e.name), "dev"), &maj, &min)) continue;
        i->node = e.name;
        i->major = maj;
        i->minor = min;
        return true;
    }
    return false;
}

// HID interface: its HID device folders ("0003:347A:1007.0005") with a
// hidraw node and a report descriptor.
void ScanHidInterface(const std::string& ifdir, uint32_t ifnum, std::vector<SysfsInterface>* out) {
    // HID device folders are recognised only by holding both ":" and "."; a folder without a
    // hidraw node is skipped.
    for (const Entry& e : List(ifdir, false)) {
        if (!e.dir || e.name.find(':') == std::string::npos ||
            e.name.find('.') == std::string::npos)
            continue;
        std::string hiddir = Join(ifdir, e.name);
        SysfsInterface i;
        i.kind = InterfaceKind::kHid;
        i.ifnum = ifnum;
        // An interface whose descriptor cannot be read or parsed is still kept, with caps_ok
        // false.
        if (!FindClassNode(hiddir, "hidraw", "hidraw", &i)) continue;
        i.descriptor_file = Join(hiddir, "report_descriptor");
        std::vector<uint8_t> desc;
        i.caps_ok = ReadWholeFile(i.descriptor_file, desc, kMaxDescriptor) &&
                    ParseReportDescriptor(desc.data(), desc.size(), &i.caps);
        out->push_back(std::move(i));
    }
}

// Mass-storage interface: SCSI devices ("H:C:T:L" with a "type" file and a
// scsi_generic node) anywhere below it.
void ScanStorage(const std::string& dir, uint32_t ifnum, int depth,
                 std::vector<SysfsInterface>* out) {
    // Recurses through the host and target folders; a folder with exactly three colons is treated
    // as a SCSI device and is not descended into.
    if (depth > kMaxStorageDepth) return;
    for (const Entry& e : List(dir, false)) {
        if (!e.dir) continue;
        std::string sub = Join(dir, e.name);
        // H:C:T:L
        size_t colons = static_cast<size_t>(std::count(e.name.begin(), e.name.end(), ':'));
        if (colons == 3) {
            std::string type;
            uint32_t t, lun;
            // SCSI type 5 becomes CD-ROM and 0 becomes disk; any other type, or an unreadable type
            // file, is skipped. The LUN is the text after the last colon, so "0:0:0:1" gives LUN
            // 1.
            if (!ReadAttr(Join(sub, "type"), &type) || !ParseDecN(type, 31, &t)) continue;
            if (!ParseDecN(e.name.substr(e.name.rfind(':') + 1), 0xFFFF, &lun)) continue;
            SysfsInterface i;
            if (t == 5)
                i.kind = InterfaceKind::kCdrom;
            else if (t == 0)
                i.kind = InterfaceKind::kDisk;
            else
                continue;
            i.ifnum = ifnum;
            i.lun = lun;
            if (!FindClassNode(sub, "scsi_generic", "sg", &i)) continue;
            out->push_back(std::move(i));
            continue;
        }
        ScanStorage(sub, ifnum, depth + 1, out);
    }
}

// Rank used by ScanToken's sort: CD-ROM, then HID, then disk; 3 covers values outside the
// enumeration.
int KindRank(InterfaceKind k) {
    switch (k) {
        case InterfaceKind::kCdrom:
            return 0;
        case InterfaceKind::kHid:
            return 1;
        case InterfaceKind::kDisk:
            return 2;
    }
    return 3;
}

// Both attributes must parse, else it returns false and leaves *vid and *pid untouched.
bool ReadVidPid(const std::string& devdir, uint16_t* vid, uint16_t* pid) {
    uint32_t v, p;
    if (!ReadHexAttr(Join(devdir, "idVendor"), 4, &v) ||
        !ReadHexAttr(Join(devdir, "idProduct"), 4, &p))
        return false;
    *vid = static_cast<uint16_t>(v);
    *pid = static_cast<uint16_t>(p);
    return true;
}

// Lower-case four-digit hex: 0x347A and 0x1007 give "vid_347a&pid_1007".
std::string VidPidText(uint16_t vid, uint16_t pid) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "vid_%04x&pid_%04x", vid, pid);
    return buf;
}

// Any kind other than kCdrom is written as "disk"; vendor and product print as four lower-case hex
// digits each.
std::string StorageDevText(InterfaceKind k, uint16_t vid, uint16_t pid) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s&ven_%04x&prod_%04x",
                  k == InterfaceKind::kCdrom ? "cdrom" : "disk", vid, pid);
    return buf;
}

// Device paths are the instance identifier with "#" for "\", a prefix and the class.
std::string PathOfInstance(std::string instance, const char* cls) {
    for (char& c : instance)
        if (c == '\\') c = '#';
    return kPrefix + instance + "#" + cls;
}

// Empty fields are kept, so "a&&b" gives three fields and "" gives one empty field; callers rely
// on exact field counts.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (true) {
        size_t at = s.find(sep, pos);
        out.push_back(s.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) return out;
        pos = at + 1;
    }
}

// "vid_XXXX&pid_XXXX" with exactly four hexadecimal digits each.
bool ParseVidPidText(const std::string& s, uint16_t* vid, uint16_t* pid) {
    // 17 characters are "vid_", four digits, "&pid_" and four digits; other lengths and upper-case
    // prefixes are rejected.
    if (s.size() != 17 || s.compare(0, 4, "vid_") != 0 || s.compare(8, 5, "&pid_") != 0)
        return false;
    uint32_t v, p;
    if (!ParseHexN(s.substr(4, 4), 4, &v) || !ParseHexN(s.substr(13, 4), 4, &p)) return false;
    *vid = static_cast<uint16_t>(v);
    *pid = static_cast<uint16_t>(p);
    return true;
}

// "p<port>&s<hex>[&i<n>[&l<n>]]": fields after the key are required as asked.
bool ParseKey(const std::string& inst, bool with_if, bool with_lun, ParsedId* id) {
    // The field count must match exactly, so an HID key without "&i<n>" or with an extra field
    // fails. Example: "p1-1.2&s4142&i0&l1" gives port "1-1.2", serial "4142", interface 0, LUN 1.
    std::vector<std::string> f = Split(inst, '&');
    size_t want = 2 + (with_if ? 1 : 0) + (with_lun ? 1 : 0);
    if (f.size() != want) return false;
    if (f[0].size() < 2 || f[0][0] != 'p' || !IsPortName(f[0].substr(1))) return false;
    if (f[1].empty() || f[1][0] != 's') return false;
    std::string hex = f[1].substr(1);
    // Hex must have even length of at most 64 digits and be lower case, so this relies on ParseId
    // having lowered the text first.
    if (hex.size() % 2 != 0 || hex.size() > 2 * kSerialKeyBytes) return false;
    for (char c : hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // Port and serial are stored before the interface and LUN fields are checked, so a false
    // return can leave *id partly filled; ParseId parses into a local and copies it out only on
    // success.
    id->port = f[0].substr(1);
    id->serial_hex = hex;
    if (with_if &&
        (f[2].size() < 2 || f[2][0] != 'i' || !ParseDecN(f[2].substr(1), 255, &id->ifnum)))
        return false;
    if (with_lun &&
        (f[3].size() < 2 || f[3][0] != 'l' || !ParseDecN(f[3].substr(1), 0xFFFF, &id->lun)))
        return false;
    return true;
}

bool ParseInstance(const std::string& text, ParsedId* id) {
    // The text must have exactly three backslash-separated parts: bus, device text and key.
    std::vector<std::string> f = Split(text, '\\');
    if (f.size() != 3) return false;
    const std::string &bus = f[0], &dev = f[1], &inst = f[2];
    if (bus == "usb") {
        const std::string mi = "&mi_00";
        std::string vp = dev;
        id->role = ParsedId::Role::kUsb;
        // A usb device text ending in "&mi_00" names the child node that carries the interfaces;
        // without it, it names the USB device itself.
        if (vp.size() > mi.size() && vp.compare(vp.size() - mi.size(), mi.size(), mi) == 0) {
            vp.resize(vp.size() - mi.size());
            id->role = ParsedId::Role::kLeaf;
        }
        return ParseVidPidText(vp, &id->vid, &id->pid) && ParseKey(inst, false, false, id);
    }
    if (bus == "hid") {
        id->role = ParsedId::Role::kHid;
        id->kind = InterfaceKind::kHid;
        return ParseVidPidText(dev, &id->vid, &id->pid) && ParseKey(inst, true, false, id);
    }
    if (bus == "usbstor") {
        std::string rest;
        // A storage device text must start with "cdrom&" or "disk&"; the rest must be
        // "ven_XXXX&prod_XXXX", 18 characters in all.
        if (dev.compare(0, 6, "cdrom&") == 0) {
            id->kind = InterfaceKind::kCdrom;
            rest = dev.substr(6);
        } else if (dev.compare(0, 5, "disk&") == 0) {
            id->kind = InterfaceKind::kDisk;
            rest = dev.substr(5);
        } else {
            return false;
        }
        // "ven_XXXX&prod_XXXX"
        if (rest.size() != 18 || rest.compare(0, 4, "ven_") != 0 ||
            rest.compare(8, 6, "&prod_") != 0)
            return false;
        uint32_t v, p;
        if (!ParseHexN(rest.substr(4, 4), 4, &v) || !ParseHexN(rest.substr(14, 4), 4, &p))
            return false;
        id->vid = static_cast<uint16_t>(v);
        id->pid = static_cast<uint16_t>(p);
        id->role = ParsedId::Role::kStorage;
        return ParseKey(inst, true, true, id);
    }
    return false;
}

}  // namespace

bool ScanToken(const std::string& sysfs_root, const std::string& port, SysfsToken* out) {
    // Checking the port first keeps the joined path inside bus/usb/devices, since a valid port
    // holds only digits, one dash and single dots between digits.
    if (!IsPortName(port)) return false;
    std::string devdir = Join(Join(sysfs_root, "bus/usb/devices"), port);
    SysfsToken t;
    t.port = port;
    if (!ReadVidPid(devdir, &t.vid, &t.pid) || t.vid != kTokenVid || t.pid != kTokenPid)
        return false;
    std::string serial;
    // A missing or unreadable serial leaves it empty, and the token is still kept.
    if (ReadAttr(Join(devdir, "serial"), &serial)) t.serial = serial;
    // Interfaces: "<port>:<config>.<number>" folders of the device.
    const std::string ifprefix = port + ":";
    for (const Entry& e : List(devdir, false)) {
        // Interface folders are named "<port>:<config>.<number>"; class 0x03 is HID and 0x08 is
        // mass storage, and all other classes are ignored.
        if (!e.dir || e.name.compare(0, ifprefix.size(), ifprefix) != 0) continue;
        std::string ifdir = Join(devdir, e.name);
        uint32_t cls, num;
        if (!ReadHexAttr(Join(ifdir, "bInterfaceClass"), 2, &cls) ||
            !ReadHexAttr(Join(ifdir, "bInterfaceNumber"), 2, &num))
            continue;
        if (cls == 0x03)
            ScanHidInterface(ifdir, num, &t.interfaces);
        else if (cls == 0x08)
            ScanStorage(ifdir, num, 0, &t.interfaces);
    }
    // Stable sort by kind rank; among HID interfaces those whose parsed caps report a feature
    // length come first; then by interface number and LUN.
    std::stable_sort(t.interfaces.begin(), t.interfaces.end(),
                     [](const SysfsInterface& a, const SysfsInterface& b) {
                         if (KindRank(a.kind) != KindRank(b.kind))
                             return KindRank(a.kind) < KindRank(b.kind);
                         if (a.kind == InterfaceKind::kHid) {
                             bool fa = a.caps_ok && a.caps.feature_len > 0,
                                  fb = b.caps_ok && b.caps.feature_len > 0;
                             // Returning fa puts the interface with feature reports first.
                             if (fa != fb) return fa;
                         }
                         if (a.ifnum != b.ifnum) return a.ifnum < b.ifnum;
                         return a.lun < b.lun;
                     });
    *out = std::move(t);
    return true;
}

std::vector<SysfsToken> ScanTokens(const std::string& sysfs_root) {
    std::vector<std::string> ports;
    // Links are followed here because bus/usb/devices lists devices as links. Names such as "usb1"
    // or "1-1:1.0" fail IsPortName and are dropped.
    for (const Entry& e : List(Join(sysfs_root, "bus/usb/devices"), true)) {
        if (e.dir && IsPortName(e.name)) ports.push_back(e.name);
    }
    std::sort(ports.begin(), ports.end(), PortLess);
    std::vector<SysfsToken> tokens;
    for (const std::string& port : ports) {
        SysfsToken t;
        if (ScanToken(sysfs_root, port, &t)) tokens.push_back(std::move(t));
    }
    return tokens;
}

// "p" plus the port, then "&s" plus the serial key: port "1-1.2" and serial "AB" give "p1-1.2&s"
// followed by the hex of "AB".
std::string TokenKey(const SysfsToken& t) { return "p" + t.port + "&s" + SerialHex(t.serial); }

std::string UsbInstanceOf(const SysfsToken& t) {
    return "usb\\" + VidPidText(t.vid, t.pid) + "\\" + TokenKey(t);
}

std::string LeafInstanceOf(const SysfsToken& t) {
    // The child node's identifier, the USB one with "&mi_00" after the vendor and product text.
    return "usb\\" + VidPidText(t.vid, t.pid) + "&mi_00\\" + TokenKey(t);
}

std::string UsbPathOf(const SysfsToken& t) {
    return PathOfInstance(UsbInstanceOf(t), kClassUsbDevice);
}

namespace {
std::string InterfaceInstanceOf(const SysfsToken& t, const SysfsInterface& i) {
    // HID identifiers add "&i<number>"; storage ones add "&i<number>&l<lun>".
    std::string ifn = "&i" + std::to_string(i.ifnum);
    if (i.kind == InterfaceKind::kHid)
        return "hid\\" + VidPidText(t.vid, t.pid) + "\\" + TokenKey(t) + ifn;
    return "usbstor\\" + StorageDevText(i.kind, t.vid, t.pid) + "\\" + TokenKey(t) + ifn + "&l" +
           std::to_string(i.lun);
}
}  // namespace

std::string InterfacePathOf(const SysfsToken& t, const SysfsInterface& i) {
    return PathOfInstance(InterfaceInstanceOf(t, i), ClassOf(i.kind));
}

std::vector<std::string> PreferredPaths(const SysfsToken& t) {
    std::vector<std::string> paths;
    // Takes the first interface of each kind in the order ScanToken sorted them; missing kinds are
    // left out, so zero to three paths come back.
    for (InterfaceKind k : {InterfaceKind::kCdrom, InterfaceKind::kHid, InterfaceKind::kDisk}) {
        for (const SysfsInterface& i : t.interfaces) {
            if (i.kind != k) continue;
            paths.push_back(InterfacePathOf(t, i));
            break;
        }
    }
    return paths;
}

std::string EventName(const SysfsToken& t) {
    // isalnum with '_' and '-' mirrors the plain-text rule; "AB-12" stays as is, while an empty
    // serial or "a b" falls back to the token key.
    bool plain = !t.serial.empty() && t.serial.size() <= 32;
    for (char c : t.serial)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) plain = false;
    return plain ? t.serial : TokenKey(t);
}

bool ParseId(const std::string& text, ParsedId* out) {
    // The whole text is lowered first, so any case matches the lower-case shapes ParseKey and
    // ParseVidPidText demand.
    std::string s = AsciiLower(text);
    ParsedId id;
    const std::string prefix = kPrefix;
    if (s.compare(0, prefix.size(), prefix) == 0) {
        size_t last = s.rfind('#');
        if (last == std::string::npos || last < prefix.size()) return false;
        std::string cls = s.substr(last + 1);
        std::string inst = s.substr(prefix.size(), last - prefix.size());
        // A backslash inside a path is rejected so that mapping "#" back to "\" cannot create
        // extra fields.
        if (inst.find('\\') != std::string::npos) return false;
        for (char& c : inst)
            if (c == '#') c = '\\';
        if (!ParseInstance(inst, &id)) return false;
        const char* want = nullptr;
        switch (id.role) {
            case ParsedId::Role::kUsb:
                want = kClassUsbDevice;
                break;
            case ParsedId::Role::kLeaf:
                return false;  // the child node has no path of its own
            case ParsedId::Role::kStorage:
            case ParsedId::Role::kHid:
                want = ClassOf(id.kind);
                break;
        }
        // The class after the last "#" must be the one that matches the parsed role and kind.
        if (cls != want) return false;
        id.is_path = true;
    } else if (!ParseInstance(s, &id)) {
        return false;
    }
    *out = id;
    return true;
}

RealRegistry::RealRegistry() : RealRegistry(Options{}) {}

RealRegistry::RealRegistry(Options options) : opt_(std::move(options)) {
    // A null io is replaced with SystemIo, so every later opt_.io call has a target.
    if (!opt_.io) opt_.io = SystemIo();
}

// Checks only the shape of the text; it does not read sysfs.
bool RealRegistry::Claims(const std::string& text) {
    ParsedId id;
    return ParseId(text, &id);
}

bool RealRegistry::Find(const ParsedId& id, SysfsToken* out) const {
    SysfsToken t;
    // Rescans only the named port; a different device now at that port, with other vendor, product
    // or serial key, is rejected.
    if (!ScanToken(opt_.sysfs_root, id.port, &t)) return false;
    if (t.vid != id.vid || t.pid != id.pid || SerialHex(t.serial) != id.serial_hex) return false;
    *out = std::move(t);
    return true;
}

// Returns kOk even when no token is present, with an empty list.
uint32_t RealRegistry::UsbDevicePaths(std::vector<std::string>* paths) {
    paths->clear();
    for (const SysfsToken& t : Tokens()) paths->push_back(UsbPathOf(t));
    return kOk;
}

std::vector<std::string> RealRegistry::Children(const std::string& instance_id) {
    ParsedId id;
    SysfsToken t;
    // Only a USB device identifier, not a path, of a present token has a child, and it has exactly
    // one: the leaf.
    if (!ParseId(instance_id, &id) || id.is_path || id.role != ParsedId::Role::kUsb ||
        !Find(id, &t))
        return {};
    return {LeafInstanceOf(t)};
}

std::string RealRegistry::InterfacePath(const std::string& instance_id, InterfaceKind kind) {
    ParsedId id;
    SysfsToken t;
    // Works only from the leaf identifier and returns the first interface of the kind in
    // ScanToken's order, or empty text.
    if (!ParseId(instance_id, &id) || id.is_path || id.role != ParsedId::Role::kLeaf ||
        !Find(id, &t))
        return {};
    for (const SysfsInterface& i : t.interfaces)
        if (i.kind == kind) return InterfacePathOf(t, i);
    return {};
}

bool RealRegistry::ParentId(const std::string& instance_id, std::string* parent) {
    ParsedId id;
    SysfsToken t;
    if (!ParseId(instance_id, &id) || id.is_path || !Find(id, &t)) return false;
    std::string p;
    switch (id.role) {
        case ParsedId::Role::kUsb: {
            // A USB device's parent is its root hub, named by the bus number before the dash: port
            // "1-1.2" gives "USB\ROOT_HUB\1" after upper-casing.
            std::string bus = t.port.substr(0, t.port.find('-'));
            p = "usb\\root_hub\\" + bus;
            break;
        }
        case ParsedId::Role::kLeaf:
            p = UsbInstanceOf(t);
            break;
        case ParsedId::Role::kStorage:
        case ParsedId::Role::kHid: {
            bool present = false;
            // An interface identifier has a parent only if the token still has that interface
            // number, and for storage that LUN.
            for (const SysfsInterface& i : t.interfaces)
                if (i.kind == id.kind && i.ifnum == id.ifnum &&
                    (id.role == ParsedId::Role::kHid || i.lun == id.lun))
                    present = true;
            if (!present) return false;
            p = LeafInstanceOf(t);
            break;
        }
    }
    *parent = Upper(p);
    return true;
}

uint32_t RealRegistry::OpenNode(const SysfsInterface& i, int* fd) {
    int err = 0;
    // Opens the node under dev_root by its name from sysfs, non-blocking and without becoming a
    // controlling terminal.
    int f = opt_.io->Open(Join(opt_.dev_root, i.node), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                          &err);
    if (f < 0) return OpenErrorOf(err);
    // The node must be the device sysfs names (numbers are reused after a removal).
    if (!opt_.io->IsCharDevice(f, i.major, i.minor)) {
        opt_.io->Close(f);
        return kErrFileNotFound;
    }
    *fd = f;
    return kOk;
}

uint32_t RealRegistry::OpenHid(const std::string& path, std::unique_ptr<HidDevice>* out) {
    ParsedId id;
    SysfsToken t;
    if (!ParseId(path, &id) || !id.is_path || id.role != ParsedId::Role::kHid || !Find(id, &t))
        return kErrFileNotFound;
    // Uses the first HID interface with the path's number; an open failure is returned at once
    // rather than trying another.
    for (const SysfsInterface& i : t.interfaces) {
        if (i.kind != InterfaceKind::kHid || i.ifnum != id.ifnum) continue;
        int fd = -1;
        uint32_t rc = OpenNode(i, &fd);
        if (rc != kOk) return rc;
        *out = std::make_unique<RealHid>(opt_.io, fd, i.caps, i.caps_ok);
        return kOk;
    }
    return kErrFileNotFound;
}

bool RealRegistry::InterfaceNode(const std::string& path, NodeInfo* out) {
    ParsedId id;
    SysfsToken t;
    if (!ParseId(path, &id) || !id.is_path ||
        (id.role != ParsedId::Role::kHid && id.role != ParsedId::Role::kStorage) || !Find(id, &t))
        return false;
    for (const SysfsInterface& i : t.interfaces) {
        if (i.kind != id.kind || i.ifnum != id.ifnum ||
            (id.role == ParsedId::Role::kStorage && i.lun != id.lun))
            continue;
        struct stat st {};
        // stat follows links; its failure makes the whole answer false.
        if (stat(Join(opt_.dev_root, i.node).c_str(), &st) != 0) return false;
        out->token = AsciiLower(UsbPathOf(t));
        out->uid = st.st_uid;
        out->gid = st.st_gid;
        // Keeps only the permission bits and the set-id and sticky bits.
        out->mode = st.st_mode & 07777;
        return true;
    }
    return false;
}

uint32_t RealRegistry::OpenScsi(const std::string& path, std::unique_ptr<ScsiDevice>* out) {
    ParsedId id;
    SysfsToken t;
    if (!ParseId(path, &id) || !id.is_path || id.role != ParsedId::Role::kStorage || !Find(id, &t))
        return kErrFileNotFound;
    for (const SysfsInterface& i : t.interfaces) {
        // Kind, interface number and LUN must all match the path.
        if (i.kind != id.kind || i.ifnum != id.ifnum || i.lun != id.lun) continue;
        int fd = -1;
        uint32_t rc = OpenNode(i, &fd);
        if (rc != kOk) return rc;
        *out = std::make_unique<RealScsi>(opt_.io, fd);
        return kOk;
    }
    return kErrFileNotFound;
}

}  // namespace kv::plat::dev::real
