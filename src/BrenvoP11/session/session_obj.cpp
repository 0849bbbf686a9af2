/*
 * Passes a session's PKCS #11 calls to its slot: PIN setting, PIN changes, login and logout go
 * through the slot. The session keeps its own state, flags and slot ID, and SetSessionState turns
 * a login's user type into that state.
 */
#include "session/session_obj.h"

#include "log/p11_log.h"
#include "slot/slot_token_obj.h"

CSessionObj::~CSessionObj() {
    static constexpr const char* kLogFn = "CSessionObj::~CSessionObj";
    P11LOG(LOG_TRACE, "in");
    // Pending operations end before the slot is told. CloseSession gets the login state the
    // session had at its close.
    EndAllOperations();
    if (_slot != nullptr) _slot->CloseSession(_state, _handle);
}

void CSessionObj::GetInfo(CK_SESSION_INFO* info) const {
    info->slotID = _slotId;
    info->state = _state;
    info->flags = _flags;
    info->ulDeviceError = 0;
}

CK_RV CSessionObj::InitPIN(const CK_UTF8CHAR* pin, CK_ULONG len) {
    static constexpr const char* kLogFn = "CSessionObj::InitPIN";
    // Setting the user PIN needs a read/write session in the SO state. The read-only check comes
    // first, so a read-only session gets CKR_SESSION_READ_ONLY.
    if ((_flags & CKF_RW_SESSION) == 0) {
        P11LOG(LOG_ERROR, "------>CKR_SESSION_READ_ONLY");
        return CKR_SESSION_READ_ONLY;
    }
    if (_state != CKS_RW_SO_FUNCTIONS) {
        P11LOG(LOG_ERROR, "------>CKR_USER_NOT_LOGGED_IN");
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (!_slot->PinLenInRange(len)) return CKR_PIN_LEN_RANGE;
    CK_RV rv = _slot->OpenSlotDev();
    if (rv != CKR_OK) return rv;
    return _slot->Dev()->SetUserPIN(_slot->TokenCtx(), pin, len);
}

CK_RV CSessionObj::SetPIN(const CK_UTF8CHAR* oldPin, CK_ULONG oldLen, const CK_UTF8CHAR* newPin,
                          CK_ULONG newLen) {
    if (ReadOnly()) return CKR_SESSION_READ_ONLY;
    if (!_slot->PinLenInRange(oldLen) || !_slot->PinLenInRange(newLen)) return CKR_PIN_LEN_RANGE;
    CK_RV rv = _slot->OpenSlotDev();
    if (rv != CKR_OK) return rv;
    // The SO PIN changes only when this session is in the SO state. Every other state, public ones
    // included, changes the user PIN.
    return _slot->Dev()->ModifyPIN(_slot->TokenCtx(),
                                   _state == CKS_RW_SO_FUNCTIONS ? CKU_SO : CKU_USER, oldPin,
                                   oldLen, newPin, newLen);
}

CK_RV CSessionObj::Login(CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG len,
                         bool hasReadOnly) {
    static constexpr const char* kLogFn = "CSessionObj::Login";
    // hasReadOnly comes from the caller. The refusal matches SetSessionState, where CKU_SO leaves
    // a read-only session public.
    if (userType == CKU_SO && hasReadOnly) {
        P11LOG(LOG_ERROR, "------>CKR_SESSION_READ_ONLY_EXISTS");
        return CKR_SESSION_READ_ONLY_EXISTS;
    }
    CK_RV rv = _slot->Login(userType, pin, len);
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "Login[%#lx]", rv);
    return rv;
}

CK_RV CSessionObj::Logout() {
    static constexpr const char* kLogFn = "CSessionObj::Logout";
    if (_state == CKS_RO_PUBLIC_SESSION || _state == CKS_RW_PUBLIC_SESSION) {
        P11LOG(LOG_ERROR, "------>CKR_USER_NOT_LOGGED_IN...");
        return CKR_USER_NOT_LOGGED_IN;
    }
    return _slot->LogOut();
}

void CSessionObj::SetSessionState(CK_USER_TYPE userType) {
    static constexpr const char* kLogFn = "CSessionObj::SetSessionState";
    P11LOG(LOG_TRACE, "in %s state=%lu", userType == CKU_USER ? "user" : "admin", _state);
    // Read-only sessions have no SO state: any type but CKU_USER leaves them public, so CKU_SO
    // gives CKS_RO_PUBLIC_SESSION.
    if (ReadOnly())
        _state = userType == CKU_USER ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    else
        _state = userType == CKU_SO     ? CKS_RW_SO_FUNCTIONS
                 : userType == CKU_USER ? CKS_RW_USER_FUNCTIONS
                                        : CKS_RW_PUBLIC_SESSION;
    P11LOG(LOG_TRACE, "return state=%lu", _state);
}

CK_USER_TYPE LoggedInType(CK_STATE state) {
    if (state == CKS_RW_SO_FUNCTIONS) return CKU_SO;
    if (state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS) return CKU_USER;
    // Public and unknown states give 0xFF, which equals neither CKU_SO nor CKU_USER.
    return 0xFF;
}
