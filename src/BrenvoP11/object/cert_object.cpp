/*
 * Keeps X.509 certificate objects in step with the token's certificate containers. A certificate
 * is either read from the token by its device reference or written from a template's CKA_VALUE. In
 * both cases it is parsed with ParseCertFields to fill in the subject, issuer, serial and the two
 * dates. Writing records the reference the token returns in CKA_DEV_OBJ_REF, which modification
 * and deletion later read back. CheckTokenCertRows separately refuses template rows whose values
 * the token cannot keep.
 */
#include "object/cert_object.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "device/dev_lib.h"
#include "log/p11_log.h"
#include "log/value_names.h"
#include "object/cert_fields.h"

namespace {

// The length a DER element announces for itself (header included), 0 when
// its header cannot say.
std::size_t DerWholeLength(const CK_BYTE* p, std::size_t have) {
    // Only a SEQUENCE with a short length or a one- or two-byte long length is sized. For example,
    // 30 82 05 00 gives 5*256 + 0 + 4 = 1284. A header of 30 83 or an indefinite 30 80 gives 0,
    // which no stored value can match.
    if (have < 2 || p[0] != 0x30) return 0;
    const std::size_t l = p[1];
    if (l < 0x80) return l + 2;
    if (l == 0x81) return have < 3 ? 0 : p[2] + 3u;
    if (l == 0x82) return have < 4 ? 0 : p[2] * 256u + p[3] + 4u;
    return 0;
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
    // With no device reference the object was built in the session. It is accepted only when the
    // template already supplied CKA_VALUE, and its fields are not derived here.
    if (_devRef == 0) {
        if (AttrLen(CKA_VALUE) != 0) return CKR_OK;
        return CKR_DATA_INVALID;
    }
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    // The buffer holds kMaxCertLen bytes and ReadCert reports the length it filled in len; a
    // reported length beyond the buffer is refused.
    std::vector<CK_BYTE> der(kMaxCertLen);
    CK_ULONG len = der.size();
    CK_RV rv = _dev->ReadCert(_ctx, _devRef, der.data(), &len);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "ReadCert ref %#lx [%#lx]", _devRef, rv);
        return rv;
    }
    if (len > der.size()) return CKR_DATA_INVALID;
    // CKA_VALUE is set before parsing, so a certificate that fails DeriveFields keeps its raw
    // bytes in the object while the error is still returned.
    rv = SetAttribute(CKA_VALUE, der.data(), len);
    if (rv != CKR_OK) return rv;
    rv = DeriveFields(der.data(), len);
    if (rv != CKR_OK)
        P11LOG(LOG_ERROR, "certificate ref %#lx (%lu bytes) not readable", _devRef, len);
    return rv;
}

CK_RV CX509CertObj::SaveObjToToken() {
    static constexpr const char* kLogFn = "CX509CertObj::SaveObjToToken";
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    const Bytes* value = GetAttribute(CKA_VALUE);
    if (value == nullptr || value->empty()) return CKR_TEMPLATE_INCOMPLETE;
    // A container takes at most 2048 bytes of one whole DER certificate: a
    // longer one is refused, never stored cut, and one the listing could not
    // read again is never stored.
    CertFields fields;
    // DerWholeLength must equal the whole size. This refuses trailing bytes after the certificate
    // and any length field of three or more bytes.
    if (value->size() > kMaxCertLen ||
        DerWholeLength(value->data(), value->size()) != value->size() ||
        !ParseCertFields(value->data(), value->size(), &fields)) {
        P11LOG(LOG_ERROR, "certificate of %zu bytes refused", value->size());
        return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    // The token lists its certificates as public objects.
    if (IsPrivate()) return CKR_TEMPLATE_INCONSISTENT;
    const Bytes* label = GetAttribute(CKA_LABEL);
    const Bytes* id = GetAttribute(CKA_ID);
    // With neither a label nor an id there is no container to name.
    if (label->empty() && id->empty()) return CKR_TEMPLATE_INCOMPLETE;
    // The names are those of the container that holds the certificate: a
    // CKA_ID names it as the listing shows it (other writers' containers
    // answer ids longer than this library writes), the label only without
    // one. Nothing is named anew.
    CK_RV rv = id->empty()
                   ? _dev->CheckContainerNames(_ctx, label->data(), label->size(), nullptr, 0)
                   : CKR_OK;
    if (rv != CKR_OK) return rv;
    const std::string labelText(label->begin(), label->end());
    CK_ULONG ref = 0;
    rv = _dev->WriteCert(_ctx, labelText.c_str(), id->data(), id->size(), value->data(),
                         value->size(), &ref);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->WriteCert [%#lx]", rv);
        return rv;
    }
    // DelFromToken and ModifyPrivateAttr later read this returned reference back through
    // DevObjRef.
    _devRef = ref;
    rv = SetULongAttr(CKA_DEV_OBJ_REF, ref);
    // The fields the listing derives from the certificate.
    if (rv == CKR_OK) rv = DeriveFields(value->data(), value->size());
    return rv;
}

CK_RV CX509CertObj::ModifyPrivateAttr() {
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    const Bytes* label = GetAttribute(CKA_LABEL);
    const Bytes* id = GetAttribute(CKA_ID);
    // Renaming needs a non-empty label. The label and id are checked together against the token's
    // container names before the device object is modified.
    if (label->empty()) return CKR_ATTRIBUTE_VALUE_INVALID;
    CK_RV rv =
        _dev->CheckContainerNames(_ctx, label->data(), label->size(), id->data(), id->size());
    if (rv != CKR_OK) return rv;
    const std::string labelText(label->begin(), label->end());
    _devRef = DevObjRef();
    return _dev->ModifyDevObj(_ctx, _devRef, labelText.c_str(), id->data(), id->size());
}

CK_RV CX509CertObj::DelFromToken() {
    // A certificate never written to the token has reference 0 and is deleted without any device
    // call.
    _devRef = DevObjRef();
    if (_devRef == 0) return CKR_OK;
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    return _dev->DeleteCert(_ctx, _devRef);
}

// Rows listed in the switch are kept or checked elsewhere. Any other row is skipped when the fresh
// object lacks that type; otherwise it must equal the fresh object's default. For example,
// CKA_TRUSTED true against its default false answers CKR_ATTRIBUTE_READ_ONLY, and any other
// differing row answers CKR_ATTRIBUTE_VALUE_INVALID.
CK_RV CheckTokenCertRows(const CP11Object& fresh, const CK_ATTRIBUTE* templ, CK_ULONG count) {
    static constexpr const char* kLogFn = "CheckTokenCertRows";
    for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        switch (a.type) {
            case CKA_CLASS:
            case CKA_TOKEN:
            case CKA_PRIVATE:  // refused where the certificate is written
            case CKA_LABEL:
            case CKA_ID:
            case CKA_CERTIFICATE_TYPE:
            case CKA_VALUE:
            case CKA_SUBJECT:
            case CKA_ISSUER:
            case CKA_SERIAL_NUMBER:
            case CKA_START_DATE:
            case CKA_END_DATE:
            case CKA_DEV_OBJ_REF:
                continue;
            default:
                break;
        }
        const CP11Object::Bytes* def = fresh.GetAttribute(a.type);
        if (def == nullptr || P11SameValue(*def, a)) continue;
        P11LOG(LOG_ERROR, "a token certificate's %s: the token keeps no such value",
               GetCKAName(a.type));
        return a.type == CKA_TRUSTED ? CKR_ATTRIBUTE_READ_ONLY : CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}
