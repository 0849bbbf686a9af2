// CSessionObj: one open session of a slot. The slot object makes it and
// counts it; the library object owns the sessions in its table, keyed by
// their handles. Destroying a session counts it out of its slot.
#pragma once

#include <memory>

#include "crypto/digest_obj.h"
#include "include/cryptoki.h"
#include "object/find_object.h"
#include "object/p11_object.h"

class CSlotTokenObj;
class CKeyObject;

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
    bool ReadOnly() const {
        return _state == CKS_RO_PUBLIC_SESSION || _state == CKS_RO_USER_FUNCTIONS;
    }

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

    // ---- Cryptographic operations (session_ops.cpp) ----
    // One operation of each kind at a time. A key operation runs on the
    // session's own working copy of the key (made at its Init, so that two
    // operations on one key never share a cipher or hash state); it ends on
    // success, and on any failure except CKR_BUFFER_TOO_SMALL; a size query
    // keeps it. Sign recovery shares the signing slot, verify recovery the
    // verification slot.
public:
    enum class KeyOp { Encrypt, Decrypt, Sign, Verify };

    CK_RV EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Encrypt(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV EncryptUpdate(const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Decrypt(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptUpdate(const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Sign(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SignUpdate(const CK_BYTE* part, CK_ULONG partLen);
    CK_RV SignFinal(CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV SignRecover(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Verify(const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig, CK_ULONG sigLen);
    CK_RV VerifyUpdate(const CK_BYTE* part, CK_ULONG partLen);
    CK_RV VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV VerifyRecover(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DigestInit(const CK_MECHANISM* mechanism);
    CK_RV Digest(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DigestKey(CK_OBJECT_HANDLE key);
    CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* templ, CK_ULONG count,
                      CK_OBJECT_HANDLE* key);
    CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pubTempl,
                          CK_ULONG pubCount, const CK_ATTRIBUTE* priTempl, CK_ULONG priCount,
                          CK_OBJECT_HANDLE* pubKey, CK_OBJECT_HANDLE* priKey);
    CK_RV WrapKey(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey, CK_OBJECT_HANDLE key,
                  CK_BYTE* out, CK_ULONG* outLen);
    CK_RV UnwrapKey(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                    const CK_BYTE* wrapped, CK_ULONG wrappedLen, const CK_ATTRIBUTE* templ,
                    CK_ULONG count, CK_OBJECT_HANDLE* key);

    // The active key of an operation (null: none), for the final steps the
    // Cryptoki layer runs itself, and the end of that operation.
    CKeyObject* ActiveKey(KeyOp op) const;
    void EndOperation(KeyOp op);
    // The running digest (null: none) and its end.
    CDigest* ActiveDigest() const { return _digest.get(); }
    void EndDigest();
    // An active operation is carried on either single-part (C_Encrypt, ...)
    // or multi-part (updates and final step), never both: a call of the
    // other kind ends it with CKR_OPERATION_ACTIVE.
    CK_RV EnterPart(KeyOp op, bool multi);
    CK_RV EnterDigestPart(bool multi);
    // Ends every operation (the session closes).
    void EndAllOperations();

private:
    std::shared_ptr<CKeyObject>& KeySlot(KeyOp op);
    CK_RV KeyOpInit(KeyOp op, CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM* mechanism,
                    CK_OBJECT_HANDLE key);
    CK_RV SinglePart(KeyOp op, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                     CK_ULONG* outLen);
    std::shared_ptr<CKeyObject> _encKey;
    std::shared_ptr<CKeyObject> _decKey;
    std::shared_ptr<CKeyObject> _signKey;
    std::shared_ptr<CKeyObject> _verifyKey;
    std::unique_ptr<CDigest> _digest;
    // How each active operation is carried on (indexed by KeyOp, the digest
    // last): not yet, single-part, multi-part.
    enum class Part : unsigned char { None, Single, Multi };
    Part _parts[5] = {};
    CK_RV EnterPartAt(int index, bool multi);
    // ---- end of cryptographic operations ----
};

// The user type that a session state stands for (0xFF: nobody).
CK_USER_TYPE LoggedInType(CK_STATE state);
