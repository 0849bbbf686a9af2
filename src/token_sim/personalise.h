// A token ready for use in one step, as a software token's maker hands it
// out: `kvtoken-sim create IMAGE --personalised`.
//
// The blank token is served for a moment in a private folder inside this
// process and personalised by the device library itself (its InitTokenFile,
// loaded at run time by file name), so the image is exactly what the
// library makes of a blank token:
//   - mode one: the factory user and SO PINs of the suite settings;
//   - mode multi: the user PIN is the fixed token PIN of multi-application
//     tokens (suite setting multiapp_token_pin), the SO PIN the factory one;
//     the index file carries the application block's issue header with its
//     slot counts (written by the token when the file is created) and the
//     sealed device-authentication key is unset (16 bytes 0x53).
// PINs and keys are taken from the suite settings and never printed.
#pragma once

#include <string>

#include "token_sim/state.h"

namespace kv::sim {

// The device library's file name, and where it is looked for: the folder of
// this program, then ../lib beside it (the build tree's layout), then the
// usual search by bare name.
inline constexpr const char* kDeviceLibraryFile = "libTovren_Kalvio_LIB.so";

// Personalises `blank` (a TokenState without a file system) and writes the
// result to `imagePath` (atomically, mode 0600). Error text or "".
std::string createPersonalised(const std::string& imagePath, const TokenState& blank);

}  // namespace kv::sim
