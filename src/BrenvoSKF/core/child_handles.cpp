/*
 * Maps each handle tag to the function that frees its record, and hands that mapping to the handle
 * table's two walks: one over the descendants of a parent, and one over every handle when the
 * library stops. Devices are released only in the stop walk.
 */
#include "core/child_handles.h"

#include "access/devfunc_access.h"
#include "cipher/records.h"
#include "core/device.h"
#include "core/handles.h"
#include "store/store_df.h"

namespace skf {
namespace {

void Release(void* record, uint32_t tag) {
    switch (tag) {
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
        // The default case covers kTagDev and unknown tags, so a device found in a descendant walk
        // is left alone.
        default:
            break;  // devices have no parent
    }
}

// At stop: devices too.
void ReleaseAtStop(void* record, uint32_t tag) {
    if (tag != kTagDev) return Release(record, tag);
    auto* dev = static_cast<DevCtx*>(record);
    // Only the stopping thread's own lock levels are given back, with one DF_ReleaseMutex per
    // counted level; levels held by another thread are not touched. The token is closed before the
    // record is freed, because closing needs pCtx.
    if (dev->ulLockCount != 0 && dev->lockOwner == CurrentThreadId()) {
        for (; dev->ulLockCount != 0; --dev->ulLockCount) DF_ReleaseMutex(dev);
    }
    DF_CloseDev(dev);
    FreeDevCtx(dev);
}

}  // namespace

void FreeChildHandles(const void* parent) { ReleaseDescendants(parent, Release); }

void FreeAllHandles() { ReleaseAllHandles(ReleaseAtStop); }

}  // namespace skf
