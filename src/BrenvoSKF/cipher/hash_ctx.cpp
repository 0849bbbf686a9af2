// Hash contexts: SM3 (optionally over the signer's SM2 Z value first),
// SHA-1, SHA-256, SHA-384, SHA-512 and MD5, all computed in the library.
#include <cstring>
#include <new>

#include "cipher/devfunc_cipher.h"
#include "common/crypto/soft_error.h"
#include "common/pk/sm2.h"
#include "core/frame.h"

namespace skf {

// Logs these functions under the device-function file's tag.
#define CLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

// 0 marks an unknown algorithm; the SKF digest functions test for it before hashing, since
// HashUpdate and HashFinal do nothing for such an identifier.
ULONG DigestLen(ULONG algId) {
    switch (algId) {
        case SGD_SM3:
            return SM3_DIGEST_LEN;
        case SGD_SHA1:
            return SHA1_DIGEST_LEN;
        case SGD_SHA256:
            return SHA256_DIGEST_LEN;
        case SGD_SHA384:
            return SHA384_DIGEST_LEN;
        case SGD_SHA512:
            return SHA512_DIGEST_LEN;
        case SGD_MD5:
            return MD5_DIGEST_LEN;
        default:
            return 0;
    }
}

ULONG DF_HashInit_SM3(DevCtx* dev, ULONG ulAlgID, const ECCPUBLICKEYBLOB* pPubKey,
                      const BYTE* pucID, ULONG ulIDLen, HashCtx** phHash) {
    HashCtx* h = new (std::nothrow) HashCtx;
    if (h == nullptr) {
        CLOG(LOG_ERROR, "malloc pHashCtx err[%#x]", static_cast<unsigned>(SAR_MEMORYERR));
        return SAR_MEMORYERR;
    }
    // Zeroed so the states of the algorithms not chosen hold no stale bytes, and AlgID is 0 until
    // the switch has succeeded.
    std::memset(h, 0, sizeof *h);
    h->pDevCtx = dev;
    switch (ulAlgID) {
        case SGD_SM3: {
            BYTE z[32];
            if (ulIDLen != 0) {
                Sm2PublicKey pub{};
                // Only the low 32 bytes of each 64-byte coordinate are taken, since an SKF blob
                // keeps a 256-bit value right-aligned in them.
                std::memcpy(&pub.bits, &pPubKey->BitLen, sizeof pub.bits);
                std::memcpy(pub.x, pPubKey->XCoordinate + 32, 32);
                std::memcpy(pub.y, pPubKey->YCoordinate + 32, 32);
                if (SM2_GetZ(&pub, pucID, ulIDLen, z) != 0) {
                    // An ID whose length in bits does not fit the 16-bit ENTL.
                    CLOG(LOG_ERROR, "user ID too long[%d]", static_cast<int>(ulIDLen));
                    delete h;
                    return SAR_INVALIDPARAMERR;
                }
            }
            // With an ID, Z is hashed first, so the digest becomes SM3(Z || M) as SM2 signing uses
            // it; without one it is plain SM3, and z is never read uncomputed.
            sm3_init(&h->sm3);
            if (ulIDLen != 0) sm3_update(&h->sm3, z, sizeof z);
            break;
        }
        case SGD_SHA1:
            sha1_init(&h->sha1);
            break;
        case SGD_SHA256:
            sha256_init(&h->sha256);
            break;
        case SGD_SHA384:
            sha384_init(&h->sha384);
            break;
        case SGD_SHA512:
            sha512_init(&h->sha512);
            break;
        case SGD_MD5:
            md5_init(&h->md5);
            break;
        default:
            CLOG(LOG_ERROR, "not support alg[%#x]", ulAlgID);
            delete h;
            return SAR_INVALIDPARAMERR;
    }
    // Set only after a successful set-up, so an unknown identifier never reaches a context handed
    // out.
    h->AlgID = ulAlgID;
    h->Tag = kTagHash;
    *phHash = h;
    return SAR_OK;
}

void HashUpdate(HashCtx* h, const BYTE* data, ULONG len) {
    switch (h->AlgID) {
        case SGD_SM3:
            sm3_update(&h->sm3, data, len);
            break;
        case SGD_SHA1:
            sha1_update(&h->sha1, data, len);
            break;
        case SGD_SHA256:
            sha256_update(&h->sha256, data, len);
            break;
        case SGD_SHA384:
            sha384_update(&h->sha384, data, len);
            break;
        case SGD_SHA512:
            sha512_update(&h->sha512, data, len);
            break;
        case SGD_MD5:
            md5_update(&h->md5, data, len);
            break;
        default:
            break;
    }
}

void HashFinal(HashCtx* h, BYTE* out) {
    switch (h->AlgID) {
        case SGD_SM3:
            sm3_final(&h->sm3, out);
            break;
        case SGD_SHA1:
            // The argument order differs between these libraries: SHA-1, SHA-256 and MD5 take the
            // output first, the others take it second.
            sha1_final(out, &h->sha1);
            break;
        case SGD_SHA256:
            sha256_final(out, &h->sha256);
            break;
        case SGD_SHA384:
            sha384_final(&h->sha384, out);
            break;
        case SGD_SHA512:
            sha512_final(&h->sha512, out);
            break;
        case SGD_MD5:
            md5_final(out, &h->md5);
            break;
        default:
            break;
    }
}

void FreeHashCtx(HashCtx* hash) {
    if (hash == nullptr) return;
    // Wipes the whole record, the state of every algorithm included, before the memory is freed.
    soft_wipe(hash, sizeof *hash);
    delete hash;
}

}  // namespace skf
