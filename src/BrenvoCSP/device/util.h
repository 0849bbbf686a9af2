// Small helpers of the device layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The names of a multi-string of len bytes (names separated by NUL, ended
// by an empty name or the end of the bytes).
std::vector<std::string> SplitMultiString(const char* bytes, std::size_t len);

// Copies a fixed text field that need not be NUL-terminated into
// out (fieldLen + 1 bytes), NUL-terminated.
void CopyFixedText(char* out, const char* field, std::size_t fieldLen);
// Copies text into out of outSize bytes, cut to fit, NUL-terminated.
void CopyText(char* out, std::size_t outSize, const std::string& text);
// Cuts UTF-8 text to at most maxBytes without splitting a character.
std::string TruncateUtf8(const std::string& text, std::size_t maxBytes);

// The default user ID of GM/T 0009, "1234567812345678".
extern const std::uint8_t kSm2DefaultId[16];

// Wipes a byte vector's contents and releases them.
void WipeBytes(std::vector<std::uint8_t>& v);
