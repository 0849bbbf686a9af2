/*
 * Reads the build and source folders from the environment, once per process, and builds paths
 * under the build folder. A missing or empty variable throws, and the error text explains how to
 * run the test.
 */
#include "build_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace kv_test {
namespace {

std::string Folder(const char* variable, const char* what) {
    const char* v = std::getenv(variable);
    if (v == nullptr || *v == '\0')
        throw std::runtime_error(std::string(variable) + " is not set: this test looks for the " +
                                 what +
                                 " there. Run it through ctest (e.g. `ctest --preset default -R "
                                 "<test>`), or set KV_BUILD_DIR to the build folder (e.g. "
                                 "build/default) and KV_SOURCE_DIR to the source folder.");
    return v;
}

}  // namespace

const std::string& BuildDir() {
    // The static is set on the first call only. If Folder throws, the static stays unset and the
    // next call tries again, so each test that asks fails in its turn.
    static const std::string dir = Folder("KV_BUILD_DIR", "build's programs and libraries");
    return dir;
}

std::string BuildPath(const std::string& relative) { return BuildDir() + "/" + relative; }

const std::string& SourceDir() {
    static const std::string dir = Folder("KV_SOURCE_DIR", "source tree");
    return dir;
}

std::string SkfLibraryPath() { return BuildPath("lib/libTovren_Kalvio_RIRUV.so"); }

}  // namespace kv_test
