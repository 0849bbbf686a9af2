// The provider's binding of the SKF library: one process-wide
// SKFFunctionList, filled once at load with the provider's 84 names and
// read-only afterwards. Every call goes through CSP_SKF / CSP_SKF_CLOSE,
// which apply the empty-slot rule (last error 120, SAR_NOTSUPPORTYETERR).
#pragma once

#include <cstdint>

#include "BrenvoCSP/device/trace.h"
#include "common/skf_function_list.h"
#include "skf_api.h"
#include "skf_suite.h"

// Loads the SKF library (from the provider's own folder first, then by bare
// name) and binds the provider's names; a name that does not resolve is
// traced ("---->GetProcAddress " and the name) and its slot stays empty.
// 0 after the look-ups; -1 when the library did not load (traced likewise
// with the library's file name): the table then holds no entry point.
int LoadSKFFunctionList();
// The same with an explicit file (a path, or a bare name); nullptr binds no
// library at all.
int LoadSKFFunctionListFile(const char* file);
// Frees the library held in slot 1 (once) and the table.
void UnloadSKFFunctionList();

// The bound table, or nullptr before binding and after unbinding.
const kv::skf::SKFFunctionList* CspSkfList();

#define CSP_SKF(name, ...) KV_SKF_CALL(CspSkfList(), name __VA_OPT__(, ) __VA_ARGS__)
#define CSP_SKF_CLOSE(name, ...) KV_SKF_CLOSE(CspSkfList(), name __VA_OPT__(, ) __VA_ARGS__)
// The SKF library's entries of the suite's own (skf_suite.h), looked up in
// the bound library by name; a library without the entry answers as an
// empty slot.
#define CSP_SKF_SUITE(name, ...) KV_SKF_SUITE_CALL(CspSkfList(), name __VA_OPT__(, ) __VA_ARGS__)
