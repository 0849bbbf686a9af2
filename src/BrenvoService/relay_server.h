// The relay worker of the token service: creates the relay objects and the
// shared log-level/PIN-cache mapping, then serves one SrvRelayRecord request
// per request event until it is asked to stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/relay_record.h"
#include "platform/device/device.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/shm.h"

namespace srv {

// The worker's running flag.
inline constexpr int kWorkerStopAsked = 0;
inline constexpr int kWorkerRunning = 1;
inline constexpr int kWorkerLeft = 2;

// Open relay handles at most (a full table refuses further opens).
inline constexpr std::size_t kMaxRelayHandles = 128;

struct RelayConfig {
    std::string relayName = "Tovren_Kalvio";
    // Permission bits of the relay objects: the owner (the service's user)
    // and the service's group, never others. Clients of other users reach
    // the relay through that group.
    std::uint32_t objectMode = 0660;
    // Users (besides the service's own) whose LogPinMapping the service
    // creates at start; only root may create them for others.
    std::vector<std::uint32_t> mappingUsers;
};

class RelayServer {
public:
    explicit RelayServer(RelayConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    // Runs the worker on the calling thread: set-up, then serving while the
    // flag is kWorkerRunning. Marks the flag kWorkerLeft on every way out.
    // True when it served until asked to stop, false when set-up failed.
    bool Run(std::atomic<int>& running);

    // Why Run returned false (for the program's standard error); "" else.
    const std::string& failure() const { return failure_; }

    // From another thread: clears the flag and wakes the worker.
    void RequestStop(std::atomic<int>& running);

    // From another thread: the user's LogPinMapping is created, or taken
    // over with SharedLogLevel 1, now (or at set-up when the worker has not
    // set up yet). When the worker leaves, the mappings it created are
    // removed unless somebody still has them open; those it took over stay.
    void AddMappingUser(std::uint32_t uid);

    // At the stop, a mapping this service created for a user for whom
    // keep(uid) is true stays (that user's tool still runs).
    void SetMappingKeeper(std::function<bool(std::uint32_t)> keep);

private:
    // Serves the request now in the relay record (once per request event).
    void ServeOne();

    struct OpenDevice {
        std::string path;
        std::unique_ptr<kv::plat::dev::ScsiDevice> device;
    };

    bool SetUp();
    void TearDown();
    void AddMappingLocked(std::uint32_t uid);  // usersLock_ held
    // Each returns the bytes of the answer record written into out, 0 for none.
    std::size_t ServeOpenFile(const RelayRequest& req, std::uint8_t* out, std::size_t room);
    std::size_t ServeSendApdu(const RelayRequest& req, std::uint8_t* out, std::size_t room);
    std::size_t ServeCloseDevice(const RelayRequest& req, std::uint8_t* out, std::size_t room);
    // The mass-storage interface paths of the tokens present now.
    std::vector<std::string> TokenMassStoragePaths();
    std::uint64_t NewHandleValue();

    RelayConfig config_;
    kv::plat::NamedMutex instance_;  // held while this service serves the relay name
    bool instanceHeld_ = false;
    std::string failure_;
    kv::plat::NamedMutex mutex_;
    kv::plat::NamedEvent send_;
    kv::plat::NamedEvent recv_;
    kv::plat::SharedMemory mapping_;
    struct UserMapping {
        std::uint32_t uid = 0;
        kv::plat::SharedMemory mapping;
        bool created = false;  // made by this service (else taken over)
    };
    std::mutex usersLock_;  // guards logPin_, config_.mappingUsers, keepMapping_ and setUp_
    std::vector<UserMapping> logPin_;  // per user
    std::function<bool(std::uint32_t)> keepMapping_;
    bool setUp_ = false;   // the worker has made its mappings
    std::mutex wakeLock_;  // orders RequestStop against the worker's close
    std::map<std::uint64_t, OpenDevice> handles_;
};

// One APDU by SCSI pass-through: the vendor command with a data-out phase of
// the APDU and a data-in phase of 256 bytes; the answer in the ApduAnswer
// form into answer (room bytes). 0 or the device error.
std::uint32_t ScsiSendApdu(kv::plat::dev::ScsiDevice* device, const std::uint8_t* apdu,
                           std::uint32_t n, std::uint8_t* answer, std::uint32_t room,
                           std::uint32_t* answerLen);

}  // namespace srv
