// The validation functions of the asymmetric exports: handle, required
// arguments, the argument lines, one device-layer call, its result unchanged.
#include <cstring>

#include "common/crypto/soft_error.h"
#include "keys/container_keys.h"
#include "keys/soft_ops.h"

namespace {}  // namespace

// The device handle is only validated; dev is not used again. The generated blob holds private
// material, so it is logged through the secret logger.
ULONG iSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pBlob);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p], ulBitsLen:[%d]", hDev, ulBitsLen);
    ULONG rv = skf::DF_GenExtRSAKey(ulBitsLen, pBlob);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenExtRSAKey err", rv);
    SKF_MODLOG_SECRET("pBlob", pBlob, sizeof(*pBlob));
    SKF_MODLOG_END();
    return SAR_OK;
}

// Validates the handle and pBlob, then generates through DF_GenRSAKey. On success it logs the
// container record's signKeyLen and the returned public blob.
ULONG iSKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pBlob);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulBitsLen:[%#x]", hContainer, ulBitsLen);
    ULONG rv = skf::DF_GenRSAKey(con, ulBitsLen, pBlob);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenRSAKey err", rv);
    SKF_MODLOG(LOG_DEBUG, "SignKeyLen[%d]", skf::ConRecord(con)->signKeyLen);
    SKF_MODLOG_HEX("pBlob", pBlob, sizeof(*pBlob));
    SKF_MODLOG_END();
    return SAR_OK;
}

// All four import arguments must be non-null and nonzero. These are the only checks made here
// before the device layer.
ULONG iSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE* pbWrappedKey,
                            ULONG ulWrappedKeyLen, BYTE* pbEncryptedData,
                            ULONG ulEncryptedDataLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbWrappedKey);
    SKF_CHECK_ARG(ulWrappedKeyLen);
    SKF_CHECK_ARG(pbEncryptedData);
    SKF_CHECK_ARG(ulEncryptedDataLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulSymAlgId:[%#x], wrapped[%d], encrypted[%d]",
               hContainer, ulSymAlgId, ulWrappedKeyLen, ulEncryptedDataLen);
    ULONG rv = skf::DF_ImportRSAKeyPair(con, ulSymAlgId, pbWrappedKey, ulWrappedKeyLen,
                                        pbEncryptedData, ulEncryptedDataLen);
    // Both fields are reset before rv is tested, so a failed import cannot leave the switch set
    // for the next import.
    con->bImportSign = 0;  // the switch chooses the target of one import only
    con->wrapKeyLen = 0;
    if (rv != SAR_OK) return SKF_FAILED("DF_ImportRSAKeyPair err", rv);
    // The input buffers are passed to InputTaken only after a successful import.
    skf::shell::InputTaken(pbWrappedKey, ulWrappedKeyLen);
    skf::shell::InputTaken(pbEncryptedData, ulEncryptedDataLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// pbSignature is not checked, because null passes through as a length query. pulSignLen is
// dereferenced in the log line, so it must be checked first.
ULONG iSKF_RSASignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen, BYTE* pbSignature,
                       ULONG* pulSignLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pulSignLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], *pulSignLen:[%d], ulDataLen:[%d]", hContainer,
               *pulSignLen, static_cast<int>(ulDataLen));
    // Display flag and hash id are both 0, so the device layer enforces the k − 11 data limit and
    // signs pbData as given.
    ULONG rv = skf::DF_SignData_RSA(con, 0, 0, pbData, ulDataLen, pbSignature, pulSignLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_SignData_RSA ERR", rv);
    // On a length query no signature exists, so nothing is logged beyond the entry line.
    if (pbSignature != nullptr) SKF_MODLOG_INPUT("pbData", pbData, ulDataLen);
    if (pbSignature != nullptr) SKF_MODLOG_HEX("pbSignature", pbSignature, *pulSignLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// All five arguments must be non-null or nonzero. The verification itself needs no container or
// login.
ULONG iSKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, BYTE* pbSignature, ULONG ulSignLen) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pRSAPubKeyBlob);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pbSignature);
    SKF_CHECK_ARG(ulSignLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "ulDataLen:[%d], ulSignLen:[%d]", static_cast<int>(ulDataLen),
               static_cast<int>(ulSignLen));
    ULONG rv = skf::DF_Verify_RSA(pRSAPubKeyBlob, pbData, ulDataLen, pbSignature, ulSignLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_Verify_RSA ERR", rv);
    SKF_MODLOG_INPUT("pbData", pbData, ulDataLen);
    SKF_MODLOG_INPUT("pbSignature", pbSignature, ulSignLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// pbData is deliberately left unchecked, because null means only the output length is wanted.
ULONG iSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB* pPubKey,
                               BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pPubKey);
    SKF_CHECK_ARG(pulDataLen);
    SKF_CHECK_ARG(phSessionKey);
    SKF_MODLOG_START();
    // pPubKey is dereferenced for AlgID here, which is why it is checked above.
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulAlgId:[%#x], AlgID:[%#x], *pulDataLen:[%d]",
               hContainer, ulAlgId, pPubKey->AlgID, *pulDataLen);
    SKF_MODLOG_HEX("Modulus", pPubKey->Modulus, sizeof(pPubKey->Modulus));
    ULONG rv =
        skf::DF_RSAExportNewSessionKey(con, ulAlgId, pPubKey, pbData, pulDataLen, phSessionKey);
    if (rv != SAR_OK) return SKF_FAILED("DF_RSAExportSessionKey ERR", rv);
    if (pbData != nullptr) SKF_MODLOG_HEX("pbData", pbData, *pulDataLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Only the device handle is validated. The handle is not otherwise used, and the operation runs on
// the blob's key.
ULONG iSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB* pRSAPubKeyBlob, BYTE* pbInput,
                                 ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    if (pRSAPubKeyBlob == nullptr)
        return skf::NullPointer(__func__, "pRSAPubKeyBlob", __LINE__, SAR_INVALIDHANDLEERR);
    if (pbInput == nullptr)
        return skf::NullPointer(__func__, "pbInput", __LINE__, SAR_INVALIDHANDLEERR);
    SKF_CHECK_ARG(ulInputLen);
    SKF_CHECK_ARG(pulOutputLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "ulInputLen:[%d], *pulOutputLen:[%d]", ulInputLen, *pulOutputLen);
    ULONG rv =
        skf::DF_ExtRSAPubKeyOperation(pRSAPubKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_ExtRSAPubKeyOperation ERR", rv);
    // InputTaken runs only when real output was produced, not on a length query with null
    // pbOutput.
    if (pbOutput != nullptr) skf::shell::InputTaken(pbInput, ulInputLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Same argument rules as the public-key operation, with the private-key blob in place of the
// public one.
ULONG iSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB* pRSAPriKeyBlob, BYTE* pbInput,
                                 ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    if (pRSAPriKeyBlob == nullptr)
        return skf::NullPointer(__func__, "pRSAPriKeyBlob", __LINE__, SAR_INVALIDHANDLEERR);
    if (pbInput == nullptr)
        return skf::NullPointer(__func__, "pbInput", __LINE__, SAR_INVALIDHANDLEERR);
    SKF_CHECK_ARG(ulInputLen);
    SKF_CHECK_ARG(pulOutputLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "ulInputLen:[%d], *pulOutputLen:[%d]", ulInputLen, *pulOutputLen);
    ULONG rv =
        skf::DF_ExtRSAPriKeyOperation(pRSAPriKeyBlob, pbInput, ulInputLen, pbOutput, pulOutputLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_ExtRSAPriKeyOperation ERR", rv);
    if (pbOutput != nullptr) skf::shell::InputTaken(pbInput, ulInputLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Container handle and pBlob are checked before the algorithm id is mapped.
ULONG iSKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pBlob);
    ULONG target;
    if (ulAlgId == SGD_SM2 || ulAlgId == SGD_SM2_1) {
        target = SGD_SM2_1;
    } else if (ulAlgId == SGD_SM2_3) {
        target = SGD_SM2_3;
    } else {
        // An unsupported id is rejected before SKF_MODLOG_START, so the entry line is never logged
        // for it.
        SKF_MODLOG(LOG_ERROR, "not support alg [%#x]", ulAlgId);
        return SAR_INVALIDPARAMERR;
    }
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulAlgId:[%#x]", hContainer, ulAlgId);
    // The mapped id is passed on, not the caller's. A caller's SGD_SM2 therefore reaches the
    // device layer as SGD_SM2_1.
    ULONG rv = skf::DF_GenKeyPair_ECC(con, target, pBlob);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenKeyPair_ECC ERR", rv);
    SKF_MODLOG(LOG_DEBUG, "SignKeyLen[%d]", skf::ConRecord(con)->signKeyLen);
    SKF_MODLOG_HEX("pBlob", pBlob, sizeof(*pBlob));
    SKF_MODLOG_END();
    return SAR_OK;
}

// Only pEnvelopedKeyBlob is checked, and its ulSymmAlgID is read for the log.
ULONG iSKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB* pEnvelopedKeyBlob) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pEnvelopedKeyBlob);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulSymmAlgID:[%#x]", hContainer,
               pEnvelopedKeyBlob->ulSymmAlgID);
    ULONG rv = skf::DF_ImportECCKeyPair(con, pEnvelopedKeyBlob);
    // The container's import switch and wrap length are cleared whatever the import returned.
    con->bImportSign = 0;  // the switch chooses the target of one import only
    con->wrapKeyLen = 0;
    if (rv != SAR_OK) return SKF_FAILED("DF_ImportECCKeyPair ERR", rv);
    // Only the cipher part of the envelope is passed to InputTaken, using its own CipherLen.
    skf::shell::InputTaken(pEnvelopedKeyBlob->ECCCipherBlob.Cipher,
                           pEnvelopedKeyBlob->ECCCipherBlob.CipherLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ECCSignData(HCONTAINER hContainer, BYTE* pbData, ULONG ulDataLen,
                       ECCSIGNATUREBLOB* pSignature) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pSignature);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulDataLen:[%d]", hContainer,
               static_cast<int>(ulDataLen));
    // Display flag 0 means DF_SignData_ECC accepts only a 32-byte input.
    ULONG rv = skf::DF_SignData_ECC(con, 0, 0, pbData, ulDataLen, pSignature);
    if (rv != SAR_OK) return SKF_FAILED("DF_SignData_ECC ERR", rv);
    SKF_MODLOG_INPUT("pbData", pbData, ulDataLen);
    SKF_MODLOG_HEX("pSignature", pSignature, sizeof(*pSignature));
    SKF_MODLOG_END();
    return SAR_OK;
}

// Logs the signature before verifying it; pbData is logged only after a successful verification.
ULONG iSKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                     ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pECCPubKeyBlob);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pSignature);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "ulDataLen:[%d]", static_cast<int>(ulDataLen));
    SKF_MODLOG_HEX("pSignature", pSignature, sizeof(*pSignature));
    ULONG rv = skf::DF_Verify_ECC(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
    if (rv != SAR_OK) return SKF_FAILED("DF_Verify_ECC ERR", rv);
    SKF_MODLOG_INPUT("pbData", pbData, ulDataLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// All three out and in pointers are required; ulAlgId is checked only through SymmKeyLen in the
// device layer.
ULONG iSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB* pPubKey,
                               ECCCIPHERBLOB* pData, HANDLE* phSessionKey) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pPubKey);
    SKF_CHECK_ARG(pData);
    SKF_CHECK_ARG(phSessionKey);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulAlgId:[%#x]", hContainer, ulAlgId);
    ULONG rv = skf::DF_ECCExportSessionKey(con, ulAlgId, pPubKey, pData, phSessionKey);
    if (rv != SAR_OK) return SKF_FAILED("DF_ECCExportSessionKey ERR", rv);
    // Logs the blob's fixed size less one byte, plus CipherLen. A CipherLen of 16 logs
    // sizeof(ECCCIPHERBLOB) + 15 bytes.
    SKF_MODLOG_HEX("pData", pData, sizeof(ECCCIPHERBLOB) - 1 + pData->CipherLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbPlainText,
                         ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipherText) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pECCPubKeyBlob);
    SKF_CHECK_ARG(pbPlainText);
    SKF_CHECK_ARG(ulPlainTextLen);
    SKF_CHECK_ARG(pCipherText);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "ulPlainTextLen:[%d]", ulPlainTextLen);
    // The scratch area is zeroed, used by the software SM2 encryption, and wiped before the result
    // is tested.
    BYTE work[skf::kEccWorkRoom] = {};
    ULONG rv =
        skf::DF_ExtECCEncrypt(pECCPubKeyBlob, pbPlainText, ulPlainTextLen, pCipherText, work);
    soft_wipe(work, sizeof(work));
    if (rv != SAR_OK) return SKF_FAILED("DF_ExtECCEncrypt ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}

// pbPlainText is not checked here and is passed to the device layer as given.
ULONG iSKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob,
                         ECCCIPHERBLOB* pCipherText, BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pECCPriKeyBlob);
    SKF_CHECK_ARG(pCipherText);
    SKF_CHECK_ARG(pulPlainTextLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "*pulPlainTextLen:[%d]", *pulPlainTextLen);
    ULONG rv = skf::DF_ExtECCDecrypt(pECCPriKeyBlob, pCipherText, pbPlainText, pulPlainTextLen);
    if (rv != SAR_OK) return SKF_FAILED("SKF_ExtECCDecrypt ERR", rv);
    // The recovered plaintext is logged only through the secret logger.
    SKF_MODLOG_SECRET("pbPlainText", pbPlainText, *pulPlainTextLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB* pECCPriKeyBlob, BYTE* pbData,
                      ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pECCPriKeyBlob);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pSignature);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "ulDataLen:[%d]", static_cast<int>(ulDataLen));
    ULONG rv = skf::DF_ExtECCSign(pECCPriKeyBlob, pbData, ulDataLen, pSignature);
    if (rv != SAR_OK) return SKF_FAILED("DF_ExtECCSign ERR", rv);
    SKF_MODLOG_INPUT("pbData", pbData, ulDataLen);
    SKF_MODLOG_HEX("pSignature", pSignature, sizeof(*pSignature));
    SKF_MODLOG_END();
    return SAR_OK;
}

// No argument values are logged. Only a successful verification passes the data to InputTaken.
ULONG iSKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB* pECCPubKeyBlob, BYTE* pbData,
                        ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pECCPubKeyBlob);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pSignature);
    SKF_MODLOG_START();
    ULONG rv = skf::DF_ExtECCVerify(pECCPubKeyBlob, pbData, ulDataLen, pSignature);
    if (rv != SAR_OK) return SKF_FAILED("DF_ExtECCVerify ERR", rv);
    skf::shell::InputTaken(pbData, ulDataLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

// Only pulBlobLen is checked, and pbBlob goes to the device layer unchecked.
ULONG iSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pulBlobLen);
    SKF_MODLOG_START();
    const UkContainerRecord* rec = skf::ConRecord(con);
    // The container's key type is checked here, before the device layer. A container without an
    // RSA or SM2 pair stops with SAR_KEYINFOTYPEERR.
    if (rec->algType != kUkAlgRsa && rec->algType != kUkAlgSm2) {
        SKF_MODLOG(LOG_ERROR, "The Container not has PubKey [%#x]", rec->algType);
        return SAR_KEYINFOTYPEERR;
    }
    ULONG rv = skf::DF_ExportPubKey(con, bSignFlag, pbBlob, pulBlobLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_ExportPubKey ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}
