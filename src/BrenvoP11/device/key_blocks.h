// Byte formats of the asymmetric keys between PKCS #11 callers, the token
// binding and the SKF library: key references, exported public-key blobs,
// the SM2 ciphertext as callers exchange it against the SKF cipher blob,
// PKCS #1 v1.5 blocks and the DigestInfo prefixes. Every reader checks the
// lengths it is given before it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "BrenvoSKF/include/skf_api.h"
#include "include/cryptoki.h"

namespace p11keys {

// CKA_DEV_OBJ_REF of a key: the pair in the upper byte, public or private in
// the next, the container record's index in the low byte. Bits 8..15 may
// carry a padding code for the public-key operations (2: PKCS #1 v1.5).
inline constexpr CK_ULONG kRefEncPair = 0x01000000;
inline constexpr CK_ULONG kRefSignPair = 0x02000000;
inline constexpr CK_ULONG kRefPub = 0x00010000;
inline constexpr CK_ULONG kRefPri = 0x00020000;
inline constexpr CK_ULONG kPadPkcs1 = 2;
inline bool IsEncPair(CK_ULONG ref) { return (ref & kRefEncPair) != 0; }
inline bool IsSignPair(CK_ULONG ref) { return (ref & kRefSignPair) != 0; }
inline std::uint8_t RefIndex(CK_ULONG ref) { return static_cast<std::uint8_t>(ref & 0xFF); }
inline CK_ULONG RefPadding(CK_ULONG ref) { return (ref >> 8) & 0xFF; }

// Key types the token binding takes.
inline constexpr CK_KEY_TYPE kKeyRsa = 0;
inline constexpr CK_KEY_TYPE kKeySm2 = 0x10001;

// Key values handed in by the key objects: the foundation's RsaPrivateKey
// (1412 bytes), RsaPublicKey (516), Sm2PrivateKey (36) and Sm2PublicKey (68).

// An SM2 ciphertext 04 || x || y || C2 || C3 as the SKF cipher blob (x, y
// right-aligned in 64-byte fields, HASH = C3, CipherLen, C2): false for fewer
// than 97 bytes or a first byte other than 04.
bool Sm2CipherToBlob(const std::uint8_t* in, std::size_t len, std::vector<std::uint8_t>& blob);
// The reverse, from a blob of blobLen bytes whose CipherLen must fit in it;
// false when it does not or out has no room (outCap).
bool Sm2BlobToCipher(const std::uint8_t* blob, std::size_t blobLen, std::uint8_t* out,
                     std::size_t outCap, std::size_t* outLen);

// The public values of an exported RSAPUBLICKEYBLOB (268 bytes): the last
// BitLen / 8 bytes of the modulus field (BitLen 1024 or 2048 only) and the
// blob's own exponent without leading zeros.
bool RsaBlobPublic(const std::uint8_t* blob, std::size_t len, std::vector<std::uint8_t>& modulus,
                   std::vector<std::uint8_t>& exponent);
// x and y of an exported ECCPUBLICKEYBLOB (132 bytes, BitLen 256).
bool Sm2BlobPublic(const std::uint8_t* blob, std::size_t len, std::uint8_t x[32],
                   std::uint8_t y[32]);

// A key's public value as every comparison of "the same public key" takes
// it (the slot's list, a waiting public half, the pair a container holds,
// the fingerprint of a key given in clear), whatever form it came in:
// - an RSA key: its modulus and public exponent, each a big-endian number
//   without leading zero bytes, each with its length (two bytes) before it;
// - an SM2 key: its point x || y, each coordinate 32 bytes (a shorter one
//   right-aligned).
// Empty when the values make no key: a number that is zero, a coordinate
// that is missing or does not fit in 32 bytes.
std::vector<std::uint8_t> RsaPublicValue(std::span<const std::uint8_t> modulus,
                                         std::span<const std::uint8_t> exponent);
std::vector<std::uint8_t> Sm2PublicValue(std::span<const std::uint8_t> x,
                                         std::span<const std::uint8_t> y);
// A big-endian number without its leading zero bytes.
std::span<const std::uint8_t> Magnitude(std::span<const std::uint8_t> number);

// PKCS #1 v1.5 encryption block 00 02 PS 00 D of k bytes, PS from the
// system random source with zero bytes drawn again. false when the data is
// longer than k - 11 or the random source fails.
bool Pkcs1Type2Pad(const std::uint8_t* data, std::size_t len, std::uint8_t* block, std::size_t k);
// The data of an encryption block: offset and length of D. false unless the
// block is 00 02, at least eight non-zero bytes, 00.
bool Pkcs1Type2Unpad(const std::uint8_t* block, std::size_t k, std::size_t* offset,
                     std::size_t* dataLen);
// The signature block 00 01 FF..FF 00 D of k bytes; false when D is longer
// than k - 11.
bool Pkcs1Type1Block(const std::uint8_t* data, std::size_t len, std::uint8_t* block, std::size_t k);

// The DER DigestInfo prefix of a digest mechanism (CKM_MD5, CKM_SHA_1,
// CKM_SHA256); empty for others.
std::span<const std::uint8_t> DigestInfoPrefix(CK_MECHANISM_TYPE digest);

}  // namespace p11keys
