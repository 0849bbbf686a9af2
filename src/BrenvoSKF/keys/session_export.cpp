// Session keys leaving the library encrypted under a caller's public key:
// SM2 encryption in software, or the PKCS #1 v1.5 transport block under an
// RSA key; the token supplies the random bytes.
#include <cstring>

#include "cipher/devfunc_cipher.h"
#include "common/crypto/soft_error.h"
#include "keys/blob_codec.h"
#include "keys/container_keys.h"
#include "keys/soft_ops.h"

namespace skf {
namespace {

// Room for the longest session key. NewSessionKey refuses any algorithm whose SymmKeyLen exceeds
// this size, so the fixed key[] arrays can never be overrun.
constexpr ULONG kMaxKeyLen = 32;

// A missing function list, device or device context gives SAR_FAIL before any call. A token
// failure returns the device-library code as is, not a SAR code.
uint32_t TokenRandom(DevCtx* dev, BYTE* out, ULONG len) {
    if (g_FuncList == nullptr || dev == nullptr || dev->pCtx == nullptr) return SAR_FAIL;
    uint32_t rv = g_FuncList->GenRandom(dev->pCtx, out, len);
    if (rv != 0) KLOG(LOG_ERROR, "DF_GenRandom ERR[%#x]", rv);
    return rv;
}

// A new session key of its algorithm's length from token random bytes; the
// caller hands it out (HandOutKey) once the export has succeeded, or frees it.
uint32_t NewSessionKey(DevCtx* dev, ULONG algId, BYTE key[kMaxKeyLen], ULONG* keyLen,
                       KeyCtx** out) {
    *keyLen = SymmKeyLen(algId);
    // The length check comes before the random draw, so GenRandom never writes past key[].
    if (*keyLen > kMaxKeyLen || TokenRandom(dev, key, *keyLen) != 0) return SAR_FAIL;
    KLOG(LOG_DEBUG, "Random[%d]: ", int(*keyLen));
    // Any DF_SetSymmKey failure is folded into SAR_FAIL, and *out must then not be handed out.
    uint32_t rv = DF_SetSymmKey(dev, key, algId, out);
    if (rv != SAR_OK) {
        KLOG(LOG_ERROR, "DF_SetSymmKey ERR[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

// The transport block of key under pub, encrypted into out (n bytes).
uint32_t RsaTransport(DevCtx* dev, const RSAPUBLICKEYBLOB* pub, const BYTE* key, ULONG keyLen,
                      BYTE* out, ULONG* outLen) {
    // A 2048-bit key gives n = 256. With a 16-byte session key, 256 − 3 − 16 = 237 random bytes
    // are later drawn for the padding.
    const ULONG n = pub->BitLen / 8;
    // Rejects moduli larger than the local buffers, and moduli too short to hold the key plus
    // three framing bytes and the minimum padding. The log shows a soft-error code, but the
    // function returns SAR_FAIL.
    if (n > RSA_MAX_LEN || n < keyLen + 3 + kPkcs1MinPadding) {
        KLOG(LOG_ERROR, "DF_ExtRSAPubKeyOperation ERR[%#x]", unsigned(SOFT_ERR_RSA_MODULUS_LEN));
        return SAR_FAIL;
    }
    // Holds both the random padding and the built block. The destructor wipes them on every
    // return, including the early random-failure return.
    struct Block {
        BYTE random[RSA_MAX_LEN];
        BYTE b[RSA_MAX_LEN];
        ~Block() { soft_wipe(this, sizeof(*this)); }
    } blk;
    // The modulus check above keeps n − 3 − keyLen at or above the minimum padding, so this count
    // never underflows.
    if (TokenRandom(dev, blk.random, n - 3 - keyLen) != 0) return SAR_FAIL;
    BuildTransportBlock(blk.random, n, key, keyLen, blk.b);
    KLOG(LOG_DEBUG, "Enc_data[%d]: ", int(n));
    *outLen = n;
    // *outLen was set to n beforehand, so it gives the room in out (RSA_MAX_LEN ≥ n) to the
    // public-key operation.
    uint32_t rv = DF_ExtRSAPubKeyOperation(pub, blk.b, n, out, outLen);
    if (rv != SAR_OK) {
        KLOG(LOG_ERROR, "DF_ExtRSAPubKeyOperation ERR[%#x]", rv);
        return SAR_FAIL;
    }
    // The bytes logged here are the encrypted output, despite the label.
    SKF_MODLOG_HEX_F(kFileDevFunc, "Dec_data", out, *outLen);
    return SAR_OK;
}

}  // namespace

// Runs the container prologue without the PIN gate, so exporting a session key needs no login.
uint32_t DF_ECCExportSessionKey(ConCtx* con, ULONG ulAlgId, const ECCPUBLICKEYBLOB* pPubKey,
                                ECCCIPHERBLOB* pData, HANDLE* phSessionKey) {
    uint32_t rv = ContainerPrologue(__func__, con, false);
    if (rv != SAR_OK) return rv;
    // Zero-initialised, and wiped after the prologue on every path, whether key creation,
    // encryption or hand-out failed.
    BYTE key[kMaxKeyLen] = {};
    ULONG keyLen = 0;
    KeyCtx* handle = nullptr;
    rv = NewSessionKey(con->pDevCtx, ulAlgId, key, &keyLen, &handle);
    if (rv == SAR_OK) {
        BYTE work[kEccWorkRoom] = {};
        rv = DF_ExtECCEncrypt(pPubKey, key, keyLen, pData, work);
        // The scratch area is wiped straight after the encryption, before its result is examined.
        soft_wipe(work, sizeof(work));
        if (rv != SAR_OK) {
            KLOG(LOG_ERROR, "DF_ExtECCEncrypt ERR[%#x]", rv);
            // The handle was never handed out, so it is freed here and the caller's phSessionKey
            // stays untouched.
            FreeKeyCtx(handle);
            rv = SAR_FAIL;
        } else {
            // The hand-out's own result becomes the function's result.
            rv = HandOutKey(handle, phSessionKey);
        }
    }
    soft_wipe(key, sizeof(key));
    return rv;
}

// Performs no context or handle checks: key must be a live session key. Its length comes from its
// AlgID, not from a stored length.
uint32_t DF_ECCExportSessionKeyByHandle(KeyCtx* key, const ECCPUBLICKEYBLOB* pPubKey,
                                        ECCCIPHERBLOB* pData) {
    const ULONG keyLen = SymmKeyLen(key->AlgID);
    BYTE work[kEccWorkRoom] = {};
    uint32_t rv = DF_ExtECCEncrypt(pPubKey, key->abKey, keyLen, pData, work);
    soft_wipe(work, sizeof(work));
    if (rv != SAR_OK) {
        KLOG(LOG_ERROR, "DF_ExtECCEncrypt ERR[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

// The whole encryption, including the token random draw, runs before pbData is looked at. A length
// query therefore does the full work and reports outLen, which equals BitLen/8.
uint32_t DF_RSAExportSessionKeyByHandle(KeyCtx* key, const RSAPUBLICKEYBLOB* pPubKey, BYTE* pbData,
                                        ULONG* pulDataLen) {
    BYTE out[RSA_MAX_LEN];
    ULONG outLen = 0;
    uint32_t rv =
        RsaTransport(key->pDevCtx, pPubKey, key->abKey, SymmKeyLen(key->AlgID), out, &outLen);
    if (rv != SAR_OK) return rv;
    if (pbData == nullptr) {
        *pulDataLen = outLen;
        KLOG(LOG_DEBUG, "DF_ExtRSAPubKeyOperation length[%#x]", outLen);
        return SAR_OK;
    }
    // SAR_NO_ROOM leaves *pulDataLen at the caller's value instead of reporting the needed size.
    if (*pulDataLen < outLen) {
        KLOG(LOG_DEBUG, "pbData not enough");
        return SAR_NO_ROOM;
    }
    std::memcpy(pbData, out, outLen);
    *pulDataLen = outLen;
    return SAR_OK;
}

// The length query and the room check both happen before any device check. A query therefore
// creates no key and draws no random bytes.
uint32_t DF_RSAExportNewSessionKey(ConCtx* con, ULONG ulAlgId, const RSAPUBLICKEYBLOB* pPubKey,
                                   BYTE* pbData, ULONG* pulDataLen, HANDLE* phSessionKey) {
    const ULONG n = pPubKey->BitLen / 8;
    if (pbData == nullptr) {
        *pulDataLen = n;
        KLOG(LOG_DEBUG, "DF_ExtRSAPubKeyOperation length[%#x]", n);
        return SAR_OK;
    }
    if (*pulDataLen < n) {
        KLOG(LOG_DEBUG, "pbData not enough");
        return SAR_NO_ROOM;
    }
    // This is the only device-context check on this path, since no container prologue runs here.
    if (con->pDevCtx == nullptr || con->pDevCtx->pCtx == nullptr) return kNullContext;
    BYTE key[kMaxKeyLen] = {};
    ULONG keyLen = 0;
    KeyCtx* handle = nullptr;
    uint32_t rv = NewSessionKey(con->pDevCtx, ulAlgId, key, &keyLen, &handle);
    if (rv == SAR_OK) {
        BYTE out[RSA_MAX_LEN];
        ULONG outLen = 0;
        rv = RsaTransport(con->pDevCtx, pPubKey, key, keyLen, out, &outLen);
        if (rv != SAR_OK) {
            FreeKeyCtx(handle);  // never handed out
        } else {
            rv = HandOutKey(handle, phSessionKey);
            if (rv == SAR_OK) {
                std::memcpy(pbData, out, outLen);
                *pulDataLen = outLen;
            }
        }
    }
    soft_wipe(key, sizeof(key));
    return rv;
}

}  // namespace skf
