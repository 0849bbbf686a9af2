/*
 * Reads the provider's line-based request into a DialogRequest and builds the one-line answers the
 * helper writes back. ParseRequest first cuts the bytes into lines up to "end", then checks each
 * line with Fields, Number and Text, keeping one flag per line kind so that a repeated line fails.
 * A kind line must come before the lines that belong to it, and a device or app count must be
 * followed at once by exactly that many entry lines. The answer builders hex-encode secrets
 * through AppendHex, and WipeString overwrites the temporaries.
 */
#include "BrenvoCSP/dialog/request.h"

#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "BrenvoCSP/prompt/csp_language.h"
#include "common/xml_reader.h"
#include "platform/memory.h"

namespace kv::cspdlg {
namespace {

// Splits a line at single blanks.
std::vector<std::string> Fields(const std::string& line) {
    // Always yields at least one field, so f[0] is safe for callers; two blanks in a row give an
    // empty field, and an empty line gives one empty field.
    std::vector<std::string> f;
    std::size_t i = 0;
    for (;;) {
        const std::size_t j = line.find(' ', i);
        f.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return f;
}

// Parses digits in base 10 or 16 (either case) up to limit; an empty string, any other character,
// or a value above limit fails and leaves *out untouched.
bool Number(const std::string& s, int base, std::uint64_t limit, std::uint64_t* out) {
    if (s.empty() || s.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        // Checks before multiplying that v * base + d stays within limit. With limit 4096 and
        // "4097": at the last digit v is 409, d is 7, and (4096 - 7) / 10 is 408, so it fails;
        // "4096" gives 409 against 409 and passes.
        if (v > (limit - std::uint64_t(d)) / std::uint64_t(base)) return false;
        v = v * std::uint64_t(base) + std::uint64_t(d);
    }
    *out = v;
    return true;
}

bool Text(const std::string& hex, std::string* out, std::size_t maxBytes = kMaxFieldBytes) {
    // Rejects overlong hex before decoding; each decoded byte takes two hex digits, so 2 *
    // maxBytes is the most allowed. A decoded text that holds a NUL also fails.
    if (hex.size() > 2 * maxBytes) return false;
    return CspUnhex(hex, out) && out->find('\0') == std::string::npos;
}

// Appends the hex of a secret; the answer is reserved beforehand and every
// temporary copy is wiped, so that no copy of the secret stays behind.
void AppendHex(std::string& out, const char* p, std::size_t n) {
    // Both temporaries are wiped before they go out of scope; the caller's reserve keeps out from
    // reallocating and leaving an old copy behind.
    std::string plain(p, n);
    std::string hex = CspHex(plain);
    out += hex;
    WipeString(plain);
    WipeString(hex);
}

}  // namespace

bool ParseRequest(const char* data, std::size_t len, DialogRequest* out) {
    *out = DialogRequest();
    // The output is reset first, so on any failure the caller sees a default request and no partly
    // filled fields.
    if (data == nullptr || len > kMaxRequestBytes) return false;
    std::vector<std::string> lines;
    std::size_t i = 0;
    bool ended = false;
    while (i < len && !ended) {
        std::size_t j = i;
        while (j < len && data[j] != '\n') ++j;
        // A last line without its line feed fails the whole request, even if it reads "end".
        if (j == len) return false;  // every line ends in a line feed
        lines.emplace_back(data + i, j - i);
        ended = lines.back() == "end";
        i = j + 1;
    }
    // At least three lines are needed: the first line, one kind line and "end".
    if (!ended || lines.size() < 3 || lines[0] != kv::dlgproto::kFirstLine) return false;

    bool haveLang = false, haveOwner = false, haveKind = false, haveCaption = false,
         havePrompt = false, haveDisplay = false;
    std::size_t expected = 0;  // entries still to come
    // Runs over every line between the first and "end"; the "end" line itself is never checked as
    // a key.
    for (std::size_t n = 1; n + 1 < lines.size(); ++n) {
        const std::vector<std::string> f = Fields(lines[n]);
        const std::string& key = f[0];
        std::uint64_t v = 0;
        // While entries are owed, only entry lines are accepted, so they must follow their count
        // line directly.
        if (expected > 0) {
            if (key != "entry") return false;
            if (out->kind == RequestKind::Device) {
                kv::ui::DeviceEntry e;
                if (f.size() != 4 || !Text(f[1], &e.label) || !Text(f[2], &e.serial) ||
                    !Text(f[3], &e.certText))
                    return false;
                out->devices.push_back(std::move(e));
            } else {
                std::string name;
                if (f.size() != 2 || !Text(f[1], &name)) return false;
                out->apps.push_back(std::move(name));
            }
            --expected;
            continue;
        }
        // The language is a decimal number of at most 0xFFFF; it picks the message table below.
        if (key == "lang" && !haveLang && f.size() == 2 && Number(f[1], 10, 0xFFFF, &v)) {
            haveLang = true;
            out->lang = std::uint32_t(v);
        } else if (key == "owner" && !haveOwner && f.size() == 2 && f[1].rfind("0x", 0) == 0 &&
                   Number(f[1].substr(2), 16, ~std::uint64_t(0), &v)) {
            haveOwner = true;
            out->owner = v;
        } else if (haveKind && out->kind == RequestKind::Pin && key == "caption" && !haveCaption &&
                   f.size() == 2 && Text(f[1], &out->caption)) {
            haveCaption = true;
        } else if (haveKind && out->kind == RequestKind::Pin && key == "prompt" && !havePrompt &&
                   f.size() == 2 && Text(f[1], &out->text)) {
            havePrompt = true;
        } else if (!haveKind && key == "pin" && f.size() == 2 && Number(f[1], 10, 4096, &v) &&
                   v > 0) {
            haveKind = true;
            out->kind = RequestKind::Pin;
            out->pinMax = std::size_t(v);
        } else if (!haveKind && key == "message" && f.size() == 3 && Text(f[1], &out->caption) &&
                   Text(f[2], &out->text)) {
            haveKind = true;
            out->kind = RequestKind::Message;
        } else if (!haveKind && key == "confirm" && f.size() == 6 &&
                   Text(f[1], &out->confirm.caption) && Text(f[2], &out->confirm.groupTitle) &&
                   Text(f[3], &out->confirm.instruction) && Text(f[4], &out->confirm.cancelled) &&
                   Text(f[5], &out->confirm.timedOut)) {
            haveKind = true;
            out->kind = RequestKind::Confirm;
        } else if (haveKind && out->kind == RequestKind::Confirm && key == "display" &&
                   !haveDisplay && f.size() == 2 &&
                   Text(f[1], &out->display, kv::dlgproto::kMaxDisplayBytes)) {
            haveDisplay = true;
        } else if (!haveKind && (key == "device" || key == "app") && f.size() == 2 &&
                   Number(f[1], 10, kMaxEntries, &v)) {
            haveKind = true;
            out->kind = key == "device" ? RequestKind::Device : RequestKind::App;
            expected = std::size_t(v);
        } else {
            return false;
        }
    }
    // Also fails when the lines ran out while entries were still owed, or a confirmation came
    // without its display line.
    if (!haveKind || expected != 0 || (out->kind == RequestKind::Confirm && !haveDisplay))
        return false;
    const char* const* t = CspTableFor(out->lang);
    out->words =
        DialogWords{t[0], t[1], t[10], t[4], t[5], t[6], t[7], t[16], t[17], t[18], t[19], t[20]};
    if (out->kind == RequestKind::Pin) {
        // An empty caption or prompt, given or left out, takes the language's own text.
        if (out->caption.empty()) out->caption = t[8];
        if (out->text.empty()) out->text = t[9];
    }
    if (out->kind == RequestKind::Confirm) {
        // Confirmation texts are made showable here once, so each front end can show them as they
        // are.
        for (std::string* s :
             {&out->confirm.caption, &out->confirm.groupTitle, &out->confirm.instruction,
              &out->confirm.cancelled, &out->confirm.timedOut, &out->display})
            *s = ShownText(*s);
    }
    return true;
}

std::size_t RequestLength(const char* data, std::size_t len) {
    const std::string_view v(data, len);
    const std::size_t at = v.find("\nend\n");
    // Returns the offset just past "\nend\n": for "x\nend\nmore" the match is at 1 and the length
    // 6. The "end" line needs a line feed before it to be found.
    return at == std::string_view::npos ? 0 : at + 5;
}

std::string ShownText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') {
            out.push_back('\n');
            // CR LF counts as one break: "a\r\nb" becomes "a\nb", while "a\rb" also gives "a\nb".
            i += c == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        } else if (c == '\t') {
            out.push_back(' ');
            ++i;
        } else {
            const std::size_t start = i;
            std::uint32_t cp = 0;
            const bool wellFormed = kv::xml::DecodeUtf8(text, &i, &cp);
            // A malformed sequence consumes only its first byte, which becomes '?'; decoding
            // resumes at the next byte.
            if (!wellFormed) i = start + 1;
            // C0 code points left after the CR, LF and tab cases, DEL and the C1 range become '?';
            // well-formed other characters are copied as their original bytes.
            if (!wellFormed || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
                out.push_back('?');
            else
                out.append(text, start, i - start);
        }
    }
    return out;
}

std::string AnswerCancel() { return "cancel\n"; }
std::string AnswerOk() { return "ok\n"; }
std::string AnswerPin(const char* pin, std::size_t len) {
    std::string a;
    // Three bytes of "ok ", two hex digits per byte and the line feed fit in this reserve.
    a.reserve(8 + 2 * len);
    a += "ok ";
    AppendHex(a, pin, len);
    a += "\n";
    return a;
}
std::string AnswerDevice(std::size_t index) { return "ok " + std::to_string(index) + "\n"; }

std::string AnswerExistingApp(std::size_t index, const char* pin, std::size_t pinLen) {
    std::string a;
    a.reserve(40 + 2 * pinLen);
    a += "ok existing " + std::to_string(index) + " ";
    AppendHex(a, pin, pinLen);
    a += "\n";
    return a;
}

std::string AnswerNewApp(const std::string& name, const char* pin, std::size_t pinLen,
                         const char* key, std::size_t keyLen) {
    std::string a;
    // Leaves room for "ok new ", the two blanks and the line feed, plus two hex digits per byte of
    // name, PIN and key.
    a.reserve(16 + 2 * (name.size() + pinLen + keyLen));
    a += "ok new " + CspHex(name) + " ";
    AppendHex(a, pin, pinLen);
    a += " ";
    AppendHex(a, key, keyLen);
    a += "\n";
    return a;
}

void WipeString(std::string& s) {
    // Empties the string after the wipe so no caller reads stale bytes.
    if (!s.empty()) kv::plat::SecureWipe(s.data(), s.size());
    s.clear();
}

}  // namespace kv::cspdlg
