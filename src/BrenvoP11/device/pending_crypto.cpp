// CUlvarDev operations on random numbers, digests and symmetric ciphers whose work is not built yet:
// each answers CKR_FUNCTION_NOT_SUPPORTED.
#include "device/ulvar_dev.h"

namespace {
// Internal to this file, so the answer of every operation here changes in one place.
constexpr CK_RV kNotYet = CKR_FUNCTION_NOT_SUPPORTED;
}

// Nothing is written to the buffer, so the caller must check the result before using its bytes.
CK_RV CUlvarDev::GenRandom(DevTokenCtx*, CK_BYTE*, CK_ULONG) { return kNotYet; }
// The void** handle is not written, leaving the caller no hash context to pass to HashUpdate or
// HashFinal.
CK_RV CUlvarDev::HashInit(DevTokenCtx*, CK_MECHANISM_TYPE, void**) { return kNotYet; }
CK_RV CUlvarDev::HashUpdate(void*, const CK_BYTE*, CK_ULONG) { return kNotYet; }
CK_RV CUlvarDev::HashFinal(void*, CK_BYTE*, CK_ULONG*) { return kNotYet; }
// Both overloads, with or without key bytes and IV, answer alike and leave the context pointer
// unwritten.
CK_RV CUlvarDev::SymKeyEncInit(DevTokenCtx*, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*,
                               CK_ULONG, const CK_BYTE*, void**) {
    return kNotYet;
}
CK_RV CUlvarDev::SymKeyEncInit(DevTokenCtx*, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void**) {
    return kNotYet;
}
// No output bytes and no output length are written.
CK_RV CUlvarDev::SymKeyEncUpdate(void*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::SymKeyEncFinal(void*, CK_BYTE*, CK_ULONG*) { return kNotYet; }
// Decryption mirrors encryption: no handle, output or length is written.
CK_RV CUlvarDev::SymKeyDecInit(DevTokenCtx*, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*,
                               CK_ULONG, const CK_BYTE*, void**) {
    return kNotYet;
}
CK_RV CUlvarDev::SymKeyDecInit(DevTokenCtx*, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void**) {
    return kNotYet;
}
CK_RV CUlvarDev::SymKeyDecUpdate(void*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::SymKeyDecFinal(void*, CK_BYTE*, CK_ULONG*) { return kNotYet; }
