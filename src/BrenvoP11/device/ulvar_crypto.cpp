// CUlvarDev: random numbers, digests and symmetric ciphers handed to the SKF
// library. The operations keep no state: the SKF hash or key handle an Init
// returns belongs to the calling object, which passes it back to Update and
// Final and gives it to ReleaseHandle when its operation ends.
//
// Lengths cross into the SKF library's 32-bit ULONG: a longer input is
// refused (never cut); an output buffer larger than 4 GiB is offered as
// 4 GiB - 1 bytes of room.
#include <cstdint>
#include <cstring>
#include <limits>

#include "BrenvoSKF/include/skf_api.h"
#include "device/token_ctx.h"
#include "device/ulvar_dev.h"
#include "include/p11_vendor.h"
#include "log/p11_log.h"
#include "platform/memory.h"

namespace {

// Upper bound of the SKF library's ULONG, held as a CK_ULONG so that caller lengths can be
// compared with it before any narrowing cast.
constexpr CK_ULONG kUlongMax = std::numeric_limits<ULONG>::max();

// Room offered to the SKF library for a caller's output length.
ULONG Room(CK_ULONG length) { return length > kUlongMax ? kUlongMax : static_cast<ULONG>(length); }

// One supported cipher. The key type and the exact key length select the SKF algorithm ids for ECB
// and CBC, and ivLen is the number of IV bytes copied from the caller.
struct CipherRow {
    CK_KEY_TYPE keyType;
    CK_ULONG keyLen;
    CK_ULONG ivLen;
    ULONG ecb;
    ULONG cbc;
};

// FindCipher searches this table in order. CKK_AES appears three times, so a 24-byte AES key
// selects the SGD_AES192 ids. A length that is not listed, such as a 20-byte AES key, finds no
// row.
constexpr CipherRow kCiphers[] = {
    {CKK_DES, 8, 8, SGD_DES_ECB, SGD_DES_CBC},
    {CKK_DES2, 16, 8, SGD_DES3_ECB, SGD_DES3_CBC},
    {CKK_DES3, 24, 8, SGD_DES3_3KEY_ECB, SGD_DES3_3KEY_CBC},
    {CKK_AES, 16, 16, SGD_AES128_ECB, SGD_AES128_CBC},
    {CKK_AES, 24, 16, SGD_AES192_ECB, SGD_AES192_CBC},
    {CKK_AES, 32, 16, SGD_AES256_ECB, SGD_AES256_CBC},
    {CKK_SSF33, 16, 16, SGD_SSF33_ECB, SGD_SSF33_CBC},
};

// The row of a key type and length; AES rows are chosen by the length, the
// other types have one length only.
const CipherRow* FindCipher(CK_KEY_TYPE keyType, CK_ULONG keyLen) {
    // Linear scan in which the first row matching both type and length wins. No match returns
    // nullptr, which SymKeyInit reports as CKR_MECHANISM_INVALID.
    for (const CipherRow& r : kCiphers)
        if (r.keyType == keyType && r.keyLen == keyLen) return &r;
    return nullptr;
}

// Only SHA-1, SHA-256 and SM3 map to an SKF id. Any other mechanism returns false and leaves *alg
// untouched.
bool DigestAlg(CK_MECHANISM_TYPE mechanism, ULONG* alg) {
    switch (mechanism) {
        case CKM_SHA_1:
            *alg = SGD_SHA1;
            return true;
        case CKM_SHA256:
            *alg = SGD_SHA256;
            return true;
        case CKM_SM3:
            *alg = SGD_SM3;
            return true;
        default:
            return false;
    }
}

}  // namespace

// Fills out with length random bytes from the device bound to ctx, using a single SKF call.
CK_RV CUlvarDev::GenRandom(DevTokenCtx* ctx, CK_BYTE* out, CK_ULONG length) {
    static constexpr const char* kLogFn = "CUlvarDev::GenRandom";
    // A zero-length request succeeds before the pointers are checked, so a null ctx or out is
    // accepted when nothing is asked for.
    if (length == 0) return CKR_OK;
    if (ctx == nullptr || out == nullptr) return DEV_RV_BINDING_FAILURE;
    // The request is refused rather than cast down, because the cast would fetch fewer bytes than
    // the caller asked for; the code returned here is CKR_ARGUMENTS_BAD.
    if (length > kUlongMax) {
        P11LOG(LOG_ERROR, "------>length %lu beyond the SKF library's range", length);
        return CKR_ARGUMENTS_BAD;
    }
    const std::uint32_t e =
        KV_SKF_CALL(FuncList(), SKF_GenRandom, ctx->hDev, out, static_cast<ULONG>(length));
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "------>SKF_GenRandom Err Code : 0x%08x", e);
        return DevResult(e);
    }
    return CKR_OK;
}

// Opens a digest on ctx's device, passing null for the key and ID and 0 for the length. The SKF
// handle goes into *hash, and the caller gives it to ReleaseHandle when done.
CK_RV CUlvarDev::HashInit(DevTokenCtx* ctx, CK_MECHANISM_TYPE mechanism, void** hash) {
    static constexpr const char* kLogFn = "CUlvarDev::HashInit";
    ULONG alg = 0;
    // The mechanism is checked before the pointers, so an unsupported digest yields
    // CKR_MECHANISM_INVALID even when the arguments are null.
    if (!DigestAlg(mechanism, &alg)) return CKR_MECHANISM_INVALID;
    if (ctx == nullptr || hash == nullptr) return DEV_RV_BINDING_FAILURE;
    HANDLE h = nullptr;
    const std::uint32_t e =
        KV_SKF_CALL(FuncList(), SKF_DigestInit, ctx->hDev, alg, nullptr, nullptr, 0u, &h);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_DigestInit. Error Code : 0x%08x", e);
        return DevResult(e);
    }
    *hash = h;
    return CKR_OK;
}

CK_RV CUlvarDev::HashUpdate(void* hash, const CK_BYTE* data, CK_ULONG length) {
    static constexpr const char* kLogFn = "CUlvarDev::HashUpdate";
    // Nothing to feed: the SKF library refuses an empty piece.
    if (length == 0) return CKR_OK;
    if (hash == nullptr || data == nullptr) return DEV_RV_BINDING_FAILURE;
    // Reported as CKR_DATA_LEN_RANGE here, whereas GenRandom reports CKR_ARGUMENTS_BAD for the
    // same excess.
    if (length > kUlongMax) {
        P11LOG(LOG_ERROR, "---->length %lu beyond the SKF library's range", length);
        return CKR_DATA_LEN_RANGE;
    }
    const std::uint32_t e = KV_SKF_CALL(FuncList(), SKF_DigestUpdate, hash, const_cast<BYTE*>(data),
                                        static_cast<ULONG>(length));
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_DigestUpdate. Error Code : 0x%08x", e);
        return DevResult(e);
    }
    return CKR_OK;
}

// *outLen is both input and output: on entry it is the room offered, and on success it becomes the
// digest length. out is not checked and reaches the SKF library as given.
CK_RV CUlvarDev::HashFinal(void* hash, CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CUlvarDev::HashFinal";
    if (hash == nullptr || outLen == nullptr) return DEV_RV_BINDING_FAILURE;
    // Room clamps an oversized buffer: an *outLen of 6000000000 is offered as kUlongMax bytes.
    ULONG len = Room(*outLen);
    const std::uint32_t e = KV_SKF_CALL(FuncList(), SKF_DigestFinal, hash, out, &len);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_DigestFinal. Error Code : 0x%08x", e);
        return DevResult(e);
    }
    *outLen = len;
    return CKR_OK;
}

namespace {

// The common part of the key-value Init of both directions.
CK_RV SymKeyInit(const kv::skf::SKFFunctionList* t, const char* kLogFn, bool encrypt,
                 DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG padding,
                 const CK_BYTE* key, CK_ULONG keyLen, const CK_BYTE* iv, void** cipher) {
    // The row lookup and mode check come before the pointer checks. An unknown type, an unlisted
    // key length, or a mode other than 1 (ECB ids) or 2 (CBC ids) gives CKR_MECHANISM_INVALID.
    const CipherRow* row = FindCipher(keyType, keyLen);
    if (row == nullptr || (mode != 1 && mode != 2)) return CKR_MECHANISM_INVALID;
    if (ctx == nullptr || key == nullptr || cipher == nullptr) return DEV_RV_BINDING_FAILURE;
    const ULONG alg = mode == 1 ? row->ecb : row->cbc;

    // The buffer is sized for the longest row (32 bytes) plus a zero byte. row->keyLen bytes are
    // read from key, so key must hold at least that many.
    BYTE keyCopy[32 + 1] = {};
    std::memcpy(keyCopy, key, row->keyLen);
    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof param);
    // With no IV, the zeroed IV field is sent with IVLen still set to the row's length, for
    // example 16 for AES.
    if (iv != nullptr) std::memcpy(param.IV, iv, row->ivLen);
    param.IVLen = static_cast<ULONG>(row->ivLen);
    // A padding value of 128 gives PaddingType 1, and every other value gives 0.
    param.PaddingType = padding == 128 ? 1 : 0;
    param.FeedBitLen = 0;
    P11LOG(LOG_DEBUG, "alg=0x%08x Keylen=%d ivlen=%d PaddingType=%d", alg,
           static_cast<int>(row->keyLen), static_cast<int>(row->ivLen),
           static_cast<int>(param.PaddingType));

    HANDLE h = nullptr;
    std::uint32_t e = KV_SKF_CALL(t, SKF_SetSymmKey, ctx->hDev, keyCopy, alg, &h);
    // The key copy is wiped straight after SetSymmKey, whether or not that call succeeded.
    kv::plat::SecureWipe(keyCopy, sizeof keyCopy);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "---->SKF_SetSymmKey Error. Code : 0x%08x", e);
        // param carries the IV, so it is wiped on each exit path after it is filled.
        kv::plat::SecureWipe(&param, sizeof param);
        return DevResult(e);
    }
    e = encrypt ? KV_SKF_CALL(t, SKF_EncryptInit, h, param)
                : KV_SKF_CALL(t, SKF_DecryptInit, h, param);
    kv::plat::SecureWipe(&param, sizeof param);
    if (e != SAR_OK) {
        if (encrypt)
            P11LOG(LOG_ERROR, "---->SKF_EncryptInit Error. Code : 0x%08x", e);
        else
            P11LOG(LOG_ERROR, "---->SKF_DecryptInit Error. Code : 0x%08x", e);
        // A key handle whose Init failed is closed here, so *cipher is set only on success and the
        // caller never releases a handle after an error.
        KV_SKF_CLOSE(t, SKF_CloseHandle, h);
        return DevResult(e);
    }
    *cipher = h;
    return CKR_OK;
}

}  // namespace

// Encrypt Init with caller-supplied key bytes. *cipher receives the SKF key handle for
// SymKeyEncUpdate, SymKeyEncFinal and then ReleaseHandle.
CK_RV CUlvarDev::SymKeyEncInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode,
                               CK_ULONG padding, const CK_BYTE* key, CK_ULONG keyLen,
                               const CK_BYTE* iv, void** cipher) {
    return SymKeyInit(FuncList(), "CUlvarDev::SymKeyEncInit", true, ctx, keyType, mode, padding,
                      key, keyLen, iv, cipher);
}

// Makes no SKF call. It returns CKR_FUNCTION_FAILED for DES, DES2, DES3 or AES with mode 1 or 2,
// and CKR_MECHANISM_INVALID for everything else, including SSF33.
CK_RV CUlvarDev::SymKeyEncInit(DevTokenCtx*, CK_KEY_TYPE keyType, CK_ULONG mode, CK_ULONG, void**) {
    // Keys held on the token are not offered.
    const bool known =
        keyType == CKK_DES || keyType == CKK_DES2 || keyType == CKK_DES3 || keyType == CKK_AES;
    if (known && (mode == 1 || mode == 2)) return CKR_FUNCTION_FAILED;
    return CKR_MECHANISM_INVALID;
}

CK_RV CUlvarDev::SymKeyDecInit(DevTokenCtx* ctx, CK_KEY_TYPE keyType, CK_ULONG mode,
                               CK_ULONG padding, const CK_BYTE* key, CK_ULONG keyLen,
                               const CK_BYTE* iv, void** cipher) {
    return SymKeyInit(FuncList(), "CUlvarDev::SymKeyDecInit", false, ctx, keyType, mode, padding,
                      key, keyLen, iv, cipher);
}

// Fails for every input, without the type and mode check made by the encrypt overload.
CK_RV CUlvarDev::SymKeyDecInit(DevTokenCtx*, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void**) {
    return CKR_FUNCTION_FAILED;
}

namespace {

// Update of either direction. An empty piece produces nothing and is not
// sent (the SKF library refuses it).
CK_RV SymKeyUpdate(const kv::skf::SKFFunctionList* t, const char* kLogFn, bool encrypt,
                   void* cipher, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                   CK_ULONG* outLen) {
    if (cipher == nullptr || outLen == nullptr) return DEV_RV_BINDING_FAILURE;
    // An empty piece reports zero bytes out and succeeds without calling the SKF library. In that
    // case in may be null and out is never touched.
    if (inLen == 0) {
        *outLen = 0;
        return CKR_OK;
    }
    if (in == nullptr) return DEV_RV_BINDING_FAILURE;
    if (inLen > kUlongMax) {
        P11LOG(LOG_ERROR, "---->length %lu beyond the SKF library's range", inLen);
        // The range code names the input that is too long: the plaintext when encrypting, the
        // ciphertext when decrypting.
        return encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    ULONG len = Room(*outLen);
    const std::uint32_t e = encrypt
                                ? KV_SKF_CALL(t, SKF_EncryptUpdate, cipher, const_cast<BYTE*>(in),
                                              static_cast<ULONG>(inLen), out, &len)
                                : KV_SKF_CALL(t, SKF_DecryptUpdate, cipher, const_cast<BYTE*>(in),
                                              static_cast<ULONG>(inLen), out, &len);
    // On SAR_BUFFER_TOO_SMALL, the length the SKF library left in len is copied back before the
    // error is returned. Other errors leave *outLen unchanged.
    if (e == SAR_BUFFER_TOO_SMALL) *outLen = len;
    if (e != SAR_OK) {
        if (encrypt)
            P11LOG(LOG_ERROR, "---->SKF_EncryptUpdate Error. Code : 0x%08x", e);
        else
            P11LOG(LOG_ERROR, "---->SKF_DecryptUpdate Error. Code : 0x%08x", e);
        return DevResult(e);
    }
    *outLen = len;
    return CKR_OK;
}

// Takes no input; the room offered and the SAR_BUFFER_TOO_SMALL copy-back work as in SymKeyUpdate.
CK_RV SymKeyFinal(const kv::skf::SKFFunctionList* t, const char* kLogFn, bool encrypt, void* cipher,
                  CK_BYTE* out, CK_ULONG* outLen) {
    if (cipher == nullptr || outLen == nullptr) return DEV_RV_BINDING_FAILURE;
    ULONG len = Room(*outLen);
    const std::uint32_t e = encrypt ? KV_SKF_CALL(t, SKF_EncryptFinal, cipher, out, &len)
                                    : KV_SKF_CALL(t, SKF_DecryptFinal, cipher, out, &len);
    if (e == SAR_BUFFER_TOO_SMALL) *outLen = len;
    if (e != SAR_OK) {
        if (encrypt)
            P11LOG(LOG_ERROR, "---->SKF_EncryptFinal Error. Code : 0x%08x", e);
        else
            P11LOG(LOG_ERROR, "---->SKF_DecryptFinal Error. Code : 0x%08x", e);
        return DevResult(e);
    }
    *outLen = len;
    return CKR_OK;
}

}  // namespace

// The four Update and Final wrappers differ only in the direction flag and the log name they pass.
CK_RV CUlvarDev::SymKeyEncUpdate(void* cipher, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                 CK_ULONG* outLen) {
    return SymKeyUpdate(FuncList(), "CUlvarDev::SymKeyEncUpdate", true, cipher, in, inLen, out,
                        outLen);
}

CK_RV CUlvarDev::SymKeyEncFinal(void* cipher, CK_BYTE* out, CK_ULONG* outLen) {
    return SymKeyFinal(FuncList(), "CUlvarDev::SymKeyEncFinal", true, cipher, out, outLen);
}

CK_RV CUlvarDev::SymKeyDecUpdate(void* cipher, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                 CK_ULONG* outLen) {
    return SymKeyUpdate(FuncList(), "CUlvarDev::SymKeyDecUpdate", false, cipher, in, inLen, out,
                        outLen);
}

CK_RV CUlvarDev::SymKeyDecFinal(void* cipher, CK_BYTE* out, CK_ULONG* outLen) {
    return SymKeyFinal(FuncList(), "CUlvarDev::SymKeyDecFinal", false, cipher, out, outLen);
}

// Closes a hash handle from HashInit or a key handle from a SymKey Init. A null handle is ignored,
// so releasing an unset handle does nothing.
void CUlvarDev::ReleaseHandle(void* handle) {
    if (handle != nullptr) KV_SKF_CLOSE(FuncList(), SKF_CloseHandle, handle);
}
