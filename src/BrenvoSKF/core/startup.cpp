// Start and stop of the library: everything is set up when the library is
// loaded and torn down when it is unloaded; there is no initialise call.
//
// The stop runs when the library is unloaded and when the process ends with
// the library still loaded. A host unloads it only once its calls have
// returned; at the process's end the host's other threads go on running, and
// one may be inside a call (waiting for a device event, on a token's lock, in
// a token exchange). The stop then leaves everything as it is: the end of the
// process frees it.
#include <dlfcn.h>
#include <pthread.h>

#include <cstring>
#include <mutex>
#include <string>

#include "common/agent_log.h"
#include "common/log_pin_mapping.h"
#include "common/module_log.h"
#include "common/pin_cache.h"
#include "core/device.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "core/handles.h"
#include "core/listener.h"
#include "core/locks.h"
#include "exports/dispatch.h"
#include "platform/device/device.h"
#include "platform/folders.h"
#include "platform/fork_renew.h"
#include "platform/library_life.h"

#ifndef KV_SKF_FILE_VERSION
#define KV_SKF_FILE_VERSION 0, 1, 0, 0
#endif

namespace skf {
namespace {

// The library's own module (any address inside it).
const void* const g_hSkfModule = reinterpret_cast<const void*>(&EnterLockByIndex);

// The module tag, kept in a zeroed 260-byte buffer.
char g_moduleTag[260];

std::recursive_mutex g_fileOpLock;

int LoadFunc() {
    log_Print(LOG_TRACE, nullptr, nullptr, "[%s] in (%s:%d)", "LoadFunc", kFileSkf, __LINE__);
    std::string path = kv::plat::ModulePath(g_hSkfModule);
    log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] SKFDllName(%s) (%s:%d)", "LoadFunc", path.c_str(),
              kFileSkf, __LINE__);
    if (!path.empty()) {
        const int version[4] = {KV_SKF_FILE_VERSION};
        log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] %s Version[%d.%d.%d.%d] (%s:%d)", "LoadFunc",
                  path.c_str(), version[0], version[1], version[2], version[3], kFileSkf, __LINE__);
    }
    FillSkfFuncTable();
    log_Print(LOG_TRACE, nullptr, nullptr, "[%s] return (%s:%d)", "LoadFunc", kFileSkf, __LINE__);
    return 1;
}

int UnloadFunc() {
    log_Print(LOG_TRACE, nullptr, nullptr, "[%s] in (%s:%d)", "UnloadFunc", kFileSkf, __LINE__);
    log_Print(LOG_TRACE, nullptr, nullptr, "[%s] return (%s:%d)", "UnloadFunc", kFileSkf, __LINE__);
    return 1;
}

void ProcessDetach();

// A child made by fork holds nothing of its parent's (as the device library's
// connection to the token service): no handle, no listener thread, no
// DeviceMutex object; and no lock of the library stays held there by a
// thread of the parent that did not come along. The common locks (logs, PIN
// cache) are made anew by the platform layer's own handler.
void ChildAfterFork() {
    ForgetHandlesInChild();
    ForgetDeviceMutexesInChild();
    ForgetListenerInChild();
}

__attribute__((constructor)) void ProcessAttach() {
    kv::plat::RenewInChild(g_fileOpLock);
    pthread_atfork(nullptr, nullptr, ChildAfterFork);
    log_InitAgent();
    LoadFunc();
    ComputeDeviceLibPath(g_hSkfModule);
    std::string folder = kv::plat::ModuleFolder(g_hSkfModule);
    int32_t level =
        folder.empty() ? LOG_TRACE : ModuleConfigIni_ReadLogLevel(folder + "/", LOG_TRACE);
    std::memset(g_moduleTag, 0, sizeof g_moduleTag);
    std::strncpy(g_moduleTag, MODLOG_SKF_TAG, sizeof g_moduleTag - 1);
    modlog_Init(g_moduleTag, MODLOG_SKF_STEM, level);
    LoadDeviceLibrary();
    // One listing now sets up the device library's process-wide objects,
    // and the device registry that finds a token's DeviceMutex is made (it
    // is lasting: only the stop frees it, after the listener has ended).
    kv::plat::dev::Registry();
    if (g_FuncList != nullptr) {
        char paths[kListenSlots][kDevPathSize];
        uint32_t count = 0;
        EnumTokenPaths(paths, kListenSlots, &count);
    }
    StartDevListen();
    log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] DLL_PROCESS_ATTACH TRUE (%s:%d)", "DllMain",
              kFileSkf, __LINE__);
    // The stop is registered last, so it runs when the library is unloaded
    // or the process ends, before the static objects it uses are destroyed.
    kv::plat::RegisterStop(ProcessDetach);
}

void ProcessDetach() {
    // From here on every export refuses its call (SAR_FAIL) untouched.
    if (!kv::plat::CloseToHostCalls()) {
        // A call is inside: the process is ending under it. Nothing is
        // stopped, closed, unbound or freed, and no lock is taken that the
        // call may hold; the end of the process takes it all.
        SKF_MODLOG(LOG_INFO, "process ends with %d calls inside: nothing freed",
                   kv::plat::HostCallsInside());
        return;
    }
    if (!StopDevListen()) {
        // The listener, busy with a token at the process's end, did not end
        // in time: what it uses stays, for the end of the process to take.
        SKF_MODLOG(LOG_INFO, "process ends with the listener busy: nothing freed");
        return;
    }
    // No handle outlives the library: what the caller left open is closed,
    // and freed (tokens closed) while the device library is still bound.
    CloseAllHandles();
    UnloadDeviceLibrary();
    CloseDeviceMutexes();
    FreeHandleTable();
    UnloadFunc();
    log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] DLL_PROCESS_DETACH TRUE (%s:%d)", "DllMain",
              kFileSkf, __LINE__);
    kv::plat::FreeLasting();
    // The shared log level's and the PIN cache's mapping, kept open by this
    // library's copy of the shared layers for its lines and its PIN cache:
    // nothing of the library uses them any more, and an unload leaves no
    // descriptor of them behind.
    SharedLogLevel_ForgetForLog();
    LogPinMapping_ForgetKeptForPinCache();
}

}  // namespace

std::recursive_mutex& FileOpLock() { return g_fileOpLock; }

uint32_t EnterLockByIndex(uint32_t index) {
    if (index == kFileOpLock)
        g_fileOpLock.lock();
    else if (index == kPinCacheLock)
        PinCacheLock().lock();
    return 0;
}

uint32_t LeaveLockByIndex(uint32_t index) {
    if (index == kFileOpLock)
        g_fileOpLock.unlock();
    else if (index == kPinCacheLock)
        PinCacheLock().unlock();
    return 0;
}

}  // namespace skf

// Named by the link so that this file's archive member is linked (see CMakeLists.txt).
extern "C" {
int skf_StartupAnchor = 1;
}
