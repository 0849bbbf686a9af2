/*
 * Reads and rewrites INI-style text held as one string, split into lines and sorted into section
 * headers and key lines by the helpers below. Each lookup scans the whole text again, stops at the
 * first header after the first matching section, and returns the first matching key. A write
 * rebuilds every line, replacing, dropping or inserting the key, keeps the file's line ending, and
 * swaps the result in with ReplaceFileAtomic. Profile keeps one loaded snapshot and wipes it on
 * destruction; the free functions load the file again on every call.
 */
#include "platform/profile.h"

#include <sys/stat.h>

#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/memory.h"
#include "platform/text.h"

namespace kv::plat {
namespace {

// Read cap passed to both readers: 4 << 20 = 4194304 bytes.
constexpr size_t kMaxProfileBytes = 4u << 20;

// Strips only blanks, tabs and '\r', so " a\r" gives "a"; a line of only these gives an empty
// view.
std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
    return s.substr(b, e - b);
}

// A final '\n' adds no empty line ("a\nb\n" gives "a","b"), but "a\n\nb" keeps the empty middle
// line; empty text gives no lines.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));  // a trailing '\r' is trimmed later
        pos = nl + 1;
    }
    return lines;
}

// A section header gives its trimmed name.
bool SectionName(std::string_view line, std::string_view& name) {
    std::string_view t = Trim(line);
    if (t.empty() || t[0] != '[') return false;
    size_t close = t.find(']');
    // Without ']' the rest of the line is the name ("[ab" gives "ab"); anything after ']' is
    // ignored.
    name = Trim(close == std::string_view::npos ? t.substr(1) : t.substr(1, close - 1));
    return true;
}

// A key line gives its trimmed key and value.
bool KeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
    std::string_view t = Trim(line);
    if (t.empty() || t[0] == ';') return false;
    // Splits at the first '=', so "k=a=b" gives key "k" and value "a=b"; "=x" gives an empty key.
    size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    key = Trim(t.substr(0, eq));
    value = Trim(t.substr(eq + 1));
    return true;
}

std::string_view Unquote(std::string_view v) {
    // Needs at least two characters, so a lone '"' is kept; "'a\"" is not unquoted because the
    // ends differ.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

bool LoadText(const std::string& path, std::optional<uint32_t> requiredOwner, std::string& text) {
    // With an owner, ReadTrustedFile applies the ownership and mode rules; without one the file is
    // read as it is.
    if (requiredOwner) return ReadTrustedFile(path, *requiredOwner, text, kMaxProfileBytes);
    return ReadWholeFile(path, text, kMaxProfileBytes);
}

bool HasLineBreak(std::string_view s) {
    // Any of these would split the written value or name into another line, or cut it short, so
    // Modify refuses them.
    return s.find('\n') != std::string_view::npos || s.find('\r') != std::string_view::npos ||
           s.find('\0') != std::string_view::npos;
}

// Rewrites the profile: value set (or key deleted when value is null).
bool Modify(const std::string& path, std::string_view section, std::string_view key,
            const std::string_view* value, std::optional<uint32_t> requiredOwner) {
    std::string_view tsec = Trim(section), tkey = Trim(key);
    // Names and values that would change the file's structure are refused.
    if (tsec.empty() || tkey.empty() || HasLineBreak(section) || HasLineBreak(key) ||
        tsec.find(']') != std::string_view::npos || tkey.find('=') != std::string_view::npos ||
        tkey[0] == '[' || tkey[0] == ';' || (value && HasLineBreak(*value)))
        return false;

    std::string text;
    uint32_t mode = 0600;
    struct stat st {};
    bool exists = lstat(path.c_str(), &st) == 0;
    // Deleting from a missing file counts as success and creates nothing.
    if (!exists && !value) return true;  // nothing to delete
    if (exists) {
        if (!LoadText(path, requiredOwner, text)) return false;
        mode = st.st_mode & 0777;
    }
    // One "\r\n" anywhere makes every output line end in "\r\n"; the rebuilt file always ends with
    // a line break, even when the old one did not.
    const std::string eol = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    std::vector<std::string_view> lines = SplitLines(text);

    std::vector<std::string> out;
    out.reserve(lines.size() + 3);
    bool inTarget = false, sectionSeen = false, done = false;
    size_t insertAt = 0;  // index in out after the target section's last non-blank line
    const std::string newLine =
        value ? std::string(tkey) + "=" + std::string(*value) : std::string();
    for (std::string_view raw : lines) {
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::string_view name, k, v;
        if (SectionName(line, name)) {
            // Only the first matching section is the target; later sections with the same name are
            // copied unchanged, matching what Find reads.
            inTarget = !sectionSeen && AsciiEqualNoCase(name, tsec);
            if (inTarget) {
                sectionSeen = true;
                out.emplace_back(line);
                insertAt = out.size();
                continue;
            }
        } else if (inTarget && KeyValue(line, k, v) && AsciiEqualNoCase(k, tkey)) {
            // The first occurrence is replaced where it stands; later occurrences are dropped, so
            // after a write the key appears once in the section.
            if (value && !done) {
                out.push_back(newLine);
                insertAt = out.size();
                done = true;
            }
            continue;  // replaced, or deleted (also any repeated occurrence)
        }
        out.emplace_back(line);
        // insertAt stays after the last non-blank line, so in "[s]\na=1\n\n[t]" a new key b lands
        // after a=1 and before the blank line.
        if (inTarget && !Trim(line).empty()) insertAt = out.size();
    }
    if (value && !done) {
        if (sectionSeen) {
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(insertAt), newLine);
        } else {
            // A missing section is appended at the end, with the trimmed name the caller gave.
            std::string header(1, '[');
            header.append(tsec);
            header.push_back(']');
            out.push_back(std::move(header));
            out.push_back(newLine);
        }
    }
    std::string result;
    for (const std::string& l : out) {
        result += l;
        result += eol;
    }
    return ReplaceFileAtomic(path, result, mode);
}

}  // namespace

int32_t ParseProfileInt(std::string_view value) {
    size_t i = 0;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    bool neg = false;
    if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
        neg = value[i] == '-';
        ++i;
    }
    // Unsigned arithmetic makes overflow wrap: "4294967297" gives 1, and "-5" gives 0 - 5 =
    // 4294967291, which converts to -5.
    uint32_t acc = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
        acc = acc * 10u + static_cast<uint32_t>(value[i] - '0');
        ++i;
    }
    if (neg) acc = 0u - acc;
    return static_cast<int32_t>(acc);
}

Profile Profile::Load(const std::string& path, std::optional<uint32_t> requiredOwner) {
    Profile p;
    p.loaded_ = LoadText(path, requiredOwner, p.text_);
    // A failed read may leave part of the text, so it is cleared; the getters then return their
    // defaults.
    if (!p.loaded_) p.text_.clear();
    return p;
}

Profile::~Profile() {
    // Growing to the capacity zero-fills the unused tail as well.
    text_.resize(text_.capacity());
    SecureWipe(text_.data(), text_.size());
}

Profile Profile::Parse(std::string_view text) {
    Profile p;
    p.text_.assign(text.data(), text.size());
    p.loaded_ = true;
    return p;
}

bool Profile::Find(std::string_view section, std::string_view key, std::string& value) const {
    std::string_view tsec = Trim(section), tkey = Trim(key);
    bool inTarget = false, sectionSeen = false;
    for (std::string_view line : SplitLines(text_)) {
        std::string_view name, k, v;
        if (SectionName(line, name)) {
            // A header after the target section ends the search, so keys in later sections of the
            // same name are never seen.
            if (sectionSeen) return false;  // only the first matching section counts
            inTarget = AsciiEqualNoCase(name, tsec);
            sectionSeen = inTarget;
        } else if (inTarget && KeyValue(line, k, v) && AsciiEqualNoCase(k, tkey)) {
            // '\r' at a line end needs no removal here because Trim already drops it.
            value.assign(Unquote(v));
            return true;
        }
    }
    return false;
}

int32_t Profile::GetInt(std::string_view section, std::string_view key,
                        int32_t defaultValue) const {
    std::string v;
    // An empty value, or a quoted empty one such as "", gives the default and not 0.
    if (!Find(section, key, v) || v.empty()) return defaultValue;
    return ParseProfileInt(v);
}

std::string Profile::GetString(std::string_view section, std::string_view key,
                               std::string_view defaultValue) const {
    std::string v;
    if (!Find(section, key, v)) return std::string(defaultValue);
    return v;
}

bool Profile::HasKey(std::string_view section, std::string_view key) const {
    std::string v;
    const bool found = Find(section, key, v);
    SecureWipe(v.data(), v.size());  // the value may be a key or a PIN
    return found;
}

int32_t ProfileGetInt(const std::string& path, std::string_view section, std::string_view key,
                      int32_t defaultValue, std::optional<uint32_t> requiredOwner) {
    // Each call reads and parses the file again; callers that read several keys can use one
    // Profile::Load instead.
    return Profile::Load(path, requiredOwner).GetInt(section, key, defaultValue);
}

std::string ProfileGetString(const std::string& path, std::string_view section,
                             std::string_view key, std::string_view defaultValue,
                             std::optional<uint32_t> requiredOwner) {
    return Profile::Load(path, requiredOwner).GetString(section, key, defaultValue);
}

bool ProfileHasKey(const std::string& path, std::string_view section, std::string_view key,
                   std::optional<uint32_t> requiredOwner) {
    return Profile::Load(path, requiredOwner).HasKey(section, key);
}

bool ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value, std::optional<uint32_t> requiredOwner) {
    return Modify(path, section, key, &value, requiredOwner);
}

bool ProfileDeleteKey(const std::string& path, std::string_view section, std::string_view key,
                      std::optional<uint32_t> requiredOwner) {
    return Modify(path, section, key, nullptr, requiredOwner);
}

}  // namespace kv::plat
