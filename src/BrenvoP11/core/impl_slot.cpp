// C_GetSlotList and C_GetSlotInfo.
#include "core/impl_api.h"
#include "core/lib_object.h"
#include "log/p11_log.h"
#include "slot/slot_token_obj.h"

// *pulCount is read for the log before the frame, so it must point at a readable value even when
// only the count is wanted; a null pSlotList is passed on as it is.
CK_RV iC_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
    P11_IMPL_FN(GetSlotList);
    P11LOG(LOG_TRACE, "in");
    if (pulCount == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_INFO, "tokenPresent(%d) pulCount(%lu)", tokenPresent, *pulCount);
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    CK_RV rv = frame.lib()->GetSlotList(tokenPresent, pSlotList, pulCount);
    frame.Release();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "GetSlotList[%08lx]", rv);
        return rv;
    }
    // The dump covers *pulCount entries as the library left them, and only when a list was given.
    if (pSlotList != nullptr)
        P11LOG_HEX(LOG_DEBUG, "(unsigned char *)pSlotList", pSlotList,
                   *pulCount * sizeof(CK_SLOT_ID));
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV iC_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
    P11_IMPL_FN(GetSlotInfo);
    P11LOG(LOG_TRACE, "in");
    if (pInfo == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_INFO, "slotID(%lu)", slotID);
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSlotTokenObj* slot = frame.lib()->GetSlot(slotID);
    if (slot == nullptr) {
        frame.Release();
        P11LOG(LOG_ERROR, "------>CKR_SLOT_ID_INVALID. error ID is : 0x%08lx", slotID);
        return CKR_SLOT_ID_INVALID;
    }
    // The slot information comes from the device, addressed by the slot's device name.
    CK_RV rv = slot->Dev()->GetSlotInfo(slot->DevName(), pInfo);
    frame.Release();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "GetSlotInfo[%08lx]", rv);
        return rv;
    }
    P11LOG_HEX(LOG_DEBUG, "(unsigned char *)pInfo", pInfo, sizeof *pInfo);
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}
