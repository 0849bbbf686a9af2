// Log lines of the device layer's key and store functions: module debug log
// lines with the source-file suffix, null pointers to the agent log.
#pragma once

#include "common/agent_log.h"
#include "common/module_log.h"

#define SKF_DF_LOG(level, fmt, ...) \
    modlog_Print((level), fmt "\t\t[File = %s][Line = %d]", ##__VA_ARGS__, "DevFunc", __LINE__)

#define SKF_DF_NULL(func, what, code)                                                           \
    log_Print(LOG_ERROR, nullptr, nullptr, "[%s] %s Null Pointer[%#x] (%s:%d)", (func), (what), \
              static_cast<unsigned>(code), "DevFunc", __LINE__)
