// The user's interface language as a Windows-style language id, from the
// locale variables in their order of precedence (LC_ALL, LC_MESSAGES,
// LANG; the first that is set and not empty): zh_TW 1028, zh_CN and zh_SG
// 2052, zh_HK 3076, anything else 1033.
#pragma once

#include <cstdint>

namespace kv::plat {

std::uint32_t UserUiLanguage();
// The id of one locale name such as "zh_TW.UTF-8" (null or empty: 1033).
std::uint32_t LanguageIdOfLocale(const char* locale);

}  // namespace kv::plat
