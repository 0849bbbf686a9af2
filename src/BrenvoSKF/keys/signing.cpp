// Signatures with a container's private key, made on the token.
#include <cstring>

#include "common/crypto/soft_error.h"
#include "keys/blob_codec.h"
#include "keys/container_keys.h"

namespace skf {
namespace {

// The container's signing key when it holds pairs of alg; otherwise nullptr,
// with the failure logged and its code in *err.
const UkFid* SigningKeyFor(const UkContainerRecord& rec, DWORD alg, BYTE* size, uint32_t* err) {
    // A container of the other algorithm is reported as SAR_INDATALENERR, not as a key-type error.
    if (rec.algType != alg) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", rec.algType);
        *err = SAR_INDATALENERR;
        return nullptr;
    }
    // Also fills *size. The RSA path turns that size into the modulus length; the ECC path ignores
    // it.
    const UkFid* key = SigningKey(rec, size);
    if (key == nullptr) {
        KLOG(LOG_ERROR, "sign key not exist");
        *err = SAR_KEYNOTFOUNTERR;
    }
    return key;
}

}  // namespace

uint32_t DF_SignData_ECC(ConCtx* con, ULONG ulDisplayFlag, ULONG ulHashAlgId, const BYTE* pbData,
                         ULONG ulDataLen, ECCSIGNATUREBLOB* pSignature) {
    uint32_t rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    // With display flag 0, the input must be exactly 32 bytes. With any other flag, the length is
    // left to the token.
    if (ulDisplayFlag == 0 && ulDataLen != 32) {
        KLOG(LOG_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    BYTE size = 0;
    // On failure, SigningKeyFor has already logged and stored its code in rv.
    const UkFid* key = SigningKeyFor(*ConRecord(con), kUkAlgSm2, &size, &rv);
    if (key == nullptr) return rv;
    TokenKeyObject obj;
    KLOG(LOG_DEBUG, "AsymKeyInit start...");
    // The key-length argument is 0 for SM2, while the RSA path passes k.
    rv = obj.init(con->pDevCtx->pCtx, kUkAlgSm2, kUkUseSign, kUkPadPkcs, key, 0);
    if (rv != 0) {
        KLOG(LOG_ERROR, "AsymKeyInit  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "PrikeySign start...");
    BYTE sig[512];
    // In: the capacity of sig. Out: the number of bytes the token wrote.
    DWORD sigLen = sizeof(sig);
    rv = g_FuncList->PrikeySign(obj.get(), ulDisplayFlag, BYTE(ulHashAlgId), pbData, ulDataLen, sig,
                                &sigLen);
    // The token object is released before the result is examined, so it is freed on the success
    // path and the failure path alike.
    obj.release();
    // An SM2 signature that is not exactly SM2_SIGNATURE_LEN bytes is turned into a failure, so
    // EccSignatureToBlob never sees a short buffer.
    if (rv == 0 && sigLen != SM2_SIGNATURE_LEN)
        rv = SAR_FAIL;  // r and s, 32 bytes each, or nothing
    if (rv != 0) {
        KLOG(LOG_ERROR, "PrikeySign ulDisplayFlag[%d] ulHashAlgId[%#x]  ERR[%#x]",
             int(ulDisplayFlag), ulHashAlgId, rv);
        return SAR_FAIL;
    }
    EccSignatureToBlob(sig, pSignature);
    return SAR_OK;
}

uint32_t DF_SignData_RSA(ConCtx* con, ULONG ulDisplayFlag, ULONG ulHashAlgId, const BYTE* pbData,
                         ULONG ulDataLen, BYTE* pbSignature, ULONG* pulSignLen) {
    uint32_t rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    BYTE size = 0;
    const UkFid* key = SigningKeyFor(*ConRecord(con), kUkAlgRsa, &size, &rv);
    if (key == nullptr) return rv;
    // A size of 2 gives k = 256 bytes, the length of a 2048-bit modulus.
    const ULONG k = ULONG(size) * 128;
    // The sum is taken in 64 bits so a huge ulDataLen cannot wrap. For k = 256, at most 245 data
    // bytes pass the 11-byte PKCS #1 overhead.
    if (ulDisplayFlag == 0 && uint64_t(ulDataLen) + 11 > k) {
        KLOG(LOG_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    // The length query comes after the key and data checks but before any token call. It reports
    // k, not a measured signature length.
    if (pbSignature == nullptr) {
        *pulSignLen = k;
        return SAR_OK;
    }
    TokenKeyObject obj;
    rv = obj.init(con->pDevCtx->pCtx, kUkAlgRsa, kUkUseSign, kUkPadPkcs, key, k);
    if (rv != 0) {
        KLOG(LOG_ERROR, "AsymKeyInit  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "PrikeySign start...");
    SKF_MODLOG_HEX_F(kFileDevFunc, "pbData", pbData, ulDataLen);
    BYTE sig[2048];
    DWORD sigLen = sizeof(sig);
    rv = g_FuncList->PrikeySign(obj.get(), ulDisplayFlag, BYTE(ulHashAlgId), pbData, ulDataLen, sig,
                                &sigLen);
    obj.release();
    if (rv != 0) {
        KLOG(LOG_ERROR, "PrikeySign ulDisplayFlag[%d] ulHashAlgId[%#x]  ERR[%#x]",
             int(ulDisplayFlag), ulHashAlgId, rv);
        // The device-library code is returned unchanged, while the ECC path maps failures to
        // SAR_FAIL.
        return rv;
    }
    // Keeps the copy below within sig if the token reports a length beyond the buffer.
    if (sigLen > sizeof(sig)) return SAR_FAIL;
    // SAR_BUFFER_TOO_SMALL also writes the needed length back to *pulSignLen.
    if (*pulSignLen < sigLen) {
        *pulSignLen = sigLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbSignature, sig, sigLen);
    *pulSignLen = sigLen;
    return SAR_OK;
}

}  // namespace skf
