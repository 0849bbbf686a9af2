// Names of Cryptoki values for the logs: object classes, attribute types,
// mechanisms, session states and result codes, with the library's vendor
// values. A value without a name yields a fallback text with the number in
// hexadecimal, kept in storage of the calling thread until that thread's next
// call of the same function.
#pragma once

#include "include/cryptoki.h"

const char* GetCKOName(CK_ULONG value);
const char* GetCKAName(CK_ULONG value);
const char* GetCKMName(CK_ULONG value);
const char* GetCKSName(CK_ULONG value);
const char* GetCKRName(CK_ULONG value);
