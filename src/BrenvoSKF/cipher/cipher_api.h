// The cipher family: session keys, block ciphers, digests, MACs, key
// agreement, SKF_CloseHandle and the device extensions.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "skf_api.h"
#include "store/store_api.h"

// The record behind a session-key HANDLE; a MAC handle's record has the same
// fields (tag skf::kTagMac).
struct KeyCtx {
    uint32_t Tag;               // skf::kTagKey (skf::kTagMac for a MAC handle)
    uint8_t abKey[256];         // key value at the front, the rest zero
    uint32_t AlgID;
    uint32_t ulPadding;         // PaddingType of the latest initialisation
    DevCtx* pDevCtx;            // not owned
    uint32_t ulBlockSize;       // 8 or 16
    uint32_t ulRemainLen;       // bytes held back between updates
    uint8_t* pbRemain;          // owned
    void* pCipherCtx;           // software cipher set-up; owned
};
using MacCtx = KeyCtx;

// The record behind a hash HANDLE (tag skf::kTagHash); defined with the
// digest functions.
struct HashCtx;

// The record behind an agreement HANDLE.
struct AgreementCtx {
    uint32_t Tag;               // skf::kTagAgreement
    uint32_t AlgID;
    uint8_t abID[256];
    uint32_t ulIDLen;
    ECCPUBLICKEYBLOB OwnPubKey;
    ECCPUBLICKEYBLOB TempPubKey;
    ECCPRIVATEKEYBLOB TempPriKey;
    ConCtx* pConCtx;            // not owned
};

// Implementations behind the dispatch table.
ULONG iSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle);
ULONG iSKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle);
ULONG iSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle);
ULONG iSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey);
ULONG iSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
ULONG iSKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
ULONG iSKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen);
ULONG iSKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen);
ULONG iSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
ULONG iSKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen);
ULONG iSKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen);
ULONG iSKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen);
ULONG iSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pucID, ULONG ulIDLen, HANDLE *phHash);
ULONG iSKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen);
ULONG iSKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen);
ULONG iSKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen);
ULONG iSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac);
ULONG iSKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen);
ULONG iSKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen);
ULONG iSKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen);
ULONG iSKF_CloseHandle(HANDLE hHandle);
ULONG iSKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey);
ULONG iSKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey);
ULONG iSKF_P11UseObjIDOn(HAPPLICATION hApplication);
ULONG iSKF_GetUKeyInfo(DEVHANDLE hDev, UKeyInfo *pUKeyInfo);
