// OpenSSL public keys made from raw key bytes, for tests that use OpenSSL
// as a second oracle.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace kv_test {

// An RSA public key with modulus n (big-endian) and exponent 65537, or null.
EVP_PKEY* OsslRsaPublicKey(const std::vector<uint8_t>& n);

// An SM2 public key from the 64 bytes x || y (big-endian), or null.
EVP_PKEY* OsslSm2PublicKey(const std::vector<uint8_t>& xy);

}  // namespace kv_test
