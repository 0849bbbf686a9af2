// Result codes of the software cryptography (block ciphers, hashes, SM2,
// RSA, random generators). Unsigned; 0 is success.
#pragma once

#include <cstdint>

enum SoftCryptoError : std::uint32_t {
    SOFT_OK = 0,
    SOFT_ERR_DES3_DIRECTION = 1,  // triple DES used against its context's direction
    SOFT_ERR_NO_IV = 1000,        // CBC set-up without an IV
    SOFT_ERR_KEY_LEN = 1001,      // AES key size other than 128/192/256 bits
    SOFT_ERR_DATA_LEN =
        1003,  // length not a whole number of blocks; DES direction mismatch; empty SM2 plaintext
    SOFT_ERR_MODE = 1004,              // mode other than ECB (1) or CBC (2)
    SOFT_ERR_VERIFY = 1005,            // SM2 signature does not verify
    SOFT_ERR_DECRYPT = 1006,           // SM2 ciphertext check value does not match
    SOFT_ERR_RSA_DATA = 1025,          // RSA input not below the modulus; prime search exhausted
    SOFT_ERR_RSA_LEN = 1030,           // RSA data length does not suit the modulus
    SOFT_ERR_RSA_MODULUS_LEN = 1031,   // RSA key size outside 1024-2048 bits
    SOFT_ERR_NEED_RANDOM = 1032,       // random pool not yet seeded
    SOFT_ERR_PARAM = 1111,             // null context, wrong direction, value out of range
    SOFT_ERR_NO_RANDOM = 0xFFFFFFFFu,  // no random generator could be made
};

// Cipher context values shared by SM4, DES, triple DES and AES.
inline constexpr std::int32_t CIPHER_MODE_ECB = 1;
inline constexpr std::int32_t CIPHER_MODE_CBC = 2;
inline constexpr std::int32_t CIPHER_ENCRYPT = 0;
inline constexpr std::int32_t CIPHER_DECRYPT = 1;

// Overwrites memory that held secrets; not removed by the optimiser.
void soft_wipe(void* p, std::size_t n);
