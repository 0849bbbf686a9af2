// Hash objects, signatures with the container's key on the token, and
// signature checks.
#include <cstdio>
#include <cstring>
#include <new>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/util.h"
#include "BrenvoCSP/ops/display_check.h"
#include "BrenvoCSP/blob/key_blob_der.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/pk/sm2.h"
#include "platform/debug_out.h"
#include "platform/memory.h"

namespace {

// Bytes placed before the hash value for RSA: 18, 15 and 19 bytes for MD5, SHA-1 and SHA-256.
// uk_SignHash signs prefix plus hash, and uk_VerifySignature rebuilds the same bytes inside the
// expected block.
constexpr std::uint8_t kMd5Prefix[18] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                         0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::uint8_t kSha1Prefix[15] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                          0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::uint8_t kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x01, 0x05, 0x00, 0x04, 0x20};

// Digest length in bytes; 0 marks an algorithm that uk_CreateHash refuses. The 36 for SSL3 SHAMD5
// is MD5's 16 plus SHA-1's 20.
std::uint32_t HashLength(std::uint32_t algId) {
    switch (algId) {
        case CALG_MD5:
            return 16;
        case CALG_SHA1:
            return 20;
        case CALG_SSL3_SHAMD5:
            return 36;
        case CALG_SHA_256:
            return 32;
        case CALG_SM3:
            return 32;
        default:
            return 0;
    }
}

// Closes a running SKF digest without using its value.
void DropRunningHash(CspHashObj* h) {
    // The handle is nulled after closing, so a second call does nothing. uk_SetHashParam and
    // uk_DestroyHash both depend on that.
    if (!h->hHash) return;
    std::uint8_t scratch[64];
    ULONG n = sizeof scratch;
    const std::uint32_t rv = CSP_SKF(SKF_DigestFinal, h->hHash, scratch, &n);
    if (rv != SAR_OK) CspTraceFail("---->SKF_DigestFinal Error. Code : ", rv);
    CSP_SKF_CLOSE(SKF_CloseHandle, h->hHash);
    h->hHash = nullptr;
}

void FreeRaw(CspHashObj* h) {
    if (!h->rawData) return;
    // All kRawDataMax bytes are wiped, the size uk_HashData always allocates, not just the rawLen
    // bytes in use.
    kv::plat::SecureWipe(h->rawData, kRawDataMax);
    delete[] h->rawData;
    h->rawData = nullptr;
    h->rawLen = 0;
}

// The DigestInfo prefix for an RSA signature of this hash.
void Prefix(std::uint32_t algId, bool noOid, const std::uint8_t** p, std::uint32_t* n) {
    *p = nullptr;
    *n = 0;
    // With CRYPT_NOHASHOID, or for any algorithm other than these three, no prefix is set and only
    // the hash value goes into the block.
    if (noOid) return;
    if (algId == CALG_MD5)
        *p = kMd5Prefix, *n = sizeof kMd5Prefix;
    else if (algId == CALG_SHA1)
        *p = kSha1Prefix, *n = sizeof kSha1Prefix;
    else if (algId == CALG_SHA_256)
        *p = kSha256Prefix, *n = sizeof kSha256Prefix;
}

// The hash selector the token takes for raw data, when it hashes what the
// caller hashed: RSA with SHA-1 (0) or SHA-256 (2), SM2 with SM3 (0, the
// token's SM2 signature always hashes with SM3).
bool RawSelector(const CspKeyObj& key, std::uint32_t hashAlg, std::uint8_t* sel) {
    // Any other pairing returns false, and uk_SignHash then signs the hash value as if no raw data
    // were held.
    if (CspIsRsaKeyPair(key.algId)) {
        if (hashAlg == CALG_SHA1) return *sel = 0, true;
        if (hashAlg == CALG_SHA_256) return *sel = 2, true;
        return false;
    }
    if (CspIsSm2KeyPair(key.algId) && hashAlg == CALG_SM3) return *sel = 0, true;
    return false;
}

}  // namespace

std::uint32_t CspFinishHash(CspHashObj* h) {
    // A hash whose value is already set or final returns 0 at once, without touching the value.
    if (h->state == 0x3000) return 0;
    if (!h->hHash) return NTE_FAIL;  // MD5 and SSL3 SHAMD5 without a value set
    const std::uint32_t rv = dev_HashFinal(h);
    if (rv != 0) CspTrace("---->dev_HashFinal.....\n");
    return rv;
}

std::uint32_t uk_CreateHash(HCRYPTPROV hProv, std::uint32_t algId, HCRYPTKEY hKey,
                            std::uint32_t dwFlags, HCRYPTHASH* phHash) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    // Keyed hashes are not supported: any non-zero hKey is refused.
    if (hKey != 0) {
        CspTrace("---->NTE_BAD_KEY...\n");
        return NTE_BAD_KEY;
    }
    if (dwFlags != 0) return NTE_BAD_FLAGS;
    const std::uint32_t len = HashLength(algId);
    if (len == 0) {
        CspTraceFail("---->NTE_BAD_ALGID.  ALGID :", algId);
        return NTE_BAD_ALGID;
    }
    // The memset zeroes every field, so hHash, rawData and rawLen start out empty; FreeRaw and
    // DropRunningHash depend on those nulls.
    auto* h = new (std::nothrow) CspHashObj;
    if (!h) return NTE_NO_MEMORY;
    std::memset(h, 0, sizeof *h);
    h->magic = CSP_HASH_MAGIC;
    h->algId = algId;
    h->state = 0x1000;
    h->hashLen = len;

    // SM3 starts with Z of the container's SM2 key (signature key first);
    // without an SM2 key it starts without Z.
    std::uint8_t z[32];
    bool haveZ = false;
    if (algId == CALG_SM3) {
        CspKeyObj* key = nullptr;
        // The signature pair is tried before the exchange pair. A pair counts only when its keyLen
        // is non-zero and it is an SM2 pair.
        if (ctx->signKey.keyLen && CspIsSm2KeyPair(ctx->signKey.algId))
            key = &ctx->signKey;
        else if (ctx->exchKey.keyLen && CspIsSm2KeyPair(ctx->exchKey.algId))
            key = &ctx->exchKey;
        if (key) {
            std::uint8_t xy[64];
            // A copy with keyLen 32 is exported so the container's key object stays unchanged. xy
            // receives X then Y, 32 bytes each.
            CspKeyObj probe = *key;
            probe.keyLen = 32;
            const std::uint32_t rv = dev_exportPubKey(&ctx->info, &probe, xy);
            if (rv != 0) {
                CspTrace("---->dev_ExportPubKey.....\n");
                CspFreeHash(h);
                return rv;
            }
            Sm2PublicKey pub{};
            pub.bits = 256;
            std::memcpy(pub.x, xy, 32);
            std::memcpy(pub.y, xy + 32, 32);
            SM2_GetZ(&pub, kSm2DefaultId, sizeof kSm2DefaultId, z);
            haveZ = true;
        }
    }
    // Any set-up failure is reported as NTE_BAD_DATA, and the object is freed.
    if (dev_HashInit(&ctx->info, algId, h) != 0) {
        CspTrace("---->dev_HashInit.....\n");
        CspFreeHash(h);
        return NTE_BAD_DATA;
    }
    // A failed Z update is only traced; the handle is still returned.
    if (haveZ && dev_HashUpdate(h, z, sizeof z) != 0) CspTrace("---->SKF_DigestUpdate Z.....\n");
    // The object is listed before its handle is returned, so CspLookupHash can find it on the next
    // call.
    CspHashList().Add(h);
    *phHash = reinterpret_cast<HCRYPTHASH>(h);
    return 0;
}

std::uint32_t uk_HashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* pbData,
                          std::uint32_t cbDataLen, std::uint32_t dwFlags) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    CspHashObj* h = CspLookupHash(hHash);
    if (!h) return NTE_BAD_HASH;
    // CRYPT_USERDATA is accepted but changes nothing here.
    if (dwFlags != 0 && dwFlags != CRYPT_USERDATA) return NTE_BAD_FLAGS;
    // Empty data succeeds before the state check, even on a finished hash.
    if (cbDataLen == 0) return 0;
    if (h->state == 0x3000) return NTE_BAD_HASH_STATE;
    if (!h->hHash) {
        CspTrace("---->dev_hashUpdate......\n");
        return NTE_FAIL;
    }
    // Tokens that sign raw data get a copy of what was hashed (first data
    // of a SHA-1, SHA-256 or SM3 hash), bounded by 131072 bytes.
    const bool rawKind =
        ctx->info.tokenKind == CSP_TOKEN_KIND_RAWSIGN &&
        (h->algId == CALG_SHA1 || h->algId == CALG_SHA_256 || h->algId == CALG_SM3);
    std::uint8_t* fresh = nullptr;
    if (h->rawData) {
        // Checked before anything is hashed, and written as a subtraction so rawLen plus the new
        // length cannot wrap. The total may not pass kRawDataMax.
        if (cbDataLen > kRawDataMax - h->rawLen) return CRYPT_E_BAD_LEN;
    } else if (rawKind && h->rawLen == 0) {
        if (cbDataLen > kRawDataMax) return CRYPT_E_BAD_LEN;
        fresh = new (std::nothrow) std::uint8_t[kRawDataMax];
        if (!fresh) return NTE_NO_MEMORY;
    }
    // The new buffer is attached only after the update succeeds. On failure it is freed and rawLen
    // stays as it was.
    if (dev_HashUpdate(h, pbData, cbDataLen) != 0) {
        delete[] fresh;
        CspTrace("---->dev_hashUpdate......\n");
        return NTE_FAIL;
    }
    if (fresh) h->rawData = fresh;
    if (h->rawData) std::memcpy(h->rawData + h->rawLen, pbData, cbDataLen);
    // rawLen counts all hashed data, even when no copy is kept.
    h->rawLen += cbDataLen;
    return 0;
}

std::uint32_t uk_HashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey,
                                std::uint32_t dwFlags) {
    if (!CspLookupProv(hProv)) return NTE_BAD_UID;
    CspHashObj* h = CspLookupHash(hHash);
    if (!h) return NTE_BAD_HASH;
    CspKeyObj* k = CspLookupKey(hKey);
    // Only session keys can be hashed; key pairs are refused.
    if (!k || CspIsRsaKeyPair(k->algId) || CspIsSm2KeyPair(k->algId)) return NTE_BAD_KEY;
    if (h->state == 0x3000) return NTE_BAD_HASH_STATE;
    if (dwFlags != 0 && dwFlags != CRYPT_LITTLE_ENDIAN) return NTE_BAD_FLAGS;
    if (!h->hHash || k->keyLen > sizeof k->key) return NTE_FAIL;
    std::uint8_t bytes[256];
    // With CRYPT_LITTLE_ENDIAN the key bytes are fed to the hash in reverse order.
    if (dwFlags == CRYPT_LITTLE_ENDIAN)
        ReverseBytes(bytes, k->key, k->keyLen);
    else
        std::memcpy(bytes, k->key, k->keyLen);
    const std::uint32_t rv = dev_HashUpdate(h, bytes, k->keyLen);
    kv::plat::SecureWipe(bytes, sizeof bytes);
    if (rv != 0) {
        CspTrace("---->dev_HashUpdate.....\n");
        return NTE_FAIL;
    }
    return 0;
}

std::uint32_t uk_SetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, std::uint32_t dwParam,
                              const std::uint8_t* pbData, std::uint32_t dwFlags) {
    if (!CspLookupProv(hProv)) return NTE_BAD_UID;
    CspHashObj* h = CspLookupHash(hHash);
    if (!h) return NTE_BAD_HASH;
    if (dwFlags != 0) return NTE_BAD_FLAGS;
    if (dwParam != HP_HASHVAL) return NTE_BAD_TYPE;
    // pbData must hold hashLen bytes. After this, state 0x3000 makes CspFinishHash return at once
    // and makes uk_HashData refuse more data.
    std::memcpy(h->value, pbData, h->hashLen);
    h->state = 0x3000;
    // The running SKF digest is closed, since its value will never be used.
    DropRunningHash(h);
    // The value set is what gets signed, never data hashed before.
    FreeRaw(h);
    return 0;
}

std::uint32_t uk_GetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, std::uint32_t dwParam,
                              std::uint8_t* pbData, std::uint32_t* pcb, std::uint32_t dwFlags) {
    if (!CspLookupProv(hProv)) return NTE_BAD_UID;
    CspHashObj* h = CspLookupHash(hHash);
    if (!h) return NTE_BAD_HASH;
    if (dwFlags != 0) return NTE_BAD_FLAGS;
    std::uint32_t v;
    switch (dwParam) {
        case HP_ALGID:
            v = h->algId;
            break;
        case HP_HASHSIZE:
            v = h->hashLen;
            break;
        case HP_HASHVAL: {
            // Only a hash in state 0x2000 is finished here; later calls read the stored value.
            if (h->state == 0x2000) {
                const std::uint32_t rv = CspFinishHash(h);
                if (rv != 0) return rv;
            }
            if (!pbData) {
                *pcb = h->hashLen;
                return 0;
            }
            if (*pcb < h->hashLen) {
                *pcb = h->hashLen;
                return NTE_BUFFER_TOO_SMALL;
            }
            std::memcpy(pbData, h->value, h->hashLen);
            *pcb = h->hashLen;
            return 0;
        }
        default:
            return NTE_BAD_TYPE;
    }
    // HP_ALGID and HP_HASHSIZE are 4-byte values, with the same size query and too-small handling
    // as HP_HASHVAL.
    if (!pbData) {
        *pcb = 4;
        return 0;
    }
    if (*pcb < 4) {
        *pcb = 4;
        return NTE_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbData, &v, 4);
    *pcb = 4;
    return 0;
}

std::uint32_t uk_DestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    if (!CspLookupProv(hProv)) return NTE_BAD_UID;
    CspHashObj* h = CspLookupHash(hHash);
    if (!h) return NTE_BAD_HASH;
    if (!CspHashList().Remove(h)) return NTE_BAD_HASH;  // destroyed by another thread meanwhile
    // The object is removed from the list first, so no other call can find it while it is being
    // closed and freed.
    DropRunningHash(h);
    CspFreeHash(h);
    return 0;
}

std::uint32_t uk_SignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, std::uint32_t dwKeySpec,
                          std::uint32_t dwFlags, std::uint8_t* pbSignature,
                          std::uint32_t* pcbSigLen) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    CspHashObj* h = CspLookupHash(hHash);
    if (!h) return NTE_BAD_HASH;
    // A context opened with CRYPT_VERIFYCONTEXT may not sign.
    if ((ctx->flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) return NTE_PERM;
    if (dwFlags != 0 && dwFlags != CRYPT_NOHASHOID) return NTE_BAD_FLAGS;
    if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) return NTE_BAD_TYPE;
    // dwKeySpec is only checked for validity. The key used is the signature pair when its keyLen
    // is non-zero, otherwise the exchange pair.
    CspKeyObj* key = ctx->signKey.keyLen ? &ctx->signKey : &ctx->exchKey;
    if (key->blockLen == 0) return NTE_NO_KEY;
    const bool rsa = CspIsRsaKeyPair(key->algId);
    if (!rsa && !CspIsSm2KeyPair(key->algId)) return NTE_NO_KEY;
    // Signature size: keyLen bytes for RSA; twice keyLen for SM2, e.g. 64 for keyLen 32.
    const std::uint32_t size = rsa ? key->keyLen : 2 * key->keyLen;
    if (!pbSignature) {
        *pcbSigLen = size;
        return 0;
    }
    if (*pcbSigLen < size) {
        *pcbSigLen = size;
        return NTE_BUFFER_TOO_SMALL;
    }
    const std::uint8_t* prefix = nullptr;
    std::uint32_t prefixLen = 0;
    if (rsa) Prefix(h->algId, dwFlags == CRYPT_NOHASHOID, &prefix, &prefixLen);
    // The hash is finished only after the size checks, so a size query leaves it open.
    std::uint32_t rv = CspFinishHash(h);
    if (rv != 0) return rv;
    std::uint8_t tbs[96];
    // At most 51 bytes are used, a 19-byte prefix plus a 32-byte SHA-256 value, which fits in tbs.
    if (prefixLen) std::memcpy(tbs, prefix, prefixLen);
    std::memcpy(tbs + prefixLen, h->value, h->hashLen);

    // The second argument of uk_VerifyUserPin is true for SSL3 SHAMD5, when pincache is 1, or
    // right after a new key set (state 2).
    const bool cached =
        h->algId == CALG_SSL3_SHAMD5 || ctx->info.pincache == 1 || ctx->newKeySetState == 2;
    rv = uk_VerifyUserPin(ctx, cached);
    if (rv != 0) {
        CspTrace("---->uk_VerifyUserPin....\n");
        return rv;
    }
    // The new-key-set state is used only once: it sets g_PendingEnrollment and goes back to 0.
    if (ctx->newKeySetState == 2) {
        g_PendingEnrollment = true;
        ctx->newKeySetState = 0;
    }

    std::uint32_t mode = 0;
    std::uint8_t selector = 0;
    // Raw data is signed only when it is held and the key and hash match. A well-formed display
    // message gives mode 1; any other result except a too-long item gives mode 2. A too-long item
    // stops the signature and returns its code.
    if (h->rawData && RawSelector(*key, h->algId, &selector)) {
        const std::uint32_t check = CspCheckDisplayXml(h->rawData, h->rawLen);
        if (check == kDisplayItemTooLong) return kDisplayItemTooLong;
        mode = check == kDisplayOk ? 1 : 2;
    }
    {
        char line[96];
        std::snprintf(line, sizeof line, "pTmpKey:%#x, sflag:%d, bHashType:%d\n", key->algId,
                      int(mode), int(selector));
        kv::plat::DebugOutput(line);
    }
    std::uint8_t sig[512];
    std::uint32_t sigLen = sizeof sig;
    if (mode != 0) {
        CspTraceFail("---->raw data to sign, length : ", h->rawLen);
        rv = dev_PriKeySign(&ctx->info, key, mode, selector, h->rawData, h->rawLen, sig, &sigLen);
    } else if (rsa) {
        rv = dev_PriKeySign(&ctx->info, key, 0, 0, tbs, prefixLen + h->hashLen, sig, &sigLen);
    } else {
        rv = dev_PriKeySign(&ctx->info, key, 0, 0, h->value, h->hashLen, sig, &sigLen);
    }
    if (rv != 0) {
        CspTrace("---->dev_PriKeySign....\n");
        return rv;
    }
    // An SM2 signature must be exactly 64 bytes, r then s.
    if (sigLen > *pcbSigLen || (!rsa && sigLen != 64)) return NTE_FAIL;
    // The result is byte-reversed for the caller: RSA as one number, SM2 r and s each on its own,
    // 32 bytes apiece.
    if (rsa) {
        ReverseBytes(pbSignature, sig, sigLen);
    } else {
        ReverseBytes(pbSignature, sig, 32);
        ReverseBytes(pbSignature + 32, sig + 32, 32);
    }
    *pcbSigLen = sigLen;
    return 0;
}

std::uint32_t uk_VerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash,
                                 const std::uint8_t* pbSignature, std::uint32_t cbSigLen,
                                 HCRYPTKEY hPubKey, std::uint32_t dwFlags) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    CspHashObj* h = CspLookupHash(hHash);
    if (!h) return NTE_BAD_HASH;
    if (dwFlags != 0 && dwFlags != CRYPT_NOHASHOID) return NTE_BAD_FLAGS;
    CspKeyObj* key = CspLookupKey(hPubKey);
    if (!key) return NTE_BAD_KEY;
    if (CspIsRsaKeyPair(key->algId)) {
        const std::uint32_t k = key->keyLen;
        // The signature must be exactly keyLen bytes, between 1 and 256, which is the size of be.
        if (cbSigLen != k || k == 0 || k > 256) return NTE_BAD_DATA;
        std::uint8_t be[256], block[512];
        ReverseBytes(be, pbSignature, k);
        // The whole recovered block is compared: padding is checked here.
        CspKeyObj raw = *key;
        // Padding is set to 0 on the copy so the recovered block comes back whole. The copy is
        // wiped afterwards and the caller's key object is left as it was.
        raw.padding = 0;
        std::uint32_t blockLen = sizeof block;
        std::uint32_t rv = dev_PubKeyVerify(&ctx->info, &raw, be, k, nullptr, 0, block, &blockLen);
        CspKeyObj_Wipe(&raw);
        if (rv != 0) {
            CspTrace("---->dev_PubKeyVerify....\n");
            return rv;
        }
        rv = CspFinishHash(h);
        if (rv != 0) return rv;
        const std::uint8_t* prefix = nullptr;
        std::uint32_t prefixLen = 0;
        Prefix(h->algId, dwFlags == CRYPT_NOHASHOID, &prefix, &prefixLen);
        const std::uint32_t dataLen = prefixLen + h->hashLen;
        // The block must match the key's length and leave room for 00 01, at least eight FF bytes
        // and a 00. E.g. k 256 with SHA-256: dataLen is 19 + 32 = 51, FF fills bytes 2 to 203, 00
        // is at 204, the prefix starts at 205 and the hash at 224.
        if (blockLen != k || dataLen + 11 > k) return NTE_BAD_SIGNATURE;
        std::uint8_t expected[256];
        expected[0] = 0x00;
        expected[1] = 0x01;
        std::memset(expected + 2, 0xFF, k - dataLen - 3);
        expected[k - dataLen - 1] = 0x00;
        if (prefixLen) std::memcpy(expected + k - dataLen, prefix, prefixLen);
        std::memcpy(expected + k - h->hashLen, h->value, h->hashLen);
        return std::memcmp(expected, block, k) == 0 ? 0 : NTE_BAD_SIGNATURE;
    }
    if (CspIsSm2KeyPair(key->algId)) {
        // Both tests must hold: twice keyLen, and exactly 64 bytes.
        if (cbSigLen != 2 * key->keyLen || cbSigLen != 64) return NTE_BAD_DATA;
        std::uint32_t rv = CspFinishHash(h);
        if (rv != 0) return rv;
        std::uint8_t rs[64];
        // r and s are each reversed on their own into the token's order, matching what uk_SignHash
        // does in reverse.
        ReverseBytes(rs, pbSignature, 32);
        ReverseBytes(rs + 32, pbSignature + 32, 32);
        // The finished hash value is passed, not raw data. For SM3 it already includes Z when
        // uk_CreateHash found an SM2 key.
        rv = dev_PubKeyVerify(&ctx->info, key, rs, 64, h->value, h->hashLen, nullptr, nullptr);
        if (rv != 0) CspTrace("---->dev_PubKeyVerify....\n");
        return rv;
    }
    return NTE_BAD_TYPE;
}
