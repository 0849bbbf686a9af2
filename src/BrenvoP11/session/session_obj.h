// CSessionObj: one open session of a slot. The slot object makes it and
// counts it; the library object owns the sessions in its table, keyed by
// their handles. Destroying a session counts it out of its slot.
#pragma once

#include <memory>

#include "include/cryptoki.h"
#include "object/find_object.h"
#include "object/p11_object.h"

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

    // ---- Objects and search (session_objects.cpp) ----
public:
    // The object of the slot's list with this handle, or null.
    P11ObjectPtr GetObject(CK_OBJECT_HANDLE handle) const;
    CK_RV CreateObject(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_OBJECT_HANDLE* handle);
    CK_RV CopyObject(CK_OBJECT_HANDLE source, const CK_ATTRIBUTE* templ, CK_ULONG count,
                     CK_OBJECT_HANDLE* handle);
    CK_RV DeleteObject(CK_OBJECT_HANDLE handle);
    // C_SetAttributeValue on a found object: the session's rights, the
    // attributes that may change, then the token.
    CK_RV SetObjectAttributes(CP11Object* object, const CK_ATTRIBUTE* templ, CK_ULONG count);
    // The user (state 1 or 3) is logged in.
    bool UserLoggedIn() const {
        return _state == CKS_RO_USER_FUNCTIONS || _state == CKS_RW_USER_FUNCTIONS;
    }
    CK_RV FindObjectsInit(const CK_ATTRIBUTE* templ, CK_ULONG count);
    CK_RV FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maxCount, CK_ULONG* count);
    void FindObjectsFinal() { _find.reset(); }
    bool SearchActive() const { return _find != nullptr; }

private:
    std::unique_ptr<CFindObject> _find;
    // ---- end of objects and search ----

};

// The user type that a session state stands for (0xFF: nobody).
CK_USER_TYPE LoggedInType(CK_STATE state);
