// The exported layer: the 69 C_* functions are tracing shells around the
// implementation functions. Each writes its call, arguments and result into
// the agent log and returns the implementation's result unchanged. Secret
// values (PINs, seeds, random output, clear data, private key values) are
// logged by length only.
#pragma once

#include "core/impl_api.h"
#include "include/cryptoki.h"
#include "log/p11_log.h"
#include "log/value_names.h"

#define P11_EXPORT extern "C" __attribute__((visibility("default")))

namespace p11::exp {

// Position of each function in the function list.
enum FnIndex {
#define P11_FN(name, params, args) kIdx_##name,
#include "include/p11_functions.h"
    kFnCount
};
static_assert(kFnCount == 69);

// One entry per exported function, holding its address once the library is
// attached; a function whose entry is empty refuses to run.
extern void* P11ForwardTable[kFnCount];
void FillP11FuncTable();
inline bool Loaded(FnIndex i) { return P11ForwardTable[i] != nullptr; }

// The code a caller gets for an implementation's result: Cryptoki's own
// codes as they are; what the back end passes on from below (the SKF
// library's codes with the high bit, the binding's 0xFFFFFFFF, the device
// library's) becomes the standard code that fits, never a vendor-defined one
// (a lost token service: CKR_DEVICE_REMOVED; a token that failed:
// CKR_DEVICE_ERROR; anything else: CKR_FUNCTION_FAILED).
CK_RV StandardResult(CK_RV rv);

// The exported function list (version 2.20, the 69 shells).
CK_FUNCTION_LIST* ExportedList();

// Level-4 hex dump "[fn] label(length)"; nothing for a null buffer or length
// 0; a length of CK_UNAVAILABLE_INFORMATION shows the header alone.
void Dump(const char* fn, const char* label, const void* data, CK_ULONG length, const char* file,
          int line);
// The same header line only: the bytes never reach the log.
void DumpLength(const char* fn, const char* label, const void* data, CK_ULONG length,
                const char* file, int line);
// Type lines (level 3) and value dumps (level 4) of a template; values of
// secret attributes by length only. withValues false: type lines only.
void Template(const char* fn, const char* name, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
              bool withValues, const char* file, int line);
// An output buffer: "[fn] <lenName>(null)" when the length pointer is null,
// else the dump (or the length only) of what the implementation stored.
void Output(const char* fn, const char* lenName, const char* label, const void* data,
            const CK_ULONG* length, bool withBytes, const char* file, int line);
// An output handle: "[fn] name(null)" or "[fn] name(0x...)".
void OutHandle(const char* fn, const char* name, const CK_ULONG* handle, const char* file,
               int line);

}  // namespace p11::exp

#define AGENT_LOG(level, fmt, ...)                                                              \
    ::p11::log::Print((level), ::p11::log::kAgentPath, ::p11::log::kAgentTag,                   \
                      "[%s] " fmt " (%s:%d)", kLogFn __VA_OPT__(, ) __VA_ARGS__, __FILE_NAME__, \
                      __LINE__)
#define AGENT_DUMP(label, data, len) \
    ::p11::exp::Dump(kLogFn, (label), (data), (len), __FILE_NAME__, __LINE__)
#define AGENT_LEN(label, data, len) \
    ::p11::exp::DumpLength(kLogFn, (label), (data), (len), __FILE_NAME__, __LINE__)
#define AGENT_TEMPLATE(name, tmpl, count) \
    ::p11::exp::Template(kLogFn, (name), (tmpl), (count), true, __FILE_NAME__, __LINE__)
#define AGENT_OUT(lenName, label, data, len) \
    ::p11::exp::Output(kLogFn, (lenName), (label), (data), (len), true, __FILE_NAME__, __LINE__)
#define AGENT_OUT_LEN(lenName, label, data, len) \
    ::p11::exp::Output(kLogFn, (lenName), (label), (data), (len), false, __FILE_NAME__, __LINE__)
#define AGENT_HANDLE(name, ph) ::p11::exp::OutHandle(kLogFn, (name), (ph), __FILE_NAME__, __LINE__)
// The mechanism's name, "(null)" without one.
#define MECH_NAME(pMechanism) \
    ((pMechanism) != nullptr ? GetCKMName((pMechanism)->mechanism) : "(null)")
// The mechanism parameter's dump.
#define AGENT_MECH_PARAM(pMechanism)                                       \
    do {                                                                   \
        if ((pMechanism) != nullptr)                                       \
            AGENT_DUMP("pMechanism->pParameter", (pMechanism)->pParameter, \
                       (pMechanism)->ulParameterLen);                      \
    } while (0)

// Shell frame: entry line, the call (refused with CKR_FUNCTION_FAILED when
// the function's entry is empty), the failure line, the return line.
#define SHELL_IN(name)                                \
    static constexpr const char* kLogFn = "C_" #name; \
    AGENT_LOG(LOG_TRACE, "in")
#define SHELL_CALL(name, args)                                                               \
    const CK_RV rv = ::p11::exp::StandardResult(                                             \
        ::p11::exp::Loaded(::p11::exp::kIdx_##name) ? iC_##name args : CKR_FUNCTION_FAILED); \
    if (rv != CKR_OK) {                                                                      \
        AGENT_LOG(LOG_ERROR, "C_" #name "[%s]", GetCKRName(rv));                             \
        return rv;                                                                           \
    }
#define SHELL_RETURN()              \
    AGENT_LOG(LOG_TRACE, "return"); \
    return CKR_OK
