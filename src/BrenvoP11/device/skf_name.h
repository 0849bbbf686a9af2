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

// The object-id part of an extended name: NUL, length byte and identifier
// (none when empty), NUL, "OneApp", NUL.
inline std::string SkfIdPart(const std::uint8_t* id, std::size_t idLen) {
    std::string s(1, '\0');
    if (idLen != 0) {
        s += static_cast<char>(idLen);
        s.append(reinterpret_cast<const char*>(id), idLen);
    }
    s += '\0';
    s += "OneApp";
    s += '\0';
    return s;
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
