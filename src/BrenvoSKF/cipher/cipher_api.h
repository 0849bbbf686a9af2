// The cipher family: session keys, block ciphers, digests, MACs, key
// agreement, SKF_CloseHandle and the device extensions.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "skf_api.h"
#include "store/store_api.h"

// The records behind the family's handles (KeyCtx, MacCtx, HashCtx,
// AgreementCtx) and its device-layer functions (DF_SetSymmKey, ...), which
// the keys family also uses for the session keys it exports.
#include "cipher/devfunc_cipher.h"
#include "cipher/records.h"

// Implementations behind the dispatch table.
ULONG iSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                        ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                        ULONG ulIDLen, HANDLE* phAgreementHandle);
ULONG iSKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                              ULONG ulIDLen, BYTE* pbSponsorID,
                                              ULONG ulSponsorIDLen, HANDLE* phKeyHandle);
ULONG iSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                              HANDLE* phKeyHandle);
// Implemented in cipher_functions.cpp. The container handle, the wrapped blob, its length and
// phKey each pass SKF_CHECK_ARG. DF_ImportSessionKey then builds a KeyCtx under the container, and
// HandOutKey turns it into the handle written to *phKey.
ULONG iSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                            ULONG ulWrapedLen, HANDLE* phKey);
// The parameter block is taken by value. The implementation rejects an IVLen above MAX_IV_LEN with
// SAR_INVALIDPARAMERR before any device call.
ULONG iSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam);
// One-shot form. *pulEncryptedLen is read before the device call, so it must already hold the
// caller's buffer size. pbEncryptedData is not checked, so a null buffer goes straight to
// DF_Encrypt.
ULONG iSKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                   ULONG* pulEncryptedLen);
ULONG iSKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen);
// pbEncryptedData may be null; only a null length pointer is turned away here.
ULONG iSKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);
// Applies the same IV-length check as iSKF_EncryptInit, and likewise copies the parameter before
// passing it to the device layer.
ULONG iSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam);
// The decrypt calls mirror the encrypt calls, except that they log ciphertext and lengths, and of
// the recovered data only its length.
ULONG iSKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                   ULONG* pulDataLen);
ULONG iSKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen);
ULONG iSKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);
ULONG iSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                      ULONG ulIDLen, HANDLE* phHash);
ULONG iSKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData, ULONG* pulHashLen);
ULONG iSKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen);
ULONG iSKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen);
ULONG iSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac);
ULONG iSKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen);
ULONG iSKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen);
ULONG iSKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen);
ULONG iSKF_CloseHandle(HANDLE hHandle);
// Only the algorithm identifier comes with pbKey, and no length does, so how many key bytes are
// read is left to DF_SetSymmKey.
ULONG iSKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey);
ULONG iSKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phSessionKey);
ULONG iSKF_P11UseObjIDOn(HAPPLICATION hApplication);
ULONG iSKF_GetUKeyInfo(DEVHANDLE hDev, UKeyInfo* pUKeyInfo);
