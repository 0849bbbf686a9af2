// The SKF digest and MAC functions. Digests run in the library on a hash
// context; a MAC is the last 16 bytes of the CBC cipher text of the data,
// made with the MAC handle's own copy of a session key.
#include <cstring>
#include <new>

#include "cipher/cipher_api.h"
#include "cipher/devfunc_cipher.h"
#include "core/frame.h"

namespace {

// The MAC length handed out, and the size of the tail kept in MacCtx::abLast, whatever the block
// size of the key's cipher.
constexpr ULONG kMacLen = 16;
// Stack buffer for one DF_Encrypt or DF_EncryptUpdate call; its size goes in as the output
// capacity, so the cipher text of a single call has to fit in 1024 bytes.
constexpr ULONG kMacWork = 1024;  // cipher text of one MAC call

// Appends n bytes of cipher text to the MAC's running tail.
void AppendTail(MacCtx* mac, const BYTE* ct, ULONG n) {
    // Keeps abLast equal to the last 16 bytes of all cipher text so far. With n = 40 the new bytes
    // alone fill it (bytes 24 to 39 are copied); with n = 8 the older 8 bytes move to the front
    // and the new 8 go behind them.
    if (n >= kMacLen) {
        std::memcpy(mac->abLast, ct + n - kMacLen, kMacLen);
    } else if (n > 0) {
        std::memmove(mac->abLast, mac->abLast + n, kMacLen - n);
        std::memcpy(mac->abLast + kMacLen - n, ct, n);
    }
    // Counts every byte, so FinishMac can tell whether abLast holds 16 real bytes of cipher text
    // or still some of the zeroes left by MacInit.
    mac->ullCipherLen += n;
}

// The MAC of a finished computation: the last 16 cipher-text bytes, when
// there are 16 (DES and triple DES over a single block have only 8).
ULONG FinishMac(MacCtx* mac, BYTE* out, ULONG* outLen) {
    // Set before the length check, so even a MAC that fails as too short ends the handle, and
    // later Mac or MacFinal calls on it return SAR_FAIL.
    mac->bFinished = true;
    if (mac->ullCipherLen < kMacLen) {
        SKF_MODLOG(LOG_ERROR, "MAC cipher text of [%d] bytes is shorter than the MAC",
                   static_cast<int>(mac->ullCipherLen));
        return SAR_INDATALENERR;
    }
    std::memcpy(out, mac->abLast, kMacLen);
    *outLen = kMacLen;
    return SAR_OK;
}

}  // namespace

ULONG iSKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB* pPubKey, BYTE* pucID,
                      ULONG ulIDLen, HANDLE* phHash) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(phHash);
    // The public key and ID are read only for SM3 with an ID, where the Z value is computed; other
    // calls may pass nulls for them.
    if (ulAlgID == SGD_SM3 && ulIDLen != 0) {
        SKF_CHECK_ARG(pucID);
        SKF_CHECK_ARG(pPubKey);
    }
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p], ulAlgID:[%#x], ulIDLen:[%d]", hDev, ulAlgID,
               static_cast<int>(ulIDLen));
    HashCtx* hash = nullptr;
    ULONG rv = skf::DF_HashInit_SM3(dev, ulAlgID, pPubKey, pucID, ulIDLen, &hash);
    if (rv != SAR_OK) return SKF_FAILED("DF_HashInit_SM3 ERR", rv);
    if (ulAlgID == SGD_SM3) skf::shell::InputTaken(pucID, ulIDLen);
    // On failure the context was never live, so it is freed here; on success it belongs to the
    // handle table and goes with SKF_CloseHandle or its device.
    if (ULONG r = skf::RegisterHandle(hash, skf::kTagHash, dev); r != SAR_OK) {
        skf::FreeHashCtx(hash);
        return r;
    }
    *phHash = hash;
    SKF_MODLOG(LOG_DEBUG, "phHash:[%p]", *phHash);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_Digest(HANDLE hHash, BYTE* pbData, ULONG ulDataLen, BYTE* pbHashData,
                  ULONG* pulHashLen) {
    SKF_USE_HANDLE(HashCtx, hash, hHash, skf::kTagHash);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pulHashLen);
    SKF_MODLOG_START();
    // A length of 0 marks an algorithm with no digest; the check comes before any hashing because
    // HashUpdate and HashFinal do nothing for such an identifier.
    const ULONG len = skf::DigestLen(hash->AlgID);
    if (len == 0) {
        SKF_MODLOG(LOG_ERROR, "not support alg[%#x]", hash->AlgID);
        return SAR_INVALIDPARAMERR;
    }
    // A null output buffer asks for the length only: nothing is hashed and the context stays as it
    // was.
    if (pbHashData == nullptr) {
        *pulHashLen = len;
        return SAR_OK;
    }
    if (*pulHashLen < len) {
        SKF_MODLOG(LOG_ERROR, "Data len too short...");
        // A short buffer gives SAR_BUFFER_TOO_SMALL for SM3 and SAR_INDATALENERR for the other
        // digests; in both cases the context is not touched.
        return hash->AlgID == SGD_SM3 ? SAR_BUFFER_TOO_SMALL : SAR_INDATALENERR;
    }
    SKF_MODLOG(LOG_DEBUG, "hHash:[%p], ulDataLen:[%d]", hHash, static_cast<int>(ulDataLen));
    skf::shell::InputTaken(pbData, ulDataLen);
    // The data go after anything already in the context, including the Z value that DigestInit put
    // in for SM3 with an ID.
    skf::HashUpdate(hash, pbData, ulDataLen);
    skf::HashFinal(hash, pbHashData);
    *pulHashLen = len;
    SKF_MODLOG_HEX("pbHashData", pbHashData, len);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DigestUpdate(HANDLE hHash, BYTE* pbData, ULONG ulDataLen) {
    SKF_USE_HANDLE(HashCtx, hash, hHash, skf::kTagHash);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_MODLOG_START();
    if (skf::DigestLen(hash->AlgID) == 0) {
        SKF_MODLOG(LOG_ERROR, "not support alg[%#x]", hash->AlgID);
        return SAR_INVALIDPARAMERR;
    }
    SKF_MODLOG(LOG_DEBUG, "hHash:[%p], ulDataLen:[%d]", hHash, static_cast<int>(ulDataLen));
    skf::shell::InputTaken(pbData, ulDataLen);
    skf::HashUpdate(hash, pbData, ulDataLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DigestFinal(HANDLE hHash, BYTE* pHashData, ULONG* pulHashLen) {
    SKF_USE_HANDLE(HashCtx, hash, hHash, skf::kTagHash);
    SKF_CHECK_ARG(pulHashLen);
    SKF_MODLOG_START();
    const ULONG len = skf::DigestLen(hash->AlgID);
    if (len == 0) {
        SKF_MODLOG(LOG_ERROR, "not support alg[%#x]", hash->AlgID);
        return SAR_INVALIDPARAMERR;
    }
    // A length query as in iSKF_Digest; HashFinal runs only once the buffer is known to hold len
    // bytes.
    if (pHashData == nullptr) {
        *pulHashLen = len;
        return SAR_OK;
    }
    if (*pulHashLen < len) {
        SKF_MODLOG(LOG_ERROR, "Data len too short...");
        return SAR_INDATALENERR;
    }
    skf::HashFinal(hash, pHashData);
    *pulHashLen = len;
    SKF_MODLOG_HEX("pHashData", pHashData, len);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_MacInit(HANDLE hKey, BLOCKCIPHERPARAM* pMacParam, HANDLE* phMac) {
    SKF_USE_HANDLE(KeyCtx, key, hKey, skf::kTagKey);
    SKF_CHECK_ARG(pMacParam);
    SKF_CHECK_ARG(phMac);
    if (pMacParam->IVLen > MAX_IV_LEN) {
        // Longer than the parameter block holds: no algorithm can use it.
        SKF_AGENT(LOG_ERROR, "[%s] IVLen[%u] Invalid[%#x]", __func__,
                  static_cast<unsigned>(pMacParam->IVLen), SAR_INVALIDPARAMERR);
        return SAR_INVALIDPARAMERR;
    }
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "FeedBitLen[%d], IVLen[%d], PaddingType[%d]",
               static_cast<int>(pMacParam->FeedBitLen), static_cast<int>(pMacParam->IVLen),
               static_cast<int>(pMacParam->PaddingType));
    const ULONG ivLen = pMacParam->IVLen < MAX_IV_LEN ? pMacParam->IVLen : MAX_IV_LEN;
    SKF_MODLOG_HEX("pMacParam->IV", pMacParam->IV, ivLen);
    SKF_MODLOG(LOG_DEBUG, "AlgID:[%#x], key length[%d]", key->AlgID, 16);
    MacCtx* mac = new (std::nothrow) MacCtx;
    if (mac == nullptr) {
        SKF_AGENT(LOG_ERROR, "[%s] malloc failed", __func__);
        return SAR_MEMORYERR;
    }
    // Zeroing leaves ullCipherLen at 0, bFinished false, no held-back bytes and a null pCipherCtx,
    // so FreeMacCtx can run on the partly built record below.
    std::memset(mac, 0, sizeof *mac);
    const BLOCKCIPHERPARAM param = *pMacParam;
    // Initialises the caller's key itself for encryption with these parameters; the MAC then takes
    // a snapshot of that state, and the source key stays set up for encryption afterwards.
    ULONG rv = skf::DF_EncryptInit(key, &param);
    if (rv != SAR_OK) {
        delete mac;
        return SKF_FAILED("DF_MACInit ERR", rv);
    }
    // Copied field by field rather than as a whole KeyCtx, so the copy's tag, held-back bytes and
    // cipher set-up pointer are not the source key's; for token ciphers the chaining value taken
    // here is the one DF_EncryptInit just set.
    KeyCtx& mk = mac->key;
    std::memcpy(mk.abKey, key->abKey, sizeof mk.abKey);
    mk.AlgID = key->AlgID;
    mk.pDevCtx = key->pDevCtx;
    mk.ulPadding = key->ulPadding;
    mk.ulBlockSize = key->ulBlockSize;
    mk.dir = key->dir;
    mk.ulTokenMode = key->ulTokenMode;
    std::memcpy(mk.abChain, key->abChain, sizeof mk.abChain);
    // Gives the MAC its own software cipher set-up, so later use or closing of the source key does
    // not disturb it.
    rv = skf::CopySoftCipher(key, &mk);
    if (rv != SAR_OK) {
        skf::FreeMacCtx(mac);
        return rv;
    }
    // Set after the copies: MacCtx starts with its key, so key.Tag is the record's tag that handle
    // lookups check.
    mk.Tag = skf::kTagMac;
    // Once entered, the record is the caller's: a disconnect on another
    // thread may free it at once, so nothing of it is read afterwards.
    if (ULONG r = skf::RegisterHandle(mac, skf::kTagMac, mk.pDevCtx); r != SAR_OK) {
        skf::FreeMacCtx(mac);
        return r;
    }
    *phMac = mac;
    SKF_MODLOG(LOG_DEBUG, "MAC AlgID:[%#x]", key->AlgID);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_Mac(HANDLE hMac, BYTE* pbData, ULONG ulDataLen, BYTE* pbMacData, ULONG* pulMacLen) {
    SKF_USE_HANDLE(MacCtx, mac, hMac, skf::kTagMac);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_CHECK_ARG(pulMacLen);
    SKF_MODLOG_START();
    // A length query returns before the bFinished check, so it does not use up the handle.
    if (pbMacData == nullptr) {
        *pulMacLen = kMacLen;
        SKF_MODLOG(LOG_DEBUG, "%s end length...", __func__);
        return SAR_OK;
    }
    // A short buffer is rejected before any data are encrypted, so the same call can be repeated
    // with a larger one.
    if (*pulMacLen < kMacLen) {
        *pulMacLen = kMacLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (mac->bFinished) {
        SKF_MODLOG(LOG_ERROR, "MAC already computed");
        return SAR_FAIL;
    }
    BYTE work[kMacWork];
    ULONG n = sizeof work;
    // The whole input is encrypted in one call; n comes back as the length of the cipher text,
    // whose last 16 bytes become the MAC straight away.
    const ULONG rv = skf::DF_Encrypt(&mac->key, pbData, ulDataLen, work, &n);
    if (rv != SAR_OK) return SKF_FAILED("DF_MAC ERR", rv);
    skf::shell::InputTaken(pbData, ulDataLen);
    AppendTail(mac, work, n);
    // Ends the handle: after a one-shot Mac, further MacUpdate and MacFinal calls return SAR_FAIL.
    const ULONG r = FinishMac(mac, pbMacData, pulMacLen);
    if (r != SAR_OK) return r;
    SKF_MODLOG_HEX("pbMacData", pbMacData, kMacLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_MacUpdate(HANDLE hMac, BYTE* pbData, ULONG ulDataLen) {
    SKF_USE_HANDLE(MacCtx, mac, hMac, skf::kTagMac);
    SKF_CHECK_ARG(pbData);
    SKF_CHECK_ARG(ulDataLen);
    SKF_MODLOG_START();
    if (mac->bFinished) {
        SKF_MODLOG(LOG_ERROR, "MAC already computed");
        return SAR_FAIL;
    }
    BYTE work[kMacWork];
    ULONG n = sizeof work;
    // Bytes that do not yet make up output may stay held back in the MAC's key copy; the tail and
    // the count keep growing across updates until MacFinal.
    const ULONG rv = skf::DF_EncryptUpdate(&mac->key, pbData, ulDataLen, work, &n);
    if (rv != SAR_OK) return SKF_FAILED("DF_MACUpdate ERR", rv);
    skf::shell::InputTaken(pbData, ulDataLen);
    AppendTail(mac, work, n);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_MacFinal(HANDLE hMac, BYTE* pbMacData, ULONG* pulMacDataLen) {
    SKF_USE_HANDLE(MacCtx, mac, hMac, skf::kTagMac);
    SKF_CHECK_ARG(pulMacDataLen);
    SKF_MODLOG_START();
    if (pbMacData == nullptr) {
        *pulMacDataLen = kMacLen;
        return SAR_OK;
    }
    if (*pulMacDataLen < kMacLen) {
        *pulMacDataLen = kMacLen;
        return SAR_BUFFER_TOO_SMALL;
    }
    if (mac->bFinished) {
        SKF_MODLOG(LOG_ERROR, "MAC already computed");
        return SAR_FAIL;
    }
    // Room for two blocks of the largest size, for what the final step may give from held-back
    // bytes and padding.
    BYTE last[2 * skf::kMaxBlock];
    ULONG n = sizeof last;
    const ULONG rv = skf::DF_EncryptFinal(&mac->key, last, &n);
    if (rv != SAR_OK) return SKF_FAILED("----->DF_EncryptFinal ERR", rv);
    // Example with AES: 20 bytes through MacUpdate give 16 bytes of cipher text; if the final step
    // gives one more block of 16, the count is 32 and the MAC is that last block.
    AppendTail(mac, last, n);
    const ULONG r = FinishMac(mac, pbMacData, pulMacDataLen);
    if (r != SAR_OK) return r;
    SKF_MODLOG_HEX("pbMacData", pbMacData, kMacLen);
    SKF_MODLOG_END();
    return SAR_OK;
}
