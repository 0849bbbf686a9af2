// Key pairs in the container: generation, enveloped import and the export
// of freshly generated pairs.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/keyblob.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/util.h"
#include "BrenvoCSP/blob/key_blob_der.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/crypto/des.h"
#include "common/crypto/soft_error.h"
#include "common/pk/rsa_pri_der.h"
#include "common/pk/sm2.h"
#include "common/pk/x509.h"

// The import and the export copy between these two structs with memcpy of the whole size, so the
// two must match byte for byte.
static_assert(sizeof(RsaPriKeyBlob) == sizeof(RSAPRIVATEKEYBLOB));

std::uint32_t dev_GenRSAKeyPair(CspContainerInfo* info, CspKeyObj* key) {
    if (!info || !key) return NTE_FAIL;
    // keyLen is in bytes, so keyLen 128 asks for a 1024-bit pair. The SM2 cases ignore bits and
    // always generate on the 256-bit curve.
    const ULONG bits = key->keyLen * 8;
    std::uint32_t rv;
    switch (key->algId) {
        case CALG_RSA_SIGN: {
            RSAPUBLICKEYBLOB pub;
            rv = CSP_SKF(SKF_GenRSAKeyPair, info->hCon, bits, &pub);
            if (rv != SAR_OK) CspTraceFail("---->SKF_GenRSAKeyPair sign Error . Code is : ", rv);
            break;
        }
        case CALG_RSA_KEYX: {
            RSAPUBLICKEYBLOB pub;
            // The exchange pair is told apart from the signature pair only by OR-ing the exchange
            // flag into the bit count. Each case discards the returned public blob.
            rv = CSP_SKF(SKF_GenRSAKeyPair, info->hCon, bits | SKF_RSA_EXCHANGE_PAIR_FLAG, &pub);
            if (rv != SAR_OK) CspTraceFail("---->SKF_GenRSAKeyPair enc Error . Code is : ", rv);
            break;
        }
        case CALG_SM2_SIGN: {
            ECCPUBLICKEYBLOB pub;
            rv = CSP_SKF(SKF_GenECCKeyPair, info->hCon, SGD_SM2_1, &pub);
            if (rv != SAR_OK) CspTraceFail("---->SKF_GenECCKeyPair sign Error . Code is : ", rv);
            break;
        }
        case CALG_SM2_KEYX: {
            ECCPUBLICKEYBLOB pub;
            rv = CSP_SKF(SKF_GenECCKeyPair, info->hCon, SGD_SM2_3, &pub);
            if (rv != SAR_OK) CspTraceFail("---->SKF_GenECCKeyPair enc Error . Code is : ", rv);
            break;
        }
        default:
            return NTE_BAD_FLAGS;
    }
    // Any SKF failure collapses to NTE_FAIL. An unknown algId returns NTE_BAD_FLAGS before any
    // call reaches the token.
    return rv == SAR_OK ? 0 : NTE_FAIL;
}

namespace {

// Encrypts data under a fresh SM4 session key; the key handle is closed on
// every path.
std::uint32_t EncryptUnderSession(HANDLE hSession, ULONG paddingType, const std::uint8_t* data,
                                  std::uint32_t len, std::uint8_t* out, ULONG* outLen) {
    BLOCKCIPHERPARAM param;
    std::memset(&param, 0, sizeof param);
    param.PaddingType = paddingType;
    // When EncryptInit fails, its SKF code is returned and Encrypt is never called. outLen carries
    // the capacity of out on entry and the produced length on return.
    std::uint32_t rv = CSP_SKF(SKF_EncryptInit, hSession, param);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_EncryptInit Error . Code is : ", rv);
    } else {
        rv = CSP_SKF(SKF_Encrypt, hSession, const_cast<std::uint8_t*>(data), len, out, outLen);
        if (rv != SAR_OK) CspTraceFail("---->SKF_Encrypt Error . Code is : ", rv);
    }
    CSP_SKF_CLOSE(SKF_CloseHandle, hSession);
    return rv;
}

// The public key of the container's signature pair, which wraps the
// session key of an import; the SKF code (traced when it fails).
std::uint32_t ExportSignPublic(CspContainerInfo* info, void* wrap, ULONG size) {
    // len goes in as the room in wrap and comes back as the exported length, which callers ignore.
    ULONG len = size;
    const std::uint32_t rv =
        CSP_SKF(SKF_ExportPublicKey, info->hCon, TRUE, static_cast<BYTE*>(wrap), &len);
    if (rv != SAR_OK) CspTraceFail("---->SKF_ExportPublicKey Error . Code is : ", rv);
    return rv;
}

// A wrapping key of the SKF library's own that an import asked for: let go
// at once when the import is not reached (the import itself ends it,
// whatever its result).
struct AskedWrapKey {
    CspContainerInfo* info;
    // WrapKey sets this flag, and both import paths clear it just before the import call. Any goto
    // to done before that point therefore lets the destructor release the asked key.
    bool asked = false;
    explicit AskedWrapKey(CspContainerInfo* i) : info(i) {}
    ~AskedWrapKey() {
        // The release is the same request made with zero algorithm, zero bits and null buffers.
        // Its result is not checked.
        if (asked) CSP_SKF_SUITE(SKFEX_GenImportWrapKey, info->hCon, 0, 0, nullptr, nullptr);
    }
    AskedWrapKey(const AskedWrapKey&) = delete;
    AskedWrapKey& operator=(const AskedWrapKey&) = delete;
};

// The key that wraps the session key of an import: the container's
// signature pair, which the token unwraps with. A signature key replaces
// that pair, and the old one stays until the token switches to the new one,
// so an import the token refuses, or one cut short, leaves the container
// signing as before. Into a signature pair that holds no key, the import is
// wrapped under a key the SKF library makes for that one import in the
// pair's files and counts nowhere (SKFEX_GenImportWrapKey): the pair stays
// empty on every face until the imported key is counted in its place.
template <class Blob>
std::uint32_t WrapKey(CspContainerInfo* info, bool signKey, ULONG algId, ULONG bits, Blob* wrap,
                      AskedWrapKey& asked) {
    // An exchange key is always wrapped under the existing signature pair. If that pair cannot be
    // exported, the import stops with the SKF code.
    if (!signKey) return ExportSignPublic(info, wrap, sizeof *wrap);
    ULONG len = sizeof *wrap;
    std::uint32_t rv =
        CSP_SKF(SKF_ExportPublicKey, info->hCon, TRUE, reinterpret_cast<BYTE*>(wrap), &len);
    // For a signature key, an existing signature pair is used exactly as it is for an exchange
    // key.
    if (rv == SAR_OK) return rv;
    CspTrace("---->no signature pair to wrap the import: a wrapping key is asked for \n");
    // wrap is cleared so that whatever the failed export wrote into it does not reach the request.
    std::memset(wrap, 0, sizeof *wrap);
    len = sizeof *wrap;
    // The flag is set before the request, so even a failed request is released when AskedWrapKey
    // goes out of scope.
    asked.asked = true;
    rv = CSP_SKF_SUITE(SKFEX_GenImportWrapKey, info->hCon, algId, bits,
                       reinterpret_cast<BYTE*>(wrap), &len);
    if (rv != SAR_OK) CspTraceFail("---->SKFEX_GenImportWrapKey Error . Code is : ", rv);
    return rv;
}

std::uint32_t ImportRsaPair(CspContainerInfo* info, CspKeyObj* key) {
    // The pending private part must be exactly one RSAPRIVATEKEYBLOB. Any other length, for
    // example a DER encoding, gives NTE_BAD_DATA, and the pending data stays.
    if (info->pendingPriLen != sizeof(RSAPRIVATEKEYBLOB)) return NTE_BAD_DATA;
    RsaPriKeyBlob blob;
    std::memcpy(&blob, info->pendingPri, sizeof blob);
    std::uint8_t der[RSA_PRI_DER_MAX];
    std::uint32_t derLen = 0;
    std::uint32_t rv = RsaPriBlobToDer(&blob, der, sizeof der, &derLen);
    // The bit length is read before the blob is wiped, because WrapKey needs it if a wrapping key
    // has to be asked for.
    const ULONG bits = blob.bitLen;
    soft_wipe(&blob, sizeof blob);
    if (rv != 0) return NTE_BAD_DATA;

    std::uint32_t result = NTE_FAIL;
    RSAPUBLICKEYBLOB wrap;
    std::memset(&wrap, 0, sizeof wrap);
    std::vector<std::uint8_t> wrapped(2048), enc(2048);
    ULONG wrappedLen = 2048, encLen = 2048;
    HANDLE hSession = nullptr;
    AskedWrapKey asked(info);
    rv = WrapKey(info, key->algId == CALG_RSA_SIGN, SGD_RSA, bits, &wrap, asked);
    if (rv != SAR_OK) goto done;
    // The token makes an SM4-ECB session key, returns it wrapped under wrap's public key, and
    // leaves hSession open for the encryption below.
    rv = CSP_SKF(SKF_RSAExportSessionKey, info->hCon, SGD_SM4_ECB, &wrap, wrapped.data(),
                 &wrappedLen, &hSession);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_RSAExportSessionKey Error . Code is : ", rv);
        goto done;
    }
    // Padding type 1 is passed because the DER length is arbitrary. EncryptUnderSession closes
    // hSession whether or not it succeeds.
    if (EncryptUnderSession(hSession, 1, der, derLen, enc.data(), &encLen) != SAR_OK) goto done;
    // Lengths that came back larger than the 2048-byte buffers stop the import before those
    // buffers are handed on.
    if (wrappedLen > wrapped.size() || encLen > enc.size()) goto done;
    if (key->algId == CALG_RSA_SIGN) {
        // A signature key needs this call before the import so that the token accepts the new
        // signature pair in place of the old one.
        rv = CSP_SKF(SKF_ImportSignKeyPairOn, info->hCon);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ImportSignKeyPairOn Error . Code is : ", rv);
            goto done;
        }
    }
    asked.asked = false;  // the import ends the wrapping key
    rv = CSP_SKF(SKF_ImportRSAKeyPair, info->hCon, SGD_SM4_ECB, wrapped.data(), wrappedLen,
                 enc.data(), encLen);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_ImportRSAKeyPair Error . Code is : ", rv);
        goto done;
    }
    // The pending private blob is wiped only on success. After a failure it stays pending, so a
    // later dev_ImportKeyPair call with no new private part tries the import again.
    soft_wipe(info->pendingPri, sizeof info->pendingPri);
    info->pendingPriLen = 0;
    result = 0;
done:
    // The DER form and the encrypted copy are wiped on every path, including every early goto.
    soft_wipe(der, sizeof der);
    WipeBytes(enc);
    return result;
}

// True when the private value of pri belongs to the point of pub: a
// signature made with d must verify under the pending point.
bool Sm2PairMatches(const ECCPUBLICKEYBLOB& pub, const ECCPRIVATEKEYBLOB& pri) {
    // Only 256-bit blobs are accepted. In each 64-byte field the value sits right-aligned, hence
    // the +32 offsets below.
    if (pub.BitLen != 256 || pri.BitLen != 256) return false;
    Sm2PrivateKey d{};
    Sm2PublicKey p{};
    d.bits = p.bits = 256;
    std::memcpy(d.d, pri.PrivateKey + 32, 32);
    std::memcpy(p.x, pub.XCoordinate + 32, 32);
    std::memcpy(p.y, pub.YCoordinate + 32, 32);
    std::uint8_t e[32], sig[64];
    // The 32-byte value is fixed because only the sign-then-verify round trip matters, not what
    // was signed.
    std::memset(e, 0x5A, sizeof e);
    std::uint32_t sigLen = 0;
    const bool ok = SM2_Sign(&d, e, sig, &sigLen) == 0 && SM2_Verify(&p, e, sig) == 0;
    soft_wipe(&d, sizeof d);
    return ok;
}

std::uint32_t ImportSm2Pair(CspContainerInfo* info, CspKeyObj* key) {
    // Both halves must be pending. With one half missing, the call returns 0 and keeps what it
    // has, so the public and private parts may arrive in separate calls, in either order.
    const bool havePri = info->pendingPriLen != 0, havePub = info->pendingPubLen != 0;
    if (!havePri || !havePub) {
        if (!havePri) CspTrace("---->dev_ImportKeyPair sm2 no pri \n");
        if (!havePub) CspTrace("---->dev_ImportKeyPair sm2 no pub \n");
        return 0;
    }
    CspTrace("---->dev_ImportKeyPair sm2 key pair \n");
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    // A wrong-sized half drops both pending halves, so the next pair has to start from scratch.
    if (info->pendingPubLen != sizeof pub || info->pendingPriLen != sizeof pri) {
        CspContainerInfo_DropPending(info);
        return NTE_BAD_DATA;
    }
    std::memcpy(&pub, info->pendingPub, sizeof pub);
    std::memcpy(&pri, info->pendingPri, sizeof pri);
    if (!Sm2PairMatches(pub, pri)) {
        CspTrace("---->dev_ImportKeyPair sm2 pair mismatch \n");
        soft_wipe(&pri, sizeof pri);
        CspContainerInfo_DropPending(info);
        return NTE_BAD_DATA;
    }

    std::uint32_t result = NTE_FAIL;
    ECCPUBLICKEYBLOB wrap;
    std::memset(&wrap, 0, sizeof wrap);
    constexpr std::size_t kEnvSize = 389;
    // Allocation uses nothrow and is checked only after WrapKey. A null env then goes to done,
    // where AskedWrapKey still releases any asked key.
    std::unique_ptr<std::uint8_t[]> envMem(new (std::nothrow) std::uint8_t[kEnvSize]);
    auto* env = reinterpret_cast<ENVELOPEDKEYBLOB*>(envMem.get());
    HANDLE hSession = nullptr;
    // encLen is the room in cbEncryptedPriKey, and 64 bytes of private field are encrypted into
    // it.
    ULONG encLen = 64;
    std::uint32_t rv;
    AskedWrapKey asked(info);
    rv = WrapKey(info, key->algId == CALG_SM2_SIGN, SGD_SM2_1, 256, &wrap, asked);
    if (rv != SAR_OK) goto done;
    if (!env) {
        CspTraceFail("---->malloc fail length : ", kEnvSize);
        goto done;
    }
    std::memset(env, 0, kEnvSize);
    // CipherLen is set before the export as the room for the wrapped 16-byte SM4 session key.
    env->ECCCipherBlob.CipherLen = 16;
    rv = CSP_SKF(SKF_ECCExportSessionKey, info->hCon, SGD_SM4_ECB, &wrap, &env->ECCCipherBlob,
                 &hSession);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_ECCExportSessionKey Error . Code is : ", rv);
        goto done;
    }
    // Padding type 0 is passed because the whole 64-byte PrivateKey field (32 zero bytes, then d)
    // is four SM4 blocks exactly.
    if (EncryptUnderSession(hSession, 0, pri.PrivateKey, 64, env->cbEncryptedPriKey, &encLen) !=
        SAR_OK)
        goto done;
    env->Version = 1;
    env->ulSymmAlgID = SGD_SM4_ECB;
    env->ulBits = pub.BitLen;
    // The envelope carries the pending public point itself, which Sm2PairMatches has already tied
    // to d.
    env->PubKey = pub;
    if (key->algId == CALG_SM2_SIGN) {
        rv = CSP_SKF(SKF_ImportSignKeyPairOn, info->hCon);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ImportSignKeyPairOn Error . Code is : ", rv);
            goto done;
        }
    }
    asked.asked = false;  // the import ends the wrapping key
    rv = CSP_SKF(SKF_ImportECCKeyPair, info->hCon, env);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_ImportECCKeyPair Error . Code is : ", rv);
        goto done;
    }
    // After a successful import both pending halves are dropped. After a failure from the wrap
    // step onward they stay pending for another attempt.
    CspContainerInfo_DropPending(info);
    result = 0;
done:
    if (env) soft_wipe(env, kEnvSize);
    soft_wipe(&pri, sizeof pri);
    return result;
}

}  // namespace

std::uint32_t dev_ImportKeyPair(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* pub,
                                std::uint32_t pubLen, const std::uint8_t* pri,
                                std::uint32_t priLen) {
    if (!info || !key) return NTE_FAIL;
    // Lengths beyond the pending buffers, or a non-zero length with a null pointer, are rejected
    // before anything is stored.
    if (pubLen > sizeof info->pendingPub || priLen > sizeof info->pendingPri || (pubLen && !pub) ||
        (priLen && !pri))
        return NTE_BAD_DATA;
    // Only a non-zero length replaces a pending half, so a call with pubLen 0 keeps any public
    // part stored earlier.
    if (pubLen) {
        std::memcpy(info->pendingPub, pub, pubLen);
        info->pendingPubLen = pubLen;
    }
    if (priLen) {
        // The old private bytes are wiped first, so a shorter new blob leaves no earlier key bytes
        // past its end.
        soft_wipe(info->pendingPri, sizeof info->pendingPri);
        std::memcpy(info->pendingPri, pri, priLen);
        info->pendingPriLen = priLen;
    }
    if (CspIsRsaKeyPair(key->algId)) {
        // For RSA, a public part on its own is only stored and the call reports success, since the
        // import needs the private blob.
        if (info->pendingPriLen == 0) return 0;
        return ImportRsaPair(info, key);
    }
    if (CspIsSm2KeyPair(key->algId)) return ImportSm2Pair(info, key);
    return NTE_BAD_FLAGS;
}

std::uint32_t dev_ImportKeyPairLocked(CspContainerInfo* info, CspKeyObj* key,
                                      const std::uint8_t* pub, std::uint32_t pubLen,
                                      const std::uint8_t* pri, std::uint32_t priLen) {
    if (!info || !key) return NTE_FAIL;
    // The device is locked for the whole import, with a timeout of 5000 (milliseconds in SKF), and
    // is unlocked whatever the import returns.
    const std::uint32_t rv = CSP_SKF(SKF_LockDev, info->hDev, 5000);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_LockDev Error . Code is : ", rv);
        return NTE_FAIL;
    }
    const std::uint32_t result = dev_ImportKeyPair(info, key, pub, pubLen, pri, priLen);
    CSP_SKF_CLOSE(SKF_UnlockDev, info->hDev);
    return result;
}

std::uint32_t dev_ImportRSAKey(CspContainerInfo* info, CspKeyObj* key, const RsaPrivateKey* rsa) {
    if (!info || !key || !rsa) return NTE_FAIL;
    const std::uint32_t bits = rsa->bits;
    // Accepts 1024 to 2048 bits in steps of 16. For example, 2048 passes and 1030 gives NTE_FAIL.
    if (bits < 1024 || bits > 2048 || bits % 16 != 0) return NTE_FAIL;
    RsaPriKeyBlob blob;
    std::memset(&blob, 0, sizeof blob);
    blob.algId = SGD_RSA;
    blob.bitLen = bits;
    // The record's values stand right-aligned in fields as wide as the
    // blob's, so whole fields carry over.
    std::memcpy(blob.modulus, rsa->modulus, 256);
    // Only the last 4 bytes of the 256-byte exponent field are taken, which is the width of the
    // blob's exponent field.
    std::memcpy(blob.publicExponent, rsa->publicExponent + 252, 4);
    std::memcpy(blob.privateExponent, rsa->privateExponent, 256);
    std::memcpy(blob.prime1, rsa->prime1, 128);
    std::memcpy(blob.prime2, rsa->prime2, 128);
    std::memcpy(blob.prime1Exponent, rsa->prime1Exponent, 128);
    std::memcpy(blob.prime2Exponent, rsa->prime2Exponent, 128);
    std::memcpy(blob.coefficient, rsa->coefficient, 128);
    // The private blob is passed with no public part, so the RSA path imports it at once while the
    // device is locked.
    const std::uint32_t rv = dev_ImportKeyPairLocked(
        info, key, nullptr, 0, reinterpret_cast<const std::uint8_t*>(&blob), sizeof blob);
    soft_wipe(&blob, sizeof blob);
    if (rv != 0) {
        CspTraceFail("---->ImportPrivateKey Error. Code : ", rv);
        return NTE_FAIL;
    }
    // keyLen is set only on success, in bytes: 2048 bits gives 256.
    key->keyLen = bits / 8;
    return 0;
}

std::uint32_t dev_ImportSM2PubKeyFromCert(CspContainerInfo* info, CspKeyObj* key,
                                          const std::uint8_t* cert, std::uint32_t len) {
    if (!info || !key) return NTE_FAIL;
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    pub.BitLen = 256;
    // With a certificate, the point comes from its key, with x at bytes 1 to 32 and y at bytes 33
    // to 64, skipping byte 0. Without one, key->key is taken as x followed by y.
    if (cert) {
        X509Info x;
        if (!X509_Parse(cert, len, &x) || !X509_IsSm2Point(x)) return NTE_BAD_DATA;
        std::memcpy(pub.XCoordinate + 32, x.publicKey.data() + 1, 32);
        std::memcpy(pub.YCoordinate + 32, x.publicKey.data() + 33, 32);
    } else {
        std::memcpy(pub.XCoordinate + 32, key->key, 32);
        std::memcpy(pub.YCoordinate + 32, key->key + 32, 32);
    }
    // Only the public part is stored here. The SM2 import runs only once a matching private part
    // is pending too; until then this returns 0.
    const std::uint32_t rv = dev_ImportKeyPairLocked(
        info, key, reinterpret_cast<const std::uint8_t*>(&pub), sizeof pub, nullptr, 0);
    if (rv != 0) {
        CspTraceFail("---->ImportPublicKey Error. Code : ", rv);
        // NTE_BAD_DATA (a size or pair mismatch) is passed through; every other failure becomes
        // NTE_FAIL.
        return rv == NTE_BAD_DATA ? NTE_BAD_DATA : NTE_FAIL;
    }
    key->keyLen = 32;
    return 0;
}

std::uint32_t dev_exportPubKey(CspContainerInfo* info, CspKeyObj* key, std::uint8_t* out) {
    if (!info || !key || !out) return NTE_FAIL;
    // The signature slot is exported for signature algorithms, and the exchange slot for
    // everything else.
    const BOOL sign = CspIsSignatureKey(key->algId) ? TRUE : FALSE;
    std::uint8_t buf[2048];
    ULONG len = sizeof buf;
    const std::uint32_t rv = CSP_SKF(SKF_ExportPublicKey, info->hCon, sign, buf, &len);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_ExportPublicKey Error. Code : ", rv);
        return NTE_FAIL;
    }
    const std::uint32_t n = key->keyLen;
    if (CspIsRsaKeyPair(key->algId)) {
        if (len < sizeof(RSAPUBLICKEYBLOB) || n == 0 || n > 256) return NTE_FAIL;
        const auto* pub = reinterpret_cast<const RSAPUBLICKEYBLOB*>(buf);
        // Takes the last n bytes of the right-aligned 256-byte modulus. For example, keyLen 128
        // copies Modulus[128..255].
        std::memcpy(out, pub->Modulus + 256 - n, n);
        return 0;
    }
    if (CspIsSm2KeyPair(key->algId)) {
        if (len < sizeof(ECCPUBLICKEYBLOB) || n == 0 || n > 64) return NTE_FAIL;
        const auto* pub = reinterpret_cast<const ECCPUBLICKEYBLOB*>(buf);
        // out receives x and then y, n bytes each, from the end of each 64-byte coordinate. With
        // keyLen 32 that makes 64 bytes, so out must hold 2n.
        std::memcpy(out, pub->XCoordinate + 64 - n, n);
        std::memcpy(out + n, pub->YCoordinate + 64 - n, n);
        return 0;
    }
    return NTE_FAIL;
}

namespace {

// Appends src reversed at out + *pos.
void PutReversed(std::uint8_t* out, std::uint32_t* pos, const std::uint8_t* src,
                 std::uint32_t len) {
    ReverseBytes(out + *pos, src, len);
    *pos += len;
}

std::uint32_t ExportRsa(CspContainerInfo* info, CspKeyObj* key, std::uint8_t* out,
                        std::uint32_t* outLen, bool appendPublic, bool enciphered) {
    const std::uint32_t n = key->keyLen;
    // Only 1024-bit and 2048-bit keys are exported. Any other keyLen gives NTE_NOT_SUPPORTED.
    if (n != 128 && n != 256) return NTE_NOT_SUPPORTED;
    RSAPRIVATEKEYBLOB blob;
    std::memset(&blob, 0, sizeof blob);
    // A new pair is generated outside the container and returned in clear, so this exports a fresh
    // key, not the stored one.
    std::uint32_t rv = CSP_SKF(SKF_GenExtRSAKey, info->hDev, n * 8, &blob);
    if (rv != SAR_OK || blob.BitLen != n * 8) {
        CspTraceFail("---->SKF_GenExtRSAKey Error. Code : ", rv);
        soft_wipe(&blob, sizeof blob);
        return NTE_NOT_SUPPORTED;
    }
    // h is the byte width of the CRT values: 64 for a 1024-bit key.
    const std::uint32_t h = n / 2;
    std::uint32_t result = 0, pos = 0;
    if (!enciphered) {
        // Modulus and private exponent take n bytes each, and the five CRT values h bytes each.
        // For n = 128 that is 256 + 320 = 576 bytes, or 704 with the public modulus appended.
        const std::uint32_t need = 2 * n + 5 * h + (appendPublic ? n : 0);
        if (need > *outLen) {
            soft_wipe(&blob, sizeof blob);
            return NTE_FAIL;
        }
        // Each value is cut from the end of its right-aligned field and written byte-reversed, in
        // the order modulus, p, q, dp, dq, coefficient, d.
        PutReversed(out, &pos, blob.Modulus + 256 - n, n);
        PutReversed(out, &pos, blob.Prime1 + 128 - h, h);
        PutReversed(out, &pos, blob.Prime2 + 128 - h, h);
        PutReversed(out, &pos, blob.Prime1Exponent + 128 - h, h);
        PutReversed(out, &pos, blob.Prime2Exponent + 128 - h, h);
        PutReversed(out, &pos, blob.Coefficient + 128 - h, h);
        PutReversed(out, &pos, blob.PrivateExponent + 256 - n, n);
    } else {
        RsaPriKeyBlob own;
        std::memcpy(&own, &blob, sizeof own);
        // Eight spare bytes leave room for the padding appended further down, which adds 1 to 8
        // bytes.
        std::uint8_t der[RSA_PRI_DER_MAX + 8];
        std::uint32_t derLen = 0;
        rv = RsaPriBlobToDer(&own, der, RSA_PRI_DER_MAX, &derLen);
        soft_wipe(&own, sizeof own);
        std::uint8_t rnd[256], keyCipher[512], check[512];
        std::uint32_t keyCipherLen = sizeof keyCipher, checkLen = sizeof check;
        std::vector<std::uint8_t> env;
        std::uint32_t envLen = 0;
        Des3Ctx ctx;
        if (rv != 0) {
            result = NTE_NOT_SUPPORTED;
            goto enc_done;
        }
        CspTraceFail("---->dev_ExportPriKey rsa der len......\n", derLen);
        // n random bytes are drawn, but only the last 24 are used, as the triple-DES key. For n =
        // 128 those are rnd[104..127].
        rv = CSP_SKF(SKF_GenRandom, info->hDev, rnd, n);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_GenRandom Error. Code : ", rv);
            result = NTE_NOT_SUPPORTED;
            goto enc_done;
        }
        // The last 24 random bytes are the triple-DES key; it travels
        // enciphered for the container's exchange key, which must be able
        // to decipher it again.
        rv = dev_PubKeyEnc(info, key, rnd + n - 24, 24, keyCipher, &keyCipherLen);
        if (rv != 0) {
            CspTraceFail("---->dev_PubKeyEnc when export Error. Code : ", rv);
            result = rv;
            goto enc_done;
        }
        // The key cipher is deciphered again with the container's exchange key and compared. An
        // export whose DES key the container could not recover stops here.
        rv = dev_PriKeyDec(info, key, keyCipher, keyCipherLen, check, &checkLen);
        if (rv != 0 || checkLen != 24 || std::memcmp(check, rnd + n - 24, 24) != 0) {
            CspTraceFail("---->dev_PriKeyDec when export Error. Code : ", rv ? rv : NTE_FAIL);
            result = rv ? rv : NTE_FAIL;
            goto enc_done;
        }
        {
            // Pads with padByte copies of padByte. For example, a DER length of 610 gets 6 bytes
            // of 6, making 616; a length that is already a multiple of 8 gets a full block of 8
            // bytes of 8.
            const std::uint8_t padByte = static_cast<std::uint8_t>(8 - derLen % 8);
            for (std::uint8_t i = 0; i < padByte; ++i) der[derLen++] = padByte;
        }
        // The padded DER is encrypted in place with the 24-byte key.
        if (des3key3(&ctx, 0, rnd + n - 24, 1, nullptr) != 0 ||
            des3_enc(&ctx, der, derLen, der) != 0) {
            result = NTE_NOT_SUPPORTED;
            goto enc_done;
        }
        CspTraceFail("---->dev_ExportPriKey rsa cipher der len......\n", derLen);
        try {
            // The envelope buffer holds the ciphered DER and the key cipher plus 64 bytes of room
            // for the DER framing. A failed allocation gives NTE_NO_MEMORY.
            env.assign(derLen + keyCipherLen + 64, 0);
        } catch (const std::bad_alloc&) {
            result = NTE_NO_MEMORY;
            goto enc_done;
        }
        if (EnvelopedKeyToDer(1, "SGD_RSA", "SGD_DES3_ECB", keyCipher, keyCipherLen, der, derLen,
                              env.data(), static_cast<std::uint32_t>(env.size()), &envLen) != 0) {
            result = NTE_NOT_SUPPORTED;
            goto enc_done;
        }
        CspTraceFail("---->dev_ExportPriKey rsa evp der len......\n", envLen);
        if (24 + envLen + (appendPublic ? n : 0) > *outLen) {
            result = NTE_FAIL;
            goto enc_done;
        }
        // 24-byte header: algId at 0, key bits at 4, envelope length in bits at 8, and zeros
        // after. For example, envLen 900 is stored as 7200.
        std::memset(out, 0, 24);
        std::memcpy(out, &key->algId, 4);
        {
            const std::uint32_t bits = n * 8, envBits = envLen * 8;
            std::memcpy(out + 4, &bits, 4);
            std::memcpy(out + 8, &envBits, 4);
        }
        std::memcpy(out + 24, env.data(), envLen);
        pos = 24 + envLen;
    enc_done:
        soft_wipe(der, sizeof der);
        soft_wipe(rnd, sizeof rnd);
        soft_wipe(check, sizeof check);
        soft_wipe(&ctx, sizeof ctx);
        WipeBytes(env);
    }
    if (result == 0 && appendPublic) {
        // The public modulus is appended in the blob's byte order, not reversed, after either form
        // of the private part.
        std::memcpy(out + pos, blob.Modulus + 256 - n, n);
        pos += n;
    }
    soft_wipe(&blob, sizeof blob);
    // outLen is updated only on success; on failure it keeps the caller's capacity.
    if (result == 0) *outLen = pos;
    return result;
}

std::uint32_t ExportSm2(CspContainerInfo* info, CspKeyObj*, std::uint8_t* out,
                        std::uint32_t* outLen, bool appendPublic, bool enciphered) {
    ECCPUBLICKEYBLOB pub;
    ECCPRIVATEKEYBLOB pri;
    std::memset(&pub, 0, sizeof pub);
    std::memset(&pri, 0, sizeof pri);
    // As with RSA, a fresh external pair is generated; the key object plays no part in the SM2
    // export.
    std::uint32_t rv = CSP_SKF(SKF_GenExtECCKey, info->hDev, &pub, &pri);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_GenExtECCKey Error. Code : ", rv);
        soft_wipe(&pri, sizeof pri);
        return NTE_NOT_SUPPORTED;
    }
    std::uint32_t result = 0, pos = 0;
    if (!enciphered) {
        // The plain form is the 32-byte private value, with the 64-byte point after it when asked
        // for.
        if (32 + (appendPublic ? 64u : 0u) > *outLen)
            result = NTE_FAIL;
        else {
            std::memcpy(out, pri.PrivateKey + 32, 32);
            pos = 32;
        }
    } else {
        ECCPUBLICKEYBLOB ex;
        ULONG exLen = sizeof ex;
        std::uint8_t plain[96];
        auto blobMem = CspAllocCipherBlob(96);
        // The container's exchange public key (FALSE) receives the fresh pair, enciphered as x, y
        // and d in 96 bytes.
        rv = CSP_SKF(SKF_ExportPublicKey, info->hCon, FALSE, reinterpret_cast<BYTE*>(&ex), &exLen);
        if (rv != SAR_OK || exLen != sizeof ex) {
            CspTraceFail("---->SKF_ExportPublicKey Error. Code : ", rv);
            result = NTE_NOT_SUPPORTED;
        } else if (!blobMem) {
            result = NTE_NO_MEMORY;
        } else {
            auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobMem.get());
            std::memcpy(plain, pub.XCoordinate + 32, 32);
            std::memcpy(plain + 32, pub.YCoordinate + 32, 32);
            std::memcpy(plain + 64, pri.PrivateKey + 32, 32);
            rv = CSP_SKF(SKF_ExtECCEncrypt, info->hDev, &ex, plain, 96, blob);
            soft_wipe(plain, sizeof plain);
            // A reported cipher length over 96 bytes would overrun the room given to the blob, so
            // it counts as failure.
            if (rv != SAR_OK || blob->CipherLen > 96) {
                CspTraceFail("---->SKF_ExtECCEncrypt Error. Code : ", rv);
                result = NTE_NOT_SUPPORTED;
            } else if (96 + blob->CipherLen + (appendPublic ? 64u : 0u) > *outLen) {
                result = NTE_FAIL;
            } else {
                std::memcpy(out, blob->XCoordinate + 32, 32);
                std::memcpy(out + 32, blob->YCoordinate + 32, 32);
                std::memcpy(out + 64, blob->Cipher, blob->CipherLen);
                std::memcpy(out + 64 + blob->CipherLen, blob->HASH, 32);
                pos = 96 + blob->CipherLen;
            }
        }
    }
    if (result == 0 && appendPublic) {
        std::memcpy(out + pos, pub.XCoordinate + 32, 32);
        std::memcpy(out + pos + 32, pub.YCoordinate + 32, 32);
        pos += 64;
    }
    soft_wipe(&pri, sizeof pri);
    if (result == 0) *outLen = pos;
    return result;
}

}  // namespace

std::uint32_t dev_ExportPriKey(CspContainerInfo* info, CspKeyObj* key, std::uint8_t* out,
                               std::uint32_t* outLen, bool appendPublic, bool enciphered) {
    // A null info, key, out or outLen gives NTE_FAIL. Any algorithm other than RSA or SM2 gives
    // NTE_NOT_SUPPORTED.
    if (!info || !key || !out || !outLen) return NTE_FAIL;
    if (CspIsRsaKeyPair(key->algId))
        return ExportRsa(info, key, out, outLen, appendPublic, enciphered);
    if (CspIsSm2KeyPair(key->algId))
        return ExportSm2(info, key, out, outLen, appendPublic, enciphered);
    return NTE_NOT_SUPPORTED;
}
