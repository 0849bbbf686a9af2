// The symmetric keys: DES, two- and three-key triple DES, AES and SSF33.
// Session-side objects: their value comes from the token's random generator
// (C_GenerateKey) or from the application (C_CreateObject, C_UnwrapKey) and
// is never written to the token. Encryption and decryption run in the
// back end's symmetric cipher operations, which hand the value to the SKF
// library. One key object runs one cipher operation at a time (the session
// runs each operation on a copy of its own).
#pragma once

#include "object/secret_key_object.h"

// The cipher work shared by the four classes.
class CSymKeyObj : public CSecretKeyObj {
public:
    ~CSymKeyObj() override;

    CK_RV InitPrivateAttr(DataObjInfoBlock*) override { return CKR_OK; }
    CK_RV ModifyPrivateAttr() override { return CKR_OK; }
    CK_RV DelFromToken() override { return CKR_OK; }
    // Secret keys are never stored on the token: a token secret key would be
    // gone at the next listing, so it is refused.
    CK_RV SaveObjToToken() override { return CKR_ATTRIBUTE_VALUE_INVALID; }

    CK_RV GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG inLen, bool final,
                     CK_ULONG* outSize) override;
    CK_RV EncryptInit(const CK_MECHANISM* mechanism) override;
    CK_RV EncryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV EncryptFinal(CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV DecryptInit(const CK_MECHANISM* mechanism) override;
    CK_RV DecryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV DecryptFinal(CK_BYTE* out, CK_ULONG* outLen) override;

    // The key lengths the class takes (for AES: 16, 24 and 32).
    virtual bool KeyLenFits(CK_ULONG length) const = 0;
    // CKA_VALUE and CKA_VALUE_LEN fit the key type (each may be empty; both
    // given: they agree). CKR_ATTRIBUTE_VALUE_INVALID otherwise.
    CK_RV CheckKeyValue() const;
    // Ends the running cipher operation (its back-end handle is released).
    void EndCipher();

protected:
    explicit CSymKeyObj(CK_KEY_TYPE keyType) : CSecretKeyObj(keyType) {}

private:
    CK_RV CipherInit(bool encrypt, const CK_MECHANISM* mechanism);

    CK_ULONG _devRef = 0;     // CKA_DEV_OBJ_REF of a key without value
    CK_ULONG _Padlen = 0;     // input bytes not yet produced as output
    CK_ULONG _blen = 0;       // block length of the running operation
    void* _cipher = nullptr;  // the back end's cipher handle
    CK_ULONG _PadType = 0;    // 1: the mechanism pads
    bool _encrypting = false;
};

class CDESKeyObj : public CSymKeyObj {
public:
    CDESKeyObj() : CSymKeyObj(CKK_DES) {}
    std::unique_ptr<CP11Object> Clone() const override;
    bool GetMechParam(CK_MECHANISM_TYPE mechanism, CK_ULONG* mode, CK_ULONG* padding) override;
    CK_ULONG GetBlockLen() override { return 8; }
    CK_RV GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) override;
    bool KeyLenFits(CK_ULONG length) const override { return length == 8; }
};

// Two-key (CKK_DES2) or three-key (CKK_DES3) triple DES.
class CDES3KeyObj : public CSymKeyObj {
public:
    explicit CDES3KeyObj(CK_KEY_TYPE keyType) : CSymKeyObj(keyType) {}
    std::unique_ptr<CP11Object> Clone() const override;
    bool GetMechParam(CK_MECHANISM_TYPE mechanism, CK_ULONG* mode, CK_ULONG* padding) override;
    CK_ULONG GetBlockLen() override { return 8; }
    CK_RV GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) override;
    bool KeyLenFits(CK_ULONG length) const override;
};

class CAESKeyObj : public CSymKeyObj {
public:
    CAESKeyObj() : CSymKeyObj(CKK_AES) {}
    std::unique_ptr<CP11Object> Clone() const override;
    bool GetMechParam(CK_MECHANISM_TYPE mechanism, CK_ULONG* mode, CK_ULONG* padding) override;
    CK_ULONG GetBlockLen() override { return 16; }
    CK_RV GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) override;
    bool KeyLenFits(CK_ULONG length) const override {
        return length == 16 || length == 24 || length == 32;
    }
};

class CSSF33KeyObj : public CSymKeyObj {
public:
    CSSF33KeyObj() : CSymKeyObj(CKK_SSF33) {}
    std::unique_ptr<CP11Object> Clone() const override;
    bool GetMechParam(CK_MECHANISM_TYPE mechanism, CK_ULONG* mode, CK_ULONG* padding) override;
    CK_ULONG GetBlockLen() override { return 16; }
    CK_RV GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) override;
    bool KeyLenFits(CK_ULONG length) const override { return length == 16; }
};
