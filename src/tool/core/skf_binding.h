// The tool's binding of the SKF library: the tool's 61 names in the shared
// 96-slot table, the library file taken from the program's own folder when
// it is there, else by bare name. Every call goes through the shared call
// rule (an empty slot answers SAR_NOTSUPPORTYETERR with last error 120).
#pragma once

#include <string>

#include "common/skf_function_list.h"
#include "skf_api.h"

namespace kv::tool {

using kv::skf::SKFFunctionList;

// Allocates a zeroed table, loads the library (folder + file name when the
// folder is absolute and holds the file, else the bare file name), keeps the
// module in slot 1 and resolves the tool's names. 0 with *out set once the
// library is loaded, whatever names are missing; -1 (table released,
// *out null) when the table cannot be allocated or the library does not
// load. An empty folder means the program's own folder.
int GetSKFFunctionList(SKFFunctionList** out, const std::string& folder = {});

// Binds the process-wide table: 0, or the failure above, logged as
// "Get SKF Function List err[%#x]".
int LoadSkfLibrary(const std::string& folder = {});
// Unloads the library and releases the process-wide table; nothing when unbound.
void FreeSkfLibrary();
// The process-wide table (null while unbound).
const SKFFunctionList* SkfList();

// Why the last GetSKFFunctionList of this thread did not load the library
// (the loader's text); "" after a load.
std::string SkfLoadError();

// Releases a table made by GetSKFFunctionList (and its library).
void ReleaseSKFFunctionList(SKFFunctionList* list);

}  // namespace kv::tool
