// Helpers of the tests that run real clients against the built library: the
// build folder and the module in it, whether a program is installed, and a
// shell command's output.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_dir.h"
#include "child.h"

namespace p11test {

using kv_test::BuildDir;

inline std::string Module() { return kv_test::BuildPath("lib/libTovren_Kalvio_P11.so"); }

inline bool HaveProgram(const char* name) { return kv_test::HaveProgram(name); }

// Runs a command, standard error joined to standard output; *status is its
// wait status.
inline std::string RunShell(const std::string& command, int* status) {
    return kv_test::ShellOutput(command + " 2>&1", status);
}

}  // namespace p11test
