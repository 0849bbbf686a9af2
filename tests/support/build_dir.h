// Where the test finds the build it tests: the build folder ($KV_BUILD_DIR)
// and the source folder ($KV_SOURCE_DIR). The test registration sets both,
// so under ctest every program and library of the build is found. A test
// program started by hand without them fails the test that asks, saying how
// to run it.
#pragma once

#include <string>

namespace kv_test {

// $KV_BUILD_DIR. When it is not set: throws std::runtime_error whose text
// says how to run the test (GoogleTest reports it as the test's failure).
const std::string& BuildDir();
// BuildDir() + "/" + relative ("bin/kvtoken-sim", "lib/libTovren_Kalvio_RIRUV.so").
std::string BuildPath(const std::string& relative);
// $KV_SOURCE_DIR, likewise.
const std::string& SourceDir();

// The build's SKF library (lib/libTovren_Kalvio_RIRUV.so).
std::string SkfLibraryPath();

}  // namespace kv_test
