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
#include "platform/file_lock.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/random.h"
#include "platform/waits.h"

namespace dev = kv::plat::dev;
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

// The worker looks at its running flag at least this often, whatever wakes
// it or not.
constexpr int kStopCheckMs = 100;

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

// The user's LogPinMapping with SharedLogLevel 1: created, or, when it is
// there already and belongs to the user, taken over with its PIN cache.
// *created tells which: only a mapping this service made is removed again at
// its stop (another one belongs to whoever made it). Anything else under the
// mapping's name (another user's file, a folder, a socket) is removed and the
// mapping made anew. Another user's mapping is kept as a descriptor only.
bool SetUpLogPinMapping(std::uint32_t uid, kv::plat::SharedMemory& out, bool* created) {
    ShmResult r = LogPinMapping_Create(out, 1, uid);
    *created = r == ShmResult::Ok;
    if (r == ShmResult::Exists) {
        r = LogPinMapping_Open(out, uid);
        if (r == ShmResult::Refused) {
            // Not the user's cache.
            kv::plat::SharedMemory::Unlink(LogPinMapping_Folder(uid), LogPinMapping_Name(uid));
            r = LogPinMapping_Create(out, 1, uid);
            *created = r == ShmResult::Ok;
        } else if (r == ShmResult::Ok) {
            const std::int32_t one = 1;
            if (out.data() != nullptr)
                std::atomic_ref<std::int32_t>(*static_cast<std::int32_t*>(out.data())).store(1);
            else
                out.WriteAt(&one, sizeof one, kSharedLogLevelOffset);
        }
    }
    return r == ShmResult::Ok;
}

// May this peer use the relay: root, the service's own user, or a member of
// the service's group (the relay group), as the kernel saw it connect.
bool MayUseRelay(int fd, std::uint32_t* uid) {
    kv::plat::PeerIdentity peer;
    if (!kv::plat::PeerOf(fd, &peer)) return false;
    *uid = peer.uid;
    return peer.uid == 0 || peer.uid == kv::plat::UserId() ||
           kv::plat::PeerInGroup(fd, kv::plat::GroupId());
}

}  // namespace

RelayServer::RelayServer(RelayConfig config) : config_(std::move(config)) {}

RelayServer::~RelayServer() { TearDown(); }

bool RelayServer::TakeInstanceLock() {
    // One service per relay name: a second one must not take the socket away
    // from the first. The folder is one only root (the service's user) may
    // write, so nobody else can hold the lock or put anything in its way.
    const std::string& rn = config_.relayName;
    std::string problem;
    folder_ = kv::plat::OwnObjectFolder(true, &problem);
    if (folder_.empty()) {
        kv::plat::DebugOutput("RelayWorker: " + problem + "\n");
        failure_ = "the relay's folder cannot be used: " + problem;
        return false;
    }
    bool busy = false;
    instance_ =
        kv::plat::HoldInstanceLock(folder_, RelayObjectFile(rn, RelayObject::InstanceLock), &busy);
    if (instance_ >= 0) return true;
    if (busy) {
        kv::plat::DebugOutput("RelayWorker: another service serves this relay name\n");
        failure_ = "another instance serves relay name \"" + rn + "\"";
    } else {
        kv::plat::DebugOutput("RelayWorker: instance lock cannot be set up\n");
        failure_ = "the instance lock of relay name \"" + rn + "\" cannot be set up";
    }
    return false;
}

bool RelayServer::SetUp() {
    if (!TakeInstanceLock()) return false;
    socketPath_ = folder_ + RelayObjectFile(config_.relayName, RelayObject::Socket);
    {
        std::lock_guard<std::mutex> lock(wakeLock_);
        // Anything but a socket under the socket's name is put out of the way
        // (only the folder's writers can have made it).
        kv::plat::SharedMemory::Unlink(
            folder_, RelayObjectName(config_.relayName, RelayObject::Socket), 'k');
        const int rc = server_.Listen(socketPath_, config_.objectMode & 0770);
        if (rc != 0) {
            Debug("RelayWorker: the relay socket cannot be set up (errno %u)\n",
                  static_cast<std::uint32_t>(rc));
            failure_ = "the relay socket " + socketPath_ + " cannot be set up";
            return false;
        }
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
    return true;
}

void RelayServer::TearDown() {
    // The connections go first: every client learns at once that the service
    // went, and the devices opened for them are closed.
    handles_.clear();
    for (Client& c : clients_) kv::plat::CloseConnection(c.fd);
    clients_.clear();
    {
        std::lock_guard<std::mutex> lock(wakeLock_);
        server_.Close();  // the socket's name goes with the service
    }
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
            const std::uint32_t uid = m.uid == kv::plat::UserId() ? kv::plat::kCallerUid : m.uid;
            if (!kv::plat::SharedMemory::RemoveIfUnused(LogPinMapping_Folder(uid),
                                                        LogPinMapping_Name(uid)))
                Debug("LogPinMapping of user %u kept: still in use\n", m.uid);
        }
        logPin_.clear();
        setUp_ = false;
    }
    kv::plat::DropInstanceLock(instance_, folder_,
                               RelayObjectFile(config_.relayName, RelayObject::InstanceLock));
    instance_ = -1;
}

bool RelayServer::Run(std::atomic<int>& running) {
    bool ok = false;
    try {
        ok = SetUp();
        if (ok) kv::plat::DebugOutput("RelayWorker: serving\n");
        kv::plat::LocalServer::Events events;
        std::vector<int> fds;
        while (ok && running.load() == kWorkerRunning) {
            fds.clear();
            for (const Client& c : clients_) fds.push_back(c.fd);
            server_.Wait(kStopCheckMs, fds, &events);
            // A stop wakes the worker: it leaves without serving what came
            // with the wake-up.
            if (running.load() != kWorkerRunning) break;
            for (int fd : events.accepted) {
                Client c;
                c.fd = fd;
                std::size_t same = 0;
                const bool may = MayUseRelay(fd, &c.uid);
                for (const Client& o : clients_) same += o.uid == c.uid ? 1 : 0;
                if (!may || same >= kMaxConnectionsPerUser) {
                    Debug(may ? "RelayWorker: user %u has too many connections\n"
                              : "RelayWorker: user %u may not use the relay\n",
                          c.uid);
                    kv::plat::CloseConnection(fd);
                    continue;
                }
                clients_.push_back(c);
            }
            // One request of each client that has one, in turn, starting with
            // a different client each round.
            const std::size_t n = clients_.size();
            std::vector<int> gone;
            for (std::size_t k = 0; k < n; ++k) {
                Client& c = clients_[(nextTurn_ + k) % n];
                bool ready = false;
                for (int fd : events.ready) ready = ready || fd == c.fd;
                if (ready && !ServeOne(c)) gone.push_back(c.fd);
            }
            if (n != 0) nextTurn_ = (nextTurn_ + 1) % n;
            for (int fd : gone)
                for (std::size_t i = 0; i < clients_.size(); ++i)
                    if (clients_[i].fd == fd) DropClient(i);
        }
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

void RelayServer::DropClient(std::size_t index) {
    const int fd = clients_[index].fd;
    // Its handles go with it.
    for (auto it = handles_.begin(); it != handles_.end();)
        it = it->second.client == fd ? handles_.erase(it) : std::next(it);
    kv::plat::CloseConnection(fd);
    clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(index));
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
    server_.Wake();
}

bool RelayServer::ServeOne(Client& client) {
    std::uint8_t req[kRelayMappingSize] = {};
    bool truncated = false;
    int error = 0;
    const ssize_t got = kv::plat::ReceivePacket(client.fd, req, sizeof req, 0, &truncated, &error);
    if (got == 0 || (got < 0 && error != ETIMEDOUT)) return false;  // the client went
    if (got < 0) return true;                                       // nothing after all
    // A record is read only within the packet that carried it.
    const RelayRequest r =
        RelayRecord_ReadRequest(req, truncated ? 0 : static_cast<std::size_t>(got));
    std::uint8_t out[kRelayMappingSize];
    std::size_t outLen = 0;
    switch (r.code) {
        case SRV_OPENFILE:
            outLen = ServeOpenFile(client, r, out, sizeof out);
            break;
        case SRV_SENDAPDU:
            outLen = ServeSendApdu(client, r, out, sizeof out);
            break;
        case SRV_CLOSEDEVICE:
            outLen = ServeCloseDevice(client, r, out, sizeof out);
            break;
        case SRV_CERTREFRESH:
            if (r.lengthOk) NotifyToolRefresh();
            break;
        default:
            outLen = RelayAnswer_WriteUnknown(out, sizeof out);
            break;
    }
    // No answer (the refresh notice): the record goes back as the client
    // wrote it. A client that does not take its answer at once is dropped:
    // the worker waits for nobody.
    const bool sent =
        outLen != 0 ? kv::plat::SendPacket(client.fd, out, outLen, 0) == 0
                    : kv::plat::SendPacket(client.fd, req, static_cast<std::size_t>(got), 0) == 0;
    RelayWipe(req, sizeof req);
    RelayWipe(out, sizeof out);
    return sent;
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

std::size_t RelayServer::UserHandles(std::uint32_t uid) const {
    std::size_t n = 0;
    for (const auto& entry : handles_) n += entry.second.uid == uid ? 1 : 0;
    return n;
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

std::size_t RelayServer::ServeOpenFile(Client& client, const RelayRequest& req, std::uint8_t* out,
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
    if (client.handles >= kMaxRelayHandles || UserHandles(client.uid) >= kMaxRelayHandles) {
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
    handles_[handle] = OpenDevice{client.fd, client.uid, canonical, std::move(device)};
    ++client.handles;
    return RelayAnswer_WriteOpenFile(out, room, 0, handle);
}

std::size_t RelayServer::ServeSendApdu(const Client& client, const RelayRequest& req,
                                       std::uint8_t* out, std::size_t room) {
    std::uint64_t handle = 0;
    const std::uint8_t* apdu = nullptr;
    std::uint32_t n = 0;
    auto it = handles_.end();
    if (RelayRequest_SendApdu(req, &handle, &apdu, &n)) it = handles_.find(handle);
    // A handle is its connection's alone.
    if (it != handles_.end() && it->second.client != client.fd) it = handles_.end();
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

std::size_t RelayServer::ServeCloseDevice(Client& client, const RelayRequest& req,
                                          std::uint8_t* out, std::size_t room) {
    std::uint64_t handle = 0;
    if (!RelayRequest_Handle(req, &handle)) {
        Debug("uk_srv_CloseDevice Error Code is 0x%08x\n", kErrInvalidParameter);
        return RelayAnswer_WriteCloseDevice(out, room, kErrInvalidParameter);
    }
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second.client != client.fd) {
        Debug("uk_srv_CloseDevice Error Code is 0x%08x\n", kErrInvalidHandle);
        return RelayAnswer_WriteCloseDevice(out, room, kErrInvalidHandle);
    }
    handles_.erase(it);
    --client.handles;
    return RelayAnswer_WriteCloseDevice(out, room, 0);
}

}  // namespace srv
