// The 94 exports. Each is a shell of the same shape: log the entry and the
// arguments, call its entry of the SkfDispatchTable, log the failure or the
// outputs, and return the implementation's result unchanged.
#include <tuple>

#include "exports/dispatch.h"
#include "exports/shell_log.h"

#define SKF_FN(entry, name, impl, params, args)                                               \
    extern "C" SKF_EXPORT ULONG name params {                                                 \
        return skf::shell::Run((entry), g_SkfDispatchTable.name, std::forward_as_tuple args); \
    }
#include "skf_functions.h"
