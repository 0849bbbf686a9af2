// CSessionObj: object creation, copy, deletion and attribute changes with
// the session's rights, and the session's search.
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "crypto/secret_keys.h"
#include "device/p11_factory.h"
#include "log/p11_log.h"
#include "log/value_names.h"
#include "keys/key_common.h"
#include "object/asym_key_object.h"
#include "object/cert_object.h"
#include "object/key_object.h"
#include "object/p11_object.h"
#include "object/token_identity.h"
#include "session/session_obj.h"
#include "slot/slot_token_obj.h"

namespace {

const CK_ATTRIBUTE* FindType(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    if (templ == nullptr) return nullptr;
    for (CK_ULONG i = 0; i < count; ++i)
        if (templ[i].type == type) return &templ[i];
    return nullptr;
}

bool TemplBool(const CK_ATTRIBUTE* a) {
    return a != nullptr && a->pValue != nullptr && a->ulValueLen != 0 &&
           *static_cast<const CK_BYTE*>(a->pValue) != 0;
}

// A key's or certificate's container changes on the token (deleted, renamed)
// only where the object is now: the token is held while the slot follows
// what other programs did to it (CSlotTokenObj::FindPlace) and the change is
// made, so that a kept handle never deletes or renames the container another
// program made again under the object's names, or gave them. A token object
// of this kind the token holds no more answers CKR_OBJECT_HANDLE_INVALID.
// (A public half that waits for its private half has no container yet: it
// changes and goes in this program alone.)
class ContainerChange {
public:
    static bool Needed(const CP11Object& o) {
        const CK_OBJECT_CLASS cls = o.GetClass();
        return o.IsTokenObject() && !p11keys::IsWaitingPublicHalf(o) &&
               (cls == CKO_PRIVATE_KEY || cls == CKO_PUBLIC_KEY || cls == CKO_CERTIFICATE);
    }
    ContainerChange(CSlotTokenObj& slot, const CP11Object& object)
        : _hold(slot.Dev()->HoldToken(slot.TokenCtx())) {
        CK_ULONG ref = 0;
        _rv = slot.FindPlace(object.Handle(), &ref);
        if (_rv == CKR_OK && ref == 0) _rv = CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV Result() const { return _rv; }

private:
    std::unique_ptr<TokenHold> _hold;
    CK_RV _rv = CKR_OK;
};

// The template entry gives the value the object holds already.
bool SameValue(const CP11Object& o, const CK_ATTRIBUTE& a) {
    const CP11Object::Bytes* v = o.GetAttribute(a.type);
    const CK_ULONG len = a.pValue != nullptr ? a.ulValueLen : 0;
    return v != nullptr && v->size() == len &&
           (len == 0 || std::memcmp(v->data(), a.pValue, len) == 0);
}

// What a change of a token object writes to the token: a data object's
// label, value and identifier (its application and object identifier), a
// key's or certificate's label and CKA_ID (its container's).
bool TokenKeepsChange(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type) {
    if (cls == CKO_DATA)
        return type == CKA_LABEL || type == CKA_VALUE || type == CKA_APPLICATION ||
               type == CKA_OBJECT_ID;
    return type == CKA_LABEL || type == CKA_ID;
}

bool SameAttribute(const CP11Object& a, const CP11Object& b, CK_ATTRIBUTE_TYPE type) {
    const CP11Object::Bytes *va = a.GetAttribute(type), *vb = b.GetAttribute(type);
    return va != nullptr && vb != nullptr && *va == *vb;
}

// A private half of a key whose public half waits in this session (the
// same label, CKA_ID and key type) belongs to it: one of another key is
// refused before anything reaches the token. A public half another session
// holds, or one that went with its session, is no part of this call.
CK_RV CheckWaitingHalf(const CSlotTokenObj& slot, CK_SESSION_HANDLE session,
                       CP11Object& privateHalf) {
    static constexpr const char* kLogFn = "CSessionObj::CreateObject";
    const CKeyObject* key = privateHalf.AsKey();
    if (key == nullptr || privateHalf.GetClass() != CKO_PRIVATE_KEY) return CKR_OK;
    const std::vector<std::uint8_t> value = PublicKeyValue(privateHalf);
    bool waits = false;
    for (const CSlotTokenObj::ListedObject& e : slot.Objects()) {
        CP11Object& half = *e.object;
        if (half.Owner() != session || !p11keys::IsWaitingPublicHalf(half) ||
            half.AsKey() == nullptr || half.AsKey()->KeyType() != key->KeyType())
            continue;
        if (!SameAttribute(half, privateHalf, CKA_LABEL) ||
            !SameAttribute(half, privateHalf, CKA_ID))
            continue;
        if (!value.empty() && PublicKeyValue(half) == value) return CKR_OK;
        waits = true;
    }
    if (!waits) return CKR_OK;
    P11LOG(LOG_ERROR, "private half of another key than its waiting public half");
    return CKR_TEMPLATE_INCONSISTENT;
}

}  // namespace

P11ObjectPtr CSessionObj::GetObject(CK_OBJECT_HANDLE handle) const {
    return _slot != nullptr ? _slot->GetObject(handle) : nullptr;
}

// Which template entries may change the object: types it has, CK_ULONG
// lengths, and the attributes that are fixed or only move one way.
// forCopy: the entries of a C_CopyObject template.
static CK_RV CheckChanges(const CP11Object& o, const CK_ATTRIBUTE* templ, CK_ULONG count,
                          bool soSession, bool forCopy) {
    static constexpr const char* kLogFn = "CSessionObj::CheckChanges";
    for (CK_ULONG i = 0; i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        if (!o.HasAttribute(a.type)) return CKR_ATTRIBUTE_TYPE_INVALID;
        const CK_ULONG len = a.pValue != nullptr ? a.ulValueLen : 0;
        if (len != 0 && P11IsULongAttr(a.type) && len != sizeof(CK_ULONG))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (SameValue(o, a)) continue;
        bool fixed = false;
        switch (a.type) {
            case CKA_CLASS:
            case CKA_KEY_TYPE:
            case CKA_CERTIFICATE_TYPE:
            case CKA_DEV_OBJ_REF:
                fixed = true;
                break;
            case CKA_TOKEN:
                // A copy is a session object; the token holds only what the
                // token binding wrote.
                fixed = !(forCopy && !TemplBool(&a));
                break;
            case CKA_PRIVATE:
                // The token keeps an object's privacy with it.
                fixed = !forCopy && o.IsTokenObject();
                break;
            case CKA_SENSITIVE:
                fixed = !TemplBool(&a);  // only turns true
                break;
            case CKA_EXTRACTABLE:
                fixed = TemplBool(&a);  // only turns false
                break;
            case CKA_TRUSTED:
                fixed = !soSession;  // only the SO sets it
                break;
            case CKA_WRAP_WITH_TRUSTED:
                fixed = !TemplBool(&a);  // only turns true
                break;
            case CKA_ALWAYS_AUTHENTICATE:
                if (TemplBool(&a)) {
                    P11LOG(LOG_ERROR, "no key asks for a login at each use");
                    return CKR_ATTRIBUTE_VALUE_INVALID;
                }
                break;
            case CKA_VALUE:
                fixed = o.GetClass() == CKO_CERTIFICATE;
                break;
            default:
                break;
        }
        if (!fixed && o.GetClass() != CKO_DATA && o.GetClass() != CKO_CERTIFICATE &&
            P11IsKeyComponent(a.type))
            fixed = true;
        // A change the token does not keep is one another process would
        // never read.
        if (!forCopy && o.IsTokenObject() && !TokenKeepsChange(o.GetClass(), a.type)) fixed = true;
        // A signing pair's key never takes on encryption or decryption.
        if (p11keys::IsCipherUsage(a.type) && TemplBool(&a) && p11keys::IsSigningPairKey(o)) {
            P11LOG(LOG_ERROR, "a signing pair's key takes no %s", GetCKAName(a.type));
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (fixed) {
            P11LOG(LOG_ERROR, "%s may not change", GetCKAName(a.type));
            return CKR_ATTRIBUTE_READ_ONLY;
        }
    }
    return CKR_OK;
}

CK_RV CSessionObj::CreateObject(const CK_ATTRIBUTE* templ, CK_ULONG count,
                                CK_OBJECT_HANDLE* handle) {
    static constexpr const char* kLogFn = "CSessionObj::CreateObject";
    if (ReadOnly()) return CKR_SESSION_READ_ONLY;
    const CK_ATTRIBUTE* cls = FindType(templ, count, CKA_CLASS);
    if (cls == nullptr || count == 0) {
        P11LOG(LOG_ERROR, "------>NO CKA_OBJECT_CLASS....");
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (cls->pValue == nullptr || cls->ulValueLen != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (TemplBool(FindType(templ, count, CKA_PRIVATE)) && _state != CKS_RW_USER_FUNCTIONS) {
        P11LOG(LOG_ERROR, "------>user not login....");
        return CKR_USER_NOT_LOGGED_IN;
    }
    // Places on the token are the token binding's to give; trust is the SO's.
    if (FindType(templ, count, CKA_DEV_OBJ_REF) != nullptr) return CKR_ATTRIBUTE_READ_ONLY;
    if (TemplBool(FindType(templ, count, CKA_TRUSTED)) && _state != CKS_RW_SO_FUNCTIONS)
        return CKR_ATTRIBUTE_READ_ONLY;
    const bool onToken = TemplBool(FindType(templ, count, CKA_TOKEN));
    CK_ULONG objectClass = 0;
    std::memcpy(&objectClass, cls->pValue, sizeof objectClass);

    std::unique_ptr<CP11Object> made;
    CK_RV rv = CP11Factory::GenP11Object(objectClass, templ, count, &made);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>GenP11Object");
        return rv;
    }
    // No key asks for a login at each use; a key the token is to hold asks
    // only for what every program will read of it (made is still fresh).
    if (made->HasAttribute(CKA_ALWAYS_AUTHENTICATE) && p11keys::AsksLoginPerUse(templ, count))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    const CKeyObject* key = made->AsKey();
    if (onToken && key != nullptr &&
        (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY)) {
        // "#1" names the signing pair; RSA exchange keys sign too.
        const bool exchange = !p11keys::NamesSigningPair(templ, count);
        rv = p11keys::CheckTokenKeyRows(*key, exchange, !exchange || key->KeyType() == CKK_RSA,
                                        templ, count);
        if (rv != CKR_OK) return rv;
    }
    if (onToken && objectClass == CKO_CERTIFICATE) {
        rv = CheckTokenCertRows(*made, templ, count);
        if (rv != CKR_OK) return rv;
    }
    rv = made->SetAttribute(templ, count);
    // A key made from given values was not generated here, whatever the
    // template says.
    if (rv == CKR_OK && made->AsKey() != nullptr) rv = made->AsKey()->SetOrigin(false, 0);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>Modify_Attribute");
        return rv;
    }
    // A secret key's value must fit its key type.
    if (auto* sym = dynamic_cast<CSymKeyObj*>(made.get())) {
        rv = sym->CheckKeyValue();
        if (rv != CKR_OK) return rv;
    }
    CStorageObject* storage = made->AsStorage();
    if (storage == nullptr) return CKR_GENERAL_ERROR;
    storage->SetDevice(_slot->Dev(), _slot->TokenCtx());
    if (onToken) {
        rv = CheckWaitingHalf(*_slot, _handle, *made);
        if (rv == CKR_OK) rv = _slot->OpenSlotDev();
        if (rv == CKR_OK) {
            storage->SetDevice(_slot->Dev(), _slot->TokenCtx());
            rv = storage->SaveObjToToken();
        }
        // The object as every later listing shows it (it is on the token
        // whether or not the token can be listed now); what it replaced on
        // the token (a pair's certificate, a signing key) leaves the list.
        if (rv == CKR_OK) {
            _slot->AlignWithListing(*made);
            _slot->DropTokenTwins(*made);
        }
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "------>SaveObjToToken [%#lx]", rv);
            return rv;
        }
    } else {
        // A session object belongs to its session and goes when it closes.
        made->SetOwner(_handle);
    }
    P11ObjectPtr shared(std::move(made));
    _slot->AppendObject(shared);
    *handle = shared->Handle();
    return CKR_OK;
}

CK_RV CSessionObj::CopyObject(CK_OBJECT_HANDLE source, const CK_ATTRIBUTE* templ, CK_ULONG count,
                              CK_OBJECT_HANDLE* handle) {
    static constexpr const char* kLogFn = "CSessionObj::CopyObject";
    if (ReadOnly()) {
        P11LOG(LOG_ERROR, "------>CKR_SESSION_READ_ONLY...");
        return CKR_SESSION_READ_ONLY;
    }
    P11ObjectPtr obj = GetObject(source);
    if (!obj) {
        P11LOG(LOG_ERROR, "------>CKR_OBJECT_HANDLE_INVALID...");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (obj->IsPrivate() && !UserLoggedIn()) {
        P11LOG(LOG_ERROR, "------>User not login...");
        return CKR_USER_NOT_LOGGED_IN;
    }
    if (templ == nullptr) count = 0;
    // A copy lives in this session only: it never asks for the token.
    if (TemplBool(FindType(templ, count, CKA_TOKEN))) return CKR_TEMPLATE_INCONSISTENT;
    CK_RV rv = CheckChanges(*obj, templ, count, _state == CKS_RW_SO_FUNCTIONS, true);
    if (rv != CKR_OK) return rv;
    std::unique_ptr<CP11Object> copy = obj->CopyObjectSelf();
    if (!copy) {
        P11LOG(LOG_ERROR, "------>CopyObjectSelf");
        return CKR_HOST_MEMORY;
    }
    // No place on the token: destroying or changing the copy never reaches it.
    rv = copy->SetBoolAttr(CKA_TOKEN, false);
    if (rv == CKR_OK) rv = copy->SetAttribute(CKA_DEV_OBJ_REF, nullptr, 0);
    if (rv == CKR_OK) rv = copy->SetAttribute(templ, count);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>Modify_Attribute");
        return rv;
    }
    copy->SetOwner(_handle);
    P11ObjectPtr shared(std::move(copy));
    _slot->AppendObject(shared);
    *handle = shared->Handle();
    return CKR_OK;
}

CK_RV CSessionObj::DeleteObject(CK_OBJECT_HANDLE handle) {
    static constexpr const char* kLogFn = "CSessionObj::DeleteObject";
    P11ObjectPtr obj = GetObject(handle);
    if (!obj) {
        P11LOG(LOG_ERROR, "------>CKR_OBJECT_HANDLE_INVALID...");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (obj->IsPrivate() && !UserLoggedIn()) {
        P11LOG(LOG_ERROR, "------>User not login...");
        return CKR_USER_NOT_LOGGED_IN;
    }
    const bool onToken = obj->IsTokenObject();
    if (onToken) {
        P11LOG(LOG_DEBUG, "%s(%#lx)", GetCKOName(obj->GetClass()), handle);
        if (ReadOnly()) {
            P11LOG(LOG_ERROR, "------>CKR_SESSION_READ_ONLY...");
            return CKR_SESSION_READ_ONLY;
        }
    }
    // A token object goes from the token; so does a session key pair's
    // container with its private key.
    if (onToken || CSlotTokenObj::IsSessionPairKey(*obj)) {
        CStorageObject* storage = obj->AsStorage();
        CK_RV rv = storage != nullptr ? _slot->OpenSlotDev() : CKR_GENERAL_ERROR;
        std::optional<ContainerChange> change;
        if (rv == CKR_OK && ContainerChange::Needed(*obj)) {
            change.emplace(*_slot, *obj);
            rv = change->Result();
        }
        if (rv == CKR_OK) {
            storage->SetDevice(_slot->Dev(), _slot->TokenCtx());
            rv = storage->DelFromToken();
        }
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "------>DelFromToken [%#lx]", rv);
            return rv;
        }
        // A private key on the token takes its whole container: the list follows the token.
        if (onToken && obj->GetClass() == CKO_PRIVATE_KEY) _slot->RefreshObjects();
    }
    _slot->RemoveObject(obj.get());
    return CKR_OK;
}

CK_RV CSessionObj::SetObjectAttributes(CP11Object* object, const CK_ATTRIBUTE* templ,
                                       CK_ULONG count) {
    static constexpr const char* kLogFn = "CSessionObj::SetObjectAttributes";
    if (templ == nullptr) count = 0;
    const bool onToken = object->IsTokenObject();
    if (onToken && ReadOnly()) return CKR_SESSION_READ_ONLY;
    if (object->IsPrivate() && !UserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    if (!object->GetBoolAttr(CKA_MODIFIABLE)) return CKR_ATTRIBUTE_READ_ONLY;
    CK_RV rv = CheckChanges(*object, templ, count, _state == CKS_RW_SO_FUNCTIONS, false);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "Modify_Attribute[%08lx]", rv);
        return rv;
    }
    std::optional<ContainerChange> change;
    if (ContainerChange::Needed(*object)) {
        rv = _slot->OpenSlotDev();
        if (rv == CKR_OK) {
            change.emplace(*_slot, *object);
            rv = change->Result();
        }
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "object %#lx not followed [%08lx]", object->Handle(), rv);
            return rv;
        }
    }
    // What the template replaces, to put back when the token refuses it.
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, CP11Object::Bytes>> before;
    for (CK_ULONG i = 0; i < count; ++i)
        before.emplace_back(templ[i].type, *object->GetAttribute(templ[i].type));
    rv = object->SetAttribute(templ, count);
    if (rv == CKR_OK && onToken) {
        CStorageObject* storage = object->AsStorage();
        rv = storage != nullptr ? _slot->OpenSlotDev() : CKR_GENERAL_ERROR;
        if (rv == CKR_OK) {
            storage->SetDevice(_slot->Dev(), _slot->TokenCtx());
            rv = object->ModifyPrivateAttr();
        }
        if (rv != CKR_OK) P11LOG(LOG_ERROR, "ModifyPrivateAttr[%08lx]", rv);
    }
    if (rv != CKR_OK) {
        for (auto it = before.rbegin(); it != before.rend(); ++it)
            object->SetAttribute(it->first, it->second.data(), it->second.size());
        for (auto& b : before)
            if (!b.second.empty()) std::memset(b.second.data(), 0, b.second.size());
        return rv;
    }
    for (auto& b : before)
        if (!b.second.empty()) std::memset(b.second.data(), 0, b.second.size());
    // A key's or certificate's label and CKA_ID are its container's: every
    // object of the container shows the change (a waiting public half has
    // none yet).
    if (onToken && object->GetClass() != CKO_DATA && !p11keys::IsWaitingPublicHalf(*object))
        _slot->RefreshObjects();
    return CKR_OK;
}

CK_RV CSessionObj::FindObjectsInit(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    if (_find) return CKR_OPERATION_ACTIVE;
    std::unique_ptr<CFindObject> find(new (std::nothrow) CFindObject(_slot));
    if (!find) return CKR_HOST_MEMORY;
    CK_RV rv = find->CopyTemplate(templ, count);
    if (rv != CKR_OK) return rv;
    _find = std::move(find);
    return CKR_OK;
}

CK_RV CSessionObj::FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maxCount, CK_ULONG* count) {
    static constexpr const char* kLogFn = "CSessionObj::FindObjects";
    if (!_find) {
        P11LOG(LOG_ERROR, "CKR_OPERATION_NOT_INITIALIZED");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    CK_ULONG n = 0;
    while (n < maxCount) {
        P11ObjectPtr next = _find->GetNextObject();
        if (!next) break;
        handles[n++] = next->Handle();
    }
    *count = n;
    return CKR_OK;
}
