// CKeyObject: the base of every key class. It adds the key type and the key
// operations (slots 6 to 18 of the class tree); an operation a class does not
// offer answers CKR_KEY_FUNCTION_NOT_PERMITTED.
//
// Shapes: *Init takes the mechanism; EncryptUpdate/DecryptUpdate take the
// input and an output area with its in/out length; *Final writes into an
// output area with its in/out length; SignUpdate/VerifyUpdate take data;
// VerifyFinal takes the signature. GetOutSize names the operation by its
// attribute (CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY), with the input
// length and whether the step is final.
#pragma once

#include "object/p11_object.h"

class CKeyObject : public CStorageObject {
public:
    CKeyObject* AsKey() override { return this; }

    // CKA_KEY_TYPE, 0x80000000 when absent.
    CK_KEY_TYPE KeyType() const;
    // Where the key came from: generated here by `mechanism` (CKA_LOCAL true,
    // CKA_KEY_GEN_MECHANISM the mechanism), or made from values a caller gave
    // (false, CK_UNAVAILABLE_INFORMATION). CKA_ALWAYS_SENSITIVE and
    // CKA_NEVER_EXTRACTABLE follow: a generated key's CKA_SENSITIVE and
    // negated CKA_EXTRACTABLE, false for a key given in clear.
    CK_RV SetOrigin(bool generated, CK_MECHANISM_TYPE mechanism);

    virtual CK_RV GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG inLen, bool final,
                             CK_ULONG* outSize);
    virtual CK_RV EncryptInit(const CK_MECHANISM* mechanism);
    virtual CK_RV EncryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    virtual CK_RV EncryptFinal(CK_BYTE* out, CK_ULONG* outLen);
    virtual CK_RV DecryptInit(const CK_MECHANISM* mechanism);
    virtual CK_RV DecryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
    virtual CK_RV DecryptFinal(CK_BYTE* out, CK_ULONG* outLen);
    virtual CK_RV SignInit(const CK_MECHANISM* mechanism);
    virtual CK_RV SignUpdate(const CK_BYTE* data, CK_ULONG dataLen);
    virtual CK_RV SignFinal(CK_BYTE* signature, CK_ULONG* signatureLen);
    virtual CK_RV VerifyInit(const CK_MECHANISM* mechanism);
    virtual CK_RV VerifyUpdate(const CK_BYTE* data, CK_ULONG dataLen);
    virtual CK_RV VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLen);

protected:
    // Defaults: CKA_KEY_TYPE = keyType; CKA_ID, CKA_START_DATE, CKA_END_DATE
    // empty; CKA_DERIVE false; CKA_LOCAL false; CKA_KEY_GEN_MECHANISM
    // CK_UNAVAILABLE_INFORMATION; CKA_ALLOWED_MECHANISMS empty.
    CKeyObject(CK_OBJECT_CLASS objectClass, CK_KEY_TYPE keyType);
};

// Key components: set when a key is made, never changed afterwards.
bool P11IsKeyComponent(CK_ATTRIBUTE_TYPE type);
