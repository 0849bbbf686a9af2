// The common frame of the validation functions behind the dispatch table,
// and the library's log helpers.
//
// Every iSKF_ function checks its handle and its required arguments before
// anything else:
//
//   ULONG iSKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel) {
//       SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
//       SKF_CHECK_ARG(szLabel);
//       SKF_MODLOG_START();
//       ...
//       SKF_MODLOG_END();
//       return SAR_OK;
//   }
//
// A rejected call writes its one agent-log line ("Handle Invalid" or "Null
// Pointer") and returns 0x0A000005 or 0x0A000006; it touches no output and
// no token. Module-debug-log lines end with "\t\t[File = %s][Line = %d]".
// Never log a PIN, key or plain text: lengths only (SKF_MODLOG_SECRET).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/agent_log.h"
#include "common/module_log.h"
#include "core/handles.h"
#include "skf_api.h"

namespace skf {

// Source-file names in the log lines.
inline constexpr const char* kFileSkf = "SKF";
inline constexpr const char* kFileDevFunc = "DevFunc";
inline constexpr const char* kFileDevListen = "DevListen";

// "[%s] Handle Invalid[%#x] (%s:%d)" in the agent log; returns SAR_INVALIDHANDLEERR.
ULONG HandleInvalid(const char* function, int line, ULONG code = SAR_INVALIDHANDLEERR);
// "[%s] %s Null Pointer[%#x] (%s:%d)"; returns code (SAR_INVALIDPARAMERR unless given).
ULONG NullPointer(const char* function, const char* argument, int line,
                  ULONG code = SAR_INVALIDPARAMERR, const char* file = kFileSkf);
// The error tail (SKF_FAILED): "<what>[%#x]" with code at level 1 in the
// module debug log (file SKF, the caller's line); returns result.
ULONG Failed(const char* what, ULONG code, int line, ULONG result);
inline ULONG Failed(const char* what, ULONG code, int line) {
    return Failed(what, code, line, code);
}

}  // namespace skf

namespace skf::shell {
// The call takes len bytes of the caller's input buffer at data: its checks
// of that length have passed and it reads them. The export shell dumps an
// input buffer whose length the caller gives only as far as the call took
// it, so that logging never reads more of a caller's memory than the call.
void InputTaken(const void* data, std::size_t len);
}  // namespace skf::shell

// Agent log with no path and no tag: "%s:%d" of the line is the file name and line.
#define SKF_AGENT(level, fmt, ...) \
    log_Print((level), nullptr, nullptr, fmt " (%s:%d)", ##__VA_ARGS__, ::skf::kFileSkf, __LINE__)

// Module debug log with the file and line suffix. file: kFileSkf, kFileDevFunc, kFileDevListen.
#define SKF_MODLOG_F(file, level, fmt, ...) \
    modlog_Print((level), fmt "\t\t[File = %s][Line = %d]", ##__VA_ARGS__, (file), __LINE__)
#define SKF_MODLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileSkf, level, fmt, ##__VA_ARGS__)
#define SKF_MODLOG_START() SKF_MODLOG(LOG_DEBUG, "%s start...", __func__)
#define SKF_MODLOG_END() SKF_MODLOG(LOG_DEBUG, "%s end...", __func__)
// A buffer: header line "name[len]:" then the bytes in hex.
#define SKF_MODLOG_HEX_F(file, name, data, len)                                  \
    do {                                                                         \
        SKF_MODLOG_F(file, LOG_DEBUG, "%s[%d]:", (name), static_cast<int>(len)); \
        modlog_PrintHex(LOG_DEBUG, (data), static_cast<std::size_t>(len));       \
    } while (0)
#define SKF_MODLOG_HEX(name, data, len) SKF_MODLOG_HEX_F(::skf::kFileSkf, name, data, len)
// An input buffer of the caller's length, once the length is checked: the
// call takes it (skf::shell::InputTaken), and it is logged as a buffer.
#define SKF_MODLOG_INPUT(name, data, len)                                \
    do {                                                                 \
        ::skf::shell::InputTaken((data), static_cast<std::size_t>(len)); \
        SKF_MODLOG_HEX_F(::skf::kFileSkf, name, data, len);              \
    } while (0)
// A secret: pointer and length only.
#define SKF_MODLOG_SECRET(name, ptr, len)                                             \
    SKF_MODLOG(LOG_DEBUG, "%s:[%p], len:[%d]", (name), static_cast<const void*>(ptr), \
               static_cast<int>(len))

// Step 1 of the frame: a use of the record behind a live handle of the
// kind, held until the function returns (the object var##Use), and the
// record in var; else the "Handle Invalid" line and a return of
// SAR_INVALIDHANDLEERR. While the use is held the record and its parents
// stay allocated, whatever another thread closes.
#define SKF_USE_HANDLE(Type, var, handle, tag)                               \
    ::skf::HandleUse var##Use;                                               \
    [[maybe_unused]] Type* const var = var##Use.Take<Type>((handle), (tag)); \
    if (var == nullptr) return ::skf::HandleInvalid(__func__, __LINE__)
// The error tail of a validation function: the failure of the call it
// made, logged at level 1 as "<what>[%#x]" with its code, and the result:
//   if (rv != SAR_OK) return SKF_FAILED("DF_Encrypt ERR", rv);              // rv
//   if (rc != 0) return SKF_FAILED_AS("DF_WaitMutex ERR", rc, SAR_FAIL);    // SAR_FAIL
#define SKF_FAILED(what, code) ::skf::Failed((what), (code), __LINE__)
#define SKF_FAILED_AS(what, code, result) ::skf::Failed((what), (code), __LINE__, (result))

// Step 2: a required pointer that is null, or a required length that is 0.
#define SKF_CHECK_ARG(arg)                                               \
    do {                                                                 \
        if (!(arg)) return ::skf::NullPointer(__func__, #arg, __LINE__); \
    } while (0)
