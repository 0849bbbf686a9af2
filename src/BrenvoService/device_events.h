// Token arrival and removal on the service's control thread.
//
// Arrival: for each CD-ROM or disk interface path, the USB identity of its
// parent is read and traced ("CurVID : %04x. CurPID: %04x"); for a token
// (347A/1007) its DeviceMutex name is kept for its file (whatever a member
// put there first makes way: KeepDeviceMutexName), "StartClient : <path>"
// and the tool is started in the user's session. Removal: for each CD-ROM
// or disk interface path, that device's entry leaves the PIN cache of every
// user the service keeps (under the cache's lock, so no other process's
// update is lost), "remove devpath : <path>". The tool is not told of
// removals. A user's cache whose lock some process of that user holds is
// waited for a short while only, and not at all once the service is asked
// to stop: no user can hold the service up.
#pragma once

#include <cstdint>
#include <functional>
#include <set>

#include "platform/device/device.h"

namespace srv {

class DeviceEventHandler {
public:
    // startClient: StartClientInUserSession. users: the users whose PIN
    // caches are pruned (kept by the caller, read at each removal).
    // stopRequested: true once the service is to stop (pending waits end).
    DeviceEventHandler(kv::plat::dev::DeviceRegistry& registry, std::function<void()> startClient,
                       const std::set<std::uint32_t>* users,
                       std::function<bool()> stopRequested = {});

    void OnEvent(const kv::plat::dev::DeviceEvent& event);

private:
    kv::plat::dev::DeviceRegistry& registry_;
    std::function<void()> startClient_;
    const std::set<std::uint32_t>* users_;
    std::function<bool()> stopRequested_;
};

// How long a removal waits for one user's PIN-cache lock (the read-change-
// write of another process takes well under a millisecond).
inline constexpr std::uint32_t kUserCacheWaitMs = 500;

}  // namespace srv
