// The common shape of the exported entries: debugger lines, argument and
// handle checks, the token's DeviceMutex around the inner operation, and the
// error line. Shared by the files that hold the entries of each family.
#pragma once

#include <string>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"
#include "platform/library_life.h"

namespace ukface {

using namespace uklr;

inline constexpr char kParamLine[] = "---->UKLR_PARAM_VALUE......\n";
inline constexpr char kParamLineShort[] = "---->UKLR_PARAM_VALUE \n";
inline constexpr size_t kMaxRelayName = 20;
inline constexpr char kDefaultRelayName[] = "Tovren_Kalvio";
inline constexpr DWORD kUkMaxPin = 16;  // longest PIN a PIN command carries
// The answer of every entry once the library's stop has begun (the process
// is ending, or the library is being unloaded): the token cannot be reached
// any more. Every entry holds a kv::plat::HostCall for the whole call, made
// before it writes a line or touches anything else, and answers this when
// the call is refused.
inline constexpr DWORD kLibraryClosed = UKLR_DEV_BLOCK;

inline void Line(const char* name, const char* tail) {
    uktrace::Debug((std::string(name) + tail).c_str());
}

// Checks the handle and takes a use of it: 0, or the refusal (its line written).
inline uint32_t CheckHandle(UkTokenUse& use, UkTokenContext* h, bool args_ok,
                            const char* param_line) {
    if (h == nullptr || !args_ok) {
        uktrace::Debug(param_line);
        return UKLR_PARAM_VALUE;
    }
    if (!use.Take(h)) {
        uktrace::Debug("---->UKLR_HANDLE_INVALID......\n");
        return UKLR_HANDLE_INVALID;
    }
    return UKLR_OK;
}

// An entry that works on a token: lines, checks, mutex, inner, release.
template <class Inner>
DWORD TokenEntry(const char* name, UkTokenContext* h, bool args_ok, const char* err_line,
                 Inner inner, const char* param_line = kParamLine) {
    const kv::plat::HostCall call;
    if (!call) return kLibraryClosed;
    Line(name, " starting......\n");
    UkTokenUse use;
    uint32_t rc = CheckHandle(use, h, args_ok, param_line);
    if (rc != UKLR_OK) return rc;
    rc = use.Lock();
    if (rc != UKLR_OK) {
        uktrace::Debug("---->UK_USB_WaitDevMutex...\n");
        return rc;
    }
    rc = inner();
    use.Unlock();
    if (rc != UKLR_OK) uktrace::Write(err_line);
    Line(name, " end......\n");
    return rc;
}

// An entry that the token does not support: checks, then the mutex taken and
// given back, and UKLR_FUNCTION_SUPPORT.
inline DWORD StubEntry(const char* name, UkTokenContext* h, bool args_ok, const char* op_line,
                       bool support_line = true, const char* param_line = kParamLine) {
    // The refusal is the inner's answer, so the operation's line follows the release.
    return TokenEntry(
        name, h, args_ok, op_line,
        [support_line] {
            if (support_line) uktrace::Write("---->UKLR_FUNCTION_SUPPORT \n");
            return UKLR_FUNCTION_SUPPORT;
        },
        param_line);
}

// An entry that does nothing but take and give back the mutex.
inline DWORD NoOpEntry(const char* name, UkTokenContext* h, bool args_ok) {
    return TokenEntry(name, h, args_ok, "", [] { return UKLR_OK; });
}

}  // namespace ukface
