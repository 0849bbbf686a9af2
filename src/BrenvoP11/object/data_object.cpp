#include "object/data_object.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "attrstore/p11_attr_image.h"
#include "device/data_obj_block.h"
#include "device/dev_lib.h"
#include "keys/key_origin.h"
#include "log/p11_log.h"

namespace {

// One whole DER object identifier: tag 06, a short length, that many bytes.
bool DerOid(const CK_BYTE* p, std::size_t n) {
    return n >= 3 && p[0] == 0x06 && p[1] < 0x80 && p[1] + 2u == n;
}

CK_ATTRIBUTE AttrOf(const CP11Object& o, CK_ATTRIBUTE_TYPE type) {
    const CP11Object::Bytes* v = o.GetAttribute(type);
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (v != nullptr && !v->empty()) {
        a.pValue = const_cast<CK_BYTE*>(v->data());
        a.ulValueLen = v->size();
    }
    return a;
}

// A label the library's own files have: refused before anything reaches the
// token, so that no data object is ever taken for one of them.
bool LibraryLabel(const CP11Object::Bytes& label) {
    return p11attr::LibraryFileName(std::string(label.begin(), label.end()));
}

// Runs a write of a data object; one that finds no room on the token runs
// again with the place of the library's own list there, which the list
// keeps when the write does not fit even so: the user's object wins over
// the library's bookkeeping, a refused one costs it nothing.
CK_RV WithRoom(CStorageObject& object, const std::function<CK_RV()>& write) {
    CK_RV rv = write();
    if (rv != CKR_DEVICE_MEMORY) return rv;
    // (The list's own trouble is logged: the answer is the write's.)
    p11keys::YieldPlace(object, write, &rv);
    return rv;
}

}  // namespace

std::size_t P11DataIdAppLen(const CK_BYTE* id, std::size_t length) {
    for (std::size_t p = 0; p < length; ++p)
        if (DerOid(id + p, length - p)) return p;
    return length;
}

CK_RV P11JoinDataId(const CP11Object::Bytes& app, const CP11Object::Bytes& oid,
                    CP11Object::Bytes* out) {
    if (!oid.empty() && !DerOid(oid.data(), oid.size())) {
        // A text object identifier is stored alone, as older versions store
        // it, and reads back as both attributes: it goes with an empty
        // application or the same text only. Other bytes (a cut DER one) are
        // refused.
        const bool text =
            std::all_of(oid.begin(), oid.end(), [](CK_BYTE c) { return c >= 0x20 && c <= 0x7E; });
        if (!text || (!app.empty() && app != oid)) return CKR_ATTRIBUTE_VALUE_INVALID;
        out->assign(oid.begin(), oid.end());
        return P11DataIdAppLen(out->data(), out->size()) == out->size()
                   ? CKR_OK
                   : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    out->assign(app.begin(), app.end());
    out->insert(out->end(), oid.begin(), oid.end());
    return P11DataIdAppLen(out->data(), out->size()) == app.size() ? CKR_OK
                                                                   : CKR_ATTRIBUTE_VALUE_INVALID;
}

CDataObject::CDataObject() : CStorageObject(CKO_DATA) {
    AddType(CKA_APPLICATION);
    AddType(CKA_OBJECT_ID);
    AddType(CKA_VALUE);
}

CDataObject::~CDataObject() {
    if (!_tokenValue.empty()) std::fill(_tokenValue.begin(), _tokenValue.end(), CK_BYTE{0});
}

std::unique_ptr<CP11Object> CDataObject::Clone() const {
    return CloneWithDevice(new (std::nothrow) CDataObject());
}

CK_ULONG CDataObject::GetObjectSize() const { return AttrLen(CKA_VALUE); }

CK_RV CDataObject::InitPrivateAttr(DataObjInfoBlock* block) {
    static constexpr const char* kLogFn = "CDataObject::InitPrivateAttr";
    if (_dev == nullptr || block == nullptr) return CKR_GENERAL_ERROR;
    // The file is named by its index: never by a label or identifier that
    // another object's may begin with.
    DataObjInfoBlock byIndex;
    byIndex.fileIndex = static_cast<std::uint8_t>(DevObjRef() & 0xFF);
    // One read for a value of up to a few kilobytes (the token's usual
    // data objects); a longer one answers its length and is read again.
    // Lengths the token claims are bounded by what its store can hold before
    // anything is allocated: a damaged size field leaves this object out.
    constexpr CK_ULONG kFirstRoom = 4096;
    std::vector<CK_BYTE> value(kFirstRoom);
    CK_ULONG gotValue = value.size(), gotSecond = 0;
    CK_RV rv = _dev->GetDataValAndMsg(_ctx, &byIndex, value.data(), &gotValue, nullptr, &gotSecond);
    if (rv == CKR_BUFFER_TOO_SMALL) {
        P11LOG(LOG_DEBUG, "vallen=%lu", gotValue);
        if (gotValue > kMaxDataValueLen) {
            P11LOG(LOG_ERROR, "vallen=%lu beyond the store", gotValue);
            return CKR_DATA_INVALID;
        }
        std::fill(value.begin(), value.end(), CK_BYTE{0});
        try {
            value.assign(gotValue, 0);
        } catch (const std::bad_alloc&) {
            P11LOG(LOG_ERROR, "malloc vallen=%lu fail", gotValue);
            return CKR_HOST_MEMORY;
        }
        gotValue = value.size();
        rv = _dev->GetDataValAndMsg(_ctx, &byIndex, value.data(), &gotValue, nullptr, &gotSecond);
    }
    if (rv == CKR_OK && gotValue > value.size()) rv = CKR_DATA_INVALID;
    if (rv == CKR_OK) rv = SetAttribute(CKA_VALUE, value.data(), gotValue);
    if (rv == CKR_OK) {
        _tokenValue.assign(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(gotValue));
        _tokenValueKnown = true;
        // The identifier as the listing gave it: both attributes the same
        // text, or the application and a DER object identifier.
        const Bytes& app = *GetAttribute(CKA_APPLICATION);
        const Bytes& oid = *GetAttribute(CKA_OBJECT_ID);
        _tokenId = app;
        if (app != oid) _tokenId.insert(_tokenId.end(), oid.begin(), oid.end());
    }
    if (!value.empty()) std::fill(value.begin(), value.end(), 0);
    return rv;
}

CK_RV CDataObject::SaveObjToToken() {
    static constexpr const char* kLogFn = "CDataObject::SaveObjToToken";
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    // The label names the object's file on the token.
    const Bytes* label = GetAttribute(CKA_LABEL);
    if (label->empty()) return CKR_TEMPLATE_INCOMPLETE;
    Bytes id;
    CK_RV rv = P11JoinDataId(*GetAttribute(CKA_APPLICATION), *GetAttribute(CKA_OBJECT_ID), &id);
    if (rv != CKR_OK) return rv;
    if (label->size() > kMaxDataLabelLen || id.size() > kMaxDataIdLen ||
        std::memchr(label->data(), 0, label->size()) != nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (LibraryLabel(*label)) {
        P11LOG(LOG_ERROR, "the label is one of the library's own files");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    rv = _dev->CheckObjNames(_ctx, label->data(), label->size(), id.data(), id.size());
    if (rv != CKR_OK) return rv;
    char labelText[128] = {};
    std::memcpy(labelText, label->data(), label->size());
    const CK_BBOOL isPrivate = GetBoolAttr(CKA_PRIVATE) ? CK_TRUE : CK_FALSE;
    const CK_BBOOL modifiable = GetBoolAttr(CKA_MODIFIABLE) ? CK_TRUE : CK_FALSE;
    rv = WithRoom(*this, [&] {
        CK_ULONG ref = 0;
        DataObjInfoBlock block;
        CK_RV r =
            _dev->CreateDataObject(_ctx, labelText, id.empty() ? nullptr : id.data(), id.size(),
                                   isPrivate, modifiable, AttrLen(CKA_VALUE), &ref, &block);
        if (r != CKR_OK) return r;
        P11LOG(LOG_DEBUG, "CreateDataObject ok");
        r = SetULongAttr(CKA_DEV_OBJ_REF, ref);
        if (r != CKR_OK) return r;
        const CK_ATTRIBUTE app = AttrOf(*this, CKA_APPLICATION);
        r = _dev->WriteDataObject(_ctx, ref, &app, &block);
        if (r != CKR_OK) return r;
        const CK_ATTRIBUTE value = AttrOf(*this, CKA_VALUE);
        return _dev->WriteDataObject(_ctx, ref, &value, &block);
    });
    if (rv != CKR_OK) return rv;
    P11LOG(LOG_DEBUG, "WriteDataObject CKA_VALUE ok");
    _tokenValue = *GetAttribute(CKA_VALUE);
    _tokenValueKnown = true;
    _tokenId = id;
    return CKR_OK;
}

CK_RV CDataObject::ModifyPrivateAttr() {
    static constexpr const char* kLogFn = "CDataObject::ModifyPrivateAttr";
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    const CK_ULONG ref = DevObjRef();
    const Bytes* label = GetAttribute(CKA_LABEL);
    // A text identifier the token holds reads back as both attributes: the
    // one still showing it follows the other's new value.
    Bytes app = *GetAttribute(CKA_APPLICATION), oid = *GetAttribute(CKA_OBJECT_ID);
    const bool textId = P11DataIdAppLen(_tokenId.data(), _tokenId.size()) == _tokenId.size();
    if (textId && app != oid) {
        if (oid == _tokenId)
            oid.clear();
        else if (app == _tokenId)
            app.clear();
    }
    Bytes id;
    CK_RV rv = P11JoinDataId(app, oid, &id);
    if (rv != CKR_OK) return rv;
    if (label->empty()) return CKR_TEMPLATE_INCOMPLETE;
    if (label->size() > kMaxDataLabelLen || id.size() > kMaxDataIdLen ||
        std::memchr(label->data(), 0, label->size()) != nullptr)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (LibraryLabel(*label)) {
        P11LOG(LOG_ERROR, "the label is one of the library's own files");
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    rv = _dev->CheckObjNames(_ctx, label->data(), label->size(), id.data(), id.size());
    if (rv != CKR_OK) return rv;
    DataObjInfoBlock block;
    block.fileIndex = static_cast<std::uint8_t>(ref & 0xFF);
    // Value, identifier and label go to the token; the binding writes what
    // changed (a new value goes whole into a file beside the old one, which
    // then gives it its place; a value the token holds already is not
    // written again).
    const bool valueChanged = !_tokenValueKnown || _tokenValue != *GetAttribute(CKA_VALUE);
    const CK_ATTRIBUTE writes[] = {
        AttrOf(*this, CKA_VALUE),
        {CKA_OBJECT_ID, id.empty() ? nullptr : const_cast<CK_BYTE*>(id.data()), id.size()},
        AttrOf(*this, CKA_LABEL),
    };
    for (const CK_ATTRIBUTE& a : writes) {
        if (a.type == CKA_VALUE && !valueChanged) continue;
        // A new value is written beside the old one first: it may need the
        // place the library's list holds.
        rv = WithRoom(*this, [&] { return _dev->WriteDataObject(_ctx, ref, &a, &block); });
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "WriteDataObject %#lx [%#lx]", a.type, rv);
            return rv;
        }
    }
    _tokenValue = *GetAttribute(CKA_VALUE);
    _tokenValueKnown = true;
    _tokenId = id;
    // The object answers what every later listing reads.
    if (P11DataIdAppLen(id.data(), id.size()) == id.size()) {
        SetAttribute(CKA_APPLICATION, id.data(), id.size());
        SetAttribute(CKA_OBJECT_ID, id.data(), id.size());
    }
    return CKR_OK;
}

CK_RV CDataObject::DelFromToken() {
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    DataObjInfoBlock block;
    const CK_ULONG ref = DevObjRef();
    block.fileIndex = static_cast<std::uint8_t>(ref & 0xFF);
    return _dev->DeleteDataObject(_ctx, ref, &block);
}
