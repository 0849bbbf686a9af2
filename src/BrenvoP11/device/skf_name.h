// An SKF object name kept within one memory page.
//
// Extended names carry the object id and the private/modifiable digits behind
// the label's NUL. The SKF library reads those bytes only up to the end of
// the memory page that holds the NUL (it cannot know how much room a caller
// gave), so a name built on the heap that happened to cross a page boundary
// lost its tail: a file was made without its digits (not modifiable, public)
// or without its id, depending on where the allocator put the string. Every
// name handed to the SKF library goes through this buffer instead: 256 bytes
// aligned on 256 never cross a page boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Identifiers in object names. A name carries its identifier as printable
// text of at most 30 characters without '@' (the listing's separator). An
// identifier that is no such text (a binary key hash, a DER object
// identifier), or text that starts with the mark '~', travels as '~' and its
// bytes in base64url without padding: at most 21 bytes fit.
inline constexpr std::size_t kNameIdMax = 30;
// The text a name carries for an identifier (longer than kNameIdMax when it
// does not fit a name).
std::string IdToName(const std::uint8_t* id, std::size_t idLen);
// The identifier a name's text stands for (the text itself unless it is a
// mark and whole base64url).
std::string IdFromName(const std::string& text);

// The object-id part of an extended name for the name text of an identifier
// (as a listing gives it): NUL, length byte and text (none when empty), NUL,
// "OneApp", NUL.
inline std::string SkfNamePart(const std::string& text) {
    std::string s(1, '\0');
    if (!text.empty()) {
        s += static_cast<char>(text.size());
        s += text;
    }
    s += '\0';
    s += "OneApp";
    s += '\0';
    return s;
}
// The same for an identifier's bytes.
inline std::string SkfIdPart(const std::uint8_t* id, std::size_t idLen) {
    return SkfNamePart(IdToName(id, idLen));
}

class SkfName {
public:
    static constexpr std::size_t kRoom = 256;

    // Names are built by this library and bounded well below the room; a
    // longer one is cut (its last byte stays NUL) and then fails at the token.
    explicit SkfName(const std::string& name) {
        const std::size_t n = name.size() < kRoom - 1 ? name.size() : kRoom - 1;
        std::memcpy(_buf, name.data(), n);
        std::memset(_buf + n, 0, kRoom - n);
    }
    SkfName(const SkfName&) = delete;
    SkfName& operator=(const SkfName&) = delete;

    char* data() { return _buf; }

private:
    alignas(kRoom) char _buf[kRoom];
};
