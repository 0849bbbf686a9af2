// RSA private keys between the SKF private-key blob, the foundation's
// RsaPrivateKey record and PKCS #1 RSAPrivateKey DER, as the provider's key
// import and export and the PKCS #11 enveloped import need them.
//
// Lengths are read in the short form (below 0x80) and the long forms 81 xx
// and 82 xx xx only; every length is checked against the bytes that are left.
#pragma once

#include <cstdint>

#include "common/pk/der.h"
#include "common/pk/rsa.h"

// The GM/T 0016 RSAPRIVATEKEYBLOB, packed to one byte: values big-endian and
// right-aligned in their fields.
#pragma pack(push, 1)
struct RsaPriKeyBlob {
    std::uint32_t algId;
    std::uint32_t bitLen;
    std::uint8_t modulus[256];
    std::uint8_t publicExponent[4];
    std::uint8_t privateExponent[256];
    std::uint8_t prime1[128];
    std::uint8_t prime2[128];
    std::uint8_t prime1Exponent[128];
    std::uint8_t prime2Exponent[128];
    std::uint8_t coefficient[128];
};
#pragma pack(pop)
static_assert(sizeof(RsaPriKeyBlob) == 1164);

// Longest DER RsaPriBlobToDer writes (a 2048-bit key needs 1188 bytes).
inline constexpr std::uint32_t RSA_PRI_DER_MAX = 2048;

// Writes the blob as DER RSAPrivateKey: 30 82 hi lo, version 02 01 00, then
// modulus, public exponent (02 04 and the 4 stored bytes), private exponent
// (bitLen / 8 bytes each, taken from the right end of their fields) and the
// five prime values (bitLen / 16 bytes each). Values are written as stored,
// without a sign byte before a set top bit (the form the token's import
// reads). bitLen must be a multiple of 16 from 1024 to 2048 and the output
// must hold the encoding; otherwise DER_ERR_BAD_DATA and nothing is
// promised in out. 0 with *outLen = the length written.
std::uint32_t RsaPriBlobToDer(const RsaPriKeyBlob* blob, std::uint8_t* out, std::uint32_t outCap,
                              std::uint32_t* outLen);

// Reads DER RSAPrivateKey into the record, each value right-aligned in its
// whole field (256 bytes for modulus and exponents, 128 for the prime
// values). bits is 1024 when the SEQUENCE content is at most 1024 bytes,
// else 2048. 0 or DER_ERR_BAD_DATA (wrong tag, a length form other than the
// three above, an element past the SEQUENCE or the input, a value longer
// than its field); on failure the record is wiped.
std::uint32_t DerDecodeRSAKeyBlob(const std::uint8_t* der, std::uint32_t derLen,
                                  RsaPrivateKey* key);

// Appends a DER length in its shortest form (at most 0xFFFF) at out + *pos
// when it fits below outCap; false otherwise.
bool DerWriteLength(std::uint8_t* out, std::uint32_t outCap, std::uint32_t* pos, std::uint32_t len);
