// The slot's object list: reading the token's objects, the refresh when a
// session opens, look-up, search and removal.
#include <algorithm>
#include <cstring>
#include <new>

#include "device/data_obj_block.h"
#include "device/p11_factory.h"
#include "log/p11_log.h"
#include "object/data_object.h"
#include "object/p11_object.h"
#include "object/token_identity.h"
#include "slot/slot_token_obj.h"

namespace {

// The attributes a listing takes from the token; an object this program
// already lists keeps the others as it set them (how a key was made, what a
// template asked of it).
bool FromToken(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_CLASS:
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_LABEL:
        case CKA_DEV_OBJ_REF:
            return true;
        case CKA_OBJECT_ID:
        case CKA_APPLICATION:
        case CKA_MODIFIABLE:
            return cls == CKO_DATA;
        case CKA_VALUE:
            return cls == CKO_DATA || cls == CKO_CERTIFICATE;
        case CKA_ID:
            return cls != CKO_DATA;
        case CKA_CERTIFICATE_TYPE:
        case CKA_SUBJECT:
        case CKA_ISSUER:
        case CKA_SERIAL_NUMBER:
        case CKA_START_DATE:
        case CKA_END_DATE:
            return cls == CKO_CERTIFICATE;
        case CKA_KEY_TYPE:
        case CKA_MODULUS:
        case CKA_MODULUS_BITS:
        case CKA_PUBLIC_EXPONENT:
        case CKA_SM2_X:
        case CKA_SM2_Y:
            return cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
        default:
            return false;
    }
}

}  // namespace

bool CSlotTokenObj::AddObject(const P11ObjectPtr& object) {
    if (!object) return false;
    for (const ListedObject& e : _objects)
        if (object->Matches(*e.object)) return false;
    _objects.push_back(ListedObject{_nextPos++, object});
    return true;
}

void CSlotTokenObj::AppendObject(const P11ObjectPtr& object) {
    if (object) _objects.push_back(ListedObject{_nextPos++, object});
}

P11ObjectPtr CSlotTokenObj::FindNextObject(bool first, std::uint64_t* cursor,
                                           const CK_ATTRIBUTE* templ, CK_ULONG count) {
    const std::uint64_t after = first ? 0 : *cursor;
    for (const ListedObject& e : _objects) {
        if (e.pos <= after) continue;
        if (e.object->MatchTemplate(templ, count)) {
            *cursor = e.pos;
            return e.object;
        }
    }
    // At the end: objects appended later are found by later calls.
    *cursor = _nextPos - 1;
    return nullptr;
}

P11ObjectPtr CSlotTokenObj::GetObject(CK_OBJECT_HANDLE handle) const {
    if (handle == CK_INVALID_HANDLE) return nullptr;
    for (const ListedObject& e : _objects)
        if (e.object->Handle() == handle) return e.object;
    return nullptr;
}

bool CSlotTokenObj::RemoveObject(const CP11Object* object) {
    for (auto it = _objects.begin(); it != _objects.end(); ++it)
        if (it->object.get() == object) {
            _objects.erase(it);
            return true;
        }
    return false;
}

void CSlotTokenObj::DropTokenTwins(const CP11Object& object) {
    std::erase_if(_objects, [&object](const ListedObject& e) {
        return e.object.get() != &object && SamePlaceOnToken(*e.object, object);
    });
}

void CSlotTokenObj::DropSessionObjects(CK_SESSION_HANDLE owner) {
    if (owner == CK_INVALID_HANDLE) return;
    std::erase_if(_objects, [owner](const ListedObject& e) { return e.object->Owner() == owner; });
}

bool CSlotTokenObj::IsSessionPairKey(const CP11Object& object) {
    CK_ULONG ref = 0;
    return object.GetClass() == CKO_PRIVATE_KEY && !object.IsTokenObject() &&
           object.GetULongAttr(CKA_DEV_OBJ_REF, &ref) && ref != 0;
}

void CSlotTokenObj::RemoveSessionPairs(CK_SESSION_HANDLE owner) {
    static constexpr const char* kLogFn = "CSlotTokenObj::RemoveSessionPairs";
    std::erase_if(_objects, [&](const ListedObject& e) {
        CP11Object& o = *e.object;
        if (!IsSessionPairKey(o) || (owner != CK_INVALID_HANDLE && o.Owner() != owner))
            return false;
        CStorageObject* storage = o.AsStorage();
        const CK_RV rv =
            storage != nullptr && _ctx != nullptr ? storage->DelFromToken() : CKR_TOKEN_NOT_PRESENT;
        // One the token keeps (no PIN, token gone) is removed at a later
        // login once this process has ended.
        if (rv != CKR_OK)
            P11LOG(LOG_ERROR, "session key pair %#lx stays on the token[%#lx]", o.Handle(), rv);
        return true;
    });
}

void CSlotTokenObj::DropPrivateObjects() {
    std::erase_if(_objects, [](const ListedObject& e) { return e.object->IsPrivate(); });
}

void CSlotTokenObj::DropAllObjects() {
    _objects.clear();
    _replaced.clear();
}

namespace {

// The attributes the listing gives one reported object; the values live in
// the object's record and in this holder.
struct ListingTemplate {
    CK_ULONG ref = 0, cls = 0, certType = CKC_X_509, keyType = 0;
    CK_BBOOL yes = CK_TRUE, priv = CK_FALSE, first = CK_FALSE, second = CK_FALSE;
    std::vector<CK_ATTRIBUTE> attrs;

    // False for a class the listing does not make objects of.
    bool Build(DevObjInfo& o, bool isPrivate) {
        const CK_ULONG idLen = o.idLen <= sizeof o.id ? o.idLen : sizeof o.id;
        const CK_ULONG labelLen = o.labelLen <= sizeof o.label ? o.labelLen : sizeof o.label;
        ref = o.ref;
        cls = o.objClass;
        keyType = o.second;
        priv = isPrivate ? CK_TRUE : CK_FALSE;
        first = o.first != 0 ? CK_TRUE : CK_FALSE;
        second = o.second != 0 ? CK_TRUE : CK_FALSE;
        switch (o.objClass) {
            case CKO_DATA: {
                // The stored identifier is CKA_APPLICATION, then CKA_OBJECT_ID
                // when it ends in a DER object identifier. One without (text,
                // as older versions and other writers store either attribute)
                // is both attributes.
                const CK_ULONG appLen = P11DataIdAppLen(o.id, idLen);
                const CK_ULONG oidAt = appLen == idLen ? 0 : appLen;
                attrs = {{CKA_OBJECT_ID, o.id + oidAt, idLen - oidAt},
                         {CKA_LABEL, o.label, labelLen},
                         {CKA_DEV_OBJ_REF, &ref, sizeof ref},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &first, 1},
                         {CKA_MODIFIABLE, &second, 1},
                         {CKA_APPLICATION, o.id, appLen}};
                return true;
            }
            case CKO_CERTIFICATE:
                attrs = {{CKA_ID, o.id, idLen},
                         {CKA_LABEL, o.label, labelLen},
                         {CKA_DEV_OBJ_REF, &ref, sizeof ref},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
                return true;
            case CKO_PUBLIC_KEY:
            case CKO_PRIVATE_KEY:
                // Only the exchange pair's keys encrypt and decrypt (and wrap
                // and unwrap): the signing pair's only sign and verify (the
                // record's encryption flag); their names can change. The
                // token keeps no record of how a pair came there: a listed
                // key was not generated as far as anyone can tell
                // (CKA_LOCAL false, no CKA_KEY_GEN_MECHANISM).
                attrs = {{CKA_ID, o.id, idLen},
                         {CKA_LABEL, o.label, labelLen},
                         {CKA_DEV_OBJ_REF, &ref, sizeof ref},
                         {CKA_TOKEN, &yes, 1},
                         {o.objClass == CKO_PUBLIC_KEY ? CKA_ENCRYPT : CKA_DECRYPT, &first, 1},
                         {o.objClass == CKO_PUBLIC_KEY ? CKA_WRAP : CKA_UNWRAP, &first, 1},
                         {CKA_KEY_TYPE, &keyType, sizeof keyType},
                         {CKA_PRIVATE, &priv, 1}};
                return true;
            default:
                return false;
        }
    }
};

}  // namespace

namespace {

// The references of the token's data objects among objects read.
template <typename Range, typename Get>
std::vector<CK_ULONG> DataRefs(const Range& objects, Get object) {
    std::vector<CK_ULONG> refs;
    for (const auto& e : objects) {
        const CP11Object& o = object(e);
        CK_ULONG ref = 0;
        if (o.GetClass() == CKO_DATA && o.IsTokenObject() && o.GetULongAttr(CKA_DEV_OBJ_REF, &ref))
            refs.push_back(ref);
    }
    return refs;
}

}  // namespace

CK_RV CSlotTokenObj::ReadTokenObjects(bool isPrivate, std::vector<P11ObjectPtr>* read,
                                      const std::vector<CK_ULONG>& have) {
    static constexpr const char* kLogFn = "CSlotTokenObj::EnumTokenObject";
    P11LOG(LOG_DEBUG, "IsPrivate(%d)", isPrivate ? 1 : 0);
    std::unique_ptr<DevObjInfo[]> info;
    CK_ULONG n = 0;
    CK_RV rv = ListTokenObjects(isPrivate, &info, &n);
    if (rv != CKR_OK) return rv;
    // The objects' reads share one opening of the application (and one
    // presentation of the logged-in roles' PINs): a multi-application token
    // gives data-object values only to a verified PIN. A hold that fails
    // leaves each read to open it and meet the failure itself.
    AppRun run(_dev, _ctx, n != 0);
    for (CK_ULONG i = 0; i < n; ++i) {
        DevObjInfo& o = info[i];
        P11LOG(LOG_DEBUG, "%lu. objType(%u)", i, o.objClass);
        P11LOG_HEX(LOG_DEBUG, "token_Obj[i].Objid", o.id,
                   o.idLen <= sizeof o.id ? o.idLen : sizeof o.id);
        if (o.objClass == CKO_DATA && std::find(have.begin(), have.end(), o.ref) != have.end())
            continue;
        ListingTemplate t;
        if (!t.Build(o, isPrivate)) continue;
        std::unique_ptr<CP11Object> made;
        rv = CP11Factory::GenP11Object(t.cls, t.attrs.data(), t.attrs.size(), &made);
        if (rv == CKR_OK) rv = made->SetAttribute(t.attrs.data(), t.attrs.size());
        CStorageObject* storage = made ? made->AsStorage() : nullptr;
        if (rv == CKR_OK && storage == nullptr) rv = CKR_GENERAL_ERROR;
        if (rv == CKR_OK) {
            storage->SetDevice(_dev, _ctx);
            DataObjInfoBlock block;
            if (o.objClass == CKO_DATA) {
                const CK_ULONG labelLen =
                    o.labelLen <= sizeof o.label ? o.labelLen : sizeof o.label;
                std::memcpy(block.label, o.label,
                            labelLen < sizeof block.label ? labelLen : sizeof block.label - 1);
                std::memcpy(block.objId, o.id, o.idLen <= sizeof o.id ? o.idLen : sizeof o.id);
            }
            rv = made->InitPrivateAttr(&block);
        }
        if (IsTokenFailure(rv)) {
            // The token failed under the listing: no short list is reported.
            P11LOG(LOG_ERROR, "object %lu (class %lu, ref %#lx): token error [%#lx]", i, t.cls,
                   t.ref, rv);
            return rv;
        }
        if (rv != CKR_OK) {
            // One unreadable object (an unknown key class, bad DER, a file
            // that cannot be read) does not hide the others.
            P11LOG(LOG_ERROR, "object %lu (class %lu, ref %#lx) skipped [%#lx]", i, t.cls, t.ref,
                   rv);
            continue;
        }
        read->push_back(P11ObjectPtr(std::move(made)));
    }
    return CKR_OK;
}

CK_RV CSlotTokenObj::ListTokenObjects(bool isPrivate, std::unique_ptr<DevObjInfo[]>* info,
                                      CK_ULONG* count) {
    static constexpr const char* kLogFn = "CSlotTokenObj::EnumTokenObject";
    if (_dev == nullptr || _ctx == nullptr) return CKR_TOKEN_NOT_PRESENT;
    info->reset(new (std::nothrow) DevObjInfo[kDevObjMax]);
    if (!*info) return CKR_HOST_MEMORY;
    std::memset(info->get(), 0, sizeof(DevObjInfo) * kDevObjMax);
    CK_ULONG n = kDevObjMax;
    CK_RV rv = _dev->EnumDevObj(_ctx, isPrivate ? CK_TRUE : CK_FALSE, info->get(), &n);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "----->EnumDevObj[%#lx]", rv);
        return rv;
    }
    *count = n > kDevObjMax ? kDevObjMax : n;
    P11LOG(LOG_DEBUG, "objCt(%lu)", *count);
    return CKR_OK;
}

CK_RV CSlotTokenObj::AlignWithListing(CP11Object& object) {
    static constexpr const char* kLogFn = "CSlotTokenObj::AlignWithListing";
    CK_ULONG ref = 0;
    if (!object.IsTokenObject() || !object.GetULongAttr(CKA_DEV_OBJ_REF, &ref)) return CKR_OK;
    const CK_OBJECT_CLASS cls = object.GetClass();
    const bool isPrivate = cls == CKO_PRIVATE_KEY || (cls == CKO_DATA && object.IsPrivate());
    std::unique_ptr<DevObjInfo[]> info;
    CK_ULONG n = 0;
    CK_RV rv = ListTokenObjects(isPrivate, &info, &n);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "class %lu ref %#lx not listed[%#lx]", cls, ref, rv);
        return rv;
    }
    for (CK_ULONG i = 0; i < n; ++i) {
        ListingTemplate t;
        if (info[i].ref != ref || info[i].objClass != cls || !t.Build(info[i], isPrivate)) continue;
        P11LOG(LOG_DEBUG, "class %lu ref %#lx as listed", cls, ref);
        // What the token holds; the rest this program knows better.
        std::erase_if(t.attrs, [cls](const CK_ATTRIBUTE& a) { return !FromToken(cls, a.type); });
        return object.SetAttribute(t.attrs.data(), t.attrs.size());
    }
    // Not listed yet (an SM2 half waits for the other): it keeps what it has.
    return CKR_OK;
}

namespace {

// Pairs listed token objects with a fresh reading: each reading stands for
// at most one listed object (SameObjectOnToken), one at its old place first
// (what stayed where it was), then one elsewhere (a key whose container was
// renamed). paired[i]: the reading of listed[i], or -1.
std::vector<long> PairWithReading(const std::vector<CSlotTokenObj::ListedObject>& listed,
                                  const std::vector<P11ObjectPtr>& read,
                                  const std::vector<CK_ULONG>& replaced) {
    std::vector<long> paired(listed.size(), -1);
    std::vector<bool> taken(read.size(), false);
    for (bool samePlace : {true, false})
        for (std::size_t i = 0; i < listed.size(); ++i) {
            const CP11Object& o = *listed[i].object;
            CK_ULONG ref = 0;
            if (paired[i] >= 0 || !o.IsTokenObject() || !o.GetULongAttr(CKA_DEV_OBJ_REF, &ref))
                continue;
            // A data object is its place: one another process left or gave
            // to another object is gone, even where the place is listed again.
            if (o.GetClass() == CKO_DATA &&
                std::find(replaced.begin(), replaced.end(), ref) != replaced.end())
                continue;
            for (std::size_t j = 0; j < read.size() && paired[i] < 0; ++j)
                if (!taken[j] && SamePlaceOnToken(o, *read[j]) == samePlace &&
                    SameObjectOnToken(o, *read[j])) {
                    paired[i] = static_cast<long>(j);
                    taken[j] = true;
                }
        }
    return paired;
}

}  // namespace

void CSlotTokenObj::MergeTokenObjects(const std::vector<P11ObjectPtr>& read, bool dropUnread) {
    const std::vector<long> paired = PairWithReading(_objects, read, _replaced);
    std::vector<bool> known(read.size(), false);
    std::vector<ListedObject> kept;
    for (std::size_t i = 0; i < _objects.size(); ++i) {
        ListedObject& e = _objects[i];
        if (paired[i] < 0) {
            // Not read now: a session object, an object kept only here (no
            // place on the token), or, when the reading is the whole list, a
            // token object the token no longer holds (or holds anew under
            // its old names: another object, with a handle of its own).
            CK_ULONG ref = 0;
            if (!dropUnread || !e.object->IsTokenObject() ||
                !e.object->GetULongAttr(CKA_DEV_OBJ_REF, &ref))
                kept.push_back(std::move(e));
            continue;
        }
        // The listed object keeps its handle and takes what the token holds
        // (its place and names, which another program may have changed); the
        // rest this program knows better (how a key was made, what its
        // template asked of it).
        const P11ObjectPtr& fresh = read[static_cast<std::size_t>(paired[i])];
        known[static_cast<std::size_t>(paired[i])] = true;
        const CK_OBJECT_CLASS cls = fresh->GetClass();
        for (CK_ATTRIBUTE_TYPE type : fresh->AttributeTypes()) {
            if (!FromToken(cls, type)) continue;
            const CP11Object::Bytes* v = fresh->GetAttribute(type);
            e.object->SetAttribute(type, v->data(), v->size());
        }
        kept.push_back(std::move(e));
    }
    _objects = std::move(kept);
    for (std::size_t j = 0; j < read.size(); ++j)
        if (!known[j]) AddObject(read[j]);
}

CK_RV CSlotTokenObj::EnumTokenObject(bool isPrivate) {
    std::vector<P11ObjectPtr> read;
    CK_RV rv = ReadTokenObjects(
        isPrivate, &read,
        DataRefs(_objects, [](const ListedObject& e) -> const CP11Object& { return *e.object; }));
    if (rv != CKR_OK) return rv;
    MergeTokenObjects(read, false);
    return CKR_OK;
}

CK_RV CSlotTokenObj::FollowToken(bool* changed) {
    static constexpr const char* kLogFn = "CSlotTokenObj::FollowToken";
    *changed = false;
    if (_dev == nullptr || _ctx == nullptr) return CKR_TOKEN_NOT_PRESENT;
    const CK_RV rv = _dev->FollowToken(_ctx, changed, &_replaced);
    if (rv == CKR_OK || IsTokenFailure(rv)) return rv;
    P11LOG(LOG_ERROR, "token objects not followed, the last reading kept [%#lx]", rv);
    *changed = false;
    return CKR_OK;
}

CK_RV CSlotTokenObj::RefreshObjects() {
    static constexpr const char* kLogFn = "CSlotTokenObj::RefreshObjects";
    std::vector<P11ObjectPtr> read;
    CK_RV rv = ReadTokenObjects(false, &read);
    if (rv == CKR_OK && _loginState == kLoginUser)
        rv = ReadTokenObjects(
            true, &read,
            DataRefs(read, [](const P11ObjectPtr& p) -> const CP11Object& { return *p; }));
    if (rv != CKR_OK) {
        // The token could not be listed: what is listed stays as it is.
        P11LOG(LOG_ERROR, "token objects not read [%#lx]", rv);
        return rv;
    }
    // Token objects no longer on the token leave, and so do a data object
    // whose place another process gave another object meanwhile, a key the
    // token holds no more under its names (its container deleted and made
    // again) and a second object for one object on the token (what the
    // token replaced); a key whose container was renamed keeps its handle.
    // Session objects, and objects kept only here (no place on the token),
    // stay.
    MergeTokenObjects(read, true);
    _replaced.clear();
    return CKR_OK;
}

CK_RV CSlotTokenObj::FindPlace(CK_OBJECT_HANDLE handle, CK_ULONG* ref) {
    static constexpr const char* kLogFn = "CSlotTokenObj::FindPlace";
    *ref = 0;
    if (_dev == nullptr || _ctx == nullptr) return CKR_TOKEN_NOT_PRESENT;
    const std::unique_ptr<TokenHold> hold = _dev->HoldToken(_ctx);
    bool changed = false;
    CK_RV rv = FollowToken(&changed);
    if (rv == CKR_OK) rv = RefreshObjects();
    if (rv != CKR_OK) return rv;
    const P11ObjectPtr object = GetObject(handle);
    CStorageObject* storage = object ? object->AsStorage() : nullptr;
    *ref = storage != nullptr ? storage->DevObjRef() : 0;
    P11LOG(LOG_DEBUG, "object %#lx at %#lx", handle, *ref);
    return CKR_OK;
}
