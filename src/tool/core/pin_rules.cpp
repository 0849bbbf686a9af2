/*
 * Checks a proposed new user PIN against the change rules and tells whether a PIN is weak; the two
 * functions share no state.
 */
#include "tool/core/pin_rules.h"

#include <cstring>

namespace kv::tool {

bool IsWeakPin(const char* pin, std::size_t n) {
    if (pin == nullptr || n == 0) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(pin);
    // A single character passes the "same" test and counts as weak, and the unsigned char casts
    // make a step from 0xFF to 0x00 count as ascending.
    bool same = true, up = true, down = true, alternating = n >= 2;
    for (std::size_t i = 1; i < n; ++i) {
        same = same && p[i] == p[0];
        up = up && p[i] == static_cast<unsigned char>(p[i - 1] + 1);
        down = down && p[i] == static_cast<unsigned char>(p[i - 1] - 1);
        alternating = alternating && p[i] == p[i % 2];
    }
    return same || up || down || alternating;
}

int RefuseNewPin(const char* oldPin, std::size_t oldLength, const char* newPin,
                 std::size_t newLength, const char* confirm, std::size_t confirmLength) {
    // The rules run in this order, so a differing confirmation hides every other refusal; no
    // length rule is applied here.
    if (confirmLength != newLength || std::memcmp(confirm, newPin, newLength) != 0) return 240;
    for (std::size_t i = 0; i < newLength; ++i) {
        const char c = newPin[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return 242;
    }
    if (oldLength == newLength && std::memcmp(oldPin, newPin, newLength) == 0) return 241;
    return 0;
}

}  // namespace kv::tool
