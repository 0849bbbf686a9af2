// Conversions between the GM/T 0016 key blobs and the software key records,
// and the RSA blocks that the library builds and checks itself.
//
// SM2 values sit in bytes 32..63 of their 64-byte fields; readers take
// exactly those bytes. RSA values are right-aligned in their fields.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pk/rsa.h"
#include "common/pk/sm2.h"
#include "skf_api.h"

namespace skf {

inline constexpr std::size_t kSm2ValueOffset = 32;
inline constexpr std::uint32_t kSm2Bits = 256;

void EccPublicFromBlob(const ECCPUBLICKEYBLOB& blob, Sm2PublicKey* key);
void EccPrivateFromBlob(const ECCPRIVATEKEYBLOB& blob, Sm2PrivateKey* key);
// Clears the whole blob, then BitLen 256 and x, y in bytes 32..63.
void EccPublicToBlob(const std::uint8_t x[32], const std::uint8_t y[32], ECCPUBLICKEYBLOB* blob);
// Clears the whole blob, then r and s in bytes 32..63 of their fields.
void EccSignatureToBlob(const std::uint8_t rs[64], ECCSIGNATUREBLOB* blob);
void EccSignatureFromBlob(const ECCSIGNATUREBLOB& blob, std::uint8_t rs[64]);

// 04 || x || y || C2 || C3 from an ECCCIPHERBLOB into out (room `room`).
// False, with nothing written, when CipherLen exceeds maxCipherLen or the
// result would not fit.
bool EccCipherToRaw(const ECCCIPHERBLOB* blob, std::uint32_t maxCipherLen, std::uint8_t* out,
                    std::size_t room, std::uint32_t* outLen);
// Spreads 04 || x || y || C2 || C3 (rawLen >= 97) into the blob, whose
// Cipher field must hold rawLen - 97 bytes. Bytes 0..31 of the coordinate
// fields are cleared.
void EccCipherFromRaw(const std::uint8_t* raw, std::uint32_t rawLen, ECCCIPHERBLOB* blob);

// The public key of an RSAPUBLICKEYBLOB. With blobExponent the exponent is
// the blob's four bytes, else 65537. False for a BitLen of 0, above 2048 or
// not a whole number of bytes.
bool RsaPublicFromBlob(const RSAPUBLICKEYBLOB& blob, bool blobExponent, RsaPublicKey* key);
// False unless BitLen / 8 is 128 or 256.
bool RsaPrivateFromBlob(const RSAPRIVATEKEYBLOB& blob, RsaPrivateKey* key);
// Fills an RSAPRIVATEKEYBLOB from a generated key (bits 1024 or 2048).
bool RsaPrivateToBlob(const RsaPrivateKey& key, RSAPRIVATEKEYBLOB* blob);
// Clears the blob, then SGD_RSA, bits, the modulus at the end of Modulus
// and the exponent 00 01 00 01.
void RsaPublicToBlob(std::uint32_t bits, const std::uint8_t* modulus, RSAPUBLICKEYBLOB* blob);

// PKCS #1 v1.5 type-2 block 00 02 PS 00 key for an n-byte modulus: PS is
// n - 3 - keyLen bytes taken from `random`, whose zero bytes are replaced
// (position i by i, position 0 by 1). False when n < keyLen + 11 or a
// length does not fit.
bool BuildTransportBlock(const std::uint8_t* random, std::size_t n, const std::uint8_t* key,
                         std::size_t keyLen, std::uint8_t* block);
// Minimum number of padding bytes of a PKCS #1 v1.5 block.
inline constexpr std::size_t kPkcs1MinPadding = 8;
// Removes type-2 padding: 00 02, at least eight non-zero bytes, 00. Stores
// where the message starts and its length. False for any other block.
bool Pkcs1Type2Unpad(const std::uint8_t* block, std::size_t n, std::size_t* msgOffset,
                     std::size_t* msgLen);
// True when block is 00 01 FF..FF 00 data: at least eight 0xFF bytes, and
// the data fills the rest exactly.
bool Pkcs1Type1Matches(const std::uint8_t* block, std::size_t n, const std::uint8_t* data,
                       std::size_t dataLen);

// Session-key length of a cipher identifier: DES 8, two-key triple DES 16,
// three-key triple DES and AES-192 24, AES-256 32, everything else 16.
std::uint32_t SessionKeyLength(std::uint32_t algId);

}  // namespace skf
