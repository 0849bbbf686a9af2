/*
 * Wraps dlopen, dlsym and dlclose, keeping the last error text per thread in a fixed buffer. Each
 * load or lookup first clears dlerror. On failure it copies the error text into the buffer; on
 * success it empties the buffer. LastLibraryError therefore reports the calling thread's latest
 * call. Both address-based loaders first try full paths in the folder of the module holding that
 * address, then fall back to the bare name.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/folders.h"

namespace kv::plat {
namespace {

// A plain buffer: a thread-local object with a destructor would keep the
// module that uses the loader from ever being unloaded (the C library defers
// the unload until every such destructor has run).
thread_local char t_lastError[512];

void SetError(const char* text) {
    // strncpy leaves no terminator when the text fills the copied length, hence the NUL written
    // into the last byte; longer messages are cut to 511 characters.
    std::strncpy(t_lastError, text ? text : "", sizeof t_lastError - 1);
    t_lastError[sizeof t_lastError - 1] = 0;
}

void NoteError() { SetError(dlerror()); }

}  // namespace

LibHandle LoadLibraryFile(const std::string& fileName) {
    if (fileName.empty()) {
        SetError("empty library name");
        return nullptr;
    }
    dlerror();
    void* h = dlopen(fileName.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h)
        NoteError();
    else
        t_lastError[0] = 0;
    return h;
}

LibHandle LoadLibraryBesideModule(const std::string& fileName, const void* addressInLoader) {
    // A name with a slash is already a path, and an empty name gets its error from
    // LoadLibraryFile, so neither is searched for.
    if (fileName.empty() || fileName.find('/') != std::string::npos)
        return LoadLibraryFile(fileName);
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

LibHandle LoadProgramLibrary(const std::string& fileName, const void* addressInProgram) {
    if (fileName.empty() || fileName.find('/') != std::string::npos)
        return LoadLibraryFile(fileName);
    const std::string folder = ModuleFolder(addressInProgram);
    // Only an absolute folder is used, so the lookup never depends on the working directory.
    if (!folder.empty() && folder.front() == '/') {
        for (const std::string& full : {folder + fileName, folder + "../lib/" + fileName}) {
            struct stat st {};
            if (stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (LibHandle h = LoadLibraryFile(full)) return h;
        }
    }
    return LoadLibraryFile(fileName);
}

void* ResolveSymbol(LibHandle lib, const char* name) {
    if (!lib || !name) {
        SetError("no library or name");
        return nullptr;
    }
    dlerror();
    void* p = dlsym(lib, name);
    if (!p)
        NoteError();
    else
        t_lastError[0] = 0;
    return p;
}

void CloseLibrary(LibHandle lib) {
    if (lib) dlclose(lib);
}

std::string LastLibraryError() { return std::string(t_lastError); }

}  // namespace kv::plat
