// Real tokens as sysfs shows them, and the registry over them.
//
// A token is a USB device with the suite's vendor and product id
// (<sysfs>/bus/usb/devices/<port>). Its HID interface has a hidraw node and a
// report descriptor; its mass-storage interface has SCSI devices (one per
// LUN), each with a SCSI generic node and a device type (5 CD-ROM, 0 disk).
//
// Device paths carry the USB port and the serial number (hexadecimal, so that
// lower-casing keeps them and no text of the device can be misread), and for
// an interface its number and LUN:
//   USB device  \\?\usb#vid_347a&pid_1007#p<port>&s<hex>#{a5dcbf10-...}
//   CD-ROM      \\?\usbstor#cdrom&ven_347a&prod_1007#p<port>&s<hex>&i<if>&l<lun>#{53f56308-...}
//   disk        \\?\usbstor#disk&ven_347a&prod_1007#p<port>&s<hex>&i<if>&l<lun>#{53f56307-...}
//   HID         \\?\hid#vid_347a&pid_1007#p<port>&s<hex>&i<if>#{4d1e55b2-...}
// The instance identifiers are the same text with "\" for "#" and without
// prefix and class; the USB device has one child ("...&mi_00\<key>") that
// carries the interfaces. A path is mapped back by reading sysfs again: the
// device at the port must still have the vendor, product and serial number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/device.h"
#include "platform/device/real_io.h"

namespace kv::plat::dev::real {

inline constexpr uint16_t kTokenVid = 0x347A;
inline constexpr uint16_t kTokenPid = 0x1007;
// Serial numbers longer than this are named by their first bytes.
inline constexpr size_t kSerialKeyBytes = 32;

struct SysfsInterface {
    InterfaceKind kind = InterfaceKind::kHid;
    uint32_t ifnum = 0;  // bInterfaceNumber
    uint32_t lun = 0;    // mass storage only
    std::string node;    // "hidraw3", "sg2"
    uint32_t major = 0, minor = 0;
    std::string descriptor_file;  // HID only: the report descriptor in sysfs
    HidCaps caps;                 // HID only
    bool caps_ok = false;         // HID only: the descriptor was read and parsed
};

struct SysfsToken {
    std::string port;  // "1-1.2"
    uint16_t vid = 0, pid = 0;
    std::string serial;  // as the device gives it; may be empty
    // CD-ROM, HID, disk order; within a kind the preferred one first (HID:
    // interfaces with feature reports first), then by interface number and LUN.
    std::vector<SysfsInterface> interfaces;
};

// Tokens under a sysfs root, ordered by bus and port.
std::vector<SysfsToken> ScanTokens(const std::string& sysfs_root);
// One device by its port; false when absent or not a token.
bool ScanToken(const std::string& sysfs_root, const std::string& port, SysfsToken* out);

std::string TokenKey(const SysfsToken& t);  // "p<port>&s<hex>"
std::string UsbPathOf(const SysfsToken& t);
std::string UsbInstanceOf(const SysfsToken& t);
std::string LeafInstanceOf(const SysfsToken& t);
std::string InterfacePathOf(const SysfsToken& t, const SysfsInterface& i);
// The first interface of each kind, CD-ROM, HID, disk order.
std::vector<std::string> PreferredPaths(const SysfsToken& t);
// The name that events give the token: the serial number when it is plain
// text ([A-Za-z0-9_-], at most 32 characters), else the key.
std::string EventName(const SysfsToken& t);

// A device path or instance identifier of the shapes above, any case.
struct ParsedId {
    enum class Role { kUsb, kLeaf, kStorage, kHid } role = Role::kUsb;
    bool is_path = false;  // a device path (with prefix and class), not an identifier
    std::string port;
    std::string serial_hex;
    uint16_t vid = 0, pid = 0;
    InterfaceKind kind = InterfaceKind::kHid;  // kStorage and kHid roles
    uint32_t ifnum = 0, lun = 0;
};
bool ParseId(const std::string& text, ParsedId* out);

class RealRegistry : public DeviceRegistry {
public:
    struct Options {
        std::string sysfs_root = "/sys";
        std::string dev_root = "/dev";
        std::shared_ptr<DeviceIo> io;  // nullptr: the kernel's calls
    };
    RealRegistry();
    explicit RealRegistry(Options options);

    // True for paths and identifiers of this registry's shapes.
    static bool Claims(const std::string& text);
    std::vector<SysfsToken> Tokens() const { return ScanTokens(opt_.sysfs_root); }

    uint32_t UsbDevicePaths(std::vector<std::string>* paths) override;
    std::vector<std::string> Children(const std::string& instance_id) override;
    std::string InterfacePath(const std::string& instance_id, InterfaceKind kind) override;
    bool ParentId(const std::string& instance_id, std::string* parent) override;
    uint32_t OpenHid(const std::string& path, std::unique_ptr<HidDevice>* out) override;
    uint32_t OpenScsi(const std::string& path, std::unique_ptr<ScsiDevice>* out) override;
    bool InterfaceNode(const std::string& path, NodeInfo* out) override;

private:
    // The present token that the parsed text names.
    bool Find(const ParsedId& id, SysfsToken* out) const;
    // Opens an interface's node and checks that it is that device.
    uint32_t OpenNode(const SysfsInterface& i, int* fd);

    Options opt_;
};

}  // namespace kv::plat::dev::real
