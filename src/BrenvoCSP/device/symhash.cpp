// Block-cipher set-up and digests in the SKF library.
#include <cstring>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/skf_binding.h"

namespace {

// Maps a CryptoAPI algorithm id to its SKF ECB algorithm id and to the IV length copied into the
// block-cipher parameters.
struct CipherRow {
    std::uint32_t algId;
    std::uint32_t sgdEcb;
    std::uint32_t ivLen;
};

// CALG_AES and CALG_AES_128 both map to AES-128. DES takes an 8-byte IV; the others take 16.
constexpr CipherRow kCiphers[] = {
    {CALG_DES, SGD_DES_ECB, 8},         {CALG_3DES, SGD_DES3_3KEY_ECB, 16},
    {CALG_3DES_112, SGD_DES3_ECB, 16},  {CALG_AES_128, SGD_AES128_ECB, 16},
    {CALG_AES, SGD_AES128_ECB, 16},     {CALG_AES_192, SGD_AES192_ECB, 16},
    {CALG_AES_256, SGD_AES256_ECB, 16}, {CALG_SM1, SGD_SM1_ECB, 16},
};

// The loop keeps the last matching row; an id that is not in the table gives NTE_BAD_TYPE. The CBC
// id is taken as the row's ECB id plus one, and any mode other than ECB or CBC gives
// NTE_BAD_FLAGS.
std::uint32_t SymInit(CspContainerInfo* info, CspKeyObj* key, bool encrypt) {
    if (!info || !key) return NTE_FAIL;
    const CipherRow* row = nullptr;
    for (const CipherRow& r : kCiphers)
        if (r.algId == key->algId) row = &r;
    if (!row) return NTE_BAD_TYPE;
    std::uint32_t sgd = row->sgdEcb;
    if (key->mode == CRYPT_MODE_CBC)
        sgd += 1;
    else if (key->mode != CRYPT_MODE_ECB)
        return NTE_BAD_FLAGS;

    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof param);
    // Only ivLen bytes of key->iv are copied, so for DES only the first 8 bytes are used.
    std::memcpy(param.IV, key->iv, row->ivLen);
    param.IVLen = row->ivLen;
    // A padding value of 1 is passed on; any other value becomes 0.
    param.PaddingType = key->padding == 1 ? 1 : 0;
    param.FeedBitLen = 0;

    // A handle left from an earlier set-up of this key is given back first.
    if (key->hKey) {
        CSP_SKF_CLOSE(SKF_CloseHandle, key->hKey);
        key->hKey = nullptr;
    }
    // The key is bound to the container's device handle.
    std::uint32_t rv = CSP_SKF(SKF_SetSymmKey, info->hDev, key->key, sgd, &key->hKey);
    if (rv != SAR_OK) {
        key->hKey = nullptr;
        CspTraceFail("---->SKF_SetSymmKey Error. Code : ", rv);
        return NTE_FAIL;
    }
    rv = encrypt ? CSP_SKF(SKF_EncryptInit, key->hKey, param)
                 : CSP_SKF(SKF_DecryptInit, key->hKey, param);
    if (rv != SAR_OK) {
        CspTraceFail(
            encrypt ? "---->SKF_EncryptInit Error. Code : " : "---->SKF_DecryptInit Error. Code : ",
            rv);
        // A failed init closes the new key handle, so the key object holds no handle afterwards.
        CSP_SKF_CLOSE(SKF_CloseHandle, key->hKey);
        key->hKey = nullptr;
        return NTE_FAIL;
    }
    key->opWord = info->opWord;
    // The low byte tells which final step ends the operation.
    key->state = encrypt ? 0x2001 : 0x2002;
    return 0;
}

}  // namespace

std::uint32_t dev_SymKeyEncInit(CspContainerInfo* info, CspKeyObj* key) {
    return SymInit(info, key, true);
}
std::uint32_t dev_SymKeyDecInit(CspContainerInfo* info, CspKeyObj* key) {
    return SymInit(info, key, false);
}

// SHA-1, SHA-256 and SM3 get a device digest handle. Any other id returns 0 without touching hash.
std::uint32_t dev_HashInit(CspContainerInfo* info, std::uint32_t algId, CspHashObj* hash) {
    if (!info || !hash) return NTE_BAD_DATA;
    ULONG sgd;
    switch (algId) {
        case CALG_SHA1:
            sgd = SGD_SHA1;
            break;
        case CALG_SHA_256:
            sgd = SGD_SHA256;
            break;
        case CALG_SM3:
            sgd = SGD_SM3;
            break;
        default:
            return 0;  // MD5 and SSL3 SHAMD5: the value can only be set
    }
    HANDLE h = nullptr;
    // No public key and no ID are given, so the digest covers the data alone.
    const std::uint32_t rv = CSP_SKF(SKF_DigestInit, info->hDev, sgd, nullptr, nullptr, 0, &h);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_DigestInit Error. Code : ", rv);
        return NTE_BAD_DATA;
    }
    hash->hHash = h;
    hash->opWord = info->opWord;
    hash->state = 0x2000;
    return 0;
}

// The const is cast away only to match the SKF signature. A failure returns NTE_FAIL and leaves
// the handle open.
std::uint32_t dev_HashUpdate(CspHashObj* hash, const std::uint8_t* data, std::uint32_t len) {
    if (!hash) return NTE_FAIL;
    const std::uint32_t rv =
        CSP_SKF(SKF_DigestUpdate, hash->hHash, const_cast<std::uint8_t*>(data), len);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_DigestUpdate Error. Code : ", rv);
        return NTE_FAIL;
    }
    return 0;
}

std::uint32_t dev_HashFinal(CspHashObj* hash) {
    if (!hash) return NTE_FAIL;
    // len starts at the buffer's capacity; a reported length above it is treated as failure, with
    // the handle left open and the state unchanged.
    ULONG len = sizeof hash->value;
    const std::uint32_t rv = CSP_SKF(SKF_DigestFinal, hash->hHash, hash->value, &len);
    if (rv != SAR_OK || len > sizeof hash->value) {
        CspTraceFail("---->SKF_DigestFinal Error. Code : ", rv);
        return NTE_FAIL;
    }
    hash->hashLen = len;
    // The SKF library keeps a finished digest until its handle is closed.
    CSP_SKF_CLOSE(SKF_CloseHandle, hash->hHash);
    hash->hHash = nullptr;
    hash->state = 0x3000;
    return 0;
}
