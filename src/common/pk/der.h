// Reader of PKCS #1 RSAPrivateKey structures (DER) for 1024- and 2048-bit
// keys, as received by the RSA key-pair import.
#pragma once

#include <cstdint>

#include "common/pk/rsa.h"

// The reader's failure result (the CryptoAPI code NTE_BAD_DATA).
inline constexpr std::uint32_t DER_ERR_BAD_DATA = 0x80090005u;

// Decodes the SEQUENCE of nine INTEGERs into the import form of the record:
// bits (1024 when the SEQUENCE content is at most 1024 bytes, else 2048),
// then each value big-endian and right-aligned within its fixed length
// (bits / 8 for modulus and exponents, bits / 16 for the prime values) at the
// start of its field; the rest of every field is zero.
// 0, or DER_ERR_BAD_DATA for a wrong tag, an indefinite or unsupported length
// form, an element or SEQUENCE that runs past the data, or a value longer than
// its fixed length. On failure the record is wiped.
std::uint32_t DerDecodeRSAKey(const std::uint8_t* data, std::uint32_t dataLen, RsaPrivateKey* key);

// The two layouts of the RSAPrivateKey readers: Fitted (DerDecodeRSAKey:
// fields of the key's size; the SEQUENCE takes the short form or 82 hi lo)
// and Whole (DerDecodeRSAKeyBlob in rsa_pri_der.h: whole fields; the
// SEQUENCE takes 81 xx too). Both take the element lengths in the short
// form, 81 xx or 82 xx xx.
enum class DerRsaLayout { Fitted, Whole };
std::uint32_t DerDecodeRsaPrivateKey(const std::uint8_t* data, std::uint32_t dataLen,
                                     RsaPrivateKey* key, DerRsaLayout layout);

// Reads one INTEGER whose length byte is at data[*offset] and whose contents
// must end by dataLen: advances *offset past the length bytes and contents and
// stores the value (one leading 0x00 dropped) right-aligned within the first
// fixedLen bytes of dest. dest may be null to skip the value. 0 or
// DER_ERR_BAD_DATA.
std::uint32_t DerReadInteger(const std::uint8_t* data, std::uint32_t dataLen, std::uint32_t* offset,
                             std::uint8_t* dest, std::uint32_t fixedLen);
