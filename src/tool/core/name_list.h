// Reading the SKF name lists (multi-strings) and showing token texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::tool {

// One SKF enumeration call: (buffer or null, in/out size) -> SAR code.
using EnumCall = std::function<std::uint32_t(char* buffer, std::uint32_t* size)>;

// Asks for the size, allocates it and fetches the list. The list is parsed
// within the length the second call returned; a name longer than maxName
// bytes is logged and skipped (never cut, never run into the next). A second
// call that needs more room than the first announced fails with its code
// (SAR_BUFFER_TOO_SMALL when it claims success with a larger length).
// what names the list in the log ("Container", ...).
std::uint32_t FetchNameList(const EnumCall& call, std::size_t maxName, const char* what,
                            std::vector<std::string>& names);

// Splits a multi-string of len bytes into names (the rules above).
void ParseNameList(const char* list, std::size_t len, std::size_t maxName, const char* what,
                   std::vector<std::string>& names);

// A name handed to the SKF library: terminated and followed by zero bytes.
// The library looks behind the first NUL for the fields of an extended
// object name, so a plain name must not end where its buffer ends.
class SkfName {
public:
    explicit SkfName(const std::string& name) : buf_(name.begin(), name.end()) {
        buf_.resize(name.size() + kSlack, '\0');
    }
    char* get() { return buf_.data(); }

private:
    static constexpr std::size_t kSlack = 64;
    std::vector<char> buf_;
};

// The text of len bytes (up to the first NUL) as valid UTF-8: every byte
// that is not part of a well-formed sequence becomes U+FFFD.
std::string ShowableText(const char* bytes, std::size_t len);

}  // namespace kv::tool
