// DeleteStaleCspCertificates: certificates whose key-provider property names
// the suite's provider are removed from the "My" store of the account the
// service runs under, at most a bounded number per start (the rest go at the
// next start), so that no stale registration of the provider survives.
#pragma once

#include <cstddef>

#include "platform/cert_store.h"

namespace srv {

inline constexpr std::size_t kStaleCertificatesPerStart = 256;

// Removes up to max matching certificates from store; the number removed.
std::size_t DeleteStaleCspCertificates(kv::plat::CertStore& store,
                                       std::size_t max = kStaleCertificatesPerStart);

}  // namespace srv
