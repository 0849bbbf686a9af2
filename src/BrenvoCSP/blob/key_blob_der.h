// Byte-order reversal between CryptoAPI (little-endian values) and the SKF
// library (big-endian), and the DER envelope of an enciphered private key
// that the provider's private-key export writes and its import reads.
//
// Envelope: SEQUENCE { INTEGER version (4 bytes written, at most 4 read),
// key-pair algorithm name, session-cipher name, enciphered session key,
// enciphered private key }; the last four elements carry the tag byte 00
// when written and their tags are not checked when read. The SEQUENCE
// header takes 30 82 hi lo. Lengths: short form, 81 xx or 82 xx xx.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Reversed copy of len bytes; source and target may overlap or be the same.
void ReverseBytes(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);

// Writes the envelope into out (outCap bytes). 0 with *outLen set, or
// NTE_BAD_DATA when it does not fit (or exceeds 0xFFFF bytes of content).
std::uint32_t EnvelopedKeyToDer(std::uint32_t version, std::string_view keyAlgName,
                                std::string_view symAlgName, const std::uint8_t* sessionKey,
                                std::uint32_t sessionKeyLen, const std::uint8_t* priKey,
                                std::uint32_t priKeyLen, std::uint8_t* out, std::uint32_t outCap,
                                std::uint32_t* outLen);

// The parts of a read envelope; the views point into the DER.
struct EnvelopedKeyParts {
    std::uint32_t version = 0;
    std::string_view keyAlgName;
    std::string_view symAlgName;
    const std::uint8_t* sessionKey = nullptr;
    std::uint32_t sessionKeyLen = 0;
    const std::uint8_t* priKey = nullptr;
    std::uint32_t priKeyLen = 0;
};

// Reads the envelope from der[0..derLen). The two names must use the
// short length form. 0 or NTE_BAD_DATA (a wrong tag of the SEQUENCE or the
// version, a version longer than 4 bytes, another length form, an element
// past the SEQUENCE or the input).
std::uint32_t DerDecodeEnvelopedKey(const std::uint8_t* der, std::uint32_t derLen,
                                    EnvelopedKeyParts* parts);
