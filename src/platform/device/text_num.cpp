/*
 * Strict parsing of numbers written as text in device files. Hex digits collect into a 32-bit
 * value, and ParseHex16 narrows that value after a four-digit limit. Decimal digits collect in 64
 * bits so that the range check sees the true value.
 */
#include "platform/device/text_num.h"

#include "platform/text.h"

namespace kv::plat::dev {

bool ParseHexN(const std::string& v, size_t maxDigits, uint32_t* out) {
    // Eight hex digits fill 32 bits exactly, so x cannot overflow whatever maxDigits says; for
    // example "1A2B" gives 1*4096 + 10*256 + 2*16 + 11 = 6699.
    if (v.empty() || v.size() > maxDigits || v.size() > 8) return false;
    uint32_t x = 0;
    for (char c : v) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        x = x * 16 + static_cast<uint32_t>(d);
    }
    *out = x;
    return true;
}

bool ParseHex16(const std::string& v, uint16_t* out) {
    uint32_t x = 0;
    if (!ParseHexN(v, 4, &x)) return false;
    *out = static_cast<uint16_t>(x);
    return true;
}

bool ParseDecN(const std::string& v, uint32_t max, uint32_t* out) {
    if (v.empty() || v.size() > 10) return false;
    // Ten digits reach at most 9999999999, which is too big for uint32_t but fits uint64_t, so
    // "4294967296" is still refused by the max check rather than wrapping.
    uint64_t x = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        x = x * 10 + static_cast<uint64_t>(c - '0');
    }
    if (x > max) return false;
    *out = static_cast<uint32_t>(x);
    return true;
}

std::string LowerHex(const std::string& bytes) { return HexEncode(bytes); }

std::string AsciiLower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace kv::plat::dev
