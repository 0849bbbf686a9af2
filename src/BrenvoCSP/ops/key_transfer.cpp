// Key blobs out of and into the provider: SIMPLEBLOB, PUBLICKEYBLOB and
// PRIVATEKEYBLOB (plain and enveloped).
#include <cstring>
#include <new>
#include <vector>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/keyblob.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/blob/key_blob_der.h"
#include "BrenvoCSP/blob/key_blobs.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/crypto/des.h"
#include "common/pk/rsa.h"
#include "common/pk/rsa_pri_der.h"
#include "platform/memory.h"

namespace {

// Writes little-endian byte by byte, whatever the host order.
void PutLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}
void PutLe64(std::uint8_t* p, std::uint64_t v) {
    PutLe32(p, std::uint32_t(v));
    PutLe32(p + 4, std::uint32_t(v >> 32));
}
// Writes the 8-byte blob header: type, version, 16-bit reserved little-endian, then the ALG_ID.
void Header(std::uint8_t* p, std::uint8_t type, std::uint16_t reserved, std::uint32_t alg) {
    p[0] = type;
    p[1] = kCurBlobVersion;
    p[2] = std::uint8_t(reserved);
    p[3] = std::uint8_t(reserved >> 8);
    PutLe32(p + 4, alg);
}

// Returns 1, not 0, when only the size was answered, so callers can tell "stop with success" (they
// map 1 to 0) from "buffer is ready".
std::uint32_t SizeCheck(std::uint32_t need, std::uint8_t* pbData, std::uint32_t* pcb) {
    if (!pbData) {
        *pcb = need;
        return 1;  // size answered
    }
    if (*pcb < need) {
        *pcb = need;
        return NTE_BUFFER_TOO_SMALL;
    }
    return 0;
}

// PUBLICKEYBLOB of an RSA key (modulus big-endian, n bytes) or an SM2 point.
std::uint32_t PublicBlobSize(const CspKeyObj& k) {
    // RSA is 20 bytes of header, magic, bit length and exponent, then the modulus, e.g. 148 for a
    // 128-byte key; SM2 is 12 bytes plus two 64-byte coordinate fields, giving 140.
    return CspIsRsaKeyPair(k.algId) ? 20 + k.keyLen : 140;
}
void WriteRsaPublic(std::uint8_t* out, std::uint32_t alg, const std::uint8_t* modulus,
                    std::uint32_t n, std::uint32_t e) {
    Header(out, kPublicKeyBlob, 0, alg);
    PutLe32(out + 8, kRsa1Magic);
    PutLe32(out + 12, n * 8);
    PutLe32(out + 16, e);
    // The modulus arrives big-endian and is stored reversed, least significant byte first, from
    // offset 20.
    ReverseBytes(out + 20, modulus, n);
}
void WriteSm2Public(std::uint8_t* out, std::uint32_t alg, const std::uint8_t* x,
                    const std::uint8_t* y) {
    // The buffer is zeroed first so the upper 32 bytes of each 64-byte coordinate field stay zero;
    // x is stored reversed at 12 and y at 76.
    std::memset(out, 0, 140);
    Header(out, kPublicKeyBlob, 0, alg);
    PutLe32(out + 8, 256);
    ReverseBytes(out + 12, x, 32);
    ReverseBytes(out + 76, y, 32);
}

std::uint32_t ExportPublic(CspProvCtx* ctx, CspKeyObj* k, std::uint8_t* pbData,
                           std::uint32_t* pcb) {
    if (!CspIsRsaKeyPair(k->algId) && !CspIsSm2KeyPair(k->algId)) return NTE_BAD_TYPE;
    const std::uint32_t size = PublicBlobSize(*k);
    std::uint32_t rv = SizeCheck(size, pbData, pcb);
    if (rv != 0) return rv == 1 ? 0 : rv;
    const BOOL sign = CspIsSignatureKey(k->algId) ? TRUE : FALSE;
    if (CspIsRsaKeyPair(k->algId)) {
        RSAPUBLICKEYBLOB pub;
        // The device's bit length must match the key's byte length; the modulus is right-aligned
        // in its fixed array, so its last n bytes are taken, and the 4 exponent bytes are read
        // big-endian.
        if (!CspKeyRsaPublicBlob(&ctx->info, k, sign, &pub) || pub.BitLen / 8 != k->keyLen) {
            CspTrace("---->dev_exportPubKey......\n");
            return NTE_FAIL;
        }
        const std::uint32_t n = k->keyLen;
        const std::uint32_t e = std::uint32_t(pub.PublicExponent[0]) << 24 |
                                std::uint32_t(pub.PublicExponent[1]) << 16 |
                                std::uint32_t(pub.PublicExponent[2]) << 8 | pub.PublicExponent[3];
        WriteRsaPublic(pbData, k->algId, pub.Modulus + sizeof pub.Modulus - n, n, e);
    } else {
        ECCPUBLICKEYBLOB pub;
        if (!CspKeyEccPublicBlob(&ctx->info, k, sign, &pub)) {
            CspTrace("---->dev_exportPubKey......\n");
            return NTE_FAIL;
        }
        // Each coordinate field is 64 bytes with the 256-bit value in its last 32, hence the +32.
        WriteSm2Public(pbData, k->algId, pub.XCoordinate + 32, pub.YCoordinate + 32);
    }
    *pcb = size;
    return 0;
}

std::uint32_t ExportSimple(CspProvCtx* ctx, CspKeyObj* k, HCRYPTKEY hPubKey, std::uint8_t* pbData,
                           std::uint32_t* pcb) {
    // The enciphering key must be an RSA or SM2 pair named by hPubKey; a zero handle is
    // NTE_BAD_KEY.
    CspKeyObj* pub = hPubKey ? CspLookupKey(hPubKey) : nullptr;
    if (!pub) return NTE_BAD_KEY;
    if (!CspIsRsaKeyPair(pub->algId) && !CspIsSm2KeyPair(pub->algId)) return NTE_BAD_PUBLIC_KEY;
    // Only a session key has bytes to encipher.
    if (k->sessionFlag != 1 || !CspSessionAlg(k->algId, nullptr, nullptr)) return NTE_BAD_KEY;
    std::uint32_t rv = SizeCheck(kSimpleBlobSize, pbData, pcb);
    if (rv != 0) return rv == 1 ? 0 : rv;
    std::uint8_t cipher[kSimpleBlobSize];
    // The cipher may use the blob size less the 12-byte prefix of header and the enciphering
    // ALG_ID.
    std::uint32_t cl = kSimpleBlobSize - 12;
    rv = dev_PubKeyEnc(&ctx->info, pub, k->key, k->keyLen, cipher, &cl);
    if (rv != 0) {
        CspTrace("---->dev_PubKeyEnc......\n");
        return rv;
    }
    Header(pbData, kSimpleBlob, 0, k->algId);
    PutLe32(pbData + 8, pub->algId);
    // The cipher is stored reversed after the prefix, and the reported size uses the actual cipher
    // length, not kSimpleBlobSize.
    ReverseBytes(pbData + 12, cipher, cl);
    *pcb = 12 + cl;
    return 0;
}

std::uint32_t ExportPrivate(CspProvCtx* ctx, CspKeyObj* k, std::uint32_t dwFlags,
                            std::uint8_t* pbData, std::uint32_t* pcb) {
    // Private export always verifies the PIN, allowing the cache, even for a size query.
    std::uint32_t rv = uk_VerifyUserPin(ctx, true);
    if (rv != 0) {
        CspTrace("----->uk_VerifyUserPin in export ......\n");
        return rv;
    }
    const bool rsa = CspIsRsaKeyPair(k->algId);
    if (!rsa && !CspIsSm2KeyPair(k->algId)) return NTE_BAD_TYPE;
    const std::uint32_t L = k->keyLen;
    const bool enveloped = dwFlags != 0;
    std::uint32_t size;
    // Plain RSA is 20 + 2L + 5L/2, e.g. 596 for L = 128; an enveloped RSA blob has the fixed
    // kEnvelopedExportSize.
    if (rsa) size = enveloped ? kEnvelopedExportSize : 20 + 2 * L + 5 * L / 2;
    // SM2: the 8-byte pointer at 16 is followed by the data at 24 (a
    // pointer at 16 with the data at 20 would overlap it).
    else
        size = enveloped ? 6 * L + kSm2PriDataAt : L + kSm2PriDataAt;
    rv = SizeCheck(size, pbData, pcb);
    if (rv != 0) return rv == 1 ? 0 : rv;
    // A size query has already been answered before a session key is refused here.
    if (k->sessionFlag == 1) return NTE_BAD_KEY;
    const std::uint32_t capacity = *pcb;
    // "ExportWithPublic" and its zero at the start of the caller's buffer
    // ask for the public blob after the private one (two sizes written).
    static const char kMarker[] = "ExportWithPublic";
    // The comparison includes the string's terminating zero, so the caller's buffer must hold at
    // least those bytes, zero included.
    const bool withPublic =
        capacity >= sizeof kMarker && std::memcmp(pbData, kMarker, sizeof kMarker) == 0;
    const std::uint32_t pubSize = PublicBlobSize(*k);
    // Room for both blobs, or no export at all.
    if (withPublic && pubSize > capacity - size) return NTE_BUFFER_TOO_SMALL;

    // The device gets a zeroed scratch buffer of the caller's full capacity; an allocation failure
    // becomes NTE_NO_MEMORY.
    std::vector<std::uint8_t> data;
    try {
        data.assign(capacity, 0);
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    }
    std::uint32_t dataLen = capacity;
    rv = dev_ExportPriKey(&ctx->info, k, data.data(), &dataLen, withPublic, enveloped);
    if (rv != 0) {
        kv::plat::SecureWipe(data.data(), data.size());
        CspTrace("---->dev_ExportPriKey......\n");
        return rv;
    }
    // With the public part requested, the device output ends with it: L modulus bytes for RSA or a
    // 64-byte point for SM2; the rest is private data.
    const std::uint32_t pubPart = withPublic ? (rsa ? L : 64) : 0;
    const std::uint32_t priData = dataLen - pubPart;
    std::uint32_t priSize;
    if (rsa && !enveloped)
        priSize = 20 + priData;
    else if (rsa)
        priSize = 8 + priData;
    else
        priSize = kSm2PriDataAt + priData;
    // The sizes are checked again with the device's actual output length, since it can differ from
    // the estimate.
    if (priSize > capacity || (withPublic && pubSize > capacity - priSize)) {
        kv::plat::SecureWipe(data.data(), data.size());
        return NTE_BUFFER_TOO_SMALL;
    }
    // reserved 1 in the header marks an enveloped blob.
    const std::uint16_t reserved = enveloped ? 1 : 0;
    Header(pbData, kPrivateKeyBlob, reserved, k->algId);
    if (rsa && !enveloped) {
        PutLe32(pbData + 8, kRsa2Magic);
        PutLe32(pbData + 12, L * 8);
        // A plain RSA blob always states the exponent 65537.
        PutLe32(pbData + 16, 65537);
        std::memcpy(pbData + 20, data.data(), priData);
    } else if (rsa) {
        // The device writes ALG_ID, bits, envelope bits and room up to the
        // envelope at 24 of its output, that is 32 of the blob.
        std::memcpy(pbData + 8, data.data(), priData);
        // The device output goes in from offset 8, and the field at 24 is set to the address of
        // offset 32 of this same buffer, as a process address.
        PutLe64(pbData + 24, reinterpret_cast<std::uintptr_t>(pbData + 32));
    } else {
        PutLe32(pbData + 8, k->algId);
        PutLe32(pbData + 12, priData * 8);
        // An SM2 blob holds its ALG_ID, bit length and a pointer at 16 to its own data at
        // kSm2PriDataAt, where the private bytes are copied.
        PutLe64(pbData + 16, reinterpret_cast<std::uintptr_t>(pbData + kSm2PriDataAt));
        std::memcpy(pbData + kSm2PriDataAt, data.data(), priData);
    }
    if (withPublic) {
        const std::uint8_t* pub = data.data() + priData;
        if (rsa)
            WriteRsaPublic(pbData + priSize, k->algId, pub, L, 65537);
        else
            WriteSm2Public(pbData + priSize, k->algId, pub, pub + 32);
        // With the public blob appended, two sizes are written, so the caller's length must have
        // room for two DWORDs.
        pcb[0] = priSize;
        pcb[1] = pubSize;
    } else {
        *pcb = priSize;
    }
    // The scratch buffer is wiped on every exit after the device export, including both failures.
    kv::plat::SecureWipe(data.data(), data.size());
    return 0;
}

}  // namespace

std::uint32_t uk_ExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey,
                           std::uint32_t dwBlobType, std::uint32_t dwFlags, std::uint8_t* pbData,
                           std::uint32_t* pcbDataLen) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    CspKeyObj* k = CspLookupKey(hKey);
    if (!k) return NTE_BAD_KEY;
    switch (dwBlobType) {
        case kSimpleBlob:
            return ExportSimple(ctx, k, hPubKey, pbData, pcbDataLen);
        case kPublicKeyBlob:
            // A public blob is never enciphered, so any hPubKey is refused.
            if (hPubKey) return NTE_BAD_PUBLIC_KEY;
            return ExportPublic(ctx, k, pbData, pcbDataLen);
        case kPrivateKeyBlob:
            // For a private blob, hPubKey is only checked to name a listed key; ExportPrivate does
            // not use it.
            if (hPubKey && !CspLookupKey(hPubKey)) return NTE_BAD_KEY;
            return ExportPrivate(ctx, k, dwFlags, pbData, pcbDataLen);
        default:
            return NTE_BAD_TYPE;
    }
}

namespace {

CspKeyObj* NewKey() {
    auto* k = new (std::nothrow) CspKeyObj;
    if (k) CspKeyObj_Init(k);
    return k;
}

// Returns 0 so each import path can end with return Publish(...).
std::uint32_t Publish(CspKeyObj* k, HCRYPTKEY* phKey) {
    CspKeyList().Add(k);
    *phKey = reinterpret_cast<HCRYPTKEY>(k);
    return 0;
}

std::uint32_t ImportSimple(CspProvCtx* ctx, const ParsedKeyBlob& b, std::uint32_t cb,
                           HCRYPTKEY hPubKey, std::uint32_t dwFlags, HCRYPTKEY* phKey) {
    // A simple blob needs an enciphering pair: a missing handle is ERROR_INVALID_PARAMETER, and a
    // public-only key with sessionFlag 1 is NTE_BAD_KEY.
    if (!hPubKey) return ERROR_INVALID_PARAMETER;
    CspKeyObj* pub = CspLookupKey(hPubKey);
    if (!pub || pub->sessionFlag == 1) return NTE_BAD_KEY;
    const std::uint32_t L = pub->keyLen;
    if (CspIsRsaKeyPair(pub->algId)) {
        // An RSA blob must be exactly the 12-byte prefix plus L cipher bytes; an SM2 blob must
        // exceed 3L + 12, i.e. 108 bytes for L = 32.
        if (cb != L + 12) {
            CspTrace("---->cbDatalen is valid...\n");
            return NTE_BAD_DATA;
        }
    } else if (CspIsSm2KeyPair(pub->algId)) {
        if (cb <= 3 * L + 12) {
            CspTrace("---->cbDatalen is valid...\n");
            return NTE_BAD_DATA;
        }
    } else {
        return NTE_BAD_KEY;
    }
    std::uint32_t keyLen = 0, blockLen = 0;
    if (!CspSessionAlg(b.aiKeyAlg, &keyLen, &blockLen)) return NTE_BAD_ALGID;
    // Here the cached PIN is used only when PIN caching is on.
    std::uint32_t rv = uk_VerifyUserPin(ctx, ctx->info.pincache == 1);
    if (rv != 0) return rv;
    std::vector<std::uint8_t> cipher(b.cipherLen);
    // The blob's cipher is reversed back to the device's byte order before deciphering.
    ReverseBytes(cipher.data(), b.cipher, b.cipherLen);
    std::uint8_t plain[512];
    std::uint32_t pl = sizeof plain;
    rv = dev_PriKeyDec(&ctx->info, pub, cipher.data(), b.cipherLen, plain, &pl);
    if (rv != 0) {
        CspTrace("---->dev_PriKeyDec......\n");
        return rv;
    }
    // The deciphered key must have its algorithm's length (RC4: 5 to 16).
    const bool fits = b.aiKeyAlg == CALG_RC4 ? (pl >= 5 && pl <= 16) : pl == keyLen;
    CspKeyObj* k = fits ? NewKey() : nullptr;
    if (!k) {
        // The plaintext buffer is wiped on both failure outcomes and after a successful copy.
        kv::plat::SecureWipe(plain, sizeof plain);
        return fits ? NTE_NO_MEMORY : NTE_BAD_DATA;
    }
    k->algId = b.aiKeyAlg;
    k->blockLen = blockLen;
    k->keyLen = pl;
    std::memcpy(k->key, plain, pl);
    kv::plat::SecureWipe(plain, sizeof plain);
    // saltFlag is set unless CRYPT_NO_SALT is given; no salt bytes are written here.
    k->saltFlag = (dwFlags & CRYPT_NO_SALT) ? 0 : 1;
    return Publish(k, phKey);
}

std::uint32_t ImportPublic(CspProvCtx* ctx, const ParsedKeyBlob& b, HCRYPTKEY* phKey) {
    CspKeyObj* k = NewKey();
    if (!k) return NTE_NO_MEMORY;
    // sessionFlag 1 makes ImportSimple and ExportPrivate refuse this public-only key.
    k->sessionFlag = 1;
    if (CspIsRsaKeyPair(b.aiKeyAlg)) {
        // Every RSA public key is kept as CALG_RSA_KEYX, whatever ALG_ID the blob names.
        k->algId = CALG_RSA_KEYX;
        k->keyLen = k->blockLen = b.pubLen;
        std::memcpy(k->key, b.pub, b.pubLen);
        // The exponent is kept for encryption and verification.
        k->rsaExponent[0] = std::uint8_t(b.exponent >> 24);
        k->rsaExponent[1] = std::uint8_t(b.exponent >> 16);
        k->rsaExponent[2] = std::uint8_t(b.exponent >> 8);
        k->rsaExponent[3] = std::uint8_t(b.exponent);
        return Publish(k, phKey);
    }
    k->algId = b.aiKeyAlg;
    k->keyLen = k->blockLen = 32;
    // The 64-byte SM2 point is kept as x then y.
    std::memcpy(k->key, b.pub, 64);
    // With a container the point goes there too (the pair is then whole
    // once its private half follows); without one it stays in the object.
    if (ctx->info.hCon) {
        const std::uint32_t rv = dev_ImportSM2PubKeyFromCert(&ctx->info, k, nullptr, 0);
        if (rv != 0) {
            CspTrace("---->dev_ImportSM2PubKey......\n");
            CspFreeKey(k);
            return rv;
        }
    }
    // The blob's ALG_ID is in place during the device call, and the object is then relabelled
    // CALG_SM2_KEYX.
    k->algId = CALG_SM2_KEYX;
    return Publish(k, phKey);
}

// The enveloped private key: the session key deciphered by the container's
// exchange pair, then three-key triple DES (decipher K3, encipher K2,
// decipher K1) over whole blocks, then the DER key.
std::uint32_t OpenEnvelope(CspProvCtx* ctx, const EnvelopedKeyParts& env, RsaPrivateKey* rsa) {
    std::uint8_t sk[512];
    std::uint32_t skLen = sizeof sk;
    std::uint32_t rv =
        dev_PriKeyDec(&ctx->info, &ctx->exchKey, env.sessionKey, env.sessionKeyLen, sk, &skLen);
    if (rv != 0) {
        CspTrace("---->dev_PriKeyDec......\n");
        return rv;
    }
    // The session key must decipher to 24 bytes, the three 8-byte DES keys.
    if (skLen != 24) {
        kv::plat::SecureWipe(sk, sizeof sk);
        return NTE_BAD_DATA;
    }
    // Deciphering works in a copy, so the caller's blob is left untouched, and the copy is wiped
    // after decoding.
    std::vector<std::uint8_t> der(env.priKey, env.priKey + env.priKeyLen);
    Des3Ctx c{};
    rv = des3key3(&c, 1, sk, 1, nullptr);
    if (rv == 0) rv = des3_dec(&c, der.data(), der.size(), der.data());
    kv::plat::SecureWipe(sk, sizeof sk);
    kv::plat::SecureWipe(&c, sizeof c);
    std::uint32_t result = NTE_BAD_DATA;
    // Only output starting with 0x30, the DER SEQUENCE tag, is passed to the decoder; everything
    // else is NTE_BAD_DATA.
    if (rv == 0 && !der.empty() && der[0] == 0x30) {
        if (DerDecodeRSAKeyBlob(der.data(), std::uint32_t(der.size()), rsa) == 0)
            result = 0;
        else
            CspTraceFail("---->DerDecodeRSAKey Error. Code : ", NTE_BAD_DATA);
    } else {
        CspTraceFail("---->DerDecodeRSAKey Error. Code : ", NTE_BAD_DATA);
    }
    kv::plat::SecureWipe(der.data(), der.size());
    CspTrace("---->DerDecodeRSAKey end ......\n");
    return result;
}

std::uint32_t ImportPrivate(CspProvCtx* ctx, const std::uint8_t* pb, std::uint32_t cb,
                            HCRYPTKEY* phKey) {
    const bool cached = ctx->info.pincache == 1 || g_PendingEnrollment;
    // A pending enrollment is consumed by this call whether or not the PIN check and the import
    // succeed.
    g_PendingEnrollment = false;
    std::uint32_t rv = uk_VerifyUserPin(ctx, cached);
    if (rv != 0) {
        CspTrace("----->uk_VerifyUserPin......\n");
        return rv;
    }
    auto* rsa = new (std::nothrow) RsaPrivateKey;
    if (!rsa) return NTE_NO_MEMORY;
    // The guard wipes and deletes the decoded RSA key on every return below.
    struct Wipe {
        RsaPrivateKey* p;
        ~Wipe() {
            kv::plat::SecureWipe(p, sizeof *p);
            delete p;
        }
    } wipe{rsa};
    ParsedKeyBlob b;
    // The ALG_ID is read straight from the header so an RSA pair aimed at an SM2 container is
    // refused before the blob is parsed.
    const std::uint32_t aiKeyAlg =
        cb >= 8 ? std::uint32_t(pb[4] | pb[5] << 8 | pb[6] << 16 | pb[7] << 24) : 0;
    if (CspIsRsaKeyPair(aiKeyAlg) && CspHoldsSm2(ctx)) {
        CspTrace("---->This is a  SM2 Container......\n");
        return CSP_CONTAINER_KIND_MISMATCH;
    }
    rv = CspParseKeyBlob(pb, cb, &b, rsa);
    if (rv != 0) {
        CspTrace("---->PRIVATEKEYBLOB err......\n");
        return rv;
    }
    const bool exchange = b.aiKeyAlg == CALG_RSA_KEYX || b.aiKeyAlg == CALG_SM2_KEYX;
    CspKeyObj* target = exchange ? &ctx->exchKey : &ctx->signKey;
    // Work is done on a copy of the slot; the slot itself changes only after the device import
    // succeeds.
    CspKeyObj work = *target;
    if (CspIsRsaKeyPair(b.aiKeyAlg)) {
        if (b.rsaEnveloped) {
            CspTrace("----Enc PRIVATEKEYBLOB...\n");
            rv = OpenEnvelope(ctx, b.envelope, rsa);
            if (rv != 0) return rv;
        } else {
            CspTrace("----no Enc PRIVATEKEYBLOB...\n");
        }
        // The decoded key's bit length must equal the blob's.
        if (rsa->bits != b.bits) return NTE_BAD_DATA;
        work.algId = b.aiKeyAlg;
        rv = dev_ImportRSAKey(&ctx->info, &work, rsa);
        if (rv != 0) {
            CspTrace("---->dev_ImportRSAKey......\n");
            return rv;
        }
        work.keyLen = work.blockLen = b.bits / 8;
    } else {
        if (CspHoldsRsa(ctx)) {
            CspTrace("---->This is a  RSA Container......\n");
            return CSP_CONTAINER_KIND_MISMATCH;
        }
        std::uint8_t d[32];
        // With reserved other than 1 the blob carries the 32-byte scalar itself; with reserved 1
        // it carries a cipher that, prefixed with 0x04, is deciphered by the exchange pair into 96
        // bytes whose last 32 are the scalar.
        if (b.reserved != 1) {
            std::memcpy(d, b.sm2Data, 32);
        } else {
            std::vector<std::uint8_t> c(std::size_t(b.sm2DataLen) + 1);
            c[0] = 0x04;
            std::memcpy(c.data() + 1, b.sm2Data, b.sm2DataLen);
            std::uint8_t plain[512];
            std::uint32_t pl = sizeof plain;
            rv = dev_PriKeyDec(&ctx->info, &ctx->exchKey, c.data(), std::uint32_t(c.size()), plain,
                               &pl);
            if (rv == 0 && pl != 96) rv = NTE_BAD_DATA;
            if (rv == 0) std::memcpy(d, plain + 64, 32);
            kv::plat::SecureWipe(plain, sizeof plain);
            if (rv != 0) return rv;
        }
        ECCPRIVATEKEYBLOB pri;
        std::memset(&pri, 0, sizeof pri);
        pri.BitLen = 256;
        // The scalar goes in the last 32 bytes of the 64-byte PrivateKey field, with BitLen 256.
        std::memcpy(pri.PrivateKey + 32, d, 32);
        kv::plat::SecureWipe(d, sizeof d);
        work.algId = b.aiKeyAlg;
        work.keyLen = work.blockLen = 32;
        rv = dev_ImportKeyPairLocked(&ctx->info, &work, nullptr, 0,
                                     reinterpret_cast<const std::uint8_t*>(&pri), sizeof pri);
        kv::plat::SecureWipe(&pri, sizeof pri);
        if (rv != 0) {
            CspTraceFail("---->ImportPrivateKey Error. Code : ", rv);
            CspTrace("---->dev_ImportSM2PriKey......\n");
            // Any device error on SM2 import is reported as NTE_FAIL.
            return NTE_FAIL;
        }
    }
    // The target key now names the imported pair: it signs.
    target->algId = work.algId;
    target->keyLen = target->blockLen = work.keyLen;
    CspKeyObj* k = NewKey();
    if (!k) return NTE_NO_MEMORY;
    std::memcpy(k, target, sizeof *k);
    return Publish(k, phKey);
}

}  // namespace

std::uint32_t uk_ImportKey(HCRYPTPROV hProv, const std::uint8_t* pbData, std::uint32_t cbDataLen,
                           HCRYPTKEY hPubKey, std::uint32_t dwFlags, HCRYPTKEY* phKey) {
    CspProvCtx* ctx = CspLookupProv(hProv);
    if (!ctx) return NTE_BAD_UID;
    if (hPubKey && !CspLookupKey(hPubKey)) return NTE_BAD_KEY;
    // At least the 8-byte header must be present before its type and version are read.
    if (cbDataLen < 8) return NTE_BAD_DATA;
    const std::uint8_t type = pbData[0];
    if (type != kSimpleBlob && type != kPublicKeyBlob && type != kPrivateKeyBlob)
        return NTE_BAD_TYPE;
    if (pbData[1] != kCurBlobVersion) return NTE_BAD_VER;
    // A private blob is parsed inside ImportPrivate with a place for the RSA key; simple and
    // public blobs are parsed here without one.
    if (type == kPrivateKeyBlob) return ImportPrivate(ctx, pbData, cbDataLen, phKey);
    ParsedKeyBlob b;
    const std::uint32_t rv = CspParseKeyBlob(pbData, cbDataLen, &b, nullptr);
    if (rv != 0) return rv;
    if (type == kSimpleBlob) return ImportSimple(ctx, b, cbDataLen, hPubKey, dwFlags, phKey);
    return ImportPublic(ctx, b, phKey);
}
