// The symbolic names of the results the provider reports: CryptoAPI's NTE_*
// codes, the Win32 codes it answers and the SKF results it passes through.
#pragma once

#include <cstdint>
#include <string>

namespace kv::csphost {

// The name of a code, or nullptr when it has none here.
const char* ErrorName(std::uint32_t code);

// "0x%08x", followed by a blank and the name when the code has one (0 gets
// no name).
std::string ErrorText(std::uint32_t code);

}  // namespace kv::csphost
