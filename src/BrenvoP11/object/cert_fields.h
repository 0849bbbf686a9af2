// The fields a certificate object carries, read from the DER certificate by
// a bounded walk over its TBSCertificate: serial number (the whole DER
// INTEGER), issuer and subject (the whole DER Names) and the validity as
// CK_DATE (UTCTime or GeneralizedTime). Every length is checked against its
// enclosing element; nothing is read past the given bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "include/cryptoki.h"

struct CertFields {
    std::vector<std::uint8_t> serial;  // 02 len value
    std::vector<std::uint8_t> issuer;  // 30 len ...
    std::vector<std::uint8_t> subject;
    CK_DATE notBefore{};
    CK_DATE notAfter{};
};

// true and *out filled, or false for anything that is no well-formed
// certificate of this shape.
bool ParseCertFields(const std::uint8_t* der, std::size_t len, CertFields* out);
