// The provider's dispatch table and its inner entries: argument checks,
// lock A where the operation needs it, the uk_ call, and the result as
// TRUE/FALSE with the code left as the thread's last error. The exported
// shells (entry/exports.cpp) call through the table.
#pragma once

#include <cstdint>
#include <string>

#include "BrenvoCSP/entry/csp_api.h"

struct CspFuncTable {
    decltype(&CPAcquireContext) AcquireContext;
    decltype(&CPReleaseContext) ReleaseContext;
    decltype(&CPGenKey) GenKey;
    decltype(&CPDeriveKey) DeriveKey;
    decltype(&CPDestroyKey) DestroyKey;
    decltype(&CPSetKeyParam) SetKeyParam;
    decltype(&CPGetKeyParam) GetKeyParam;
    decltype(&CPSetProvParam) SetProvParam;
    decltype(&CPGetProvParam) GetProvParam;
    decltype(&CPSetHashParam) SetHashParam;
    decltype(&CPGetHashParam) GetHashParam;
    decltype(&CPExportKey) ExportKey;
    decltype(&CPImportKey) ImportKey;
    decltype(&CPEncrypt) Encrypt;
    decltype(&CPDecrypt) Decrypt;
    decltype(&CPCreateHash) CreateHash;
    decltype(&CPHashData) HashData;
    decltype(&CPHashSessionKey) HashSessionKey;
    decltype(&CPSignHash) SignHash;
    decltype(&CPDestroyHash) DestroyHash;
    decltype(&CPVerifySignature) VerifySignature;
    decltype(&CPGenRandom) GenRandom;
    decltype(&CPGetUserKey) GetUserKey;
    CSP_BOOL (*DuplicateHash)(HCRYPTPROV, HCRYPTHASH, CSP_DWORD*, CSP_DWORD, HCRYPTHASH*);
    CSP_BOOL (*DuplicateKey)(HCRYPTPROV, HCRYPTKEY, CSP_DWORD*, CSP_DWORD, HCRYPTKEY*);
    decltype(&CPGetCSPName) GetCSPName;
};

void FillCspFuncTable(CspFuncTable* table);

// Names for log lines, each with its formatted fallback.
std::string CspKeyParamName(std::uint32_t dwParam);
std::string CspAlgName(std::uint32_t algId);
std::string CspProvTypeName(std::uint32_t type);
std::string CspAcquireFlagsName(std::uint32_t flags);
std::string CspKeySpecName(std::uint32_t keySpec);
