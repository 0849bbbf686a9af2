// CSecretKeyObj: the abstract base of the symmetric keys, with its default
// attributes and the three operations each symmetric class answers (slots 19
// to 21). The cipher work of the base belongs to the symmetric keys' own
// files.
#pragma once

#include "object/key_object.h"

class CSecretKeyObj : public CKeyObject {
public:
    // CKA_VALUE is not given out while CKA_SENSITIVE is true or
    // CKA_EXTRACTABLE false.
    bool IsSensitive(CK_ATTRIBUTE_TYPE type) const override;

    // Mechanism to cipher mode (1 ECB, 2 CBC; 0 the class's key-generation
    // mechanism) and padding (64 none, 128 padded); false: not the class's.
    virtual bool GetMechParam(CK_MECHANISM_TYPE mechanism, CK_ULONG* mode, CK_ULONG* padding) = 0;
    // 8 or 16.
    virtual CK_ULONG GetBlockLen() = 0;
    // A new key value from the token's random generator into value (room for
    // 128 bytes); *made tells whether a value was made.
    virtual CK_RV GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) = 0;

    // C_GenerateKey: fills CKA_VALUE and CKA_VALUE_LEN.
    CK_RV GenerateKey();

protected:
    // Defaults: CKA_SENSITIVE false; CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN,
    // CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE
    // true; CKA_ALWAYS_SENSITIVE false; CKA_CHECK_VALUE empty;
    // CKA_WRAP_WITH_TRUSTED false; CKA_TRUSTED false (only the SO sets it);
    // CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE, CKA_VALUE, CKA_VALUE_LEN empty.
    explicit CSecretKeyObj(CK_KEY_TYPE keyType);
};
