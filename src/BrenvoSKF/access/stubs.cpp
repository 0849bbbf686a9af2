// Placeholders of the access family until its functions land: after the
// handle check each answers SAR_NOTSUPPORTYETERR. Replace this file with the
// family's own files (the library builds every .cpp of this folder).
#include "access/access_api.h"
#include "core/frame.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

// This function and each one after it down to iSKF_GenRandom check only the handle against its
// type tag. The other arguments are not looked at, and the answer is SAR_NOTSUPPORTYETERR.
ULONG iSKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin, ULONG *pulRetryCount) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount, ULONG *pulRemainRetryCount, BOOL *pbDefaultPin) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ClearSecureState(HAPPLICATION hApplication) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights, HAPPLICATION *phApplication) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_CloseApplication(HAPPLICATION hApplication) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen) {
    SKF_REQUIRE_HANDLE(hDev, skf::kTagDev);
    return SAR_NOTSUPPORTYETERR;
}

// Plain record-file access under the token's DeviceMutex, without the
// handling of the shared area, and no reconciliation of the application
// block: enough to open tokens of both modes until the multi-application
// layer lands.
#include "core/devlib.h"
#include "platform/waits.h"

// Selects a record file and reads from it as one step under the token's DeviceMutex, waited for
// without limit. No other holder of that mutex can come between the select and the read and change
// the selected file.
uint32_t conflictSelectReadFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                                uint8_t* buffer, uint32_t* pulLen) {
    // A missing device context, token context or function list answers kNullContext before the
    // mutex is touched.
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr) return skf::kNullContext;
    uint32_t rc = skf::DF_WaitMutex(dev, kv::plat::kInfiniteWait);
    if (rc != 0) return rc;
    rc = g_FuncList->SelectFile(dev->pCtx, flag, fileId);
    // The read runs only after a successful select. The code returned is the select's when it
    // failed, else the read's, with *pulLen as ReadFile left it.
    if (rc == 0) rc = g_FuncList->ReadFile(dev->pCtx, offset, buffer, pulLen);
    // The mutex is released on both paths, after the last command.
    skf::DF_ReleaseMutex(dev);
    return rc;
}

uint32_t conflictSelectWriteFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                                 const uint8_t* data, uint32_t length) {
    if (dev == nullptr || dev->pCtx == nullptr || g_FuncList == nullptr) return skf::kNullContext;
    uint32_t rc = skf::DF_WaitMutex(dev, kv::plat::kInfiniteWait);
    if (rc != 0) return rc;
    rc = g_FuncList->SelectFile(dev->pCtx, flag, fileId);
    // Same order as the read: the write runs only after a successful select, and the mutex is
    // released either way.
    if (rc == 0) rc = g_FuncList->WriteFile(dev->pCtx, offset, data, length);
    skf::DF_ReleaseMutex(dev);
    return rc;
}

// Answers success without reading or changing the block.
uint32_t MultApp_UpdateBelongTo(DevCtx* dev, uint8_t* block, uint32_t blockLength) { return 0; }
