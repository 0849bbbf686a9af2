// AES (FIPS 197) with 128-, 192- and 256-bit keys, ECB and CBC over whole
// 16-byte blocks. Uses the processor's AES instructions when present.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/soft_error.h"

struct AesCtx {
    std::uint32_t
        rk[60];  // expanded key (big-endian words); equivalent inverse schedule for decryption
    std::int32_t rounds;  // 10, 12 or 14
    std::uint8_t iv[16];  // chaining value
    std::int32_t mode;
    std::int32_t direction;
};

// Key expansion for encryption. 0 or SOFT_ERR_KEY_LEN (the context is then
// unusable). The caller sets mode, direction and, for CBC, the IV.
[[nodiscard]] std::uint32_t aeskey(const std::uint8_t* key, std::uint32_t key_bits, AesCtx* ctx);
// Key expansion for the equivalent inverse cipher (decryption).
[[nodiscard]] std::uint32_t aeskey_dec(const std::uint8_t* key, std::uint32_t key_bits,
                                       AesCtx* ctx);

// One block. A context without a usable key (failed set-up) gives 16 zero bytes.
void aes_enc_block(const std::uint8_t in[16], std::uint8_t out[16], const AesCtx* ctx);
void aes_dec_block(const std::uint8_t in[16], std::uint8_t out[16], const AesCtx* ctx);

// 0; SOFT_ERR_PARAM (null context, other direction, no key); SOFT_ERR_DATA_LEN;
// SOFT_ERR_MODE. in and out may be equal.
[[nodiscard]] std::uint32_t aes_enc(AesCtx* ctx, const std::uint8_t* in, std::size_t len,
                                    std::uint8_t* out);
[[nodiscard]] std::uint32_t aes_dec(AesCtx* ctx, const std::uint8_t* in, std::size_t len,
                                    std::uint8_t* out);
