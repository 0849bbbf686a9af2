// MD5 message digest (RFC 1321).
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Ctx {
    std::uint32_t state[4];
    std::uint32_t count[2];  // bit count, low word first
    std::uint8_t buf[64];
};

inline constexpr std::size_t MD5_DIGEST_LEN = 16;

void md5_init(Md5Ctx* ctx);
void md5_update(Md5Ctx* ctx, const std::uint8_t* data, std::size_t len);
void md5_final(std::uint8_t out[16], Md5Ctx* ctx);
void md5_transform(Md5Ctx* ctx, const std::uint8_t block[64]);
