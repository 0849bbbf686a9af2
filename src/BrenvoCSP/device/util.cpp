/*
 * Helpers for the device layer's byte handling: splitting SKF multi-strings into names, copying
 * fixed or sized text with a NUL, cutting UTF-8 on character boundaries, and wiping byte vectors.
 */
#include "BrenvoCSP/device/util.h"

#include <cstring>

#include "common/crypto/soft_error.h"

const std::uint8_t kSm2DefaultId[16] = {'1', '2', '3', '4', '5', '6', '7', '8',
                                        '1', '2', '3', '4', '5', '6', '7', '8'};

// Stops at an empty name or at len; a last name without a NUL runs to len. Example: "A\0BC\0\0"
// with len 6 gives "A" and "BC".
std::vector<std::string> SplitMultiString(const char* bytes, std::size_t len) {
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < len && bytes[pos] != 0) {
        const void* nul = std::memchr(bytes + pos, 0, len - pos);
        const std::size_t end =
            nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : len;
        names.emplace_back(bytes + pos, end - pos);
        pos = end + 1;
    }
    return names;
}

// out needs fieldLen + 1 bytes, because a field with no NUL is copied whole.
void CopyFixedText(char* out, const char* field, std::size_t fieldLen) {
    std::size_t n = 0;
    while (n < fieldLen && field[n] != 0) ++n;
    std::memcpy(out, field, n);
    out[n] = 0;
}

void CopyText(char* out, std::size_t outSize, const std::string& text) {
    if (!out || outSize == 0) return;
    const std::string cut = TruncateUtf8(text, outSize - 1);
    std::memcpy(out, cut.data(), cut.size());
    out[cut.size()] = 0;
}

// Example: "aé" is the bytes 61 C3 A9. With maxBytes 2, text[2] is the continuation byte A9, so n
// steps back to 1 and the result is "a".
std::string TruncateUtf8(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t n = maxBytes;
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

void WipeBytes(std::vector<std::uint8_t>& v) {
    if (!v.empty()) soft_wipe(v.data(), v.size());
    v.clear();
}
