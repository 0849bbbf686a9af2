// Numbers written as text in descriptor files, sysfs attributes, uevents and
// device paths: strict parsing, no sign, no blanks, bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kv::plat::dev {

// Hexadecimal digits only (either case), 1 to maxDigits (at most 8) of them.
bool ParseHexN(const std::string& v, size_t maxDigits, uint32_t* out);
// One to four hexadecimal digits.
bool ParseHex16(const std::string& v, uint16_t* out);
// Decimal digits only, 1 to 10 of them, value at most max.
bool ParseDecN(const std::string& v, uint32_t max, uint32_t* out);
// Two lower-case hexadecimal digits per byte (serial numbers in paths).
std::string LowerHex(const std::string& bytes);
// The text with ASCII capitals made small (paths compare without case);
// other bytes stay as they are, whatever the locale.
std::string AsciiLower(std::string s);

}  // namespace kv::plat::dev
