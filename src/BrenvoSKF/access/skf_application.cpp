// The application functions behind the dispatch table: create, list,
// delete, open and close.
#include <strings.h>

#include <cstring>

#include "access/access_api.h"
#include "access/devfunc_access.h"
#include "core/frame.h"

using namespace skf;

namespace {

// Counts a string for the log only, so the PINs appear as pointer and length. Null gives 0, and
// the scan stops at 4096 bytes.
int Len(const char* s) { return s == nullptr ? 0 : static_cast<int>(strnlen(s, 4096)); }

}  // namespace

ULONG iSKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin,
                             DWORD dwAdminPinRetryCount, LPSTR szUserPin, DWORD dwUserPinRetryCount,
                             DWORD dwCreateFileRights, HAPPLICATION* phApplication) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(szAppName);
    SKF_CHECK_ARG(szAdminPin);
    SKF_CHECK_ARG(szUserPin);
    SKF_CHECK_ARG(phApplication);
    SKF_MODLOG_START();
    // Names are printed with %.64s, so the log reads at most 64 characters of a long or
    // unterminated name.
    SKF_MODLOG(LOG_DEBUG,
               "hDev:[%p], szAppName:[%.64s], szAdminPin:[%p][%d], dwAdminPinRetryCount:[%u], "
               "szUserPin:[%p][%d], "
               "dwUserPinRetryCount:[%u], dwCreateFileRights:[%#x]",
               hDev, szAppName, static_cast<void*>(szAdminPin), Len(szAdminPin),
               dwAdminPinRetryCount, static_cast<void*>(szUserPin), Len(szUserPin),
               dwUserPinRetryCount, dwCreateFileRights);
    AppCtx* app = nullptr;
    // The new context comes back through app. The caller's handle is written only after success,
    // so on failure *phApplication keeps whatever it held.
    uint32_t rc = DF_CreateApplication(dev, szAppName, szAdminPin, dwAdminPinRetryCount, szUserPin,
                                       dwUserPinRetryCount, &app);
    if (rc != 0) return SKF_FAILED("DF_CreateApplication ERR", rc);
    *phApplication = app;
    SKF_MODLOG(LOG_DEBUG, "*phApplication:[%p]", static_cast<void*>(app));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(pulSize);
    SKF_MODLOG_START();
    // *pulSize is read for this log line before the call, so it must hold a value on entry even
    // when szAppName is null.
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p], pulSize:[%d]", hDev, static_cast<int>(*pulSize));
    // szAppName is not checked here and may be null. On success, *pulSize holds the length the
    // device layer reported, and the dump below uses it.
    uint32_t rc = DF_EnumApplication(dev, szAppName, pulSize);
    if (rc != 0) return SKF_FAILED("DF_EnumApplication ERR", rc);
    SKF_MODLOG(LOG_DEBUG, "szAppName[%d]:", static_cast<int>(*pulSize));
    // The list is dumped as *pulSize raw bytes, and only when a buffer was given.
    if (szAppName != nullptr) modlog_PrintHex(LOG_DEBUG, szAppName, *pulSize);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(szAppName);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p], zAppName:[%.64s]", hDev, szAppName);
    uint32_t rc = DF_DeleteApplication(dev, szAppName);
    if (rc != 0) return SKF_FAILED("DF_DeleteApplication ERR", rc);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(szAppName);
    SKF_CHECK_ARG(phApplication);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p], szAppName:[%.64s]", hDev, szAppName);
    // In one-application mode only kOneAppName opens, compared without regard to case. Any other
    // name fails with SAR_APPLICATION_NOT_EXISTS before the device layer is asked.
    if (dev->bOneApp != 0 && strcasecmp(szAppName, kOneAppName) != 0) {
        SKF_MODLOG(LOG_ERROR, "AppName [%.64s] Not [%s] Err", szAppName, kOneAppName);
        return SAR_APPLICATION_NOT_EXISTS;
    }
    AppCtx* app = nullptr;
    uint32_t rc = DF_OpenApplication(dev, szAppName, &app);
    if (rc != 0) return SKF_FAILED("DF_OpenApplication ERR", rc);
    *phApplication = app;
    SKF_MODLOG(LOG_DEBUG, "*phApplication:[%p]", static_cast<void*>(app));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_CloseApplication(HAPPLICATION hApplication) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, kTagApp);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p]", hApplication);
    // The application and its containers go when the last call using them
    // returns (this one, when no other is inside).
    if (!appUse.Close()) return HandleInvalid(__func__, __LINE__);
    SKF_MODLOG_END();
    return SAR_OK;
}
