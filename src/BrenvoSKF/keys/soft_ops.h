// The asymmetric operations that run in software inside the library: SM2
// and RSA verification, operations with key blobs the caller supplies,
// SM2 encryption under a given public key and software key generation.
// None of them touches a token. Results are SAR codes.
#pragma once

#include <cstdint>

#include "skf_api.h"

namespace skf {

// Longest plain text SM2-encrypted under a caller's key.
inline constexpr ULONG kMaxEccPlainLen = 160;
// Room of the SM2 work buffers: 97 + CipherLen bytes.
inline constexpr ULONG kEccWorkRoom = 1024;
inline constexpr ULONG kMaxEccWorkCipherLen = kEccWorkRoom - 97;

ULONG DF_Verify_ECC(const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pbData, ULONG ulDataLen,
                    const ECCSIGNATUREBLOB* pSignature);
ULONG DF_ExtECCVerify(const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pbData, ULONG ulDataLen,
                      const ECCSIGNATUREBLOB* pSignature);
ULONG DF_Verify_RSA(const RSAPUBLICKEYBLOB* pPubKey, const BYTE* pbData, ULONG ulDataLen,
                    const BYTE* pbSignature, ULONG ulSignLen);
ULONG DF_ExtECCSign(const ECCPRIVATEKEYBLOB* pPriKey, const BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature);
ULONG DF_ExtECCDecrypt(const ECCPRIVATEKEYBLOB* pPriKey, const ECCCIPHERBLOB* pCipher,
                       BYTE* pbPlainText, ULONG* pulPlainTextLen);
ULONG DF_ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pPubKey, const BYTE* pbInput,
                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
ULONG DF_ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* pPriKey, const BYTE* pbInput,
                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen);
// pbWork: the caller's 1024-byte work buffer, left holding the raw cipher text.
ULONG DF_ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pbPlainText,
                       ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipher, BYTE* pbWork);
ULONG DF_GenExtRSAKey(ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob);
ULONG DF_GenExtECCKey(ECCPUBLICKEYBLOB* pPubKey, ECCPRIVATEKEYBLOB* pPriKey);

}  // namespace skf
