/*
 * Binds the parameterless install and uninstall calls to the loaded settings and the program's own
 * path, and keeps one process-wide notifier through which refresh notices reach the users' tools.
 */
#include "BrenvoService/service_hooks.h"

#include <atomic>
#include <cstdio>

#include "BrenvoService/service_install.h"
#include "BrenvoService/tool_notice.h"
#include "common/notify_socket.h"
#include "common/suite_settings.h"
#include "platform/debug_out.h"

namespace srv {
namespace {

// Atomic so the relay's thread may post while the main thread sets or clears it; null means the
// notice is only logged.
std::atomic<ToolNotifier*> g_notifier{nullptr};

}  // namespace

bool InstallService() { return InstallService(ServiceSettings_Load(), OwnProgramPath()); }

bool UninstallService() { return UninstallService(ServiceSettings_Load()); }

void SetToolNotifier(ToolNotifier* notifier) { g_notifier.store(notifier); }

void NotifyToolRefresh() {
    kv::plat::DebugOutput("SRV_CERTREFRESH: refresh notice for the tool\n");
    if (ToolNotifier* n = g_notifier.load()) n->Post(kv::notify::kRefresh);
}

void ShowMessage(const char* text, const char* caption) {
    std::printf("%s: %s\n", caption, text);
    std::fflush(stdout);
}

}  // namespace srv
