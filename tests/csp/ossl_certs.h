// OpenSSL-made keys and certificates for the provider's tests (OpenSSL is
// the oracle here, never part of the product).
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace csp_test {

using Bytes = std::vector<std::uint8_t>;

// Keys made once per process and kept (do not free).
EVP_PKEY* RsaKey(int bits, int which = 0);
EVP_PKEY* Sm2Key(int which = 0);

// One attribute of a name: its short name ("CN", "OU", "O", "emailAddress",
// "L", ...), the ASN.1 string type (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING,
// ...) and the value bytes as that type holds them.
struct NameEntry {
    std::string field;
    int type;
    Bytes value;
};
NameEntry Utf8(const std::string& field, const std::string& text);

// A certificate for subjectKey, signed by an RSA issuer key, valid from
// 2020-01-01 to 2040-01-01.
Bytes MakeCert(EVP_PKEY* subjectKey, const std::vector<NameEntry>& subject);
Bytes MakeCert(EVP_PKEY* subjectKey, const std::string& commonName);

// Big-endian values of an RSA key: "n", "e", "d", "rsa-factor1", ... as
// OSSL_PKEY_PARAM names them.
Bytes RsaParam(EVP_PKEY* key, const char* name);
// The PKCS #1 RSAPrivateKey DER of the key.
Bytes RsaPrivateDer(EVP_PKEY* key);
// x || y (64 bytes) and d (32 bytes) of an SM2 key.
Bytes Sm2Point(EVP_PKEY* key);
Bytes Sm2Private(EVP_PKEY* key);

// Verifies a PKCS #1 v1.5 signature over the DigestInfo of SHA-256 (or over
// the raw data when digestInfo is false) with the key's public half.
bool RsaVerifyRaw(EVP_PKEY* key, const Bytes& signedBlockData, const Bytes& sig);
// Verifies an SM2 signature r || s (64 bytes) over e (32 bytes).
bool Sm2VerifyDigest(const Bytes& xy, const Bytes& e, const Bytes& rs);

}  // namespace csp_test
