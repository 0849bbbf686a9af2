// CUlvarDev operations on key pairs and private- and public-key operations whose work is not built yet:
// each answers CKR_FUNCTION_NOT_SUPPORTED.
#include "device/ulvar_dev.h"

namespace {
// Internal to this file, separate from the same-named constants of the other operation files.
constexpr CK_RV kNotYet = CKR_FUNCTION_NOT_SUPPORTED;
}

// No pair is made and neither key-reference output is written.
CK_RV CUlvarDev::GenKeyPair(DevTokenCtx*, CK_KEY_TYPE, CK_BBOOL, CK_ULONG, const char*,
                            const CK_BYTE*, CK_ULONG, CK_ULONG*, CK_ULONG*) {
    return kNotYet;
}
// Neither output buffer nor either length is written.
CK_RV CUlvarDev::GetPubKey(DevTokenCtx*, CK_ULONG, CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) {
    return kNotYet;
}
// Import of either half writes no key reference, so the caller must not read one after this
// answer.
CK_RV CUlvarDev::ImportPriKey(DevTokenCtx*, CK_KEY_TYPE, const char*, const CK_BYTE*, CK_ULONG,
                              const void*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::ImportPubKey(DevTokenCtx*, CK_KEY_TYPE, const char*, const CK_BYTE*, CK_ULONG,
                              const void*, CK_ULONG*) {
    return kNotYet;
}
// Nothing is removed from the token.
CK_RV CUlvarDev::DeletePriKey(DevTokenCtx*, CK_ULONG) { return kNotYet; }
// None of the four key operations in this file writes its output or output length.
CK_RV CUlvarDev::PriKeySign(DevTokenCtx*, CK_ULONG, CK_ULONG, CK_ULONG, const CK_BYTE*, CK_ULONG,
                            CK_BYTE*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::PriKeyDec(DevTokenCtx*, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::PubKeyEnc(DevTokenCtx*, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::PubKeyVerify(DevTokenCtx*, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                              CK_ULONG*) {
    return kNotYet;
}
