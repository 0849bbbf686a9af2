// C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo,
// C_Login and C_Logout.
#include <memory>
#include <new>

#include "core/impl_api.h"
#include "core/lib_object.h"
#include "log/p11_log.h"
#include "session/session_obj.h"
#include "slot/slot_token_obj.h"

// Checks run in this order: output pointer, frame, slot, serial flag, so an unknown slot is
// reported ahead of a missing CKF_SERIAL_SESSION. The slot sets the session's state, and the new
// session then passes to the library, which owns it.
CK_RV iC_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                     CK_SESSION_HANDLE_PTR phSession) {
    P11_IMPL_FN(OpenSession);
    P11LOG(LOG_TRACE, "in");
    if (phSession == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_INFO, "slotID(%lu) flags(0x%08lx) pApplication(%p) Notify(%p)", slotID, flags,
           pApplication, reinterpret_cast<void*>(Notify));
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSlotTokenObj* slot = frame.lib()->GetSlot(slotID);
    if (slot == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_SLOT_ID_INVALID. error ID is : 0x%08lx", slotID);
        return CKR_SLOT_ID_INVALID;
    }
    // Cryptoki 2.20: every session is a serial session.
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    // Starting value handed to the slot, which may replace it with the state the new session
    // takes.
    CK_STATE state = CKS_RO_PUBLIC_SESSION;
    CK_RV rv = slot->OpenSession(flags, &state);
    if (rv != CKR_OK) return rv;
    std::unique_ptr<CSessionObj> session(new (std::nothrow)
                                             CSessionObj(slot, slotID, state, flags));
    if (!session) {
        // Undoes the slot's side of the open, with no handle since no session object exists.
        slot->CloseSession(state, CK_INVALID_HANDLE);
        return CKR_HOST_MEMORY;
    }
    session->SetCallback(pApplication, Notify);
    // Taken before the move, which leaves session empty; the library now holds the object, so made
    // stays usable for reading the handle.
    CSessionObj* made = session.get();
    frame.lib()->AddSession(std::move(session));
    // Reading the token's objects may have found a PIN changed elsewhere.
    frame.lib()->FollowLogin(slot);
    *phSession = made->Handle();
    frame.Release();
    P11LOG(LOG_INFO, "[out]hSession(%#lx)", *phSession);
    return CKR_OK;
}

CK_RV iC_CloseSession(CK_SESSION_HANDLE hSession) {
    P11_IMPL_FN(CloseSession);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE) return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx)", hSession);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    // RemoveSession hands back the owning pointer, and reset destroys the session at once, while
    // the frame is still alive.
    frame.lib()->RemoveSession(hSession).reset();
    return CKR_OK;
}

CK_RV iC_CloseAllSessions(CK_SLOT_ID slotID) {
    P11_IMPL_FN(CloseAllSessions);
    P11LOG(LOG_TRACE, "in");
    // Slot 0 is refused before the frame is taken, so it gets CKR_ARGUMENTS_BAD without any
    // library check.
    if (slotID == 0) return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "slotID(%lu)", slotID);
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSlotTokenObj* slot = frame.lib()->GetSlot(slotID);
    if (slot == nullptr) {
        frame.Release();
        P11LOG(LOG_ERROR, "CloseAllSession[%08lx]", CKR_SLOT_ID_INVALID);
        return CKR_SLOT_ID_INVALID;
    }
    // The slot's sessions are closed before the slot itself is cleared.
    frame.lib()->CloseSlotSessions(slotID);
    slot->ClearSlot();
    return CKR_OK;
}

CK_RV iC_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
    P11_IMPL_FN(GetSessionInfo);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx)", hSession);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    frame.session()->GetInfo(pInfo);
    frame.Release();
    P11LOG_HEX(LOG_DEBUG, "(unsigned char *)pInfo", pInfo, sizeof *pInfo);
    return CKR_OK;
}

CK_RV iC_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen) {
    P11_IMPL_FN(Login);
    // No entry trace here. The handle and user type are checked before the frame, so an unknown
    // user type gets CKR_USER_TYPE_INVALID even for a handle that names no session.
    if (hSession == CK_INVALID_HANDLE) return CKR_ARGUMENTS_BAD;
    if (userType != CKU_SO && userType != CKU_USER) return CKR_USER_TYPE_INVALID;
    P11LOG(LOG_INFO, "userType(%lu) hSession(%#lx)", userType, hSession);
    if (pPin == nullptr) {
        P11LOG(LOG_INFO, "pPin is NULL_PTR");
        // A null PIN is passed on with length zero, whatever length the caller gave.
        ulPinLen = 0;
    } else {
        P11LOG(LOG_DEBUG, "ulPinLen(%lu)", ulPinLen);
    }
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CP11libObj* lib = frame.lib();
    CSessionObj* s = frame.session();
    // Whether the slot has a read-only session is passed along, and the session decides what it
    // means for the login.
    CK_RV rv = s->Login(userType, pPin, ulPinLen, lib->HasReadOnlySession(s->SlotId()));
    if (rv != CKR_OK) {
        frame.Release();
        P11LOG(LOG_ERROR, "Login[%08lx]", rv);
        return rv;
    }
    // Only after a successful login is the user type recorded for the slot's sessions.
    lib->SetSlotSessionState(s->SlotId(), userType);
    return CKR_OK;
}

CK_RV iC_Logout(CK_SESSION_HANDLE hSession) {
    P11_IMPL_FN(Logout);
    if (hSession == CK_INVALID_HANDLE) return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx)", hSession);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    CK_RV rv = s->Logout();
    if (rv != CKR_OK) {
        frame.Release();
        P11LOG(LOG_ERROR, "Logout[%08lx]", rv);
        return rv;
    }
    // A successful logout records 0xFF for the slot, where Login records the user type.
    frame.lib()->SetSlotSessionState(s->SlotId(), 0xFF);
    return CKR_OK;
}
