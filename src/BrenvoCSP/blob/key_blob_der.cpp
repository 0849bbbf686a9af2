#include "BrenvoCSP/blob/key_blob_der.h"

#include <algorithm>
#include <cstring>

#include "BrenvoCSP/entry/codes.h"
#include "common/pk/rsa_pri_der.h"

void ReverseBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    if (!dst || !src || len == 0) return;
    if (dst != src) std::memmove(dst, src, len);
    std::reverse(dst, dst + len);
}

namespace {

bool PutElement(std::uint8_t* out, std::uint32_t cap, std::uint32_t* pos, const std::uint8_t* value,
                std::uint32_t len) {
    if (*pos >= cap) return false;
    out[(*pos)++] = 0x00;
    if (!DerWriteLength(out, cap, pos, len) || len > cap - *pos) return false;
    if (len) std::memcpy(out + *pos, value, len);
    *pos += len;
    return true;
}

}  // namespace

std::uint32_t EnvelopedKeyToDer(std::uint32_t version, std::string_view keyAlgName,
                                std::string_view symAlgName, const std::uint8_t* sessionKey,
                                std::uint32_t sessionKeyLen, const std::uint8_t* priKey,
                                std::uint32_t priKeyLen, std::uint8_t* out, std::uint32_t outCap,
                                std::uint32_t* outLen) {
    if (!out || !outLen || outCap < 10 || (sessionKeyLen && !sessionKey) || (priKeyLen && !priKey))
        return NTE_BAD_DATA;
    std::uint32_t pos = 4;
    out[pos++] = 0x02;
    out[pos++] = 0x04;
    out[pos++] = static_cast<std::uint8_t>(version >> 24);
    out[pos++] = static_cast<std::uint8_t>(version >> 16);
    out[pos++] = static_cast<std::uint8_t>(version >> 8);
    out[pos++] = static_cast<std::uint8_t>(version);
    if (keyAlgName.size() > 0xFFFF || symAlgName.size() > 0xFFFF) return NTE_BAD_DATA;
    const bool ok =
        PutElement(out, outCap, &pos, reinterpret_cast<const std::uint8_t*>(keyAlgName.data()),
                   static_cast<std::uint32_t>(keyAlgName.size())) &&
        PutElement(out, outCap, &pos, reinterpret_cast<const std::uint8_t*>(symAlgName.data()),
                   static_cast<std::uint32_t>(symAlgName.size())) &&
        PutElement(out, outCap, &pos, sessionKey, sessionKeyLen) &&
        PutElement(out, outCap, &pos, priKey, priKeyLen);
    const std::uint32_t content = pos - 4;
    if (!ok || content > 0xFFFF) return NTE_BAD_DATA;
    out[0] = 0x30;
    out[1] = 0x82;
    out[2] = static_cast<std::uint8_t>(content >> 8);
    out[3] = static_cast<std::uint8_t>(content);
    *outLen = pos;
    return 0;
}

std::uint32_t DerDecodeEnvelopedKey(const std::uint8_t* der, std::uint32_t derLen,
                                    EnvelopedKeyParts* parts) {
    if (!der || !parts || derLen < 2 || der[0] != 0x30) return NTE_BAD_DATA;
    std::uint32_t pos = 1, seqLen = 0;
    if (!DerReadLength(der, derLen, &pos, &seqLen)) return NTE_BAD_DATA;
    const std::uint32_t end = pos + seqLen;
    EnvelopedKeyParts r;

    // Version: INTEGER of at most four bytes.
    std::uint32_t len = 0;
    if (pos >= end || der[pos++] != 0x02 || !DerReadLength(der, end, &pos, &len) || len > 4)
        return NTE_BAD_DATA;
    for (std::uint32_t i = 0; i < len; ++i) r.version = (r.version << 8) | der[pos + i];
    pos += len;

    // The two names: any tag, a one-byte length.
    std::string_view* names[2] = {&r.keyAlgName, &r.symAlgName};
    for (std::string_view* name : names) {
        if (end - pos < 2 || der[pos + 1] >= 0x80) return NTE_BAD_DATA;
        len = der[pos + 1];
        pos += 2;
        if (len > end - pos) return NTE_BAD_DATA;
        *name = std::string_view(reinterpret_cast<const char*>(der + pos), len);
        pos += len;
    }
    // The two enciphered values: any tag, short or long form.
    struct Value {
        const std::uint8_t** data;
        std::uint32_t* len;
    } values[2] = {{&r.sessionKey, &r.sessionKeyLen}, {&r.priKey, &r.priKeyLen}};
    for (const Value& v : values) {
        if (pos >= end) return NTE_BAD_DATA;
        ++pos;
        if (!DerReadLength(der, end, &pos, v.len)) return NTE_BAD_DATA;
        *v.data = der + pos;
        pos += *v.len;
    }
    *parts = r;
    return 0;
}
