// The access-control functions behind the dispatch table: device
// authentication and its key, the PIN functions and SKF_GenRandom.
//
// Device authentication answers a challenge: SKF_GenRandom of exactly 8
// bytes on the device handle draws it, and SKF_DevAuth on the same handle
// accepts one answer to it. An answer without a pending challenge, or a
// second answer to the same one, is refused.
#include <cstring>

#include "access/access_api.h"
#include "access/devfunc_access.h"
#include "access/multapp.h"
#include "core/frame.h"

using namespace skf;

namespace {

// Counts a string for the log lines only, so the PINs below appear as pointer and length and never
// as text. A null string counts 0, and the scan stops at 4096 bytes, so an unterminated buffer is
// not read past that.
int Len(const char* s) { return s == nullptr ? 0 : static_cast<int>(strnlen(s, 4096)); }

}  // namespace

ULONG iSKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(pbKeyValue);
    SKF_CHECK_ARG(ulKeyLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p]", hDev);
    SKF_MODLOG(LOG_DEBUG, "pbKeyValue[%d]:", static_cast<int>(ulKeyLen));
    // Only the key's length is logged before this call; the key bytes never reach the log.
    uint32_t rc = DF_ChangeDevAuthKey(dev, pbKeyValue, ulKeyLen);
    if (rc != 0) return SKF_FAILED("DF_ChangeDevAuthKey ERR", rc);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(pbAuthData);
    SKF_CHECK_ARG(ulLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev:[%p]", hDev);
    SKF_MODLOG(LOG_DEBUG, "pbAuthData[%d]:", static_cast<int>(ulLen));
    // Each challenge is answered once: whatever the outcome, it is gone.
    const bool pending = dev->bAuthChallenge != 0;
    // Without a drawn challenge the token is not asked at all, and the answer fails with SAR_FAIL.
    uint32_t rc = pending ? DF_DevAuth(dev, pbAuthData, ulLen) : SAR_FAIL;
    // The challenge is wiped and its flag cleared before the outcome is checked, so a refused
    // answer uses it up too. A retry needs a fresh 8-byte SKF_GenRandom on this handle.
    std::memset(dev->abAuthRandom, 0, sizeof dev->abAuthRandom);
    dev->bAuthChallenge = 0;
    if (rc != 0) {
        // A failed answer also withdraws any authentication this device handle kept from an
        // earlier success.
        dev->bDevAuth = 0;
        if (!pending) SKF_MODLOG(LOG_ERROR, "no challenge drawn for this answer");
        return SKF_FAILED("DF_DevAuth ERR", rc);
    }
    dev->bDevAuth = 1;
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                     ULONG* pulRetryCount) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, kTagApp);
    SKF_CHECK_ARG(szOldPin);
    SKF_CHECK_ARG(szNewPin);
    SKF_CHECK_ARG(pulRetryCount);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG,
               "hApplication:[%p], ulPINType:[%#x], szOldPin:[%p][%d], szNewPin:[%p][%d]",
               hApplication, ulPINType, static_cast<void*>(szOldPin), Len(szOldPin),
               static_cast<void*>(szNewPin), Len(szNewPin));
    uint32_t rc = DF_ChangePIN(app, ulPINType, szOldPin, szNewPin, pulRetryCount);
    if (rc != 0) return SKF_FAILED("DF_ChangePIN ERR", rc);
    SKF_MODLOG(LOG_DEBUG, "*pulRetryCount[%d]:", static_cast<int>(*pulRetryCount));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                      ULONG* pulRemainRetryCount, BOOL* pbDefaultPin) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, kTagApp);
    SKF_CHECK_ARG(pulMaxRetryCount);
    SKF_CHECK_ARG(pulRemainRetryCount);
    SKF_CHECK_ARG(pbDefaultPin);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], ulPINType:[%d]", hApplication,
               static_cast<int>(ulPINType));
    uint32_t rc =
        DF_GetPINInfo(app, ulPINType, pulMaxRetryCount, pulRemainRetryCount, pbDefaultPin);
    if (rc != 0) return SKF_FAILED_AS("DF_GetPINInfo ERR", rc, SAR_FAIL);
    SKF_MODLOG(LOG_DEBUG, "*pulMaxRetryCount:[%d], *pulRemainRetryCount:[%d], *pbDefaultPin:[%d]",
               static_cast<int>(*pulMaxRetryCount), static_cast<int>(*pulRemainRetryCount),
               static_cast<int>(*pbDefaultPin));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN,
                     ULONG* pulRetryCount) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, kTagApp);
    SKF_CHECK_ARG(szPIN);
    SKF_CHECK_ARG(pulRetryCount);
    SKF_MODLOG_START();
    // Scanning at most kPinMaxLen + 1 bytes is enough to tell a PIN that is too long without
    // reading the rest of it. The range check comes before DF_VerifyPIN, so a PIN of the wrong
    // length is never sent to the token.
    const std::size_t len = strnlen(szPIN, kPinMaxLen + 1);
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], ulPINType:[%d], szPIN:[%p][%d]", hApplication,
               static_cast<int>(ulPINType), static_cast<void*>(szPIN), static_cast<int>(len));
    if (len < kPinMinLen || len > kPinMaxLen) return SAR_PIN_LEN_RANGE;
    int checked = 0;
    uint32_t rc = DF_VerifyPIN(app, ulPINType, szPIN, pulRetryCount, &checked);
    if (rc != 0) {
        SKF_MODLOG(LOG_ERROR, "DF_VerifyPIN ERR[%#x], pin len %d, RetryCount %d", rc,
                   static_cast<int>(len), static_cast<int>(*pulRetryCount));
        // Only a refusal of the PIN is reported as one; a token that is gone or
        // does not answer is reported as what it is.
        if (!IsPinRefusal(rc)) return rc;
        // A refusal that leaves no retries is reported as a locked PIN, and any other refusal as
        // an incorrect one.
        return *pulRetryCount == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    }
    // In multi-application mode, a PIN that DF_VerifyPIN reports as checked also has its secure
    // state set through MultApp_OptSecureState. If that fails, the verification as a whole ends in
    // an error.
    if (app->pCtx->bOneApp == 0 && checked != 0) {
        rc = MultApp_OptSecureState(app, 1);
        if (rc != 0) return SKF_FAILED_AS("Set Secure State ERR", rc, SAR_FAIL);
    }
    SKF_MODLOG(LOG_DEBUG, "RetryCount:[%d]", static_cast<int>(*pulRetryCount));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN,
                      ULONG* pulRetryCount) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, kTagApp);
    SKF_CHECK_ARG(szAdminPIN);
    SKF_CHECK_ARG(szNewUserPIN);
    SKF_CHECK_ARG(pulRetryCount);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], szAdminPIN:[%p][%d], szNewUserPIN:[%p][%d]",
               hApplication, static_cast<void*>(szAdminPIN), Len(szAdminPIN),
               static_cast<void*>(szNewUserPIN), Len(szNewUserPIN));
    uint32_t rc = DF_UnblockPIN(app, szAdminPIN, szNewUserPIN, pulRetryCount);
    if (rc != 0) return SKF_FAILED("DF_UnblockPIN ERR", rc);
    SKF_MODLOG(LOG_DEBUG, "*pulRetryCount:[%d]", static_cast<int>(*pulRetryCount));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ClearSecureState(HAPPLICATION hApplication) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, kTagApp);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p]", hApplication);
    uint32_t rc = DF_ClearSecureState(app);
    if (rc != 0) return SKF_FAILED("DF_ClearSecureState ERR", rc);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, kTagDev);
    SKF_CHECK_ARG(pbRandom);
    SKF_CHECK_ARG(ulRandomLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hDev[%p], ulRandomLen:[%d]", hDev, static_cast<int>(ulRandomLen));
    // A failed draw returns before the challenge slot is touched, so a challenge drawn earlier
    // stays pending.
    uint32_t rc = DF_GenRandom(dev, pbRandom, ulRandomLen);
    if (rc != 0) return SKF_FAILED("DF_GenRandom ERR", rc);
    // Only a draw of exactly 8 bytes becomes the device-authentication challenge. Its bytes are
    // kept, the next 8 bytes of the slot are zeroed, and any pending challenge is replaced. Draws
    // of other lengths leave a pending challenge as it is.
    if (ulRandomLen == 8) {
        std::memcpy(dev->abAuthRandom, pbRandom, 8);
        std::memset(dev->abAuthRandom + 8, 0, 8);
        dev->bAuthChallenge = 1;
    }
    SKF_MODLOG_END();
    return SAR_OK;
}
