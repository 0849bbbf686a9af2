// The 94 exports. Each is a shell of the same shape: log the entry and the
// arguments, call its entry of the SkfDispatchTable, log the failure or the
// outputs, and return the implementation's result unchanged. The whole call
// is a host call of the library's (platform/library_life.h): once the
// library's stop has begun, the shell answers SAR_FAIL touching nothing else.
#include <tuple>

#include "core/listener.h"
#include "exports/dispatch.h"
#include "exports/shell_log.h"
#include "platform/library_life.h"

#define SKF_FN(entry, name, impl, params, args)                                               \
    extern "C" SKF_EXPORT ULONG name params {                                                 \
        const kv::plat::HostCall call;                                                        \
        if (!call) return SAR_FAIL;                                                           \
        skf::AwaitFirstListing();                                                             \
        return skf::shell::Run((entry), g_SkfDispatchTable.name, std::forward_as_tuple args); \
    }
#include "skf_functions.h"
