// An SKF object name in a zero-filled block of its own.
//
// Extended names carry the object id and the private/modifiable digits behind
// the label's NUL, and the SKF library reads past the NUL to find them (it
// cannot know how much room a caller gave): whatever follows a name decides
// whether it is read as extended. Every name handed to the SKF library goes
// through this buffer, so that what follows is exactly the name's own
// extension and zeros (256 bytes, aligned on 256, inside one page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// Identifiers in object names. A name carries its identifier as printable
// text of at most 30 characters without '@' (the listing's separator). Any
// other identifier (a binary key hash, a DER object identifier), and text
// that starts as this library's own forms do, travels in the form "~B|" and
// its bytes in base64url without padding: at most 20 bytes fit. The form
// "~S|" (same encoding) carries a container identifier that the container's
// signing pair answers as it stands, without "#1" (SigningPairId). A name
// reads back as bytes only when it is exactly what this library writes for
// them: every other text, such as another program's "~abc", is the
// identifier as it stands.
inline constexpr std::size_t kNameIdMax = 30;
// The text a name carries for an identifier (longer than kNameIdMax when it
// does not fit a name); signingPair: the "~S|" form.
std::string IdToName(const std::uint8_t* id, std::size_t idLen, bool signingPair = false);
// The identifier a name's text stands for; *signingPair (when given) tells
// whether it came in the "~S|" form.
std::string IdFromName(const std::string& text, bool* signingPair = nullptr);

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
inline std::string SkfIdPart(const std::uint8_t* id, std::size_t idLen, bool signingPair = false) {
    return SkfNamePart(IdToName(id, idLen, signingPair));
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
