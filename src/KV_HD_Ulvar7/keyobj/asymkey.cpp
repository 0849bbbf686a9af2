// Asymmetric key objects held in the host (software SM2 and RSA), the
// device library's own SM2 encryption and decryption, and its RSA padding
// routines, which the on-token key objects use too.
#include <cstdio>
#include <cstring>
#include <new>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "common/crypto/randgen.h"
#include "common/crypto/soft_error.h"

using namespace uklr;

namespace ukkeys {

// ---- SM2 ----

uint32_t SM2_Encrypt(const Sm2PublicKey* pub, const uint8_t* msg, uint32_t n, uint8_t* out,
                     uint32_t* outLen) {
    // The sum is taken in 64 bits so that a length near the top of uint32_t cannot wrap to a small
    // need and pass the room check.
    const uint64_t need = uint64_t{n} + SM2_CIPHER_OVERHEAD;
    // Empty input is refused as well. On any refusal *outLen reports the size needed, clamped to
    // 0xFFFFFFFF when the true size would not fit.
    if (n == 0 || need > 0xFFFFFFFFu || *outLen < need) {
        *outLen = static_cast<uint32_t>(need > 0xFFFFFFFFu ? 0xFFFFFFFFu : need);
        return SOFT_ERR_DATA_LEN;
    }
    *outLen = static_cast<uint32_t>(need);
    // *outLen already holds the exact cipher length here, which the caller sees even if SM2_Enc
    // then fails.
    return SM2_Enc(pub, msg, n, out, outLen, static_cast<uint32_t>(need));
}

uint32_t SM2_Decrypt(const Sm2PrivateKey* priv, const uint8_t* c, uint32_t L, uint8_t* out,
                     uint32_t* outLen) {
    // A cipher text too short for C1 and C3 and one plaintext byte is refused.
    if (L <= SM2_CIPHER_OVERHEAD) return SOFT_ERR_PARAM;
    // The plaintext length follows from the cipher length alone: L minus the fixed overhead.
    const uint32_t n = L - SM2_CIPHER_OVERHEAD;
    const uint32_t room = *outLen;
    *outLen = n;
    if (room < n) return SOFT_ERR_DATA_LEN;
    return SM2_Dec(priv, c, L, out, outLen, n);
}

// ---- RSA ----

namespace {

// Bits are rounded up to whole bytes: 1024 gives 128, and 1025 gives 129.
uint32_t KeyBytes(uint32_t bits) { return (bits + 7) / 8; }

// A scratch block for one padded RSA value. Its destructor wipes it on every return path,
// including the early returns after it is declared.
struct Block {
    uint8_t b[RSA_MAX_LEN];
    ~Block() { soft_wipe(b, sizeof b); }
};

}  // namespace

uint32_t RSA_PublicRaw(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                       const RsaPublicKey* key) {
    // Raw RSA takes exactly one modulus-sized input, with no padding added.
    if (n != KeyBytes(key->bits)) return SOFT_ERR_RSA_LEN;
    return soft_RSA_PublicEncrypt(out, outLen, in, n, key);
}

uint32_t RSA_PrivateRaw(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                        const RsaPrivateKey* key) {
    if (n != KeyBytes(key->bits)) return SOFT_ERR_RSA_LEN;
    return soft_RSA_PrivateDecrypt(out, outLen, in, n, key);
}

uint32_t RSA_PrivateRawFixed(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                             const RsaPrivateKey* key) {
    uint32_t rc = RSA_PrivateRaw(in, n, out, outLen, key);
    // A success whose output is not exactly k bytes is turned into a length error. Callers can
    // then rely on a full-width result.
    if (rc == 0 && *outLen != KeyBytes(key->bits)) return SOFT_ERR_RSA_LEN;
    return rc;
}

uint32_t RSA_PublicEncryptPKCS1(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                                const RsaPublicKey* key) {
    const uint32_t k = KeyBytes(key->bits);
    // PKCS #1 v1.5 needs 11 bytes of overhead: 00, 02, at least 8 padding bytes and the 00
    // separator. For k = 128, n can be at most 117.
    if (k > RSA_MAX_LEN || uint64_t{n} + 11 > k) return SOFT_ERR_RSA_LEN;
    Block blk;
    blk.b[0] = 0x00;
    blk.b[1] = 0x02;
    // Example with k = 128 and n = 20: ps = 105. The block is 00 02, then 105 random bytes, then
    // 00, then the 20 data bytes, which is 128 in all.
    const uint32_t ps = k - n - 3;
    if (RandGen_GetBytes(blk.b + 2, ps) != 0) return SOFT_ERR_NO_RANDOM;
    // Setting bit 1 makes each random byte nonzero, so no padding byte can be mistaken for the
    // separator.
    for (uint32_t i = 0; i < ps; ++i) blk.b[2 + i] |= 0x02;
    blk.b[2 + ps] = 0x00;
    std::memcpy(blk.b + 3 + ps, in, n);
    return soft_RSA_PublicEncrypt(out, outLen, blk.b, k, key);
}

uint32_t RSA_PrivateEncryptPKCS1(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                                 const RsaPrivateKey* key) {
    const uint32_t k = KeyBytes(key->bits);
    if (k > RSA_MAX_LEN || uint64_t{n} + 11 > k) return SOFT_ERR_RSA_LEN;
    Block blk;
    blk.b[0] = 0x00;
    blk.b[1] = 0x01;
    // Type-1 padding: k - n - 3 bytes of 0xFF. With k = 128 and n = 20 they fill indexes 2 to 106,
    // the separator sits at 107, and the data starts at 108.
    std::memset(blk.b + 2, 0xFF, k - n - 3);
    blk.b[k - n - 1] = 0x00;
    std::memcpy(blk.b + k - n, in, n);
    // The padded block goes through the private-key raw operation, which makes this a
    // signature-style private encryption.
    return soft_RSA_PrivateDecrypt(out, outLen, blk.b, k, key);
}

bool Pkcs1Content(const uint8_t* block, uint32_t k, uint8_t type, uint32_t* offset) {
    // The block must open with 00 followed by the expected type byte. A block of three bytes or
    // fewer is refused before anything is read past index 1.
    if (k <= 3 || block[0] != 0x00 || block[1] != type) return false;
    uint32_t i = 2;
    while (i < k && block[i] != 0x00) {
        // Only type 1 requires every padding byte to be 0xFF. For type 2 any nonzero byte counts
        // as padding.
        if (type == 0x01 && block[i] != 0xFF) return false;
        ++i;
    }
    // The separator index i means i - 2 padding bytes. If the separator is at 10, there are 8
    // padding bytes and the content starts at offset 11.
    if (i >= k || i < 10) return false;  // no separator, or fewer than 8 padding bytes
    *offset = i + 1;
    return true;
}

namespace {

// This is the shared unpadding path for both key kinds. raw is a thin adapter taking the key as
// void*, so one body serves the public and private operations.
uint32_t DecryptPkcs1(uint8_t type, const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                      uint32_t k,
                      uint32_t (*raw)(const uint8_t*, uint32_t, uint8_t*, uint32_t*, const void*),
                      const void* key) {
    if (k > RSA_MAX_LEN || n != k) return SOFT_ERR_RSA_LEN;
    Block blk;
    uint32_t got = 0;
    uint32_t rc = raw(in, n, blk.b, &got, key);
    if (rc != 0) return rc;
    // The raw result must fill all k bytes. A shorter one would shift the 00 and type bytes that
    // Pkcs1Content expects at fixed indexes.
    if (got != k) return SOFT_ERR_RSA_LEN;
    uint32_t off = 0;
    if (!Pkcs1Content(blk.b, k, type, &off)) return SOFT_ERR_RSA_DATA;
    const uint32_t m = k - off;
    // When out is too small, *outLen keeps its incoming value and the content length is not
    // reported.
    if (*outLen < m) return SOFT_ERR_RSA_LEN;
    std::memcpy(out, blk.b + off, m);
    *outLen = m;
    return 0;
}

uint32_t RawPub(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen, const void* key) {
    // This adapter casts the key back to the type RSA_PublicDecryptPKCS1 passed in.
    return soft_RSA_PublicEncrypt(out, outLen, in, n, static_cast<const RsaPublicKey*>(key));
}
uint32_t RawPriv(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen, const void* key) {
    return soft_RSA_PrivateDecrypt(out, outLen, in, n, static_cast<const RsaPrivateKey*>(key));
}

}  // namespace

uint32_t RSA_PublicDecryptPKCS1(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                                const RsaPublicKey* key) {
    return DecryptPkcs1(0x01, in, n, out, outLen, KeyBytes(key->bits), RawPub, key);
}

uint32_t RSA_PrivateDecryptPKCS1(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen,
                                 const RsaPrivateKey* key) {
    return DecryptPkcs1(0x02, in, n, out, outLen, KeyBytes(key->bits), RawPriv, key);
}

// ---- software key objects ----

namespace {

// A software result: 0, or its line and code traced and UKLR_SOFT_CRYPT.
uint32_t SoftResult(const char* line, uint32_t rc) {
    if (rc == 0) return 0;
    uktrace::Write(line);
    uktrace::WriteCode(rc);
    return UKLR_SOFT_CRYPT;
}

// A software SM2 key object. SetKey loads either the public or the private half according to the
// use, and the operations then read only that half.
struct CSM2Obj final : CASymKeyObject {
    Sm2PublicKey pub{};
    Sm2PrivateKey priv{};
    CSM2Obj() { tag = kTagSoft; }
    ~CSM2Obj() override {
        soft_wipe(&priv, sizeof priv);
        soft_wipe(&pub, sizeof pub);
    }

    uint32_t GetOutLen(uint32_t n) const override { return Sm2OutLen(use, n); }
    uint32_t GetAlgID() const override { return kUkAlgSm2; }

    // Only 256-bit keys are accepted. Coordinates x and y are copied as 32 bytes each, and the
    // private scalar d is taken from the private blob's modulus field.
    uint32_t SetKey(UkTokenContext*, uint32_t, uint32_t u, uint32_t, const void* ref) override {
        if (u == kUkUseEncrypt || u == kUkUseVerify) {
            auto* b = static_cast<const UkPubKeyBlob*>(ref);
            if (b->bits != 256) {
                uktrace::Write("---->UKLR_KEY_LENGTH......\n");
                return UKLR_KEY_LENGTH;
            }
            if (b->modulusOrX == nullptr || b->exponentOrY == nullptr) return UKLR_PARAM_VALUE;
            pub.bits = 256;
            std::memcpy(pub.x, b->modulusOrX, 32);
            std::memcpy(pub.y, b->exponentOrY, 32);
        } else if (u == kUkUseDecrypt || u == kUkUseSign) {
            auto* b = static_cast<const UkPriKeyBlob*>(ref);
            if (b->bits != 256) {
                uktrace::Write("---->UKLR_KEY_LENGTH......\n");
                return UKLR_KEY_LENGTH;
            }
            if (b->modulus == nullptr) return UKLR_PARAM_VALUE;
            priv.bits = 256;
            std::memcpy(priv.d, b->modulus, 32);
        } else {
            return UKLR_INVALID_FLAG;
        }
        // use changes only on success, so GetOutLen keeps following the last accepted key.
        use = u;
        return 0;
    }

    uint32_t Soft(uint32_t rc) { return SoftResult("---->soft SM2 Error .Code:", rc); }
    uint32_t PubEncrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        return Soft(SM2_Encrypt(&pub, in, n, out, outLen));
    }
    uint32_t PriDecrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        return Soft(SM2_Decrypt(&priv, in, n, out, outLen));
    }
    uint32_t Sign(uint32_t, const uint8_t* data, uint32_t n, uint8_t* sig,
                  uint32_t* sigLen) override {
        // The data to sign must already be a 32-byte digest.
        if (n != 32) return UKLR_DATA_LENGTH;
        return Soft(SM2_Sign(&priv, data, sig, sigLen));
    }
    uint32_t Verify(const uint8_t* data, uint32_t n, uint8_t* sig, uint32_t*) override {
        if (n != 32) return UKLR_DATA_LENGTH;
        return Soft(SM2_Verify(&pub, data, sig));
    }
    uint32_t GenKeyPair(uint32_t, void* priOut, void* pubOut) override {
        uint32_t rc = SM2_GenKey(&priv, &pub);
        if (rc != 0) return Soft(rc);
        // Both whole key structures are copied out, so priOut and pubOut must hold
        // sizeof(Sm2PrivateKey) and sizeof(Sm2PublicKey).
        std::memcpy(priOut, &priv, sizeof priv);
        std::memcpy(pubOut, &pub, sizeof pub);
        return 0;
    }
};

// Copies a big-endian value of n bytes right-aligned into a field.
void RightAlign(uint8_t* field, uint32_t fieldLen, const uint8_t* v, uint32_t n) {
    // Example: a 128-byte value in a 256-byte field gives 128 zero bytes followed by the value. A
    // null v leaves the field all zero.
    std::memset(field, 0, fieldLen);
    if (v != nullptr) std::memcpy(field + fieldLen - n, v, n);
}

// A software RSA key object. Either half is loaded by SetKey according to the use, and the stored
// padding chooses between the raw and the PKCS #1 routines in each operation.
struct CRSAObj final : CASymKeyObject {
    RsaPublicKey pub{};
    RsaPrivateKey priv{};
    uint32_t padding = 0;
    CRSAObj() { tag = kTagSoft; }
    ~CRSAObj() override {
        soft_wipe(&priv, sizeof priv);
        soft_wipe(&pub, sizeof pub);
    }

    uint32_t PubK() const { return KeyBytes(pub.bits); }
    uint32_t PrivK() const { return KeyBytes(priv.bits); }
    uint32_t GetOutLen(uint32_t) const override {
        // The output length is always the modulus size of the half that the use reads, whatever
        // the input length.
        return (use == kUkUseDecrypt || use == kUkUseSign) ? PrivK() : PubK();
    }
    uint32_t GetAlgID() const override { return kUkAlgRsa; }

    uint32_t SetKey(UkTokenContext*, uint32_t, uint32_t u, uint32_t pad, const void* ref) override {
        if (u == kUkUseEncrypt || u == kUkUseVerify) {
            auto* b = static_cast<const UkPubKeyBlob*>(ref);
            // bits / 8 must be 128 or 256, which means 1024- or 2048-bit keys.
            const uint32_t k = b->bits / 8;
            if (k != 128 && k != 256) return UKLR_KEY_LENGTH;
            if (b->modulusOrX == nullptr || b->exponentOrY == nullptr) return UKLR_PARAM_VALUE;
            // The structure is cleared first so that bytes of an earlier key cannot survive in the
            // unused high part of the fields.
            std::memset(&pub, 0, sizeof pub);
            pub.bits = b->bits;
            RightAlign(pub.modulus, RSA_MAX_LEN, b->modulusOrX, k);
            // The exponent is read as k bytes, so the blob's exponent must be given at full
            // modulus width.
            RightAlign(pub.exponent, RSA_MAX_LEN, b->exponentOrY, k);
        } else if (u == kUkUseDecrypt || u == kUkUseSign) {
            auto* b = static_cast<const UkPriKeyBlob*>(ref);
            const uint32_t k = b->bits / 8;
            if (k != 128 && k != 256) return UKLR_KEY_LENGTH;
            if (b->modulus == nullptr || b->privateExponent == nullptr || b->prime1 == nullptr ||
                b->prime2 == nullptr || b->prime1Exponent == nullptr ||
                b->prime2Exponent == nullptr || b->coefficient == nullptr)
                return UKLR_PARAM_VALUE;
            std::memset(&priv, 0, sizeof priv);
            priv.bits = b->bits;
            RightAlign(priv.modulus, RSA_MAX_LEN, b->modulus, k);
            // publicExponent is not among the required pointers. When it is null, RightAlign
            // leaves it zero.
            RightAlign(priv.publicExponent, RSA_MAX_LEN, b->publicExponent, k);
            RightAlign(priv.privateExponent, RSA_MAX_LEN, b->privateExponent, k);
            // The CRT parts are half the modulus width: 64 or 128 bytes.
            RightAlign(priv.prime1, RSA_MAX_PRIME_LEN, b->prime1, k / 2);
            RightAlign(priv.prime2, RSA_MAX_PRIME_LEN, b->prime2, k / 2);
            RightAlign(priv.prime1Exponent, RSA_MAX_PRIME_LEN, b->prime1Exponent, k / 2);
            RightAlign(priv.prime2Exponent, RSA_MAX_PRIME_LEN, b->prime2Exponent, k / 2);
            RightAlign(priv.coefficient, RSA_MAX_PRIME_LEN, b->coefficient, k / 2);
        }
        use = u;
        // The padding is stored unchecked. Any value other than none or PKCS gives UKLR_SOFT_CRYPT
        // at the time of each operation.
        padding = pad;
        return 0;
    }

    uint32_t Soft(uint32_t rc) { return SoftResult("---->soft RSA Error .Code:", rc); }

    uint32_t PubEncrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        const uint32_t k = PubK();
        if (padding == kUkPadNone) {
            if (n != k) return UKLR_DATA_LENGTH;
            return Soft(RSA_PublicRaw(in, n, out, outLen, &pub));
        }
        if (padding != kUkPadPkcs) return UKLR_SOFT_CRYPT;
        // This check rejects n + 11 == k, so the object takes one byte less than
        // RSA_PublicEncryptPKCS1 allows. For k = 128 the limit is 116 bytes.
        if (uint64_t{n} + 11 >= k) return UKLR_DATA_LENGTH;
        return Soft(RSA_PublicEncryptPKCS1(in, n, out, outLen, &pub));
    }
    uint32_t PriDecrypt(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* outLen) override {
        if (n != PrivK()) return UKLR_DATA_LENGTH;
        if (padding == kUkPadNone) return Soft(RSA_PrivateRawFixed(in, n, out, outLen, &priv));
        if (padding != kUkPadPkcs) return UKLR_SOFT_CRYPT;
        return Soft(RSA_PrivateDecryptPKCS1(in, n, out, outLen, &priv));
    }
    uint32_t Sign(uint32_t, const uint8_t* data, uint32_t n, uint8_t* sig,
                  uint32_t* sigLen) override {
        const uint32_t k = PrivK();
        if (padding == kUkPadNone) {
            if (n != k) return UKLR_DATA_LENGTH;
            return Soft(RSA_PrivateRaw(data, n, sig, sigLen, &priv));
        }
        if (padding != kUkPadPkcs) return UKLR_SOFT_CRYPT;
        if (uint64_t{n} + 11 >= k) return UKLR_DATA_LENGTH;
        return Soft(RSA_PrivateEncryptPKCS1(data, n, sig, sigLen, &priv));
    }
    uint32_t Verify(const uint8_t* data, uint32_t n, uint8_t* sig, uint32_t* sigLen) override {
        const uint32_t k = PubK();
        if (n != k) return UKLR_DATA_LENGTH;
        // The room for the recovered content is checked against the full k bytes up front, and k
        // is reported when it is short.
        if (*sigLen < k) {
            *sigLen = k;
            return UKLR_BUFFER_TOO_SMALL;
        }
        if (padding == kUkPadNone) return Soft(RSA_PublicRaw(data, n, sig, sigLen, &pub));
        if (padding != kUkPadPkcs) return UKLR_SOFT_CRYPT;
        return Soft(RSA_PublicDecryptPKCS1(data, n, sig, sigLen, &pub));
    }
    uint32_t GenKeyPair(uint32_t bits, void* priOut, void* pubOut) override {
        // Only 1024- and 2048-bit pairs can be generated, matching the sizes that SetKey accepts.
        if (bits != 1024 && bits != 2048) {
            uktrace::Write("---->UKLR_PARAM_VALUE ......\n");
            return UKLR_PARAM_VALUE;
        }
        uint32_t rc = RSA_GenerateKey(bits, &pub, &priv);
        if (rc != 0) return Soft(rc);
        std::memcpy(priOut, &priv, sizeof priv);
        std::memcpy(pubOut, &pub, sizeof pub);
        return 0;
    }
};

}  // namespace

CASymKeyObject* MakeTokenKeyObject(uint32_t algId);  // keyobj/tokenkey.cpp

CASymKeyObject* MakeAsymKeyObject(uint32_t tag, uint32_t algId) {
    // Any tag other than kTagSoft goes to the on-token factory. The nothrow allocations give
    // nullptr on failure, the same as for an unknown algorithm.
    if (tag != kTagSoft) return MakeTokenKeyObject(algId);
    if (algId == kUkAlgRsa) return new (std::nothrow) CRSAObj;
    if (algId == kUkAlgSm2) return new (std::nothrow) CSM2Obj;
    return nullptr;
}

}  // namespace ukkeys
