// The provider's CryptoAPI-style interface: the fixed-width types, the
// records the interface passes and the 24 exported entry points. Shared by
// the provider and its host program; written from the public description of
// the CSP interface.
#pragma once

#include <cstddef>
#include <cstdint>

using CSP_DWORD = std::uint32_t;
using CSP_ALG_ID = std::uint32_t;
using CSP_BOOL = std::int32_t;
using HCRYPTPROV = std::uintptr_t;
using HCRYPTKEY = std::uintptr_t;
using HCRYPTHASH = std::uintptr_t;
using CSP_HWND = std::uintptr_t;
using CSP_WCHAR = char16_t;

inline constexpr CSP_BOOL CSP_TRUE = 1;
inline constexpr CSP_BOOL CSP_FALSE = 0;

// What the host hands the provider at acquisition.
struct VTableProvStruc {
    CSP_DWORD Version;
    void* FuncVerifyImage;  // CSP_BOOL (*)(const char* file, const std::uint8_t* sig)
    void* FuncReturnhWnd;   // void (*)(CSP_HWND* out)
    CSP_DWORD dwProvType;
    std::uint8_t* pbContextInfo;
    CSP_DWORD cbContextInfo;
    char* pszProvName;
};
static_assert(sizeof(VTableProvStruc) == 56);
static_assert(offsetof(VTableProvStruc, dwProvType) == 24);
static_assert(offsetof(VTableProvStruc, pszProvName) == 48);

struct PROV_ENUMALGS {
    CSP_ALG_ID aiAlgid;
    CSP_DWORD dwBitLen;
    CSP_DWORD dwNameLen;
    char szName[20];
};
static_assert(sizeof(PROV_ENUMALGS) == 32);

struct PROV_ENUMALGS_EX {
    CSP_ALG_ID aiAlgid;
    CSP_DWORD dwDefaultLen;
    CSP_DWORD dwMinLen;
    CSP_DWORD dwMaxLen;
    CSP_DWORD dwProtocols;
    CSP_DWORD dwNameLen;
    char szName[20];
    CSP_DWORD dwLongNameLen;
    char szLongName[40];
};
static_assert(sizeof(PROV_ENUMALGS_EX) == 88);
static_assert(offsetof(PROV_ENUMALGS_EX, dwLongNameLen) == 44);

// Key blobs start with this header; RSA blobs continue with RSAPUBKEY.
struct BLOBHEADER {
    std::uint8_t bType;
    std::uint8_t bVersion;
    std::uint16_t reserved;
    CSP_ALG_ID aiKeyAlg;
};
static_assert(sizeof(BLOBHEADER) == 8);
struct RSAPUBKEY {
    CSP_DWORD magic;
    CSP_DWORD bitlen;
    CSP_DWORD pubexp;
};
static_assert(sizeof(RSAPUBKEY) == 12);

// Acquisition flags.
inline constexpr CSP_DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr CSP_DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr CSP_DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr CSP_DWORD CRYPT_SILENT = 0x40;
inline constexpr CSP_DWORD CRYPT_DEFAULT_CONTAINER_OPTIONAL = 0x80;
inline constexpr CSP_DWORD CRYPT_VERIFYCONTEXT = 0xF0000000u;
inline constexpr CSP_DWORD CRYPT_FIRST = 1;

// Provider parameters.
inline constexpr CSP_DWORD PP_ENUMALGS = 1;
inline constexpr CSP_DWORD PP_CLIENT_HWND = 1;
inline constexpr CSP_DWORD PP_ENUMCONTAINERS = 2;
inline constexpr CSP_DWORD PP_IMPTYPE = 3;
inline constexpr CSP_DWORD PP_NAME = 4;
inline constexpr CSP_DWORD PP_VERSION = 5;
inline constexpr CSP_DWORD PP_CONTAINER = 6;
inline constexpr CSP_DWORD PP_KEYSET_SEC_DESCR = 8;
inline constexpr CSP_DWORD PP_PROVTYPE = 16;
inline constexpr CSP_DWORD PP_KEYSTORAGE = 17;
inline constexpr CSP_DWORD PP_ENUMALGS_EX = 22;
inline constexpr CSP_DWORD PP_ADMIN_PIN = 31;
inline constexpr CSP_DWORD PP_KEYEXCHANGE_PIN = 32;
inline constexpr CSP_DWORD PP_SIGNATURE_PIN = 33;
inline constexpr CSP_DWORD PP_SIG_KEYSIZE_INC = 34;
inline constexpr CSP_DWORD PP_KEYX_KEYSIZE_INC = 35;
inline constexpr CSP_DWORD PP_UNIQUE_CONTAINER = 36;
inline constexpr CSP_DWORD PP_USE_HARDWARE_RNG = 38;
inline constexpr CSP_DWORD PP_KEYSPEC = 39;
inline constexpr CSP_DWORD PP_ENUMEX_SIGNING_PROT = 40;
inline constexpr CSP_DWORD PP_VENDOR_TOKEN_COUNT = 201;
inline constexpr CSP_DWORD PP_VENDOR_TOKEN_SN = 202;
inline constexpr CSP_DWORD PP_VENDOR_CERT_COUNT = 203;

inline constexpr CSP_DWORD AT_KEYEXCHANGE = 1;
inline constexpr CSP_DWORD AT_SIGNATURE = 2;
inline constexpr CSP_DWORD PROV_RSA_FULL = 1;

// The provider's name: 28 characters and the terminating zero.
inline constexpr std::size_t kCspNameChars = 29;

extern "C" {
CSP_BOOL CPAcquireContext(HCRYPTPROV* phProv, const char* szContainer, CSP_DWORD dwFlags,
                          VTableProvStruc* pVTable);
CSP_BOOL CPReleaseContext(HCRYPTPROV hProv, CSP_DWORD dwFlags);
CSP_BOOL CPGenKey(HCRYPTPROV hProv, CSP_ALG_ID Algid, CSP_DWORD dwFlags, HCRYPTKEY* phKey);
CSP_BOOL CPDeriveKey(HCRYPTPROV hProv, CSP_ALG_ID Algid, HCRYPTHASH hBaseData, CSP_DWORD dwFlags,
                     HCRYPTKEY* phKey);
CSP_BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey);
CSP_BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD dwParam,
                       const std::uint8_t* pbData, CSP_DWORD dwFlags);
CSP_BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, CSP_DWORD dwParam, std::uint8_t* pbData,
                       CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags);
CSP_BOOL CPSetProvParam(HCRYPTPROV hProv, CSP_DWORD dwParam, const std::uint8_t* pbData,
                        CSP_DWORD dwFlags);
CSP_BOOL CPGetProvParam(HCRYPTPROV hProv, CSP_DWORD dwParam, std::uint8_t* pbData,
                        CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags);
CSP_BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwParam,
                        const std::uint8_t* pbData, CSP_DWORD dwFlags);
CSP_BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwParam, std::uint8_t* pbData,
                        CSP_DWORD* pcbDataLen, CSP_DWORD dwFlags);
CSP_BOOL CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, CSP_DWORD dwBlobType,
                     CSP_DWORD dwFlags, std::uint8_t* pbData, CSP_DWORD* pcbDataLen);
CSP_BOOL CPImportKey(HCRYPTPROV hProv, const std::uint8_t* pbData, CSP_DWORD cbDataLen,
                     HCRYPTKEY hPubKey, CSP_DWORD dwFlags, HCRYPTKEY* phKey);
CSP_BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, CSP_BOOL fFinal,
                   CSP_DWORD dwFlags, std::uint8_t* pbData, CSP_DWORD* pcbDataLen,
                   CSP_DWORD cbBufLen);
CSP_BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, CSP_BOOL fFinal,
                   CSP_DWORD dwFlags, std::uint8_t* pbData, CSP_DWORD* pcbDataLen);
CSP_BOOL CPCreateHash(HCRYPTPROV hProv, CSP_ALG_ID Algid, HCRYPTKEY hKey, CSP_DWORD dwFlags,
                      HCRYPTHASH* phHash);
CSP_BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* pbData,
                    CSP_DWORD cbDataLen, CSP_DWORD dwFlags);
CSP_BOOL CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, CSP_DWORD dwFlags);
CSP_BOOL CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, CSP_DWORD dwKeySpec,
                    const CSP_WCHAR* szDescription, CSP_DWORD dwFlags, std::uint8_t* pbSignature,
                    CSP_DWORD* pcbSigLen);
CSP_BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash);
CSP_BOOL CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const std::uint8_t* pbSignature,
                           CSP_DWORD cbSigLen, HCRYPTKEY hPubKey, const CSP_WCHAR* szDescription,
                           CSP_DWORD dwFlags);
CSP_BOOL CPGenRandom(HCRYPTPROV hProv, CSP_DWORD dwLen, std::uint8_t* pbBuffer);
CSP_BOOL CPGetUserKey(HCRYPTPROV hProv, CSP_DWORD dwKeySpec, HCRYPTKEY* phUserKey);
CSP_BOOL CPGetCSPName(CSP_WCHAR* name);
}

// The exported names, in the order of the declarations above.
inline constexpr const char* kCspExportNames[24] = {
    "CPAcquireContext",  "CPReleaseContext", "CPGenKey",         "CPDeriveKey",    "CPDestroyKey",
    "CPSetKeyParam",     "CPGetKeyParam",    "CPSetProvParam",   "CPGetProvParam", "CPSetHashParam",
    "CPGetHashParam",    "CPExportKey",      "CPImportKey",      "CPEncrypt",      "CPDecrypt",
    "CPCreateHash",      "CPHashData",       "CPHashSessionKey", "CPSignHash",     "CPDestroyHash",
    "CPVerifySignature", "CPGenRandom",      "CPGetUserKey",     "CPGetCSPName"};
