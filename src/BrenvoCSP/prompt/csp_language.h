// The provider's message tables in simplified Chinese, traditional Chinese
// and English; one table per process, chosen at first use from the user's
// language (1028 traditional, 2052 simplified, else English).
#pragma once

#include <cstdint>

inline constexpr int kCspTextCount = 21;

// Text index (0..20) of the process's table, UTF-8.
const char* CspText(int index);
// The text of index with a count argument n: in English the singular form
// where the text counts tries and n is 1, else CspText(index).
const char* CspCountText(int index, std::uint32_t n);
// The table of a language id (tests).
const char* const* CspTableFor(std::uint32_t languageId);
// The language id the process's table was chosen from.
std::uint32_t CspLanguageId();
