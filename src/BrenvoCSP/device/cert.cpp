// Certificates on the token: the key check before a write, names, and the
// removal of other containers and of store copies.
#include <cstring>

#include "BrenvoCSP/entry/codes.h"
#include "BrenvoCSP/device/keyblob.h"
#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/util.h"
#include "BrenvoCSP/device/skf_binding.h"
#include "common/crypto/sha256.h"
#include "common/crypto/soft_error.h"
#include "common/crypto/sm3.h"
#include "common/pk/sm2.h"
#include "common/pk/x509.h"
#include "platform/cert_store.h"

namespace {

// Nineteen bytes placed before a 32-byte SHA-256 digest, making the 51-byte value the RSA raw-sign
// check expects.
constexpr std::uint8_t kSha256Prefix[19] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                            0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                            0x01, 0x05, 0x00, 0x04, 0x20};

// The certificate's public key as a provider-held key object of the same
// algorithm as key. RSA only with 1024- or 2048-bit moduli and an exponent
// of at most four bytes, SM2 only as 04 || x || y of 65 bytes.
bool CertKeyObject(const X509Info& x, const CspKeyObj& key, CspKeyObj* pub) {
    // padding 1 makes the later RSA encipher and verify use the padded block format.
    CspKeyObj_Init(pub);
    pub->algId = key.algId;
    pub->padding = 1;
    if (CspIsRsaKeyPair(key.algId)) {
        const std::size_t n = X509_RsaKeyBytes(x);
        if (n == 0 || x.rsaExponent.size() > 4) return false;
        // X509_RsaKeyBytes returns 0 when the modulus is not an accepted size, which is checked
        // above. The exponent is right-aligned in the four-byte field.
        std::memcpy(pub->key, x.rsaModulus.data(), n);
        std::memcpy(pub->rsaExponent + 4 - x.rsaExponent.size(), x.rsaExponent.data(),
                    x.rsaExponent.size());
        pub->keyLen = pub->blockLen = static_cast<std::uint32_t>(n);
        return true;
    }
    if (CspIsSm2KeyPair(key.algId)) {
        if (!X509_IsSm2Point(x)) return false;
        // Skips the leading 04 byte and copies x || y, 64 bytes in all.
        std::memcpy(pub->key, x.publicKey.data() + 1, 64);
        pub->keyLen = pub->blockLen = 32;
        return true;
    }
    return false;
}

// Signs the test bytes with the container's private key, then verifies with the certificate's
// public key. On raw-sign tokens the token hashes the data itself, so the expected value is
// rebuilt the same way before comparing.
std::uint32_t CheckSignatureKey(CspContainerInfo* info, CspKeyObj* key, CspKeyObj* pub,
                                const std::uint8_t (&test)[32]) {
    const bool raw = info->tokenKind == CSP_TOKEN_KIND_RAWSIGN;
    const bool rsa = CspIsRsaKeyPair(key->algId);
    std::uint8_t sig[512];
    std::uint32_t sigLen = sizeof sig;
    std::uint32_t rv =
        dev_PriKeySign(info, key, raw ? 2 : 0, rsa ? 2 : 1, test, sizeof test, sig, &sigLen);
    if (rv != 0) {
        CspTrace("---->dev_PriKeySign.....\n");
        return rv;
    }
    if (rsa) {
        std::uint8_t expected[51];
        std::uint32_t expectedLen = sizeof test;
        if (raw) {
            std::memcpy(expected, kSha256Prefix, sizeof kSha256Prefix);
            Sha256Ctx c;
            sha256_init(&c);
            sha256_update(&c, test, sizeof test);
            sha256_final(expected + sizeof kSha256Prefix, &c);
            // The expected RSA data is 19 prefix bytes plus a 32-byte SHA-256 digest, 51 bytes in
            // all.
            expectedLen = sizeof expected;
        } else {
            std::memcpy(expected, test, sizeof test);
        }
        rv = dev_PubKeyVerify(info, pub, sig, sigLen, expected, expectedLen, nullptr, nullptr);
        if (rv != 0) {
            CspTrace("---->dev_PubKeyVerify.....\n");
            CspTrace(raw ? "---->PrivateKey verify digest data not equal Source data.....\n"
                         : "---->PrivateKey verify data not equal Source data.....\n");
        }
        return rv;
    }
    std::uint8_t e[32];
    if (raw) {
        // The token hashes Z of its own signature key with the data.
        ECCPUBLICKEYBLOB own;
        ULONG ownLen = sizeof own;
        // Z comes from the container's own signature public key, not the certificate's, because
        // that is the key the token used when it hashed.
        rv = CSP_SKF(SKF_ExportPublicKey, info->hCon, TRUE, reinterpret_cast<BYTE*>(&own), &ownLen);
        if (rv != SAR_OK || ownLen != sizeof own) {
            CspTrace("---->SKF_ExportPublicKey.....\n");
            return NTE_FAIL;
        }
        Sm2PublicKey p{};
        p.bits = 256;
        std::memcpy(p.x, own.XCoordinate + 32, 32);
        std::memcpy(p.y, own.YCoordinate + 32, 32);
        std::uint8_t z[32];
        SM2_GetZ(&p, kSm2DefaultId, sizeof kSm2DefaultId, z);
        Sm3Ctx c;
        sm3_init(&c);
        sm3_update(&c, z, sizeof z);
        sm3_update(&c, test, sizeof test);
        sm3_final(&c, e);
    } else {
        std::memcpy(e, test, sizeof e);
    }
    rv = dev_PubKeyVerify(info, pub, sig, sigLen, e, sizeof e, nullptr, nullptr);
    if (rv != 0) CspTrace("---->dev_PubKeyVerify.....\n");
    return rv;
}

// Enciphers the test bytes with the certificate's public key and deciphers them with the private
// key. The key matches only when the plaintext comes back unchanged, 32 bytes long.
std::uint32_t CheckExchangeKey(CspContainerInfo* info, CspKeyObj* key, CspKeyObj* pub,
                               const std::uint8_t (&test)[32]) {
    std::uint8_t cipher[512], plain[512];
    std::uint32_t cipherLen = sizeof cipher, plainLen = sizeof plain;
    std::uint32_t rv = dev_PubKeyEnc(info, pub, test, sizeof test, cipher, &cipherLen);
    if (rv != 0) {
        CspTrace("---->dev_PubKeyEnc.....\n");
        return rv;
    }
    // An SM2 exchange pair whose full private blob is still pending in the context is not on the
    // token. So it is deciphered in software with that blob instead of the container.
    if (key->algId == CALG_SM2_KEYX && info->pendingPriLen == sizeof(ECCPRIVATEKEYBLOB)) {
        // The application supplied this private key and it is not on the
        // token yet: decipher in software with it.
        CspTrace("---->dev_WriteCert SKF_ExtECCDecrypt before.....\n");
        // Same 97-byte frame rule as in dev_PriKeyDec: the blob gets room for cipherLen - 97
        // bytes.
        if (cipherLen <= 96) return NTE_FAIL;
        auto blobMem = CspAllocCipherBlob(cipherLen - 97);
        if (!blobMem) {
            CspTrace("---->NTE_NO_MEMORY...\n");
            return NTE_FAIL;
        }
        auto* blob = reinterpret_cast<ECCCIPHERBLOB*>(blobMem.get());
        CspSm2CipherToBlob(cipher, cipherLen, blob);
        ECCPRIVATEKEYBLOB pri;
        std::memcpy(&pri, info->pendingPri, sizeof pri);
        ULONG n = sizeof plain;
        rv = CSP_SKF(SKF_ExtECCDecrypt, info->hDev, &pri, blob, plain, &n);
        // The copied private key is wiped straight after use, before the result is checked.
        soft_wipe(&pri, sizeof pri);
        CspTrace("---->dev_WriteCert SKF_ExtECCDecrypt after.....\n");
        if (rv != SAR_OK || n > sizeof plain) return NTE_FAIL;
        plainLen = n;
    } else {
        rv = dev_PriKeyDec(info, key, cipher, cipherLen, plain, &plainLen);
        if (rv != 0) {
            CspTrace("---->dev_PriKeyDec.....\n");
            return rv;
        }
    }
    const bool same = plainLen == sizeof test && std::memcmp(plain, test, sizeof test) == 0;
    // The plaintext buffer is wiped whether or not it matched.
    soft_wipe(plain, sizeof plain);
    if (!same) {
        CspTrace("---->PrivateKey decrypt data not equal Source data.....\n");
        return NTE_FAIL;
    }
    return 0;
}

}  // namespace

std::uint32_t dev_WriteCert(CspContainerInfo* info, CspKeyObj* key, const std::uint8_t* cert,
                            std::uint32_t len) {
    if (!info || !key || !cert) return NTE_FAIL;
    const bool rsa = CspIsRsaKeyPair(key->algId), sm2 = CspIsSm2KeyPair(key->algId);
    if (!rsa && !sm2) return NTE_FAIL;
    const BOOL signFlag = CspIsSignatureKey(key->algId) ? TRUE : FALSE;

    X509Info x;
    if (!X509_Parse(cert, len, &x)) {
        CspTrace("---->CertCreateCertificateContext....");
        CspTrace("---->Certerficate no match PrivateKey.....\n");
        return NTE_FAIL;
    }
    CspKeyObj pub;
    if (!CertKeyObject(x, *key, &pub)) {
        CspTrace("---->Certerficate no match PrivateKey.....\n");
        return NTE_FAIL;
    }
    std::uint8_t test[32];
    // Test data is the bytes 0, 1, ..., 31. The same fixed value is used for both the sign check
    // and the exchange check.
    for (std::uint8_t i = 0; i < 32; ++i) test[i] = i;
    const std::uint32_t rv = signFlag ? CheckSignatureKey(info, key, &pub, test)
                                      : CheckExchangeKey(info, key, &pub, test);
    // The certificate-derived key object is wiped before the result is acted on, so it is cleared
    // on both paths.
    CspKeyObj_Wipe(&pub);
    if (rv != 0) {
        CspTrace("---->Certerficate no match PrivateKey.....\n");
        return NTE_FAIL;
    }
    // The certificate is written into the slot chosen by signFlag only after the key check has
    // passed.
    const std::uint32_t w =
        CSP_SKF(SKF_ImportCertificate, info->hCon, signFlag, const_cast<std::uint8_t*>(cert), len);
    if (w != SAR_OK) {
        CspTraceFail("---->SKF_ImportCertificate Error. Code : ", w);
        return w == SAR_NO_ROOM ? NTE_NO_MEMORY : NTE_FAIL;  // a token out of room
    }
    return 0;
}

bool dev_CertIsOfKey(CspContainerInfo* info, const CspKeyObj* key, const std::uint8_t* cert,
                     std::uint32_t len) {
    if (!info || !key || !cert) return false;
    X509Info x;
    CspKeyObj pub;
    if (!X509_Parse(cert, len, &x) || !CertKeyObject(x, *key, &pub)) return false;
    const BOOL signFlag = CspIsSignatureKey(key->algId) ? TRUE : FALSE;
    bool same = false;
    // Compares the exported blob with the certificate key. RSA must match bit length,
    // right-aligned modulus and all four exponent bytes. SM2 must match the low 32 bytes of x and
    // y.
    if (CspIsRsaKeyPair(key->algId)) {
        RSAPUBLICKEYBLOB b{};
        const std::uint32_t n = pub.keyLen;
        same = CspKeyRsaPublicBlob(info, key, signFlag, &b) && n <= sizeof b.Modulus &&
               b.BitLen == n * 8 &&
               std::memcmp(b.Modulus + sizeof b.Modulus - n, pub.key, n) == 0 &&
               std::memcmp(b.PublicExponent, pub.rsaExponent, sizeof b.PublicExponent) == 0;
    } else {
        ECCPUBLICKEYBLOB b{};
        same = CspKeyEccPublicBlob(info, key, signFlag, &b) &&
               std::memcmp(b.XCoordinate + 32, pub.key, 32) == 0 &&
               std::memcmp(b.YCoordinate + 32, pub.key + 32, 32) == 0;
    }
    CspKeyObj_Wipe(&pub);
    return same;
}

std::uint32_t GetCertCN(const std::uint8_t* cert, std::uint32_t len, char* name,
                        std::uint32_t* nameLen, std::uint32_t* alg) {
    X509Info x;
    if (!cert || !X509_Parse(cert, len, &x)) {
        CspTraceFail("---->CertCreateCertificateContext Error Code : ", NTE_BAD_DATA);
        return NTE_BAD_DATA;
    }
    // The name is cut at 255 bytes on a UTF-8 boundary, so the copy fits the 256-byte buffer
    // together with its NUL.
    const std::string cut = TruncateUtf8(x.subjectName, 255);
    if (name) CopyText(name, 256, cut);
    if (nameLen) *nameLen = static_cast<std::uint32_t>(cut.size() + 1);
    if (alg) *alg = x.IsRsa() ? 1 : 2;
    return 0;
}

bool DelCertFromMyStore(const std::uint8_t* cert, std::uint32_t len) {
    if (!cert || len == 0) return false;
    kv::plat::CertStore store;
    return store.Remove(cert, len);
}

void DelContCertFromStore(HCONTAINER hCon) {
    // Both slots are tried, exchange (FALSE) then signature (TRUE). A slot with no certificate, or
    // one larger than 4096 bytes, is skipped.
    for (BOOL sign : {FALSE, TRUE}) {
        std::uint8_t cert[4096];
        ULONG len = sizeof cert;
        if (CSP_SKF(SKF_ExportCertificate, hCon, sign, cert, &len) == SAR_OK && len > 0 &&
            len <= sizeof cert)
            DelCertFromMyStore(cert, len);
    }
}

std::uint32_t DeleteOtherContWithSameCert(CspContainerInfo* info, const char* currentName,
                                          const std::uint8_t* cert, std::uint32_t len) {
    if (!info || !info->hApp) {
        CspTrace("---->App Handle Is Null \n");
        return NTE_FAIL;
    }
    char newName[256] = {};
    std::uint32_t newAlg = 0;
    // A certificate that does not parse stops everything before any container is touched.
    if (cert && GetCertCN(cert, len, newName, nullptr, &newAlg) != 0) {
        CspTraceFail("---->GetCertSN1. Error Code : ", NTE_FAIL);
        return NTE_FAIL;
    }
    NameList conts;
    if (EnumCont(info->hApp, &conts) != 0) return NTE_FAIL;
    // Containers are handled one at a time. A failure returns at once, and deletions already made
    // stay done.
    for (const std::string& cont : conts.names) {
        if (currentName && cont == currentName) continue;
        HCONTAINER hCon = nullptr;
        std::uint32_t rv =
            CSP_SKF(SKF_OpenContainer, info->hApp, const_cast<char*>(cont.c_str()), &hCon);
        if (rv != SAR_OK) {
            CspTraceFail("---->SKF_OpenContainer. Error Code : ", rv);
            return NTE_FAIL;
        }
        bool remove = true;
        if (cert) {
            std::uint8_t other[2048];
            ULONG otherLen = sizeof other;
            // The signature certificate is looked at first. The exchange certificate is used only
            // when that export fails or gives nothing usable.
            rv = CSP_SKF(SKF_ExportCertificate, hCon, TRUE, other, &otherLen);
            if (rv != SAR_OK || otherLen == 0 || otherLen > sizeof other) {
                otherLen = sizeof other;
                rv = CSP_SKF(SKF_ExportCertificate, hCon, FALSE, other, &otherLen);
            }
            if (rv != SAR_OK || otherLen == 0 || otherLen > sizeof other) {
                remove = false;  // no certificate: kept
            } else {
                char otherName[256] = {};
                std::uint32_t otherAlg = 0;
                if (GetCertCN(other, otherLen, otherName, nullptr, &otherAlg) != 0) {
                    CspTraceFail("---->GetCertSN1. Error Code : ", NTE_FAIL);
                    CSP_SKF_CLOSE(SKF_CloseContainer, hCon);
                    return NTE_FAIL;
                }
                remove = otherAlg == newAlg && std::strcmp(otherName, newName) == 0;
            }
        }
        if (remove) {
            // Store copies of the container's certificates are removed before the container
            // itself, while its handle can still export them.
            DelContCertFromStore(hCon);
            rv = CSP_SKF(SKF_DeleteContainer, info->hApp, const_cast<char*>(cont.c_str()));
            if (rv != SAR_OK) {
                CspTraceFail("---->SKF_DeleteContainer. Error Code : ", rv);
                CSP_SKF_CLOSE(SKF_CloseContainer, hCon);
                return NTE_FAIL;
            }
        }
        CSP_SKF_CLOSE(SKF_CloseContainer, hCon);
    }
    return 0;
}
