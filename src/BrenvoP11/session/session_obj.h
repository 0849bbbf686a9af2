// CSessionObj: one open session of a slot. The slot object makes it and
// counts it; the library object owns the sessions in its table, keyed by
// their handles. Destroying a session counts it out of its slot.
#pragma once

#include "include/cryptoki.h"

class CSlotTokenObj;

class CSessionObj {
public:
    // A session of a slot (the handle is given when the library registers it).
    CSessionObj(CSlotTokenObj* slot, CK_SLOT_ID slotId, CK_STATE state, CK_FLAGS flags)
        : _slot(slot), _slotId(slotId), _state(state), _flags(flags) {}
    // A session without slot object (tests of the session table).
    CSessionObj(CK_SESSION_HANDLE handle, CK_SLOT_ID slotId, CK_STATE state, CK_FLAGS flags)
        : _handle(handle), _slotId(slotId), _state(state), _flags(flags) {}
    virtual ~CSessionObj();
    CSessionObj(const CSessionObj&) = delete;
    CSessionObj& operator=(const CSessionObj&) = delete;

    CK_SESSION_HANDLE Handle() const { return _handle; }
    void SetHandle(CK_SESSION_HANDLE h) { _handle = h; }
    CK_SLOT_ID SlotId() const { return _slotId; }
    CK_STATE State() const { return _state; }
    CK_FLAGS Flags() const { return _flags; }
    CSlotTokenObj* Slot() const { return _slot; }
    void GetInfo(CK_SESSION_INFO* info) const;
    bool ReadOnly() const { return _state == CKS_RO_PUBLIC_SESSION || _state == CKS_RO_USER_FUNCTIONS; }

    CK_RV InitPIN(const CK_UTF8CHAR* pin, CK_ULONG len);
    CK_RV SetPIN(const CK_UTF8CHAR* oldPin, CK_ULONG oldLen, const CK_UTF8CHAR* newPin,
                 CK_ULONG newLen);
    // hasReadOnly: a read-only session of the slot is open (the SO may not
    // log in then).
    CK_RV Login(CK_USER_TYPE userType, const CK_UTF8CHAR* pin, CK_ULONG len, bool hasReadOnly);
    CK_RV Logout();
    // The state for a login of userType (0xFF: nobody logged in).
    void SetSessionState(CK_USER_TYPE userType);

protected:
    CSlotTokenObj* _slot = nullptr;
    CK_SESSION_HANDLE _handle = CK_INVALID_HANDLE;
    CK_SLOT_ID _slotId;
    CK_STATE _state;
    CK_FLAGS _flags;
    CK_VOID_PTR _application = nullptr;
    CK_NOTIFY _notify = nullptr;

public:
    void SetCallback(CK_VOID_PTR app, CK_NOTIFY notify) {
        _application = app;
        _notify = notify;
    }
};

// The user type that a session state stands for (0xFF: nobody).
CK_USER_TYPE LoggedInType(CK_STATE state);
