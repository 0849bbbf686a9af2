// Placeholders of the keys family until its functions land: after the
// handle check each answers SAR_NOTSUPPORTYETERR. Replace this file with the
// family's own files (the library builds every .cpp of this folder).
#include "keys/keys_api.h"
#include "core/frame.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Only the container handle is examined; the bit length is not range-checked and the public-key
// blob is neither read nor written, so it keeps whatever the caller put there.
ULONG iSKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob) {
    // kTagCon is the tag NewConCtx gives every container context it makes, so only a handle
    // obtained from a container open or creation matches this check.
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// Neither the wrapped key nor the encrypted key pair is touched, and the symmetric algorithm id is
// not compared with anything.
ULONG iSKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen, BYTE *pbEncryptedData, ULONG ulEncryptedDataLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// Neither pulSignLen nor pbSignature is written, so a length query made with a null signature
// buffer gets only the status back and no length.
ULONG iSKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG *pulSignLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// Verification takes a device handle, tagged kTagDev, not a container one; the public key arrives
// as a blob argument rather than from a container.
ULONG iSKF_RSAVerify(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature, ULONG ulSignLen) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

// Nothing is stored through phSessionKey, so no session key handle exists after this call.
ULONG iSKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen, HANDLE *phSessionKey) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ImportECCKeyPair(HCONTAINER hContainer, ENVELOPEDKEYBLOB *pEnvelopedKeyBlob) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ECCExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pData, HANDLE *phSessionKey) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// Encryption with an outside public key also checks only the device tag; the ciphertext blob is
// left as the caller passed it.
ULONG iSKF_ExtECCEncrypt(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbPlainText, ULONG ulPlainTextLen, ECCCIPHERBLOB *pCipherText) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

// pulBlobLen is not written, so a size query with a null pbBlob receives no length, only the
// status.
ULONG iSKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_RSADecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_PrvKeyDecrypt(HCONTAINER hContainer, DWORD dwKeySpec, ECCCIPHERBLOB *pCipherText, BYTE *pbData, ULONG *pulDataLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// Key generation outside a container is tied to the device handle alone; the private-key blob is
// not filled.
ULONG iSKF_GenExtRSAKey(DEVHANDLE hDev, ULONG ulBitsLen, RSAPRIVATEKEYBLOB *pBlob) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ExtECCVerify(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pECCPubKeyBlob, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ExtECCDecrypt(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ExtECCSign(DEVHANDLE hDev, ECCPRIVATEKEYBLOB *pECCPriKeyBlob, BYTE *pbData, ULONG ulDataLen, ECCSIGNATUREBLOB *pSignature) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

// Unlike iSKFEX_ECCDecrypt and iSKF_PrvKeyDecrypt this form takes no key-spec argument; all three
// check only the container tag.
ULONG iSKF_ECCDecrypt(HCONTAINER hContainer, ECCCIPHERBLOB *pCipherText, BYTE *pbPlainText, ULONG *pulPlainTextLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ExtRSAPubKeyOperation(DEVHANDLE hDev, RSAPUBLICKEYBLOB *pRSAPubKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ExtRSAPriKeyOperation(DEVHANDLE hDev, RSAPRIVATEKEYBLOB *pRSAPriKeyBlob, BYTE *pbInput, ULONG ulInputLen, BYTE *pbOutput, ULONG *pulOutputLen) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKFEX_RSADecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen, ULONG ulUsage) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKFEX_ECCDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, ECCCIPHERBLOB *pCipherText, BYTE *pbData, ULONG *pdwDataLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_RSAPrvKeyDecrypt(HCONTAINER hContainer, BYTE *pCipherData, ULONG ulCipherDataLen, BYTE *pbData, ULONG *pbDataLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// The two ByHandle exports check hSessionKey against kTagKey; they are the only functions here
// that require a session-key handle rather than a container or device one.
ULONG iSKF_ECCExportSessionKeyByHandle(HANDLE hSessionKey, ECCPUBLICKEYBLOB *pPubKey, ECCCIPHERBLOB *pData) {
    SKF_REQUIRE_HANDLE(hSessionKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_RSAExportSessionKeyByHandle(HANDLE hSessionKey, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData, ULONG *pulDataLen) {
    SKF_REQUIRE_HANDLE(hSessionKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_AsyPrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, BYTE *pCipherText, ULONG ulCipherTextLen, BYTE *pbData, ULONG *pulDataLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// The display flag, hash algorithm id and raw data are ignored, and no signature blob is filled.
ULONG iSKF_ECCSignRawData(HCONTAINER hContainer, ULONG ulDisplayFlag, ULONG ulHashAlgId, BYTE *pbRawData, ULONG ulRawDataLen, ECCSIGNATUREBLOB *pSignature) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_RSASignRawData(HCONTAINER hContainer, ULONG ulDisplayFlag, ULONG ulHashAlgId, BYTE *pbRawData, ULONG ulRawDataLen, BYTE *pbSignature, ULONG *pulSignLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// Only the container handle is taken; no container state such as bImportSign is changed.
ULONG iSKF_ImportSignKeyPairOn(HCONTAINER hContainer) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// Neither pPub nor pPri is written; the device handle is the only argument examined.
ULONG iSKF_GenExtECCKey(DEVHANDLE hDev, ECCPUBLICKEYBLOB *pPub, ECCPRIVATEKEYBLOB *pPri) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}
