// CPublicKeyObj and CPrivateKeyObj: the abstract bases of the RSA and SM2
// key classes, with their default attributes. What the bases do beyond
// these (label and CKA_ID written back, deletion, the preparation of a
// generated pair) belongs to the key classes' own files.
#pragma once

#include "object/key_object.h"

class CPublicKeyObj : public CKeyObject {
protected:
    // Defaults: CKA_SUBJECT empty; CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER,
    // CKA_WRAP true; CKA_TRUSTED false (only the SO sets it);
    // CKA_WRAP_TEMPLATE empty.
    explicit CPublicKeyObj(CK_KEY_TYPE keyType);
};

class CPrivateKeyObj : public CKeyObject {
public:
    // The private components of RSA and SM2 keys are never given out.
    bool IsSensitive(CK_ATTRIBUTE_TYPE type) const override;

    // C_GenerateKeyPair: decides label, CKA_ID and usage, then GenKeyFromDev.
    // templ: the caller's private-key template (what it asked for).
    CK_RV GenKeyPair(CPublicKeyObj* publicKey, const CK_ATTRIBUTE* templ, CK_ULONG count);
    // Whether a key of the exchange pair signs on the token (RSA: through the
    // raw private-key operation; an SM2 exchange key cannot).
    virtual bool ExchangeKeySigns() const { return false; }
    // A template that asks a key of the signing or exchange pair for what it
    // cannot do on the token answers CKR_TEMPLATE_INCONSISTENT.
    CK_RV CheckAskedUsage(bool exchange, const CK_ATTRIBUTE* templ, CK_ULONG count) const;
    // Generates the pair on the token. exchange: an encryption pair; label
    // NUL-terminated; id with its length; the public object receives its
    // values.
    virtual CK_RV GenKeyFromDev(bool exchange, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                                CPublicKeyObj* publicKey) = 0;

protected:
    // Defaults: CKA_SUBJECT empty; CKA_SENSITIVE, CKA_DECRYPT, CKA_SIGN,
    // CKA_SIGN_RECOVER, CKA_UNWRAP true; CKA_EXTRACTABLE false;
    // CKA_NEVER_EXTRACTABLE, CKA_ALWAYS_SENSITIVE true; CKA_WRAP_WITH_TRUSTED
    // false; CKA_UNWRAP_TEMPLATE empty; CKA_ALWAYS_AUTHENTICATE false.
    explicit CPrivateKeyObj(CK_KEY_TYPE keyType);
};
