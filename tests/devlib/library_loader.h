// Loads the device library the way its users do (by file name, at run time)
// and hands out its function table.
#pragma once

#include <string>

#include "KV_HD_Ulvar7/face/api.h"

namespace devlib_test {

// The library under test ($KV_BUILD_DIR/lib/libTovren_Kalvio_LIB.so); loaded
// once per process. nullptr when it cannot be loaded.
void* Library();
std::string LibraryPath();
// The table from ukGetFunctionList, or nullptr.
UkFunctionList* Table();

}  // namespace devlib_test
