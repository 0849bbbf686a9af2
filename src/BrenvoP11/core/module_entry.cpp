// What happens when the library is attached to a process: logging is set up,
// the path of the SKF library is chosen and the forward table is filled.
// Nothing else: the SKF library is loaded at the first C_Initialize.
#include <string>

#include "common/module_log.h"
#include "common/skf_function_list.h"
#include "device/ulvar_dev.h"
#include "export/export_log.h"
#include "log/p11_log.h"
#include "platform/files.h"
#include "platform/folders.h"

#ifndef KV_P11_FILE_VERSION
#define KV_P11_FILE_VERSION 0, 1, 0, 0
#endif

namespace {

const void* OwnAddress() { return reinterpret_cast<const void*>(&OwnAddress); }

bool LoadFunc() {
    static constexpr const char* kLogFn = "LoadFunc";
    AGENT_LOG(LOG_TRACE, "in");
    const std::string self = kv::plat::ModulePath(OwnAddress());
    AGENT_LOG(LOG_INFO, "P11DllName(%s)", self.c_str());
    const int version[4] = {KV_P11_FILE_VERSION};
    AGENT_LOG(LOG_DEBUG, "%s Version[%d.%d.%d.%d]", self.c_str(), version[0], version[1],
              version[2], version[3]);
    p11::exp::FillP11FuncTable();
    AGENT_LOG(LOG_TRACE, "return");
    return true;
}

__attribute__((constructor)) void AttachLibrary() {
    static constexpr const char* kLogFn = "DllMain";
    p11::log::SetConfiguredLevel(LOG_TRACE);
    p11::log::SetDefault(p11::log::kAgentPath, p11::log::kAgentBootTag);
    const bool loaded = LoadFunc();

    const std::string self = kv::plat::ModulePath(OwnAddress());
    P11LOG(LOG_DEBUG, "szDllName=%s", self.c_str());
    // The SKF library from this library's own folder when it is there, else
    // by bare name.
    const std::string folder = kv::plat::ModuleFolder(OwnAddress());
    const std::string beside = folder + kv::skf::kSkfLibraryFile;
    P11_SetSkfLibraryPath(!folder.empty() && kv::plat::FileExists(beside)
                              ? beside.c_str()
                              : kv::skf::kSkfLibraryFile);
    P11LOG(LOG_DEBUG, "g_dllPath=%s", P11_SkfLibraryPath().c_str());

    p11::log::SetConfiguredLevel(ModuleConfigIni_ReadLogLevel(folder, LOG_TRACE));
    p11::log::SetDefault(p11::log::kModulePath, p11::log::kModuleTag);
    P11LOG(LOG_INFO, "DLL_PROCESS_ATTACH bFlag: %s", loaded ? "TRUE" : "FALSE");
}

}  // namespace
