// The rules a new user PIN must pass in the PIN change, in the order the
// dialog applies them, and the weak-PIN rule it asks about.
#pragma once

#include <cstddef>

namespace kv::tool {

inline constexpr std::size_t kPinMinLength = 6;
inline constexpr std::size_t kPinMaxLength = 16;
inline constexpr std::size_t kDevKeyLength = 16;

// Weak: all characters equal; an ascending or a descending run (each the
// previous one plus or minus 1); or two characters alternating.
bool IsWeakPin(const char* pin, std::size_t length);

// The first refusal of a new PIN, as a string identifier: 240 the
// confirmation differs, 242 a character other than 0-9, A-Z, a-z, 241 the
// same as the old PIN; 0 when none applies (the weak rule comes after).
int RefuseNewPin(const char* oldPin, std::size_t oldLength, const char* newPin,
                 std::size_t newLength, const char* confirm, std::size_t confirmLength);

}  // namespace kv::tool
