// C_CreateObject, C_CopyObject, C_DestroyObject, C_GetObjectSize,
// C_GetAttributeValue, C_SetAttributeValue and the search functions.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/impl_api.h"
#include "core/lib_object.h"
#include "device/key_blocks.h"
#include "keys/key_common.h"
#include "log/p11_log.h"
#include "log/value_names.h"
#include "object/p11_object.h"
#include "object/token_identity.h"
#include "session/session_obj.h"
#include "slot/slot_token_obj.h"

namespace {

// After C_CreateObject of a token key half. A public half that waits for its
// private half belongs to the session that made it, and goes with it unless
// the private half comes. A private half brings the whole pair to the token:
// a public half of the same key that waits in this session (else in another
// of this program) takes the pair's place on the token (it is then listed as
// every program lists it), and any other waiting half of that key leaves
// the list, which then holds the pair's public key once; without one, the
// list takes the pair's public key as the token lists it.
void SettleKeyHalves(CSlotTokenObj* slot, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE handle) {
    static constexpr const char* kLogFn = "iC_CreateObject";
    P11ObjectPtr made = slot->GetObject(handle);
    if (!made || !made->IsTokenObject() || made->AsKey() == nullptr) return;
    if (p11keys::IsWaitingPublicHalf(*made)) {
        made->SetOwner(session);
        return;
    }
    CK_ULONG ref = 0;
    if (made->GetClass() != CKO_PRIVATE_KEY || !made->GetULongAttr(CKA_DEV_OBJ_REF, &ref) ||
        ref == 0)
        return;
    const std::vector<std::uint8_t> value = PublicKeyValue(*made);
    const CK_ULONG pubRef = (ref & ~p11keys::kRefPri) | p11keys::kRefPub;
    std::vector<P11ObjectPtr> halves;
    for (const CSlotTokenObj::ListedObject& e : slot->Objects()) {
        CP11Object& half = *e.object;
        if (p11keys::IsWaitingPublicHalf(half) && half.AsKey() != nullptr &&
            half.AsKey()->KeyType() == made->AsKey()->KeyType() && !value.empty() &&
            PublicKeyValue(half) == value)
            halves.push_back(e.object);
    }
    if (halves.empty()) {
        const CK_RV rv = slot->EnumTokenObject(false);
        if (rv != CKR_OK) P11LOG(LOG_WARN, "public key %#lx not listed yet[%#lx]", pubRef, rv);
        return;
    }
    auto own = std::find_if(halves.begin(), halves.end(),
                            [session](const P11ObjectPtr& h) { return h->Owner() == session; });
    CP11Object& half = own != halves.end() ? **own : *halves.front();
    for (const P11ObjectPtr& other : halves)
        if (other.get() != &half) slot->RemoveObject(other.get());
    P11LOG(LOG_INFO, "public half %#lx of the pair: %#lx", half.Handle(), pubRef);
    half.SetOwner(0);
    if (half.SetULongAttr(CKA_DEV_OBJ_REF, pubRef) == CKR_OK &&
        p11keys::SetPairUsage(half) == CKR_OK) {
        slot->AlignWithListing(half);
        slot->DropTokenTwins(half);
    }
}

}  // namespace

CK_RV iC_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject) {
    P11_IMPL_FN(CreateObject);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || phObject == nullptr || pTemplate == nullptr ||
        ulCount == 0)
        return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx)", hSession);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    CK_RV rv = s->CreateObject(pTemplate, ulCount, phObject);
    if (rv == CKR_OK) SettleKeyHalves(s->Slot(), hSession, *phObject);
    frame.Release();
    if (rv != CKR_OK)
        P11LOG(LOG_ERROR, "CreateObject[%08lx]", rv);
    else
        P11LOG(LOG_INFO, "[out]hObject(%#lx)", *phObject);
    return rv;
}

namespace {

// A private key the token keeps (a token key, or a session pair's whose
// container lives as long as its session) has its value there alone: a
// copy, a session object of this program with no place on the token, would
// hold no key to sign or decrypt with, and one given the token key's place
// would take the key with it when destroyed or when its session closes. So
// no copy is made. Cryptoki 2.20 has no code for an object that may not be
// copied; a copy of this key would have to change what it cannot (its
// place on the token, CKA_TOKEN for a token key): CKR_ATTRIBUTE_READ_ONLY.
// Checked where the copy would otherwise be made (a read/write session, an
// object the session sees, a private one with the user logged in), so that
// those answers come first.
CK_RV CheckCopyable(const CSessionObj& s, CK_OBJECT_HANDLE hObject) {
    static constexpr const char* kLogFn = "iC_CopyObject";
    if (s.ReadOnly()) return CKR_OK;
    const P11ObjectPtr obj = s.GetObject(hObject);
    const CStorageObject* storage = obj ? obj->AsStorage() : nullptr;
    if (storage == nullptr || obj->GetClass() != CKO_PRIVATE_KEY || storage->DevObjRef() == 0 ||
        (obj->IsPrivate() && !s.UserLoggedIn()))
        return CKR_OK;
    P11LOG(LOG_ERROR, "a private key the token keeps is not copied (%#lx)", hObject);
    return CKR_ATTRIBUTE_READ_ONLY;
}

}  // namespace

CK_RV iC_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                    CK_OBJECT_HANDLE_PTR phNewObject) {
    P11_IMPL_FN(CopyObject);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || hObject == CK_INVALID_HANDLE || phNewObject == nullptr ||
        (pTemplate == nullptr && ulCount != 0))
        return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx)", hSession);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    CK_RV rv = CheckCopyable(*s, hObject);
    if (rv == CKR_OK) rv = s->CopyObject(hObject, pTemplate, ulCount, phNewObject);
    frame.Release();
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "CopyObject[%08lx]", rv);
    return rv;
}

CK_RV iC_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
    P11_IMPL_FN(DestroyObject);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || hObject == CK_INVALID_HANDLE) return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx) hObject(%#lx)", hSession, hObject);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    CK_RV rv = s->DeleteObject(hObject);
    frame.Release();
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "DeleteObject[%08lx]", rv);
    return rv;
}

CK_RV iC_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize) {
    P11_IMPL_FN(GetObjectSize);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || hObject == CK_INVALID_HANDLE || pulSize == nullptr)
        return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx) hObject(%#lx)", hSession, hObject);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    P11ObjectPtr obj = s->GetObject(hObject);
    CStorageObject* storage = obj ? obj->AsStorage() : nullptr;
    if (storage == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_OBJECT_HANDLE_INVALID. 0x%08lx\n", hObject);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    *pulSize = storage->GetObjectSize();
    return CKR_OK;
}

CK_RV iC_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    P11_IMPL_FN(GetAttributeValue);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || hObject == CK_INVALID_HANDLE || pTemplate == nullptr)
        return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "ulCount(%lu) hSession(%#lx) hObject(%#lx) pTemplate(%p)", ulCount, hSession,
           hObject, static_cast<void*>(pTemplate));
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    P11ObjectPtr obj = s->GetObject(hObject);
    if (!obj) {
        P11LOG(LOG_ERROR, "------>CKR_OBJECT_HANDLE_INVALID. 0x%08lx", hObject);
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // Every entry is answered; the result names the gravest miss.
    bool sensitive = false, invalid = false, small = false;
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE& a = pTemplate[i];
        const CP11Object::Bytes* v = obj->GetAttribute(a.type);
        if (v == nullptr) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            invalid = true;
            continue;
        }
        if (obj->IsSensitive(a.type)) {
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            sensitive = true;
            continue;
        }
        if (a.pValue != nullptr) {
            if (a.ulValueLen < v->size()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                small = true;
                continue;
            }
            if (!v->empty()) std::memcpy(a.pValue, v->data(), v->size());
        }
        a.ulValueLen = v->size();
    }
    frame.Release();
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        P11LOG(LOG_INFO, "pTemplate[%lu].type(%s)", i, GetCKAName(pTemplate[i].type));
        P11LOG(LOG_DEBUG, "pTemplate[%lu].ulValueLen(%ld)", i,
               static_cast<long>(pTemplate[i].ulValueLen));
    }
    if (sensitive) return CKR_ATTRIBUTE_SENSITIVE;
    if (invalid) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (small) return CKR_BUFFER_TOO_SMALL;
    return CKR_OK;
}

CK_RV iC_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    P11_IMPL_FN(SetAttributeValue);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || hObject == CK_INVALID_HANDLE || pTemplate == nullptr)
        return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx) hObject(%#lx)", hSession, hObject);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    P11ObjectPtr obj = s->GetObject(hObject);
    if (!obj) {
        P11LOG(LOG_ERROR, "------>CKR_OBJECT_HANDLE_INVALID");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    CK_RV rv = s->SetObjectAttributes(obj.get(), pTemplate, ulCount);
    return rv;
}

CK_RV iC_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
    P11_IMPL_FN(FindObjectsInit);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || (pTemplate == nullptr && ulCount != 0))
        return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "ulCount(%lu) hSession(%#lx)", ulCount, hSession);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        P11LOG(LOG_INFO, "pTemplate[%lu].type(%s)", i, GetCKAName(pTemplate[i].type));
        P11LOG(LOG_DEBUG, "pTemplate[%lu].ulValueLen(%lu)", i, pTemplate[i].ulValueLen);
    }
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    CK_RV rv = s->FindObjectsInit(pTemplate, ulCount);
    frame.Release();
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "FindObjectInit[%08lx]", rv);
    return rv;
}

CK_RV iC_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
    P11_IMPL_FN(FindObjects);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || phObject == nullptr || pulObjectCount == nullptr)
        return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "ulMaxObjectCount(%lu) hSession(%#lx)", ulMaxObjectCount, hSession);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    CK_RV rv = s->FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
    frame.Release();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "FindObjects[%08lx]", rv);
        return rv;
    }
    P11LOG(LOG_INFO, "pulObjectCount(%lu)", *pulObjectCount);
    for (CK_ULONG i = 0; i < *pulObjectCount; ++i)
        P11LOG(LOG_INFO, "phObject[%lu][%#lx]", i, phObject[i]);
    return CKR_OK;
}

CK_RV iC_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
    P11_IMPL_FN(FindObjectsFinal);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE) return CKR_ARGUMENTS_BAD;
    P11LOG(LOG_INFO, "hSession(%#lx)", hSession);
    SessionFrame frame(kLogFn, hSession);
    if (frame.rv() != CKR_OK) return frame.rv();
    CSessionObj* s = frame.session();
    s->FindObjectsFinal();
    return CKR_OK;
}
