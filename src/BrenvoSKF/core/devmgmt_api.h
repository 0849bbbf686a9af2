// The device-management functions behind the dispatch table.
#pragma once

#include "skf_api.h"

ULONG iSKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent);
ULONG iSKF_CancelWaitForDevEvent(void);
// Gives serial numbers as NUL-separated strings with an extra final NUL. A null szNameList only
// reports the size. Tokens that cannot be opened or read are left out.
ULONG iSKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize);
// szName matches a token's serial number or device path, ignoring ASCII case.
ULONG iSKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev);
// A handle still locked by SKF_LockDev gives SAR_FAIL.
ULONG iSKF_DisConnectDev(DEVHANDLE hDev);
ULONG iSKF_GetDevState(LPSTR szDevName, ULONG* pulDevState);
ULONG iSKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel);
ULONG iSKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo);
ULONG iSKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut);
// Only the thread that took the lock levels can release one.
ULONG iSKF_UnlockDev(DEVHANDLE hDev);
ULONG iSKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData,
                    ULONG* pulDataLen);
