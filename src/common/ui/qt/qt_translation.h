// Qt's own texts (the file dialog, the edit fields' context menu, standard
// buttons) in the language of the program's texts.
#pragma once

#include <cstdint>

namespace kv::ui {

// Installs Qt's translation for a language id (2052 simplified Chinese,
// 1028 and 3076 traditional Chinese; anything else English, which needs
// none) in place of an earlier one, and makes that language the default
// locale. False when the translation is not found (Debian:
// qt6-translations-l10n); Qt's texts then stay English.
bool UseQtTranslation(std::uint32_t languageId);

}  // namespace kv::ui
