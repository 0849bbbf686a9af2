/*
 * Gives the public and private key bases their default attribute rows and decides which
 * private-key attributes count as sensitive; the key classes built on these bases then fill in or
 * replace the values.
 */
#include "object/asym_key_object.h"

CPublicKeyObj::CPublicKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_PUBLIC_KEY, keyType) {
    AddType(CKA_SUBJECT);
    AddBool(CKA_ENCRYPT, true);
    AddBool(CKA_VERIFY, true);
    AddBool(CKA_VERIFY_RECOVER, true);
    AddBool(CKA_WRAP, true);
    AddBool(CKA_TRUSTED, false);
    AddType(CKA_WRAP_TEMPLATE);
}

CPrivateKeyObj::CPrivateKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_PRIVATE_KEY, keyType) {
    AddType(CKA_SUBJECT);
    AddBool(CKA_SENSITIVE, true);
    AddBool(CKA_DECRYPT, true);
    AddBool(CKA_SIGN, true);
    AddBool(CKA_SIGN_RECOVER, true);
    AddBool(CKA_UNWRAP, true);
    AddBool(CKA_EXTRACTABLE, false);
    AddBool(CKA_NEVER_EXTRACTABLE, true);
    AddBool(CKA_ALWAYS_SENSITIVE, true);
    AddBool(CKA_WRAP_WITH_TRUSTED, false);
    AddType(CKA_UNWRAP_TEMPLATE);
    AddBool(CKA_ALWAYS_AUTHENTICATE, false);
}

// Only the RSA private parts and the SM2 private scalar answer true. Any other type answers false
// here, even on a key marked sensitive.
bool CPrivateKeyObj::IsSensitive(CK_ATTRIBUTE_TYPE type) const {
    switch (type) {
        case CKA_PRIVATE_EXPONENT:
        case CKA_PRIME_1:
        case CKA_PRIME_2:
        case CKA_EXPONENT_1:
        case CKA_EXPONENT_2:
        case CKA_COEFFICIENT:
        case CKA_SM2_D:
            return true;
        default:
            return false;
    }
}
