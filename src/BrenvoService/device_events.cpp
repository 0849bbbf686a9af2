/*
 * Handles device arrival and removal events for CD-ROM and disk interface paths. On arrival,
 * GetParentVidPid reads the parent's USB ids and traces them. For the token's pair, the path's
 * DeviceMutex name is kept and the start callback runs. On removal, the path is dropped from the
 * PIN cache of each user in the caller-owned set. That loop ends early once stopRequested_ reports
 * true.
 */
#include "BrenvoService/device_events.h"

#include <cstdio>
#include <string>

#include "BrenvoService/parent_vid_pid.h"
#include "common/pin_cache.h"
#include "platform/debug_out.h"
#include "platform/clock.h"
#include "platform/device/device_mutex.h"
#include "platform/device/text_num.h"

namespace srv {
namespace {

constexpr std::size_t kAnsiPathMax = 511;  // the path as the PIN cache and the traces take it

// A 600-character path reaches the PIN cache and the traces as its first 511 characters;
// KeepDeviceMutexName still gets the whole path.
std::string AnsiPath(const std::string& path) { return path.substr(0, kAnsiPathMax); }

}  // namespace

DeviceEventHandler::DeviceEventHandler(kv::plat::dev::DeviceRegistry& registry,
                                       std::function<void()> startClient,
                                       const std::set<std::uint32_t>* users,
                                       std::function<bool()> stopRequested)
    : registry_(registry),
      startClient_(std::move(startClient)),
      users_(users),
      stopRequested_(std::move(stopRequested)) {}

void DeviceEventHandler::OnEvent(const kv::plat::dev::DeviceEvent& event) {
    using Kind = kv::plat::dev::DeviceEvent::Kind;
    for (const std::string& path : event.paths) {
        if (!IsMassStorageInterface(path)) continue;
        const std::string ansi = AnsiPath(path);
        if (event.kind == Kind::kArrival) {
            std::uint16_t vid = 0, pid = 0;
            // A nonzero result (no instance form, or an instance the registry does not know) skips
            // the path. A parent id of another form returns 0 with both ids 0, and the token check
            // below rejects it.
            if (GetParentVidPid(path, registry_, &vid, &pid) != 0) continue;
            char line[64];
            std::snprintf(line, sizeof line, "CurVID : %04x. CurPID: %04x\n", vid, pid);
            kv::plat::DebugOutput(line);
            if (vid != kTokenVid || pid != kTokenPid) continue;
            kv::plat::dev::KeepDeviceMutexName(kv::plat::dev::AsciiLower(path));
            kv::plat::DebugOutput("StartClient : " + ansi + "\n");
            if (startClient_) startClient_();
        } else {
            const std::uint32_t me = kv::plat::UserId();
            if (users_ != nullptr) {
                for (std::uint32_t uid : *users_) {
                    if (stopRequested_ && stopRequested_()) break;
                    // The service's own user goes in as kCallerUid, every other user by number;
                    // stopRequested_ is handed to the wait as well.
                    const int r =
                        PinCache_RemoveDevice(ansi.c_str(), uid == me ? kv::plat::kCallerUid : uid,
                                              kUserCacheWaitMs, stopRequested_);
                    // Results 0 and -2 are not traced; any other result is traced with the user.
                    if (r != 0 && r != -2) {
                        char line[96];
                        std::snprintf(line, sizeof line,
                                      "PinCache_RemoveDevice: user %u, result %d\n",
                                      static_cast<unsigned>(uid), r);
                        kv::plat::DebugOutput(line);
                    }
                }
            }
            kv::plat::DebugOutput("remove devpath : " + ansi + "\n");
        }
    }
}

}  // namespace srv
