// The check of data that is to be shown on a token's display before it is
// signed as raw data: an XML message whose root element "T" holds an element
// "D", whose children are the items shown, one per line.
#pragma once

#include <cstdint>

// The message form's results.
inline constexpr std::uint32_t kDisplayOk = 0;
inline constexpr std::uint32_t kDisplayNotMessage = 1;
inline constexpr std::uint32_t kDisplayItemEmpty = 0x10000001u;
inline constexpr std::uint32_t kDisplayItemTooLong = 0x10000003u;

// Largest text the check reads, in UTF-16 units with its terminating NUL.
inline constexpr std::uint32_t kDisplayMaxUnits = 0x20000;
// Longest item, in UTF-16 units.
inline constexpr std::uint32_t kDisplayMaxItem = 255;

// data: UTF-8. 0 for a message whose items all have 1 to 255 UTF-16 units;
// 1 when it is no such message (invalid UTF-8, a NUL, more than 131071
// units, not well-formed, a document type declaration, "T" or "D"
// missing); 0x10000001 for an item without text; 0x10000003 for an item
// that is too long. "T" and "D" are matched by base name without regard to
// case or prefix; every child node of "D" is an item (white space between
// elements too), an item's text being the text of its descendants.
std::uint32_t CspCheckDisplayXml(const std::uint8_t* data, std::uint32_t len);
