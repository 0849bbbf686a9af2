/*
 * Loads the device library once per process from the build directory and hands out its function
 * table, which Table gets through ukGetFunctionList after Library has done the load. ListenAsRelay
 * binds a local server at a socket path made from the user's object folder and the relay name.
 */
#include "build_dir.h"
#include "library_loader.h"

#include <cstdlib>

#include "platform/dynlib.h"
#include "platform/folders.h"
#include "platform/local_socket.h"
#include "platform/shm.h"

namespace devlib_test {

std::string LibraryPath() { return kv_test::BuildPath("lib/libTovren_Kalvio_LIB.so"); }

void* Library() {
    // The lambda runs only on the first call. A failed load stays nullptr for the rest of the
    // process. Overwrite 0 keeps any wait scale already set in the environment.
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
    // Any nonzero return gives nullptr, even if t was filled.
    return get(&t) == 0 ? t : nullptr;
}

std::string ListenAsRelay(kv::plat::LocalServer& server, const std::string& relayName) {
    std::string problem;
    const std::string folder = kv::plat::OwnObjectFolder(true, &problem);
    if (folder.empty()) return "no object folder: " + problem;
    const std::string name =
        kv::plat::ShmObjectName("Global\\" + relayName + "_SRV_SOCKET_X64", 'k').substr(1);
    // The first character of the object name is dropped before it is joined to the folder.
    const int error = server.Listen(folder + name, 0600);
    return error == 0 ? "" : "cannot listen: errno " + std::to_string(error);
}

}  // namespace devlib_test
