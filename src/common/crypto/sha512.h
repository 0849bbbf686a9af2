// SHA-512 and SHA-384 message digests (FIPS 180-4).
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha512Ctx {
    std::uint64_t count_hi;  // bit count, high 64 bits
    std::uint64_t count_lo;  // bit count, low 64 bits
    std::uint64_t state[8];
    std::uint32_t num;  // bytes in buf
    std::uint8_t buf[128];
};

inline constexpr std::size_t SHA512_DIGEST_LEN = 64;
inline constexpr std::size_t SHA384_DIGEST_LEN = 48;

void sha512_init(Sha512Ctx* ctx);
void sha384_init(Sha512Ctx* ctx);
void sha512_update(Sha512Ctx* ctx, const std::uint8_t* data, std::size_t len);
void sha384_update(Sha512Ctx* ctx, const std::uint8_t* data, std::size_t len);
// A null out finishes the computation and writes nothing.
void sha512_final(Sha512Ctx* ctx, std::uint8_t out[64]);
void sha384_final(Sha512Ctx* ctx, std::uint8_t out[48]);
void sha512_transform(Sha512Ctx* ctx, const std::uint8_t block[128]);
void sha384_transform(Sha512Ctx* ctx, const std::uint8_t block[128]);
