// The slot's object list: reading the token's objects, the refresh when a
// session opens, look-up, search and removal.
#include <cstring>
#include <new>

#include "device/data_obj_block.h"
#include "device/p11_factory.h"
#include "log/p11_log.h"
#include "object/p11_object.h"
#include "slot/slot_token_obj.h"

namespace {

// The identity of a token object: its class and its place on the token.
bool SameTokenObject(const CP11Object& a, const CP11Object& b) {
    if (!a.IsTokenObject() || !b.IsTokenObject() || a.GetClass() != b.GetClass()) return false;
    CK_ULONG ra = 0, rb = 0;
    return a.GetULongAttr(CKA_DEV_OBJ_REF, &ra) && b.GetULongAttr(CKA_DEV_OBJ_REF, &rb) && ra == rb;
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

void CSlotTokenObj::DropAllObjects() { _objects.clear(); }

namespace {

// The attributes the listing gives one reported object; the values live in
// the object's record and in this holder.
struct ListingTemplate {
    CK_ULONG ref = 0, cls = 0, certType = CKC_X_509, keyType = 0, genMechanism = 0;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE, priv = CK_FALSE, first = CK_FALSE, second = CK_FALSE;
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
            case CKO_DATA:
                attrs = {{CKA_OBJECT_ID, o.id, idLen},
                         {CKA_LABEL, o.label, labelLen},
                         {CKA_DEV_OBJ_REF, &ref, sizeof ref},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_PRIVATE, &first, 1},
                         {CKA_MODIFIABLE, &second, 1},
                         {CKA_APPLICATION, o.id, idLen}};
                return true;
            case CKO_CERTIFICATE:
                attrs = {{CKA_ID, o.id, idLen},
                         {CKA_LABEL, o.label, labelLen},
                         {CKA_DEV_OBJ_REF, &ref, sizeof ref},
                         {CKA_TOKEN, &yes, 1},
                         {CKA_CERTIFICATE_TYPE, &certType, sizeof certType}};
                return true;
            case CKO_PUBLIC_KEY:
            case CKO_PRIVATE_KEY:
                // The token's key pairs are made by generations (on the token,
                // or by this library's C_GenerateKeyPair and the suite's other
                // programs); it keeps no record of a pair imported instead.
                genMechanism =
                    keyType == CKK_SM2 ? CKM_SM2_KEY_PAIR_GEN : CKM_RSA_PKCS_KEY_PAIR_GEN;
                attrs = {{CKA_ID, o.id, idLen},
                         {CKA_LABEL, o.label, labelLen},
                         {CKA_DEV_OBJ_REF, &ref, sizeof ref},
                         {CKA_TOKEN, &yes, 1},
                         {o.objClass == CKO_PUBLIC_KEY ? CKA_ENCRYPT : CKA_DECRYPT, &first, 1},
                         {CKA_KEY_TYPE, &keyType, sizeof keyType},
                         {CKA_PRIVATE, &priv, 1},
                         {CKA_MODIFIABLE, &no, 1},
                         {CKA_LOCAL, &yes, 1},
                         {CKA_KEY_GEN_MECHANISM, &genMechanism, sizeof genMechanism}};
                return true;
            default:
                return false;
        }
    }
};

}  // namespace

CK_RV CSlotTokenObj::ReadTokenObjects(bool isPrivate, std::vector<P11ObjectPtr>* read) {
    static constexpr const char* kLogFn = "CSlotTokenObj::EnumTokenObject";
    P11LOG(LOG_DEBUG, "IsPrivate(%d)", isPrivate ? 1 : 0);
    std::unique_ptr<DevObjInfo[]> info;
    CK_ULONG n = 0;
    CK_RV rv = ListTokenObjects(isPrivate, &info, &n);
    if (rv != CKR_OK) return rv;
    for (CK_ULONG i = 0; i < n; ++i) {
        DevObjInfo& o = info[i];
        P11LOG(LOG_DEBUG, "%lu. objType(%u)", i, o.objClass);
        P11LOG_HEX(LOG_DEBUG, "token_Obj[i].Objid", o.id,
                   o.idLen <= sizeof o.id ? o.idLen : sizeof o.id);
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
        // How the key was made this program knows better than the token.
        std::erase_if(t.attrs, [](const CK_ATTRIBUTE& a) {
            return a.type == CKA_LOCAL || a.type == CKA_KEY_GEN_MECHANISM;
        });
        return object.SetAttribute(t.attrs.data(), t.attrs.size());
    }
    // Not listed yet (an SM2 half waits for the other): it keeps what it has.
    return CKR_OK;
}

void CSlotTokenObj::MergeTokenObjects(const std::vector<P11ObjectPtr>& read) {
    for (const P11ObjectPtr& fresh : read) {
        bool known = false;
        for (ListedObject& e : _objects) {
            if (!SameTokenObject(*e.object, *fresh)) continue;
            // The listed object keeps its handle and takes the new reading,
            // except where this program knows better than the token: how the
            // key was made.
            for (CK_ATTRIBUTE_TYPE type : fresh->AttributeTypes()) {
                if (type == CKA_LOCAL || type == CKA_KEY_GEN_MECHANISM) continue;
                const CP11Object::Bytes* v = fresh->GetAttribute(type);
                e.object->SetAttribute(type, v->data(), v->size());
            }
            known = true;
            break;
        }
        if (!known) AddObject(fresh);
    }
}

CK_RV CSlotTokenObj::EnumTokenObject(bool isPrivate) {
    std::vector<P11ObjectPtr> read;
    CK_RV rv = ReadTokenObjects(isPrivate, &read);
    if (rv != CKR_OK) return rv;
    MergeTokenObjects(read);
    return CKR_OK;
}

CK_RV CSlotTokenObj::RefreshObjects() {
    static constexpr const char* kLogFn = "CSlotTokenObj::RefreshObjects";
    std::vector<P11ObjectPtr> read;
    CK_RV rv = ReadTokenObjects(false, &read);
    if (rv == CKR_OK && _loginState == kLoginUser) rv = ReadTokenObjects(true, &read);
    if (rv != CKR_OK) {
        // The token could not be listed: what is listed stays as it is.
        P11LOG(LOG_ERROR, "token objects not read [%#lx]", rv);
        return rv;
    }
    // Token objects no longer on the token leave; session objects, and
    // objects kept only here (no place on the token), stay.
    std::erase_if(_objects, [&read](const ListedObject& e) {
        CK_ULONG ref = 0;
        if (!e.object->IsTokenObject() || !e.object->GetULongAttr(CKA_DEV_OBJ_REF, &ref))
            return false;
        for (const P11ObjectPtr& fresh : read)
            if (SameTokenObject(*e.object, *fresh)) return false;
        return true;
    });
    MergeTokenObjects(read);
    return CKR_OK;
}
