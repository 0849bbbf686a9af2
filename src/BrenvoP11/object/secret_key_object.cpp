/*
 * Gives a symmetric key its default attribute set and hides its value when the key's flags call
 * for it.
 */
#include "object/secret_key_object.h"

CSecretKeyObj::CSecretKeyObj(CK_KEY_TYPE keyType) : CKeyObject(CKO_SECRET_KEY, keyType) {
    AddBool(CKA_SENSITIVE, false);
    AddBool(CKA_ENCRYPT, true);
    AddBool(CKA_DECRYPT, true);
    AddBool(CKA_SIGN, true);
    AddBool(CKA_VERIFY, true);
    AddBool(CKA_WRAP, true);
    AddBool(CKA_UNWRAP, true);
    AddBool(CKA_EXTRACTABLE, true);
    AddBool(CKA_NEVER_EXTRACTABLE, true);
    AddBool(CKA_ALWAYS_SENSITIVE, false);
    AddType(CKA_CHECK_VALUE);
    AddBool(CKA_WRAP_WITH_TRUSTED, false);
    AddBool(CKA_TRUSTED, false);
    AddType(CKA_WRAP_TEMPLATE);
    AddType(CKA_UNWRAP_TEMPLATE);
    AddType(CKA_VALUE);
    AddType(CKA_VALUE_LEN);
}

bool CSecretKeyObj::IsSensitive(CK_ATTRIBUTE_TYPE type) const {
    // Either flag is enough to withhold the value: CKA_SENSITIVE false with CKA_EXTRACTABLE false
    // still hides it. Every other attribute stays readable.
    return type == CKA_VALUE && (GetBoolAttr(CKA_SENSITIVE) || !GetBoolAttr(CKA_EXTRACTABLE));
}
