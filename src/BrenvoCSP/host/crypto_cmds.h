// kvcsp-host's key, hash, signature, cipher, key-blob and certificate
// commands, and the listing of the user's "My" store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BrenvoCSP/host/csp_host.h"

namespace kv::csphost {

// The most an input file (data, signature, blob, certificate) may hold.
inline constexpr std::size_t kMaxInputBytes = std::size_t(64) << 20;

// Reports one entry-point call: "<entry> result=<0|1> error=0x<last error>",
// the error's symbolic name after it when it has one. True when ok.
bool Report(const char* entry, CSP_BOOL ok);

// The container argument of CPAcquireContext: name NUL app NUL "MultApp"
// NUL, and a NUL after a plain name (no app).
std::vector<char> ContainerArgument(const std::string& name, const std::string& app);

bool IsCryptoCommand(const std::string& cmd);
// What is wrong with a command's words (args[0] the command), by name: an
// unknown or misplaced option, a missing or malformed value, a word too
// many or too few, an unknown kind or algorithm. Empty when they are usable.
std::string CheckCryptoCommand(const std::vector<std::string>& args);
// A number in decimal or, after 0x, in hex, the whole text, at most max.
bool ParseNumber(const std::string& text, std::uint32_t max, std::uint32_t* out);
// args[0] is the command. 0 when every call succeeded, 1 when one failed,
// 2 for a usage error.
int RunCryptoCommand(Host& host, const std::vector<std::string>& args);
// The store's entries with their key-provider property; 0, or 1 when the
// store cannot be read.
int ListStore();

}  // namespace kv::csphost
