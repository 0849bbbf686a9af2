// The implementation functions iC_Initialize ... iC_ModifyTokenLabel, which
// the exported functions call after logging their arguments, and the
// library's internal function list made of them.
#pragma once

#include "include/cryptoki.h"

#define P11_FN(name, params, args) CK_RV iC_##name params;
#include "include/p11_functions.h"

// Names of the log lines of the implementation functions.
#define P11_IMPL_FN(name) static constexpr const char* kLogFn = "iC_" #name
