// SM4 block cipher (GB/T 32907), ECB and CBC over whole 16-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/soft_error.h"

struct Sm4Ctx {
    std::uint32_t rk[32];    // round keys; reversed for a decryption context
    std::uint8_t iv[16];     // chaining value
    std::int32_t mode;       // CIPHER_MODE_ECB / CIPHER_MODE_CBC
    std::int32_t direction;  // CIPHER_ENCRYPT / CIPHER_DECRYPT
};

// The 32 round keys of key; in reverse order when decrypt is nonzero.
void sm4_key_schedule(std::uint32_t rk[32], const std::uint8_t key[16], int decrypt);
// One block; in and out may be the same block.
void sm4_crypt_block(const std::uint8_t in[16], std::uint8_t out[16], const std::uint32_t rk[32]);

// The caller sets the context up: sm4_key_schedule (flag 0 for sm4_enc, 1 for
// sm4_dec), mode, direction and, for CBC, the IV. Results: 0; SOFT_ERR_PARAM
// (null context or other direction); SOFT_ERR_DATA_LEN (not whole blocks);
// SOFT_ERR_MODE (mode neither ECB nor CBC). in and out may be equal.
[[nodiscard]] std::uint32_t sm4_enc(Sm4Ctx* ctx, const std::uint8_t* in, std::size_t len,
                                    std::uint8_t* out);
[[nodiscard]] std::uint32_t sm4_dec(Sm4Ctx* ctx, const std::uint8_t* in, std::size_t len,
                                    std::uint8_t* out);
