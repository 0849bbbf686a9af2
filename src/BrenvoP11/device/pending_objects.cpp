// CUlvarDev operations on certificates and data objects whose work is not built yet:
// each answers CKR_FUNCTION_NOT_SUPPORTED.
#include "device/ulvar_dev.h"

namespace {
// Internal to this file; every certificate and data-object operation below returns it.
constexpr CK_RV kNotYet = CKR_FUNCTION_NOT_SUPPORTED;
}

// The certificate buffer and its length stay as passed.
CK_RV CUlvarDev::ReadCert(DevTokenCtx*, CK_ULONG, CK_BYTE*, CK_ULONG*) { return kNotYet; }
// Nothing is stored and no reference is written.
CK_RV CUlvarDev::WriteCert(DevTokenCtx*, const char*, const CK_BYTE*, CK_ULONG, const CK_BYTE*,
                           CK_ULONG, CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::DeleteCert(DevTokenCtx*, CK_ULONG) { return kNotYet; }
// None of these data-object calls reads or writes its DataObjInfoBlock or output buffers.
CK_RV CUlvarDev::GetDataValAndMsg(DevTokenCtx*, DataObjInfoBlock*, CK_BYTE*, CK_ULONG*, CK_BYTE*,
                                  CK_ULONG*) {
    return kNotYet;
}
CK_RV CUlvarDev::CreateDataObject(DevTokenCtx*, const char*, const CK_BYTE*, CK_ULONG, CK_BBOOL,
                                  CK_BBOOL, CK_ULONG, CK_ULONG*, DataObjInfoBlock*) {
    return kNotYet;
}
CK_RV CUlvarDev::WriteDataObject(DevTokenCtx*, CK_ULONG, const CK_ATTRIBUTE*, DataObjInfoBlock*) {
    return kNotYet;
}
CK_RV CUlvarDev::DeleteDataObject(DevTokenCtx*, CK_ULONG, DataObjInfoBlock*) { return kNotYet; }
