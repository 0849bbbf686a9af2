// Loads the device library the way its users do (by file name, at run time)
// and hands out its function table.
#pragma once

#include <string>

#include "KV_HD_Ulvar7/face/api.h"

namespace kv::plat {
class LocalServer;
}

namespace devlib_test {

// The library under test ($KV_BUILD_DIR/lib/libTovren_Kalvio_LIB.so); loaded
// once per process. nullptr when it cannot be loaded.
void* Library();
std::string LibraryPath();
// The table from ukGetFunctionList, or nullptr.
UkFunctionList* Table();

// Makes server listen where InitEnv(relayName) looks for the relay socket of
// a service this user runs: "" or why it cannot.
std::string ListenAsRelay(kv::plat::LocalServer& server, const std::string& relayName);

}  // namespace devlib_test
