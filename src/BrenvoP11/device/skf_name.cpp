/*
 * Translates between an identifier's bytes and the text an SKF object name carries for it. Short
 * printable text without '@' passes through unchanged. Any other identifier gets a three-character
 * form mark followed by its bytes in base64url without padding. Reading a name back decodes it
 * only when encoding the result again gives exactly the same text, so any other text comes back as
 * the identifier it already is.
 */
#include "device/skf_name.h"

namespace {

// The forms this library writes: a mark no text name of another writer is
// likely to begin with, then the encoded bytes.
constexpr char kBinaryForm[] = "~B|";
constexpr char kSigningForm[] = "~S|";
constexpr std::size_t kFormLen = 3;
// Index order is the base64url alphabet: a character's position is its six-bit value, and Digit
// below gives the same mapping in reverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns -1 for any character outside kAlphabet; IdFromName then gives the text back unchanged.
int Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Input shorter than the three-character mark is never a form.
bool StartsAsForm(const std::uint8_t* p, std::size_t n) {
    if (n < kFormLen) return false;
    const std::string head(reinterpret_cast<const char*>(p), kFormLen);
    return head == kBinaryForm || head == kSigningForm;
}

// An empty identifier counts as plain and becomes an empty name. Text that begins with a form mark
// is encoded, so it cannot be mistaken for encoded bytes when read back.
bool PlainText(const std::uint8_t* id, std::size_t n) {
    if (n == 0) return true;
    if (n > kNameIdMax || StartsAsForm(id, n)) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (id[i] < 0x20 || id[i] > 0x7E || id[i] == '@') return false;
    return true;
}

}  // namespace

// A signing-pair identifier is always encoded, even when it is plain text. Example: bytes 01 02.
// The first byte yields 'A' and leaves 2 bits; the second yields 'Q' (0x102>>4 & 63 = 16) and
// leaves 4 bits; the tail gives (0x102<<2)&63 = 8, 'I'. The result is "~B|AQI".
std::string IdToName(const std::uint8_t* id, std::size_t idLen, bool signingPair) {
    if (!signingPair && PlainText(id, idLen))
        return std::string(reinterpret_cast<const char*>(id), idLen);
    std::string s = signingPair ? kSigningForm : kBinaryForm;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < idLen; ++i) {
        acc = (acc << 8) | id[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            s += kAlphabet[(acc >> bits) & 63];
        }
    }
    // Leftover bits are padded with zeros on the right, so n bytes give ceil(8n/6) characters.
    if (bits > 0) s += kAlphabet[(acc << (6 - bits)) & 63];
    return s;
}

std::string IdFromName(const std::string& text, bool* signingPair) {
    if (signingPair != nullptr) *signingPair = false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    // A remainder of 1 is refused because one trailing character holds only 6 bits, never a whole
    // byte, so this encoder never produces it.
    if (!StartsAsForm(p, text.size()) || (text.size() - kFormLen) % 4 == 1) return text;
    const bool signing = text.compare(0, kFormLen, kSigningForm) == 0;
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    // Each 6-bit digit is added to the accumulator and a byte is emitted once 8 bits are gathered.
    // Bits left over at the end are dropped here and then checked by the round trip.
    for (std::size_t i = kFormLen; i < text.size(); ++i) {
        const int d = Digit(text[i]);
        if (d < 0) return text;
        acc = (acc << 6) | static_cast<std::uint32_t>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // Only what this library writes reads back as bytes.
    if (IdToName(reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), signing) != text)
        return text;
    // The flag is set only after the round trip succeeds; every earlier return leaves the false
    // written on entry.
    if (signingPair != nullptr) *signingPair = signing;
    return out;
}
