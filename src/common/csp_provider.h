// The provider's name and type as every deliverable that writes or matches
// the key-provider property of a stored certificate uses them (the provider
// itself, the management tool and the service).
#pragma once

#include <cstdint>

namespace kv {

// The provider name (ASCII; the wide form has the same characters).
inline constexpr const char* kCspProviderName = "BRENVO FOR Kalvio CSP v1.1.0";
// PROV_RSA_FULL.
inline constexpr std::uint32_t kCspProviderType = 1;

}  // namespace kv
