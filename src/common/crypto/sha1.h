// SHA-1 message digest (FIPS 180-4).
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha1Ctx {
    std::uint32_t state[5];
    std::uint32_t count_lo;  // bit count, low word
    std::uint32_t count_hi;  // bit count, high word
    std::uint8_t buf[64];
};

inline constexpr std::size_t SHA1_DIGEST_LEN = 20;

void sha1_init(Sha1Ctx* ctx);
void sha1_update(Sha1Ctx* ctx, const std::uint8_t* data, std::size_t len);
void sha1_final(std::uint8_t out[20], Sha1Ctx* ctx);
void sha1_transform(Sha1Ctx* ctx, const std::uint8_t block[64]);
