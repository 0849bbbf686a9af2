// CUlvarDev operations on open tokens whose work is not built yet: each
// answers CKR_FUNCTION_NOT_SUPPORTED.
#include "device/ulvar_dev.h"

namespace {
// The one result every function below returns, whatever its arguments; changing it here changes
// what each of them reports.
constexpr CK_RV kNotYet = CKR_FUNCTION_NOT_SUPPORTED;
}

// Parameters are unnamed, so no argument is read or checked: null pointers and zero lengths give
// the same result as valid ones.
CK_RV CUlvarDev::GenRandom(DevTokenCtx*, CK_BYTE*, CK_ULONG) { return kNotYet; }
// *hash is left as the caller set it, so only the return value tells failure; HashUpdate and
// HashFinal never get a handle made here.
CK_RV CUlvarDev::HashInit(DevTokenCtx*, CK_MECHANISM_TYPE, void**) { return kNotYet; }
CK_RV CUlvarDev::HashUpdate(void*, const CK_BYTE*, CK_ULONG) { return kNotYet; }
CK_RV CUlvarDev::HashFinal(void*, CK_BYTE*, CK_ULONG*) { return kNotYet; }
CK_RV CUlvarDev::GenKeyPair(DevTokenCtx*, CK_KEY_TYPE, CK_BBOOL, CK_ULONG, const char*,
                            const CK_BYTE*, CK_ULONG, CK_ULONG*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::GetPubKey(DevTokenCtx*, CK_ULONG, CK_BYTE*, CK_ULONG*, CK_BYTE*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::ImportPriKey(DevTokenCtx*, CK_KEY_TYPE, const char*, const CK_BYTE*, CK_ULONG,
                              const void*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::ImportPubKey(DevTokenCtx*, CK_KEY_TYPE, const char*, const CK_BYTE*, CK_ULONG,
                              const void*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::DeletePriKey(DevTokenCtx*, CK_ULONG) { return kNotYet; }
CK_RV CUlvarDev::ReadCert(DevTokenCtx*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return kNotYet; }
CK_RV CUlvarDev::WriteCert(DevTokenCtx*, const char*, const CK_BYTE*, CK_ULONG, const CK_BYTE*,
                           CK_ULONG, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::DeleteCert(DevTokenCtx*, CK_ULONG) { return kNotYet; }
// sig and *sigLen are left unwritten, so a call that only asks for the signature length gets the
// same refusal as a full call.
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
// *cipher stays as the caller set it. This overload takes raw key bytes and an IV; the overload
// below takes a key reference instead.
CK_RV CUlvarDev::SymKeyEncInit(DevTokenCtx*, CK_KEY_TYPE, CK_ULONG, CK_ULONG, const CK_BYTE*,
                               CK_ULONG, const CK_BYTE*, void**) {
    return kNotYet;
}
CK_RV CUlvarDev::SymKeyEncInit(DevTokenCtx*, CK_KEY_TYPE, CK_ULONG, CK_ULONG, void**) {
    return kNotYet;
}
CK_RV CUlvarDev::SymKeyEncUpdate(void*, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::SymKeyEncFinal(void*, CK_BYTE*, CK_ULONG*) { return kNotYet; }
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
// Both output buffers and their lengths stay as given: no length is reported back to the caller.
CK_RV CUlvarDev::GetDataValAndMsg(DevTokenCtx*, DataObjInfoBlock*, CK_BYTE*, CK_ULONG*, CK_BYTE*,
                                  CK_ULONG*) {
    return kNotYet;
}
// No object is made: *ref and the info block are left unwritten.
CK_RV CUlvarDev::CreateDataObject(DevTokenCtx*, const char*, const CK_BYTE*, CK_ULONG, CK_BBOOL,
                                  CK_BBOOL, CK_ULONG, CK_ULONG*, DataObjInfoBlock*) {
    return kNotYet;
}
CK_RV CUlvarDev::WriteDataObject(DevTokenCtx*, CK_ULONG, const CK_ATTRIBUTE*, DataObjInfoBlock*) {
    return kNotYet;
}
CK_RV CUlvarDev::DeleteDataObject(DevTokenCtx*, CK_ULONG, DataObjInfoBlock*) { return kNotYet; }
