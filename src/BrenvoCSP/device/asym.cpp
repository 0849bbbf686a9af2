// Public-key encryption, private-key decryption, signature check and
// signing for the container's key pairs and provider-held public keys.
#include <cstring>
#include <memory>
#include <new>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/keyblob.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/crypto/randgen.h"
#include "common/crypto/soft_error.h"

namespace {

// The container's public-key blob of the pair signFlag names: true when it
// was read and fills the blob (size bytes).
bool ExportWholeBlob(CspContainerInfo* info, BOOL signFlag, void* blob, ULONG size) {
    // len starts as the full blob size so the library knows the buffer's capacity and sends back
    // how many bytes it wrote.
    ULONG len = size;
    const std::uint32_t rv =
        CSP_SKF(SKF_ExportPublicKey, info->hCon, signFlag, static_cast<BYTE*>(blob), &len);
    if (rv != SAR_OK) {
        CspTraceFail("---->SKF_ExportPublicKey Error. Code : ", rv);
        return false;
    }
    // A successful export that is shorter than the whole structure still counts as failure, so
    // callers never read a partly filled blob.
    return len == size;
}

}  // namespace

// Fills an RSA public-key blob. A session key (sessionFlag 1) builds it from the key object
// itself; any other key exports it from the container. For the exported case, the bit length must
// be 512 to 2048 and a multiple of 8, which keeps the block length at most 256 bytes.
bool CspKeyRsaPublicBlob(CspContainerInfo* info, const CspKeyObj* key, BOOL signFlag,
                         RSAPUBLICKEYBLOB* blob) {
    // The blob is zeroed first, so the unused high bytes of Modulus stay zero after the
    // right-aligned copy below.
    std::memset(blob, 0, sizeof *blob);
    if (key->sessionFlag == 1) {
        if (key->keyLen == 0 || key->keyLen > sizeof blob->Modulus) return false;
        blob->AlgID = SGD_RSA;
        blob->BitLen = key->keyLen * 8;
        // The modulus is right-aligned in Modulus. For example, keyLen 128 gives BitLen 1024, and
        // the key fills the last 128 bytes of the array.
        std::memcpy(blob->Modulus + sizeof blob->Modulus - key->keyLen, key->key, key->keyLen);
        static const std::uint8_t kF4[4] = {0x00, 0x01, 0x00, 0x01};
        const bool none = !key->rsaExponent[0] && !key->rsaExponent[1] && !key->rsaExponent[2] &&
                          !key->rsaExponent[3];
        // A key object whose four exponent bytes are all zero gets the default exponent kF4
        // instead.
        std::memcpy(blob->PublicExponent, none ? kF4 : key->rsaExponent, 4);
        return true;
    }
    return ExportWholeBlob(info, signFlag, blob, sizeof *blob) && blob->BitLen >= 512 &&
           blob->BitLen <= 2048 && blob->BitLen % 8 == 0;
}

// Fills an SM2 public-key blob. A session key supplies x then y, n bytes each, from key->key;
// other keys are exported from the container without a bit-length check.
bool CspKeyEccPublicBlob(CspContainerInfo* info, const CspKeyObj* key, BOOL signFlag,
                         ECCPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    if (key->sessionFlag == 1) {
        if (key->keyLen == 0 || key->keyLen > 32) return false;
        const std::uint32_t n = key->keyLen;
        blob->BitLen = n * 8;
        // Each coordinate is right-aligned in its 64-byte field. With n = 32, x lands in bytes
        // 32..63 of XCoordinate, y in bytes 32..63 of YCoordinate, and BitLen is 256.
        std::memcpy(blob->XCoordinate + 64 - n, key->key, n);
        std::memcpy(blob->YCoordinate + 64 - n, key->key + n, n);
        return true;
    }
    return ExportWholeBlob(info, signFlag, blob, sizeof *blob);
}

// Allocates an ECCCIPHERBLOB with room for cipherLen bytes of Cipher after the fixed part,
// zero-filled. It returns null instead of throwing when memory runs out, so every caller must test
// the result.
std::unique_ptr<std::uint8_t[]> CspAllocCipherBlob(std::uint32_t cipherLen) {
    const std::size_t size = sizeof(ECCCIPHERBLOB) + cipherLen;
    std::unique_ptr<std::uint8_t[]> p(new (std::nothrow) std::uint8_t[size]);
    if (p) std::memset(p.get(), 0, size);
    return p;
}

// Enciphers with the key's public half using the device's external-key operations (hDev), so no
// container private key is needed. RSA output is the raw k-byte result. SM2 output is 04 || X || Y
// || C || HASH.
std::uint32_t dev_PubKeyEnc(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* data,
                            std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen) {
    if (!info || !key || !out || !outLen || (len && !data)) return NTE_FAIL;
    if (CspIsRsaKeyPair(key->algId)) {
        RSAPUBLICKEYBLOB pub;
        if (!CspKeyRsaPublicBlob(info, key, FALSE, &pub)) return NTE_FAIL;
        const std::uint32_t k = pub.BitLen / 8;
        std::uint8_t block[256];
        if (key->padding == 1) {
            // PKCS#1-style type-2 padding needs at least 9 padding bytes here. For example, k =
            // 128 allows at most 116 data bytes, giving psLen = 128 - 116 - 3 = 9.
            if (len + 12 > k) {
                CspTrace("---->rsa input length too big\n");
                return NTE_FAIL;
            }
            // 00 02 PS 00 data; every padding byte is drawn again until it
            // is not zero.
            block[0] = 0x00;
            block[1] = 0x02;
            const std::uint32_t psLen = k - len - 3;
            if (RandGen_GetBytes(block + 2, psLen) != 0) return NTE_FAIL;
            for (std::uint32_t i = 0; i < psLen; ++i)
                while (block[2 + i] == 0)
                    if (RandGen_GetBytes(block + 2 + i, 1) != 0) return NTE_FAIL;
            block[2 + psLen] = 0x00;
            std::memcpy(block + 3 + psLen, data, len);
        } else {
            // Without padding, the caller must supply exactly one modulus-sized block; any other
            // length gets the distinct CSP_RSA_BLOCK_LEN code.
            if (len != k) {
                CspTrace("---->rsa input length not equal block length \n");
                return CSP_RSA_BLOCK_LEN;
            }
            std::memcpy(block, data, len);
        }
        std::uint8_t result[512];
        ULONG resultLen = sizeof result;
        const std::uint32_t rv =
            CSP_SKF(SKF_ExtRSAPubKeyOperation, info->hDev, &pub, block, k, result, &resultLen);
        // The padded block contains the plaintext, so it is wiped before any return path below.
        soft_wipe(block, sizeof block);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ExtRSAPubKeyOperation Error. Code : ", rv);
            return NTE_FAIL;
        }
        // Checking against both the local buffer and the caller's capacity means a result that
        // does not fit is refused, not truncated.
        if (resultLen > sizeof result || resultLen > *outLen) return NTE_FAIL;
        std::memcpy(out, result, resultLen);
        *outLen = resultLen;
        return 0;
    }
    if (CspIsSm2KeyPair(key->algId)) {
        ECCPUBLICKEYBLOB pub;
        if (!CspKeyEccPublicBlob(info, key, FALSE, &pub)) return NTE_FAIL;
        // The blob is sized to the plaintext length, since SM2 cipher text is as long as the data.
        auto blobMem = CspAllocCipherBlob(len);
        if (!blobMem) {
            CspTraceFail("---->malloc fail length : ", len + 165);
            return NTE_FAIL;
        }
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobMem.get());
        const std::uint32_t rv = CSP_SKF(SKF_ExtECCEncrypt, info->hDev, &pub,
                                         const_cast<std::uint8_t*>(data), len, blob);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ExtECCEncrypt Error. Code : ", rv);
            return NTE_FAIL;
        }
        const std::uint32_t cl = blob->CipherLen;
        // The cipher length is bounded by len, the size allocated. The output adds 97 bytes: 1 for
        // the 04 marker plus 32 each for X, Y and HASH. For example, 32 data bytes yield 129
        // output bytes.
        if (cl > len || cl + 97 > *outLen) return NTE_FAIL;
        out[0] = 0x04;
        // Only the low 32 bytes of each 64-byte coordinate are emitted.
        std::memcpy(out + 1, blob->XCoordinate + 32, 32);
        std::memcpy(out + 33, blob->YCoordinate + 32, 32);
        std::memcpy(out + 65, blob->Cipher, cl);
        std::memcpy(out + 65 + cl, blob->HASH, 32);
        *outLen = cl + 97;
        return 0;
    }
    return NTE_BAD_KEY;
}

// Deciphers with the container's private key (hCon). RSA passes the cipher text straight to the
// token. SM2 first turns the 04 || X || Y || C || HASH layout into an ECCCIPHERBLOB.
std::uint32_t dev_PriKeyDec(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* cipher,
                            std::uint32_t len, std::uint8_t* out, std::uint32_t* outLen) {
    if (!info || !key || !out || !outLen || (len && !cipher)) return NTE_FAIL;
    if (CspIsRsaKeyPair(key->algId)) {
        ULONG n = *outLen;
        const std::uint32_t rv =
            CSP_SKF(SKF_RSADecrypt, info->hCon, const_cast<std::uint8_t*>(cipher), len, out, &n);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_RSADecrypt Error. Code : ", rv);
            return NTE_FAIL;
        }
        if (n > *outLen) return NTE_FAIL;
        *outLen = n;
        return 0;
    }
    if (CspIsSm2KeyPair(key->algId)) {
        // Anything of 96 bytes or fewer cannot hold the 97-byte frame. Exactly 97 bytes means an
        // empty C.
        if (len <= 96) {
            CspTraceFail("---->input length too short: ", len);
            return NTE_FAIL;
        }
        if (cipher[0] != 0x04) {
            CspTrace("---->sm2 cipher first byte not 0x04 \n");
            return NTE_FAIL;
        }
        // For example, a 129-byte cipher gives cl = 32.
        const std::uint32_t cl = len - 97;
        auto blobMem = CspAllocCipherBlob(cl);
        if (!blobMem) {
            CspTraceFail("---->malloc fail length : ", cl + 165);
            return NTE_FAIL;
        }
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobMem.get());
        CspSm2CipherToBlob(cipher, len, blob);
        ULONG n = *outLen;
        const std::uint32_t rv = CSP_SKF(SKF_ECCDecrypt, info->hCon, blob, out, &n);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ECCDecrypt Error. Code : ", rv);
            return NTE_FAIL;
        }
        if (n > *outLen) return NTE_FAIL;
        *outLen = n;
        return 0;
    }
    return NTE_BAD_KEY;
}

// Requires len >= 97 and a blob allocated with room for len - 97 cipher bytes, as
// CspAllocCipherBlob(len - 97) gives. Each coordinate is placed in the low half of its 64-byte
// field, with the high half zeroed.
void CspSm2CipherToBlob(const std::uint8_t* cipher, std::uint32_t len, ECCCIPHERBLOB* blob) {
    const std::uint32_t cl = len - 97;
    std::memset(blob->XCoordinate, 0, 32);
    std::memset(blob->YCoordinate, 0, 32);
    std::memcpy(blob->XCoordinate + 32, cipher + 1, 32);
    std::memcpy(blob->YCoordinate + 32, cipher + 33, 32);
    std::memcpy(blob->Cipher, cipher + 65, cl);
    std::memcpy(blob->HASH, cipher + 65 + cl, 32);
    blob->CipherLen = cl;
}

// Signature check with the key's public half through hDev.
std::uint32_t dev_PubKeyVerify(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* sig,
                               std::uint32_t sigLen, const std::uint8_t* data,
                               std::uint32_t dataLen, std::uint8_t* out, std::uint32_t* outLen) {
    if (!info || !key || !sig) return NTE_FAIL;
    if (CspIsRsaKeyPair(key->algId)) {
        // The public key of the pair that signed: the exchange pair signs
        // when a container has no signature pair.
        RSAPUBLICKEYBLOB pub;
        if (!CspKeyRsaPublicBlob(info, key, CspIsSignatureKey(key->algId) ? TRUE : FALSE, &pub))
            return NTE_FAIL;
        std::uint8_t block[512];
        ULONG blockLen = sizeof block;
        const std::uint32_t rv = CSP_SKF(SKF_ExtRSAPubKeyOperation, info->hDev, &pub,
                                         const_cast<std::uint8_t*>(sig), sigLen, block, &blockLen);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ExtRSAPubKeyOperation Error. Code : ", rv);
            return NTE_FAIL;
        }
        // Rejects a reported length larger than the local block before it is used as a bound.
        if (blockLen > sizeof block) return NTE_FAIL;
        std::uint32_t start = 0;
        if (key->padding == 1) {
            // The whole block must read 00 01 FF..FF 00 || data.
            if (blockLen < 11 || block[0] != 0x00 || block[1] != 0x01) {
                CspTrace("---->verify rsa pad check first two bytes \n");
                return NTE_FAIL;
            }
            std::uint32_t i = 2;
            while (i < blockLen && block[i] == 0xFF) ++i;
            // Reaching index 11 means at least 8 FF bytes (indices 2..10). The separator must be a
            // 00 inside the block, not its end.
            if (i < 11 || i >= blockLen || block[i] != 0x00) {
                CspTrace("---->verify rsa pad check random bytes \n");
                return NTE_FAIL;
            }
            start = i + 1;
        }
        // rec is what follows the padding, or the whole block when padding is not 1. A null data
        // pointer skips the comparison, so the call only recovers.
        const std::uint32_t rec = blockLen - start;
        if (data && (rec != dataLen || std::memcmp(block + start, data, dataLen) != 0)) {
            CspTrace("---->verify rsa data not equal\n");
            return NTE_FAIL;
        }
        if (out && outLen) {
            if (rec > *outLen) return NTE_FAIL;
            std::memcpy(out, block + start, rec);
            *outLen = rec;
        }
        return 0;
    }
    if (CspIsSm2KeyPair(key->algId)) {
        // The signature must be exactly r || s, 32 bytes each. They are placed in the low halves
        // of the 64-byte blob fields.
        if (sigLen != 64) return NTE_FAIL;
        ECCPUBLICKEYBLOB pub;
        if (!CspKeyEccPublicBlob(info, key, CspIsSignatureKey(key->algId) ? TRUE : FALSE, &pub))
            return NTE_FAIL;
        ECCSIGNATUREBLOB s;
        std::memset(&s, 0, sizeof s);
        std::memcpy(s.r + 32, sig, 32);
        std::memcpy(s.s + 32, sig + 32, 32);
        const std::uint32_t rv =
            CSP_SKF(SKF_ECCVerify, info->hDev, &pub, const_cast<std::uint8_t*>(data), dataLen, &s);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_ECCVerify Error. Code : ", rv);
            return NTE_FAIL;
        }
        return 0;
    }
    return NTE_BAD_KEY;
}

// Signs with the container's private key (hCon). Mode 0 uses the plain sign calls; any other mode
// uses the raw-data calls with mode and selector.
std::uint32_t dev_PriKeySign(CspContainerInfo* info, CspKeyObj* key, std::uint32_t mode,
                             std::uint8_t selector, const std::uint8_t* data, std::uint32_t len,
                             std::uint8_t* out, std::uint32_t* outLen) {
    if (!info || !key || !out || !outLen || (len && !data)) return NTE_FAIL;
    // A token-side refusal (SKF_RESULT_BUTTON_REFUSED) is reported as CSP_SIGN_REFUSED, so callers
    // can tell it apart from other failures, which all become NTE_FAIL.
    auto failure = [](std::uint32_t rv) {
        return rv == SKF_RESULT_BUTTON_REFUSED ? CSP_SIGN_REFUSED : NTE_FAIL;
    };
    BYTE* in = const_cast<std::uint8_t*>(data);
    if (CspIsRsaKeyPair(key->algId)) {
        std::uint8_t sig[512];
        ULONG sigLen = sizeof sig;
        std::uint32_t rv;
        if (mode == 0) {
            rv = CSP_SKF(SKF_RSASignData, info->hCon, in, len, sig, &sigLen);
            if (rv != SAR_OK) CspTraceFail("---->SKF_RSASignData Error. Code : ", rv);
        } else {
            rv = CSP_SKF(SKF_RSASignRawData, info->hCon, mode, selector, in, len, sig, &sigLen);
            if (rv != SAR_OK) CspTraceFail("---->SKF_RSASignRawData Error. Code : ", rv);
        }
        if (rv != SAR_OK) return failure(rv);
        if (sigLen > sizeof sig || sigLen > *outLen) return NTE_FAIL;
        std::memcpy(out, sig, sigLen);
        *outLen = sigLen;
        return 0;
    }
    if (CspIsSm2KeyPair(key->algId)) {
        // n is the per-component length: keyLen, or 32 when it is 0. The output capacity is
        // checked before the token is asked to sign.
        const std::uint32_t n = key->keyLen ? key->keyLen : 32;
        if (n > 64 || 2 * n > *outLen) return NTE_FAIL;
        ECCSIGNATUREBLOB sig;
        std::memset(&sig, 0, sizeof sig);
        std::uint32_t rv;
        if (mode == 0) {
            rv = CSP_SKF(SKF_ECCSignData, info->hCon, in, len, &sig);
            if (rv != SAR_OK) CspTraceFail("---->SKF_ECCSignData Error. Code : ", rv);
        } else {
            rv = CSP_SKF(SKF_ECCSignRawData, info->hCon, mode, selector, in, len, &sig);
            if (rv != SAR_OK) CspTraceFail("---->SKF_ECCSignRawData Error. Code : ", rv);
        }
        if (rv != SAR_OK) return failure(rv);
        // Takes the low n bytes of each 64-byte component. For example, with n = 32 the output is
        // 64 bytes: r then s.
        std::memcpy(out, sig.r + 64 - n, n);
        std::memcpy(out + n, sig.s + 64 - n, n);
        *outLen = 2 * n;
        return 0;
    }
    return NTE_BAD_KEY;
}
