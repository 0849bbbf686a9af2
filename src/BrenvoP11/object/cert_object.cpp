#include "object/cert_object.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "device/dev_lib.h"
#include "log/p11_log.h"
#include "object/cert_fields.h"

namespace {

// At most `max` bytes of an attribute.
std::vector<CK_BYTE> Head(const CP11Object& o, CK_ATTRIBUTE_TYPE type, std::size_t max) {
    const CP11Object::Bytes* v = o.GetAttribute(type);
    if (v == nullptr) return {};
    return std::vector<CK_BYTE>(v->begin(), v->begin() + std::min(v->size(), max));
}

// A label as the back end takes it: NUL-terminated, at most 200 bytes.
std::string LabelText(const CP11Object& o) {
    std::vector<CK_BYTE> l = Head(o, CKA_LABEL, 200);
    return std::string(l.begin(), l.end());
}

}  // namespace

CCertObject::CCertObject(CK_CERTIFICATE_TYPE certType) : CStorageObject(CKO_CERTIFICATE) {
    AddULong(CKA_CERTIFICATE_TYPE, certType);
    AddBool(CKA_TRUSTED, false);
    AddULong(CKA_CERTIFICATE_CATEGORY, 0);
    AddType(CKA_CHECK_VALUE);
    AddType(CKA_START_DATE);
    AddType(CKA_END_DATE);
}

CX509CertObj::CX509CertObj() : CCertObject(CKC_X_509) {
    for (CK_ATTRIBUTE_TYPE t : {CKA_SUBJECT, CKA_ID, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_VALUE,
                                CKA_URL, CKA_HASH_OF_SUBJECT_PUBLIC_KEY,
                                CKA_HASH_OF_ISSUER_PUBLIC_KEY, CKA_JAVA_MIDP_SECURITY_DOMAIN})
        AddType(t);
}

std::unique_ptr<CP11Object> CX509CertObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CX509CertObj());
}

CK_RV CX509CertObj::DeriveFields(const CK_BYTE* der, CK_ULONG derLen) {
    CertFields f;
    if (!ParseCertFields(der, derLen, &f)) return CKR_DATA_INVALID;
    SetAttribute(CKA_SUBJECT, f.subject.data(), f.subject.size());
    SetAttribute(CKA_ISSUER, f.issuer.data(), f.issuer.size());
    SetAttribute(CKA_SERIAL_NUMBER, f.serial.data(), f.serial.size());
    SetAttribute(CKA_START_DATE, &f.notBefore, sizeof f.notBefore);
    SetAttribute(CKA_END_DATE, &f.notAfter, sizeof f.notAfter);
    return CKR_OK;
}

CK_RV CX509CertObj::InitPrivateAttr(DataObjInfoBlock*) {
    static constexpr const char* kLogFn = "CX509CertObj::InitPrivateAttr";
    _devRef = DevObjRef();
    if (_devRef == 0) {
        if (AttrLen(CKA_VALUE) != 0) return CKR_OK;
        return CKR_DATA_INVALID;
    }
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    std::vector<CK_BYTE> der(kMaxCertLen);
    CK_ULONG len = der.size();
    CK_RV rv = _dev->ReadCert(_ctx, _devRef, der.data(), &len);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "ReadCert ref %#lx [%#lx]", _devRef, rv);
        return rv;
    }
    if (len > der.size()) return CKR_DATA_INVALID;
    rv = SetAttribute(CKA_VALUE, der.data(), len);
    if (rv != CKR_OK) return rv;
    rv = DeriveFields(der.data(), len);
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "certificate ref %#lx (%lu bytes) not readable", _devRef, len);
    return rv;
}

CK_RV CX509CertObj::SaveObjToToken() {
    static constexpr const char* kLogFn = "CX509CertObj::SaveObjToToken";
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    const Bytes* value = GetAttribute(CKA_VALUE);
    if (value == nullptr || value->empty()) return CKR_TEMPLATE_INCOMPLETE;
    // A container takes at most 2048 bytes: a longer certificate is refused,
    // never stored cut.
    if (value->size() > kMaxCertLen) {
        P11LOG(LOG_ERROR, "certificate of %zu bytes too big", value->size());
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    const std::vector<CK_BYTE> id = Head(*this, CKA_ID, 200);
    const std::string label = LabelText(*this);
    CK_ULONG ref = 0;
    CK_RV rv = _dev->WriteCert(_ctx, label.c_str(), id.data(), id.size(), value->data(),
                               value->size(), &ref);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->WriteCert [%#lx]", rv);
        return rv;
    }
    _devRef = ref;
    return SetULongAttr(CKA_DEV_OBJ_REF, ref);
}

CK_RV CX509CertObj::ModifyPrivateAttr() {
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    const Bytes* labelBytes = GetAttribute(CKA_LABEL);
    const Bytes* idBytes = GetAttribute(CKA_ID);
    CK_RV rv = _dev->CheckObjNames(_ctx, labelBytes->data(), labelBytes->size(), idBytes->data(),
                                   idBytes->size());
    if (rv != CKR_OK) return rv;
    const std::vector<CK_BYTE> id = Head(*this, CKA_ID, 200);
    const std::string label = LabelText(*this);
    _devRef = DevObjRef();
    return _dev->ModifyDevObj(_ctx, _devRef, label.c_str(), id.data(), id.size());
}

CK_RV CX509CertObj::DelFromToken() {
    _devRef = DevObjRef();
    if (_devRef == 0) return CKR_OK;
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    return _dev->DeleteCert(_ctx, _devRef);
}
