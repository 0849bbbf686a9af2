// The provider's key, hash, signature, cipher and key-blob routines behind
// the dispatch table, and the certificate propagation of KP_CERTIFICATE.
// Each checks the context (NTE_BAD_UID) and then its objects; results are
// 0 or the code the entry leaves as the last error.
#pragma once

#include <cstdint>

#include "BrenvoCSP/entry/csp_api.h"
#include "BrenvoCSP/prov_context.h"

inline constexpr std::uint32_t CSP_CONTAINER_KIND_MISMATCH =
    8611;  // RSA pair into an SM2 container or back
inline constexpr std::uint32_t CRYPT_E_BAD_LEN = 0x80092001u;
inline constexpr std::uint32_t CRYPT_NO_SALT = 0x10;
inline constexpr std::uint32_t CRYPT_UPDATE_KEY = 0x8;
inline constexpr std::uint32_t CRYPT_NOHASHOID = 0x1;
inline constexpr std::uint32_t CRYPT_LITTLE_ENDIAN = 0x1;
inline constexpr std::uint32_t CRYPT_USERDATA = 0x1;
inline constexpr std::uint32_t HP_ALGID = 1, HP_HASHVAL = 2, HP_HASHSIZE = 4;
inline constexpr std::uint32_t KP_IV = 1, KP_SALT = 2, KP_PADDING = 3, KP_MODE = 4,
                               KP_PERMISSIONS = 6, KP_ALGID = 7, KP_BLOCKLEN = 8, KP_KEYLEN = 9,
                               KP_SALT_EX = 10, KP_CERTIFICATE = 26;
inline constexpr std::uint32_t kRawDataMax = 131072;
// The tool's command for a written certificate.
inline constexpr std::uint32_t ID_CERT_IMPORTED = 1539;

// Keys (ops/key_ops.cpp).
// Whether the context holds a key pair of SM2 (of RSA), exchange or signature.
bool CspHoldsSm2(const CspProvCtx* ctx);
bool CspHoldsRsa(const CspProvCtx* ctx);
std::uint32_t uk_GenKey(HCRYPTPROV hProv, std::uint32_t algId, std::uint32_t dwFlags,
                        HCRYPTKEY* phKey);
std::uint32_t uk_DeriveKey(HCRYPTPROV hProv, std::uint32_t algId, HCRYPTHASH hBase,
                           std::uint32_t dwFlags, HCRYPTKEY* phKey);
std::uint32_t uk_SetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, std::uint32_t dwParam,
                             const std::uint8_t* pbData, std::uint32_t dwFlags);
std::uint32_t uk_GetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, std::uint32_t dwParam,
                             std::uint8_t* pbData, std::uint32_t* pcbDataLen);

// Key blobs (ops/key_transfer.cpp).
std::uint32_t uk_ExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey,
                           std::uint32_t dwBlobType, std::uint32_t dwFlags, std::uint8_t* pbData,
                           std::uint32_t* pcbDataLen);
std::uint32_t uk_ImportKey(HCRYPTPROV hProv, const std::uint8_t* pbData, std::uint32_t cbDataLen,
                           HCRYPTKEY hPubKey, std::uint32_t dwFlags, HCRYPTKEY* phKey);

// Hashes and signatures (ops/hash_ops.cpp).
std::uint32_t uk_CreateHash(HCRYPTPROV hProv, std::uint32_t algId, HCRYPTKEY hKey,
                            std::uint32_t dwFlags, HCRYPTHASH* phHash);
std::uint32_t uk_HashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* pbData,
                          std::uint32_t cbDataLen, std::uint32_t dwFlags);
std::uint32_t uk_HashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey,
                                std::uint32_t dwFlags);
std::uint32_t uk_SetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, std::uint32_t dwParam,
                              const std::uint8_t* pbData, std::uint32_t dwFlags);
std::uint32_t uk_GetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, std::uint32_t dwParam,
                              std::uint8_t* pbData, std::uint32_t* pcbDataLen,
                              std::uint32_t dwFlags);
std::uint32_t uk_DestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
std::uint32_t uk_SignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, std::uint32_t dwKeySpec,
                          std::uint32_t dwFlags, std::uint8_t* pbSignature,
                          std::uint32_t* pcbSigLen);
std::uint32_t uk_VerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash,
                                 const std::uint8_t* pbSignature, std::uint32_t cbSigLen,
                                 HCRYPTKEY hPubKey, std::uint32_t dwFlags);
// Finishes a running hash (state 0x2000); 0 when the value is final.
std::uint32_t CspFinishHash(CspHashObj* hash);

// Ciphers (ops/cipher_ops.cpp).
std::uint32_t uk_Encrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, bool fFinal,
                         std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbDataLen,
                         std::uint32_t cbBufLen);
std::uint32_t uk_Decrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, bool fFinal,
                         std::uint32_t dwFlags, std::uint8_t* pbData, std::uint32_t* pcbDataLen);
void RC4_SetKey(CspKeyObj* key);
void RC4_Crypt(std::uint8_t* data, std::size_t len, CspKeyObj* key);
// Ends a session key's running SKF operation and closes its handle.
void CspEndSessionKey(CspKeyObj* key);

// Certificates (ops/cert_propagation.cpp).
std::uint32_t CspWriteKeyCertificate(CspProvCtx* ctx, CspKeyObj* key, const std::uint8_t* pbData);
// The certificate with the key-provider property (container name, the
// provider's name, type 1, flags 0, keySpec) in the user's "My" store.
bool AddCertToMyStore(const char* containerName, std::uint32_t keySpec, const std::uint8_t* cert,
                      std::uint32_t len);
// One record 1539 to the user's management tool; nothing without one.
void NotifyClientCertImported();
