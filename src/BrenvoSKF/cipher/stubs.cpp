// Placeholders of the cipher family until its functions land: after the
// handle check each answers SAR_NOTSUPPORTYETERR. Replace this file with the
// family's own files (the library builds every .cpp of this folder).
#include "cipher/cipher_api.h"
#include "core/frame.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// Each entry point below follows the same two steps: SKF_REQUIRE_HANDLE checks its handle argument
// against the one tag named, and only a call that gets past that check reaches the
// SAR_NOTSUPPORTYETERR answer. No other argument is read.
ULONG iSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phAgreementHandle) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// Only hContainer is checked here; the sponsor's and the responder's key blobs and IDs are not
// looked at.
ULONG iSKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pSponsorECCPubKeyBlob, ECCPUBLICKEYBLOB *pSponsorTempECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, BYTE *pbSponsorID, ULONG ulSponsorIDLen, HANDLE *phKeyHandle) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// This is checked against kTagAgreement rather than a container tag, since its first argument is
// an agreement handle.
ULONG iSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB *pECCPubKeyBlob, ECCPUBLICKEYBLOB *pTempECCPubKeyBlob, BYTE *pbID, ULONG ulIDLen, HANDLE *phKeyHandle) {
    SKF_REQUIRE_HANDLE(hAgreementHandle, skf::kTagAgreement);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen, HANDLE *phKey) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// The encrypt and decrypt calls all take a key handle (kTagKey), one of the four kinds that
// CloseHandle below accepts.
ULONG iSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

// A hash starts from a device handle, while the Digest calls below take the hash handle
// (kTagHash).
ULONG iSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, BYTE *pucID, ULONG ulIDLen, HANDLE *phHash) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen) {
    SKF_REQUIRE_HANDLE(hHash, skf::kTagHash);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen) {
    SKF_REQUIRE_HANDLE(hHash, skf::kTagHash);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen) {
    SKF_REQUIRE_HANDLE(hHash, skf::kTagHash);
    return SAR_NOTSUPPORTYETERR;
}

// MacInit takes a key handle, while Mac, MacUpdate and MacFinal take the MAC handle, tag kTagMac.
ULONG iSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM *pMacParam, HANDLE *phMac) {
    SKF_REQUIRE_HANDLE(hKey, skf::kTagKey);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_Mac(HANDLE hMac, BYTE *pbData, ULONG ulDataLen, BYTE *pbMacData, ULONG *pulMacLen) {
    SKF_REQUIRE_HANDLE(hMac, skf::kTagMac);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_MacUpdate(HANDLE hMac, BYTE *pbData, ULONG ulDataLen) {
    SKF_REQUIRE_HANDLE(hMac, skf::kTagMac);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_MacFinal(HANDLE hMac, BYTE *pbMacData, ULONG *pulMacDataLen) {
    SKF_REQUIRE_HANDLE(hMac, skf::kTagMac);
    return SAR_NOTSUPPORTYETERR;
}

// CloseHandle checks by kind instead of by one tag. LiveHandleKind gives the tag of hHandle, and
// only a key, hash, MAC or agreement handle passes. A device, application or container handle, or
// any other value, goes to HandleInvalid with this function's name and line.
ULONG iSKF_CloseHandle(HANDLE hHandle) {
    uint32_t kind = skf::LiveHandleKind(hHandle);
    if (kind != skf::kTagKey && kind != skf::kTagHash && kind != skf::kTagMac && kind != skf::kTagAgreement)
        return skf::HandleInvalid(__func__, __LINE__);
    return SAR_NOTSUPPORTYETERR;
}

// SetSymmKey is checked against a device handle, and GenerateKey below against a container.
ULONG iSKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE *phSessionKey) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// This is checked against an application handle, not a device or container.
ULONG iSKF_P11UseObjIDOn(HAPPLICATION hApplication) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_GetUKeyInfo(DEVHANDLE hDev, UKeyInfo *pUKeyInfo) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}
