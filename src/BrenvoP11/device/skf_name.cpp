#include "device/skf_name.h"

namespace {

constexpr char kMark = '~';
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

bool PlainText(const std::uint8_t* id, std::size_t n) {
    if (n == 0) return true;
    if (id[0] == static_cast<std::uint8_t>(kMark) || n > kNameIdMax) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E || id[i] == '@') return false;
    return true;
}

}  // namespace

std::string IdToName(const std::uint8_t* id, std::size_t idLen) {
    if (PlainText(id, idLen)) return std::string(reinterpret_cast<const char*>(id), idLen);
    std::string s(1, kMark);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < idLen; ++i) {
        acc = (acc << 8) | id[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            s += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) s += kAlphabet[(acc << (6 - bits)) & 63];
    return s;
}

std::string IdFromName(const std::string& text) {
    if (text.size() < 2 || text[0] != kMark || (text.size() - 1) % 4 == 1) return text;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const int d = Digit(text[i]);
        if (d < 0) return text;
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Only what this library writes reads back as bytes.
    if (IdToName(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()) != text)
        return text;
    return out;
}
