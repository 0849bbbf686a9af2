/*
 * Converts RSA private keys between the packed private-key blob, DER RSAPrivateKey and the
 * RsaPrivateKey record. RsaPriBlobToDer reserves four bytes for the SEQUENCE header, appends the
 * version and eight INTEGERs through PutInteger, which writes each length with DerWriteLength, and
 * fills the header last, once the content length is known. DerDecodeRSAKeyBlob only forwards to
 * DerDecodeRsaPrivateKey with the whole-field layout.
 */
#include "common/pk/rsa_pri_der.h"

#include <cstring>

namespace {

constexpr std::uint8_t kTagSequence = 0x30;
constexpr std::uint8_t kTagInteger = 0x02;

// One INTEGER: tag, length, the last len bytes of the field.
bool PutInteger(std::uint8_t* out, std::uint32_t cap, std::uint32_t* pos, const std::uint8_t* field,
                std::uint32_t fieldLen, std::uint32_t len) {
    if (*pos >= cap) return false;
    out[(*pos)++] = kTagInteger;
    // The value is checked against the room left after its length bytes, so the copy never passes
    // cap; field + fieldLen - len takes the low-order end of the right-aligned field, e.g. 128 of
    // 256 bytes for a 1024-bit modulus.
    if (!DerWriteLength(out, cap, pos, len) || len > cap - *pos) return false;
    std::memcpy(out + *pos, field + (fieldLen - len), len);
    *pos += len;
    return true;
}

}  // namespace

bool DerWriteLength(std::uint8_t* out, std::uint32_t outCap, std::uint32_t* pos,
                    std::uint32_t len) {
    std::uint8_t tmp[3];
    std::uint32_t n;
    if (len < 0x80) {
        tmp[0] = static_cast<std::uint8_t>(len);
        n = 1;
    } else if (len <= 0xFF) {
        tmp[0] = 0x81;
        tmp[1] = static_cast<std::uint8_t>(len);
        n = 2;
    } else if (len <= 0xFFFF) {
        tmp[0] = 0x82;
        tmp[1] = static_cast<std::uint8_t>(len >> 8);
        tmp[2] = static_cast<std::uint8_t>(len);
        n = 3;
    } else {
        return false;
    }
    // *pos > outCap is tested first so that outCap - *pos cannot wrap below zero.
    if (*pos > outCap || n > outCap - *pos) return false;
    std::memcpy(out + *pos, tmp, n);
    *pos += n;
    return true;
}

std::uint32_t RsaPriBlobToDer(const RsaPriKeyBlob* blob, std::uint8_t* out, std::uint32_t outCap,
                              std::uint32_t* outLen) {
    if (!blob || !out || !outLen) return DER_ERR_BAD_DATA;
    const std::uint32_t bits = blob->bitLen;
    if (bits < 1024 || bits > 2048 || bits % 16 != 0) return DER_ERR_BAD_DATA;
    const std::uint32_t full = bits / 8, half = bits / 16;
    if (outCap < 4) return DER_ERR_BAD_DATA;

    // The SEQUENCE header always takes the two-byte long form: the content
    // of every accepted size is 256 bytes or more.
    std::uint32_t pos = 4;
    static const std::uint8_t kVersion[3] = {0x02, 0x01, 0x00};
    if (outCap - pos < sizeof kVersion) return DER_ERR_BAD_DATA;
    std::memcpy(out + pos, kVersion, sizeof kVersion);
    pos += sizeof kVersion;
    bool ok = PutInteger(out, outCap, &pos, blob->modulus, 256, full) &&
              PutInteger(out, outCap, &pos, blob->publicExponent, 4, 4) &&
              PutInteger(out, outCap, &pos, blob->privateExponent, 256, full) &&
              PutInteger(out, outCap, &pos, blob->prime1, 128, half) &&
              PutInteger(out, outCap, &pos, blob->prime2, 128, half) &&
              PutInteger(out, outCap, &pos, blob->prime1Exponent, 128, half) &&
              PutInteger(out, outCap, &pos, blob->prime2Exponent, 128, half) &&
              PutInteger(out, outCap, &pos, blob->coefficient, 128, half);
    if (!ok) {
        // Earlier INTEGERs may already hold private values, so the whole buffer is wiped, not just
        // the part written.
        soft_wipe(out, outCap);
        return DER_ERR_BAD_DATA;
    }
    // For a 1024-bit key: version 3 bytes, modulus and private exponent 131 each (02 81 80 and 128
    // bytes), public exponent 6, five prime values 66 each, 601 in all, giving the header 30 82 02
    // 59.
    const std::uint32_t content = pos - 4;
    out[0] = kTagSequence;
    out[1] = 0x82;
    out[2] = static_cast<std::uint8_t>(content >> 8);
    out[3] = static_cast<std::uint8_t>(content);
    *outLen = pos;
    return 0;
}

std::uint32_t DerDecodeRSAKeyBlob(const std::uint8_t* der, std::uint32_t derLen,
                                  RsaPrivateKey* key) {
    return DerDecodeRsaPrivateKey(der, derLen, key, DerRsaLayout::Whole);
}
