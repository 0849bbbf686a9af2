// The key blobs the provider takes from callers (CPImportKey): the
// CryptoAPI BLOBHEADER, SIMPLEBLOB, PUBLICKEYBLOB (RSA, SM2) and
// PRIVATEKEYBLOB (RSA plain and enveloped, SM2 plain and enveloped), read
// with every length checked before a byte is copied. Values come out
// big-endian and right-aligned, as the token takes them.
#pragma once

#include <cstdint>

#include "BrenvoCSP/blob/key_blob_der.h"

inline constexpr std::uint8_t kSimpleBlob = 1;
inline constexpr std::uint8_t kPublicKeyBlob = 6;
inline constexpr std::uint8_t kPrivateKeyBlob = 7;
inline constexpr std::uint8_t kCurBlobVersion = 2;
inline constexpr std::uint32_t kRsa1Magic = 0x31415352;  // "RSA1"
inline constexpr std::uint32_t kRsa2Magic = 0x32415352;  // "RSA2"
// Size the enveloped private-key export answers and needs.
inline constexpr std::uint32_t kEnvelopedExportSize = 2048;
// Where the provider writes the data of an SM2 PRIVATEKEYBLOB: after the
// 8-byte pointer at 16 that names it.
inline constexpr std::uint32_t kSm2PriDataAt = 24;
// Largest SIMPLEBLOB the provider writes.
inline constexpr std::uint32_t kSimpleBlobSize = 268;

struct ParsedKeyBlob {
    std::uint8_t bType = 0;
    std::uint16_t reserved = 0;
    std::uint32_t aiKeyAlg = 0;

    // SIMPLEBLOB: the enciphered key as stored (little-endian), from offset 12.
    const std::uint8_t* cipher = nullptr;
    std::uint32_t cipherLen = 0;

    // PUBLICKEYBLOB and RSA PRIVATEKEYBLOB: bit length; RSA public exponent.
    std::uint32_t bits = 0;
    std::uint32_t exponent = 0;
    // RSA public: modulus; SM2 public: x then y (32 bytes each); big-endian.
    std::uint8_t pub[256] = {};
    std::uint32_t pubLen = 0;

    // Plain RSA PRIVATEKEYBLOB: the key in the foundation's record.
    bool rsaPlain = false;
    // Enveloped RSA PRIVATEKEYBLOB: the envelope read from the DER.
    bool rsaEnveloped = false;
    EnvelopedKeyParts envelope;

    // SM2 PRIVATEKEYBLOB: the ALG_ID at offset 8, and the data its pointer
    // names (d, or the ciphertext without its leading 04).
    std::uint32_t sm2AlgId = 0;
    const std::uint8_t* sm2Data = nullptr;
    std::uint32_t sm2DataLen = 0;
};

struct RsaPrivateKey;

// Reads the blob at base (len bytes, the caller's memory: the pointers in
// SM2 and enveloped PRIVATEKEYBLOBs must lie, with the data they name,
// inside it). Plain RSA private keys go to rsa when given. 0, or the code
// for the caller: NTE_BAD_DATA (length, magic, bit length, exponent,
// pointer), NTE_BAD_TYPE (blob type), NTE_BAD_VER, NTE_BAD_FLAGS (a
// PUBLICKEYBLOB of another algorithm), NTE_BAD_ALGID (a PRIVATEKEYBLOB of
// another algorithm). SIMPLEBLOB lengths depend on the deciphering key and
// are checked by the caller.
std::uint32_t CspParseKeyBlob(const std::uint8_t* base, std::uint32_t len, ParsedKeyBlob* out,
                              RsaPrivateKey* rsa);

// The session-key algorithms: key and block length in bytes (RC4: 16 and
// 0). false for any other ALG_ID.
bool CspSessionAlg(std::uint32_t algId, std::uint32_t* keyLen, std::uint32_t* blockLen);
