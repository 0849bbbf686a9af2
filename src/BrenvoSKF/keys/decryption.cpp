// Decryption with a container's private key on the token, and the export
// of a container's public keys.
#include <cstring>

#include "common/crypto/soft_error.h"
#include "keys/blob_codec.h"
#include "keys/container_keys.h"

namespace skf {
namespace {

// These are the key-file types of the public halves; the file index always comes from the
// container record.
constexpr BYTE kRsaPubType = 0x02, kSm2PubType = 0x11;

// Output rule of the decryptions: length query, too small, copy.
uint32_t Deliver(const BYTE* result, ULONG len, BYTE* out, ULONG* outLen) {
    // A null out turns the call into a length query that only sets *outLen. A 16-byte result with
    // *outLen 8 gives SAR_BUFFER_TOO_SMALL and sets *outLen to 16.
    if (out == nullptr) {
        *outLen = len;
        return SAR_OK;
    }
    if (*outLen < len) {
        *outLen = len;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, result, len);
    *outLen = len;
    return SAR_OK;
}

// Holds a decrypted plain text and wipes all 2048 bytes when it leaves scope, which includes the
// early returns after a failed decryption.
struct PlainBuffer {
    BYTE b[2048];
    ~PlainBuffer() { soft_wipe(b, sizeof(b)); }
};

// Private-key decryption with a made key object; the object is released
// afterwards. A device error or an oversized answer is SAR_FAIL.
uint32_t PrikeyDecrypt(TokenKeyObject& obj, const BYTE* in, ULONG inLen, PlainBuffer& plain,
                       DWORD* plainLen) {
    KLOG(LOG_DEBUG, "PrikeyDec start...");
    *plainLen = sizeof(plain.b);
    uint32_t rv = g_FuncList->PrikeyDec(obj.get(), in, inLen, plain.b, plainLen);
    // The key object is finalised right after the call, before any check, so it is not held while
    // the result is delivered.
    obj.release();
    // A reported length above the buffer's room is refused, because Deliver copies plainLen bytes
    // out of plain.b.
    if (rv != 0 || *plainLen > sizeof(plain.b)) {
        KLOG(LOG_ERROR, "PrikeyDec  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

// SM2 decryption on the token with the chosen key; keyObjectFailure is the
// code when the key object cannot be made.
uint32_t EccDecrypt(ConCtx* con, const UkFid* key, const ECCCIPHERBLOB* blob, BYTE* out,
                    ULONG* outLen, bool passDeviceCode) {
    TokenKeyObject obj;
    uint32_t rv = obj.init(con->pDevCtx->pCtx, kUkAlgSm2, kUkUseDecrypt, kUkPadNone, key, 0);
    if (rv != 0) {
        KLOG(LOG_ERROR, "AsymKeyInit  ERR[%#x]", rv);
        // With passDeviceCode the device's own code reaches the caller (as in DF_ECCDecrypt);
        // otherwise it becomes SAR_FAIL (as in DFEX_ECCDecrypt).
        return passDeviceCode ? rv : SAR_FAIL;
    }
    BYTE raw[1024];
    uint32_t rawLen = 0;
    // The key object is made before this check, so a device failure is reported ahead of a length
    // error. Too large a CipherLen, or a flattened result past 1024 bytes, gives SAR_INDATALENERR.
    if (!EccCipherToRaw(blob, kMaxTokenEccCipherLen, raw, sizeof(raw), &rawLen)) {
        KLOG(LOG_ERROR, "pCipherText->CipherLen is too long[%d]", int(blob->CipherLen));
        return SAR_INDATALENERR;
    }
    PlainBuffer plain;
    DWORD plainLen = 0;
    if (uint32_t dr = PrikeyDecrypt(obj, raw, rawLen, plain, &plainLen); dr != SAR_OK) return dr;
    return Deliver(plain.b, plainLen, out, outLen);
}

}  // namespace

// RSA private-key decryption with PKCS padding, and with no PIN gate of its own; the key-pair
// import uses it to unwrap a symmetric key. The size byte counts 1024-bit units, so k is the
// modulus length in bytes: size 1 gives 128, size 2 gives 256.
uint32_t RSA_Decode_data(ConCtx* con, BOOL bSignKey, const BYTE* pbIn, ULONG ulInLen, BYTE* pbOut,
                         ULONG* pulOutLen) {
    uint32_t rv = ContainerPrologue(__func__, con, false);
    if (rv != SAR_OK) return rv;
    const UkContainerRecord* rec = ConRecord(con);
    BYTE size = bSignKey ? rec->signKeyLen : rec->exKeyLen;
    if (size == 0) {
        if (bSignKey) {
            KLOG(LOG_ERROR, "sign key not exist");
        } else {
            KLOG(LOG_ERROR, "enc key not exist");
        }
        return SAR_KEYNOTFOUNTERR;
    }
    const ULONG k = ULONG(size) * 128;
    // The length query answers the modulus length, which bounds any padded plain text, and does
    // not touch the token.
    if (pbOut == nullptr) {
        *pulOutLen = k;
        return SAR_OK;
    }
    KLOG(LOG_DEBUG, "AsymKeyInit start...");
    TokenKeyObject obj;
    rv = obj.init(con->pDevCtx->pCtx, kUkAlgRsa, kUkUseDecrypt, kUkPadPkcs,
                  bSignKey ? &rec->signPriFid : &rec->exPriFid, k);
    if (rv != 0) {
        KLOG(LOG_ERROR, "AsymKeyInit  ERR[%#x]", rv);
        // Device codes pass through unchanged here, whereas DFEX_RSADecrypt turns them into
        // SAR_FAIL.
        return rv;
    }
    KLOG(LOG_DEBUG, "PrikeyDec start...");
    PlainBuffer plain;
    DWORD plainLen = sizeof(plain.b);
    rv = g_FuncList->PrikeyDec(obj.get(), pbIn, ulInLen, plain.b, &plainLen);
    obj.release();
    if (rv != 0) {
        KLOG(LOG_ERROR, "PrikeyDec  ERR[%#x]", rv);
        return rv;
    }
    if (plainLen > sizeof(plain.b)) return SAR_FAIL;
    if (*pulOutLen < plainLen) {
        *pulOutLen = plainLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbOut, plain.b, plainLen);
    *pulOutLen = plainLen;
    return SAR_OK;
}

// Raw RSA decryption with no padding removed, behind the PIN gate. Any ulUsage other than
// SKF_KEYSPEC_EXCHANGE selects the signature pair. A container of another algorithm, or a missing
// pair, is reported as SAR_INDATALENERR.
uint32_t DFEX_RSADecrypt(ConCtx* con, const BYTE* pbInput, ULONG ulInputLen, BYTE* pbOutput,
                         ULONG* pulOutputLen, ULONG ulUsage) {
    KLOG(LOG_DEBUG, "%s start...", __func__);
    uint32_t rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    const UkContainerRecord* rec = ConRecord(con);
    if (rec->algType != kUkAlgRsa) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", rec->algType);
        return SAR_INDATALENERR;
    }
    const bool exchange = ulUsage == SKF_KEYSPEC_EXCHANGE;
    const BYTE size = exchange ? rec->exKeyLen : rec->signKeyLen;
    if (size == 0) {
        if (exchange) {
            KLOG(LOG_ERROR, "No ExKeyLen");
        } else {
            KLOG(LOG_ERROR, "No SignKeyLen");
        }
        return SAR_INDATALENERR;
    }
    TokenKeyObject obj;
    // Unlike RSA_Decode_data, a null pbOutput does not short-cut: the token still decrypts, and
    // only then does Deliver answer the length query.
    rv = obj.init(con->pDevCtx->pCtx, kUkAlgRsa, kUkUseDecrypt, kUkPadNone,
                  exchange ? &rec->exPriFid : &rec->signPriFid, ULONG(size) * 128);
    if (rv != 0) {
        KLOG(LOG_ERROR, "AsymKeyInit  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    PlainBuffer plain;
    DWORD plainLen = 0;
    if (uint32_t dr = PrikeyDecrypt(obj, pbInput, ulInputLen, plain, &plainLen); dr != SAR_OK)
        return dr;
    KLOG(LOG_DEBUG, "%s end...", __func__);
    return Deliver(plain.b, plainLen, pbOutput, pulOutputLen);
}

// SM2 decryption with either pair: SKF_KEYSPEC_SIGNATURE picks the signature key, and any other
// value picks the exchange key. A failure to make the key object becomes SAR_FAIL.
uint32_t DFEX_ECCDecrypt(ConCtx* con, ULONG ulKeySpec, const ECCCIPHERBLOB* pCipherBlob,
                         BYTE* pbPlainText, ULONG* pulPlainTextLen) {
    KLOG(LOG_DEBUG, "%s start...", __func__);
    uint32_t rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    const UkContainerRecord* rec = ConRecord(con);
    if (rec->algType != kUkAlgSm2) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", rec->algType);
        return SAR_INDATALENERR;
    }
    const bool sign = ulKeySpec == SKF_KEYSPEC_SIGNATURE;
    if ((sign ? rec->signKeyLen : rec->exKeyLen) == 0) {
        if (sign) {
            KLOG(LOG_ERROR, "No SignKeyLen");
        } else {
            KLOG(LOG_ERROR, "No ExKeyLen");
        }
        return SAR_INDATALENERR;
    }
    return EccDecrypt(con, sign ? &rec->signPriFid : &rec->exPriFid, pCipherBlob, pbPlainText,
                      pulPlainTextLen, false);
}

// Always uses the exchange pair, and passes the device's code through when the key object cannot
// be made.
uint32_t DF_ECCDecrypt(ConCtx* con, const ECCCIPHERBLOB* pCipherBlob, BYTE* pbPlainText,
                       ULONG* pulPlainTextLen) {
    uint32_t rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    const UkContainerRecord* rec = ConRecord(con);
    if (rec->algType != kUkAlgSm2) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", rec->algType);
        return SAR_INDATALENERR;
    }
    if (rec->exKeyLen == 0) {
        KLOG(LOG_ERROR, "No ExKeyLen");
        return SAR_INDATALENERR;
    }
    return EccDecrypt(con, &rec->exPriFid, pCipherBlob, pbPlainText, pulPlainTextLen, true);
}

namespace {

// The token answered that the key file the record names holds no key (no
// such file or record, or a length no key of the token has): the record
// counts a key its files lack (a damaged token, another writer). Callers
// hear "no such key" (SAR_NOTEXPORTERR), as for a pair the record lacks; a
// token that failed to answer stays SAR_FAIL.
uint32_t PubKeyReadError(uint32_t rv) {
    switch (rv) {
        case 0x80006A80u:  // wrong data in the file
        case 0x80006A82u:  // no such file
        case 0x80006A83u:  // no such record
        case 0x80006A88u:  // referenced data not found
        case 0x210u:       // the file's key length is none the token keeps
        case 0x10000003u:  // the file's key is longer than the record says
            return SAR_NOTEXPORTERR;
        default:
            return DeviceError(rv, SAR_FAIL);
    }
}

}  // namespace

// Exports a container's public key as an ECC blob when the record's algType is SM2, and as an RSA
// blob for any other algType. A signature request falls back to the exchange pair when the record
// counts no signature key; an exchange request has no fallback.
uint32_t DF_ExportPubKey(ConCtx* con, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    uint32_t rv = ContainerPrologue(__func__, con, false);
    if (rv != SAR_OK) return rv;
    const UkContainerRecord* rec = ConRecord(con);
    bool sign;
    if (bSignFlag) {
        sign = rec->signKeyLen != 0;
        if (!sign && rec->exKeyLen != 0) KLOG(LOG_DEBUG, "Sign pub key  == Ex pub key");
        if (!sign && rec->exKeyLen == 0) {
            KLOG(LOG_ERROR, "Sign pub key not exist");
            return SAR_NOTEXPORTERR;
        }
    } else {
        sign = false;
        if (rec->exKeyLen == 0) {
            KLOG(LOG_ERROR, "Ex pub key not exist");
            return SAR_NOTEXPORTERR;
        }
    }
    // Only the index comes from the record; the file type is fixed by algorithm, so the types
    // stored in the record are not used here.
    const BYTE index = sign ? rec->signPubFid.index : rec->exPubFid.index;
    UkTokenContext* token = con->pDevCtx->pCtx;
    if (rec->algType == kUkAlgSm2) {
        const ULONG need = sizeof(ECCPUBLICKEYBLOB);
        // Length queries and short buffers are answered before the token is read.
        if (pbBlob == nullptr) {
            *pulBlobLen = need;
            return SAR_OK;
        }
        if (*pulBlobLen < need) {
            *pulBlobLen = need;
            KLOG(LOG_ERROR, "Data Buffer too short...");
            return SAR_BUFFER_TOO_SMALL;
        }
        BYTE x[32] = {}, y[32] = {};
        UkPubKeyBlob key{256, x, y};
        const UkFid fid{kSm2PubType, index};
        rv = g_FuncList->ExportPublicKey(token, kUkAlgSm2, &fid, &key);
        if (rv != 0) {
            KLOG(LOG_ERROR, "ExportPublicKey  ERR[%#x]", rv);
            return PubKeyReadError(rv);
        }
        ECCPUBLICKEYBLOB blob;
        EccPublicToBlob(x, y, &blob);
        std::memcpy(pbBlob, &blob, need);
        *pulBlobLen = need;
    } else {
        const ULONG need = sizeof(RSAPUBLICKEYBLOB);
        if (pbBlob == nullptr) {
            *pulBlobLen = need;
            return SAR_OK;
        }
        if (*pulBlobLen < need) {
            *pulBlobLen = need;
            KLOG(LOG_ERROR, "Data Buffer too short...");
            return SAR_BUFFER_TOO_SMALL;
        }
        // The record counts RSA size in 1024-bit units, so 1 gives 1024 bits and 2 gives 2048. The
        // 256-byte modulus buffer holds at most 2048 bits, so a larger count is refused.
        const ULONG bits = ULONG(sign ? rec->signKeyLen : rec->exKeyLen) * 1024;
        if (bits > 2048) {
            KLOG(LOG_ERROR, "the record counts a key of %lu bits",
                 static_cast<unsigned long>(bits));
            return SAR_NOTEXPORTERR;
        }
        BYTE modulus[256] = {}, exponent[256] = {};
        UkPubKeyBlob key{bits, modulus, exponent};
        const UkFid fid{kRsaPubType, index};
        rv = g_FuncList->ExportPublicKey(token, kUkAlgRsa, &fid, &key);
        if (rv != 0) {
            KLOG(LOG_ERROR, "ExportPublicKey  ERR[%#x]", rv);
            return PubKeyReadError(rv);
        }
        RSAPUBLICKEYBLOB blob;
        // Only the modulus is carried over: RsaPublicToBlob writes the fixed exponent 65537, and
        // the exponent read from the token goes unused.
        RsaPublicToBlob(bits, modulus, &blob);
        std::memcpy(pbBlob, &blob, need);
        *pulBlobLen = need;
    }
    // Dumps the whole delivered blob, for either algorithm.
    SKF_MODLOG_HEX_F(kFileDevFunc, "公钥数据", pbBlob, *pulBlobLen);
    return SAR_OK;
}

}  // namespace skf
