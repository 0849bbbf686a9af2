/*
 * Gives every key class its common attributes and a default for each key operation. Each default
 * answers CKR_KEY_FUNCTION_NOT_PERMITTED, so a subclass overrides only what it supports. SetOrigin
 * records whether a key was generated here. It derives the history flags from CKA_SENSITIVE and
 * CKA_EXTRACTABLE as they stand when it is called. P11IsKeyComponent lists the attributes the rest
 * of the library treats as fixed once a key exists.
 */
#include "object/key_object.h"

// ---- CKeyObject ----

CKeyObject::CKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType)
    : CStorageObject(objectClass) {
    AddULong(CKA_KEY_TYPE, keyType);
    AddType(CKA_ID);
    AddType(CKA_START_DATE);
    AddType(CKA_END_DATE);
    AddBool(CKA_DERIVE, false);
    // Made on the token by a generation: set by whoever generates the key.
    AddBool(CKA_LOCAL, false);
    AddULong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
    AddType(CKA_ALLOWED_MECHANISMS);
}

CK_KEY_TYPE CKeyObject::KeyType() const {
    CK_ULONG t = 0;
    // A failed read gives 0x80000000, which no row of the factory's key tables uses.
    return GetULongAttr(CKA_KEY_TYPE, &t) ? t : 0x80000000UL;
}

CK_RV CKeyObject::SetOrigin(bool generated, CK_MECHANISM_TYPE mechanism) {
    CK_RV rv = SetBoolAttr(CKA_LOCAL, generated);
    if (rv == CKR_OK)
        rv =
            SetULongAttr(CKA_KEY_GEN_MECHANISM, generated ? mechanism : CK_UNAVAILABLE_INFORMATION);
    // A key's history as Cryptoki defines it: always sensitive when it was
    // sensitive since it was made here, never extractable when it never
    // was; a key given in clear was neither.
    if (rv == CKR_OK && HasAttribute(CKA_ALWAYS_SENSITIVE))
        rv = SetBoolAttr(CKA_ALWAYS_SENSITIVE, generated && GetBoolAttr(CKA_SENSITIVE));
    // Only a class that added these attributes gets them. Example: a generated key with
    // CKA_EXTRACTABLE false gets CKA_NEVER_EXTRACTABLE true, while the same key given in clear
    // gets false whatever CKA_EXTRACTABLE says.
    if (rv == CKR_OK && HasAttribute(CKA_NEVER_EXTRACTABLE))
        rv = SetBoolAttr(CKA_NEVER_EXTRACTABLE, generated && !GetBoolAttr(CKA_EXTRACTABLE));
    return rv;
}

// The operation defaults below ignore every argument; none reads or writes the output areas.
CK_RV CKeyObject::GetOutSize(CK_ATTRIBUTE_TYPE, CK_ULONG, bool, CK_ULONG*) {
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CKeyObject::EncryptInit(const CK_MECHANISM*) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::EncryptUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CKeyObject::EncryptFinal(CK_BYTE*, CK_ULONG*) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::DecryptInit(const CK_MECHANISM*) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::DecryptUpdate(const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
}
CK_RV CKeyObject::DecryptFinal(CK_BYTE*, CK_ULONG*) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::SignInit(const CK_MECHANISM*) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::SignUpdate(const CK_BYTE*, CK_ULONG) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::SignFinal(CK_BYTE*, CK_ULONG*) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::VerifyInit(const CK_MECHANISM*) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::VerifyUpdate(const CK_BYTE*, CK_ULONG) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }
CK_RV CKeyObject::VerifyFinal(const CK_BYTE*, CK_ULONG) { return CKR_KEY_FUNCTION_NOT_PERMITTED; }

// Covers the key material of the RSA, SM2 and secret-key classes, plus the lengths that describe
// it.
bool P11IsKeyComponent(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_MODULUS:
        case CKA_MODULUS_BITS:
        case CKA_PUBLIC_EXPONENT:
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
        case CKA_VALUE:
        case CKA_VALUE_LEN:
        case CKA_SM2_CURVE_NAME:
        case CKA_SM2_X:
        case CKA_SM2_Y:
        case CKA_SM2_D:
        case CKA_SM2_BITS_LENGTH:
        // The origin flags that SetOrigin writes are listed here too, so a template cannot set
        // them afterwards.
        case CKA_LOCAL:
        case CKA_KEY_GEN_MECHANISM:
        case CKA_ALWAYS_SENSITIVE:
        case CKA_NEVER_EXTRACTABLE:
            return true;
        default:
            return false;
    }
}
