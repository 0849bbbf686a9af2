// Small helpers shared by the public-key tests.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pktest {

// Reads hex digits in pairs, in either case, and skips every other character. A leftover odd digit
// is dropped: "0A 1b" gives {0x0A, 0x1B}, and "abc" gives {0xAB} alone.
inline std::vector<std::uint8_t> Hex(const std::string& s) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;  // spaces between groups
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Writes two uppercase digits per byte, so ToHex(Hex("0a 0b")) gives "0A0B".
inline std::string ToHex(const std::uint8_t* p, std::size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const std::vector<std::uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Deterministic test randomness (not for keys in the product).
inline std::mt19937_64& Rng() {
    // The seed is fixed, so each run draws the same sequence. The generator is one static shared
    // by all callers, so the values a test gets depend on how many draws came before it in the
    // process.
    static std::mt19937_64 rng(20240607);
    return rng;
}
inline std::vector<std::uint8_t> RandomBytes(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // Each 64-bit draw is cut to its low 8 bits.
    for (auto& b : v) b = static_cast<std::uint8_t>(Rng()());
    return v;
}

}  // namespace pktest
