// The simulated tokens of the token folder, as the device registry sees them.
//
// Each inserted token has a descriptor "S.dev" and one socket per interface
// ("S.hid", "S.cdrom", "S.disk"). Device paths name the token by its serial
// number in hexadecimal, so that a path survives lower-casing and never holds
// a text that the path rules would misread:
//   USB device  \\?\usb#vid_347a&pid_1007#<hex>#{a5dcbf10-...}
//   CD-ROM      \\?\usbstor#cdrom&ven_kalvio&prod_ukey&rev_1.00#<hex>&0#{53f56308-...}
//   disk        \\?\usbstor#disk&ven_kalvio&prod_ukey&rev_1.00#<hex>&0#{53f56307-...}
//   HID         \\?\hid#vid_347a&pid_1007#<hex>&0#{4d1e55b2-...}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/device/device.h"

namespace kv::plat::dev::sim {

inline constexpr size_t kMaxSerialLen = 32;

struct TokenDescriptor {
    std::string serial;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::vector<InterfaceKind> interfaces;  // CD-ROM, HID, disk order
    uint16_t hid_report_len = 0;
    uint16_t hid_input_len = 0;
    uint16_t hid_output_len = 0;
    uint32_t server_pid = 0;
    uint32_t file_uid = 0;  // the descriptor file's owner (not read from its text)
};

// True for 1..32 characters of [A-Za-z0-9_-].
bool IsValidSerial(const std::string& serial);

// Parses a descriptor file's text; false when a required line is missing or
// malformed.
bool ParseDescriptor(const std::string& text, TokenDescriptor* out);

// The descriptors of the folder's inserted tokens, ordered by serial number.
// Files that cannot be read or parsed are skipped.
std::vector<TokenDescriptor> ScanFolder(const std::string& folder);

std::string HexSerial(const std::string& serial);
std::string UsbPath(const TokenDescriptor& d);
std::string InterfacePathOf(const TokenDescriptor& d, InterfaceKind kind);

// Reads the interface kind and serial number back from an interface path
// (any case). False for a path of another shape.
bool ParseInterfacePath(const std::string& path, InterfaceKind* kind, std::string* serial);

// The socket file name suffix of an interface: "hid", "cdrom", "disk".
const char* SocketSuffix(InterfaceKind kind);

// The registry over a token folder (the folder is read at every call, so
// insertion and removal show at once).
class SimRegistry : public DeviceRegistry {
public:
    // Empty folder: the token folder of the environment, looked up per call.
    explicit SimRegistry(std::string folder = {});

    uint32_t UsbDevicePaths(std::vector<std::string>* paths) override;
    std::vector<std::string> Children(const std::string& instance_id) override;
    std::string InterfacePath(const std::string& instance_id, InterfaceKind kind) override;
    bool ParentId(const std::string& instance_id, std::string* parent) override;
    uint32_t OpenHid(const std::string& path, std::unique_ptr<HidDevice>* out) override;
    uint32_t OpenScsi(const std::string& path, std::unique_ptr<ScsiDevice>* out) override;
    // The token folder: the sockets' folder is where their users meet.
    std::string LockFolder(const std::string& path) override;
    // The token's owner (its descriptor's): he makes its DeviceMutex files
    // in a token folder that others may write too.
    uint32_t LockMaker(const std::string& path) override;
    bool InterfaceNode(const std::string& path, NodeInfo* out) override;

private:
    // The folder given at construction, else the environment's token folder
    // when it may be used (UsableTokenFolder); empty when it is refused.
    std::string Folder() const;
    // Connects to the socket of an interface path of the kind asked for (HID
    // or storage): kOk with *fd, else the error.
    uint32_t ConnectInterface(const std::string& path, bool hid, int* fd) const;
    bool FindBySerial(const std::string& serial, TokenDescriptor* out) const;
    // Resolves an instance identifier to its token and node role.
    enum class Node { kNone, kUsb, kLeaf, kStorage };
    Node Resolve(const std::string& instance_id, TokenDescriptor* out) const;

    std::string folder_;
};

// Connects an AF_UNIX SOCK_SEQPACKET socket; returns the fd or -1 with a
// device result code in *err.
int ConnectSeqPacket(const std::string& socket_path, uint32_t* err);

}  // namespace kv::plat::dev::sim
