/*
 * Builds the suite's keys and PINs and the service's paths from a settings file, starting from
 * built-in defaults and replacing a value only when the file holds a well-formed one.
 * SuiteSettings_Load reads the file through ReadSettingsFile, which checks owner and permissions,
 * parses it into a profile, wipes the raw text and applies the suite section; SuiteSettings_Get
 * builds that once and hands out the same object afterwards. ServiceSettings_Load reads the same
 * file for the service section with its own validators. A malformed value is reported by key name
 * only, and temporary copies of secrets are wiped after use.
 */
#include "common/suite_settings.h"

#include <cstring>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/crypto/soft_error.h"
#include "platform/clock.h"
#include "platform/debug_out.h"
#include "platform/files.h"
#include "platform/made_once.h"
#include "platform/profile.h"

namespace {

// Built-in defaults. The four text values are the suite's factory values;
// the key bytes are test defaults of this build (ASCII texts, so that a
// token personalised with them is easy to recognise). A real installation
// sets its own keys in the settings file.
constexpr char kDefFactoryDevAuthKey[] = "5829301746602193";
constexpr char kDefFactoryUserPin[] = "907142";
constexpr char kDefFactorySoPin[] = "40596173";
constexpr char kDefMultiAppTokenPin[] = "Quorvel7";
constexpr char kDefPinCacheKey[] = "KVPinCacheKey-01";
constexpr char kDefIssuerMasterKey[] = "KVIssuerMaster01";
constexpr char kDefFallbackTransportKey[] = "KVFallbackTrans1";
constexpr char kDefMultiAppPinKeyA[] = "KVPinDrA";
constexpr char kDefMultiAppPinKeyB[] = "KVPinDrB";
constexpr char kDefMultiAppFallbackPinKey[] = "KVFallbackPinK01";
constexpr char kDefIssueDevAuthKey[] = "KVIssueDevAuth01";

// The static_assert ties each default's length to its array: M counts the literal's trailing NUL,
// and only N bytes are copied, so a 16-byte key needs a 16-character literal (M = 17).
template <std::size_t N, std::size_t M>
void FillFromText(std::array<std::uint8_t, N>& out, const char (&text)[M]) {
    static_assert(M == N + 1, "default has the wrong length");
    std::memcpy(out.data(), text, N);
}

// Both letter cases map to 10..15; any other character gives -1.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Exactly 2*N hexadecimal digits; anything else keeps the default.
template <std::size_t N>
bool ParseHexKey(std::string_view text, std::array<std::uint8_t, N>& out) {
    // The length must be exactly 2N, e.g. 32 digits for a 16-byte key; prefixes, spaces and
    // separators all fail here or at the digit check.
    if (text.size() != 2 * N) return false;
    // Decoding into tmp leaves out untouched when a bad digit appears partway; tmp is wiped on
    // both paths.
    std::array<std::uint8_t, N> tmp{};
    for (std::size_t i = 0; i < N; ++i) {
        int hi = HexDigit(text[2 * i]);
        int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            soft_wipe(tmp.data(), N);
            return false;
        }
        // Example: "3f" gives hi 3 and lo 15, so the byte is 0x3F.
        tmp[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    out = tmp;
    soft_wipe(tmp.data(), N);
    return true;
}

// Accepts only 0x21..0x7E, so spaces, control bytes and non-ASCII bytes fail; empty text passes,
// and callers test emptiness themselves.
bool Printable(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E)
            return false;
    return true;
}

void WipeString(std::string& s) {
    // The bytes are zeroed before clear(), since clear() alone leaves the old content in the
    // buffer.
    if (!s.empty()) soft_wipe(s.data(), s.size());
    s.clear();
}

void Refuse(const char* key) {
    // The key name only, never its value.
    std::string msg = "suite settings: value of '";
    msg += key;
    msg += "' is malformed; the default applies\n";
    kv::plat::DebugOutput(msg);
}

void ApplyProfile(const kv::plat::Profile& p, SuiteSettings& s) {
    // A missing key keeps the default silently; a present value must be 1..kSuitePinMax printable
    // characters, otherwise it is refused and the default stays. The old value is wiped before
    // being replaced.
    auto text = [&](const char* key, std::string& out) {
        if (!p.HasKey(kSuiteSection, key)) return;
        std::string v = p.GetString(kSuiteSection, key, "");
        if (!v.empty() && v.size() <= kSuitePinMax && Printable(v)) {
            WipeString(out);
            out = v;
        } else {
            Refuse(key);
        }
        WipeString(v);
    };
    // The auto& parameter lets one lambda serve key arrays of any size; on failure ParseHexKey
    // leaves out unchanged.
    auto hex = [&](const char* key, auto& out) {
        if (!p.HasKey(kSuiteSection, key)) return;
        std::string v = p.GetString(kSuiteSection, key, "");
        if (!ParseHexKey(v, out)) Refuse(key);
        WipeString(v);
    };

    // This key is taken as text, not hex: exactly as many printable characters as the array holds,
    // copied without a NUL.
    if (p.HasKey(kSuiteSection, "factory_devauth_key")) {
        std::string v = p.GetString(kSuiteSection, "factory_devauth_key", "");
        if (v.size() == s.factoryDevAuthKey.size() && Printable(v))
            std::memcpy(s.factoryDevAuthKey.data(), v.data(), v.size());
        else
            Refuse("factory_devauth_key");
        WipeString(v);
    }
    text("factory_user_pin", s.factoryUserPin);
    text("factory_so_pin", s.factorySoPin);
    text("multiapp_token_pin", s.multiAppTokenPin);
    hex("pin_cache_key", s.pinCacheKey);
    hex("issuer_master_key", s.issuerMasterKey);
    hex("fallback_transport_key", s.fallbackTransportKey);
    hex("multiapp_pin_key_a", s.multiAppPinKeyA);
    hex("multiapp_pin_key_b", s.multiAppPinKeyB);
    hex("multiapp_fallback_pin_key", s.multiAppFallbackPinKey);
    hex("issue_devauth_key", s.issueDevAuthKey);
}

}  // namespace

SuiteSettings::SuiteSettings()
    : factoryUserPin(kDefFactoryUserPin),
      factorySoPin(kDefFactorySoPin),
      multiAppTokenPin(kDefMultiAppTokenPin) {
    FillFromText(factoryDevAuthKey, kDefFactoryDevAuthKey);
    FillFromText(pinCacheKey, kDefPinCacheKey);
    FillFromText(issuerMasterKey, kDefIssuerMasterKey);
    FillFromText(fallbackTransportKey, kDefFallbackTransportKey);
    FillFromText(multiAppPinKeyA, kDefMultiAppPinKeyA);
    FillFromText(multiAppPinKeyB, kDefMultiAppPinKeyB);
    FillFromText(multiAppFallbackPinKey, kDefMultiAppFallbackPinKey);
    FillFromText(issueDevAuthKey, kDefIssueDevAuthKey);
}

SuiteSettings::~SuiteSettings() {
    soft_wipe(factoryDevAuthKey.data(), factoryDevAuthKey.size());
    soft_wipe(pinCacheKey.data(), pinCacheKey.size());
    soft_wipe(issuerMasterKey.data(), issuerMasterKey.size());
    soft_wipe(fallbackTransportKey.data(), fallbackTransportKey.size());
    soft_wipe(multiAppPinKeyA.data(), multiAppPinKeyA.size());
    soft_wipe(multiAppPinKeyB.data(), multiAppPinKeyB.size());
    soft_wipe(multiAppFallbackPinKey.data(), multiAppFallbackPinKey.size());
    soft_wipe(issueDevAuthKey.data(), issueDevAuthKey.size());
    WipeString(factoryUserPin);
    WipeString(factorySoPin);
    WipeString(multiAppTokenPin);
}

// A set but empty variable is ignored and the built-in path applies; ReadSettingsFile applies the
// same rule.
std::string SuiteSettings_Path() {
    const char* env = std::getenv("KVSOFT_SUITE_INI");
    if (env != nullptr && *env != '\0') return env;
    return kSuiteIniPath;
}

namespace {

// Reads the settings file (SuiteSettings_Path) into content. The system file
// must belong to root; a file named for tests may also belong to the caller.
// Neither may be writable by group or others.
bool ReadSettingsFile(std::string* path, std::string& content) {
    const char* env = std::getenv("KVSOFT_SUITE_INI");
    const bool fromEnv = env != nullptr && *env != '\0';
    *path = fromEnv ? std::string(env) : std::string(kSuiteIniPath);
    bool ok = kv::plat::ReadTrustedFile(*path, 0, content, 1u << 20);
    // The retry with the caller's own id applies only to a file named through the variable and
    // only for a non-root caller, since for root the first attempt already covered id 0.
    if (!ok && fromEnv && kv::plat::UserId() != 0)
        ok = kv::plat::ReadTrustedFile(*path, kv::plat::UserId(), content, 1u << 20);
    return ok;
}

}  // namespace

SuiteSettings SuiteSettings_Load() {
    SuiteSettings s;
    std::string path, content;
    // path is filled even when the read fails, so the check looks at the right file: an absent
    // file falls to defaults silently, a refused one is logged.
    if (!ReadSettingsFile(&path, content)) {
        if (kv::plat::FileExists(path))
            kv::plat::DebugOutput(
                "suite settings: file refused (owner or permissions); defaults apply\n");
        return s;
    }
    kv::plat::Profile profile = kv::plat::Profile::Parse(content);
    // The raw text holds the secrets, so it is wiped as soon as parsing is done.
    WipeString(content);
    ApplyProfile(profile, s);
    return s;
}

const SuiteSettings& SuiteSettings_Get() {
    // Built from SuiteSettings_Load on the first call; later calls return the same object.
    static constinit kv::plat::LastingOnce<SuiteSettings> settings;
    return settings.Get(SuiteSettings_Load);
}

namespace {

// Requires an absolute path of 2..1024 characters with no control byte or DEL, so "/" alone is
// refused.
bool ServicePathValue(std::string_view v) {
    if (v.size() < 2 || v.size() > 1024 || v[0] != '/') return false;
    for (char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    return true;
}

// Requires 1..32 letters, digits, '_' or '-', with no leading '-'.
bool ServiceGroupValue(std::string_view v) {
    if (v.empty() || v.size() > 32 || v[0] == '-') return false;
    for (char c : v)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

}  // namespace

ServiceSettings ServiceSettings_Load() {
    ServiceSettings s;
    std::string path, content;
    // An unreadable or refused file leaves every service value at its default, with no log here.
    if (!ReadSettingsFile(&path, content)) return s;
    const kv::plat::Profile p = kv::plat::Profile::Parse(content);
    // A value that fails its validator is refused by key name and the default is kept.
    auto take = [&](const char* key, std::string& out, bool (*valid)(std::string_view)) {
        if (!p.HasKey(kServiceSection, key)) return;
        std::string v = p.GetString(kServiceSection, key, "");
        if (valid(v))
            out = v;
        else
            Refuse(key);
    };
    take("client_path", s.clientPath, ServicePathValue);
    take("relay_group", s.relayGroup, ServiceGroupValue);
    take("sessions_folder", s.sessionsFolder, ServicePathValue);
    take("runtime_folder", s.runtimeFolder, ServicePathValue);
    take("unit_folder", s.unitFolder, ServicePathValue);
    take("systemctl", s.systemctl, ServicePathValue);
    return s;
}
