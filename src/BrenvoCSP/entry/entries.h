// The provider's dispatch table and its inner entries: argument checks,
// lock A where the operation needs it, the uk_ call, and the result as
// TRUE/FALSE with the code left as the thread's last error. The exported
// shells (entry/exports.cpp) call through the table.
#pragma once

#include <cstdint>
#include <string>

#include "BrenvoCSP/entry/csp_api.h"

struct CspFuncTable {
#define CSP_FN(name, params) decltype(&CP##name) name;
#include "BrenvoCSP/entry/csp_functions.h"
    // Inner entries that are not exported.
    CSP_BOOL (*DuplicateHash)(HCRYPTPROV, HCRYPTHASH, CSP_DWORD*, CSP_DWORD, HCRYPTHASH*);
    CSP_BOOL (*DuplicateKey)(HCRYPTPROV, HCRYPTKEY, CSP_DWORD*, CSP_DWORD, HCRYPTKEY*);
};

void FillCspFuncTable(CspFuncTable* table);

// Names for log lines, each with its formatted fallback.
std::string CspKeyParamName(std::uint32_t dwParam);
std::string CspAlgName(std::uint32_t algId);
std::string CspProvTypeName(std::uint32_t type);
std::string CspAcquireFlagsName(std::uint32_t flags);
std::string CspKeySpecName(std::uint32_t keySpec);
