// The keys family: key pairs, signatures, verification, session-key export,
// private-key decryption and the suite's key extensions.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "skf_api.h"
#include "store/store_api.h"

// Implementations behind the dispatch table.
ULONG iSKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
// Both input pointers and both lengths must be non-null or nonzero. The implementation clears the
// container's bImportSign and wrapKeyLen after every call, whether the import succeeded or failed.
ULONG iSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                            ULONG ulWrappedKeyLen, BYTE* pbEncryptedData, ULONG ulEncryptedDataLen);
// A null pbSignature asks only for the signature length k. k is the container's signing-key size
// times 128 bytes, and data longer than k − 11 bytes is rejected with SAR_INDATALENERR.
ULONG iSKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                       ULONG* pulSignLen);
// Needs only a device handle, not a container. Every pointer and both lengths must be non-null or
// nonzero.
ULONG iSKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen);
// A null pbData returns the caller key's BitLen/8 and creates no session key. Otherwise a new key
// is made, and its handle is set only after the encryption succeeds.
ULONG iSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                               BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);
// SGD_SM2 and SGD_SM2_1 both generate SGD_SM2_1 keys, and SGD_SM2_3 passes through unchanged. Any
// other id fails with SAR_INVALIDPARAMERR before the device is touched.
ULONG iSKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
ULONG iSKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);
// Signs with display flag 0 and hash id 0, so ulDataLen must be exactly 32.
ULONG iSKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature);
ULONG iSKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
// The new session key's handle is written to phSessionKey only after the SM2 encryption into pData
// succeeds. If the encryption fails, the key is freed.
ULONG iSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                               ECCCIPHERBLOB* pData, HANDLE* phSessionKey);
// The encryption runs in library code with a stack scratch area that is wiped afterwards.
ULONG iSKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                         ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText);
// The container must hold RSA or SM2 keys, else SAR_KEYINFOTYPEERR. pbBlob itself is not checked
// before the device layer.
ULONG iSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);
ULONG iSKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                      ULONG* pulOutLen);
ULONG iSKF_PrvKeyDecrypt(HCONTAINER hContainer, DWORD dwKeySpec, ECCCIPHERBLOB* pCipherText,
                         BYTE* pbData, ULONG* pulDataLen);
// Only the device handle is validated, and the key pair is generated from ulBitsLen alone.
ULONG iSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG iSKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                        ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
ULONG iSKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                         ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG iSKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                      ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
ULONG iSKF_ECCDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                      ULONG* pulPlainTextLen);
// A null pRSAPubKeyBlob or pbInput returns SAR_INVALIDHANDLEERR rather than the usual
// argument-check result.
ULONG iSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                 ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
// Same null-pointer results as the public-key operation, here applied to the private-key blob.
ULONG iSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                 ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG iSKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                        ULONG* pulOutLen, ULONG ulUsage);
ULONG iSKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB* pCipherText,
                        BYTE* pbData, ULONG* pdwDataLen);
ULONG iSKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pCipherData, ULONG ulCipherDataLen,
                            BYTE* pbData, ULONG* pbDataLen);
ULONG iSKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                       ECCCIPHERBLOB* pData);
ULONG iSKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                       ULONG* pulDataLen);
ULONG iSKF_AsyPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, BYTE* pCipherText,
                            ULONG ulCipherTextLen, BYTE* pbData, ULONG* pulDataLen);
ULONG iSKF_ECCSignRawData(HCONTAINER hContainer, ULONG ulDisplayFlag, ULONG ulHashAlgId,
                          BYTE* pbRawData, ULONG ulRawDataLen, ECCSIGNATUREBLOB* pSignature);
ULONG iSKF_RSASignRawData(HCONTAINER hContainer, ULONG ulDisplayFlag, ULONG ulHashAlgId,
                          BYTE* pbRawData, ULONG ulRawDataLen, BYTE* pbSignature,
                          ULONG* pulSignLen);
ULONG iSKF_ImportSignKeyPairOn(HCONTAINER hContainer);
ULONG iSKF_GenExtECCKey(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pPub, ECCPRIVATEKEYBLOB* pPri);
