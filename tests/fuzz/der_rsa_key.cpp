// RSA private keys in DER as a caller hands them to the key import.
// Invariants: a decoded key has 1024 or 2048 bits and every field is
// right-aligned within its fixed length; a refused key leaves the record zero.
#include <cstring>

#include "common/pk/der.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    RsaPrivateKey key;
    std::memset(&key, 0xA5, sizeof key);
    uint32_t rc = DerDecodeRSAKey(data, static_cast<uint32_t>(size), &key);
    if (rc == 0) {
        FUZZ_CHECK(key.bits == 1024 || key.bits == 2048);
        const uint32_t full = key.bits / 8, half = key.bits / 16;
        // Bytes beyond a field's length stay zero.
        for (uint32_t i = full; i < sizeof key.modulus; ++i) FUZZ_CHECK(key.modulus[i] == 0);
        for (uint32_t i = half; i < sizeof key.prime1; ++i)
            FUZZ_CHECK(key.prime1[i] == 0 && key.coefficient[i] == 0);
    } else {
        FUZZ_CHECK(rc == DER_ERR_BAD_DATA);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&key);
        for (size_t i = 0; i < sizeof key; ++i) FUZZ_CHECK(p[i] == 0);
    }
    // The integer reader on its own, at every offset the input names.
    if (size >= 2) {
        uint32_t offset = data[0] % size;
        uint8_t dest[64];
        const uint32_t fixedLen = 1 + data[1] % 64;
        uint32_t before = offset;
        if (DerReadInteger(data, static_cast<uint32_t>(size), &offset, dest, fixedLen) == 0)
            FUZZ_CHECK(offset > before && offset <= size);
    }
    return 0;
}
