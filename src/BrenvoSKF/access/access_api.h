// The access-control family: device authentication, PINs, applications and
// SKF_GenRandom, with the multi-application layer beneath them (the
// application block in file 05 09 and its record-file access).
#pragma once

#include <cstdint>

#include "core/device.h"
#include "skf_api.h"

// The record behind an HAPPLICATION (zero-filled when made).
struct AppCtx {
    uint8_t szPin[32];     // PIN held by the handle, NUL-padded
    uint32_t ulPinLength;  // 0: no PIN held
    uint32_t dwPinTick;    // tick at which the PIN cache stored or returned it
    uint32_t bVerified;    // multi-application mode: 1 after a PIN check through this handle
    uint32_t ulAppIndex;   // application slot 0..3; 0 in one-application mode
    uint8_t bSecureState;  // the record's secure-state byte as last read or changed
    char szAppName[32];    // NUL-terminated only when shorter than 32
    uint8_t abObjList[1 + 8 * 32];  // count, then container slots or 32-byte file names
    DevCtx* pCtx;                   // the device handle the application was opened through
    uint32_t bUseObjId;             // one-shot: next listing in the object-id form (atomic_ref:
                                    // listings on other threads read and clear it)
    uint32_t Tag;                   // skf::kTagApp while the handle is valid
};

// Record-file access of file 05 09 with the shared-area handling, installed
// as g_SelectReadFile / g_SelectWriteFile by the device-library binding.
uint32_t conflictSelectReadFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                                uint8_t* buffer, uint32_t* pulLen);
uint32_t conflictSelectWriteFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                                 const uint8_t* data, uint32_t length);
// Reconciles the application block with the token's containers and data
// objects; run by DF_OpenDev on every multi-application token it opens.
uint32_t MultApp_UpdateBelongTo(DevCtx* dev, uint8_t* block, uint32_t blockLength);

// Implementations behind the dispatch table.
ULONG iSKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen);
ULONG iSKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen);
ULONG iSKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                     ULONG* pulRetryCount);
ULONG iSKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                      ULONG* pulRemainRetryCount, BOOL* pbDefaultPin);
ULONG iSKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount);
ULONG iSKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                      ULONG* pulRetryCount);
ULONG iSKF_ClearSecureState(HAPPLICATION hApplication);
ULONG iSKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                             DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                             DWORD dwCreateFileRights, HAPPLICATION* phApplication);
ULONG iSKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize);
ULONG iSKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName);
ULONG iSKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication);
ULONG iSKF_CloseApplication(HAPPLICATION hApplication);
ULONG iSKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen);
