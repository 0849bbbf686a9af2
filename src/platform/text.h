// Small text routines that every layer uses: hexadecimal, UTF-16 to UTF-8,
// and ASCII comparisons that ignore case whatever the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::plat {

// ---- Hexadecimal ------------------------------------------------------------

enum class HexCase { Lower, Upper };

// The digit of a value from 0 to 15.
inline char HexDigit(unsigned v, HexCase c = HexCase::Lower) {
    return (c == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[v & 15];
}
// Appends the two digits of one byte.
inline void AppendHexByte(std::string& out, std::uint8_t b, HexCase c = HexCase::Lower) {
    out += HexDigit(b >> 4, c);
    out += HexDigit(b, c);
}
// Two digits a byte: 2 x len characters written at out, no terminating NUL.
void HexEncodeTo(const void* data, std::size_t len, char* out, HexCase c = HexCase::Lower);
// The same as a string.
std::string HexEncode(const void* data, std::size_t len, HexCase c = HexCase::Lower);
inline std::string HexEncode(std::string_view bytes, HexCase c = HexCase::Lower) {
    return HexEncode(bytes.data(), bytes.size(), c);
}

// ---- UTF-16 to UTF-8 ---------------------------------------------------------

// Appends the UTF-8 form of one code point; a surrogate or a value past
// U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string& out, std::uint32_t cp);
// UTF-8 of n UTF-16 units: a surrogate pair is one character, a lone
// surrogate U+FFFD.
std::string Utf16ToUtf8(const char16_t* units, std::size_t n);
// The same up to the first zero unit (nullptr gives "").
std::string Utf16ToUtf8(const char16_t* text);

// ---- ASCII case ---------------------------------------------------------------

inline char AsciiLowerChar(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
// Equal when ASCII capitals are taken as small letters; other bytes compare
// as they are.
bool AsciiEqualNoCase(std::string_view a, std::string_view b);
// s begins with prefix, in that sense.
bool AsciiStartsWithNoCase(std::string_view s, std::string_view prefix);

}  // namespace kv::plat
