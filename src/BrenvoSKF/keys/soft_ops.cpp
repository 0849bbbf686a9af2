/*
 * Runs SM2 and RSA signing, verification, encryption, decryption and key generation in software on
 * key blobs the caller supplies. Blobs are converted to the soft library's key records through the
 * blob codec, and results are converted back. Private records sit in Wiped holders or local
 * structs whose destructors wipe them, so every return path clears them. Variable-length results
 * pass through DeliverOutput. Length queries with a null output are answered from the blob's own
 * CipherLen or BitLen before any key is read.
 */
#include "keys/soft_ops.h"

#include <cstring>

#include "keys/blob_codec.h"
#include "keys/df_log.h"
#include "common/crypto/soft_error.h"

namespace skf {
namespace {

// Wipes a key record when it leaves scope.
template <typename T>
struct Wiped {
    // Value-initialised, so the wipe covers a fully set record even when a conversion fails before
    // filling it.
    T v{};
    ~Wiped() { soft_wipe(&v, sizeof(v)); }
};

// Shared by both exported ECC verifiers.
ULONG VerifyEcc(const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pbData, ULONG ulDataLen,
                const ECCSIGNATUREBLOB* pSignature) {
    // The 32 bytes go straight to SM2_Verify as the signed value; no hashing happens here.
    if (ulDataLen != 32) {
        SKF_DF_LOG(LOG_ERROR, "ulDataLen not 32");
        return SAR_INDATALENERR;
    }
    Sm2PublicKey pub;
    EccPublicFromBlob(*pPubKey, &pub);
    std::uint8_t rs[64];
    // The signature blob becomes the 64-byte rs array that SM2_Verify takes.
    EccSignatureFromBlob(*pSignature, rs);
    std::uint32_t rv = SM2_Verify(&pub, pbData, rs);
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "SM2_Verify err[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

// Stores the output length and copies when the caller's buffer holds it.
ULONG DeliverOutput(const BYTE* result, ULONG len, BYTE* pbOutput, ULONG* pulOutputLen) {
    // The length is written before the check, so a short buffer still learns the size it needs.
    // Example: given = 100 and len = 128 leave *pulOutputLen = 128, return SAR_BUFFER_TOO_SMALL
    // and copy nothing.
    ULONG given = *pulOutputLen;
    *pulOutputLen = len;
    if (given < len) return SAR_BUFFER_TOO_SMALL;
    // pbOutput is not checked here; each caller has already returned on a null output.
    std::memcpy(pbOutput, result, len);
    return SAR_OK;
}

}  // namespace

ULONG DF_Verify_ECC(const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pbData, ULONG ulDataLen,
                    const ECCSIGNATUREBLOB* pSignature) {
    return VerifyEcc(pPubKey, pbData, ulDataLen, pSignature);
}

ULONG DF_ExtECCVerify(const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pbData, ULONG ulDataLen,
                      const ECCSIGNATUREBLOB* pSignature) {
    return VerifyEcc(pPubKey, pbData, ulDataLen, pSignature);
}

ULONG DF_Verify_RSA(const RSAPUBLICKEYBLOB* pPubKey, const BYTE* pbData, ULONG ulDataLen,
                    const BYTE* pbSignature, ULONG ulSignLen) {
    RsaPublicKey pub;
    // A blob that cannot be converted is logged with the modulus-length code and refused.
    if (!RsaPublicFromBlob(*pPubKey, false, &pub)) {
        SKF_DF_LOG(LOG_ERROR, "RSA_Verify err[%#x]", unsigned(SOFT_ERR_RSA_MODULUS_LEN));
        return SAR_FAIL;
    }
    // The modulus size in bytes, rounded up: 2048 bits give 256, and 1023 bits give 128.
    ULONG n = (pub.bits + 7) / 8;
    if (ulSignLen != n) {
        SKF_DF_LOG(LOG_ERROR, "RSA_Verify err[%#x]", unsigned(SOFT_ERR_RSA_LEN));
        return SAR_FAIL;
    }
    std::uint8_t block[RSA_MAX_LEN];
    std::uint32_t outLen = 0;
    std::uint32_t rv = soft_RSA_PublicEncrypt(block, &outLen, pbSignature, ulSignLen, &pub);
    // A public operation that returns fewer than n bytes is treated as a length error.
    if (rv == 0 && outLen != n) rv = SOFT_ERR_RSA_LEN;
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "RSA_Verify err[%#x]", rv);
        return SAR_FAIL;
    }
    // The whole block counts: 00 01, eight or more FF, 00, then the data.
    if (!Pkcs1Type1Matches(block, n, pbData, ulDataLen)) {
        SKF_DF_LOG(LOG_ERROR, "soft_RSA_PublicEncrypt ERR...");
        return SAR_FAIL;
    }
    return SAR_OK;
}

ULONG DF_ExtECCSign(const ECCPRIVATEKEYBLOB* pPriKey, const BYTE* pbData, ULONG ulDataLen,
                    ECCSIGNATUREBLOB* pSignature) {
    // Takes a 32-byte value and signs it as given, with no hashing here.
    if (ulDataLen != 32) {
        SKF_DF_LOG(LOG_ERROR, "Data len err[%#x]", ulDataLen);
        return SAR_INDATALENERR;
    }
    Wiped<Sm2PrivateKey> pri;
    EccPrivateFromBlob(*pPriKey, &pri.v);
    std::uint8_t rs[64];
    std::uint32_t rsLen = 0;
    std::uint32_t rv = SM2_Sign(&pri.v, pbData, rs, &rsLen);
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "SM2_Sign err[%#x]", rv);
        return SAR_FAIL;
    }
    // The rs result is converted into the caller's signature blob.
    EccSignatureToBlob(rs, pSignature);
    return SAR_OK;
}

ULONG DF_ExtECCDecrypt(const ECCPRIVATEKEYBLOB* pPriKey, const ECCCIPHERBLOB* pCipher,
                       BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    // Length query: the plain text is as long as CipherLen.
    if (pbPlainText == nullptr) {
        *pulPlainTextLen = pCipher->CipherLen;
        return SAR_OK;
    }
    std::uint8_t raw[kEccWorkRoom];
    std::uint32_t rawLen = 0;
    // The bound keeps the raw form inside raw. By the header's note it is 97 + CipherLen bytes, so
    // CipherLen may be at most 927.
    if (!EccCipherToRaw(pCipher, kMaxEccWorkCipherLen, raw, sizeof(raw), &rawLen)) {
        SKF_DF_LOG(LOG_ERROR, "SM2_Dec err[%#x]", unsigned(SOFT_ERR_PARAM));
        return SAR_FAIL;
    }
    Wiped<Sm2PrivateKey> pri;
    EccPrivateFromBlob(*pPriKey, &pri.v);
    struct Plain {
        std::uint8_t b[kEccWorkRoom];
        ~Plain() { soft_wipe(b, sizeof(b)); }
    } plain;
    std::uint32_t plainLen = 0;
    std::uint32_t rv = SM2_Dec(&pri.v, raw, rawLen, plain.b, &plainLen, pCipher->CipherLen);
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "SM2_Dec err[%#x]", rv);
        return SAR_FAIL;
    }
    // Delivers exactly CipherLen bytes, the plain text's length under SM2.
    return DeliverOutput(plain.b, pCipher->CipherLen, pbPlainText, pulPlainTextLen);
}

ULONG DF_ExtRSAPubKeyOperation(const RSAPUBLICKEYBLOB* pPubKey, const BYTE* pbInput,
                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    // Length query from the blob's declared size, for example 2048 bits giving 256.
    if (pbOutput == nullptr) {
        *pulOutputLen = pPubKey->BitLen / 8;
        return SAR_OK;
    }
    RsaPublicKey pub;
    std::uint32_t rv = SOFT_ERR_RSA_MODULUS_LEN;
    std::uint8_t out[RSA_MAX_LEN];
    std::uint32_t outLen = 0;
    // A blob that fails to convert leaves rv at the modulus-length code, and a wrong input length
    // gives the length code. Both end as SAR_FAIL.
    if (RsaPublicFromBlob(*pPubKey, true, &pub)) {
        rv = ulInputLen == (pub.bits + 7) / 8
                 ? soft_RSA_PublicEncrypt(out, &outLen, pbInput, ulInputLen, &pub)
                 : SOFT_ERR_RSA_LEN;
    }
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "RSA_Verify err[%#x]", rv);
        return SAR_FAIL;
    }
    return DeliverOutput(out, outLen, pbOutput, pulOutputLen);
}

ULONG DF_ExtRSAPriKeyOperation(const RSAPRIVATEKEYBLOB* pPriKey, const BYTE* pbInput,
                               ULONG ulInputLen, BYTE* pbOutput, ULONG* pulOutputLen) {
    if (pbOutput == nullptr) {
        *pulOutputLen = pPriKey->BitLen / 8;
        return SAR_OK;
    }
    Wiped<RsaPrivateKey> pri;
    if (!RsaPrivateFromBlob(*pPriKey, &pri.v)) {
        SKF_DF_LOG(LOG_DEBUG, "mlen err[%d]", int(pPriKey->BitLen / 8));
        return SAR_FAIL;
    }
    // The input must be exactly n bytes, and the private operation must return exactly n.
    ULONG n = (pri.v.bits + 7) / 8;
    struct Out {
        std::uint8_t b[RSA_MAX_LEN];
        ~Out() { soft_wipe(b, sizeof(b)); }
    } out;
    std::uint32_t outLen = 0;
    std::uint32_t rv = ulInputLen == n
                           ? soft_RSA_PrivateDecrypt(out.b, &outLen, pbInput, ulInputLen, &pri.v)
                           : SOFT_ERR_RSA_LEN;
    if (rv == 0 && outLen != n) rv = SOFT_ERR_RSA_LEN;
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "soft_RSA_PrivateDecrypt err[%#x]", rv);
        return SAR_FAIL;
    }
    // Always delivers n bytes, leading zeros included.
    return DeliverOutput(out.b, n, pbOutput, pulOutputLen);
}

ULONG DF_ExtECCEncrypt(const ECCPUBLICKEYBLOB* pPubKey, const BYTE* pbPlainText,
                       ULONG ulPlainTextLen, ECCCIPHERBLOB* pCipher, BYTE* pbWork) {
    SKF_DF_LOG(LOG_DEBUG, "%s start...", "DF_ExtECCEncrypt");
    Sm2PublicKey pub;
    EccPublicFromBlob(*pPubKey, &pub);
    modlog_PrintHex(LOG_DEBUG, pub.x, 32);
    modlog_PrintHex(LOG_DEBUG, pub.y, 32);
    // The public key is logged before this check, so it is logged even for input that is then
    // refused.
    if (ulPlainTextLen > kMaxEccPlainLen) {
        SKF_DF_LOG(LOG_ERROR, "ulPlainTextLen is too long[%d]", int(ulPlainTextLen));
        return SAR_INVALIDPARAMERR;
    }
    std::uint32_t outLen = 0;
    // Output room is the plain length plus the SM2 overhead. The raw cipher text stays in the
    // caller's pbWork.
    std::uint32_t rv = SM2_Enc(&pub, pbPlainText, ulPlainTextLen, pbWork, &outLen,
                               ulPlainTextLen + SM2_CIPHER_OVERHEAD);
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "SM2_Enc err[%#x]", rv);
        return SAR_FAIL;
    }
    SKF_DF_LOG(LOG_DEBUG, "outbuf[%d]: ", int(outLen));
    modlog_PrintHex(LOG_DEBUG, pbWork, outLen);
    // Converts the raw cipher text into the caller's blob.
    EccCipherFromRaw(pbWork, outLen, pCipher);
    SKF_DF_LOG(LOG_DEBUG, "hashData[%d][pCipherText->CipherLen:%d]: ", 32, int(pCipher->CipherLen));
    modlog_PrintHex(LOG_DEBUG, pCipher->HASH, 32);
    return SAR_OK;
}

ULONG DF_GenExtRSAKey(ULONG ulBitsLen, RSAPRIVATEKEYBLOB* pBlob) {
    // Only 1024- and 2048-bit keys are generated; other sizes return SAR_NOTSUPPORTYETERR.
    if (ulBitsLen != 1024 && ulBitsLen != 2048) {
        SKF_DF_LOG(LOG_ERROR, "ulBitsLen err[%d]", int(ulBitsLen));
        return SAR_NOTSUPPORTYETERR;
    }
    RsaPublicKey pub;
    Wiped<RsaPrivateKey> pri;
    std::uint32_t rv = RSA_GenerateKey(ulBitsLen, &pub, &pri.v);
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "RSA_GenerateKey err[%#x]", rv);
        return SAR_FAIL;
    }
    SKF_DF_LOG(LOG_DEBUG, "RsaPriKey.modulus");
    modlog_PrintHex(LOG_DEBUG, pri.v.modulus, RSA_MAX_LEN);
    // A failure to convert the record into the blob returns SAR_FAIL.
    if (!RsaPrivateToBlob(pri.v, pBlob)) {
        SKF_DF_LOG(LOG_DEBUG, "mlen err[%d]", int(pri.v.bits / 8));
        return SAR_FAIL;
    }
    SKF_DF_LOG(LOG_DEBUG, "private key [%d] bytes", int(sizeof(RSAPRIVATEKEYBLOB)));
    return SAR_OK;
}

ULONG DF_GenExtECCKey(ECCPUBLICKEYBLOB* pPubKey, ECCPRIVATEKEYBLOB* pPriKey) {
    Wiped<Sm2PrivateKey> pri;
    Sm2PublicKey pub;
    std::uint32_t rv = SM2_GenKey(&pri.v, &pub);
    if (rv != 0) {
        SKF_DF_LOG(LOG_ERROR, "KV_SM2_GenKey err[%#x]", rv);
        return SAR_FAIL;
    }
    // Whole blobs: the unused leading bytes of each field are zero.
    std::memset(pPriKey, 0, sizeof(*pPriKey));
    pPriKey->BitLen = pri.v.bits;
    // The 32-byte private value sits at kSm2ValueOffset. The bytes before it stay zero from the
    // memset.
    std::memcpy(pPriKey->PrivateKey + kSm2ValueOffset, pri.v.d, 32);
    EccPublicToBlob(pub.x, pub.y, pPubKey);
    return SAR_OK;
}

}  // namespace skf
