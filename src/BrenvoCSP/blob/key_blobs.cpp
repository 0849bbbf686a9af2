/*
 * Parses CryptoAPI key blobs into a ParsedKeyBlob. CspParseKeyBlob reads the eight-byte header
 * (type, version, reserved word, ALG_ID), then dispatches by type and key algorithm to the public,
 * RSA-private or SM2-private readers. Numbers are read little-endian, and key material is turned
 * into big-endian order. A reserved word of 1 selects the enveloped private-key forms, whose data
 * is reached through an 8-byte address stored in the blob. Pointers in the result refer into the
 * caller's blob. CspSessionAlg separately maps session-cipher ALG_IDs to key and block sizes.
 */
#include "BrenvoCSP/blob/key_blobs.h"

#include <cstring>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/csp_records.h"
#include "common/pk/rsa.h"

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint64_t Le64(const std::uint8_t* p) {
    return std::uint64_t(Le32(p)) | std::uint64_t(Le32(p + 4)) << 32;
}

// The data that the 8-byte pointer at base + at names, dataLen bytes long,
// when it lies inside [base, base + len).
const std::uint8_t* Pointed(const std::uint8_t* base, std::uint32_t len, std::uint32_t at,
                            std::uint32_t dataLen) {
    // The stored value is an absolute address, not an offset. It is accepted only when it falls in
    // [base, base + len] and dataLen bytes from there still fit. For len 100 and an address of
    // base + 90, a dataLen of 10 passes and 11 fails.
    if (at > len || len - at < 8) return nullptr;
    const std::uint64_t ptr = Le64(base + at);
    const std::uint64_t start = reinterpret_cast<std::uintptr_t>(base);
    if (ptr < start || ptr - start > len) return nullptr;
    const std::uint64_t off = ptr - start;
    if (dataLen > len - off) return nullptr;
    return base + off;
}

// Little-endian value of n bytes to big-endian, right-aligned in a field of
// fieldLen bytes.
void PutBe(std::uint8_t* field, std::uint32_t fieldLen, const std::uint8_t* le, std::uint32_t n) {
    // Requires n <= fieldLen; the leading fieldLen - n bytes stay zero. For example, a 128-byte
    // prime in a 256-byte field lands in its last 128 bytes.
    std::memset(field, 0, fieldLen);
    ReverseBytes(field + fieldLen - n, le, n);
}

std::uint32_t PublicBlob(const std::uint8_t* b, std::uint32_t len, ParsedKeyBlob* out) {
    if (CspIsRsaKeyPair(out->aiKeyAlg)) {
        // RSA layout: magic at 8, bit length at 12, exponent at 16, modulus from 20. A 2048-bit
        // key must be exactly 276 bytes.
        if (len < 21 || Le32(b + 8) != kRsa1Magic) return NTE_BAD_DATA;
        const std::uint32_t bits = Le32(b + 12);
        if (bits < 1024 || bits > 2048 || bits % 8 != 0 || len != bits / 8 + 20)
            return NTE_BAD_DATA;
        const std::uint32_t e = Le32(b + 16);
        if (e == 0) return NTE_BAD_DATA;
        out->bits = bits;
        out->exponent = e;
        out->pubLen = bits / 8;
        ReverseBytes(out->pub, b + 20, out->pubLen);
        return 0;
    }
    if (CspIsSm2KeyPair(out->aiKeyAlg)) {
        // 140 bytes = 8 header + 4 bit length + two 64-byte little-endian coordinate fields. Only
        // the low 32 bytes of each field, at 12 and 76, become x || y in out->pub.
        if (len != 140) return NTE_BAD_DATA;
        const std::uint32_t bits = Le32(b + 8);
        if (bits != 256) return NTE_BAD_DATA;
        out->bits = bits;
        out->pubLen = 64;
        ReverseBytes(out->pub, b + 12, 32);
        ReverseBytes(out->pub + 32, b + 76, 32);
        return 0;
    }
    return NTE_BAD_FLAGS;
}

std::uint32_t RsaPrivate(const std::uint8_t* b, std::uint32_t len, ParsedKeyBlob* out,
                         RsaPrivateKey* rsa) {
    if (out->reserved != 1) {
        // RSAPUBKEY, then modulus, prime1, prime2, exponent1, exponent2,
        // coefficient, private exponent: 20 + 9L/2 bytes exactly.
        if (len < 20 || Le32(b + 8) != kRsa2Magic) return NTE_BAD_DATA;
        const std::uint32_t bits = Le32(b + 12), e = Le32(b + 16);
        if (bits < 1024 || bits > 2048 || bits % 16 != 0 || (e != 3 && e != 65537))
            return NTE_BAD_DATA;
        const std::uint32_t n = bits / 8, h = n / 2;
        // For 2048 bits, n is 256 and h is 128, so the blob must be 20 + 1152 = 1172 bytes; bits %
        // 16 keeps h whole.
        if (len != 20 + 9 * n / 2) return NTE_BAD_DATA;
        out->bits = bits;
        out->exponent = e;
        out->rsaPlain = true;
        // rsa is optional; when it is null, only the checks run and out is filled.
        if (rsa) {
            std::memset(rsa, 0, sizeof *rsa);
            rsa->bits = bits;
            const std::uint8_t* p = b + 20;
            PutBe(rsa->modulus, sizeof rsa->modulus, p, n);
            p += n;
            PutBe(rsa->prime1, sizeof rsa->prime1, p, h);
            p += h;
            PutBe(rsa->prime2, sizeof rsa->prime2, p, h);
            p += h;
            PutBe(rsa->prime1Exponent, sizeof rsa->prime1Exponent, p, h);
            p += h;
            PutBe(rsa->prime2Exponent, sizeof rsa->prime2Exponent, p, h);
            p += h;
            PutBe(rsa->coefficient, sizeof rsa->coefficient, p, h);
            p += h;
            PutBe(rsa->privateExponent, sizeof rsa->privateExponent, p, n);
            std::uint8_t* pe = rsa->publicExponent + sizeof rsa->publicExponent - 4;
            pe[0] = std::uint8_t(e >> 24);
            pe[1] = std::uint8_t(e >> 16);
            pe[2] = std::uint8_t(e >> 8);
            pe[3] = std::uint8_t(e);
        }
        return 0;
    }
    // Enveloped: ALG_ID, key bits, 8 bytes not read, the pointer at 24.
    if (len < 32) return NTE_BAD_DATA;
    const std::uint32_t bits = Le32(b + 12);
    if (bits < 1024 || bits > 2048 || bits % 16 != 0) return NTE_BAD_DATA;
    // The DER must start inside the blob with room for four bytes. Its length runs from there to
    // the blob's end.
    const std::uint8_t* der = Pointed(b, len, 24, 4);
    if (!der || der[0] != 0x30) return NTE_BAD_DATA;
    const std::uint32_t derLen = len - static_cast<std::uint32_t>(der - b);
    if (DerDecodeEnvelopedKey(der, derLen, &out->envelope) != 0) return NTE_BAD_DATA;
    // The deciphered key is three DES keys; the private key whole blocks.
    if (out->envelope.priKeyLen == 0 || out->envelope.priKeyLen % 8 != 0 ||
        out->envelope.sessionKeyLen == 0)
        return NTE_BAD_DATA;
    out->bits = bits;
    out->rsaEnveloped = true;
    return 0;
}

std::uint32_t Sm2Private(const std::uint8_t* b, std::uint32_t len, ParsedKeyBlob* out) {
    if (len < 24) return NTE_BAD_DATA;
    const std::uint32_t alg = Le32(b + 8), bits = Le32(b + 12);
    if (!CspIsSm2KeyPair(alg) || bits % 8 != 0) return NTE_BAD_DATA;
    const std::uint32_t n = bits / 8;
    // Both forms share one layout: ALG_ID at 8, bit length at 12, and an address at 16 for bits /
    // 8 bytes. Plain blobs need 256 bits (32 bytes); enveloped ones need exactly 1536 bits (192
    // bytes).
    if (out->reserved != 1) {
        if (bits != 256) return NTE_BAD_DATA;
    } else {
        // x || y || C || hash for three parts of 32 bytes.
        if (n != 96 + 96) return NTE_BAD_DATA;
    }
    const std::uint8_t* data = Pointed(b, len, 16, n);
    if (!data) return NTE_BAD_DATA;
    out->sm2AlgId = alg;
    out->bits = bits;
    out->sm2Data = data;
    out->sm2DataLen = n;
    return 0;
}

}  // namespace

// Linear lookup in which either output may be null. A block of 0 marks the RC4 entry, and an
// unknown ALG_ID returns false with both outputs untouched.
bool CspSessionAlg(std::uint32_t algId, std::uint32_t* keyLen, std::uint32_t* blockLen) {
    struct Row {
        std::uint32_t alg, key, block;
    };
    static constexpr Row kRows[] = {
        {CALG_DES, 8, 8},       {CALG_3DES, 24, 8},     {CALG_3DES_112, 16, 8},
        {CALG_AES_128, 16, 16}, {CALG_AES_192, 24, 16}, {CALG_AES_256, 32, 16},
        {CALG_AES, 16, 16},     {CALG_SM1, 16, 16},     {CALG_RC4, 16, 0}};
    for (const Row& r : kRows)
        if (r.alg == algId) {
            if (keyLen) *keyLen = r.key;
            if (blockLen) *blockLen = r.block;
            return true;
        }
    return false;
}

std::uint32_t CspParseKeyBlob(const std::uint8_t* b, std::uint32_t len, ParsedKeyBlob* out,
                              RsaPrivateKey* rsa) {
    if (!b || !out || len < 8) return NTE_BAD_DATA;
    *out = ParsedKeyBlob();
    out->bType = b[0];
    out->reserved = static_cast<std::uint16_t>(b[2] | b[3] << 8);
    out->aiKeyAlg = Le32(b + 4);
    if (out->bType != kSimpleBlob && out->bType != kPublicKeyBlob && out->bType != kPrivateKeyBlob)
        return NTE_BAD_TYPE;
    if (b[1] != kCurBlobVersion) return NTE_BAD_VER;
    switch (out->bType) {
        case kSimpleBlob:
            if (len < 12) return NTE_BAD_DATA;
            // The cipher text starts at 12, after the header and four more bytes that are not
            // read; a 12-byte blob gives an empty cipher.
            out->cipher = b + 12;
            out->cipherLen = len - 12;
            return 0;
        case kPublicKeyBlob:
            return PublicBlob(b, len, out);
        default:
            // Only three types pass the earlier check, so any blob reaching this branch is a
            // private-key blob.
            if (CspIsRsaKeyPair(out->aiKeyAlg)) return RsaPrivate(b, len, out, rsa);
            if (CspIsSm2KeyPair(out->aiKeyAlg)) return Sm2Private(b, len, out);
            return NTE_BAD_ALGID;
    }
}
