#include "core/devlib.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "access/access_api.h"
#include "core/frame.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/library_life.h"

UkFunctionList* g_FuncList = nullptr;
skf::SelectReadFileFn g_SelectReadFile = nullptr;
skf::SelectWriteFileFn g_SelectWriteFile = nullptr;
UkFn_SettleAbandoned g_SettleAbandoned = nullptr;
UkFn_CloseTokenNoWait g_CloseTokenNoWait = nullptr;

namespace skf {
namespace {

kv::plat::LibHandle g_deviceLib = nullptr;
char g_szDeviceLibPath[kDevPathSize] = {};

bool FileExists(const std::string& path) { return !path.empty() && kv::plat::FileExists(path); }

}  // namespace

const char* DeviceLibPath() { return g_szDeviceLibPath; }

void ComputeDeviceLibPath(const void* addressInModule) {
    std::string folder = kv::plat::ModuleFolder(addressInModule);
    std::string full = folder.empty() ? std::string() : folder + "/" + kDeviceLibFile;
    std::memset(g_szDeviceLibPath, 0, sizeof g_szDeviceLibPath);
    // A folder too long for the path buffer falls back to the bare name.
    const std::string& chosen =
        (!full.empty() && full.size() < sizeof g_szDeviceLibPath && FileExists(full))
            ? full
            : std::string(kDeviceLibFile);
    std::memcpy(g_szDeviceLibPath, chosen.data(), chosen.size());
}

uint32_t LoadDeviceLibrary() {
    if (g_szDeviceLibPath[0] == 0)
        std::memcpy(g_szDeviceLibPath, kDeviceLibFile, std::strlen(kDeviceLibFile));
    g_deviceLib = kv::plat::LoadLibraryFile(g_szDeviceLibPath);
    if (g_deviceLib == nullptr) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "无法加载动态库 %s [%#x]", g_szDeviceLibPath, errno);
        return kLoadNoLibrary;
    }
    auto getList =
        kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(g_deviceLib, "ukGetFunctionList");
    if (getList == nullptr) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "get function list err[%#x]", errno);
        kv::plat::CloseLibrary(g_deviceLib);
        g_deviceLib = nullptr;
        return kLoadNoFunctionList;
    }
    g_SettleAbandoned =
        kv::plat::ResolveSymbolAs<UkFn_SettleAbandoned>(g_deviceLib, "ukSettleAbandoned");
    if (g_SettleAbandoned == nullptr)
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR,
                     "ukSettleAbandoned not found: abandoned mutex not settled here");
    g_CloseTokenNoWait =
        kv::plat::ResolveSymbolAs<UkFn_CloseTokenNoWait>(g_deviceLib, "ukCloseTokenNoWait");
    if (g_CloseTokenNoWait == nullptr)
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR,
                     "ukCloseTokenNoWait not found: tokens left open are closed by CloseToken");
    g_SelectReadFile = conflictSelectReadFile;
    g_SelectWriteFile = conflictSelectWriteFile;
    UkFunctionList* list = nullptr;
    getList(&list);
    if (list == nullptr) {
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "load g_FuncList err");
        return kLoadNoTable;
    }
    g_FuncList = list;
    uint32_t rc = g_FuncList->InitEnv(nullptr);
    if (rc != 0) {
        // Tokens this process can open itself keep working without the service.
        SKF_MODLOG_F(kFileDevFunc, LOG_ERROR, "g_FuncList->InitEnv err[%#x]", rc);
        return rc;
    }
    return 0;
}

uint32_t UnloadDeviceLibrary() {
    if (g_FuncList != nullptr) {
        SKF_MODLOG_F(kFileDevFunc, LOG_DEBUG, "g_FuncList[0]->FinalEnv: %#lx",
                     reinterpret_cast<unsigned long>(g_FuncList->FinalEnv));
        g_FuncList->FinalEnv(nullptr);
    }
    g_FuncList = nullptr;
    g_SelectReadFile = nullptr;
    g_SelectWriteFile = nullptr;
    g_SettleAbandoned = nullptr;
    g_CloseTokenNoWait = nullptr;
    // Left loaded at the process's end: its own stop runs then by itself.
    kv::plat::ReleaseBoundLibrary(g_deviceLib);
    g_deviceLib = nullptr;
    return 0;
}

uint32_t StatusToSar(uint32_t status) {
    switch (status) {
        case 0:
            return SAR_OK;
        case 0x20000007:  // the token service's connection is lost: gone as if pulled
            return SAR_DEVICE_REMOVED;
        case 0x20D:
        case 0x80006A89:
            return SAR_FILE_ALREADY_EXIST;
        case 0x20E:
            return SAR_REACH_MAX_CONTAINER_COUNT;
        case 0x10000001:
        case 0x80006A86:
            return SAR_INVALIDPARAMERR;
        case 0x10000002:
            return SAR_MEMORYERR;
        case 0x10000003:
            return SAR_BUFFER_TOO_SMALL;
        case 0x800063C1:
        case 0x800063C2:
        case 0x800063C3:
        case 0x800063C4:
        case 0x800063C5:
            return SAR_PIN_INCORRECT;
        case 0x80006982:
            return SAR_USER_NOT_LOGGED_IN;
        case 0x80006983:
            return SAR_PIN_LOCKED;
        case 0x80006A82:
            return SAR_FILE_NOT_EXIST;
        case 0x80006A84:
        case 0x80006581:  // the token cannot keep the change
            return SAR_NO_ROOM;
        default:
            return SAR_FAIL;
    }
}

uint32_t DeviceError(uint32_t status, uint32_t otherwise) {
    // A full token keeps GM/T 0016's own code; every other failure of the
    // device library is the function's code: its callers see SAR codes only.
    if (status == 0x80006581u || status == 0x80006A84u) return SAR_NO_ROOM;
    // A token reached through the token service whose connection is lost is
    // gone for this process as if it had been pulled out.
    if (status == 0x20000007u) return SAR_DEVICE_REMOVED;
    return otherwise;
}

}  // namespace skf
