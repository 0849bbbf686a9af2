// The SkfDispatchTable: one entry per export, in the order of
// include/skf_functions.h, filled once when the library starts and only
// read afterwards. Each export's shell logs and calls its entry.
#pragma once

#include "skf_api.h"

struct SkfDispatchTable {
#define SKF_FN(entry, name, impl, params, args) PFN_##name name;
#include "skf_functions.h"
};

extern SkfDispatchTable g_SkfDispatchTable;

// Stores the 94 implementations into the table.
void FillSkfFuncTable();
