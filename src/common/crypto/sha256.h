// SHA-256 message digest (FIPS 180-4).
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha256Ctx {
    std::uint32_t state[8];
    std::uint32_t count_lo;  // bit count, low word
    std::uint32_t count_hi;  // bit count, high word
    std::uint8_t buf[64];
    std::uint32_t num;  // bytes in buf
};

inline constexpr std::size_t SHA256_DIGEST_LEN = 32;

void sha256_init(Sha256Ctx* ctx);
void sha256_update(Sha256Ctx* ctx, const std::uint8_t* data, std::size_t len);
void sha256_final(std::uint8_t out[32], Sha256Ctx* ctx);
// The digest of len bytes in one call.
void sha256(const void* data, std::size_t len, std::uint8_t out[32]);
void sha256_transform(Sha256Ctx* ctx, const std::uint8_t* blocks, std::size_t nblocks);
