// One token command over a mass-storage interface: the vendor CDB with the
// command as data-out, then a 256-byte data-in whose first byte is the answer
// length. Used by the device library for tokens it opens itself and by the
// token service for the tokens it carries commands to.
#pragma once

#include <cstdint>

#include "platform/device/device.h"

namespace kv::plat::dev {

inline constexpr uint8_t kTokenVendorCdb[10] = {0xFF, 0x4B, 0x56, 0x54, 0x4B, 0x02, 0, 0, 0, 0};
inline constexpr uint32_t kTokenScsiTimeout = 100000;  // as the token's maker sets it
inline constexpr uint32_t kTokenScsiAnswerLen = 256;
inline constexpr uint32_t kTokenScsiBuffer = 272;  // one buffer for both phases

// Sends apdu (1..272 bytes) and writes the answer as [0][n][n bytes: data, SW1,
// SW2] into answer (room bytes), *pLen = n + 2. Returns kOk, or the device
// error of a failed phase, kErrIoDevice for a SCSI status other than GOOD or no
// data, kErrBadLength for a length outside its bounds (the answer's length byte
// must cover the status word and stay within what the token delivered). The
// buffer that held the command is wiped: commands carry PINs and keys.
uint32_t TokenScsiExchange(ScsiDevice* device, const uint8_t* apdu, uint32_t n, uint8_t* answer,
                           uint32_t room, uint32_t* pLen);

}  // namespace kv::plat::dev
