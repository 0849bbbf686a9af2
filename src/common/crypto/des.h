// DES (FIPS 46-3) and triple DES with two or three keys, ECB and CBC over
// whole 8-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/soft_error.h"

struct DesCtx {
    std::uint32_t sk[32];  // two words per round, reversed for decryption
    std::uint32_t iv[2];   // chaining value, big-endian words
    std::int32_t mode;
    std::int32_t direction;
};

struct Des3Ctx {
    std::uint32_t sk[3][32];  // stage 1, 2, 3 in the order of application
    std::uint32_t iv[2];
    std::int32_t mode;
    std::int32_t direction;
};

// Key schedule of one DES key into the round-function form; direction 1
// stores the rounds in reverse order. Parity bits are ignored.
void des_key_schedule(std::uint32_t sk[32], const std::uint8_t key[8], int direction);
// One block as two big-endian words, transformed in place.
void des_crypt_block(std::uint32_t block[2], const std::uint32_t sk[32]);

// Set-up: 0; SOFT_ERR_NO_IV (CBC without IV); SOFT_ERR_MODE; mode and
// direction are stored in every case, the key only on success.
[[nodiscard]] std::uint32_t soft_deskey(DesCtx* ctx, std::int32_t direction,
                                        const std::uint8_t key[8], std::int32_t mode,
                                        const std::uint8_t* iv);
// Two-key triple DES: K1 K2 K1.
[[nodiscard]] std::uint32_t des3key(Des3Ctx* ctx, std::int32_t direction,
                                    const std::uint8_t key[16], std::int32_t mode,
                                    const std::uint8_t* iv);
// Three-key triple DES: K1 K2 K3.
[[nodiscard]] std::uint32_t des3key3(Des3Ctx* ctx, std::int32_t direction,
                                     const std::uint8_t key[24], std::int32_t mode,
                                     const std::uint8_t* iv);

// DES: 0; SOFT_ERR_DATA_LEN (other direction, or not whole blocks; nothing
// is written); SOFT_ERR_MODE; SOFT_ERR_PARAM (null context). in and out may
// be equal.
[[nodiscard]] std::uint32_t soft_des_enc(DesCtx* ctx, const std::uint8_t* in, std::size_t len,
                                         std::uint8_t* out);
[[nodiscard]] std::uint32_t soft_des_dec(DesCtx* ctx, const std::uint8_t* in, std::size_t len,
                                         std::uint8_t* out);
// Triple DES: 0; SOFT_ERR_DES3_DIRECTION (other direction, or not whole
// blocks; nothing is written); SOFT_ERR_MODE; SOFT_ERR_PARAM (null context).
// in and out may be equal.
[[nodiscard]] std::uint32_t des3_enc(Des3Ctx* ctx, const std::uint8_t* in, std::size_t len,
                                     std::uint8_t* out);
[[nodiscard]] std::uint32_t des3_dec(Des3Ctx* ctx, const std::uint8_t* in, std::size_t len,
                                     std::uint8_t* out);
