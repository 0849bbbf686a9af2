// The message buffering shared by the block hashes (MD5, SHA-1, SHA-256,
// SHA-512, SM3): a partial block is kept in the context's buffer, whole blocks
// of the input are compressed straight from the caller's data, and the final
// block gets the 0x80 byte, zeros and room for the message length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace soft_bytes {

// Feeds len bytes to the hash whose buffer buf holds `have` bytes of a
// partial block; compress(blocks, count) processes whole blocks. Returns the
// number of bytes left in buf afterwards.
template <std::size_t Block, class Compress>
inline std::size_t md_absorb(std::uint8_t* buf, std::size_t have, const std::uint8_t* data,
                             std::size_t len, Compress compress) {
    if (have) {
        const std::size_t take = Block - have;
        if (len < take) {
            std::memcpy(buf + have, data, len);
            return have + len;
        }
        std::memcpy(buf + have, data, take);
        compress(buf, 1);
        data += take;
        len -= take;
    }
    if (len >= Block) {
        compress(data, len / Block);
        data += len & ~(Block - 1);
        len &= Block - 1;
    }
    if (len) std::memcpy(buf, data, len);
    return len;
}

// Pads the partial block buf[0..have): 0x80, then zeros up to the last
// LenBytes bytes, compressing a full block first when the length does not fit.
// The caller writes the message length into buf[Block - LenBytes..Block) and
// compresses the last block.
template <std::size_t Block, std::size_t LenBytes, class Compress>
inline void md_pad(std::uint8_t* buf, std::size_t have, Compress compress) {
    buf[have++] = 0x80;
    if (have > Block - LenBytes) {
        std::memset(buf + have, 0, Block - have);
        compress(buf, 1);
        have = 0;
    }
    std::memset(buf + have, 0, Block - LenBytes - have);
}

}  // namespace soft_bytes
