// The SKF cipher functions: session keys set in the clear or imported under
// a container key, and encryption and decryption, one call or streamed.
// Plain text and keys never reach the log: their lengths do.
#include <cstring>

#include "cipher/cipher_api.h"
#include "cipher/devfunc_cipher.h"
#include "core/frame.h"

namespace {

// An IV longer than the parameter block holds: no algorithm can use it.
bool IvTooLong(const char* function, const BLOCKCIPHERPARAM& p) {
    // Only a length strictly above MAX_IV_LEN fails: IVLen equal to MAX_IV_LEN passes, while
    // MAX_IV_LEN + 1 is logged through SKF_AGENT and the caller returns SAR_INVALIDPARAMERR. An
    // IVLen of zero passes too.
    if (p.IVLen <= MAX_IV_LEN) return false;
    SKF_AGENT(LOG_ERROR, "[%s] IVLen[%u] Invalid[%#x]", function, static_cast<unsigned>(p.IVLen),
              SAR_INVALIDPARAMERR);
    return true;
}

// Debug dump of a parameter block: FeedBitLen and PaddingType go out as ints, and the IV goes out
// as hex under the label the caller passes in what.
void LogParam(const char* what, const BLOCKCIPHERPARAM& p) {
    SKF_MODLOG(LOG_DEBUG, "FeedBitLen[%d], PaddingType[%d]", static_cast<int>(p.FeedBitLen),
               static_cast<int>(p.PaddingType));
    // The dump length is clamped to MAX_IV_LEN, so the hex dump reads no more than MAX_IV_LEN
    // bytes of p.IV even if IVLen is larger. An IVLen below the limit is dumped as is, and
    // MAX_IV_LEN + 4 dumps MAX_IV_LEN bytes.
    const ULONG ivLen = p.IVLen < MAX_IV_LEN ? p.IVLen : MAX_IV_LEN;
    SKF_MODLOG_HEX(what, p.IV, ivLen);
}

}  // namespace

// The handle check comes first, then the two pointers. The raw key bytes are never logged, only
// their address. DF_SetSymmKey builds the KeyCtx and HandOutKey turns it into the caller's handle,
// so *phKey is touched only after the device call succeeds.
ULONG iSKF_SetSymmKey(DEVHANDLE hDev, BYTE* pbKey, ULONG ulAlgID, HANDLE* phKey) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pbKey);
    SKF_CHECK_ARG(phKey);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p], pbKey:[%p], ulAlgID[%#x]", hDev, static_cast<void*>(pbKey),
               ulAlgID);
    KeyCtx* key = nullptr;
    ULONG rv = skf::DF_SetSymmKey(dev, pbKey, ulAlgID, &key);
    if (rv != SAR_OK) return SKF_FAILED("DF_SetSymmKey ERR", rv);
    rv = skf::HandOutKey(key, phKey);
    // A HandOutKey failure is returned as is, without the SKF_FAILED wrapping used for the device
    // call.
    if (rv != SAR_OK) return rv;
    SKF_MODLOG(LOG_DEBUG, "phKey:[%p]", *phKey);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE* pbWrapedData,
                            ULONG ulWrapedLen, HANDLE* phKey) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbWrapedData);
    SKF_CHECK_ARG(ulWrapedLen);
    SKF_CHECK_ARG(phKey);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulAlgId:[%#x]", hContainer, ulAlgId);
    SKF_MODLOG(LOG_DEBUG, "ulWrapedLen:[%d]", static_cast<int>(ulWrapedLen));
    KeyCtx* key = nullptr;
    // The wrapped blob is handed to the device under the container's context. It is logged only
    // after the import succeeds, so a rejected blob leaves no dump.
    ULONG rv = skf::DF_ImportSessionKey(con, ulAlgId, pbWrapedData, ulWrapedLen, &key);
    if (rv != SAR_OK) return SKF_FAILED("DF_ImportSessionKey ERR", rv);
    SKF_MODLOG_INPUT("pbWrapedData", pbWrapedData, ulWrapedLen);
    rv = skf::HandOutKey(key, phKey);
    if (rv != SAR_OK) return rv;
    SKF_MODLOG(LOG_DEBUG, "phKey:[%p]", *phKey);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    // The IV check runs before SKF_MODLOG_START, so an oversized IV returns SAR_INVALIDPARAMERR
    // without the start and end log lines. LogParam after it only ever sees an accepted IVLen.
    if (IvTooLong(__func__, EncryptParam)) return SAR_INVALIDPARAMERR;
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hKey:[%p]", hKey);
    LogParam("EncryptParam.IV", EncryptParam);
    SKF_MODLOG(LOG_DEBUG, "EncKey->AlgID:[%#x]", key->AlgID);
    // DF_EncryptInit receives the address of a const local copy of the by-value parameter.
    const BLOCKCIPHERPARAM param = EncryptParam;
    const ULONG rv = skf::DF_EncryptInit(key, &param);
    if (rv != SAR_OK) return SKF_FAILED("DF_EncryptInit ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    if (IvTooLong(__func__, DecryptParam)) return SAR_INVALIDPARAMERR;
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hKey:[%p], FeedBitLen:[%d], PaddingType:[%d]", hKey,
               static_cast<int>(DecryptParam.FeedBitLen),
               static_cast<int>(DecryptParam.PaddingType));
    LogParam("DecryptParam.IV", DecryptParam);
    SKF_MODLOG(LOG_DEBUG, "DecKey->AlgID:[%#x]", key->AlgID);
    // As in iSKF_EncryptInit, DF_DecryptInit gets a pointer to a const local copy of the
    // parameter.
    const BLOCKCIPHERPARAM param = DecryptParam;
    const ULONG rv = skf::DF_DecryptInit(key, &param);
    if (rv != SAR_OK) return SKF_FAILED("DF_DecryptInit ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_Encrypt(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                   ULONG* pulEncryptedLen) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pulEncryptedLen);
    SKF_MODLOG_START();
    // *pulEncryptedLen is dereferenced for this debug line before DF_Encrypt runs, so it must
    // already hold the output buffer size. pbEncryptedData alone is left unchecked and may be
    // null.
    SKF_MODLOG(LOG_DEBUG, "hKey:[%p], *pulEncryptedLen:[%d], ulDataLen:[%d], AlgID:[%#x]", hKey,
               static_cast<int>(*pulEncryptedLen), static_cast<int>(ulDataLen), key->AlgID);
    const ULONG rv = skf::DF_Encrypt(key, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_Encrypt ERR", rv);
    // The hex dump uses the length DF_Encrypt wrote back, and is skipped when no output buffer was
    // given.
    if (pbEncryptedData) SKF_MODLOG_HEX("pbEncryptedData", pbEncryptedData, *pulEncryptedLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_EncryptUpdate(HANDLE hKey, BYTE* pbData, ULONG ulDataLen, BYTE* pbEncryptedData,
                         ULONG* pulEncryptedLen) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pulEncryptedLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hKey:[%p], *pulEncryptedLen:[%d], ulDataLen:[%d], AlgID:[%#x]", hKey,
               static_cast<int>(*pulEncryptedLen), static_cast<int>(ulDataLen), key->AlgID);
    // Same checks and logging as iSKF_Encrypt. The difference is the call into DF_EncryptUpdate on
    // the KeyCtx that iSKF_EncryptInit also passed to DF_EncryptInit.
    const ULONG rv =
        skf::DF_EncryptUpdate(key, pbData, ulDataLen, pbEncryptedData, pulEncryptedLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_EncryptUpdate ERR", rv);
    if (pbEncryptedData) SKF_MODLOG_HEX("pbEncryptedData", pbEncryptedData, *pulEncryptedLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_EncryptFinal(HANDLE hKey, BYTE* pbEncryptedData, ULONG* pulEncryptedDataLen) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    // The length pointer is checked by hand through skf::NullPointer, which gets the function
    // name, the argument name and the line. The output buffer may be null.
    if (pulEncryptedDataLen == nullptr)
        return skf::NullPointer(__func__, "ulEncryptedDataLen", __LINE__);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hKey:[%p]", hKey);
    const ULONG rv = skf::DF_EncryptFinal(key, pbEncryptedData, pulEncryptedDataLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_EncryptFinal ERR", rv);
    if (pbEncryptedData) SKF_MODLOG_HEX("pbEncryptedData", pbEncryptedData, *pulEncryptedDataLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_Decrypt(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                   ULONG* pulDataLen) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    SKF_CHECK_ARG(pbEncryptedData);
    SKF_CHECK_ARG(ulEncryptedLen);
    SKF_CHECK_ARG(pulDataLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hKey:[%p], *pulDataLen:[%d], AlgID:[%#x]", hKey,
               static_cast<int>(*pulDataLen), key->AlgID);
    SKF_MODLOG(LOG_DEBUG, "ulEncryptedLen:[%d]", static_cast<int>(ulEncryptedLen));
    const ULONG rv = skf::DF_Decrypt(key, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_Decrypt ERR", rv);
    // The condition is on pbData, not on the ciphertext: the ciphertext is logged only when a
    // plain-text buffer was given, and the plain text itself is reported by length alone.
    if (pbData != nullptr) SKF_MODLOG_INPUT("pbEncryptedData", pbEncryptedData, ulEncryptedLen);
    SKF_MODLOG(LOG_DEBUG, "pbData length[%d]", static_cast<int>(*pulDataLen));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DecryptUpdate(HANDLE hKey, BYTE* pbEncryptedData, ULONG ulEncryptedLen, BYTE* pbData,
                         ULONG* pulDataLen) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    SKF_CHECK_ARG(pbEncryptedData);
    SKF_CHECK_ARG(ulEncryptedLen);
    SKF_CHECK_ARG(pulDataLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hKey:[%p], *pulDataLen:[%d], AlgID:[%#x]", hKey,
               static_cast<int>(*pulDataLen), key->AlgID);
    SKF_MODLOG(LOG_DEBUG, "ulEncryptedLen:[%d]", static_cast<int>(ulEncryptedLen));
    // Streaming counterpart of iSKF_Decrypt, with identical checks and logging, calling
    // DF_DecryptUpdate instead.
    const ULONG rv =
        skf::DF_DecryptUpdate(key, pbEncryptedData, ulEncryptedLen, pbData, pulDataLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_DecryptUpdate ERR", rv);
    if (pbData != nullptr) SKF_MODLOG_INPUT("pbEncryptedData", pbEncryptedData, ulEncryptedLen);
    SKF_MODLOG(LOG_DEBUG, "pbData length[%d]", static_cast<int>(*pulDataLen));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DecryptFinal(HANDLE hKey, BYTE* pbDecryptedData, ULONG* pulDecryptedDataLen) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    // Only the length pointer is required. pbDecryptedData may be null and, like all decrypted
    // output here, is reported by length only.
    SKF_CHECK_ARG(pulDecryptedDataLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hKey:[%p]", hKey);
    const ULONG rv = skf::DF_DecryptFinal(key, pbDecryptedData, pulDecryptedDataLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_DecryptFinal ERR", rv);
    SKF_MODLOG(LOG_DEBUG, "decrypted data length[%d]", static_cast<int>(*pulDecryptedDataLen));
    SKF_MODLOG_END();
    return SAR_OK;
}
