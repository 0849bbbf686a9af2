#include "exports/dispatch.h"
#include "exports/shell_log.h"

#include "access/access_api.h"
#include "cipher/cipher_api.h"
#include "core/devmgmt_api.h"
#include "keys/keys_api.h"
#include "store/store_api.h"

SkfDispatchTable g_SkfDispatchTable;

// The entries in table order; a mismatch between an implementation's
// parameters and its export's is a compile error here.
#define SKF_FN(entry, name, impl, params, args) \
    static_assert(offsetof(SkfDispatchTable, name) == (entry) * sizeof(void*));
#include "skf_functions.h"
static_assert(sizeof(SkfDispatchTable) == SKF_EXPORT_COUNT * sizeof(void*));

void FillSkfFuncTable() {
    skf::shell::ClassifyShellEntries();
#define SKF_FN(entry, name, impl, params, args) g_SkfDispatchTable.name = impl;
#include "skf_functions.h"
}
