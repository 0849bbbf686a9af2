#include "common/pk/der.h"

#include <cstring>

#include "common/pk/der_reader.h"

namespace {

constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagInteger = 0x02;

// Lengths in the short form, 81 xx or 82 xx xx.
constexpr kv::der::Limits kLimits{2, false};

// The contents of an INTEGER whose tag was read: one leading 0x00 dropped,
// the value right-aligned within the first fixedLen bytes of dest (dest may
// be null to skip the value).
bool ReadIntegerBody(kv::der::Reader* r, std::uint8_t* dest, std::uint32_t fixedLen) {
    kv::der::Reader in = *r;
    std::size_t len = 0;
    const std::uint8_t* value = nullptr;
    if (!in.ReadLength(&len) || !in.ReadBytes(len, &value)) return false;
    std::size_t vlen = len;
    if (vlen > 0 && value[0] == 0x00) {
        ++value;
        --vlen;
    }
    if (dest) {
        if (vlen > fixedLen) return false;
        std::memset(dest, 0, fixedLen);
        std::memcpy(dest + (fixedLen - vlen), value, vlen);
    }
    *r = in;
    return true;
}

}  // namespace

std::uint32_t DerReadInteger(const std::uint8_t* data, std::uint32_t dataLen, std::uint32_t* offset,
                             std::uint8_t* dest, std::uint32_t fixedLen) {
    if (!data || !offset) return DER_ERR_BAD_DATA;
    if (*offset >= dataLen) return DER_ERR_BAD_DATA;
    kv::der::Reader r(data + *offset, dataLen - *offset, kLimits);
    if (!ReadIntegerBody(&r, dest, fixedLen)) return DER_ERR_BAD_DATA;
    *offset = static_cast<std::uint32_t>(r.data() - data);
    return 0;
}

std::uint32_t DerDecodeRsaPrivateKey(const std::uint8_t* data, std::uint32_t dataLen,
                                     RsaPrivateKey* key, DerRsaLayout layout) {
    if (!key) return DER_ERR_BAD_DATA;
    std::memset(key, 0, sizeof *key);
    if (!data || dataLen < 2 || data[0] != kTagSequence) return DER_ERR_BAD_DATA;
    if (layout == DerRsaLayout::Fitted && data[1] == 0x81) return DER_ERR_BAD_DATA;
    kv::der::Reader r(data + 1, dataLen - 1, kLimits), seq;
    std::size_t seqLen = 0;
    // A key shorter than its SEQUENCE claims is refused; every element must
    // lie inside the SEQUENCE.
    if (!r.ReadLength(&seqLen) || !r.Sub(seqLen, &seq)) return DER_ERR_BAD_DATA;
    const std::uint32_t bits = seqLen <= 1024 ? 1024 : 2048;
    const bool whole = layout == DerRsaLayout::Whole;
    const std::uint32_t full = whole ? RSA_MAX_LEN : bits / 8;
    const std::uint32_t half = whole ? RSA_MAX_PRIME_LEN : bits / 16;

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
        std::uint8_t tag = 0;
        if (!seq.ReadByte(&tag) || tag != kTagInteger || !ReadIntegerBody(&seq, f.dest, f.len)) {
            // Wipe whatever key material was already copied.
            soft_wipe(key, sizeof *key);
            return DER_ERR_BAD_DATA;
        }
    }
    key->bits = bits;
    return 0;
}

std::uint32_t DerDecodeRSAKey(const std::uint8_t* data, std::uint32_t dataLen, RsaPrivateKey* key) {
    return DerDecodeRsaPrivateKey(data, dataLen, key, DerRsaLayout::Fitted);
}
