// Initialisation, finalisation, library information, the internal function
// list and the general functions whose whole work lies in this layer.
#include <cstring>

#include "core/impl_api.h"
#include "core/lib_object.h"
#include "log/p11_log.h"

namespace {

// Library texts, blank-padded to their fields.
constexpr const char* kManufacturer = "Brenvo Secure Token Co. Ltd.";
constexpr const char* kDescription = "Brenvo PKCS#11 Library";
// Only written to the log when iC_Initialize runs; no info field is filled from it.
constexpr const char* kBanner = "Tovren UKEY V1.0.2 PKCS#11";

// Blank-fills the whole fixed-width field, then copies the text without its terminator, cut at
// width. The description's 22 bytes in a 32-byte field leave bytes 22 to 31 as blanks, and text
// longer than width loses its tail.
void PutText(CK_UTF8CHAR* field, std::size_t width, const char* text) {
    std::memset(field, ' ', width);
    std::size_t n = std::strlen(text);
    std::memcpy(field, text, n < width ? n : width);
}

// Filled on each iC_GetFunctionList call and handed out by address, so the caller's pointer stays
// valid for the life of the process.
CK_FUNCTION_LIST g_implList;

}  // namespace

// Steps run in a fixed order: drop inherited state, store the init arguments, create the mutex,
// and only then mark the library initialized, so a failure at either step returns before it is
// marked.
CK_RV iC_Initialize(CK_VOID_PTR pInitArgs) {
    P11_IMPL_FN(Initialize);
    P11LOG(LOG_TRACE, "in");
    P11LOG(LOG_INFO, "%s", kBanner);
    CP11libObj* lib = GetP11lib();
    if (lib == nullptr) {
        P11LOG(LOG_ERROR, "pP11lib == NULL");
        return CKR_FUNCTION_FAILED;
    }
    // A forked child starts afresh; what it inherited stays the parent's
    // (forgotten at the fork, CP11libObj::ForgetParentInChild).
    if (lib->IsInherited()) lib->DropInherited();
    CK_RV rv = lib->SetInitArgs(pInitArgs);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "SetInitArgs[%08lx]", rv);
        // An already-initialized library keeps its slots, which belong to the initialization still
        // in force; any other failure discards the slots.
        if (rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) lib->DiscardSlots();
        return rv;
    }
    rv = lib->CreateP11Mutex();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "CreateP11Mutex[%08lx]", rv);
        lib->DiscardSlots();
        return rv;
    }
    lib->MarkInitialized();
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV iC_Finalize(CK_VOID_PTR pReserved) {
    P11_IMPL_FN(Finalize);
    P11LOG(LOG_TRACE, "in");
    // The reserved argument must be null; anything else is refused before the frame is taken.
    if (pReserved != nullptr) {
        P11LOG(LOG_ERROR, "pReserved != NULL_PTR");
        return CKR_ARGUMENTS_BAD;
    }
    CP11libObj* lib;
    {
        // Waits until no other call holds the mutex.
        LibFrame frame(kLogFn);
        if (frame.rv() != CKR_OK) return frame.rv();
        lib = frame.lib();
    }
    lib->Finalize();
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV iC_GetInfo(CK_INFO_PTR pInfo) {
    P11_IMPL_FN(GetInfo);
    P11LOG(LOG_TRACE, "in");
    if (pInfo == nullptr) {
        P11LOG(LOG_ERROR, "pInfo == NULL_PTR");
        return CKR_ARGUMENTS_BAD;
    }
    LibFrame frame(kLogFn);
    if (frame.rv() != CKR_OK) return frame.rv();
    // Zeroing first leaves any padding between the fields zero, since each field is then set one
    // by one.
    std::memset(pInfo, 0, sizeof *pInfo);
    // The interface version reported here is 2.20, the same as the one set in the function list.
    pInfo->cryptokiVersion = {2, 20};
    PutText(pInfo->manufacturerID, sizeof pInfo->manufacturerID, kManufacturer);
    pInfo->flags = 0;
    PutText(pInfo->libraryDescription, sizeof pInfo->libraryDescription, kDescription);
    pInfo->libraryVersion = {1, 0};
    frame.Release();
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

// Takes no frame and reads no library object; the table it returns is the same object on every
// call.
CK_RV iC_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
    P11_IMPL_FN(GetFunctionList);
    P11LOG(LOG_TRACE, "in");
    if (ppFunctionList == nullptr) {
        P11LOG(LOG_ERROR, "ppFunctionList is NULL");
        return CKR_ARGUMENTS_BAD;
    }
    g_implList.version = {2, 20};
// Each P11_FN entry in the included header expands to one assignment of iC_<name> into the slot
// C_<name>, so every listed function needs an iC_ definition.
#define P11_FN(name, params, args) g_implList.C_##name = iC_##name;
#include "include/p11_functions.h"
    *ppFunctionList = &g_implList;
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

// ---- Fixed answers ----

namespace {
// Only logs entry and exit around the fixed code; the parameter carries the caller's name for the
// log lines.
CK_RV NotSupported(const char* kLogFn) {
    P11LOG(LOG_TRACE, "in");
    P11LOG(LOG_TRACE, "return");
    return CKR_FUNCTION_NOT_SUPPORTED;
}
}  // namespace

CK_RV iC_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                   CK_ULONG, CK_OBJECT_HANDLE_PTR) {
    return NotSupported("iC_DeriveKey");
}
// No argument checks and no frame: these answer CKR_FUNCTION_NOT_SUPPORTED for any handle.
CK_RV iC_GetFunctionStatus(CK_SESSION_HANDLE) { return NotSupported("iC_GetFunctionStatus"); }
CK_RV iC_CancelFunction(CK_SESSION_HANDLE) { return NotSupported("iC_CancelFunction"); }
// The library is not told of token arrival or removal: C_GetSlotList checks.
CK_RV iC_WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
    return NotSupported("iC_WaitForSlotEvent");
}

// Arguments are checked first, so a null buffer, including a size query with a null
// pOperationState, gets CKR_ARGUMENTS_BAD; valid arguments get CKR_FUNCTION_NOT_SUPPORTED without
// any frame or session look-up.
CK_RV iC_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                           CK_ULONG_PTR pulOperationStateLen) {
    P11_IMPL_FN(GetOperationState);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pOperationState == nullptr ||
        pulOperationStateLen == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_TRACE, "return");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// Same order as iC_GetOperationState: the length and the two key handles are not inspected.
CK_RV iC_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState, CK_ULONG,
                           CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
    P11_IMPL_FN(SetOperationState);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pOperationState == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
        return CKR_ARGUMENTS_BAD;
    }
    P11LOG(LOG_ERROR, "------>CKR_FUNCTION_NOT_SUPPORTED");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// ---- Session-bound general functions ----

namespace {

CK_RV ArgumentsBad(const char* kLogFn) {
    P11LOG(LOG_ERROR, "------>CKR_ARGUMENTS_BAD");
    return CKR_ARGUMENTS_BAD;
}

// The frame's result, else the session look-up's.
CK_RV LookUpSession(const char* kLogFn, SessionFrame& frame) {
    // On a missing session the frame is released before the error is logged; the code returned is
    // the frame's own in every case, so whatever the frame found is passed on unchanged.
    if (frame.NoSession()) {
        frame.Release();
        P11LOG(LOG_ERROR, "------>CKR_SESSION_HANDLE_INVALID");
    }
    return frame.rv();
}

// The dual-function updates are not offered: a caller would otherwise take
// an empty output for a result.
CK_RV DualUpdate(const char* kLogFn, CK_SESSION_HANDLE hSession, const void* pPart,
                 const CK_ULONG* pulOutLen) {
    // Order of answers: bad arguments, then the frame's or session's error, then
    // CKR_FUNCTION_NOT_SUPPORTED, so an unknown handle is reported ahead of the missing support.
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pPart == nullptr || pulOutLen == nullptr)
        return ArgumentsBad(kLogFn);
    SessionFrame frame(kLogFn, hSession);
    CK_RV rv = LookUpSession(kLogFn, frame);
    if (rv != CKR_OK) return rv;
    frame.Release();
    P11LOG(LOG_TRACE, "return");
    return CKR_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

// Needs a live session and a non-null seed; ulSeedLen may be zero.
CK_RV iC_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
    P11_IMPL_FN(SeedRandom);
    P11LOG(LOG_TRACE, "in");
    if (hSession == CK_INVALID_HANDLE || pSeed == nullptr) return ArgumentsBad(kLogFn);
    SessionFrame frame(kLogFn, hSession);
    CK_RV rv = LookUpSession(kLogFn, frame);
    if (rv != CKR_OK) return rv;
    (void)ulSeedLen;  // the token takes no seed: the call is accepted and changes nothing
    frame.Release();
    P11LOG(LOG_TRACE, "return");
    return CKR_OK;
}

CK_RV iC_DigestEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG, CK_BYTE_PTR,
                             CK_ULONG_PTR pulEncryptedPartLen) {
    // Only the input part and the output-length pointer are checked; the output buffer may be
    // null.
    return DualUpdate("iC_DigestEncryptUpdate", hSession, pPart, pulEncryptedPartLen);
}
CK_RV iC_DecryptDigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG,
                             CK_BYTE_PTR, CK_ULONG_PTR pulPartLen) {
    return DualUpdate("iC_DecryptDigestUpdate", hSession, pEncryptedPart, pulPartLen);
}
CK_RV iC_SignEncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG, CK_BYTE_PTR,
                           CK_ULONG_PTR pulEncryptedPartLen) {
    return DualUpdate("iC_SignEncryptUpdate", hSession, pPart, pulEncryptedPartLen);
}
CK_RV iC_DecryptVerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG,
                             CK_BYTE_PTR, CK_ULONG_PTR pulPartLen) {
    return DualUpdate("iC_DecryptVerifyUpdate", hSession, pEncryptedPart, pulPartLen);
}
