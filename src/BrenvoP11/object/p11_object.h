// CP11Object: every PKCS #11 object an application sees (keys, certificates,
// data objects): a set of attributes, a handle, the session that owns it and
// the virtual operations through which it reaches the token.
//
// Class tree: CP11Object > CStorageObject > CKeyObject (key_object.h) >
// CPublicKeyObj / CPrivateKeyObj (asym_key_object.h), CSecretKeyObj
// (secret_key_object.h); CStorageObject > CCertObject > CX509CertObj
// (cert_object.h); CStorageObject > CDataObject (data_object.h).
//
// The attribute store is our own: a map from attribute type to an owned
// value. A type is either present with bytes, or present with no value
// (length 0). The types an object has are fixed by its constructors: a type
// it lacks can be neither set nor read. Values are wiped before they are
// freed. Objects are used only under the library mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "include/cryptoki.h"
#include "include/p11_vendor.h"

class CDevLib;
struct DevTokenCtx;
struct DataObjInfoBlock;
class CStorageObject;
class CKeyObject;

// Attributes whose values are CK_ULONG numbers: a value of another length
// than sizeof(CK_ULONG) is refused with CKR_ATTRIBUTE_VALUE_INVALID.
bool P11IsULongAttr(CK_ATTRIBUTE_TYPE type);

// A template value equals a stored one: a boolean by its truth, anything
// else byte for byte (no value and an empty one alike).
bool P11SameValue(const std::vector<CK_BYTE>& stored, const CK_ATTRIBUTE& a);

class CP11Object {
public:
    using Bytes = std::vector<CK_BYTE>;

    virtual ~CP11Object();
    CP11Object(const CP11Object&) = delete;
    CP11Object& operator=(const CP11Object&) = delete;

    // ---- Virtual operations (the order of the class tree's slots) ----
    // A new object of the same class, with the same back end and token
    // context and the class's default attributes only; null when memory runs
    // out.
    virtual std::unique_ptr<CP11Object> Clone() const = 0;
    // After a token object was listed: fetch what the listing does not carry.
    // block: the data object's names on the token (data objects only).
    virtual CK_RV InitPrivateAttr(DataObjInfoBlock* block) = 0;
    // After C_SetAttributeValue changed a token object: write it back.
    virtual CK_RV ModifyPrivateAttr() = 0;

    // ---- Kind ----
    virtual CStorageObject* AsStorage() { return nullptr; }
    virtual CKeyObject* AsKey() { return nullptr; }
    // A value C_GetAttributeValue never gives out (private-key components,
    // protected secret-key values).
    virtual bool IsSensitive(CK_ATTRIBUTE_TYPE) const { return false; }

    // ---- Identity ----
    // Never 0, never shared by two live objects, fixed for the object's life.
    CK_OBJECT_HANDLE Handle() const { return _handle; }
    // The session that made a session object; 0 for token objects and for
    // objects no session owns.
    CK_SESSION_HANDLE Owner() const { return _owner; }
    void SetOwner(CK_SESSION_HANDLE owner) { _owner = owner; }

    // ---- Attribute store ----
    // Applies the template entry by entry: CKR_ATTRIBUTE_TYPE_INVALID at the
    // first type the object lacks (earlier entries stay set),
    // CKR_ATTRIBUTE_VALUE_INVALID for a CK_ULONG attribute of another length,
    // CKR_HOST_MEMORY when a value cannot be stored. Length 0 or a null value
    // leaves the type present with no value.
    CK_RV SetAttribute(const CK_ATTRIBUTE* templ, CK_ULONG count);
    CK_RV SetAttribute(const CK_ATTRIBUTE& attribute);
    CK_RV SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
    CK_RV SetULongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG value);
    CK_RV SetBoolAttr(CK_ATTRIBUTE_TYPE type, bool value);

    bool HasAttribute(CK_ATTRIBUTE_TYPE type) const { return _attrs.count(type) != 0; }
    // The stored value (empty: present with no value), or null when the
    // object lacks the type.
    const Bytes* GetAttribute(CK_ATTRIBUTE_TYPE type) const;
    // The value's length, 0 when absent or empty.
    CK_ULONG AttrLen(CK_ATTRIBUTE_TYPE type) const;
    // The first byte as a boolean; false when absent or empty.
    bool GetBoolAttr(CK_ATTRIBUTE_TYPE type) const;
    // A CK_ULONG attribute of exactly sizeof(CK_ULONG) bytes; false otherwise.
    bool GetULongAttr(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) const;
    bool IsPrivate() const { return GetBoolAttr(CKA_PRIVATE); }
    bool IsTokenObject() const { return GetBoolAttr(CKA_TOKEN); }
    // CKA_CLASS, 0x80000000 when absent.
    CK_OBJECT_CLASS GetClass() const;
    // The attribute types in ascending order.
    std::vector<CK_ATTRIBUTE_TYPE> AttributeTypes() const;

    // True when `other` holds every attribute of this object with the same
    // length and bytes (two empty values are equal).
    bool Matches(const CP11Object& other) const;
    // The search test: an empty template matches; otherwise every template
    // type must be present here with a value of the same length and bytes
    // (a template entry of length 0 or an empty stored value never matches).
    bool MatchTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count) const;
    // A copy: Clone, then every attribute of this object set on it. Null
    // when that fails.
    std::unique_ptr<CP11Object> CopyObjectSelf() const;

protected:
    explicit CP11Object(CK_OBJECT_CLASS objectClass);
    // Constructors declare the object's types with their defaults.
    void AddType(CK_ATTRIBUTE_TYPE type);  // present, no value
    void AddBytes(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t length);
    void AddBool(CK_ATTRIBUTE_TYPE type, bool value);
    void AddULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value);

private:
    CK_SESSION_HANDLE _owner = 0;
    std::map<CK_ATTRIBUTE_TYPE, Bytes> _attrs;
    CK_OBJECT_HANDLE _handle = CK_INVALID_HANDLE;
};

// A storage object: the back end and token context every token access of
// the object goes through (set by whoever lists or makes the object).
class CStorageObject : public CP11Object {
public:
    CStorageObject* AsStorage() override { return this; }

    // C_DestroyObject of a token object: delete it on the token.
    virtual CK_RV DelFromToken() = 0;
    // C_CreateObject (or an unwrap) of a token object: write it to the token.
    virtual CK_RV SaveObjToToken() = 0;
    // The C_GetObjectSize answer (0 unless the class says otherwise).
    virtual CK_ULONG GetObjectSize() const { return 0; }

    void SetDevice(CDevLib* dev, DevTokenCtx* ctx) {
        _dev = dev;
        _ctx = ctx;
    }
    CDevLib* Dev() const { return _dev; }
    DevTokenCtx* TokenCtx() const { return _ctx; }
    // CKA_DEV_OBJ_REF, 0 when absent or empty.
    CK_ULONG DevObjRef() const;

    // Where a listed token object is on the token now: the slot follows
    // what other programs did to the token since it was read and answers
    // the object's reference there (*ref), 0 when the token holds it no
    // more; or the token's failure. An operation's working copy of a listed
    // key asks when the token answered it with another key than its own
    // (its container deleted and made again, or renamed away).
    using PlaceFinder = std::function<CK_RV(CK_ULONG* ref)>;
    void SetPlaceFinder(PlaceFinder finder) { _findPlace = std::move(finder); }
    // CKR_FUNCTION_FAILED for an object nobody listed (no finder).
    CK_RV FindPlace(CK_ULONG* ref) const;

protected:
    explicit CStorageObject(CK_OBJECT_CLASS objectClass);
    // For Clone: the new object gets this object's back end and context.
    template <class T>
    std::unique_ptr<CP11Object> CloneWithDevice(T* made) const {
        std::unique_ptr<CP11Object> p(made);
        if (made != nullptr) made->SetDevice(_dev, _ctx);
        return p;
    }

    CDevLib* _dev = nullptr;
    DevTokenCtx* _ctx = nullptr;

private:
    PlaceFinder _findPlace;
};

// The objects of a slot's list are shared: an operation or a search that
// uses one keeps it alive until it ends, even when the list drops it.
using P11ObjectPtr = std::shared_ptr<CP11Object>;

// The number of live object handles (tests).
std::size_t P11LiveObjectCount();
// For the tests alone (no export reaches it): probe runs inside the handle
// table's lock each time a handle is given out (alloc true) or given back;
// null, as for every real caller: nothing runs.
using P11HandleProbe = void (*)(bool alloc);
void P11SetHandleProbe(P11HandleProbe probe);
