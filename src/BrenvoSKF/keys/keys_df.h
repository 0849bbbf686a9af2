// The device layer of the keys family: key pairs in containers, signatures
// made on the token, decryption with a container's private key, public-key
// export, session-key export and the RSA unwrap with a container key.
// Results are SAR codes, or a device-library code where a function says so.
#pragma once

#include <cstdint>

#include "KV_HD_Ulvar7/face/api.h"
#include "keys/keys_api.h"

struct KeyCtx;

namespace skf {

// SM2 cipher texts the token decrypts: at most 160 bytes of C2.
inline constexpr ULONG kMaxTokenEccCipherLen = 160;
// The token's RSA key sizes and public exponent.
inline constexpr ULONG kRsaExchangeFlag = 0x80000000u;

// The container prologue: the four context pointers (0x1000000B, the
// null-pointer line naming them with prefix), then with pinGate the PIN of
// a multi-application token (SAR_USER_NOT_LOGGED_IN).
uint32_t ContainerPrologue(const char* function, const ConCtx* con, bool pinGate,
                           const char* prefix = "pConCtx");

uint32_t DF_SignData_ECC(ConCtx* con, ULONG ulDisplayFlag, ULONG ulHashAlgId, const BYTE* pbData,
                         ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature);
uint32_t DF_SignData_RSA(ConCtx* con, ULONG ulDisplayFlag, ULONG ulHashAlgId, const BYTE* pbData,
                         ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen);

uint32_t DF_GenRSAKey(ConCtx* con, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob);
uint32_t DF_GenKeyPair_ECC(ConCtx* con, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob);
// SKFEX_GenImportWrapKey after its checks: ulAlgId SGD_RSA (ulBitsLen 1024
// or 2048) or SGD_SM2_1; pbBlob has room for the public-key blob.
uint32_t DF_GenImportWrapKey(ConCtx* con, ULONG ulAlgId, ULONG ulBitsLen, BYTE* pbBlob);
uint32_t DF_ImportRSAKeyPair(ConCtx* con, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                             ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData,
                             ULONG ulEncryptedDataLen);
uint32_t DF_ImportECCKeyPair(ConCtx* con, const ENVELOPEDKEYBLOB* pEnvelopedKeyBlob);

// Private-key decryption on the token with the chosen key; bSignKey picks
// the signature key. pbOut null asks for the key length.
uint32_t RSA_Decode_data(ConCtx* con, BOOL bSignKey, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                         ULONG* pulOutLen);
uint32_t DFEX_RSADecrypt(ConCtx* con, const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                         ULONG* pulOutputLen, ULONG ulUsage);
uint32_t DFEX_ECCDecrypt(ConCtx* con, ULONG ulKeySpec, const ECCCIPHERBLOB* pCipherBlob,
                         BYTE* pbPlainText, ULONG* pulPlainTextLen);
uint32_t DF_ECCDecrypt(ConCtx* con, const ECCCIPHERBLOB* pCipherBlob, BYTE* pbPlainText,
                       ULONG* pulPlainTextLen);
uint32_t DF_ExportPubKey(ConCtx* con, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen);

// Session keys leaving the library under a caller's public key. A new key
// has the length of its algorithm; its handle is a live handle under the
// container's device, closed again when a later step fails.
uint32_t DF_ECCExportSessionKey(ConCtx* con, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey,
                                ECCCIPHERBLOB* pData, HANDLE* phSessionKey);
uint32_t DF_ECCExportSessionKeyByHandle(KeyCtx* key, const ECCPUBLICKEYBLOB* pPubKey,
                                        ECCCIPHERBLOB* pData);
uint32_t DF_RSAExportSessionKeyByHandle(KeyCtx* key, const RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                        ULONG* pulDataLen);
// The whole of SKF_RSAExportSessionKey after its checks.
uint32_t DF_RSAExportNewSessionKey(ConCtx* con, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey,
                                   BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey);

}  // namespace skf
