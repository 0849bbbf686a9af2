// Session keys: keys set in the clear, keys unwrapped on the token with the
// container's exchange key, keys of token random bytes, and the query of the
// chip operating system's version that picks the token's cipher mode codes.
#include <cstring>
#include <new>

#include "access/devfunc_access.h"
#include "cipher/devfunc_cipher.h"
#include "common/crypto/soft_error.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "keys/blob_codec.h"
#include "keys/keys_df.h"
#include "store/store_api.h"

namespace skf {
namespace {

#define CLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

constexpr ULONG kTokenBlock = 1024;  // the token's answer and cipher-text block

}  // namespace

ULONG IsNewCos(DevCtx* dev) {
    static constexpr BYTE kCmd[5] = {0xB0, 0x62, 0x00, 0x00, 0x04};
    BYTE answer[kTokenBlock];
    ULONG dataLen = 0;
    const ULONG rv = CipherApdu(dev, kCmd, sizeof kCmd, answer, sizeof answer, &dataLen);
    if (rv != 0) {
        CLOG(LOG_ERROR, "----->Get COS Version Err[%#x]...", rv);
        return rv;
    }
    if (dataLen < 4) {
        CLOG(LOG_ERROR, "----->Get COS Version Err[%#x]...", static_cast<unsigned>(dataLen));
        return SAR_FAIL;
    }
    const ULONG newer = CosVersionIsNewer(answer + 2);
    if (newer == 0) CLOG(LOG_DEBUG, "This is old cos...");
    return newer;
}

ULONG CipherApdu(DevCtx* dev, const BYTE* apdu, ULONG apduLen, BYTE* answer, ULONG answerSize,
                 ULONG* dataLen) {
    // The call holds its key, MAC or agreement and with it the device, so
    // the record is valid; once the device has been disconnected (another
    // thread's call) no command goes out through it any more.
    if (answerSize < 4 || !IsLiveHandle(dev, kTagDev) || dev->pCtx == nullptr ||
        g_FuncList == nullptr) {
        *dataLen = 0;
        return SAR_FAIL;
    }
    ULONG room = answerSize - 2;
    const ULONG rv = DF_SendApdu(dev, apdu, apduLen, answer + 2, &room);
    *dataLen = rv == 0 ? room : 0;
    return rv;
}

ULONG DF_SetSymmKey(DevCtx* dev, const BYTE* pbKey, ULONG ulAlgID, KeyCtx** phKey) {
    KeyCtx* key = new (std::nothrow) KeyCtx;
    if (key == nullptr) {
        CLOG(LOG_ERROR, "---->SKFAllocMemory......\n");
        return SAR_MEMORYERR;
    }
    std::memset(key, 0, sizeof *key);
    const ULONG keyLen = SymmKeyLen(ulAlgID);
    std::memcpy(key->abKey, pbKey, keyLen);
    key->ulBlockSize = SymmBlockSize(ulAlgID);
    CLOG(LOG_DEBUG, "key length[%d], AlgID[%#x]", static_cast<int>(keyLen), ulAlgID);
    key->AlgID = ulAlgID;
    key->pDevCtx = dev;
    key->ulPadding = 0;
    key->ulRemainLen = 0;
    key->pCipherCtx = nullptr;
    key->dir = CipherDir::None;
    key->Tag = kTagKey;
    *phKey = key;
    return SAR_OK;
}

ULONG HandOutKey(KeyCtx* key, HANDLE* phKey) {
    if (ULONG rv = RegisterHandle(key, kTagKey, key->pDevCtx); rv != SAR_OK) {
        FreeKeyCtx(key);
        return rv;
    }
    *phKey = key;
    return SAR_OK;
}

ULONG DF_ImportSessionKey(ConCtx* con, ULONG ulAlgId, const BYTE* pbWrapedData, ULONG ulWrapedLen,
                          KeyCtx** phKey) {
    ULONG rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    // No wrapped key comes near this: a longer claim is refused before any
    // of the caller's bytes are read by it.
    constexpr ULONG kMaxWrapped = 64 * 1024;
    if (ulWrapedLen > kMaxWrapped) {
        CLOG(LOG_ERROR, "wrapped key blob length[%u]", static_cast<unsigned>(ulWrapedLen));
        return SAR_INDATALENERR;
    }
    const auto* rec = static_cast<const UkContainerRecord*>(con->pContCtx);
    BYTE plain[kTokenBlock];
    ULONG plainLen = 0;
    if (rec->algType == kUkAlgRsa) {
        ULONG outLen = sizeof plain;
        rv = RSA_Decode_data(con, FALSE, pbWrapedData, ulWrapedLen, plain, &outLen);
        if (rv != SAR_OK) {
            CLOG(LOG_ERROR, "RSA_Decode_data ERR[%#x]", rv);
            soft_wipe(plain, sizeof plain);
            return SAR_FAIL;
        }
        plainLen = outLen;
    } else {
        // An ECCCIPHERBLOB: the fixed part, then CipherLen bytes of Cipher,
        // which must lie inside the caller's ulWrapedLen bytes and be no
        // longer than the token's SM2 decryption takes.
        constexpr ULONG kFixed = sizeof(ECCCIPHERBLOB) - 1;
        if (ulWrapedLen < kFixed) {
            CLOG(LOG_ERROR, "wrapped key blob length[%d]", static_cast<int>(ulWrapedLen));
            return SAR_INDATALENERR;
        }
        const auto* blob = reinterpret_cast<const ECCCIPHERBLOB*>(pbWrapedData);
        ULONG cipherLen = 0;
        std::memcpy(&cipherLen, &blob->CipherLen, sizeof cipherLen);
        if (cipherLen == 0 || cipherLen > ulWrapedLen - kFixed) {
            CLOG(LOG_ERROR, "wrapped key CipherLen[%d] blob length[%d]",
                 static_cast<int>(cipherLen), static_cast<int>(ulWrapedLen));
            return SAR_INDATALENERR;
        }
        SKF_MODLOG_HEX_F(kFileDevFunc, "Cipher", blob->Cipher, cipherLen);
        SKF_MODLOG_HEX_F(kFileDevFunc, "HASH", blob->HASH, 32);
        SKF_MODLOG_HEX_F(kFileDevFunc, "XCoordinate", blob->XCoordinate, 64);
        SKF_MODLOG_HEX_F(kFileDevFunc, "YCoordinate", blob->YCoordinate, 64);
        // The token's cipher text: 04, x, y, the cipher bytes, the hash.
        BYTE raw[kTokenBlock];
        uint32_t rawLen = 0;
        if (!EccCipherToRaw(blob, kMaxTokenEccCipherLen, raw, sizeof raw, &rawLen)) {
            CLOG(LOG_ERROR, "wrapped key CipherLen[%d] above what the token decrypts",
                 static_cast<int>(cipherLen));
            return SAR_INDATALENERR;
        }
        if (rec->exKeyLen == 0) {
            CLOG(LOG_ERROR, "Ex key not exist");
            return SAR_KEYNOTFOUNTERR;
        }
        UkAsymKeyParam param{};
        param.algId = static_cast<BYTE>(kUkAlgSm2);
        param.useKind = kUkUseDecrypt;
        param.padding = kUkPadPkcs;
        param.key = &rec->exPriFid;
        param.keySize = 0;
        CASymKeyObject* obj = nullptr;
        rv = g_FuncList ? g_FuncList->AsymKeyInit(con->pDevCtx->pCtx, &param, &obj) : SAR_FAIL;
        if (rv != 0) {
            CLOG(LOG_ERROR, "AsymKeyInit  ERR[%#x]", rv);
            soft_wipe(raw, sizeof raw);
            return SAR_FAIL;
        }
        DWORD outLen = sizeof plain;
        rv = g_FuncList->PrikeyDec(obj, raw, rawLen, plain, &outLen);
        g_FuncList->AsymKeyFinal(obj);
        soft_wipe(raw, sizeof raw);
        if (rv != 0) {
            CLOG(LOG_ERROR, "PrikeyDec  ERR[%#x]", rv);
            soft_wipe(plain, sizeof plain);
            return SAR_FAIL;
        }
        plainLen = outLen;
    }
    CLOG(LOG_DEBUG, "unwrapped key length[%d]", static_cast<int>(plainLen));
    // The key value: at most the first 128 unwrapped bytes, zero-extended.
    BYTE value[kKeyFieldLen] = {};
    std::memcpy(value, plain, plainLen < 128 ? plainLen : 128);
    soft_wipe(plain, sizeof plain);
    KeyCtx* key = nullptr;
    rv = DF_SetSymmKey(con->pDevCtx, value, ulAlgId, &key);
    soft_wipe(value, sizeof value);
    if (rv != SAR_OK) {
        CLOG(LOG_ERROR, "DF_SetSymmKey ERR[%#x]", rv);
        return SAR_FAIL;
    }
    *phKey = key;
    return SAR_OK;
}

ULONG DF_GenerateKey(ConCtx* con, ULONG ulAlgId, KeyCtx** phSessionKey) {
    ULONG rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    // As many random bytes as the algorithm's key takes, so that no part of
    // a 24- or 32-byte key is left constant.
    const ULONG keyLen = SymmKeyLen(ulAlgId);
    BYTE random[32] = {};
    rv = DF_GenRandom(con->pDevCtx, random, keyLen);
    if (rv != SAR_OK) {
        CLOG(LOG_ERROR, "DF_GenRandom ERR[%#x]", rv);
        soft_wipe(random, sizeof random);
        return SAR_FAIL;
    }
    CLOG(LOG_DEBUG, "random key length[%d]", static_cast<int>(keyLen));
    KeyCtx* key = nullptr;
    rv = DF_SetSymmKey(con->pDevCtx, random, ulAlgId, &key);
    soft_wipe(random, sizeof random);
    if (rv != SAR_OK) {
        CLOG(LOG_ERROR, "DF_SetSymmKey ERR[%#x]", rv);
        return SAR_FAIL;
    }
    *phSessionKey = key;
    return SAR_OK;
}

}  // namespace skf
