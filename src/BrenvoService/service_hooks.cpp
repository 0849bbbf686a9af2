#include "BrenvoService/service_hooks.h"

#include <cstdio>

#include "platform/debug_out.h"

namespace srv {

bool InstallService() {
    kv::plat::DebugOutput("InstallService: no installer in this build\n");
    return false;
}

bool UninstallService() {
    kv::plat::DebugOutput("UninstallService: no installer in this build\n");
    return false;
}

void RegisterDeviceWatch() {}

void UnregisterDeviceWatch() {}

void DeleteStaleCspCertificates() {}

void NotifyToolRefresh() { kv::plat::DebugOutput("SRV_CERTREFRESH: refresh notice for the tool\n"); }

void ShowMessage(const char* text, const char* caption) {
    std::printf("%s: %s\n", caption, text);
    std::fflush(stdout);
}

}  // namespace srv
