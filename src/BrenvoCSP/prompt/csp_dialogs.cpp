// Dialog requests through the helper program (see prompt/csp_dialogs.h).
#include "BrenvoCSP/prompt/csp_dialogs.h"

#include <cstdlib>
#include <cstring>

#include "BrenvoCSP/prompt/csp_language.h"
#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/memory.h"

namespace {

// Names the environment variable whose value, when set and non-empty, replaces the helper beside
// the module; HelperPath reads it through secure_getenv.
constexpr const char* kHelperVar = "KVSOFT_CSP_DIALOG";

// The bytes are overwritten before clear() because clear() only sets the size to zero and does not
// promise to overwrite the characters, which may hold a PIN or key.
void Wipe(std::string& s) {
    if (!s.empty()) kv::plat::SecureWipe(s.data(), s.size());
    s.clear();
}

// The helper to start, or empty when there is none that may be trusted.
std::string HelperPath() {
    // A named helper that fails IsTrustedProgram yields an empty path at once; the search does not
    // fall back to the helper in the module's folder.
    if (const char* named = ::secure_getenv(kHelperVar); named && *named)
        return kv::plat::IsTrustedProgram(named) ? std::string(named) : std::string();
    // The address of this static lies inside the module, so ModuleFolder can find the folder this
    // code was loaded from.
    static const int anchor = 0;
    const std::string own = kv::plat::ModuleFolder(&anchor) + "/" + kv::dlgproto::kHelperFile;
    return kv::plat::IsTrustedProgram(own) ? own : std::string();
}

std::string Header(CSP_HWND owner) {
    char line[96];
    std::snprintf(line, sizeof line, "%s\nlang %u\nowner 0x%llx\n", kv::dlgproto::kFirstLine,
                  CspLanguageId(), static_cast<unsigned long long>(owner));
    return line;
}

// Runs one request; false when no helper ran or it did not answer in form.
bool Run(CspDialogKind kind, const std::string& request, std::size_t entryCount, std::size_t maxLen,
         CspDialogReply* reply) {
    const std::string helper = HelperPath();
    if (helper.empty()) return false;
    std::string out;
    // The helper gets its own path as its only argument; the request is ended by an "end" line,
    // and the whole answer comes back in out.
    const int rc = kv::plat::RunHelper(helper, {helper}, request + "end\n", &out);
    const bool ok =
        rc == 0 && CspDialog_ParseReply(kind, out.data(), out.size(), entryCount, maxLen, reply);
    // The answer may carry a PIN or key in hex, so it is wiped whether or not it parsed.
    Wipe(out);
    // A well-formed "cancel" makes ParseReply return true but leaves reply->ok false, so a refusal
    // and a malformed answer both come back as false here.
    return ok && reply->ok;
}

bool ParseIndex(const std::string& s, std::size_t bound, std::size_t* out) {
    // At most four digits keeps v at or below 9999, so the sum cannot overflow. With bound 3, "2"
    // gives 2 and "12" is rejected. A bound of 0 rejects every index.
    if (s.empty() || s.size() > 4) return false;
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::size_t(c - '0');
    }
    if (v >= bound) return false;
    *out = v;
    return true;
}

// A secret field: hex of 1..maxLen bytes without a NUL.
bool ParseSecret(const std::string& hex, std::size_t maxLen, std::string* out) {
    // The limit is two hex characters per byte: maxLen 16 allows up to 32 hex characters.
    if (hex.empty() || hex.size() > 2 * maxLen) return false;
    if (!CspUnhex(hex, out) || out->find('\0') != std::string::npos) {
        // A failed or NUL-bearing decode may have left secret bytes in out, so they are wiped
        // before returning.
        Wipe(*out);
        return false;
    }
    return true;
}

}  // namespace

CspSecret::~CspSecret() { Clear(); }
void CspSecret::Clear() { Wipe(text); }

bool CspDialog_ParseReply(CspDialogKind kind, const char* data, std::size_t len,
                          std::size_t entryCount, std::size_t maxLen, CspDialogReply* out) {
    // This is cleared first so that every early return leaves the reply marked as not ok.
    out->ok = false;
    if (data == nullptr) return false;
    // The first line, split at single blanks; at most five fields.
    std::size_t end = 0;
    while (end < len && data[end] != '\n') ++end;
    std::string f[6];
    std::size_t n = 0;
    // Only the first line is read. A trailing blank adds no field ("ok " is one field), but two
    // blanks in a row make an empty field, which then fails the field checks.
    for (std::size_t i = 0; i < end;) {
        std::size_t j = i;
        while (j < end && data[j] != ' ') ++j;
        if (n == 6) {
            for (auto& s : f) Wipe(s);
            return false;
        }
        f[n++].assign(data + i, j - i);
        i = j + 1;
    }
    bool good = false;
    if (n >= 1 && f[0] == "cancel" && n == 1) {
        good = true;  // a well-formed refusal
    } else if (n >= 1 && f[0] == "ok") {
        switch (kind) {
            case CspDialogKind::Message:
                good = n == 1;
                break;
            case CspDialogKind::Pin:
                good = n == 2 && ParseSecret(f[1], maxLen, &out->pin.text);
                break;
            case CspDialogKind::Device:
                good = n == 2 && ParseIndex(f[1], entryCount, &out->index);
                break;
            case CspDialogKind::App:
                if (n == 4 && f[1] == "existing") {
                    good = ParseIndex(f[2], entryCount, &out->index) &&
                           ParseSecret(f[3], 32, &out->pin.text);
                } else if (n == 5 && f[1] == "new") {
                    std::string name;
                    // The name is limited to 64 hex characters (32 bytes) and must be non-empty
                    // with no NUL; the PIN and key are each limited to 32 bytes.
                    good = f[2].size() <= 2 * 32 && CspUnhex(f[2], &name) && !name.empty() &&
                           name.find('\0') == std::string::npos &&
                           ParseSecret(f[3], 32, &out->pin.text) &&
                           ParseSecret(f[4], 32, &out->key.text);
                    if (good) {
                        out->isNew = true;
                        out->name = name;
                    }
                }
                break;
        }
        out->ok = good;
    }
    for (auto& s : f) Wipe(s);
    // Secrets parsed before a later field failed are discarded, for example a valid PIN followed
    // by a bad key.
    if (!out->ok) {
        out->pin.Clear();
        out->key.Clear();
    }
    return good;
}

std::uint32_t CspDialog_AskPin(CSP_HWND owner, std::uint32_t maxLen, CspSecret* pin) {
    CspDialogReply r;
    const std::string req = Header(owner) + "pin " + std::to_string(maxLen) + "\ncaption " +
                            CspHex(CspText(8)) + "\nprompt " + CspHex(CspText(9)) + "\n";
    // An entryCount of 0 is fine here because a PIN reply carries no index.
    if (!Run(CspDialogKind::Pin, req, 0, maxLen, &r)) return ERROR_CANCELLED;
    // The swap moves the PIN into the caller's secret without copying it; whatever the caller held
    // before ends up in r and is wiped when r is destroyed.
    pin->text.swap(r.pin.text);
    return 0;
}

void CspDialog_Message(CSP_HWND owner, const std::string& caption, const std::string& text) {
    CspDialogReply r;
    // The outcome is ignored: a missing helper, a cancel or an "ok" all return the same way.
    Run(CspDialogKind::Message,
        Header(owner) + "message " + CspHex(caption) + " " + CspHex(text) + "\n", 0, 0, &r);
}

std::uint32_t CspDialog_ChooseDevice(CSP_HWND owner, const std::vector<CspDeviceEntry>& entries,
                                     std::size_t* index) {
    std::string req = Header(owner) + "device " + std::to_string(entries.size()) + "\n";
    for (const CspDeviceEntry& e : entries)
        req +=
            "entry " + CspHex(e.label) + " " + CspHex(e.serial) + " " + CspHex(e.certText) + "\n";
    CspDialogReply r;
    // With no entries the helper is never started. Otherwise r.index has already been checked
    // against entries.size().
    if (entries.empty() || !Run(CspDialogKind::Device, req, entries.size(), 0, &r))
        return ERROR_CANCELLED;
    *index = r.index;
    return 0;
}

std::uint32_t CspDialog_ChooseApp(CSP_HWND owner, const std::vector<std::string>& apps,
                                  CspAppChoice* choice) {
    std::string req = Header(owner) + "app " + std::to_string(apps.size()) + "\n";
    for (const std::string& a : apps) req += "entry " + CspHex(a) + "\n";
    CspDialogReply r;
    if (!Run(CspDialogKind::App, req, apps.size(), 0, &r)) return ERROR_CANCELLED;
    // Indexing apps is in range because ParseIndex bounded r.index by apps.size(). With an empty
    // list only a new application can be accepted, since a bound of 0 rejects every index.
    choice->appName = r.isNew ? r.name : apps[r.index];
    choice->pin.text.swap(r.pin.text);
    // For an existing application r.key was never filled, so the caller's key comes back empty.
    choice->key.text.swap(r.key.text);
    return 0;
}
