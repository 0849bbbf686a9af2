/*
 * Writes one error line per rejected or failed call and hands back the code the caller returns, so
 * each frame macro can log and return in one expression.
 */
#include "core/frame.h"

namespace skf {

ULONG HandleInvalid(const char* function, int line, ULONG code) {
    log_Print(LOG_ERROR, nullptr, nullptr, "[%s] Handle Invalid[%#x] (%s:%d)", function, code,
              kFileSkf, line);
    return code;
}

ULONG NullPointer(const char* function, const char* argument, int line, ULONG code,
                  const char* file) {
    log_Print(LOG_ERROR, nullptr, nullptr, "[%s] %s Null Pointer[%#x] (%s:%d)", function, argument,
              code, file, line);
    return code;
}

ULONG Failed(const char* what, ULONG code, int line, ULONG result) {
    modlog_Print(LOG_ERROR, "%s[%#x]\t\t[File = %s][Line = %d]", what, code, kFileSkf, line);
    // Returns result rather than the logged code, so SKF_FAILED_AS can log a device code such as
    // rc and still return SAR_FAIL.
    return result;
}

}  // namespace skf
