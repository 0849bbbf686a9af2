/*
 * Turns bytes into hexadecimal text, turns UTF-16 units into UTF-8, and compares ASCII text while
 * ignoring case. The string form of hex encoding sizes its result first and then lets HexEncodeTo
 * fill it in place. Utf16ToUtf8 joins surrogate pairs into code points and passes every code point
 * to AppendUtf8, which replaces any value it cannot encode.
 */
#include "platform/text.h"

namespace kv::plat {

void HexEncodeTo(const void* data, std::size_t len, char* out, HexCase c) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < len; ++i) {
        // The high nibble comes first, so byte 0x3C gives '3' and then 'c'. HexDigit masks to the
        // low four bits, so passing the whole byte yields the low digit.
        out[2 * i] = HexDigit(p[i] >> 4, c);
        out[2 * i + 1] = HexDigit(p[i], c);
    }
}

std::string HexEncode(const void* data, std::size_t len, HexCase c) {
    std::string out(2 * len, '\0');
    // Skipping the call when len is 0 means data is never read, so a null pointer with zero length
    // gives "".
    if (len != 0) HexEncodeTo(data, len, out.data(), c);
    return out;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
    // The replacement happens before the length is chosen, so every rejected value takes the
    // three-byte branch and comes out as EF BF BD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string Utf16ToUtf8(const char16_t* units, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t cp = units[i];
        // A high surrogate at the end, or one not followed by a low surrogate, is passed on alone,
        // as is a lone low surrogate, and AppendUtf8 turns each of these into U+FFFD.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Worked example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The ++i
            // then skips the low unit.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

std::string Utf16ToUtf8(const char16_t* text) {
    if (text == nullptr) return {};
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    return Utf16ToUtf8(text, n);
}

bool AsciiEqualNoCase(std::string_view a, std::string_view b) {
    // The sizes must match first, because the prefix test alone would also accept an a that is
    // longer than b.
    return a.size() == b.size() && AsciiStartsWithNoCase(a, b);
}

bool AsciiStartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (AsciiLowerChar(s[i]) != AsciiLowerChar(prefix[i])) return false;
    return true;
}

}  // namespace kv::plat
