// The parts that CreateDeviceWatch puts together, for tests and for callers
// that want one kind of token only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/device/device.h"
#include "platform/device/sysfs_tokens.h"

namespace kv::plat::dev {

// Time a burst of kernel events gets to settle before sysfs is read again,
// and the longest a burst may hold the reading back.
inline constexpr uint32_t kUeventSettleMs = 300;
inline constexpr uint32_t kUeventSettleMaxMs = 2000;

// Simulated tokens: inotify on the folder; nullptr when it cannot be watched.
std::unique_ptr<DeviceWatch> CreateFolderWatch(const std::string& folder);

// Real tokens: the kernel's uevent socket; nullptr when it cannot be opened.
std::unique_ptr<DeviceWatch> CreateUeventWatch(std::shared_ptr<real::RealRegistry> registry);

// Real tokens over a socket that delivers uevent messages (takes fd; tests
// feed it from the other end of a socket pair).
std::unique_ptr<DeviceWatch> CreateUeventWatchOnFd(int fd,
                                                   std::shared_ptr<real::RealRegistry> registry,
                                                   uint32_t settle_ms, uint32_t settle_max_ms);

}  // namespace kv::plat::dev
