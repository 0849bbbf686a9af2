// Device registry and device I/O for the token's interfaces.
//
// The token code above this layer works with Windows-shaped device paths
// ("\\?\hid#vid_347a&pid_1007#...#{4d1e55b2-...}") and parses them itself, so
// every back end hands out paths of that shape and maps them back to its own
// devices. Two small interfaces carry the I/O: HidDevice (feature reports) and
// ScsiDevice (pass-through with a vendor CDB). The simulated-token back end
// drives them over the token folder's sockets (sim_tokens.h); the hardware
// back end finds tokens through sysfs and drives hidraw and SCSI generic
// nodes (sysfs_tokens.h, real_io.h). The process's registry serves both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv::plat::dev {

// Results of device I/O, shaped like the system error numbers that the token
// code tells apart (some are retried, others end an exchange).
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kErrFileNotFound = 2;
inline constexpr uint32_t kErrAccessDenied = 5;
inline constexpr uint32_t kErrBadLength = 24;
inline constexpr uint32_t kErrGenFailure = 31;
inline constexpr uint32_t kErrNotSupported = 50;
inline constexpr uint32_t kErrInvalidParameter = 87;
inline constexpr uint32_t kErrSemTimeout = 121;
inline constexpr uint32_t kErrBusy = 170;
inline constexpr uint32_t kErrIoDevice = 1117;
inline constexpr uint32_t kErrDeviceNotConnected = 1167;

// Interface classes in the text form that device paths carry (lower case).
inline constexpr char kClassUsbDevice[] = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
inline constexpr char kClassCdrom[] = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
inline constexpr char kClassHid[] = "{4d1e55b2-f16f-11cf-88cb-001111000030}";
inline constexpr char kClassDisk[] = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

enum class InterfaceKind { kCdrom, kHid, kDisk };

// The class text of an interface kind.
const char* ClassOf(InterfaceKind kind);

struct HidCaps {
    uint16_t input_len = 0;
    uint16_t output_len = 0;
    uint16_t feature_len = 0;  // every feature report has this size, report id included
};

// One open HID interface. Reports always start with the report id byte.
class HidDevice {
public:
    virtual ~HidDevice() = default;
    virtual uint32_t GetCaps(HidCaps* caps) = 0;
    // Drops input reports queued by the device (nothing to drop on every back end).
    virtual uint32_t FlushQueue() = 0;
    virtual uint32_t SetFeature(const uint8_t* report, size_t len) = 0;
    // Fills exactly len bytes; report[0] holds the report id asked for.
    virtual uint32_t GetFeature(uint8_t* report, size_t len) = 0;
};

enum class ScsiDirection : uint8_t { kNone = 0, kOut = 1, kIn = 2 };

inline constexpr uint8_t kScsiGood = 0;
inline constexpr uint8_t kScsiCheckCondition = 2;

struct ScsiRequest {
    const uint8_t* cdb = nullptr;
    uint8_t cdb_len = 0;
    ScsiDirection direction = ScsiDirection::kNone;
    uint8_t* data = nullptr;    // data-out bytes, or room for the data-in bytes
    uint32_t transfer_len = 0;  // data-out length, or the room in data for data-in
    uint32_t timeout_s = 0;
    // Filled by PassThrough when it returns kOk.
    uint8_t scsi_status = 0;
    uint32_t data_len = 0;  // data-in bytes received, never above transfer_len
};

// One open mass-storage (CD-ROM or disk) interface.
class ScsiDevice {
public:
    virtual ~ScsiDevice() = default;
    // kOk means the command reached the device; its own verdict is scsi_status.
    virtual uint32_t PassThrough(ScsiRequest* req) = 0;
};

// An interface's node (DeviceRegistry::InterfaceNode).
struct NodeInfo {
    std::string token;
    uint32_t uid = 0, gid = 0, mode = 0;
};

// What the system's device manager tells about present devices.
class DeviceRegistry {
public:
    virtual ~DeviceRegistry() = default;
    // Paths of the present USB device interfaces, in the system's order.
    virtual uint32_t UsbDevicePaths(std::vector<std::string>* paths) = 0;
    // Instance identifiers of the bus-relation children of a device node
    // (identifiers are compared without regard to case).
    virtual std::vector<std::string> Children(const std::string& instance_id) = 0;
    // Path of the first interface of the class on the node; empty when none.
    virtual std::string InterfacePath(const std::string& instance_id, InterfaceKind kind) = 0;
    // Instance identifier of the node's parent (system form, upper case).
    // False when the node is not present.
    virtual bool ParentId(const std::string& instance_id, std::string* parent) = 0;
    // kErrFileNotFound: no such device; kErrAccessDenied: this process may not
    // open it itself.
    virtual uint32_t OpenHid(const std::string& path, std::unique_ptr<HidDevice>* out) = 0;
    virtual uint32_t OpenScsi(const std::string& path, std::unique_ptr<ScsiDevice>* out) = 0;
    // The folder that holds the token's DeviceMutex (device_mutex.h): one
    // where nobody but its makers can put a file that the token's users take
    // for it. Empty when there is none. By default the lock folder of real
    // tokens.
    virtual std::string LockFolder(const std::string& path);
    // Besides root and the lock folder's owner, the user who makes the
    // token's DeviceMutex file there (a simulated token's: the owner of its
    // descriptor); NamedMutex::kNoMaker when nobody else does (real tokens).
    virtual uint32_t LockMaker(const std::string& path);
    // The node an interface path is opened through: the token it belongs to
    // (its USB device path, lower case) and the node's owner, group and
    // permission bits. False when the path names no present interface.
    virtual bool InterfaceNode(const std::string& path, NodeInfo* out);
};

// The registry of the running process: real tokens (sysfs) first, then the
// simulated tokens of the token folder.
DeviceRegistry& Registry();
// Replaces the registry (tests); nullptr restores the default.
void SetRegistryForTest(DeviceRegistry* registry);

// Arrival and removal of tokens.
struct DeviceEvent {
    enum class Kind { kArrival, kRemoval } kind = Kind::kArrival;
    std::string serial;              // the token's serial number
    std::vector<std::string> paths;  // its interface paths, CD-ROM, HID, disk order
};

class DeviceWatch {
public:
    virtual ~DeviceWatch() = default;
    // Waits up to timeout_ms for events; true with at least one event, false on
    // time-out, cancel or failure.
    virtual bool Wait(uint32_t timeout_ms, std::vector<DeviceEvent>* events) = 0;
    // Wakes a thread blocked in Wait (callable from any thread).
    virtual void Cancel() = 0;
};

// A watch over the simulated tokens' folder (when it exists) and the kernel's
// device events for real tokens; nullptr when neither can be set up.
std::unique_ptr<DeviceWatch> CreateDeviceWatch();

}  // namespace kv::plat::dev
