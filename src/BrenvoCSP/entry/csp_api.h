// The provider's CryptoAPI-style interface: the fixed-width types, the
// records the interface passes and the 24 exported entry points. Shared by
// the provider and its host program; written from the public description of
// the CSP interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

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

// The 24 exported entry points (entry/csp_functions.h).
extern "C" {
#define CSP_FN(name, params) CSP_BOOL CP##name params;
#include "BrenvoCSP/entry/csp_functions.h"
}

// The exported names, in the order of the list.
inline constexpr const char* kCspExportNames[] = {
#define CSP_FN(name, params) "CP" #name,
#include "BrenvoCSP/entry/csp_functions.h"
};
inline constexpr std::size_t kCspExportCount = std::size(kCspExportNames);
static_assert(kCspExportCount == 24);
