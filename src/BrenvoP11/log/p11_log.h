// The PKCS #11 library's log module: leveled lines and hex dumps in the
// agent-log format of the foundation, one file per day in the log folder.
//
// Two files: the module log "Tovren_Kalvio_P11_<date>.log" (tag "pkcs11"),
// the default, and the agent log "p11agent_<date>.log" (tag "agent") that
// the exported layer names with every message. The current level is the
// shared SharedLogLevel word (the mapping is kept open once found and its word
// read at every line), else the level of config.ini beside the library
// (default 5). Lines go to the files only, and to the debugger output
// (standard error with KVSOFT_DEBUG_OUTPUT=1); never to standard output.
//
// Never pass a PIN, key, random bytes or clear data to the log: lengths only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/agent_log.h"

namespace p11::log {

inline constexpr const char* kAgentPath = "C:\\kvsoft\\p11agent.log";
inline constexpr const char* kAgentBootTag = "P11Agent";
inline constexpr const char* kAgentTag = "agent";
inline constexpr const char* kModulePath = "C:\\kvsoft\\Tovren_Kalvio_P11.log";
inline constexpr const char* kModuleTag = "pkcs11";

// Points the default file and tag elsewhere (path split at its last '.').
void SetDefault(const char* path, const char* tag);
// The level used while SharedLogLevel cannot be read.
void SetConfiguredLevel(LogLevel level);
LogLevel ConfiguredLevel();
// The level a message is compared with.
LogLevel CurrentLevel();
// True when a message of this level is written: it passes the level, and its
// day file's folder exists or the debugger output is on.
bool Enabled(LogLevel level);

// One leveled line; path and tag null: the defaults.
void Print(LogLevel level, const char* path, const char* tag, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A header line from the format, then the data as hex rows in pieces of at
// most 256 bytes. Null data or length 0: nothing.
void PrintHex(LogLevel level, const char* path, const char* tag, const void* data,
              std::size_t length, const char* format, ...) __attribute__((format(printf, 6, 7)));

// Forgets the shared mapping found so far, or the last failed look-up: the
// next line looks for it again (otherwise a missing mapping is looked for,
// and a found one checked, at most once a second).
void ForgetSharedLevel();

}  // namespace p11::log

// Module-log line "[name] text (file:line)"; kLogFn must name the function.
#define P11LOG(level, fmt, ...)                                          \
    ::p11::log::Print((level), nullptr, nullptr, "[%s] " fmt " (%s:%d)", \
                      kLogFn __VA_OPT__(, ) __VA_ARGS__, __FILE_NAME__, __LINE__)
// Module-log hex dump with the header "[name] label(length) (file:line)".
#define P11LOG_HEX(level, label, data, length)                                                \
    ::p11::log::PrintHex((level), nullptr, nullptr, (data), (length), "[%s] %s(%lu) (%s:%d)", \
                         kLogFn, (label), static_cast<unsigned long>(length), __FILE_NAME__,  \
                         __LINE__)
