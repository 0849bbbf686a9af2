// SM3 message digest (GB/T 32905).
#pragma once

#include <cstddef>
#include <cstdint>

struct Sm3Ctx {
    std::uint32_t state[8];
    std::uint8_t buf[64];
    std::uint32_t num;  // bytes in buf
    std::uint32_t nh;   // bit count, high word
    std::uint32_t nl;   // bit count, low word
};

inline constexpr std::size_t SM3_DIGEST_LEN = 32;

void sm3_init(Sm3Ctx* ctx);
void sm3_update(Sm3Ctx* ctx, const std::uint8_t* data, std::size_t len);
void sm3_final(Sm3Ctx* ctx, std::uint8_t out[32]);

// Message expansion and compression of one 64-byte block.
void sm3_expand(const std::uint8_t block[64], std::uint32_t W[68], std::uint32_t W1[64]);
void sm3_compress(Sm3Ctx* ctx, const std::uint8_t block[64]);

// One-call convenience: out = SM3(data).
void sm3_digest(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]);
