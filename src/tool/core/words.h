// A big number held as 32-bit words (least significant word first) written
// as big-endian bytes, right-aligned in the output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::tool {

// Fills out[0..outLen) with the number: zeros in front; words that do not
// fit are dropped from the most significant end.
inline void WordsToBigEndianBytes(std::uint8_t* out, std::size_t outLen, const std::uint32_t* words,
                                  std::size_t wordCount) {
    if (out == nullptr) return;
    for (std::size_t i = 0; i < outLen; ++i) {
        // Byte i counted from the least significant end.
        std::size_t k = outLen - 1 - i;
        std::size_t w = k / 4;
        out[i] = (words != nullptr && w < wordCount)
                     ? static_cast<std::uint8_t>(words[w] >> (8 * (k % 4)))
                     : 0;
    }
}

}  // namespace kv::tool
