// The library's two process-wide locks, never held together:
//   index 0, FileOpLock: held by the four file operations around their call
//            into the device layer;
//   index 1, PinCacheLock: held by every PIN-cache operation (the PIN
//            cache's own process-wide lock).
// Both are re-entrant for the thread that holds them.
#pragma once

#include <cstdint>
#include <mutex>

namespace skf {

inline constexpr uint32_t kFileOpLock = 0;
inline constexpr uint32_t kPinCacheLock = 1;

std::recursive_mutex& FileOpLock();

// Enter or leave the lock of that index; both return 0.
uint32_t EnterLockByIndex(uint32_t index);
uint32_t LeaveLockByIndex(uint32_t index);

}  // namespace skf
