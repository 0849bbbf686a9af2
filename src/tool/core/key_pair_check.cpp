/*
 * Checks whether a certificate's public key and a container's key pair belong together, using the
 * SKF library. The certificate key is parsed into a KeyRecord and compared with the container's
 * exported blob. It is also turned into SKF public-key blobs for external verify and encrypt on
 * the device, while sign and decrypt run with the container's private key. The RSA paths build and
 * strip PKCS #1 v1.5 padding here. The SM2 paths convert between the SKF cipher and signature
 * blobs and the flat layouts 04||X||Y||C||HASH and r||s. The code-returning routines answer
 * NTE_FAIL for failures they detect themselves; SKF failures on the private-key side pass through
 * unchanged.
 */
#include "tool/core/key_pair_check.h"

#include <cstring>
#include <vector>

#include "common/crypto/randgen.h"
#include "common/pk/x509.h"
#include "platform/memory.h"
#include "tool/core/client_log.h"

namespace kv::tool::keypair {
namespace {

// The SM2 cipher text between the routines: 04 || X || Y || C || HASH.
constexpr std::size_t kSm2CipherOverhead = 97;
// Upper bound on the cipher part C that dev_PriKeyDec accepts, which caps the blob it allocates.
constexpr std::size_t kSm2CipherMax = 2048;

}  // namespace

bool SameKey(const KeyRecord& certRec, bool rsa, const std::uint8_t* blob, std::size_t blobLen) {
    if (IsRsa(certRec.alg) != rsa) return false;
    if (rsa) {
        RSAPUBLICKEYBLOB pub{};
        const std::size_t n = certRec.keyLen;
        if (blobLen < sizeof pub || n > MAX_RSA_MODULUS_LEN) return false;
        std::memcpy(&pub, blob, sizeof pub);
        // The modulus sits right-aligned in the blob's fixed field, so for n = 128 the comparison
        // starts at MAX_RSA_MODULUS_LEN - 128; the bit length must also be exactly 1024.
        return pub.BitLen == n * 8 &&
               std::memcmp(pub.Modulus + MAX_RSA_MODULUS_LEN - n, certRec.key, n) == 0 &&
               std::memcmp(pub.PublicExponent, certRec.exponent, sizeof certRec.exponent) == 0;
    }
    ECCPUBLICKEYBLOB pub{};
    if (blobLen < sizeof pub) return false;
    std::memcpy(&pub, blob, sizeof pub);
    // Each coordinate field holds the 32-byte value after 32 leading bytes, so only the second
    // half is compared with X and Y of the record.
    return std::memcmp(pub.XCoordinate + 32, certRec.key, 32) == 0 &&
           std::memcmp(pub.YCoordinate + 32, certRec.key + 32, 32) == 0;
}

void TestData(std::uint8_t out[kTestDataLen]) {
    for (std::size_t i = 0; i < kTestDataLen; ++i) out[i] = static_cast<std::uint8_t>(i);
}

std::uint32_t CertKeyFromDer(const std::uint8_t* der, std::size_t len, bool signature,
                             KeyRecord* rec) {
    X509Info info;
    // A null input or a certificate that does not parse fails before rec is touched.
    if (der == nullptr || rec == nullptr || !X509_Parse(der, len, &info)) {
        LogWrite(1, "CertCreateCertificateContext....");
        return NTE_FAIL;
    }
    *rec = KeyRecord{};
    // Set after the record was reset, so no bytes of an earlier key remain in key or exponent.
    rec->hasValue = true;
    rec->padding = 1;
    if (info.IsRsa()) {
        const std::size_t n = X509_RsaKeyBytes(info);
        if (n == 0 || info.rsaExponent.empty() || info.rsaExponent.size() > sizeof rec->exponent) {
            LogWrite(1, "rsa key in cert not usable (modulus %zu, exponent %zu bytes)",
                     info.rsaModulus.size(), info.rsaExponent.size());
            return NTE_FAIL;
        }
        rec->alg = signature ? Alg::RsaSign : Alg::RsaExchange;
        rec->keyLen = n;
        std::memcpy(rec->key, info.rsaModulus.data(), n);
        // The exponent is right-aligned in four bytes: 65537 (01 00 01) becomes 00 01 00 01.
        std::memcpy(rec->exponent + sizeof rec->exponent - info.rsaExponent.size(),
                    info.rsaExponent.data(), info.rsaExponent.size());
        LogWrite(3, "rsa%zu pubkey in cert", n * 8);
    } else {
        if (!X509_IsSm2Point(info)) {
            LogWrite(1, "sm2 key in cert not usable (%zu bytes)", info.publicKey.size());
            return NTE_FAIL;
        }
        rec->alg = signature ? Alg::Sm2Sign : Alg::Sm2Exchange;
        rec->keyLen = 32;
        // Skips the leading 04 of the point; key gets X then Y, 64 bytes, while keyLen stays 32,
        // the length of one coordinate.
        std::memcpy(rec->key, info.publicKey.data() + 1, 64);
        LogWrite(3, "sm2 pubkey in cert");
    }
    LogHex(4, rec->key, IsRsa(rec->alg) ? rec->keyLen : 64);
    return 0;
}

void ToRsaBlob(const KeyRecord& rec, RSAPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    blob->AlgID = 0x00010000;
    blob->BitLen = static_cast<ULONG>(rec.keyLen * 8);
    // Clamped so an oversized keyLen cannot write past the modulus field; BitLen still follows
    // keyLen.
    const std::size_t n = rec.keyLen <= MAX_RSA_MODULUS_LEN ? rec.keyLen : MAX_RSA_MODULUS_LEN;
    std::memcpy(blob->Modulus + MAX_RSA_MODULUS_LEN - n, rec.key, n);
    // The certificate's own exponent: a fixed 65537 would let a certificate
    // with the container's modulus and another exponent pass.
    std::memcpy(blob->PublicExponent, rec.exponent, sizeof rec.exponent);
}

void ToEccBlob(const KeyRecord& rec, ECCPUBLICKEYBLOB* blob) {
    std::memset(blob, 0, sizeof *blob);
    blob->BitLen = 256;
    std::memcpy(blob->XCoordinate + 32, rec.key, 32);
    std::memcpy(blob->YCoordinate + 32, rec.key + 32, 32);
}

std::uint32_t CheckType1(const std::uint8_t* block, std::size_t len, const std::uint8_t** data,
                         std::size_t* dataLen) {
    if (len < 3 || block[0] != 0x00 || block[1] != 0x01) {
        LogWrite(1, "verify rsa pad check first two bytes");
        return NTE_FAIL;
    }
    // If no zero byte appears, the scan stops at the last byte, which then fails the test below.
    std::size_t i = 2;
    while (i + 1 < len && block[i] != 0) ++i;
    // The separator must lie at index 11 or later, leaving at least nine padding bytes. For a
    // 128-byte block with 32 data bytes, the zero is at 95 and the data starts at 96 with length
    // 32.
    if (block[i] != 0 || i <= 10) {
        LogWrite(1, "verify rsa pad check random bytes");
        return NTE_FAIL;
    }
    *data = block + i + 1;
    *dataLen = len - i - 1;
    return 0;
}

std::uint32_t dev_PriKeySign(const SKFFunctionList* list, HCONTAINER con, const KeyRecord& conRec,
                             bool raw, const std::uint8_t* data, std::size_t len, std::uint8_t* sig,
                             std::size_t* sigLen) {
    // The input reaches SKF from this private copy, not from the caller's buffer.
    std::vector<std::uint8_t> in(data, data + len);
    if (IsRsa(conRec.alg)) {
        // On entry n is the caller's capacity; a reported length beyond it is rejected.
        ULONG n = static_cast<ULONG>(*sigLen);
        std::uint32_t rc;
        if (raw) {
            // The raw-sign entries are not bound by the tool: the empty slot answers.
            rc = KV_SKF_CALL(list, SKF_RSASignRawData, con, 2u, 2u, in.data(),
                             static_cast<ULONG>(len), sig, &n);
            if (rc != SAR_OK) LogWrite(1, "SKF_RSASignRawData ERR[%#x]", rc);
        } else {
            rc = KV_SKF_CALL(list, SKF_RSASignData, con, in.data(), static_cast<ULONG>(len), sig,
                             &n);
            if (rc != SAR_OK) LogWrite(1, "SKF_RSASignData ERR[%#x]", rc);
        }
        if (rc != SAR_OK) return rc;
        if (n > *sigLen) return NTE_FAIL;
        *sigLen = n;
        return SAR_OK;
    }
    ECCSIGNATUREBLOB blob{};
    std::uint32_t rc;
    if (raw) {
        rc = KV_SKF_CALL(list, SKF_ECCSignRawData, con, 2u, 1u, in.data(), static_cast<ULONG>(len),
                         &blob);
        if (rc != SAR_OK) LogWrite(1, "SKF_ECCSignRawData ERR[%#x]", rc);
    } else {
        rc = KV_SKF_CALL(list, SKF_ECCSignData, con, in.data(), static_cast<ULONG>(len), &blob);
        if (rc != SAR_OK) LogWrite(1, "SKF_ECCSignData ERR[%#x]", rc);
    }
    if (rc != SAR_OK) return rc;
    // The SM2 signature is flattened to r||s, 64 bytes, taken from the second half of each field;
    // the capacity is checked only after signing.
    if (*sigLen < 64) return NTE_FAIL;
    std::memcpy(sig, blob.r + 32, 32);
    std::memcpy(sig + 32, blob.s + 32, 32);
    *sigLen = 64;
    return SAR_OK;
}

std::uint32_t dev_PubKeyVerify(const SKFFunctionList* list, DEVHANDLE dev, const KeyRecord& certRec,
                               const std::uint8_t* data, std::size_t len, const std::uint8_t* sig,
                               std::size_t sigLen, std::uint8_t* recovered,
                               std::size_t* recoveredLen) {
    if (IsRsa(certRec.alg)) {
        // The signature is copied into a modulus-sized buffer, passed through the raw public-key
        // operation and stripped of type-1 padding. data is not used on this path; recovered gets
        // the bytes after the padding.
        if (sigLen == 0 || sigLen > MAX_RSA_MODULUS_LEN) return NTE_FAIL;
        RSAPUBLICKEYBLOB blob;
        ToRsaBlob(certRec, &blob);
        std::uint8_t in[MAX_RSA_MODULUS_LEN];
        std::memcpy(in, sig, sigLen);
        std::uint8_t out[512] = {};
        ULONG n = sizeof out;
        std::uint32_t rc = KV_SKF_CALL(list, SKF_ExtRSAPubKeyOperation, dev, &blob, in,
                                       static_cast<ULONG>(sigLen), out, &n);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_ExtRSAPubKeyOperation ERR[%#x]", rc);
            return NTE_FAIL;
        }
        if (n > sizeof out) return NTE_FAIL;
        const std::uint8_t* payload = nullptr;
        std::size_t payloadLen = 0;
        if (CheckType1(out, n, &payload, &payloadLen) != 0) return NTE_FAIL;
        if (payloadLen > *recoveredLen) return NTE_FAIL;
        std::memcpy(recovered, payload, payloadLen);
        *recoveredLen = payloadLen;
        return 0;
    }
    // The flat r||s is spread back into the signature blob, and the library checks it against data
    // itself, so nothing is recovered.
    if (sigLen != 64) return NTE_FAIL;
    ECCPUBLICKEYBLOB blob;
    ToEccBlob(certRec, &blob);
    ECCSIGNATUREBLOB s{};
    std::memcpy(s.r + 32, sig, 32);
    std::memcpy(s.s + 32, sig + 32, 32);
    std::vector<std::uint8_t> in(data, data + len);
    std::uint32_t rc =
        KV_SKF_CALL(list, SKF_ECCVerify, dev, &blob, in.data(), static_cast<ULONG>(len), &s);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_ECCVerify ERR[%#x]", rc);
        return NTE_FAIL;
    }
    *recoveredLen = 0;
    return 0;
}

std::uint32_t dev_PubKeyEnc(const SKFFunctionList* list, DEVHANDLE dev, const KeyRecord& certRec,
                            const std::uint8_t* data, std::size_t len, std::uint8_t* cipher,
                            std::size_t* cipherLen) {
    if (IsRsa(certRec.alg)) {
        const std::size_t k = certRec.keyLen;
        // Requires len + 11 < k, which leaves at least nine padding bytes.
        if (k > MAX_RSA_MODULUS_LEN || len + 11 >= k) {
            LogWrite(1, "rsa input length %d too big", static_cast<int>(len));
            return NTE_FAIL;
        }
        std::uint8_t block[MAX_RSA_MODULUS_LEN] = {};
        block[0] = 0x00;
        block[1] = 0x02;
        // With k = 128 and len = 32, padLen = 93. The block is then 00 02, random bytes at 2..94,
        // 00 at 95 and the data at 96..127.
        const std::size_t padLen = k - len - 3;
        if (RandGen_GetBytes(block + 2, padLen) != 0) {
            LogWrite(1, "random padding failed");
            return NTE_FAIL;
        }
        // Setting bit 1 makes every padding byte nonzero, so the first zero after 00 02 is always
        // the separator.
        for (std::size_t i = 0; i < padLen; ++i) block[2 + i] |= 0x02;
        block[2 + padLen] = 0x00;
        std::memcpy(block + 3 + padLen, data, len);
        RSAPUBLICKEYBLOB blob;
        ToRsaBlob(certRec, &blob);
        ULONG n = MAX_RSA_MODULUS_LEN;
        std::uint32_t rc = KV_SKF_CALL(list, SKF_ExtRSAPubKeyOperation, dev, &blob, block,
                                       static_cast<ULONG>(k), cipher, &n);
        // Wiped on both success and failure, since the block holds the plaintext.
        kv::plat::SecureWipe(block, sizeof block);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_ExtRSAPubKeyOperation ERR[%#x]", rc);
            return NTE_FAIL;
        }
        if (n > MAX_RSA_MODULUS_LEN) return NTE_FAIL;
        *cipherLen = n;
        return 0;
    }
    // The output is 97 bytes longer than the input: for 32 bytes of data, *cipherLen must be at
    // least 129.
    if (len + kSm2CipherOverhead > *cipherLen) return NTE_FAIL;
    std::vector<std::uint8_t> raw(sizeof(ECCCIPHERBLOB) + len + 165, 0);
    auto* blobOut = reinterpret_cast<ECCCIPHERBLOB*>(raw.data());
    ECCPUBLICKEYBLOB blob;
    ToEccBlob(certRec, &blob);
    std::vector<std::uint8_t> in(data, data + len);
    std::uint32_t rc = KV_SKF_CALL(list, SKF_ExtECCEncrypt, dev, &blob, in.data(),
                                   static_cast<ULONG>(len), blobOut);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_ExtECCEncrypt ERR[%#x]", rc);
        return NTE_FAIL;
    }
    ULONG c = 0;
    // The SM2 cipher part must be exactly as long as the input; any other reported length is
    // rejected.
    std::memcpy(&c, raw.data() + offsetof(ECCCIPHERBLOB, CipherLen), sizeof c);
    if (c != len) {
        LogWrite(1, "SKF_ExtECCEncrypt cipher length %u", static_cast<unsigned>(c));
        return NTE_FAIL;
    }
    std::uint8_t* out = cipher;
    // Writes 04 || X || Y || C || HASH, taking the second half of each coordinate field.
    out[0] = 0x04;
    std::memcpy(out + 1, blobOut->XCoordinate + 32, 32);
    std::memcpy(out + 33, blobOut->YCoordinate + 32, 32);
    std::memcpy(out + 65, raw.data() + offsetof(ECCCIPHERBLOB, Cipher), c);
    std::memcpy(out + 65 + c, blobOut->HASH, 32);
    *cipherLen = c + kSm2CipherOverhead;
    return 0;
}

std::uint32_t dev_PriKeyDec(const SKFFunctionList* list, HCONTAINER con, const KeyRecord& conRec,
                            const std::uint8_t* cipher, std::size_t len, std::uint8_t* plain,
                            std::size_t* plainLen) {
    if (IsRsa(conRec.alg)) {
        if (len == 0 || len > MAX_RSA_MODULUS_LEN) return NTE_FAIL;
        std::uint8_t in[MAX_RSA_MODULUS_LEN];
        std::memcpy(in, cipher, len);
        // n starts at 2048, the capacity the header requires of plain.
        ULONG n = 2048;
        std::uint32_t rc =
            KV_SKF_CALL(list, SKF_RSADecrypt, con, in, static_cast<ULONG>(len), plain, &n);
        if (rc != SAR_OK) {
            LogWrite(1, "SKF_RSADecrypt ERR[%#x]", rc);
            return rc;
        }
        if (n > 2048) return NTE_FAIL;
        *plainLen = n;
        return SAR_OK;
    }
    // Anything of 96 bytes or less cannot hold 04, X, Y and HASH; exactly 97 gives an empty C.
    if (len <= 96) {
        LogWrite(1, "input length %d too short", static_cast<int>(len));
        return NTE_FAIL;
    }
    if (cipher[0] != 0x04) {
        LogWrite(1, "sm2 cipher first byte not 0x04");
        return NTE_FAIL;
    }
    // A 129-byte input gives c = 32, with C at 65..96 and HASH at 97..128.
    const std::size_t c = len - kSm2CipherOverhead;
    if (c > kSm2CipherMax) return NTE_FAIL;
    // The blob gets room for c cipher bytes past the struct; CipherLen and Cipher are written at
    // their offsets into this buffer.
    std::vector<std::uint8_t> raw(sizeof(ECCCIPHERBLOB) + c, 0);
    auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(raw.data());
    std::memcpy(blob->XCoordinate + 32, cipher + 1, 32);
    std::memcpy(blob->YCoordinate + 32, cipher + 33, 32);
    std::memcpy(blob->HASH, cipher + 65 + c, 32);
    const ULONG cl = static_cast<ULONG>(c);
    std::memcpy(raw.data() + offsetof(ECCCIPHERBLOB, CipherLen), &cl, sizeof cl);
    std::memcpy(raw.data() + offsetof(ECCCIPHERBLOB, Cipher), cipher + 65, c);
    ULONG n = 2048;
    std::uint32_t rc = KV_SKF_CALL(list, SKF_ECCDecrypt, con, blob, plain, &n);
    if (rc != SAR_OK) {
        LogWrite(1, "SKF_ECCDecrypt ERR[%#x]", rc);
        return rc;
    }
    if (n > 2048) return NTE_FAIL;
    *plainLen = n;
    return SAR_OK;
}

}  // namespace kv::tool::keypair
