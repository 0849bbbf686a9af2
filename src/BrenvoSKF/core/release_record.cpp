// The free routine of each kind of handle, run when a record's entry has
// left the table of live handles: at its close when no call held it, else
// when the last call holding it returns.
#include "access/devfunc_access.h"
#include "cipher/records.h"
#include "core/device.h"
#include "core/frame.h"
#include "core/handles.h"
#include "store/store_df.h"

namespace skf {

void ReleaseRecord(void* record, uint32_t tag) {
    switch (tag) {
        case kTagDev: {
            auto* dev = static_cast<DevCtx*>(record);
            // Levels of SKF_LockDev that the releasing thread holds through
            // the handle go with it (a lock taken by a call that was still
            // inside when the handle was closed, or at the library's stop).
            if (dev->ulLockCount != 0 && dev->lockOwner == CurrentThreadId()) {
                for (; dev->ulLockCount != 0; --dev->ulLockCount) DF_ReleaseMutex(dev);
            }
            // A no-op when SKF_DisConnectDev closed the token itself. Else
            // no call holds the record any more, so none of this library's
            // exchanges is under way on the token: it is closed without
            // waiting for the token's lock, which another process, or a
            // thread of the host between its calls (levels it took through
            // this handle stay its own), may hold for as long as it likes.
            if (uint32_t rc = DF_CloseDevNoWait(dev); rc != 0)
                SKF_MODLOG(LOG_ERROR, "DF_CloseDev err[%#x]", rc);
            FreeDevCtx(dev);
            break;
        }
        case kTagApp:
            DF_CloseApplication(static_cast<AppCtx*>(record));
            break;
        case kTagCon:
            DF_CloseContainer(static_cast<ConCtx*>(record));
            break;
        case kTagKey:
            FreeKeyCtx(static_cast<KeyCtx*>(record));
            break;
        case kTagMac:
            FreeMacCtx(static_cast<MacCtx*>(record));
            break;
        case kTagHash:
            FreeHashCtx(static_cast<HashCtx*>(record));
            break;
        case kTagAgreement:
            FreeAgreementCtx(static_cast<AgreementCtx*>(record));
            break;
        default:
            break;
    }
}

}  // namespace skf
