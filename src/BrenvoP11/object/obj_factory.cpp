// The object factory's class-level operations: which class stands behind a
// Cryptoki object class, certificate type, key type or mechanism.
#include <cerrno>
#include <cstring>
#include <new>

#include "device/p11_factory.h"
#include "log/p11_log.h"
#include "log/value_names.h"
#include "object/cert_object.h"
#include "object/data_object.h"
#include "object/obj_factory.h"

namespace {

// Maps an object class and key type to the function that makes that class. A null maker counts as
// a class not built.
struct KeyClassRow {
    CK_OBJECT_CLASS objectClass;
    CK_KEY_TYPE keyType;
    P11KeyMaker make;
};

// One row per key class; a key class enters its row here when it is built.
const KeyClassRow kKeyClassRows[] = {
    {CKO_PUBLIC_KEY, CKK_RSA, NewRSAPubKeyObj},  {CKO_PUBLIC_KEY, CKK_SM2, NewSM2PubKeyObj},
    {CKO_PRIVATE_KEY, CKK_RSA, NewRSAPriKeyObj}, {CKO_PRIVATE_KEY, CKK_SM2, NewSM2PriKeyObj},
    {CKO_SECRET_KEY, CKK_DES, NewDESKeyObj},     {CKO_SECRET_KEY, CKK_DES2, NewDES3KeyObj},
    {CKO_SECRET_KEY, CKK_DES3, NewDES3KeyObj},   {CKO_SECRET_KEY, CKK_AES, NewAESKeyObj},
    {CKO_SECRET_KEY, CKK_SSF33, NewSSF33KeyObj},
};

// Maps a generation mechanism to the key type it produces.
struct MechRow {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
};

// Each mechanism here yields a public and a private key of the same type.
const MechRow kKeyPairMechs[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, CKK_RSA},
    {CKM_SM2_KEY_PAIR_GEN, CKK_SM2},
};

// CKK_DES2 and CKK_DES3 both reach NewDES3KeyObj through kKeyClassRows; the maker gets the key
// type to tell them apart.
const MechRow kSecretKeyMechs[] = {
    {CKM_DES_KEY_GEN, CKK_DES}, {CKM_DES2_KEY_GEN, CKK_DES2},   {CKM_DES3_KEY_GEN, CKK_DES3},
    {CKM_AES_KEY_GEN, CKK_AES}, {CKM_SSF33_KEY_GEN, CKK_SSF33},
};

// A CK_ULONG value of a template entry: exactly sizeof(CK_ULONG) bytes.
CK_RV ULongValue(const CK_ATTRIBUTE& a, CK_ULONG* value) {
    // The length must match exactly. Example: a 4-byte value where CK_ULONG is 8 bytes is refused,
    // not widened. memcpy puts no alignment demand on pValue.
    if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return CKR_ATTRIBUTE_VALUE_INVALID;
    std::memcpy(value, a.pValue, sizeof(CK_ULONG));
    return CKR_OK;
}

// The first entry of the type wins, and later duplicates are ignored. A null template finds
// nothing, so its caller reports CKR_ATTRIBUTE_TYPE_INVALID.
const CK_ATTRIBUTE* FindType(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    if (templ == nullptr) return nullptr;
    for (CK_ULONG i = 0; i < count; ++i)
        if (templ[i].type == type) return &templ[i];
    return nullptr;
}

}  // namespace

CK_RV CP11Factory::GenKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType,
                                std::unique_ptr<CP11Object>* key) {
    static constexpr const char* kLogFn = "CP11Factory::GenKeyObject";
    P11LOG(LOG_TRACE, "in");
    P11LOG(LOG_DEBUG, "objCls:%lu, KeyType:%lu", objectClass, keyType);
    // Emptied first, so the caller holds null after any failure.
    key->reset();
    if (objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY &&
        objectClass != CKO_SECRET_KEY)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    for (const KeyClassRow& row : kKeyClassRows) {
        if (row.objectClass != objectClass || row.keyType != keyType) continue;
        // A row without a maker ends the search and falls through to CKR_KEY_TYPE_INCONSISTENT.
        if (row.make == nullptr) break;  // the class is not built
        CP11Object* made = row.make(keyType);
        if (made == nullptr) {
            P11LOG(LOG_ERROR, "---->CP11Factory::GenKeyObject err[%#x]", errno);
            return CKR_HOST_MEMORY;
        }
        key->reset(made);
        P11LOG(LOG_TRACE, "return");
        return CKR_OK;
    }
    // An unknown secret-key type is as inconsistent as any other.
    return CKR_KEY_TYPE_INCONSISTENT;
}

CK_RV CP11Factory::GenP11Object(CK_OBJECT_CLASS objectClass, const CK_ATTRIBUTE* templ,
                                CK_ULONG count, std::unique_ptr<CP11Object>* object) {
    static constexpr const char* kLogFn = "CP11Factory::GenP11Object";
    P11LOG(LOG_TRACE, "in");
    P11LOG(LOG_DEBUG, "objCls(%s)", GetCKOName(objectClass));
    object->reset();
    switch (objectClass) {
        case CKO_DATA: {
            // A data object needs nothing from the template here.
            CP11Object* made = new (std::nothrow) CDataObject();
            if (made == nullptr) {
                P11LOG(LOG_ERROR, "--->new CKO_DATA err[%#x]", errno);
                return CKR_HOST_MEMORY;
            }
            object->reset(made);
            P11LOG(LOG_TRACE, "return");
            return CKR_OK;
        }
        case CKO_CERTIFICATE: {
            // A certificate must name its type, and only CKC_X_509 is made. A missing entry gives
            // CKR_ATTRIBUTE_TYPE_INVALID; a wrong length or any other type gives
            // CKR_ATTRIBUTE_VALUE_INVALID.
            const CK_ATTRIBUTE* a = FindType(templ, count, CKA_CERTIFICATE_TYPE);
            if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
            CK_ULONG certType = 0;
            CK_RV rv = ULongValue(*a, &certType);
            if (rv != CKR_OK) return rv;
            if (certType != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
            CP11Object* made = new (std::nothrow) CX509CertObj();
            if (made == nullptr) {
                P11LOG(LOG_ERROR, "--->new CKO_CERTIFICATE CKC_X_509 err[%#x]", errno);
                return CKR_HOST_MEMORY;
            }
            object->reset(made);
            P11LOG(LOG_TRACE, "return");
            return CKR_OK;
        }
        case CKO_PUBLIC_KEY:
        case CKO_PRIVATE_KEY:
        case CKO_SECRET_KEY: {
            const CK_ATTRIBUTE* a = FindType(templ, count, CKA_KEY_TYPE);
            if (a == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
            P11LOG_HEX(LOG_DEBUG, "pAttr", a, sizeof *a);
            CK_ULONG keyType = 0;
            CK_RV rv = ULongValue(*a, &keyType);
            // GenKeyObject's answer is passed through as is. Example: CKO_SECRET_KEY with CKK_RSA
            // matches no row and gives CKR_KEY_TYPE_INCONSISTENT.
            if (rv == CKR_OK) rv = GenKeyObject(objectClass, keyType, object);
            if (rv != CKR_OK) P11LOG(LOG_ERROR, "CKO_SECRET_KEY GenKeyObject err[%#lx]", rv);
            return rv;
        }
        // Any other class, such as a domain parameter or hardware feature object, is refused.
        default:
            P11LOG(LOG_ERROR, "--->OBJECT TYPE NO Support.");
            return CKR_ATTRIBUTE_VALUE_INVALID;
    }
}

CK_RV CP11Factory::GenKeyPairObject(const CK_MECHANISM* mechanism,
                                    std::unique_ptr<CP11Object>* publicKey,
                                    std::unique_ptr<CP11Object>* privateKey) {
    static constexpr const char* kLogFn = "CP11Factory::GenKeyPairObject";
    publicKey->reset();
    privateKey->reset();
    // A null mechanism becomes ~0UL, which matches no row and gives CKR_MECHANISM_INVALID.
    const CK_MECHANISM_TYPE m = mechanism != nullptr ? mechanism->mechanism : ~0UL;
    for (const MechRow& row : kKeyPairMechs) {
        if (row.mechanism != m) continue;
        CK_RV rv = GenKeyObject(CKO_PUBLIC_KEY, row.keyType, publicKey);
        if (rv != CKR_OK) return rv;
        rv = GenKeyObject(CKO_PRIVATE_KEY, row.keyType, privateKey);
        // If the private key cannot be made, the public one is dropped too, so the caller holds
        // both or neither.
        if (rv != CKR_OK) publicKey->reset();
        return rv;
    }
    P11LOG(LOG_ERROR, "---->Mech : 0x%08lx", m);
    return CKR_MECHANISM_INVALID;
}

CK_RV CP11Factory::GenSecKeyObject(const CK_MECHANISM* mechanism,
                                   std::unique_ptr<CP11Object>* key) {
    static constexpr const char* kLogFn = "CP11Factory::GenSecKeyObject";
    key->reset();
    const CK_MECHANISM_TYPE m = mechanism != nullptr ? mechanism->mechanism : ~0UL;
    for (const MechRow& row : kSecretKeyMechs)
        if (row.mechanism == m) return GenKeyObject(CKO_SECRET_KEY, row.keyType, key);
    P11LOG(LOG_ERROR, "---->Mech : 0x%08lx", m);
    return CKR_MECHANISM_INVALID;
}
