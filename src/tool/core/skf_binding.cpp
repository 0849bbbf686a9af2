#include "tool/core/skf_binding.h"

#include <atomic>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/folders.h"
#include "platform/last_error.h"
#include "tool/core/client_log.h"

namespace kv::tool {
namespace {

std::atomic<SKFFunctionList*> g_list{nullptr};
thread_local std::string t_loadError;

void OnMissing(void*, const char* name) {
    LogWrite(4, "GetProcAddress %s ERR:[0x%x] %s", name, kv::plat::GetLastErrorCode(),
             kv::plat::LastLibraryError().c_str());
}

kv::plat::LibHandle LoadFrom(const std::string& folder) {
    const bool own = folder.empty();
    std::string dir =
        own ? kv::plat::ModuleFolder(reinterpret_cast<const void*>(&LoadFrom)) : folder;
    // Only an absolute folder is tried: a relative one would depend on the
    // current directory. The program's own place: its folder (an installed
    // folder holds program and libraries), then ../lib beside it (the build
    // tree); the same places its run path names, tried here by file name as
    // well, so that they hold whoever intercepts the loader.
    if (!dir.empty() && dir.front() == '/') {
        if (dir.back() != '/') dir += '/';
        std::vector<std::string> tries = {dir + kv::skf::kSkfLibraryFile};
        if (own) tries.push_back(dir + "../lib/" + kv::skf::kSkfLibraryFile);
        for (const std::string& path : tries) {
            if (!kv::plat::FileExists(path)) continue;
            kv::plat::LibHandle lib = kv::plat::LoadLibraryFile(path);
            if (lib != nullptr) return lib;
            LogWrite(1, "LoadLibrary %s ERR[%#x] %s", path.c_str(), kv::plat::GetLastErrorCode(),
                     kv::plat::LastLibraryError().c_str());
        }
    }
    return kv::plat::LoadLibraryFile(kv::skf::kSkfLibraryFile);
}

}  // namespace

int GetSKFFunctionList(SKFFunctionList** out, const std::string& folder) {
    LogWrite(4, "%s start...", "GetSKFFunctionList");
    if (out == nullptr) return -1;
    *out = nullptr;
    auto* list = new (std::nothrow) SKFFunctionList{};
    if (list == nullptr) return -1;
    kv::plat::LibHandle lib = LoadFrom(folder);
    if (lib == nullptr) {
        t_loadError = kv::plat::LastLibraryError();
        LogWrite(1, "LoadLibrary %s ERR[%#x] %s", kv::skf::kSkfLibraryFile,
                 kv::plat::GetLastErrorCode(), t_loadError.c_str());
        delete list;
        return -1;
    }
    t_loadError.clear();
    kv::skf::BindSlots(*list, lib, kv::skf::Binder::Tool, &OnMissing, nullptr);
    *out = list;
    LogWrite(4, "%s end...", "GetSKFFunctionList");
    return 0;
}

void ReleaseSKFFunctionList(SKFFunctionList* list) {
    if (list == nullptr) return;
    kv::skf::Unbind(*list);
    delete list;
}

int LoadSkfLibrary(const std::string& folder) {
    SKFFunctionList* list = nullptr;
    int rc = GetSKFFunctionList(&list, folder);
    if (rc != 0) {
        LogWrite(1, "Get SKF Function List err[%#x]", static_cast<unsigned>(rc));
        return rc;
    }
    ReleaseSKFFunctionList(g_list.exchange(list));
    return 0;
}

std::string SkfLoadError() { return t_loadError; }

void FreeSkfLibrary() { ReleaseSKFFunctionList(g_list.exchange(nullptr)); }

const SKFFunctionList* SkfList() { return g_list.load(); }

}  // namespace kv::tool
