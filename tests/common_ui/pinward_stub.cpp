// A recording stand-in for the outside keyboard-protection library: each
// call appends a line to the file named by KV_PINWARD_LOG.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {
void Record(const char* what, unsigned long long value, bool withValue) {
    const char* path = std::getenv("KV_PINWARD_LOG");
    if (!path) return;
    if (FILE* f = std::fopen(path, "a")) {
        if (withValue)
            std::fprintf(f, "%s %llu\n", what, value);
        else
            std::fprintf(f, "%s\n", what);
        std::fclose(f);
    }
}
}  // namespace

extern "C" {
#ifndef PINWARD_NO_INSTALL
__attribute__((visibility("default"))) void InstallPinwardHook(std::uintptr_t window) {
    Record("install", window, true);
}
#endif
#ifndef PINWARD_NO_UNINSTALL
__attribute__((visibility("default"))) void UnInstallPinwardHook() {
    Record("uninstall", 0, false);
}
#endif
}
