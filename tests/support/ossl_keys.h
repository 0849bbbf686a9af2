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

// A signature over msg with OpenSSL's own hashing: RSA PKCS #1 v1.5 with md;
// SM2 (sig r || s, 64 bytes) with SM3 and Z over the default user ID.
bool OsslVerifyMessage(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& msg,
                       std::vector<uint8_t> sig, bool sm2);
// An SM2 signature r || s over a given 32-byte digest.
bool OsslVerifySm2Digest(EVP_PKEY* key, const std::vector<uint8_t>& e,
                         const std::vector<uint8_t>& rs);

}  // namespace kv_test
