// Key objects: generation of session keys and key pairs, derivation from a
// hash value, and the key parameters.
#include <cstdio>
#include <cstring>
#include <new>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/blob/key_blobs.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "platform/debug_out.h"
#include "platform/memory.h"

namespace {

// A key object that is not listed yet (listed by Publish).
CspKeyObj* NewUnlisted() {
    // Allocation uses nothrow, so a failed new yields null, which every caller turns into
    // NTE_NO_MEMORY; CspKeyObj_Init runs only on an object that exists.
    auto* k = new (std::nothrow) CspKeyObj;
    if (k) CspKeyObj_Init(k);
    return k;
}

// The handle is the object's own address, and the object joins CspKeyList before the caller
// receives that handle.
void Publish(CspKeyObj* k, HCRYPTKEY* phKey) {
    CspKeyList().Add(k);
    *phKey = reinterpret_cast<HCRYPTKEY>(k);
}

bool IsDesFamily(std::uint32_t alg) {
    return alg == CALG_DES || alg == CALG_3DES || alg == CALG_3DES_112;
}
// SM1 is counted with the AES family, so an SM1 key also takes a 16-byte IV.
bool IsAesFamily(std::uint32_t alg) {
    return alg == CALG_AES || alg == CALG_AES_128 || alg == CALG_AES_192 || alg == CALG_AES_256 ||
           alg == CALG_SM1;
}
// IV length of a block cipher key, 0 for other keys.
std::uint32_t IvLen(std::uint32_t alg) { return IsDesFamily(alg) ? 8 : IsAesFamily(alg) ? 16 : 0; }

// Fills a fresh session key whose lengths come from CspSessionAlg; for RC4 the upper 16 bits of
// dwFlags may override the key length in bits, e.g. dwFlags 0x00280000 gives 40 bits, so keyLen 5.
std::uint32_t GenSessionKey(CspProvCtx* ctx, std::uint32_t algId, std::uint32_t dwFlags,
                            CspKeyObj* k) {
    std::uint32_t keyLen = 0, blockLen = 0;
    CspSessionAlg(algId, &keyLen, &blockLen);
    if (algId == CALG_RC4) {
        const std::uint32_t bits = dwFlags >> 16;
        if (bits != 0) {
            // RC4 sizes must be whole bytes from 40 to 128 bits: 44 fails the %8 test and 136
            // fails the range, both with NTE_BAD_FLAGS.
            if (bits < 40 || bits > 128 || bits % 8 != 0) return NTE_BAD_FLAGS;
            keyLen = bits / 8;
        }
    }
    k->algId = algId;
    k->keyLen = keyLen;
    k->blockLen = blockLen;
    std::uint32_t rv = uk_GenRandom(&ctx->info, keyLen, k->key);
    if (rv != 0) {
        CspTrace("---->dev_GenRandom...\n");
        return rv;
    }
    // An RC4 key without CRYPT_NO_SALT gets keyLen random salt bytes in iv, and saltFlag 1, which
    // uk_SetKeyParam requires before it accepts KP_SALT.
    if (algId == CALG_RC4 && !(dwFlags & CRYPT_NO_SALT)) {
        k->saltFlag = 1;
        rv = uk_GenRandom(&ctx->info, keyLen, k->iv);
        if (rv != 0) {
            CspTrace("---->dev_GenRandom...\n");
            return rv;
        }
    }
    return 0;
}

// Checks the container kind, validates the size, verifies the PIN, updates enrollment state and
// then has the device generate the pair; an RSA request in a container holding SM2, or the
// reverse, stops before any PIN or device call.
std::uint32_t GenKeyPair(CspProvCtx* ctx, std::uint32_t algId, std::uint32_t dwFlags,
                         CspKeyObj* k) {
    const bool rsa = CspIsRsaKeyPair(algId);
    if (rsa && CspHoldsSm2(ctx)) {
        CspTrace("---->This is a  SM2 Container......\n");
        return CSP_CONTAINER_KIND_MISMATCH;
    }
    if (!rsa && CspHoldsRsa(ctx)) {
        CspTrace("---->This is a  RSA Container......\n");
        return CSP_CONTAINER_KIND_MISMATCH;
    }
    // SM2 pairs are 32 bytes; only RSA reads a size from the upper half of dwFlags.
    std::uint32_t keyLen = 32;
    if (rsa) {
        // 1024 (or 0) and 2048 bits only: no pair of another size is
        // reported as the size asked for.
        const std::uint32_t bits = dwFlags >> 16;
        if (bits != 0 && bits != 1024 && bits != 2048) {
            CspTraceFail("---->NTE_BAD_FLAGS(key size). Code : ", bits);
            return NTE_BAD_FLAGS;
        }
        // Example: dwFlags 0x08000000 gives 2048 bits, so keyLen 256; 0 or 1024 gives 128.
        keyLen = bits == 2048 ? 256 : 128;
    }
    // The cached PIN may be used when PIN caching is on, a new key set is being made, or an
    // enrollment is pending.
    const bool cached = ctx->info.pincache == 1 || ctx->newKeySetState != 0 || g_PendingEnrollment;
    std::uint32_t rv = uk_VerifyUserPin(ctx, cached);
    if (rv != 0) {
        CspTrace("----->uk_VerifyUserPin......\n");
        return rv;
    }
    // State 1 advances to 2; any nonzero state records the container name for an RSA pair and
    // clears the recorded name for an SM2 pair.
    const std::uint32_t was = ctx->newKeySetState;
    if (was == 1) ctx->newKeySetState = 2;
    if (was != 0) {
        if (rsa)
            std::snprintf(g_PendingEnrollmentContainer, sizeof g_PendingEnrollmentContainer, "%s",
                          ctx->containerName);
        else
            g_PendingEnrollmentContainer[0] = 0;
    }
    k->algId = algId;
    // sessionFlag 0 marks a container pair; KeyCertificate accepts only such keys, and
    // ExportPrivate refuses keys with sessionFlag 1.
    k->sessionFlag = 0;
    k->keyLen = k->blockLen = keyLen;
    rv = dev_GenRSAKeyPair(&ctx->info, k);
    if (rv != 0) {
        CspTrace("---->dev_GenRSAKeyPair......\n");
        return rv;
    }
    // After generation, the context's exchange or signature slot takes the algorithm and length,
    // and then the whole slot is byte-copied over k, so the returned object mirrors that slot.
    CspKeyObj* user = CspIsSignatureKey(algId) ? &ctx->signKey : &ctx->exchKey;
    user->algId = algId;
    user->keyLen = user->blockLen = keyLen;
    std::memcpy(k, user, sizeof *k);
    return 0;
}

}  // namespace

// A slot counts as held only with the matching algorithm and a nonzero keyLen; a slot with keyLen
// 0 counts as empty.
bool CspHoldsSm2(const CspProvCtx* ctx) {
    return (ctx->exchKey.algId == CALG_SM2_KEYX && ctx->exchKey.keyLen) ||
           (ctx->signKey.algId == CALG_SM2_SIGN && ctx->signKey.keyLen);
}
bool CspHoldsRsa(const CspProvCtx* ctx) {
    return (ctx->exchKey.algId == CALG_RSA_KEYX && ctx->exchKey.keyLen) ||
           (ctx->signKey.algId == CALG_RSA_SIGN && ctx->signKey.keyLen);
}

std::uint32_t uk_GenKey(HCRYPTPROV hProv, std::uint32_t algId, std::uint32_t dwFlags,
                        HCRYPTKEY* phKey) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    std::uint32_t pairAlg = 0;
    // AT_KEYEXCHANGE and AT_SIGNATURE map to the RSA pair algorithms, SM2 algorithms pass through,
    // and anything else must be a session algorithm.
    if (algId == AT_KEYEXCHANGE || algId == CALG_RSA_KEYX)
        pairAlg = CALG_RSA_KEYX;
    else if (algId == AT_SIGNATURE || algId == CALG_RSA_SIGN)
        pairAlg = CALG_RSA_SIGN;
    else if (algId == CALG_SM2_KEYX || algId == CALG_SM2_SIGN)
        pairAlg = algId;
    // Called with null outputs, CspSessionAlg serves only as a test of whether algId is a session
    // algorithm.
    const bool session = CspSessionAlg(algId, nullptr, nullptr);
    if (!pairAlg && !session) {
        CspTrace("---->NTE_BAD_ALGID......\n");
        return NTE_BAD_ALGID;
    }
    CspKeyObj* k = NewUnlisted();
    if (!k) {
        CspTrace("---->NTE_NO_MEMORY...\n");
        return NTE_NO_MEMORY;
    }
    // A session algorithm goes to GenSessionKey; any other goes to GenKeyPair with the mapped pair
    // algorithm.
    const std::uint32_t rv =
        session ? GenSessionKey(ctx, algId, dwFlags, k) : GenKeyPair(ctx, pairAlg, dwFlags, k);
    if (rv != 0) {
        // On failure the object is freed without ever being listed, so no handle is returned.
        CspFreeKey(k);
        return rv;
    }
    Publish(k, phKey);
    return 0;
}

std::uint32_t uk_DeriveKey(HCRYPTPROV hProv, std::uint32_t algId, HCRYPTHASH hBase,
                           std::uint32_t dwFlags, HCRYPTKEY* phKey) {
    if (!CspLookupProv(hProv)) return NTE_BAD_UID;
    CspHashObj* h = CspLookupHash(hBase);
    if (!h) return NTE_BAD_HASH;
    // A hash in state 0x1000 is refused; any other state is brought to its final value by
    // CspFinishHash before bytes are taken.
    if (h->state == 0x1000) return NTE_BAD_HASH_STATE;
    std::uint32_t rv = CspFinishHash(h);
    if (rv != 0) {
        CspTrace("---->dev_hashfinal....\n");
        return rv;
    }
    std::uint32_t keyLen = 0, blockLen = 0;
    if (!CspSessionAlg(algId, &keyLen, &blockLen)) return NTE_BAD_TYPE;
    // With CRYPT_UPDATE_KEY on RC4, *phKey is read as the handle of an existing RC4 key, whose
    // first 16 key bytes are replaced by the hash value; no new handle is made.
    if (algId == CALG_RC4 && (dwFlags & CRYPT_UPDATE_KEY)) {
        CspKeyObj* k = CspLookupKey(*phKey);
        if (!k || k->algId != CALG_RC4) return NTE_BAD_KEY;
        if (h->hashLen < 16) return NTE_BAD_HASH;
        std::memcpy(k->key, h->value, 16);
        return 0;
    }
    // The key is the first keyLen bytes of the hash value, so a value shorter than the key is
    // refused; e.g. a 16-byte hash cannot yield a 24-byte key.
    if (h->hashLen < keyLen) return NTE_BAD_HASH;
    CspKeyObj* k = NewUnlisted();
    if (!k) return NTE_NO_MEMORY;
    k->algId = algId;
    k->keyLen = keyLen;
    k->blockLen = blockLen;
    std::memcpy(k->key, h->value, keyLen);
    Publish(k, phKey);
    return 0;
}

std::uint32_t uk_SetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, std::uint32_t dwParam,
                             const std::uint8_t* pbData, std::uint32_t dwFlags) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    CspKeyObj* k = CspLookupKey(hKey);
    if (!k) return NTE_BAD_KEY;
    // Any nonzero dwFlags is refused for every parameter.
    if (dwFlags != 0) {
        CspTrace("---->NTE_BAD_FLAGS.....\n");
        return NTE_BAD_FLAGS;
    }
    std::uint32_t v = 0;
    // The DWORD parameters are read by memcpy from the first 4 bytes of pbData, so pbData need not
    // be aligned.
    auto dword = [&] { std::memcpy(&v, pbData, 4); };
    const bool rc4 = k->algId == CALG_RC4;
    switch (dwParam) {
        case KP_IV: {
            // The IV length follows the cipher family (8 or 16 bytes), and setting an IV also
            // switches the key to CBC mode.
            const std::uint32_t n = IvLen(k->algId);
            if (n == 0) {
                CspTrace("---->NTE_BAD_TYPE(KP_IV).....\n");
                return NTE_BAD_TYPE;
            }
            std::memcpy(k->iv, pbData, n);
            k->mode = CRYPT_MODE_CBC;
            return 0;
        }
        case KP_SALT:
        case KP_SALT_EX: {
            // Salt applies only to an RC4 key with saltFlag set and at most 16 key bytes; it fills
            // the 16 - keyLen bytes after the key, e.g. 11 bytes for a 5-byte key.
            if (!rc4 || !k->saltFlag || k->keyLen > 16) {
                CspTrace("---->NTE_BAD_TYPE(KP_SALT).....\n");
                return NTE_BAD_TYPE;
            }
            const std::uint32_t n = 16 - k->keyLen;
            if (dwParam == KP_SALT) {
                std::memcpy(k->iv, pbData, n);
                return 0;
            }
            // A CRYPT_INTEGER_BLOB: cbData, then the pointer to the bytes;
            // no more than cbData bytes are read.
            std::uint32_t cb = 0;
            const std::uint8_t* bytes = nullptr;
            // The blob is read as cbData at offset 0 and the byte pointer at offset 8.
            std::memcpy(&cb, pbData, 4);
            std::memcpy(&bytes, pbData + 8, sizeof bytes);
            // For example, with cb 4 and n 11, four bytes are copied and the other seven stay
            // zero.
            const std::uint32_t take = cb < n ? cb : n;
            // A null pointer with a nonzero count is refused; a count of 0 just zeroes the salt.
            if (take && !bytes) return NTE_BAD_DATA;
            std::memset(k->iv, 0, n);
            if (take) std::memcpy(k->iv, bytes, take);
            return 0;
        }
        case KP_PADDING:
            if (rc4) return NTE_BAD_TYPE;
            dword();
            // Padding values 0 to 4 are accepted and stored.
            if (v >= 5) {
                CspTrace("---->NTE_BAD_DATA(KP_PADDING).....\n");
                return NTE_BAD_DATA;
            }
            k->padding = v;
            return 0;
        case KP_MODE:
            if (rc4) return NTE_BAD_TYPE;
            dword();
            // Only CBC and ECB are accepted; other modes are refused with NTE_BAD_TYPE.
            if (v != CRYPT_MODE_CBC && v != CRYPT_MODE_ECB) {
                CspTrace("---->NTE_BAD_TYPE(KP_MODE).....\n");
                return NTE_BAD_TYPE;
            }
            k->mode = v;
            return 0;
        case KP_PERMISSIONS:
            dword();
            // Values up to 512 return 0, and k->permissions is left as it was.
            if (v > 512) {
                CspTrace("---->NTE_BAD_DATA(KP_PERMISSIONS).....\n");
                return NTE_BAD_DATA;
            }
            return 0;
        case KP_CERTIFICATE:
            return CspWriteKeyCertificate(ctx, k, pbData);
        default:
            CspTrace("---->NTE_BAD_TYPE(dwFlag).....\n");
            return NTE_BAD_TYPE;
    }
}

namespace {

// Follows the size-query rule: a null buffer gets only the size, a short buffer gets the size and
// NTE_BUFFER_TOO_SMALL, and otherwise n bytes are copied and *pcb is set to n.
std::uint32_t PutBytes(const void* src, std::uint32_t n, std::uint8_t* pbData, std::uint32_t* pcb) {
    if (!pbData) {
        *pcb = n;
        return 0;
    }
    if (*pcb < n) {
        *pcb = n;
        CspTrace("---->NTE_BUFFER_TOO_SMALL.....\n");
        return NTE_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbData, src, n);
    *pcb = n;
    return 0;
}

// Reads the key's certificate from the container, with TRUE selecting the signature slot; only
// pair keys with sessionFlag 0 qualify.
std::uint32_t KeyCertificate(CspProvCtx* ctx, CspKeyObj* k, std::uint8_t* pbData,
                             std::uint32_t* pcb) {
    if (!CspIsRsaKeyPair(k->algId) && !CspIsSm2KeyPair(k->algId)) {
        CspTrace("---->NTE_BAD_TYPE(KP_CERTIFICATE).....\n");
        return NTE_BAD_TYPE;
    }
    if (k->sessionFlag != 0) return NTE_BAD_KEY;
    std::uint8_t cert[2048];
    ULONG len = sizeof cert;
    const std::uint32_t rv = CSP_SKF(SKF_ExportCertificate, ctx->info.hCon,
                                     CspIsSignatureKey(k->algId) ? TRUE : FALSE, cert, &len);
    // A length larger than the local 2048-byte buffer is treated like a device error.
    if (rv != SAR_OK || len > sizeof cert) {
        CspTraceFail("---->SKF_ExportCertificate Error. Code : ", rv);
        CspTrace("---->dev_ReadCert.....\n");
        return NTE_FAIL;
    }
    if (len == 0) return NTE_BAD_DATA;
    // A container without a signature certificate answers the signature
    // slot with its exchange certificate (what SKF callers get): that one
    // is the signature key's only when it certifies that key (a container
    // with one key pair keeps its certificate in the exchange slot).
    if (CspIsSignatureKey(k->algId)) {
        std::uint8_t exchange[2048];
        ULONG exchangeLen = sizeof exchange;
        // The exchange certificate is read as well; when it is byte-identical to what the
        // signature slot returned and does not certify the signature key, the read fails instead
        // of handing back the exchange certificate.
        if (CSP_SKF(SKF_ExportCertificate, ctx->info.hCon, FALSE, exchange, &exchangeLen) ==
                SAR_OK &&
            exchangeLen == len && std::memcmp(exchange, cert, len) == 0 &&
            !dev_CertIsOfKey(&ctx->info, k, cert, len)) {
            CspTraceFail("---->SKF_ExportCertificate Error. Code : ", SAR_CERTNOTFOUNTERR);
            CspTrace("---->dev_ReadCert: the exchange certificate, not the signature key's\n");
            return NTE_FAIL;
        }
    }
    return PutBytes(cert, len, pbData, pcb);
}

}  // namespace

std::uint32_t uk_GetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, std::uint32_t dwParam,
                             std::uint8_t* pbData, std::uint32_t* pcbDataLen) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    CspKeyObj* k = CspLookupKey(hKey);
    if (!k) return NTE_BAD_KEY;
    // With a buffer, at least 4 bytes are required for every parameter, including the byte-string
    // ones; a null buffer is a size query.
    if (pbData && *pcbDataLen < 4) {
        CspTrace("---->NTE_BUFFER_TOO_SMALL.....\n");
        return NTE_BUFFER_TOO_SMALL;
    }
    const bool rc4 = k->algId == CALG_RC4;
    std::uint32_t v = 0;
    switch (dwParam) {
        case KP_IV: {
            // The IV can be read only in CBC mode: RC4 gets NTE_BAD_TYPE and a block key in
            // another mode gets NTE_BAD_FLAGS.
            if (k->mode != CRYPT_MODE_CBC || rc4) return rc4 ? NTE_BAD_TYPE : NTE_BAD_FLAGS;
            const std::uint32_t n = IvLen(k->algId);
            if (n == 0) return NTE_BAD_TYPE;
            return PutBytes(k->iv, n, pbData, pcbDataLen);
        }
        case KP_SALT:
            if (!rc4 || k->keyLen > 16) return NTE_BAD_TYPE;
            // Reading the salt checks neither saltFlag nor the buffer beyond PutBytes; it returns
            // the 16 - keyLen bytes after the key.
            return PutBytes(k->iv, 16 - k->keyLen, pbData, pcbDataLen);
        case KP_PADDING:
        case KP_MODE:
            if (rc4) return NTE_BAD_TYPE;
            v = dwParam == KP_MODE ? k->mode : k->padding;
            break;
        case KP_PERMISSIONS:
            v = k->permissions;
            break;
        case KP_ALGID:
            v = k->algId;
            break;
        case KP_BLOCKLEN:
            // Lengths are kept in bytes and reported in bits, e.g. keyLen 16 is reported as 128.
            v = k->blockLen * 8;
            break;
        case KP_KEYLEN:
            v = k->keyLen * 8;
            break;
        case KP_CERTIFICATE:
            return KeyCertificate(ctx, k, pbData, pcbDataLen);
        default:
            return NTE_BAD_TYPE;
    }
    return PutBytes(&v, 4, pbData, pcbDataLen);
}
