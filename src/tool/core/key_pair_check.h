// The routines of the tool's key-pair check: the certificate's public key
// through the SKF library's external-key functions, the container's private
// key on the token. These are the tool's own, not the provider's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tool/core/skf_binding.h"

namespace kv::tool::keypair {

inline constexpr std::uint32_t kMagic = 0xABCD1234;
inline constexpr std::uint32_t NTE_FAIL = 0x80090020;
inline constexpr std::size_t kTestDataLen = 32;

enum class Alg { RsaSign, RsaExchange, Sm2Sign, Sm2Exchange };

inline bool IsRsa(Alg a) { return a == Alg::RsaSign || a == Alg::RsaExchange; }

// A key record: the certificate's (key value present) or the container's
// (algorithm and length only).
struct KeyRecord {
    std::uint32_t magic = kMagic;
    Alg alg = Alg::RsaSign;
    bool hasValue = false;
    int padding = 1;                // PKCS #1 v1.5
    std::size_t keyLen = 0;         // RSA: modulus bytes (128 or 256); SM2: 32
    std::uint8_t key[256] = {};     // RSA: the modulus; SM2: X then Y
    std::uint8_t exponent[4] = {};  // RSA: the public exponent, right-aligned
};

// The certificate's public key into rec (algorithm chosen by signature):
// RSA with a modulus of 128 or 256 bytes and an exponent of 1..4 bytes, or
// an SM2 point of 65 bytes beginning 04. 0, or NTE_FAIL for a certificate
// that does not parse or holds another key.
std::uint32_t CertKeyFromDer(const std::uint8_t* der, std::size_t len, bool signature,
                             KeyRecord* rec);

// Whether the certificate's key (certRec) is the key of an exported public-key
// blob of the container (rsa: an RSAPUBLICKEYBLOB, its bit length, modulus
// and exponent; else an ECCPUBLICKEYBLOB, its point). False for a blob too
// short or of the other algorithm.
bool SameKey(const KeyRecord& certRec, bool rsa, const std::uint8_t* blob, std::size_t blobLen);

// The 32 test bytes 00 01 .. 1F.
void TestData(std::uint8_t out[kTestDataLen]);

// The blobs the SKF library takes, built from a certificate's record.
void ToRsaBlob(const KeyRecord& rec, RSAPUBLICKEYBLOB* blob);
void ToEccBlob(const KeyRecord& rec, ECCPUBLICKEYBLOB* blob);

// PKCS #1 type-1 check of a recovered block: 0 with [*data, *dataLen) the
// bytes after the padding, or NTE_FAIL.
std::uint32_t CheckType1(const std::uint8_t* block, std::size_t len, const std::uint8_t** data,
                         std::size_t* dataLen);

std::uint32_t dev_PriKeySign(const SKFFunctionList* list, HCONTAINER con, const KeyRecord& conRec,
                             bool raw, const std::uint8_t* data, std::size_t len, std::uint8_t* sig,
                             std::size_t* sigLen);
std::uint32_t dev_PubKeyVerify(const SKFFunctionList* list, DEVHANDLE dev, const KeyRecord& certRec,
                               const std::uint8_t* data, std::size_t len, const std::uint8_t* sig,
                               std::size_t sigLen, std::uint8_t* recovered,
                               std::size_t* recoveredLen);
// cipher holds at least 512 bytes (RSA: key length; SM2: length + 97).
std::uint32_t dev_PubKeyEnc(const SKFFunctionList* list, DEVHANDLE dev, const KeyRecord& certRec,
                            const std::uint8_t* data, std::size_t len, std::uint8_t* cipher,
                            std::size_t* cipherLen);
// plain holds at least 2048 bytes.
std::uint32_t dev_PriKeyDec(const SKFFunctionList* list, HCONTAINER con, const KeyRecord& conRec,
                            const std::uint8_t* cipher, std::size_t len, std::uint8_t* plain,
                            std::size_t* plainLen);

}  // namespace kv::tool::keypair
