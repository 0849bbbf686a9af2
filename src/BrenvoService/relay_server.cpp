#include "BrenvoService/relay_server.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "BrenvoService/service_hooks.h"
#include "common/log_pin_mapping.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/device/scsi_apdu.h"
#include "platform/device/text_num.h"
#include "platform/random.h"
#include "platform/waits.h"

namespace dev = kv::plat::dev;
using kv::plat::OpenResult;
using kv::plat::ShmResult;

namespace srv {
namespace {

constexpr std::uint16_t kTokenVid = 0x347A;
constexpr std::uint16_t kTokenPid = 0x1007;

// Status values of refused requests (Windows error numbers).
constexpr std::uint32_t kErrAccessDenied = 5;       // not a token path this service found
constexpr std::uint32_t kErrInvalidHandle = 6;      // a handle this service did not give out
constexpr std::uint32_t kErrTooManyOpen = 4;        // the handle table is full
constexpr std::uint32_t kErrInvalidParameter = 87;  // malformed request

// The worker looks at its running flag at least this often: a stop never
// depends on the request event, which every member of the relay group may
// write (and so keep from waking the worker).
constexpr std::uint32_t kStopCheckMs = 100;

void Debug(const char* format, std::uint32_t code) {
    char line[128];
    std::snprintf(line, sizeof line, format, static_cast<unsigned>(code));
    kv::plat::DebugOutput(line);
}

// Vendor and product id from "...#vid_XXXX&pid_YYYY#..." of a USB device path.
bool UsbVidPid(const std::string& lowerPath, unsigned* vid, unsigned* pid) {
    size_t first = lowerPath.find('#');
    if (first == std::string::npos) return false;
    int used = 0;
    if (std::sscanf(lowerPath.c_str() + first + 1, "vid_%4x&pid_%4x%n", vid, pid, &used) != 2 ||
        used == 0)
        return false;
    return true;
}

// The device instance identifier of a device interface path:
// "\\?\usb#vid_..#serial#{class}" gives "usb\vid_..\serial".
std::string InstanceOf(const std::string& lowerPath) {
    std::string s = lowerPath;
    if (s.rfind("\\\\?\\", 0) == 0) s.erase(0, 4);
    size_t last = s.rfind('#');
    if (last == std::string::npos) return {};
    s.resize(last);
    for (char& c : s)
        if (c == '#') c = '\\';
    return s;
}

bool CreateMutexFresh(const std::string& name, std::uint32_t mode, kv::plat::NamedMutex& out) {
    OpenResult r = kv::plat::NamedMutex::Create(name, mode, out);
    if (r == OpenResult::Exists) {
        // Left by a service that ended without cleaning up (this service holds
        // the instance lock, so no other one serves the name).
        kv::plat::NamedMutex::Remove(name);
        r = kv::plat::NamedMutex::Create(name, mode, out);
    }
    return r == OpenResult::Created;
}

bool CreateEventFresh(const std::string& name, std::uint32_t mode, kv::plat::NamedEvent& out) {
    OpenResult r = kv::plat::NamedEvent::Create(name, mode, out, false);
    if (r == OpenResult::Exists) {
        kv::plat::NamedEvent::Remove(name);
        r = kv::plat::NamedEvent::Create(name, mode, out, false);
    }
    return r == OpenResult::Created;
}

bool CreateMappingFresh(const std::string& name, std::size_t size, std::uint32_t mode,
                        kv::plat::SharedMemory& out) {
    ShmResult r = kv::plat::SharedMemory::Create(name, size, mode, out);
    if (r == ShmResult::Exists) {
        kv::plat::SharedMemory::Unlink(name);
        r = kv::plat::SharedMemory::Create(name, size, mode, out);
    }
    return r == ShmResult::Ok;
}

// The user's LogPinMapping with SharedLogLevel 1: created, or, when it is
// there already and belongs to the user, taken over with its PIN cache.
// *created tells which: only a mapping this service made is removed again at
// its stop (another one belongs to whoever made it).
bool SetUpLogPinMapping(std::uint32_t uid, kv::plat::SharedMemory& out, bool* created) {
    ShmResult r = LogPinMapping_Create(out, 1, uid);
    *created = r == ShmResult::Ok;
    if (r == ShmResult::Exists) {
        r = LogPinMapping_Open(out, uid);
        if (r == ShmResult::Refused) {
            // Someone else's object under the user's name: not the user's cache.
            kv::plat::SharedMemory::Unlink(LogPinMapping_Name(uid));
            r = LogPinMapping_Create(out, 1, uid);
            *created = r == ShmResult::Ok;
        } else if (r == ShmResult::Ok) {
            std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(out.data())).store(1);
        }
    }
    return r == ShmResult::Ok;
}

}  // namespace

RelayServer::RelayServer(RelayConfig config) : config_(std::move(config)) {}

RelayServer::~RelayServer() { TearDown(); }

bool RelayServer::SetUp() {
    const std::string& rn = config_.relayName;
    // One service per relay name: a second one must not take the objects
    // away from the first.
    const std::string lockName = RelayObjectName(rn, RelayObject::InstanceLock);
    OpenResult r = kv::plat::NamedMutex::OpenOrCreate(lockName, 0600, instance_);
    if (r == OpenResult::Refused) {
        kv::plat::NamedMutex::Remove(lockName);
        r = kv::plat::NamedMutex::OpenOrCreate(lockName, 0600, instance_);
    }
    if (r != OpenResult::Created && r != OpenResult::Opened) {
        kv::plat::DebugOutput("RelayWorker: instance lock cannot be set up\n");
        failure_ = "the instance lock of relay name \"" + rn + "\" cannot be set up";
        return false;
    }
    kv::plat::WaitResult w = instance_.Wait(0);
    if (w != kv::plat::WaitResult::Acquired && w != kv::plat::WaitResult::Abandoned) {
        kv::plat::DebugOutput("RelayWorker: another service serves this relay name\n");
        failure_ = "another instance serves relay name \"" + rn + "\"";
        instance_.Close();
        return false;
    }
    instanceHeld_ = true;

    const std::uint32_t mode = config_.objectMode & 0770;
    if (!CreateMutexFresh(RelayObjectName(rn, RelayObject::Mutex), mode, mutex_)) {
        kv::plat::DebugOutput("CreateMutex SrvMapFileMutex failed\n");
        return false;
    }
    if (!CreateEventFresh(RelayObjectName(rn, RelayObject::SendEvent), mode, send_)) {
        kv::plat::DebugOutput("CreateEvent SrvSendEvent failed\n");
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(wakeLock_);
        if (!CreateEventFresh(RelayObjectName(rn, RelayObject::RecvEvent), mode, recv_)) {
            kv::plat::DebugOutput("CreateEvent SrvRecvEvent failed\n");
            return false;
        }
    }
    if (!CreateMappingFresh(RelayObjectName(rn, RelayObject::Mapping), kRelayMappingSize, mode,
                            mapping_)) {
        kv::plat::DebugOutput("CreateFileMapping SrvMapFile failed\n");
        return false;
    }
    UserMapping own;
    own.uid = kv::plat::UserId();
    if (!SetUpLogPinMapping(kv::plat::kCallerUid, own.mapping, &own.created)) {
        kv::plat::DebugOutput("CreateFileMapping LogPinMapping failed\n");
        return false;
    }
    std::lock_guard<std::mutex> users(usersLock_);
    logPin_.push_back(std::move(own));
    for (std::uint32_t uid : config_.mappingUsers) AddMappingLocked(uid);
    setUp_ = true;
    RelayRecord_WriteIdle(static_cast<std::uint8_t*>(mapping_.data()), mapping_.size());
    return true;
}

void RelayServer::TearDown() {
    const std::string& rn = config_.relayName;
    handles_.clear();  // closes the devices opened for clients
    {
        std::lock_guard<std::mutex> lock(wakeLock_);
        recv_.Close();
    }
    send_.Close();
    if (mapping_.valid()) RelayWipe(mapping_.data(), mapping_.size());
    mapping_.Close();
    {
        std::lock_guard<std::mutex> users(usersLock_);
        for (UserMapping& m : logPin_) {
            m.mapping.Close();
            // Only a mapping this service made goes, and only when nobody has
            // it open any more and no tool the service started for its user
            // still runs (stopping the service leaves the tools running).
            if (!m.created) continue;
            if (keepMapping_ && keepMapping_(m.uid)) {
                Debug("LogPinMapping of user %u kept: the user's tool still runs\n", m.uid);
                continue;
            }
            const std::string name =
                LogPinMapping_Name(m.uid == kv::plat::UserId() ? kv::plat::kCallerUid : m.uid);
            if (kv::plat::SharedMemory::RemoveIfUnused(name)) {
                kv::plat::NamedMutex::RemoveIfUnused(name);
            } else {
                Debug("LogPinMapping of user %u kept: still in use\n", m.uid);
            }
        }
        logPin_.clear();
        setUp_ = false;
    }
    mutex_.Close();
    if (instanceHeld_) {
        // The names go with the service, so that clients find no service
        // rather than objects nobody serves.
        kv::plat::NamedEvent::Remove(RelayObjectName(rn, RelayObject::RecvEvent));
        kv::plat::NamedEvent::Remove(RelayObjectName(rn, RelayObject::SendEvent));
        kv::plat::SharedMemory::Unlink(RelayObjectName(rn, RelayObject::Mapping));
        kv::plat::NamedMutex::Remove(RelayObjectName(rn, RelayObject::Mutex));
        kv::plat::NamedMutex::Remove(RelayObjectName(rn, RelayObject::InstanceLock));
        instance_.Release();
        instanceHeld_ = false;
    }
    instance_.Close();
}

bool RelayServer::Run(std::atomic<int>& running) {
    bool ok = false;
    try {
        ok = SetUp();
        if (ok) kv::plat::DebugOutput("RelayWorker: serving\n");
        while (ok && running.load() == kWorkerRunning) {
            kv::plat::WaitResult w = recv_.Wait(kStopCheckMs);
            if (w != kv::plat::WaitResult::Acquired) {
                if (w == kv::plat::WaitResult::Failed) kv::plat::SleepMs(10);
                continue;
            }
            // A stop wakes the worker through the same event: it leaves
            // without touching the record, whatever a client has half written.
            if (running.load() != kWorkerRunning) break;
            ServeOne();
        }
        // A client whose request came with the stop's wake-up is not left
        // waiting for the full answer time: it finds its own request
        // unanswered at once (the record itself is not touched).
        if (ok && send_.valid()) send_.Set();
    } catch (...) {
        kv::plat::DebugOutput("RelayWorker: unexpected failure\n");
        ok = false;
    }
    if (!ok && failure_.empty())
        failure_ = "the relay worker could not run (KVSOFT_DEBUG_OUTPUT=1 shows why)";
    TearDown();
    kv::plat::DebugOutput("RelayWorker: left\n");
    running.store(kWorkerLeft);
    return ok;
}

void RelayServer::AddMappingLocked(std::uint32_t uid) {
    if (uid == kv::plat::UserId()) return;
    for (const UserMapping& entry : logPin_)
        if (entry.uid == uid) return;
    UserMapping m;
    m.uid = uid;
    if (SetUpLogPinMapping(uid, m.mapping, &m.created))
        logPin_.push_back(std::move(m));
    else
        Debug("LogPinMapping of user %u cannot be created\n", uid);
}

void RelayServer::SetMappingKeeper(std::function<bool(std::uint32_t)> keep) {
    std::lock_guard<std::mutex> users(usersLock_);
    keepMapping_ = std::move(keep);
}

void RelayServer::AddMappingUser(std::uint32_t uid) {
    std::lock_guard<std::mutex> users(usersLock_);
    if (setUp_) {
        AddMappingLocked(uid);
        return;
    }
    for (std::uint32_t u : config_.mappingUsers)
        if (u == uid) return;
    config_.mappingUsers.push_back(uid);
}

void RelayServer::RequestStop(std::atomic<int>& running) {
    std::lock_guard<std::mutex> lock(wakeLock_);
    int expected = kWorkerRunning;
    running.compare_exchange_strong(expected, kWorkerStopAsked);
    if (recv_.valid()) recv_.Set();
}

void RelayServer::ServeOne() {
    if (!mapping_.valid() || mapping_.size() < kRelayMappingSize) return;
    auto* shared = static_cast<std::uint8_t*>(mapping_.data());
    std::uint8_t req[kRelayMappingSize];
    std::memcpy(req, shared, sizeof req);
    const RelayRequest r = RelayRecord_ReadRequest(req, sizeof req);
    std::uint8_t out[kRelayMappingSize];
    std::size_t outLen = 0;
    switch (r.code) {
        case SRV_OPENFILE:
            outLen = ServeOpenFile(r, out, sizeof out);
            break;
        case SRV_SENDAPDU:
            outLen = ServeSendApdu(r, out, sizeof out);
            break;
        case SRV_CLOSEDEVICE:
            outLen = ServeCloseDevice(r, out, sizeof out);
            break;
        case SRV_CERTREFRESH:
            // No answer: the record stays as the client wrote it.
            if (r.lengthOk) NotifyToolRefresh();
            break;
        default:
            outLen = RelayAnswer_WriteUnknown(out, sizeof out);
            break;
    }
    bool answered = true;
    if (outLen != 0) {
        // The answer goes only over the request it answers: a client that gave
        // up has wiped the record, and the next one may have written its own.
        const std::size_t reqBytes = r.lengthOk ? std::size_t{r.payloadLen} + 8 : 8;
        if (std::memcmp(shared, req, reqBytes) == 0) {
            std::memcpy(shared, out, outLen);
        } else {
            kv::plat::DebugOutput("RelayWorker: request replaced while served; answer dropped\n");
            answered = false;
        }
    }
    RelayWipe(req, sizeof req);
    RelayWipe(out, sizeof out);
    if (answered) send_.Set();
}

std::vector<std::string> RelayServer::TokenMassStoragePaths() {
    std::vector<std::string> found;
    dev::DeviceRegistry& reg = dev::Registry();
    std::vector<std::string> usb;
    if (reg.UsbDevicePaths(&usb) != dev::kOk) return found;
    for (const std::string& path : usb) {
        const std::string lower = dev::AsciiLower(path);
        unsigned vid = 0, pid = 0;
        if (!UsbVidPid(lower, &vid, &pid) || vid != kTokenVid || pid != kTokenPid) continue;
        const std::string root = InstanceOf(lower);
        if (root.empty()) continue;
        // The device's nodes, breadth first, with a bound for safety.
        std::vector<std::string> nodes = {root};
        for (size_t i = 0; i < nodes.size() && nodes.size() < 64; ++i) {
            for (dev::InterfaceKind kind :
                 {dev::InterfaceKind::kCdrom, dev::InterfaceKind::kDisk}) {
                std::string p = reg.InterfacePath(nodes[i], kind);
                if (!p.empty()) found.push_back(p);
            }
            for (std::string& child : reg.Children(nodes[i])) nodes.push_back(std::move(child));
        }
    }
    return found;
}

std::uint64_t RelayServer::NewHandleValue() {
    // Unpredictable values, so that a handle cannot be guessed by another client.
    static std::uint64_t fallback = 0x5256000000000000ull;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::uint64_t v = 0;
        if (!kv::plat::SystemRandom(&v, sizeof v)) v = ++fallback;
        if (v != 0 && handles_.find(v) == handles_.end()) return v;
    }
    do {
        ++fallback;
    } while (handles_.find(fallback) != handles_.end());
    return fallback;
}

std::size_t RelayServer::ServeOpenFile(const RelayRequest& req, std::uint8_t* out,
                                       std::size_t room) {
    std::string path;
    if (!RelayRequest_OpenFile(req, &path)) {
        Debug("uk_srv_Openfile Error Code is 0x%08x\n", kErrInvalidParameter);
        return RelayAnswer_WriteOpenFile(out, room, kErrInvalidParameter, 0);
    }
    // Only a mass-storage interface of a token that this service finds
    // itself; the device is opened under the service's own name for it.
    std::string canonical;
    const std::string want = dev::AsciiLower(path);
    for (const std::string& p : TokenMassStoragePaths()) {
        if (dev::AsciiLower(p) == want) {
            canonical = p;
            break;
        }
    }
    if (canonical.empty()) {
        Debug("uk_srv_Openfile Error Code is 0x%08x (not a token)\n", kErrAccessDenied);
        return RelayAnswer_WriteOpenFile(out, room, kErrAccessDenied, 0);
    }
    if (handles_.size() >= kMaxRelayHandles) {
        Debug("uk_srv_Openfile Error Code is 0x%08x\n", kErrTooManyOpen);
        return RelayAnswer_WriteOpenFile(out, room, kErrTooManyOpen, 0);
    }
    std::unique_ptr<dev::ScsiDevice> device;
    std::uint32_t err = dev::Registry().OpenScsi(canonical, &device);
    if (err != dev::kOk || !device) {
        if (err == dev::kOk) err = dev::kErrGenFailure;
        Debug("uk_srv_Openfile Error Code is 0x%08x\n", err);
        return RelayAnswer_WriteOpenFile(out, room, err, 0);
    }
    const std::uint64_t handle = NewHandleValue();
    handles_[handle] = OpenDevice{canonical, std::move(device)};
    return RelayAnswer_WriteOpenFile(out, room, 0, handle);
}

std::size_t RelayServer::ServeSendApdu(const RelayRequest& req, std::uint8_t* out,
                                       std::size_t room) {
    std::uint64_t handle = 0;
    const std::uint8_t* apdu = nullptr;
    std::uint32_t n = 0;
    auto it = handles_.end();
    if (RelayRequest_SendApdu(req, &handle, &apdu, &n)) it = handles_.find(handle);
    if (it == handles_.end()) {
        Debug("uk_srv_SendAPDUCmd Error Code is 0x%08x\n", kRelayApduFailed);
        return RelayAnswer_WriteSendApdu(out, room, kRelayApduFailed, nullptr, 0);
    }
    std::uint8_t answer[kRelayMaxApduAnswer];
    std::uint32_t m = 0;
    std::uint32_t err =
        dev::TokenScsiExchange(it->second.device.get(), apdu, n, answer, sizeof answer, &m);
    std::size_t written;
    if (err != dev::kOk) {
        Debug("uk_srv_SendAPDUCmd Error Code is 0x%08x\n", kRelayApduFailed);
        written = RelayAnswer_WriteSendApdu(out, room, kRelayApduFailed, nullptr, 0);
    } else {
        written = RelayAnswer_WriteSendApdu(out, room, 0, answer, m);
    }
    RelayWipe(answer, sizeof answer);
    return written;
}

std::size_t RelayServer::ServeCloseDevice(const RelayRequest& req, std::uint8_t* out,
                                          std::size_t room) {
    std::uint64_t handle = 0;
    if (!RelayRequest_Handle(req, &handle)) {
        Debug("uk_srv_CloseDevice Error Code is 0x%08x\n", kErrInvalidParameter);
        return RelayAnswer_WriteCloseDevice(out, room, kErrInvalidParameter);
    }
    auto it = handles_.find(handle);
    if (it == handles_.end()) {
        Debug("uk_srv_CloseDevice Error Code is 0x%08x\n", kErrInvalidHandle);
        return RelayAnswer_WriteCloseDevice(out, room, kErrInvalidHandle);
    }
    handles_.erase(it);
    return RelayAnswer_WriteCloseDevice(out, room, 0);
}

}  // namespace srv
