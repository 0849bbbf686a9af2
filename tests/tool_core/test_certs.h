// Certificates for the tool's tests, made with OpenSSL (a test-only oracle)
// over public keys read from the simulated token.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool_test {

using Bytes = std::vector<std::uint8_t>;

struct CertFields {
    std::string subjectCn = "Tool Test";
    std::string issuerCn = "Tool Test CA";
    Bytes serial = {0x01, 0x23, 0x45};    // big-endian, as encoded
    std::int64_t notBefore = 1577836800;  // 2020-01-01
    std::int64_t notAfter = 2208988800;   // 2040-01-01
};

// An RSA certificate for the modulus n and exponent e (big-endian).
Bytes RsaCert(const Bytes& n, const Bytes& e, const CertFields& c = {});
// An SM2 certificate for the point x || y (64 bytes).
Bytes Sm2Cert(const Bytes& xy, const CertFields& c = {});
// A certificate for a fresh RSA key of that size (no token involved).
Bytes OtherRsaCert(int bits, const CertFields& c = {});

}  // namespace tool_test
