#include "platform/dynlib.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "platform/folders.h"

namespace kv::plat {
namespace {

thread_local std::string t_lastError;

void NoteError() {
    const char* e = dlerror();
    t_lastError = e ? e : "";
}

}  // namespace

LibHandle LoadLibraryFile(const std::string& fileName) {
    if (fileName.empty()) {
        t_lastError = "empty library name";
        return nullptr;
    }
    dlerror();
    void* h = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h)
        NoteError();
    else
        t_lastError.clear();
    return h;
}

LibHandle LoadLibraryBesideModule(const std::string& fileName, const void* addressInLoader) {
    if (fileName.empty() || fileName.find('/') != std::string::npos) return LoadLibraryFile(fileName);
    std::string folder = ModuleFolder(addressInLoader);
    if (!folder.empty()) {
        std::string full = folder + fileName;
        struct stat st {};
        if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (LibHandle h = LoadLibraryFile(full)) return h;
        }
    }
    return LoadLibraryFile(fileName);
}

void* ResolveSymbol(LibHandle lib, const char* name) {
    if (!lib || !name) {
        t_lastError = "no library or name";
        return nullptr;
    }
    dlerror();
    void* p = dlsym(lib, name);
    if (!p)
        NoteError();
    else
        t_lastError.clear();
    return p;
}

void CloseLibrary(LibHandle lib) {
    if (lib) dlclose(lib);
}

std::string LastLibraryError() { return t_lastError; }

}  // namespace kv::plat
