// The device layer of the cipher family: session keys, block encryption and
// decryption on the token (SM1, SSF33, SM4) or in the library (DES, triple
// DES, AES), hash contexts and SM2 key agreement. The functions return SAR
// codes; the validation functions of the family have checked handles and
// arguments before they call them.
#pragma once

#include <cstdint>

#include "cipher/records.h"
#include "skf_api.h"

struct ConCtx;

namespace skf {

// --- Algorithms ---------------------------------------------------------------

// Key bytes a session key of this identifier takes (8, 16, 24 or 32) and its
// block size (8 or 16). Identifiers no cipher knows take 16 and 16.
ULONG SymmKeyLen(ULONG algId);
ULONG SymmBlockSize(ULONG algId);

// True for the identifiers that run on the token (SM1, SSF33, SM4).
bool IsTokenCipher(ULONG algId);

// The token's mode code for an identifier, or -1 when it has none
// (decryption of a token MAC identifier included).
int TokenModeCode(ULONG algId, bool newCos, CipherDir dir);

// Compares the token's version word with 03 00 00 20: 1 when it is greater
// (the newer chip operating system), else 0.
ULONG CosVersionIsNewer(const BYTE version[4]);

// 1 newer operating system, 0 older, else the device library's code.
ULONG IsNewCos(DevCtx* dev);

// --- Session keys -------------------------------------------------------------

// A new KeyCtx from a key value in the clear (SymmKeyLen(ulAlgID) bytes are
// read). The record is not yet a live handle: the caller hands it out.
ULONG DF_SetSymmKey(DevCtx* dev, const BYTE* pbKey, ULONG ulAlgID, KeyCtx** phKey);
// Enters a new key as a live handle under the device it belongs to (closed
// with it at disconnect) and gives it to the caller; frees it when the
// table cannot take it (SAR_MEMORYERR, or SAR_INVALIDHANDLEERR when the
// device was disconnected meanwhile). The last step of a call: from then
// on the record may go with its device at any time, so the caller reads
// nothing of it any more.
ULONG HandOutKey(KeyCtx* key, HANDLE* phKey);
// A key wrapped under the container's exchange key, unwrapped on the token.
ULONG DF_ImportSessionKey(ConCtx* con, ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                          KeyCtx** phKey);
// A key of token random bytes.
ULONG DF_GenerateKey(ConCtx* con, ULONG ulAlgId, KeyCtx** phSessionKey);

// --- Block encryption and decryption ---------------------------------------------

ULONG DF_EncryptInit(KeyCtx* key, const BLOCKCIPHERPARAM* param);
ULONG DF_Encrypt(KeyCtx* key, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                 ULONG* pulEncryptedLen);
ULONG DF_EncryptUpdate(KeyCtx* key, const BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                       ULONG* pulEncryptedLen);
ULONG DF_EncryptFinal(KeyCtx* key, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen);

ULONG DF_DecryptInit(KeyCtx* key, const BLOCKCIPHERPARAM* param);
ULONG DF_Decrypt(KeyCtx* key, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                 ULONG* pulDataLen);
ULONG DF_DecryptUpdate(KeyCtx* key, const BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                       ULONG* pulDataLen);
ULONG DF_DecryptFinal(KeyCtx* key, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen);

// Copies the software cipher set-up of src into dst (a MAC's own copy);
// SAR_OK or SAR_MEMORYERR.
ULONG CopySoftCipher(const KeyCtx* src, KeyCtx* dst);

// --- Hash contexts ------------------------------------------------------------------

// Digest length of a hash identifier, 0 for an unknown one.
ULONG DigestLen(ULONG algId);
// A new HashCtx (not yet a live handle), for SM3 with the Z value of the
// public key and user ID when ulIDLen is not 0.
ULONG DF_HashInit_SM3(DevCtx* dev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey,
                      const BYTE* pucID, ULONG ulIDLen, HashCtx** phHash);
void HashUpdate(HashCtx* hash, const BYTE* data, ULONG len);
void HashFinal(HashCtx* hash, BYTE* out);

// --- SM2 key agreement ----------------------------------------------------------------

ULONG DF_GenerateAgreementDataWithECC(ConCtx* con, ULONG ulAlgId,
                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                      ULONG ulIDLen, AgreementCtx** phAgreementHandle);
ULONG DF_GenerateAgreementDataAndKeyWithECC(ConCtx* con, ULONG ulAlgId,
                                            const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                            const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                            ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                            ULONG ulIDLen, const BYTE* pbSponsorID,
                                            ULONG ulSponsorIDLen, KeyCtx** phKeyHandle);
ULONG DF_GenerateKeyWithECC(AgreementCtx* agr, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                            const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                            ULONG ulIDLen, KeyCtx** phKeyHandle);

// --- The token --------------------------------------------------------------------------

// One command through the device library's SendAPDUCmd on a live device
// handle's token (SAR_FAIL when the handle is gone). Returns the device
// library's code; on success *dataLen holds the length of the answer's data,
// which start at answer + 2.
ULONG CipherApdu(DevCtx* dev, const BYTE* apdu, ULONG apduLen, BYTE* answer, ULONG answerSize,
                 ULONG* dataLen);

}  // namespace skf
