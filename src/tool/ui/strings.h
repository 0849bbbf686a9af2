// The tool's string table (identifiers 202..293) in simplified Chinese
// (2052), traditional Chinese (1028) and English (1033), compiled in as
// UTF-8, with the process-wide current language and the few text templates
// the tool formats with one argument.
#pragma once

#include <cstdint>
#include <string>

namespace kv::tool::ui {

// The tray menu's language choices: 0 none chosen (the user's language),
// 1 simplified Chinese, 2 traditional Chinese, 9 English.
inline constexpr int kLangDefault = 0;
inline constexpr int kLangSimplified = 1;
inline constexpr int kLangTraditional = 2;
inline constexpr int kLangEnglish = 9;

// The fixed texts of the language items of the tray menu.
inline constexpr const char* kMenuSimplified = "简体中文";
inline constexpr const char* kMenuTraditional = "繁體中文";
inline constexpr const char* kMenuEnglish = "English";

// Sets the current language (0, 1, 2 or 9; anything else counts as 0).
void SetCurrentLanguage(int choice);
int CurrentLanguage();
// The language id in use: the choice's id, or for 0 the user's language at
// start (3076 counts as 1028; anything but 2052 and 1028 as 1033).
std::uint32_t EffectiveLanguageId();
// The user's language id as read at start (tests may set it).
void SetUserLanguageId(std::uint32_t id);

// A text of the table in the current language (empty for an unknown id).
std::string LoadText(int id);
std::string LoadText(int id, std::uint32_t languageId);

// Formats a template with one argument. The template may hold exactly one
// conversion among %d, %s, %#x and %08x (and "%%"); the argument is used as
// the conversion says (a number for %d and the hex forms, the text for %s).
// A template with another or a second conversion is returned without its
// conversions replaced, so no text can ever be read as a format.
std::string FormatOne(const std::string& templ, std::int64_t number);
std::string FormatOne(const std::string& templ, const std::string& text);
// A text of the table formatted with a count: in English the singular form
// where the text has one and n is 1 ("1 time left").
std::string LoadCountText(int id, std::int64_t n);
// Formats a template with exactly two conversions, both %d (a, then b); any
// other template is returned unchanged.
std::string FormatTwo(const std::string& templ, std::int64_t a, std::int64_t b);

// A button's text with its mnemonic (Alt + the letter presses it): in
// English the letter underlined in place ("&Refresh"), in Chinese after
// the text in brackets, as desktops show it ("刷新(&R)"). Texts without a
// mnemonic letter come back as LoadText gives them.
std::string ButtonText(int id);
// The text a button shows without its mnemonic mark.
std::string WithoutMnemonic(const std::string& text);

// The tool's version text ("%d.%d.%d.%d" of the build's project version).
std::string ToolVersion();

// The font family list for the tree and the label edit.
const char* const* TreeFontFamilies();

}  // namespace kv::tool::ui
