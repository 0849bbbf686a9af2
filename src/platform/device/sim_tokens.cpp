/*
 * Presents simulated tokens as a USB device tree. Each token is a '<serial>.dev' key=value file in
 * the token folder, with one SOCK_SEQPACKET socket '<serial>.<cdrom|hid|disk>' per interface
 * beside it. SimRegistry builds instance ids and interface paths from a descriptor and, on each
 * call, parses an id or path back to a serial and rereads that descriptor with FindBySerial, so
 * nothing is cached between calls. Opening an interface connects its socket and wraps the fd in
 * SockHid or SockScsi. When the folder is writable by group or others, links are not followed and
 * sockets must belong to the descriptor's owner.
 */
#include "platform/device/sim_tokens.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <mutex>

#include "platform/debug_out.h"
#include "platform/device/sim_sockets.h"
#include "platform/device/text_num.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/fork_renew.h"
#include "platform/made_once.h"
#include "platform/named_mutex.h"

namespace kv::plat::dev {

// The class string that ends each interface path; the empty string only for a value outside the
// enum.
const char* ClassOf(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::kCdrom:
            return kClassCdrom;
        case InterfaceKind::kHid:
            return kClassHid;
        case InterfaceKind::kDisk:
            return kClassDisk;
    }
    return "";
}

}  // namespace kv::plat::dev

namespace kv::plat::dev::sim {
namespace {

constexpr size_t kMaxDescriptorBytes = 4096;
// Device-field tail shared by the cdrom and disk storage nodes, in both interface paths and
// instance ids.
constexpr char kStorageTail[] = "&ven_kalvio&prod_ukey&rev_1.00";

// A folder that others than its owner may write (a token folder its group
// shares): whatever a member put there is taken only as what it is, never
// through a link to something elsewhere.
bool SharedFolder(const std::string& folder) {
    struct stat st {};
    // stat follows a link at the folder's own path; only group or other write bits count, so a
    // folder writable just by its owner is not shared.
    return stat(folder.c_str(), &st) == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The descriptor file of a token: its text, and the file's owner. In a shared
// folder it must be a regular file, not a link.
bool ReadDescriptorFile(const std::string& folder, const std::string& name, bool shared,
                        std::string* text, uint32_t* owner) {
    const int fd = open((folder + name).c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (shared ? O_NOFOLLOW : 0));
    if (fd < 0) return false;
    struct stat st {};
    // A file over 4096 bytes is rejected outright rather than truncated.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              st.st_size <= static_cast<off_t>(kMaxDescriptorBytes);
    if (ok) {
        text->resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < text->size()) {
            const ssize_t n = read(fd, text->data() + got, text->size() - got);
            // An early end or read error keeps the bytes read so far; ParseDescriptor then judges
            // the shorter text.
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        text->resize(got);
        *owner = st.st_uid;
    }
    close(fd);
    return ok;
}

bool DecodeHexSerial(const std::string& hex, std::string* serial) {
    // Two hex digits per serial character: "61622d" decodes to "ab-". The result must itself be a
    // valid serial, which keeps characters such as '/' out of file names built from it.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kMaxSerialLen) return false;
    std::string s;
    for (size_t i = 0; i < hex.size(); i += 2) {
        uint16_t v;
        if (!ParseHex16(hex.substr(i, 2), &v)) return false;
        s.push_back(static_cast<char>(v));
    }
    if (!IsValidSerial(s)) return false;
    *serial = s;
    return true;
}

std::string VidPid(const TokenDescriptor& d) {
    char buf[32];
    // Four lower-case hex digits each: vid 0x1234 and pid 0xab give "vid_1234&pid_00ab".
    std::snprintf(buf, sizeof buf, "vid_%04x&pid_%04x", d.vid, d.pid);
    return buf;
}

// Instance identifiers of a token's nodes (lower case; compared lower-cased).
std::string UsbInstance(const TokenDescriptor& d) {
    // For example usb\vid_1234&pid_00ab\<hex serial>; the leaf below adds &mi_00 to the device
    // field.
    return "usb\\" + VidPid(d) + "\\" + HexSerial(d.serial);
}
std::string LeafInstance(const TokenDescriptor& d) {
    return "usb\\" + VidPid(d) + "&mi_00\\" + HexSerial(d.serial);
}

// The problem with the token folder that Folder told last. Lasting: a call
// still inside lists tokens while the process ends.
constinit std::mutex g_toldLock;
// Registers the mutex with RenewInChild during static initialization; the bool exists only to run
// that call.
const bool g_toldLockRenewed = (RenewInChild(g_toldLock), true);
constinit LastingOnce<std::string> g_told;

}  // namespace

bool IsValidSerial(const std::string& serial) {
    // 1 to kMaxSerialLen characters, each a letter, digit, '_' or '-'; the unsigned char cast
    // keeps std::isalnum defined for bytes above 0x7F.
    if (serial.empty() || serial.size() > kMaxSerialLen) return false;
    for (char c : serial) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    }
    return true;
}

bool ParseDescriptor(const std::string& text, TokenDescriptor* out) {
    TokenDescriptor d;
    bool have_serial = false, have_vid = false, have_pid = false, have_if = false;
    size_t pos = 0;
    // Lines split on '\n' with a trailing '\r' dropped; lines without '=' and unknown keys are
    // ignored, while a known key with a bad value fails the whole descriptor. A repeated key keeps
    // its last value.
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) eol = text.size();
        std::string line = text.substr(pos, eol - pos);
        pos = eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        uint32_t n = 0;
        if (key == "serial") {
            if (!IsValidSerial(value)) return false;
            d.serial = value;
            have_serial = true;
        } else if (key == "vid") {
            if (!ParseHex16(value, &d.vid)) return false;
            have_vid = true;
        } else if (key == "pid") {
            if (!ParseHex16(value, &d.pid)) return false;
            have_pid = true;
        } else if (key == "interfaces") {
            // Order in the list does not matter and duplicates collapse: "disk,,hid,hid" yields
            // kHid then kDisk, and an empty value yields no interfaces but still counts as
            // present.
            bool cd = false, hid = false, disk = false;
            size_t p = 0;
            // The <= lets the item after the last comma be read; p then passes the end and the
            // loop stops.
            while (p <= value.size()) {
                size_t comma = value.find(',', p);
                if (comma == std::string::npos) comma = value.size();
                std::string item = value.substr(p, comma - p);
                if (item == "cdrom")
                    cd = true;
                else if (item == "hid")
                    hid = true;
                else if (item == "disk")
                    disk = true;
                else if (!item.empty())
                    return false;
                p = comma + 1;
            }
            if (cd) d.interfaces.push_back(InterfaceKind::kCdrom);
            if (hid) d.interfaces.push_back(InterfaceKind::kHid);
            if (disk) d.interfaces.push_back(InterfaceKind::kDisk);
            have_if = true;
        } else if (key == "hid_report_len") {
            // Decimal, at most 0xFFFF; these lengths are optional and keep TokenDescriptor's
            // defaults when absent.
            if (!ParseDecN(value, 0xFFFF, &n)) return false;
            d.hid_report_len = static_cast<uint16_t>(n);
        } else if (key == "hid_input_len") {
            if (!ParseDecN(value, 0xFFFF, &n)) return false;
            d.hid_input_len = static_cast<uint16_t>(n);
        } else if (key == "hid_output_len") {
            if (!ParseDecN(value, 0xFFFF, &n)) return false;
            d.hid_output_len = static_cast<uint16_t>(n);
        } else if (key == "pid_of_server") {
            // Bounded to fit a positive 32-bit signed value.
            if (!ParseDecN(value, 0x7FFFFFFF, &n)) return false;
            d.server_pid = n;
        }
    }
    // serial, vid, pid and interfaces are required; *out is written only on success.
    if (!have_serial || !have_vid || !have_pid || !have_if) return false;
    *out = d;
    return true;
}

std::vector<TokenDescriptor> ScanFolder(const std::string& folder) {
    std::vector<TokenDescriptor> found;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return found;
    // Decided once per scan, so every descriptor in one listing is read under the same rule.
    const bool shared = SharedFolder(folder);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // At least one stem character before ".dev"; the stem must be a valid serial and equal the
        // serial inside the file, so no file describes a token under another token's name.
        if (name.size() < 5 || name.compare(name.size() - 4, 4, ".dev") != 0) continue;
        std::string stem = name.substr(0, name.size() - 4);
        if (!IsValidSerial(stem)) continue;
        std::string text;
        uint32_t owner = 0;
        if (!ReadDescriptorFile(folder, name, shared, &text, &owner)) continue;
        TokenDescriptor d;
        if (!ParseDescriptor(text, &d) || d.serial != stem) continue;
        d.file_uid = owner;
        found.push_back(std::move(d));
    }
    closedir(dir);
    // readdir order is unspecified; sorting by serial keeps listings stable between calls.
    std::sort(found.begin(), found.end(), [](const TokenDescriptor& a, const TokenDescriptor& b) {
        return a.serial < b.serial;
    });
    return found;
}

std::string HexSerial(const std::string& serial) { return LowerHex(serial); }

std::string UsbPath(const TokenDescriptor& d) {
    return "\\\\?\\usb#" + VidPid(d) + "#" + HexSerial(d.serial) + "#" + kClassUsbDevice;
}

std::string InterfacePathOf(const TokenDescriptor& d, InterfaceKind kind) {
    // The instance field is the hex serial plus "&0", which ParseInterfacePath and Resolve strip
    // again.
    std::string hex = HexSerial(d.serial) + "&0#";
    switch (kind) {
        case InterfaceKind::kCdrom:
            return std::string("\\\\?\\usbstor#cdrom") + kStorageTail + "#" + hex + kClassCdrom;
        case InterfaceKind::kDisk:
            return std::string("\\\\?\\usbstor#disk") + kStorageTail + "#" + hex + kClassDisk;
        case InterfaceKind::kHid:
            return "\\\\?\\hid#" + VidPid(d) + "#" + hex + kClassHid;
    }
    return {};
}

bool ParseInterfacePath(const std::string& path, InterfaceKind* kind, std::string* serial) {
    // Matching is on the lower-cased path, so the case of the input does not matter.
    std::string p = AsciiLower(path);
    const std::string prefix = "\\\\?\\";
    if (p.compare(0, prefix.size(), prefix) != 0) return false;
    // Fields: type, device, instance, class.
    std::vector<std::string> f;
    size_t pos = prefix.size();
    while (true) {
        size_t h = p.find('#', pos);
        f.push_back(p.substr(pos, h == std::string::npos ? std::string::npos : h - pos));
        if (h == std::string::npos) break;
        pos = h + 1;
    }
    if (f.size() != 4) return false;
    InterfaceKind k;
    // The kind comes from the type and class fields and, for storage, the device field; a HID
    // path's device field is not compared.
    if (f[0] == "hid" && f[3] == kClassHid) {
        k = InterfaceKind::kHid;
    } else if (f[0] == "usbstor" && f[1] == std::string("cdrom") + kStorageTail &&
               f[3] == kClassCdrom) {
        k = InterfaceKind::kCdrom;
    } else if (f[0] == "usbstor" && f[1] == std::string("disk") + kStorageTail &&
               f[3] == kClassDisk) {
        k = InterfaceKind::kDisk;
    } else {
        return false;
    }
    const std::string& inst = f[2];
    // Example: instance "616263&0" decodes to serial "abc"; without "&0" the path is rejected.
    if (inst.size() < 3 || inst.compare(inst.size() - 2, 2, "&0") != 0) return false;
    if (!DecodeHexSerial(inst.substr(0, inst.size() - 2), serial)) return false;
    *kind = k;
    return true;
}

const char* SocketSuffix(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::kCdrom:
            return "cdrom";
        case InterfaceKind::kHid:
            return "hid";
        case InterfaceKind::kDisk:
            return "disk";
    }
    return "";
}

int ConnectSeqPacket(const std::string& socket_path, uint32_t* err) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, hence >=.
    if (socket_path.size() >= sizeof addr.sun_path) {
        *err = kErrInvalidParameter;
        return -1;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = kErrGenFailure;
        return -1;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        // ENOENT means no socket under that name, ECONNREFUSED a socket with no simulator
        // listening on it.
        switch (e) {
            case ENOENT:
            case ENOTDIR:
                *err = kErrFileNotFound;
                break;
            case EACCES:
            case EPERM:
                *err = kErrAccessDenied;
                break;
            case ECONNREFUSED:
                *err = kErrDeviceNotConnected;
                break;
            default:
                *err = kErrGenFailure;
                break;
        }
        return -1;
    }
    *err = kOk;
    // The caller owns the returned fd.
    return fd;
}

SimRegistry::SimRegistry(std::string folder) : folder_(std::move(folder)) {
    // The trailing '/' lets file names be appended directly; an empty folder means the token
    // folder is looked up on every call.
    if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

std::string SimRegistry::Folder() const {
    if (!folder_.empty()) return folder_;
    std::string problem;
    // UsableTokenFolder runs on each call, so a folder that becomes usable later is found without
    // a restart.
    std::string folder = UsableTokenFolder(false, &problem);
    if (folder.empty()) {
        // Told once per process and problem: every enumeration comes here.
        std::lock_guard<std::mutex> g(g_toldLock);
        std::string& told = g_told.Get([] { return std::string(); });
        // Logs only when the problem differs from the last one logged, so repeated enumerations
        // under one problem stay quiet and each change is reported once.
        if (told != problem) {
            told = problem;
            DebugOutput("simulated tokens: " + problem + "\n");
        }
    }
    return folder;
}

std::string SimRegistry::LockFolder(const std::string&) { return Folder(); }

uint32_t SimRegistry::LockMaker(const std::string& path) {
    InterfaceKind kind;
    std::string serial;
    TokenDescriptor d;
    // An unparseable path or unknown serial yields kNoMaker instead of a uid.
    if (!ParseInterfacePath(path, &kind, &serial) || !FindBySerial(serial, &d))
        return NamedMutex::kNoMaker;
    return d.file_uid;
}

bool SimRegistry::FindBySerial(const std::string& serial, TokenDescriptor* out) const {
    // Checking the serial before building the file name keeps '/' and '..' out of it, since
    // neither '/' nor '.' is a serial character.
    if (!IsValidSerial(serial)) return false;
    std::string folder = Folder();
    std::string text;
    uint32_t owner = 0;
    // The descriptor is read from disk on every call, so edits and removals take effect at once.
    if (folder.empty() ||
        !ReadDescriptorFile(folder, serial + ".dev", SharedFolder(folder), &text, &owner))
        return false;
    if (!ParseDescriptor(text, out) || out->serial != serial) return false;
    out->file_uid = owner;
    return true;
}

uint32_t SimRegistry::UsbDevicePaths(std::vector<std::string>* paths) {
    paths->clear();
    std::string folder = Folder();
    // A missing or unusable folder lists no tokens and still succeeds, so MergedRegistry keeps the
    // hardware list.
    if (folder.empty() || !FolderExists(folder)) return kOk;  // no (usable) token folder: no tokens
    for (const TokenDescriptor& d : ScanFolder(folder)) paths->push_back(UsbPath(d));
    return kOk;
}

SimRegistry::Node SimRegistry::Resolve(const std::string& instance_id, TokenDescriptor* out) const {
    std::string id = AsciiLower(instance_id);
    // <bus>\<device>\<instance>
    size_t a = id.find('\\');
    if (a == std::string::npos) return Node::kNone;
    size_t b = id.find('\\', a + 1);
    if (b == std::string::npos) return Node::kNone;
    std::string bus = id.substr(0, a), dev = id.substr(a + 1, b - a - 1), inst = id.substr(b + 1);
    Node role;
    // The &mi_00 test comes first because a leaf id also has bus usb.
    if (bus == "usb" && dev.find("&mi_00") != std::string::npos)
        role = Node::kLeaf;
    else if (bus == "usb")
        role = Node::kUsb;
    else if (bus == "usbstor" && (dev == std::string("cdrom") + kStorageTail ||
                                  dev == std::string("disk") + kStorageTail))
        role = Node::kStorage;
    else
        return Node::kNone;
    if (role == Node::kStorage) {
        // Storage instances carry the "&0" suffix, stripped before decoding; usbstor\disk<storage
        // tail>\616263&0 resolves to serial "abc" when that descriptor lists disk.
        if (inst.size() < 3 || inst.compare(inst.size() - 2, 2, "&0") != 0) return Node::kNone;
        inst.resize(inst.size() - 2);
    }
    std::string serial;
    if (!DecodeHexSerial(inst, &serial) || !FindBySerial(serial, out)) return Node::kNone;
    switch (role) {
        case Node::kUsb:
            // Comparing with the id rebuilt from the descriptor also checks vid and pid, so an id
            // with the right serial but another vid is not this token.
            if (id != UsbInstance(*out)) return Node::kNone;
            break;
        case Node::kLeaf:
            if (id != LeafInstance(*out)) return Node::kNone;
            break;
        case Node::kStorage: {
            bool cd = dev.compare(0, 5, "cdrom") == 0;
            InterfaceKind want = cd ? InterfaceKind::kCdrom : InterfaceKind::kDisk;
            if (std::find(out->interfaces.begin(), out->interfaces.end(), want) ==
                out->interfaces.end())
                return Node::kNone;
            break;
        }
        case Node::kNone:
            break;
    }
    return role;
}

std::vector<std::string> SimRegistry::Children(const std::string& instance_id) {
    TokenDescriptor d;
    // A USB node has the single &mi_00 leaf as child; leaves and storage nodes list none.
    if (Resolve(instance_id, &d) == Node::kUsb) return {LeafInstance(d)};
    return {};
}

std::string SimRegistry::InterfacePath(const std::string& instance_id, InterfaceKind kind) {
    TokenDescriptor d;
    // Interface paths hang only off the leaf, and only for interfaces the descriptor lists.
    if (Resolve(instance_id, &d) != Node::kLeaf) return {};
    if (std::find(d.interfaces.begin(), d.interfaces.end(), kind) == d.interfaces.end()) return {};
    return InterfacePathOf(d, kind);
}

bool SimRegistry::ParentId(const std::string& instance_id, std::string* parent) {
    TokenDescriptor d;
    std::string p;
    switch (Resolve(instance_id, &d)) {
        case Node::kNone:
            return false;
        case Node::kUsb:
            // Every simulated USB node reports this same fixed root-hub id as parent.
            p = "USB\\ROOT_HUB30\\4&1A2B3C4D&0&0";
            break;
        case Node::kLeaf:
        case Node::kStorage:
            p = UsbInstance(d);
            break;
    }
    // Parent ids come out upper-case, e.g. USB\VID_1234&PID_00AB\<HEX SERIAL>.
    for (char& c : p) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    *parent = p;
    return true;
}

uint32_t SimRegistry::ConnectInterface(const std::string& path, bool hid, int* fd) const {
    InterfaceKind kind;
    std::string serial;
    // A HID path asked for as SCSI, or the reverse, is treated as not found.
    if (!ParseInterfacePath(path, &kind, &serial) || (kind == InterfaceKind::kHid) != hid)
        return kErrFileNotFound;
    const std::string folder = Folder();
    if (folder.empty()) return kErrFileNotFound;
    const std::string socket = folder + serial + "." + SocketSuffix(kind);
    uint32_t err;
    // In a folder only its owner can write, the socket is connected by name.
    if (!SharedFolder(folder)) {
        *fd = ConnectSeqPacket(socket, &err);
        return *fd < 0 ? err : kOk;
    }
    // In a folder its members share, only a socket that is there itself (no
    // link to another user's token) and belongs to whoever made the token's
    // descriptor; it is connected through the very file looked at.
    TokenDescriptor d;
    if (!FindBySerial(serial, &d)) return kErrFileNotFound;
    // With O_PATH and O_NOFOLLOW a link opens as itself and then fails the S_ISSOCK test.
    const int at = open(socket.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) return kErrFileNotFound;
    struct stat st {};
    // The socket's owner must be the owner of the descriptor file FindBySerial just read.
    if (fstat(at, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != d.file_uid) {
        close(at);
        DebugOutput("simulated tokens: " + socket +
                    " refused: not a socket of the token's owner\n");
        return kErrAccessDenied;
    }
    *fd = ConnectSeqPacket("/proc/self/fd/" + std::to_string(at), &err);
    close(at);
    return *fd < 0 ? err : kOk;
}

bool SimRegistry::InterfaceNode(const std::string& path, NodeInfo* out) {
    InterfaceKind kind;
    std::string serial;
    TokenDescriptor d;
    const std::string folder = Folder();
    if (folder.empty() || !ParseInterfacePath(path, &kind, &serial) || !FindBySerial(serial, &d))
        return false;
    struct stat st {};
    // lstat does not follow a link, so a link under the socket's name is not reported as a node.
    if (lstat((folder + serial + "." + SocketSuffix(kind)).c_str(), &st) != 0 ||
        !S_ISSOCK(st.st_mode))
        return false;
    out->token = AsciiLower(UsbPath(d));
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    // Permission bits only, including setuid, setgid and sticky; the file type bits are dropped.
    out->mode = st.st_mode & 07777;
    return true;
}

uint32_t SimRegistry::OpenHid(const std::string& path, std::unique_ptr<HidDevice>* out) {
    int fd = -1;
    const uint32_t rc = ConnectInterface(path, true, &fd);
    // On success the channel inside SockHid takes over the fd and closes it; on failure *out is
    // left as it was.
    if (rc == kOk) *out = std::make_unique<SockHid>(fd);
    return rc;
}

uint32_t SimRegistry::OpenScsi(const std::string& path, std::unique_ptr<ScsiDevice>* out) {
    int fd = -1;
    const uint32_t rc = ConnectInterface(path, false, &fd);
    // As OpenHid, but only for cdrom and disk paths.
    if (rc == kOk) *out = std::make_unique<SockScsi>(fd);
    return rc;
}

}  // namespace kv::plat::dev::sim
