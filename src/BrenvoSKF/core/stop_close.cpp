// The suite's own close of a device handle for a library's stop
// (include/skf_suite.h): the provider's unload closes with it the devices of
// the contexts its host never released, whether this library stays loaded
// or goes with the provider.
#include "core/device.h"
#include "core/frame.h"
#include "core/handles.h"
#include "platform/library_life.h"
#include "skf_suite.h"

namespace {

ULONG iSKFEX_CloseDevAtStop(DEVHANDLE hDev) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%#lx]", reinterpret_cast<unsigned long>(hDev));
    // Everything made under the device goes with it, each record with its
    // last use; the device's goes when this call's use ends, and its token is
    // closed then without waiting for the token's lock (ReleaseRecord).
    if (!devUse.Close()) return skf::HandleInvalid(__func__, __LINE__);
    SKF_MODLOG_END();
    return SAR_OK;
}

}  // namespace

// No wait for the first listing either: closing lists nothing.
extern "C" SKF_EXPORT ULONG SKFEX_CloseDevAtStop(DEVHANDLE hDev) {
    const kv::plat::HostCall call;
    if (!call) return SAR_FAIL;
    return iSKFEX_CloseDevAtStop(hDev);
}
