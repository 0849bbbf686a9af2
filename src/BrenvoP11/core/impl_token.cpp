// C_GetTokenInfo, the mechanism functions, C_InitToken, C_InitPIN and
// C_SetPIN.
#include <cstring>

#include "core/impl_api.h"
#include "core/lib_object.h"
#include "log/p11_log.h"
#include "session/session_obj.h"
#include "slot/slot_token_obj.h"

namespace {

// The frame with a slot look-up.
CSlotTokenObj* FindSlot(LibFrame& frame, CK_SLOT_ID slotID, const char* kLogFn) {
    // Logs the miss and returns null; each caller turns null into CKR_SLOT_ID_INVALID.
    CSlotTokenObj* slot = frame.lib()->GetSlot(slotID);
    if (slot == nullptr)
        P11LOG(LOG_ERROR, "------>CKR_SLOT_ID_INVALID. error ID is : 0x%08lx", slotID);
    return slot;
}

}  // namespace

CK_RV iC_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
    P11_IMPL_FN(GetTokenInfo);
    P11LOG(LOG_TRACE, "in");
    if (pInfo == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_INFO, "slotID(%lu)", slotID);
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSlotTokenObj* slot = FindSlot(frame, slotID, kLogFn);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    // Must be read before OpenSlotDev, which may create the context; otherwise a context opened by
    // this very call would also be refreshed.
    const bool wasOpen = slot->TokenCtx() != nullptr;
    CK_RV rv = slot->OpenSlotDev();
    // A context opened just now holds fresh information already.
    if (rv == CKR_OK && wasOpen) rv = slot->RefreshTokenInfo();
    // Runs before the result is checked, so the login state follows the token even when opening or
    // refreshing failed.
    frame.lib()->FollowLogin(slot);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "GetTokenInfo[%08lx]", rv);
        return rv;
    }
    // The answer is a copy of the slot's cached token information, taken after any refresh.
    std::memcpy(pInfo, &slot->TokenInfo(), sizeof *pInfo);
    frame.Release();
    P11LOG_HEX(LOG_DEBUG, "(unsigned char *)pInfo", pInfo, sizeof *pInfo);
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

// pulCount is read for the log, so it must be valid; a null pList is passed on to the slot as it
// is.
CK_RV iC_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pList, CK_ULONG_PTR pulCount) {
    P11_IMPL_FN(GetMechanismList);
    P11LOG(LOG_TRACE, "in");
    if (pulCount == nullptr) {
        P11LOG(LOG_ERROR, "pulCount == NULL_PTR");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_INFO, "[in]slotID(%lu) pulCount(%lu)", slotID, *pulCount);
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSlotTokenObj* slot = FindSlot(frame, slotID, kLogFn);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    CK_RV rv = slot->GetMechanismList(pList, pulCount);
    frame.Release();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "GetMechanismList[%08lx]", rv);
        return rv;
    }
    P11LOG(LOG_TRACE, "[out]pulCount(%lu)", *pulCount);
    return CKR_OK;
}

CK_RV iC_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
    P11_IMPL_FN(GetMechanismInfo);
    P11LOG(LOG_TRACE, "in");
    if (pInfo == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_INFO, "slotID(%lu) type(%lu)", slotID, type);
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSlotTokenObj* slot = FindSlot(frame, slotID, kLogFn);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    // Mechanisms the slot does not list are refused before the device is asked; the device call
    // uses the slot's token context.
    CK_RV rv = slot->CheckMechanism(type);
    if (rv == CKR_OK) rv = slot->Dev()->GetMechInfo(slot->TokenCtx(), type, pInfo);
    frame.Release();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "GetMechInfo[%08lx]", rv);
        return rv;
    }
    P11LOG_HEX(LOG_DEBUG, "(unsigned char *)pInfo", pInfo, sizeof *pInfo);
    return CKR_OK;
}

CK_RV iC_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                   CK_UTF8CHAR_PTR pLabel) {
    P11_IMPL_FN(InitToken);
    P11LOG(LOG_TRACE, "in");
    // A zero-length PIN is refused here, unlike in iC_InitPIN and iC_SetPIN, which pass any length
    // on.
    if (pLabel == nullptr || pPin == nullptr || ulPinLen == 0) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_DEBUG, "ulPinLen(%lu)", ulPinLen);
    // Dumps exactly 32 bytes of pLabel, the width of the token label field, so the caller's label
    // must be at least that long.
    P11LOG_HEX(LOG_DEBUG, "pLabel", pLabel, 32);
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSlotTokenObj* slot = FindSlot(frame, slotID, kLogFn);
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    // The PIN, its length and the label go to the slot unchanged.
    CK_RV rv = slot->InitToken(pPin, ulPinLen, pLabel);
    frame.Release();
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "InitToken[%08lx]", rv);
    return rv;
}

CK_RV iC_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
    P11_IMPL_FN(InitPIN);
    P11LOG(LOG_TRACE, "in");
    // ulPinLen is not checked here; zero is passed to the session as given.
    if (hSession == CK_INVALID_HANDLE || pPin == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_DEBUG, "pPin length(%lu)", ulPinLen);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    CK_RV rv = s->InitPIN(pPin, ulPinLen);
    frame.Release();
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "[%08lx]", rv);
    return rv;
}

CK_RV iC_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
    P11_IMPL_FN(SetPIN);
    P11LOG(LOG_TRACE, "in");
    // Both PIN pointers must be non-null; their lengths, zero included, go to the session
    // unchecked.
    if (hSession == CK_INVALID_HANDLE || pOldPin == nullptr || pNewPin == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_DEBUG, "pOldPin length(%lu) pNewPin length(%lu)", ulOldLen, ulNewLen);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    CK_RV rv = s->SetPIN(pOldPin, ulOldLen, pNewPin, ulNewLen);
    frame.Release();
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "ModifyPIN[%08lx]", rv);
    return rv;
}

// The label changes only with C_InitToken: after the frame's checks and the
// slot look-up the call is refused, never answered with a success that
// changed nothing.
CK_RV iC_ModifyTokenLabel(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pLabel) {
    P11_IMPL_FN(ModifyTokenLabel);
    P11LOG(LOG_TRACE, "in");
    // The label pointer is checked before the frame is taken, so a null label gets
    // CKR_ARGUMENTS_BAD ahead of any library or slot error.
    if (pLabel == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    // An unknown slot still gets CKR_SLOT_ID_INVALID rather than the refusal.
    if (FindSlot(frame, slotID, kLogFn) == nullptr) return CKR_SLOT_ID_INVALID;
    frame.Release();
    P11LOG(LOG_TRACE, "return");
    return CKR_FUNCTION_NOT_SUPPORTED;
}
