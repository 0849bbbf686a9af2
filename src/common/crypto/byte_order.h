// Words to and from bytes in a fixed byte order, and the exclusive or of
// 16-byte blocks, for the ciphers and hashes. The host is little-endian (x86-64).
#pragma once

#include <cstdint>
#include <cstring>

namespace soft_bytes {

inline std::uint32_t load_be32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
    v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}
inline std::uint64_t load_be64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}
inline void store_be64(std::uint8_t* p, std::uint64_t v) {
    v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// d = a XOR b over 16 bytes; d may be a or b.
inline void xor16(std::uint8_t* d, const std::uint8_t* a, const std::uint8_t* b) {
    std::uint64_t x[2], y[2];
    std::memcpy(x, a, 16);
    std::memcpy(y, b, 16);
    x[0] ^= y[0];
    x[1] ^= y[1];
    std::memcpy(d, x, 16);
}

}  // namespace soft_bytes
