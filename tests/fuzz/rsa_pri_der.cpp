// RSA private keys in DER as the provider's key import reads them, and the
// encoder the key export and the enveloped import use.
// Invariants: a decoded key has 1024 or 2048 bits; a key whose values fit
// its size encodes and decodes back to the same record; a refused input
// leaves the record zero.
#include <cstring>

#include "common/pk/rsa_pri_der.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFFu) return 0;
    RsaPrivateKey key;
    std::memset(&key, 0xA5, sizeof key);
    const uint32_t rc = DerDecodeRSAKeyBlob(data, static_cast<uint32_t>(size), &key);
    if (rc != 0) {
        FUZZ_CHECK(rc == DER_ERR_BAD_DATA);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(&key);
        for (size_t i = 0; i < sizeof key; ++i) FUZZ_CHECK(p[i] == 0);
        return 0;
    }
    FUZZ_CHECK(key.bits == 1024 || key.bits == 2048);
    const uint32_t full = key.bits / 8, half = key.bits / 16;
    auto fits = [](const uint8_t* f, size_t width, size_t len) {
        for (size_t i = 0; i < width - len; ++i)
            if (f[i]) return false;
        return true;
    };
    if (!fits(key.modulus, 256, full) || !fits(key.publicExponent, 256, 4) ||
        !fits(key.privateExponent, 256, full) || !fits(key.prime1, 128, half) ||
        !fits(key.prime2, 128, half) || !fits(key.prime1Exponent, 128, half) ||
        !fits(key.prime2Exponent, 128, half) || !fits(key.coefficient, 128, half))
        return 0;
    RsaPriKeyBlob blob{};
    blob.bitLen = key.bits;
    std::memcpy(blob.modulus, key.modulus, 256);
    std::memcpy(blob.publicExponent, key.publicExponent + 252, 4);
    std::memcpy(blob.privateExponent, key.privateExponent, 256);
    std::memcpy(blob.prime1, key.prime1, 128);
    std::memcpy(blob.prime2, key.prime2, 128);
    std::memcpy(blob.prime1Exponent, key.prime1Exponent, 128);
    std::memcpy(blob.prime2Exponent, key.prime2Exponent, 128);
    std::memcpy(blob.coefficient, key.coefficient, 128);
    uint8_t der[RSA_PRI_DER_MAX];
    uint32_t derLen = 0;
    FUZZ_CHECK(RsaPriBlobToDer(&blob, der, sizeof der, &derLen) == 0);
    FUZZ_CHECK(derLen <= sizeof der);
    RsaPrivateKey back;
    FUZZ_CHECK(DerDecodeRSAKeyBlob(der, derLen, &back) == 0);
    // The re-encoded SEQUENCE may choose the other size only when the input's
    // own SEQUENCE length did; the values are the same.
    FUZZ_CHECK(std::memcmp(back.modulus, key.modulus, sizeof key - sizeof key.bits) == 0);
    return 0;
}
