// The validation functions of the suite's key extensions: decryption with a
// chosen container key (and its forwarders), RSA decryption with unpadding,
// signatures of raw data, session-key export by handle, the import switch
// and software SM2 key generation.
#include <cstring>

#include "cipher/records.h"
#include "keys/blob_codec.h"
#include "keys/container_keys.h"
#include "keys/soft_ops.h"

namespace {

// A session-key handle, with a use of it held in use: null and foreign
// handles are refused as handles.
KeyCtx* SessionKey(const char* function, HANDLE h, int line, skf::HandleUse& use) {
    if (h == nullptr) {
        skf::NullPointer(function, "phSessionKey", line, SAR_INVALIDHANDLEERR);
        return nullptr;
    }
    KeyCtx* key = use.Take<KeyCtx>(h, skf::kTagKey);
    if (key == nullptr) skf::HandleInvalid(function, line);
    return key;
}

}  // namespace

// Decrypts with the container key that ulUsage selects and hands back the raw RSA result, with
// padding still in place; iSKF_RSADecrypt strips it. A null pbOut is a length query, and only 128-
// and 256-byte inputs are accepted there. Those are the modulus sizes of 1024- and 2048-bit keys.
ULONG iSKFEX_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                        ULONG* pulOutLen, ULONG ulUsage) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbIn);
    // A zero input length is reported through the null-pointer path, under the name "ulInlen".
    if (ulInLen == 0) return skf::NullPointer(__func__, "ulInlen", __LINE__);
    SKF_CHECK_ARG(pulOutLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "*pulOutLen:[%d], ulUsage:[%d]", *pulOutLen, ulUsage);
    // A raw RSA result is as long as the modulus, so a 256-byte input answers *pulOutLen = 256
    // without calling DFEX_RSADecrypt.
    if (pbOut == nullptr) {
        if (ulInLen != 128 && ulInLen != 256) return SAR_INDATALENERR;
        *pulOutLen = ulInLen;
        return SAR_OK;
    }
    ULONG rv = skf::DFEX_RSADecrypt(con, pbIn, ulInLen, pbOut, pulOutLen, ulUsage);
    if (rv != SAR_OK) return SKF_FAILED("DFEX_RSADecrypt ERR", rv);
    // Input and output are logged only after DFEX_RSADecrypt succeeded; the output goes through
    // the secret logger.
    SKF_MODLOG_INPUT("pbIn", pbIn, ulInLen);
    SKF_MODLOG_SECRET("pbOut", pbOut, *pulOutLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Decrypts an SM2 cipher blob with the container key that ulKeySpec selects. A null pbData is a
// length query, answered with CipherLen because the plain text is as long as the cipher part.
ULONG iSKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB* pCipherText,
                        BYTE* pbData, ULONG* pdwDataLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pCipherText);
    SKF_CHECK_ARG(pdwDataLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "ulKeySpec:[%d], *pdwDataLen:[%d]", ulKeySpec, *pdwDataLen);
    SKF_MODLOG_HEX("pCipherText", pCipherText, sizeof(ECCCIPHERBLOB));
    if (pbData == nullptr) {
        *pdwDataLen = pCipherText->CipherLen;
        return SAR_OK;
    }
    ULONG rv = skf::DFEX_ECCDecrypt(con, ulKeySpec, pCipherText, pbData, pdwDataLen);
    if (rv != SAR_OK) return SKF_FAILED("DFEX_ECCDecrypt ERR", rv);
    skf::shell::InputTaken(pCipherText->Cipher, pCipherText->CipherLen);
    SKF_MODLOG_SECRET("pbData", pbData, *pdwDataLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Only logs and forwards, passing dwKeySpec as the key spec; every check happens in
// SKFEX_ECCDecrypt. The length is logged as -1 when the pointer is null, so logging never
// dereferences it.
ULONG iSKF_PrvKeyDecrypt(HCONTAINER hContainer, DWORD dwKeySpec, ECCCIPHERBLOB* pCipherText,
                         BYTE* pbData, ULONG* pulDataLen) {
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], dwKeySpec:[%d], *pulDataLen:[%d]", hContainer,
               dwKeySpec, pulDataLen != nullptr ? int(*pulDataLen) : -1);
    return SKFEX_ECCDecrypt(hContainer, dwKeySpec, pCipherText, pbData, pulDataLen);
}

// Forwards to SKFEX_RSADecrypt with ulKeySpec as the usage. A length query, or a failure, leaves
// the cipher text unlogged.
ULONG iSKF_AsyPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, BYTE* pCipherText,
                            ULONG ulCipherTextLen, BYTE* pbData, ULONG* pulDataLen) {
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulKeySpec:[%d], *pulDataLen:[%d]", hContainer,
               ulKeySpec, pulDataLen != nullptr ? int(*pulDataLen) : -1);
    const ULONG rv =
        SKFEX_RSADecrypt(hContainer, pCipherText, ulCipherTextLen, pbData, pulDataLen, ulKeySpec);
    // The input is shown once the decryption has taken it.
    if (rv == SAR_OK && pbData != nullptr)
        SKF_MODLOG_HEX("pCipherText", pCipherText, ulCipherTextLen);
    return rv;
}

// Same as above, but always with the exchange key.
ULONG iSKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE* pCipherData, ULONG ulCipherDataLen,
                            BYTE* pbData, ULONG* pbDataLen) {
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], *pbDataLen:[%d]", hContainer,
               pbDataLen != nullptr ? int(*pbDataLen) : -1);
    const ULONG rv = SKFEX_RSADecrypt(hContainer, pCipherData, ulCipherDataLen, pbData, pbDataLen,
                                      SKF_KEYSPEC_EXCHANGE);
    // The input is shown once the decryption has taken it.
    if (rv == SAR_OK && pbData != nullptr)
        SKF_MODLOG_HEX("pCipherData", pCipherData, ulCipherDataLen);
    return rv;
}

// Decrypts with DF_ECCDecrypt, which takes no key spec. A null container is reported as an invalid
// handle here, before the handle macro runs.
ULONG iSKF_ECCDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText,
                      ULONG* pulPlainTextLen) {
    if (hContainer == nullptr)
        return skf::NullPointer(__func__, "hContainer", __LINE__, SAR_INVALIDHANDLEERR);
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pCipherText);
    SKF_CHECK_ARG(pulPlainTextLen);
    SKF_MODLOG_START();
    SKF_MODLOG_HEX("pCipherText", pCipherText, sizeof(ECCCIPHERBLOB));
    if (pbPlainText == nullptr) {
        *pulPlainTextLen = pCipherText->CipherLen;
        return SAR_OK;
    }
    ULONG rv = skf::DF_ECCDecrypt(con, pCipherText, pbPlainText, pulPlainTextLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_ECCDecrypt ERR", rv);
    SKF_MODLOG_SECRET("pbPlainText", pbPlainText, *pulPlainTextLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Runs the raw decryption into a 1024-byte local block with the exchange key, then removes PKCS#1
// v1.5 type 2 padding and returns only the message. The block's destructor wipes it on every
// return path.
ULONG iSKF_RSADecrypt(HCONTAINER hContainer, BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                      ULONG* pulOutLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbIn);
    SKF_CHECK_ARG(pulOutLen);
    SKF_MODLOG_START();
    struct Block {
        BYTE b[1024];
        ~Block() { soft_wipe(b, sizeof(b)); }
    } raw;
    // rawLen starts at the block's size, which tells the callee how much room there is.
    ULONG rawLen = sizeof(raw.b);
    // Even a length query (null pbOut) runs the full decryption, because the message length is
    // known only after unpadding.
    ULONG rv = SKFEX_RSADecrypt(hContainer, pbIn, ulInLen, raw.b, &rawLen, SKF_KEYSPEC_EXCHANGE);
    if (rv != SAR_OK) return SKF_FAILED("SKF_RSADecrypt err", rv);
    // A type 2 block must begin 00 02.
    if (rawLen < 2 || raw.b[0] != 0x00 || raw.b[1] != 0x02) {
        SKF_MODLOG(LOG_ERROR, "SKFEX_RSADecrypt err");
        return SAR_RSADECERR;
    }
    // At least eight padding bytes before the separator.
    std::size_t off = 0, len = 0;
    // Pkcs1Type2Unpad gives the message's offset and length; the rawLen bound keeps it inside the
    // block. Example: a 256-byte block of 00 02, 237 padding bytes and 00 gives off = 240 and len
    // = 16.
    if (rawLen > sizeof(raw.b) || !skf::Pkcs1Type2Unpad(raw.b, rawLen, &off, &len)) {
        SKF_MODLOG(LOG_ERROR, "padding err");
        return SAR_RSADECERR;
    }
    // The length is stored before the size check, so a short buffer learns the size it needs. That
    // check comes before the null-pbOut test, so a length query whose *pulOutLen is below the
    // message length also gets SAR_BUFFER_TOO_SMALL.
    const ULONG room = *pulOutLen;
    *pulOutLen = ULONG(len);
    if (len > room) {
        SKF_MODLOG(LOG_ERROR, "not enough buffer");
        return SAR_BUFFER_TOO_SMALL;
    }
    if (pbOut == nullptr) {
        SKF_MODLOG(LOG_DEBUG, "%s end length...", __func__);
        return SAR_OK;
    }
    std::memcpy(pbOut, raw.b + off, len);
    SKF_MODLOG_SECRET("pbOut", pbOut, len);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Signs the caller's raw message with DF_SignData_ECC, passing the display flag and hash algorithm
// through. Only the message length is logged, while the signature blob is logged whole.
ULONG iSKF_ECCSignRawData(HCONTAINER hContainer, ULONG ulDisplayFlag, ULONG ulHashAlgId,
                          BYTE* pbRawData, ULONG ulRawDataLen, ECCSIGNATUREBLOB* pSignature) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbRawData);
    SKF_CHECK_ARG(ulRawDataLen);
    SKF_CHECK_ARG(pSignature);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulDisplayFlag:[%d], ulHashAlgId:[%#x]", hContainer,
               ulDisplayFlag, ulHashAlgId);
    SKF_MODLOG(LOG_DEBUG, "ulRawDataLen:[%d]",
               static_cast<int>(ulRawDataLen));  // the message itself stays out
    ULONG rv =
        skf::DF_SignData_ECC(con, ulDisplayFlag, ulHashAlgId, pbRawData, ulRawDataLen, pSignature);
    if (rv != SAR_OK) return SKF_FAILED("DF_SignData_ECC ERR", rv);
    SKF_MODLOG_HEX("pSignature", pSignature, sizeof(*pSignature));
    SKF_MODLOG_END();
    return SAR_OK;
}

// RSA counterpart of the ECC signing above. *pulSignLen carries the buffer size in and the
// signature length out, and the signature is logged only when a buffer was given.
ULONG iSKF_RSASignRawData(HCONTAINER hContainer, ULONG ulDisplayFlag, ULONG ulHashAlgId,
                          BYTE* pbRawData, ULONG ulRawDataLen, BYTE* pbSignature,
                          ULONG* pulSignLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbRawData);
    SKF_CHECK_ARG(ulRawDataLen);
    SKF_CHECK_ARG(pulSignLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG,
               "hContainer:[%p], ulDisplayFlag:[%d], ulHashAlgId:[%#x], *pulSignLen:[%d]",
               hContainer, ulDisplayFlag, ulHashAlgId, *pulSignLen);
    SKF_MODLOG(LOG_DEBUG, "ulRawDataLen:[%d]",
               static_cast<int>(ulRawDataLen));  // the message itself stays out
    ULONG rv = skf::DF_SignData_RSA(con, ulDisplayFlag, ulHashAlgId, pbRawData, ulRawDataLen,
                                    pbSignature, pulSignLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_SignData_RSA ERR", rv);
    if (pbSignature != nullptr) SKF_MODLOG_HEX("pbSignature", pbSignature, *pulSignLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// The handle is checked first. keyUse lives in this frame, so the hold on the key lasts until
// DF_ECCExportSessionKeyByHandle returns.
ULONG iSKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB* pPubKey,
                                       ECCCIPHERBLOB* pData) {
    skf::HandleUse keyUse;
    KeyCtx* key = SessionKey(__func__, hSessionKey, __LINE__, keyUse);
    if (key == nullptr) return SAR_INVALIDHANDLEERR;
    SKF_CHECK_ARG(pPubKey);
    SKF_CHECK_ARG(pData);
    SKF_MODLOG_START();
    SKF_MODLOG_HEX("pPubKey", pPubKey, sizeof(*pPubKey));
    ULONG rv = skf::DF_ECCExportSessionKeyByHandle(key, pPubKey, pData);
    if (rv != SAR_OK) return SKF_FAILED("DF_ECCExportSessionKey ERR", rv);
    SKF_MODLOG_HEX("pData", pData, sizeof(ECCCIPHERBLOB));
    SKF_MODLOG_END();
    return SAR_OK;
}

// The public key is checked before the session handle, and a null pointer there is reported with
// SAR_INVALIDHANDLEERR. A null pbData is passed on to DF_RSAExportSessionKeyByHandle, and pbData
// is logged only when it was given.
ULONG iSKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                       ULONG* pulDataLen) {
    SKF_MODLOG_START();
    if (pPubKey == nullptr)
        return skf::NullPointer(__func__, "pPubKey", __LINE__, SAR_INVALIDHANDLEERR);
    skf::HandleUse keyUse;
    KeyCtx* key = SessionKey(__func__, hSessionKey, __LINE__, keyUse);
    if (key == nullptr) return SAR_INVALIDHANDLEERR;
    SKF_CHECK_ARG(pulDataLen);
    SKF_MODLOG_HEX("Modulus", pPubKey->Modulus, sizeof(pPubKey->Modulus));
    SKF_MODLOG(LOG_DEBUG, "*pulDataLen:[%d]", *pulDataLen);
    ULONG rv = skf::DF_RSAExportSessionKeyByHandle(key, pPubKey, pbData, pulDataLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_RSAExportSessionKeyByHandle ERR", rv);
    if (pbData != nullptr) SKF_MODLOG_HEX("pbData", pbData, *pulDataLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Only sets bImportSign on the container context, and this function never clears it.
ULONG iSKF_ImportSignKeyPairOn(HCONTAINER hContainer) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p]", hContainer);
    con->bImportSign = 1;
    return SAR_OK;
}

// The device handle is validated and logged but never passed on. The key pair is generated in
// software by DF_GenExtECCKey and written only to the caller's blobs.
ULONG iSKF_GenExtECCKey(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pPub, ECCPRIVATEKEYBLOB* pPri) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pPub);
    SKF_CHECK_ARG(pPri);
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p]", hDev);
    ULONG rv = skf::DF_GenExtECCKey(pPub, pPri);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenExtECCKey err", rv);
    return SAR_OK;
}
