// CSM2PubKeyObj and CSM2PriKeyObj: SM2 keys on the recommended curve. The
// private key stays on the token (signing and decryption go to the token
// binding); encryption, verification and the user hash Z run in software
// here. The SM3 mechanisms stream the message into a digest object fed
// with Z first; the others keep it in a small buffer.
#pragma once

#include <memory>

#include "keys/key_common.h"

class CSM2PubKeyObj : public CPublicKeyObj {
public:
    CSM2PubKeyObj();
    std::unique_ptr<CP11Object> Clone() const override;
    CK_RV InitPrivateAttr(DataObjInfoBlock* block) override;
    CK_RV ModifyPrivateAttr() override;
    // The token deletes whole containers only: a public key alone can not go.
    CK_RV DelFromToken() override;
    CK_RV SaveObjToToken() override;

    CK_RV GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG inLen, bool final,
                     CK_ULONG* outSize) override;
    CK_RV EncryptInit(const CK_MECHANISM* mechanism) override;
    CK_RV EncryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV EncryptFinal(CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV VerifyInit(const CK_MECHANISM* mechanism) override;
    CK_RV VerifyUpdate(const CK_BYTE* data, CK_ULONG dataLen) override;
    CK_RV VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLen) override;

private:
    p11keys::OpBuffer _buf;
    CK_ULONG _blen = 0;
    CK_ULONG _ref = 0;
    std::unique_ptr<CDigest> _digest;
};

class CSM2PriKeyObj : public CPrivateKeyObj {
public:
    CSM2PriKeyObj();
    std::unique_ptr<CP11Object> Clone() const override;
    CK_RV InitPrivateAttr(DataObjInfoBlock* block) override;
    CK_RV ModifyPrivateAttr() override;
    CK_RV DelFromToken() override;
    CK_RV SaveObjToToken() override;

    CK_RV GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG inLen, bool final,
                     CK_ULONG* outSize) override;
    CK_RV DecryptInit(const CK_MECHANISM* mechanism) override;
    CK_RV DecryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV DecryptFinal(CK_BYTE* out, CK_ULONG* outLen) override;
    CK_RV SignInit(const CK_MECHANISM* mechanism) override;
    CK_RV SignUpdate(const CK_BYTE* data, CK_ULONG dataLen) override;
    CK_RV SignFinal(CK_BYTE* signature, CK_ULONG* signatureLen) override;
    CK_RV GenKeyFromDev(bool exchange, const char* label, const CK_BYTE* id, CK_ULONG idLen,
                        CPublicKeyObj* publicKey) override;
    // Only the signing pair's key signs on the token.
    bool ExchangeKeySigns() const override { return false; }

private:
    std::unique_ptr<CDigest> _digest;
    p11keys::OpBuffer _buf;
    CK_ULONG _blen = 0;
    CK_ULONG _ref = 0;
};
