// SM2 public-key algorithms on the recommended 256-bit curve of GB/T 32918:
// key-pair generation, signature of a given digest, verification,
// encryption and decryption, the key derivation function and the user hash Z.
//
// Byte strings at the interfaces are 32-byte big-endian values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/soft_error.h"
#include "common/pk/bignum.h"

#pragma pack(push, 1)
struct Sm2PublicKey {
    std::uint32_t bits;  // 256
    std::uint8_t x[32];
    std::uint8_t y[32];
};

struct Sm2PrivateKey {
    std::uint32_t bits;  // 256
    std::uint8_t d[32];
};
#pragma pack(pop)

// A point in affine coordinates, plain numbers of four 64-bit digits (least
// significant first). A point whose x or whose y is zero stands for the
// point at infinity; operations produce it as the all-zero point.
struct Sm2Point {
    BnDigit x[4];
    BnDigit y[4];
};

inline constexpr std::uint32_t SM2_SIGNATURE_LEN = 64;
inline constexpr std::uint32_t SM2_CIPHER_OVERHEAD = 97;  // 0x04 || x1 || y1 ... C3
// Longest user ID whose length in bits still fits the 16-bit ENTL of Z.
inline constexpr std::uint32_t SM2_MAX_ID_LEN = 8191;

// d = a random number in [1, n - 2], P = dG. 0 or SOFT_ERR_NO_RANDOM.
std::uint32_t SM2_GenKey(Sm2PrivateKey* priv, Sm2PublicKey* pub);

// Signs the digest e (the caller computed e = SM3(Z || M)); writes r || s and
// the length 64. 0; SOFT_ERR_PARAM for a private key outside [1, n - 2];
// SOFT_ERR_NO_RANDOM.
std::uint32_t SM2_Sign(const Sm2PrivateKey* priv, const std::uint8_t e[32], std::uint8_t sig[64],
                       std::uint32_t* sigLen);

// 0 valid; SOFT_ERR_PARAM when r or s is 0 or not below n; SOFT_ERR_VERIFY.
std::uint32_t SM2_Verify(const Sm2PublicKey* pub, const std::uint8_t e[32],
                         const std::uint8_t sig[64]);

// Encrypts with a fresh random k into 04 || x1 || y1 || C2 || C3.
// cipherLen must be msgLen + 97; it is written to *outLen.
// 0; SOFT_ERR_DATA_LEN for an empty message; SOFT_ERR_PARAM for a public key
// that is the point at infinity or not on the curve, or a wrong cipherLen;
// SOFT_ERR_NO_RANDOM.
std::uint32_t SM2_Enc(const Sm2PublicKey* pub, const std::uint8_t* msg, std::uint32_t msgLen,
                      std::uint8_t* out, std::uint32_t* outLen, std::uint32_t cipherLen);

// Decrypts 04 || x1 || y1 || C2 || C3. plainLen must be cipherLen - 97; it is
// written to *outLen. 0; SOFT_ERR_PARAM for a ciphertext shorter than 97
// bytes, a C1 not on the curve, a private key outside [1, n - 2], a wrong
// plainLen or an all-zero key stream; SOFT_ERR_DECRYPT when the check value
// does not match (the plaintext buffer is then zeroed).
std::uint32_t SM2_Dec(const Sm2PrivateKey* priv, const std::uint8_t* cipher,
                      std::uint32_t cipherLen, std::uint8_t* out, std::uint32_t* outLen,
                      std::uint32_t plainLen);

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA). An ID length of 0
// hashes no ID bytes. 0, or SOFT_ERR_PARAM when the ID is longer than
// SM2_MAX_ID_LEN bytes (its length in bits would not fit ENTL).
std::uint32_t SM2_GetZ(const Sm2PublicKey* pub, const std::uint8_t* id, std::uint32_t idLen,
                       std::uint8_t z[32]);

// Key derivation function of GB/T 32918.4 with SM3 over the 64-byte x2 || y2.
void SM2_KDF(const std::uint8_t in[64], std::uint8_t* out, std::size_t outLen);

// Arithmetic on plain numbers (inputs below their modulus).
void SM2_SubModP(BnDigit r[4], const BnDigit a[4], const BnDigit b[4]);
void SM2_MulModP(BnDigit r[4], const BnDigit a[4], const BnDigit b[4]);
void SM2_SubModN(BnDigit r[4], const BnDigit a[4], const BnDigit b[4]);
void SM2_PointAdd(Sm2Point* r, const Sm2Point* p, const Sm2Point* q);
// r = k P; constant time in k.
void SM2_PointMul(Sm2Point* r, const BnDigit k[4], const Sm2Point* p);
// The curve's base point G.
void SM2_BasePoint(Sm2Point* g);
// The public point d G of a private value d (32 bytes, big-endian), as the
// token computes it for a stored key (any d; none is refused here).
void SM2_PublicFromPrivate(const std::uint8_t d[32], Sm2PublicKey* pub);
// A random number in [1, n - 1] from a fresh generator per draw.
// 0 or SOFT_ERR_NO_RANDOM.
std::uint32_t SM2_RandomScalar(BnDigit k[4]);
// True when the point lies on the curve (and is not the point at infinity).
bool SM2_IsOnCurve(const Sm2Point* p);

// Entries with a caller-chosen k (32 bytes big-endian, in [1, n - 1]) for
// known-answer tests; the product code always draws k itself.
std::uint32_t SM2_SignWithK(const Sm2PrivateKey* priv, const std::uint8_t e[32],
                            const std::uint8_t k[32], std::uint8_t sig[64], std::uint32_t* sigLen);
std::uint32_t SM2_EncWithK(const Sm2PublicKey* pub, const std::uint8_t* msg, std::uint32_t msgLen,
                           const std::uint8_t k[32], std::uint8_t* out, std::uint32_t* outLen,
                           std::uint32_t cipherLen);
