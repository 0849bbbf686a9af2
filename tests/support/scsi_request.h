// The data-out request that carries one command to a token's mass-storage
// interface, as the device tests build it.
#pragma once

#include <cstdint>

#include "platform/device/device.h"

namespace kv_test {

// The vendor command block that wraps a token command.
inline constexpr uint8_t kTokenCdb[10] = {0xFF, 0x4B, 0x56, 0x54, 0x4B, 0x02, 0, 0, 0, 0};

// A data-out request of transfer_len bytes from data, with kTokenCdb.
inline kv::plat::dev::ScsiRequest TokenScsiOut(uint8_t* data, uint32_t transfer_len) {
    kv::plat::dev::ScsiRequest out;
    out.cdb = kTokenCdb;
    out.cdb_len = 10;
    out.direction = kv::plat::dev::ScsiDirection::kOut;
    out.data = data;
    out.transfer_len = transfer_len;
    return out;
}

}  // namespace kv_test
