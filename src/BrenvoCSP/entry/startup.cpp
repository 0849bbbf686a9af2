// The provider's load and its stop. The load runs from the library's
// constructor, which must come after the initialisation of the static
// libraries' objects: constructors run in link order, so this file lives in
// an archive linked after them, pulled in by its anchor symbol. Its last step
// registers the stop, which then runs before any of those objects is
// destroyed, whether the host unloads the provider or the process ends with
// it loaded (see platform/library_life.h).
#include <dlfcn.h>

#include <cstdio>

#include "BrenvoCSP/entry/entries.h"
#include "BrenvoCSP/prov_context.h"
#include "BrenvoCSP/removal_watcher.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/agent_log.h"
#include "common/lib_trace.h"
#include "common/log_pin_mapping.h"
#include "platform/debug_out.h"
#include "platform/library_life.h"

#ifndef KV_CSP_VERSION
#define KV_CSP_VERSION 1, 1, 0, 0
#endif

extern CspFuncTable g_CspTable;
int csp_StartupAnchor = 1;

namespace {

constexpr const char* kSrc = "Brenvocsp";
constexpr const char* kAgentPath = "c:\\kvsoft\\cspagent.log";
constexpr const char* kAgentTag = "CSPAgent";

#define LOGF(level, ...) log_Print(level, nullptr, nullptr, __VA_ARGS__)

// The unload: the removal watcher ended, every key, hash and context record
// wiped and freed (each context's use mark of its container dropped), the
// SKF library unbound, the lasting objects freed. At the process's end SKF
// stays bound: its own stop runs then by itself, and keeps its code when it
// leaves its listener or a call of ours running. With a host call inside
// (only the process's end can be under way then: a thread on a PIN prompt,
// in a token exchange, waiting for lock A), or a watcher that does not end
// in time at the process's end, everything is left as it is for the end of
// the process to free, and the provider's code stays: those threads still
// use it.
void CspStop() {
    if (!kv::plat::CloseToHostCalls()) {
        kv::plat::DebugOutput("CSP unload skipped: a call is still inside\n");
        return;
    }
    if (!CspWatcher_Stop()) {
        kv::plat::DebugOutput("CSP unload skipped: the removal watcher still runs\n");
        return;
    }
    CspSetAcquiredHook(nullptr);
    CspFreeAllObjects();
    UnloadSKFFunctionList();
    LOGF(LOG_DEBUG, "[%s] DLL_PROCESS_DETACH TRUE (%s:%d)", "DllMain", kSrc, __LINE__);
    kv::plat::FreeLasting();
    // The shared log level's and the PIN cache's mapping, kept open by the
    // provider's copy of the shared layers for its lines and its PIN cache:
    // nothing of the provider uses them any more, and an unload leaves no
    // descriptor of them behind.
    SharedLogLevel_ForgetForLog();
    LogPinMapping_ForgetKeptForPinCache();
}

__attribute__((constructor)) void CspAttach() {
    log_InitAgentWith(kAgentPath, kAgentTag);
    LOGF(LOG_TRACE, "[%s] in (%s:%d)", "LoadFunc", kSrc, __LINE__);
    Dl_info di{};
    if (dladdr(reinterpret_cast<void*>(&CspAttach), &di) && di.dli_fname) {
        char name[131] = {};
        std::snprintf(name, sizeof name, "%s", di.dli_fname);
        LOGF(LOG_DEBUG, "[%s] CSPDllName(%s) (%s:%d)", "LoadFunc", name, kSrc, __LINE__);
        const int v[4] = {KV_CSP_VERSION};
        LOGF(LOG_DEBUG, "[%s] %s Version[%d.%d.%d.%d] (%s:%d)", "LoadFunc", name, v[0], v[1], v[2],
             v[3], kSrc, __LINE__);
    }
    FillCspFuncTable(&g_CspTable);
    LOGF(LOG_TRACE, "[%s] return (%s:%d)", "LoadFunc", kSrc, __LINE__);
    LibTraceSetPath(LIBTRACE_CSP_PATH);
    CspSetAcquiredHook(CspWatcher_StartOnce);
    LOGF(LOG_DEBUG, "[%s] DLL_PROCESS_ATTACH TRUE (%s:%d)", "DllMain", kSrc, __LINE__);
    kv::plat::RegisterStop(CspStop);
}

}  // namespace
