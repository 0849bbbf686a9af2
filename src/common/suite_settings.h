// The suite's factory values and token keys.
//
// Every deliverable that works with tokens must use the same values, so they
// are read from one settings file that only the administrator can change:
// /etc/kvsoft/suite.ini, used only when it is owned by root and neither its
// group nor others may write it. $KVSOFT_SUITE_INI names another file (for
// tests); that file must be owned by the caller or by root, with the same
// write rule. A missing, refused or malformed value keeps its default.
//
// The values are secrets or PINs: nothing here ever logs or prints a value.
// The keys and their defaults are listed in docs/suite-settings.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Section of the suite settings file that holds every key below.
inline constexpr const char* kSuiteSection = "suite";
inline constexpr const char* kSuiteIniPath = "/etc/kvsoft/suite.ini";

// Bounds of the text values (PINs and the factory device key, without the
// terminator).
inline constexpr std::size_t kSuitePinMax = 31;

struct SuiteSettings {
    // factory_devauth_key: the factory-default device-authentication key,
    // 16 characters used as the 16 key bytes.
    std::array<std::uint8_t, 16> factoryDevAuthKey;
    // factory_user_pin / factory_so_pin: PINs of a freshly initialised token.
    std::string factoryUserPin;
    std::string factorySoPin;
    // multiapp_token_pin: the fixed token user PIN of multi-application tokens.
    std::string multiAppTokenPin;
    // pin_cache_key: the SM4 key that seals the PINs in the shared PIN cache.
    std::array<std::uint8_t, 16> pinCacheKey;
    // issuer_master_key: two-key triple-DES key from which each token's
    // issuer, second and transport keys are diversified.
    std::array<std::uint8_t, 16> issuerMasterKey;
    // fallback_transport_key: transport key used when a token's device
    // identifier cannot be read.
    std::array<std::uint8_t, 16> fallbackTransportKey;
    // multiapp_pin_key_a / multiapp_pin_key_b: the two DES keys from which a
    // multi-application token's PIN key is derived.
    std::array<std::uint8_t, 8> multiAppPinKeyA;
    std::array<std::uint8_t, 8> multiAppPinKeyB;
    // multiapp_fallback_pin_key: PIN key used without a token.
    std::array<std::uint8_t, 16> multiAppFallbackPinKey;
    // issue_devauth_key: device-authentication key of multi-application
    // tokens whose sealed key is unset.
    std::array<std::uint8_t, 16> issueDevAuthKey;

    SuiteSettings();   // the built-in defaults
    ~SuiteSettings();  // wipes the key material
    SuiteSettings(const SuiteSettings&) = default;
    SuiteSettings& operator=(const SuiteSettings&) = default;
};

// The settings of this process: read once, on first use, and then kept.
const SuiteSettings& SuiteSettings_Get();

// Reads the settings file now (as SuiteSettings_Get does the first time),
// without touching the kept copy. Used by tests and by tools that show
// whether a settings file was taken.
SuiteSettings SuiteSettings_Load();

// The file SuiteSettings_Load reads: $KVSOFT_SUITE_INI when set and not
// empty, else /etc/kvsoft/suite.ini.
std::string SuiteSettings_Path();

// Settings of the token service, in section [service] of the same file.
// Every path is absolute and free of control characters; a refused value
// keeps its default (see docs/suite-settings.md).
inline constexpr const char* kServiceSection = "service";

struct ServiceSettings {
    // client_path: the management tool started in the user's session.
    std::string clientPath = "/opt/KALVIO/UKey/Kalvio_DIzoRido";
    // relay_group: the group of the relay's users (the unit's Group=).
    std::string relayGroup = "kvsoft";
    // sessions_folder: the login manager's session records.
    std::string sessionsFolder = "/run/systemd/sessions";
    // runtime_folder: the users' runtime folders (<folder>/<uid>).
    std::string runtimeFolder = "/run/user";
    // unit_folder: where the service's unit file is installed.
    std::string unitFolder = "/etc/systemd/system";
    // systemctl: the service manager's control program.
    std::string systemctl = "/usr/bin/systemctl";
};

// Reads section [service] of the suite settings file (same file and checks
// as SuiteSettings_Load), each time it is called.
ServiceSettings ServiceSettings_Load();
