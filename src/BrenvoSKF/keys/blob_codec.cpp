/*
 * Converts between the packed GM/T 0016 blobs of skf_api.h and the library's fixed-width key
 * structures, and builds and checks PKCS #1 v1.5 blocks. Each SM2 value is 32 bytes placed at
 * kSm2ValueOffset inside its wider blob field, and functions that write a blob zero it first so
 * the bytes in front of the value are zero. The RSA converters copy whole modulus-sized fields,
 * and the PKCS #1 helpers work on a block of the modulus length n.
 */
#include "keys/blob_codec.h"

#include <cstring>

namespace skf {

void EccPublicFromBlob(const ECCPUBLICKEYBLOB& blob, Sm2PublicKey* key) {
    key->bits = blob.BitLen;
    std::memcpy(key->x, blob.XCoordinate + kSm2ValueOffset, 32);
    std::memcpy(key->y, blob.YCoordinate + kSm2ValueOffset, 32);
}

void EccPrivateFromBlob(const ECCPRIVATEKEYBLOB& blob, Sm2PrivateKey* key) {
    key->bits = blob.BitLen;
    std::memcpy(key->d, blob.PrivateKey + kSm2ValueOffset, 32);
}

// BitLen is always kSm2Bits, whatever curve size the caller had in mind.
void EccPublicToBlob(const std::uint8_t x[32], const std::uint8_t y[32], ECCPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof(*blob));
    blob->BitLen = kSm2Bits;
    std::memcpy(blob->XCoordinate + kSm2ValueOffset, x, 32);
    std::memcpy(blob->YCoordinate + kSm2ValueOffset, y, 32);
}

// rs is r followed by s, 32 bytes each, as EccSignatureFromBlob gives them back.
void EccSignatureToBlob(const std::uint8_t rs[64], ECCSIGNATUREBLOB* blob) {
    std::memset(blob, 0, sizeof(*blob));
    std::memcpy(blob->r + kSm2ValueOffset, rs, 32);
    std::memcpy(blob->s + kSm2ValueOffset, rs + 32, 32);
}

void EccSignatureFromBlob(const ECCSIGNATUREBLOB& blob, std::uint8_t rs[64]) {
    std::memcpy(rs, blob.r + kSm2ValueOffset, 32);
    std::memcpy(rs + 32, blob.s + kSm2ValueOffset, 32);
}

// Writes 0x04 || X || Y || C2 || HASH and reports c2 + SM2_CIPHER_OVERHEAD as the length. For
// CipherLen 16, X goes to bytes 1 to 32, Y to 33 to 64, C2 to 65 to 80 and HASH to 81 to 112.
// Returns false without writing if CipherLen exceeds maxCipherLen or the result exceeds room.
bool EccCipherToRaw(const ECCCIPHERBLOB* blob, std::uint32_t maxCipherLen, std::uint8_t* out,
                    std::size_t room, std::uint32_t* outLen) {
    std::uint32_t c2 = blob->CipherLen;
    if (c2 > maxCipherLen) return false;
    std::size_t total = std::size_t(c2) + SM2_CIPHER_OVERHEAD;
    if (total > room) return false;
    out[0] = 0x04;
    std::memcpy(out + 1, blob->XCoordinate + kSm2ValueOffset, 32);
    std::memcpy(out + 33, blob->YCoordinate + kSm2ValueOffset, 32);
    std::memcpy(out + 65, blob->Cipher, c2);
    std::memcpy(out + 65 + c2, blob->HASH, 32);
    *outLen = static_cast<std::uint32_t>(total);
    return true;
}

// Reads the same layout back, with HASH as the last 32 bytes of raw. The blob must have room for
// sizeof(ECCCIPHERBLOB) - 1 + c2 bytes. Only the leading padding of X and Y is cleared.
void EccCipherFromRaw(const std::uint8_t* raw, std::uint32_t rawLen, ECCCIPHERBLOB* blob) {
    std::uint32_t c2 = rawLen - SM2_CIPHER_OVERHEAD;
    std::memset(blob->XCoordinate, 0, kSm2ValueOffset);
    std::memset(blob->YCoordinate, 0, kSm2ValueOffset);
    std::memcpy(blob->XCoordinate + kSm2ValueOffset, raw + 1, 32);
    std::memcpy(blob->YCoordinate + kSm2ValueOffset, raw + 33, 32);
    std::memcpy(blob->HASH, raw + rawLen - 32, 32);
    blob->CipherLen = c2;
    std::memcpy(blob->Cipher, raw + 65, c2);
}

// Takes only a BitLen that is non-zero, a whole number of bytes and at most RSA_MAX_BITS. With
// blobExponent false, the key gets 0x01 0x00 0x01 right-aligned, which is 65537.
bool RsaPublicFromBlob(const RSAPUBLICKEYBLOB& blob, bool blobExponent, RsaPublicKey* key) {
    if (blob.BitLen == 0 || blob.BitLen > RSA_MAX_BITS || blob.BitLen % 8 != 0) return false;
    std::memset(key, 0, sizeof(*key));
    key->bits = blob.BitLen;
    std::memcpy(key->modulus, blob.Modulus, RSA_MAX_LEN);
    if (blobExponent) {
        std::memcpy(key->exponent + RSA_MAX_LEN - 4, blob.PublicExponent, 4);
    } else {
        key->exponent[RSA_MAX_LEN - 3] = 0x01;
        key->exponent[RSA_MAX_LEN - 1] = 0x01;
    }
    return true;
}

// Accepts only 1024-bit and 2048-bit keys (128 or 256 bytes). The 4-byte blob exponent goes at the
// end of the key's exponent field.
bool RsaPrivateFromBlob(const RSAPRIVATEKEYBLOB& blob, RsaPrivateKey* key) {
    std::uint32_t n = blob.BitLen / 8;
    if (n != 128 && n != 256) return false;
    std::memset(key, 0, sizeof(*key));
    key->bits = blob.BitLen;
    std::memcpy(key->modulus, blob.Modulus, RSA_MAX_LEN);
    std::memcpy(key->publicExponent + RSA_MAX_LEN - 4, blob.PublicExponent, 4);
    std::memcpy(key->privateExponent, blob.PrivateExponent, RSA_MAX_LEN);
    std::memcpy(key->prime1, blob.Prime1, RSA_MAX_PRIME_LEN);
    std::memcpy(key->prime2, blob.Prime2, RSA_MAX_PRIME_LEN);
    std::memcpy(key->prime1Exponent, blob.Prime1Exponent, RSA_MAX_PRIME_LEN);
    std::memcpy(key->prime2Exponent, blob.Prime2Exponent, RSA_MAX_PRIME_LEN);
    std::memcpy(key->coefficient, blob.Coefficient, RSA_MAX_PRIME_LEN);
    return true;
}

// Writes every field of the blob, so no memset is needed.
bool RsaPrivateToBlob(const RsaPrivateKey& key, RSAPRIVATEKEYBLOB* blob) {
    std::uint32_t n = key.bits / 8;
    if (n != 128 && n != 256) return false;
    blob->AlgID = SGD_RSA;
    blob->BitLen = key.bits;
    std::memcpy(blob->Modulus, key.modulus, RSA_MAX_LEN);
    std::memcpy(blob->PublicExponent, key.publicExponent + RSA_MAX_LEN - 4, 4);
    std::memcpy(blob->PrivateExponent, key.privateExponent, RSA_MAX_LEN);
    std::memcpy(blob->Prime1, key.prime1, RSA_MAX_PRIME_LEN);
    std::memcpy(blob->Prime2, key.prime2, RSA_MAX_PRIME_LEN);
    std::memcpy(blob->Prime1Exponent, key.prime1Exponent, RSA_MAX_PRIME_LEN);
    std::memcpy(blob->Prime2Exponent, key.prime2Exponent, RSA_MAX_PRIME_LEN);
    std::memcpy(blob->Coefficient, key.coefficient, RSA_MAX_PRIME_LEN);
    return true;
}

// Right-aligns the modulus: for 1024 bits, its 128 bytes start at RSA_MAX_LEN - 128. The exponent
// is always 65537.
void RsaPublicToBlob(std::uint32_t bits, const std::uint8_t* modulus, RSAPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof(*blob));
    std::uint32_t n = bits / 8;
    if (n > RSA_MAX_LEN) n = RSA_MAX_LEN;
    blob->AlgID = SGD_RSA;
    blob->BitLen = bits;
    std::memcpy(blob->Modulus + RSA_MAX_LEN - n, modulus, n);
    blob->PublicExponent[1] = 0x01;
    blob->PublicExponent[3] = 0x01;
}

// Lays out 00 02 PS 00 key in n bytes, with PS taken from random. For n 128 and keyLen 16, PS is
// 109 bytes and the key starts at offset 112. PS may hold no zero byte, so a zero at index 0
// becomes 1 and a zero elsewhere becomes the index's low byte.
bool BuildTransportBlock(const std::uint8_t* random, std::size_t n, const std::uint8_t* key,
                         std::size_t keyLen, std::uint8_t* block) {
    if (n < keyLen + 3 + kPkcs1MinPadding) return false;
    std::size_t ps = n - 3 - keyLen;
    block[0] = 0x00;
    block[1] = 0x02;
    for (std::size_t i = 0; i < ps; ++i) {
        std::uint8_t b = random[i];
        if (b == 0) b = i == 0 ? 1 : static_cast<std::uint8_t>(i);
        // A position that is a multiple of 256 would give 0 again.
        if (b == 0) b = 1;
        block[2 + i] = b;
    }
    block[2 + ps] = 0x00;
    std::memcpy(block + 3 + ps, key, keyLen);
    return true;
}

// The message starts after the first zero that follows 00 02, and at least kPkcs1MinPadding
// padding bytes must come before that zero. A zero at index 10 gives offset 11 and length n - 11.
bool Pkcs1Type2Unpad(const std::uint8_t* block, std::size_t n, std::size_t* msgOffset,
                     std::size_t* msgLen) {
    if (n < 3 + kPkcs1MinPadding || block[0] != 0x00 || block[1] != 0x02) return false;
    std::size_t i = 2;
    while (i < n && block[i] != 0) ++i;
    if (i >= n || i - 2 < kPkcs1MinPadding) return false;
    *msgOffset = i + 1;
    *msgLen = n - i - 1;
    return true;
}

// Data must fill the end of the block after 00 01 FF...FF 00. For n 128 and dataLen 35, the
// separator sits at 92 and bytes 2 to 91 must all be 0xFF.
bool Pkcs1Type1Matches(const std::uint8_t* block, std::size_t n, const std::uint8_t* data,
                       std::size_t dataLen) {
    if (dataLen + 3 + kPkcs1MinPadding > n) return false;
    if (block[0] != 0x00 || block[1] != 0x01) return false;
    std::size_t sep = n - dataLen - 1;
    for (std::size_t i = 2; i < sep; ++i) {
        if (block[i] != 0xFF) return false;
    }
    if (block[sep] != 0x00) return false;
    return dataLen == 0 || std::memcmp(block + sep + 1, data, dataLen) == 0;
}

// 0x301 is SGD_DES_ECB_ALT. The default of 16 covers SM1, SSF33, SM4, AES-128 and any identifier
// not listed.
std::uint32_t SessionKeyLength(std::uint32_t algId) {
    switch (algId) {
        case 0x301:
        case SGD_DES_ECB:
        case SGD_DES_CBC:
        case SGD_DES_MAC:
            return 8;
        case SGD_DES3_ECB:
        case SGD_DES3_CBC:
        case SGD_DES3_MAC:
            return 16;
        case SGD_DES3_3KEY_ECB:
        case SGD_DES3_3KEY_CBC:
        case SGD_DES3_3KEY_MAC:
        case SGD_AES192_ECB:
        case SGD_AES192_CBC:
        case SGD_AES192_MAC:
            return 24;
        case SGD_AES256_ECB:
        case SGD_AES256_CBC:
        case SGD_AES256_MAC:
            return 32;
        default:
            return 16;
    }
}

}  // namespace skf
