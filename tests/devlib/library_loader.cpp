#include "build_dir.h"
#include "library_loader.h"

#include <cstdlib>

#include "platform/dynlib.h"

namespace devlib_test {

std::string LibraryPath() { return kv_test::BuildPath("lib/libTovren_Kalvio_LIB.so"); }

void* Library() {
    static void* lib = [] {
        // Every fixed wait of the library is capped, so that a fault shows as a
        // failure within seconds rather than after minutes.
        setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
        return kv::plat::LoadLibraryFile(LibraryPath());
    }();
    return lib;
}

UkFunctionList* Table() {
    void* lib = Library();
    if (lib == nullptr) return nullptr;
    auto get = kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(lib, "ukGetFunctionList");
    if (get == nullptr) return nullptr;
    UkFunctionList* t = nullptr;
    return get(&t) == 0 ? t : nullptr;
}

}  // namespace devlib_test
