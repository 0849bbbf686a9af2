/*
 * Converts byte strings between little-endian and big-endian order, and writes and reads a
 * DER-like envelope. The envelope holds a version, two algorithm names and two enciphered values.
 * EnvelopedKeyToDer writes the elements after a four-byte gap and fills the SEQUENCE header last,
 * once the content length is known. DerDecodeEnvelopedKey reads the elements in the same order
 * with a kv::der::Reader and returns views into the input, so that buffer must outlive the
 * returned parts.
 */
#include "BrenvoCSP/blob/key_blob_der.h"

#include <algorithm>
#include <cstring>

#include "BrenvoCSP/entry/codes.h"
#include "common/pk/der_reader.h"
#include "common/pk/rsa_pri_der.h"

// The memmove comes first so overlapping ranges work, then the reverse runs in place; null
// pointers or a len of 0 leave dst untouched.
void ReverseBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    if (!dst || !src || len == 0) return;
    if (dst != src) std::memmove(dst, src, len);
    std::reverse(dst, dst + len);
}

namespace {

// Writes tag 00, then the length through DerWriteLength, then the value at *pos, advancing *pos.
// Returns false when any part would pass cap; bytes already written stay in out.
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
    // The four reserved header bytes and the six-byte version are written before any room check,
    // hence the floor of 10 on outCap.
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
    // The header always takes the 82 form, even for short content: 300 content bytes give 30 82 01
    // 2C, and *outLen is content + 4.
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
    // Lengths in the short form, 81 xx or 82 xx xx.
    constexpr kv::der::Limits kLimits{2, false};
    // The reader starts after the 30 tag. Sub limits seq to the SEQUENCE's stated length, so
    // element reads fail rather than run past it.
    kv::der::Reader r(der + 1, derLen - 1, kLimits), seq;
    std::size_t len = 0;
    if (!r.ReadLength(&len) || !r.Sub(len, &seq)) return NTE_BAD_DATA;
    EnvelopedKeyParts got;
    std::uint8_t tag = 0;
    const std::uint8_t* value = nullptr;

    // Version: INTEGER of at most four bytes.
    if (!seq.ReadByte(&tag) || tag != 0x02 || !seq.ReadLength(&len) || len > 4 ||
        !seq.ReadBytes(len, &value))
        return NTE_BAD_DATA;
    // Bytes are accumulated big-endian: 00 01 00 00 gives 0x10000, and a zero-length INTEGER
    // leaves version 0.
    for (std::size_t i = 0; i < len; ++i) got.version = (got.version << 8) | value[i];

    // The two names: any tag, a one-byte length.
    std::string_view* names[2] = {&got.keyAlgName, &got.symAlgName};
    for (std::string_view* name : names) {
        // Names are read with the stricter Limits{0, false}, which accepts only the short length
        // form.
        if (!seq.ReadByte(&tag) || !seq.ReadLength(&len, kv::der::Limits{0, false}) ||
            !seq.ReadBytes(len, &value))
            return NTE_BAD_DATA;
        *name = std::string_view(reinterpret_cast<const char*>(value), len);
    }
    // The two enciphered values: any tag, short or long form.
    struct Value {
        const std::uint8_t** data;
        std::uint32_t* len;
    } values[2] = {{&got.sessionKey, &got.sessionKeyLen}, {&got.priKey, &got.priKeyLen}};
    for (const Value& v : values) {
        if (!seq.ReadByte(&tag) || !seq.ReadLength(&len) || !seq.ReadBytes(len, v.data))
            return NTE_BAD_DATA;
        *v.len = static_cast<std::uint32_t>(len);
    }
    *parts = got;
    // *parts is assigned only after every element is read, so a failed decode leaves the caller's
    // struct unchanged.
    return 0;
}
