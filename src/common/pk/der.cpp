#include "common/pk/der.h"

#include <cstring>

namespace {

constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagInteger = 0x02;

}  // namespace

std::uint32_t DerReadInteger(const std::uint8_t* data, std::uint32_t dataLen, std::uint32_t* offset,
                             std::uint8_t* dest, std::uint32_t fixedLen) {
    if (!data || !offset) return DER_ERR_BAD_DATA;
    std::uint32_t pos = *offset;
    if (pos >= dataLen) return DER_ERR_BAD_DATA;
    std::uint8_t first = data[pos++];
    std::uint32_t len = 0;
    if (first < 0x80) {
        len = first;
    } else {
        // Long form: 0x80 + count, count length bytes. 0x80 alone is the
        // indefinite form, which DER does not allow.
        std::uint32_t count = first & 0x7Fu;
        if (count == 0 || count > 2 || count > dataLen - pos) return DER_ERR_BAD_DATA;
        for (std::uint32_t i = 0; i < count; ++i) len = (len << 8) | data[pos++];
    }
    if (len > dataLen - pos) return DER_ERR_BAD_DATA;
    const std::uint8_t* value = data + pos;
    std::uint32_t vlen = len;
    if (vlen > 0 && value[0] == 0x00) {
        ++value;
        --vlen;
    }
    if (dest) {
        if (vlen > fixedLen) return DER_ERR_BAD_DATA;
        std::memset(dest, 0, fixedLen);
        std::memcpy(dest + (fixedLen - vlen), value, vlen);
    }
    *offset = pos + len;
    return 0;
}

std::uint32_t DerDecodeRSAKey(const std::uint8_t* data, std::uint32_t dataLen, RsaPrivateKey* key) {
    if (!key) return DER_ERR_BAD_DATA;
    std::memset(key, 0, sizeof *key);
    if (!data || dataLen < 2 || data[0] != kTagSequence) return DER_ERR_BAD_DATA;

    std::uint32_t seqLen, pos;
    if (data[1] < 0x80) {
        seqLen = data[1];
        pos = 2;
    } else if (data[1] == 0x82 && dataLen >= 4) {
        seqLen = (static_cast<std::uint32_t>(data[2]) << 8) | data[3];
        pos = 4;
    } else {
        return DER_ERR_BAD_DATA;
    }
    // A key shorter than its SEQUENCE claims is refused; every element must
    // lie inside the SEQUENCE.
    if (seqLen > dataLen - pos) return DER_ERR_BAD_DATA;
    const std::uint32_t end = pos + seqLen;
    const std::uint32_t bits = seqLen <= 1024 ? 1024 : 2048;
    const std::uint32_t full = bits / 8, half = bits / 16;

    struct Field {
        std::uint8_t* dest;
        std::uint32_t len;
    };
    const Field fields[9] = {
        {nullptr, 0},  // version: read past
        {key->modulus, full},
        {key->publicExponent, full},
        {key->privateExponent, full},
        {key->prime1, half},
        {key->prime2, half},
        {key->prime1Exponent, half},
        {key->prime2Exponent, half},
        {key->coefficient, half},
    };
    for (const Field& f : fields) {
        if (pos >= end || data[pos] != kTagInteger) {
            soft_wipe(key, sizeof *key);
            return DER_ERR_BAD_DATA;
        }
        ++pos;
        if (DerReadInteger(data, end, &pos, f.dest, f.len) != 0) {
            // Wipe whatever key material was already copied.
            soft_wipe(key, sizeof *key);
            return DER_ERR_BAD_DATA;
        }
    }
    key->bits = bits;
    return 0;
}
