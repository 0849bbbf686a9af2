/*
 * Keeps the process's single SKF function table in g_list, filled by Bind from a library loaded
 * either through the default search or from an explicit file. Bind always unbinds any earlier
 * table first, so a second load replaces the first. UnloadSKFFunctionList releases the library and
 * the table. CspSkfList hands the table to the CSP_SKF macros, and returns nullptr before binding
 * and after unloading. The trace helpers save the thread's last error before a trace write and
 * restore it afterwards.
 */
#include "BrenvoCSP/device/skf_binding.h"

#include <cstring>
#include <new>

#include "common/lib_trace.h"

namespace {

kv::skf::SKFFunctionList* g_list = nullptr;

void TraceMissing(void*, const char* name) {
    CspTrace("---->GetProcAddress ");
    CspTrace(name);
}

// On allocation failure the library is closed and g_list stays null. A null lib leaves an
// allocated, all-empty table and returns -1.
int Bind(kv::plat::LibHandle lib, const char* fileForTrace) {
    UnloadSKFFunctionList();
    g_list = new (std::nothrow) kv::skf::SKFFunctionList;
    if (!g_list) {
        kv::plat::CloseLibrary(lib);
        return -1;
    }
    // Zeroing makes every slot start empty, so a name BindSlots cannot resolve stays an empty
    // slot.
    std::memset(g_list, 0, sizeof *g_list);
    if (!lib) {
        CspTrace("---->GetProcAddress ");
        CspTrace(fileForTrace);
        return -1;
    }
    kv::skf::BindSlots(*g_list, lib, kv::skf::Binder::Provider, TraceMissing, nullptr);
    return 0;
}

}  // namespace

int LoadSKFFunctionList() {
    // anchor is an address within this module, and it is the only argument LoadSkfLibrary gets.
    static const int anchor = 0;
    return Bind(kv::skf::LoadSkfLibrary(&anchor), kv::skf::kSkfLibraryFile);
}

int LoadSKFFunctionListFile(const char* file) {
    kv::plat::LibHandle lib = file ? kv::plat::LoadLibraryFile(file) : nullptr;
    // A null file binds nothing, and the trace then names the default library file.
    return Bind(lib, file ? file : kv::skf::kSkfLibraryFile);
}

void UnloadSKFFunctionList() {
    // A second call finds g_list null and does nothing.
    if (!g_list) return;
    kv::skf::Unbind(*g_list);
    delete g_list;
    g_list = nullptr;
}

const kv::skf::SKFFunctionList* CspSkfList() { return g_list; }

// Writing the trace touches files; the thread's last error that the failed
// step left is kept for the caller.
void CspTraceFail(const char* text, std::uint32_t code) {
    const std::uint32_t last = kv::plat::GetLastErrorCode();
    LibTraceWrite(text);
    LibTraceWriteCode(code);
    kv::plat::SetLastErrorCode(last);
}

void CspTrace(const char* text) {
    const std::uint32_t last = kv::plat::GetLastErrorCode();
    LibTraceWrite(text);
    kv::plat::SetLastErrorCode(last);
}
