// Minimal SHA-256 used to derive object names (internal to the platform layer).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::plat::detail {

void Sha256(const void* data, size_t len, uint8_t out[32]);

}  // namespace kv::plat::detail
