// What the tool reads and writes of the suite's shared state outside the
// token: the client settings file and the shared mapping with the suite-wide
// log level and the PIN cache. Thin adapters over the common foundation with
// the tool's own results: the mapping functions answer negated error codes
// (2 not found, 5 refused, 31 other failure).
//
// The tool uses the caller's one mapping (the same one every other process
// of the user uses) and never writes a PIN into the cache.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::tool {

inline constexpr std::size_t kSettingsPathSize = 260;
inline constexpr std::size_t kPinCacheTableSize = 6688;
inline constexpr std::size_t kDeviceNameSize = 260;

// Writes the settings file's path into buf (cut to fit, terminated).
void BuildSettingsIniPath(char* buf, std::size_t size);

// One of the six integer keys of section "client" with its default; any
// other name (compared exactly) answers 0 without reading the file.
std::int32_t ReadSettingInt(const char* key);

// For "strurl": copies the value (default empty, cut to size - 1, terminated)
// and answers the number of characters copied; any other name answers 0 and
// leaves the buffer unchanged.
std::size_t ReadSettingString(const char* key, char* out, std::size_t size);

// Creates the mapping (SharedLogLevel 0) or opens the existing one, and keeps
// it open for the life of the process: 0 or the (positive) error code.
std::int32_t CreateSharedLogPinMap();

// The shared log level, or the negated error code.
std::int32_t GetSharedLogLevel();
// Writes the shared log level: 0 or the negated error code.
std::int32_t SetSharedLogLevel(std::int32_t level);

// Deciphers one 32-byte PIN block in place (SM4-ECB under the cache key).
void DecryptPinField(std::uint8_t block[32]);

// Fills out (6688 bytes: the 8 device entries, PINs deciphered) from the
// shared record, initialising a record that has no header yet: 0, -3 for a
// foreign header, or the negated error code. The caller wipes the copy.
int ReadPinCacheTable(std::uint8_t* out);

struct PinCacheRequest {
    char devName[kDeviceNameSize];  // in: path or serial; out (device look-up): both names
    const char* appName;            // empty or null: a device look-up
    char* pin;                      // out: at least 33 bytes (PIN look-up only)
    std::uint32_t* pinLength;       // out
    std::uint32_t* tick;            // out
};

using PinCacheCallback = void (*)(int);

// Finds the cached PIN of a device and an application (1 when a PIN of
// nonzero length was found), or with an empty application name the device
// entry itself (1 when found; its 260 name bytes, path NUL serial NUL, are
// copied into devName). A device look-up deciphers no PIN. Every copy is
// wiped before returning. The callbacks, when given, are called with 1
// before and after the work.
int LookupPinCache(PinCacheRequest* request, PinCacheCallback before = nullptr,
                   PinCacheCallback after = nullptr);

}  // namespace kv::tool
