// A certificate file as the management tool imports it (at most 4096 bytes
// of a user's file) and as it shows a token's certificate: the common
// names, the thumbprint and the public key the key-pair check takes.
// Invariants: every reading agrees with the bounded reader; a key is taken
// only with a 128- or 256-byte modulus and an exponent of 1..4 bytes, or as
// an SM2 point.
#include <cstring>

#include "common/pk/x509.h"
#include "fuzz_support.h"
#include "tool/core/key_pair_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    X509Info info;
    const bool parses = X509_Parse(data, size, &info);
    std::string subject, issuer;
    FUZZ_CHECK(X509_CommonNames(data, size, &subject, &issuer) == parses);
    uint8_t sha[20];
    FUZZ_CHECK(X509_Sha1Thumbprint(data, size, sha) == parses);
    for (bool signature : {true, false}) {
        kv::tool::keypair::KeyRecord rec;
        const uint32_t rc = kv::tool::keypair::CertKeyFromDer(data, size, signature, &rec);
        if (!parses) {
            FUZZ_CHECK(rc != 0);
            continue;
        }
        if (rc != 0) continue;
        if (kv::tool::keypair::IsRsa(rec.alg)) {
            FUZZ_CHECK(rec.keyLen == 128 || rec.keyLen == 256);
            FUZZ_CHECK(std::memcmp(rec.key, info.rsaModulus.data(), rec.keyLen) == 0);
            FUZZ_CHECK(info.rsaExponent.size() >= 1 && info.rsaExponent.size() <= 4);
        } else {
            FUZZ_CHECK(X509_IsSm2Point(info) && rec.keyLen == 32);
        }
    }
    // The padding check of a recovered block stays within it.
    const uint8_t* payload = nullptr;
    size_t n = 0;
    if (kv::tool::keypair::CheckType1(data, size, &payload, &n) == 0)
        FUZZ_CHECK(payload >= data && payload + n == data + size);
    return 0;
}
