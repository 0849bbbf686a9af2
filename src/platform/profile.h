// INI ("profile") files, read and written like the Windows profile functions.
//
// Reading:
//   - section and key names match without regard to ASCII case; blanks and
//     tabs around names and values are trimmed; "[ section ]" works;
//   - lines starting with ';' are comments; a line without '=' is ignored;
//   - the first matching section and, in it, the first matching key win;
//   - a value enclosed in a matching pair of '"' or '\'' loses the quotes;
//   - file, section or key missing (or the file refused, see requiredOwner):
//     the default is returned.
// Integers (ProfileGetInt), like GetPrivateProfileInt:
//   - key missing or its value empty: the default;
//   - otherwise leading blanks skipped, an optional '+' or '-', then decimal
//     digits up to the first non-digit ("12abc" -> 12, "0x10" -> 0,
//     "abc" -> 0, "-5" -> -5); overflow wraps modulo 2^32.
// Writing (ProfileWriteString): sets key=value in the section, creating the
//   file, the section (at the end) or the key (at the end of its section) as
//   needed; every other line is kept as it was. The file is replaced
//   atomically (mode of the existing file kept, 0600 for a new one).
//
// requiredOwner: when given, the file is used only if it is a regular file
// owned by that uid and not writable by group or others; otherwise it is
// treated as missing (read) or the write is refused (false).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv::plat {

int32_t ProfileGetInt(const std::string& path, std::string_view section, std::string_view key,
                      int32_t defaultValue, std::optional<uint32_t> requiredOwner = std::nullopt);

std::string ProfileGetString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view defaultValue,
                             std::optional<uint32_t> requiredOwner = std::nullopt);

// True when the key is present in the section (its value may be empty).
bool ProfileHasKey(const std::string& path, std::string_view section, std::string_view key,
                   std::optional<uint32_t> requiredOwner = std::nullopt);

bool ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value,
                        std::optional<uint32_t> requiredOwner = std::nullopt);

// Removes the key (all its occurrences in the first matching section).
bool ProfileDeleteKey(const std::string& path, std::string_view section, std::string_view key,
                      std::optional<uint32_t> requiredOwner = std::nullopt);

// A parsed profile for callers that read many keys from one snapshot.
class Profile {
public:
    Profile() = default;
    Profile(const Profile&) = default;
    Profile(Profile&&) = default;
    Profile& operator=(const Profile&) = default;
    Profile& operator=(Profile&&) = default;
    // The text may hold settings that are secret: it is wiped, not just freed.
    ~Profile();

    // Loads path; a missing or refused file gives an empty profile
    // (loaded() false), whose getters return the defaults.
    static Profile Load(const std::string& path,
                        std::optional<uint32_t> requiredOwner = std::nullopt);
    // Parses text already in memory.
    static Profile Parse(std::string_view text);

    bool loaded() const { return loaded_; }
    int32_t GetInt(std::string_view section, std::string_view key, int32_t defaultValue) const;
    std::string GetString(std::string_view section, std::string_view key,
                          std::string_view defaultValue) const;
    bool HasKey(std::string_view section, std::string_view key) const;

private:
    bool Find(std::string_view section, std::string_view key, std::string& value) const;
    std::string text_;
    bool loaded_ = false;
};

// The integer parsing rule above, on a raw value string.
int32_t ParseProfileInt(std::string_view value);

}  // namespace kv::plat
