// PIN functions of an application in both token modes: the token's own PIN
// commands on a one-application token, the host-checked application PINs
// on a multi-application token, and the PIN cache shared between processes.
//
// PINs never reach a log: lengths only.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "access/devfunc_access.h"
#include "access/multapp.h"
#include "common/crypto/soft_error.h"
#include "common/pin_cache.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "platform/clock.h"

namespace skf {

namespace {

// DEVLOG tags each line with kFileDevFunc; PIN texts are never passed to it, only their lengths
// and return codes.
#define DEVLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

// The application's device context with an open token and the named
// arguments present, else the agent-log line and 0x1000000B.
uint32_t CheckArgs(const char* function, AppCtx* app,
                   std::initializer_list<std::pair<const char*, const void*>> args) {
    if (app == nullptr || app->pCtx == nullptr)
        return NullPointer(function, "pDevCtx", __LINE__, kNullContext, kFileDevFunc);
    if (app->pCtx->pCtx == nullptr)
        return NullPointer(function, "pDevCtx->pCtx", __LINE__, kNullContext, kFileDevFunc);
    // Pointers are checked in a fixed order: the application, its device context, the open token,
    // then each named argument in list order. The first null found is the one named in the log.
    for (const auto& a : args)
        if (a.second == nullptr)
            return NullPointer(function, a.first, __LINE__, kNullContext, kFileDevFunc);
    // The device-library binding is checked only after every pointer passes, so a missing
    // g_FuncList gives SAR_FAIL rather than the null-pointer code.
    if (g_FuncList == nullptr) return SAR_FAIL;
    return 0;
}

// The admin type maps to token PIN id 2, and every other value, including an invalid type, maps to
// 1.
uint8_t TokenPinId(uint32_t pinType) { return pinType == kAdminPin ? 2 : 1; }
uint32_t MultAppType(uint32_t pinType) {
    // The host-side check uses the same split: admin goes to kMultAppAdmin, and anything else goes
    // to kMultAppUser.
    return pinType == kAdminPin ? kMultAppAdmin : kMultAppUser;
}
// bOneApp of the device context picks the mode for every function below. Nonzero means the token
// checks its own PINs; zero means the multi-application layer checks them on the host.
bool OneApp(const AppCtx* app) { return app->pCtx->bOneApp != 0; }

// Logs in with a PIN: the token's login, or the host-side check.
uint32_t LoginWith(AppCtx* app, uint32_t pinType, const char* pin, std::size_t len,
                   uint32_t* pulRetryCount) {
    if (OneApp(app)) {
        const uint8_t id = TokenPinId(pinType);
        // The token login takes the PIN id twice and the raw bytes with no terminator.
        // pulRetryCount is not touched on this path, so callers read retries back through
        // GetRetryTimes themselves.
        return g_FuncList->Login(app->pCtx->pCtx, id, id, reinterpret_cast<const BYTE*>(pin),
                                 static_cast<DWORD>(len));
    }
    return MultApp_Login(app, MultAppType(pinType), pin, len, pulRetryCount);
}

}  // namespace

// Builds the reserved string that DF_VerifyPIN takes as a request to drop the cached PIN rather
// than as a PIN to check. out needs room for kClearCacheMarkerLen bytes plus the NUL written last.
void ClearCacheMarker(char out[kClearCacheMarkerLen + 1]) {
    const char text[] = {'\x1B', '\x7F', 'K', 'v', 'D', 'r', 'o', 'p', 'C', 'a', 'c', 'h', 'e'};
    // The static_assert keeps the byte list and kClearCacheMarkerLen in step, so the memcpy and
    // the terminator position always agree.
    static_assert(sizeof text == kClearCacheMarkerLen);
    std::memcpy(out, text, sizeof text);
    out[kClearCacheMarkerLen] = '\0';
}

// True for codes that mean the PIN itself was refused rather than the call failing. These are the
// two SKF PIN codes, the sixteen codes 0x800063C0 to 0x800063CF (the mask clears only the low four
// bits), and 0x80006983.
bool IsPinRefusal(uint32_t rc) {
    return rc == SAR_PIN_INCORRECT || rc == SAR_PIN_LOCKED || (rc & 0xFFFFFFF0u) == 0x800063C0u ||
           rc == 0x80006983u;
}

uint32_t DF_ChangePIN(AppCtx* app, uint32_t ulPINType, const char* szOldPin, const char* szNewPin,
                      uint32_t* pulRetryCount) {
    if (uint32_t rc = CheckArgs(
            __func__, app,
            {{"szOldPin", szOldPin}, {"szNewPin", szNewPin}, {"pulRetryCount", pulRetryCount}});
        rc != 0)
        return rc;
    // strlen runs only after CheckArgs, so both PIN pointers are known to be non-null here.
    const std::size_t oldLen = std::strlen(szOldPin), newLen = std::strlen(szNewPin);
    DEVLOG(LOG_DEBUG, "old pin len %d, new pin len %d", static_cast<int>(oldLen),
           static_cast<int>(newLen));
    // Both PINs need at least kPinMinLen characters. Only the new one is held to the maximum
    // below, so an over-long old PIN still goes on to the token or host check.
    if (oldLen < kPinMinLen || newLen < kPinMinLen) {
        DEVLOG(LOG_ERROR, "PIN length short than 6");
        return SAR_PIN_LEN_RANGE;
    }
    // A new PIN longer than 16 characters could never be verified again.
    if (newLen > kPinMaxLen) {
        DEVLOG(LOG_ERROR, "new PIN length %d above 16", static_cast<int>(newLen));
        return SAR_PIN_LEN_RANGE;
    }
    // The type is checked after the lengths, so an invalid type given with a short PIN returns
    // SAR_PIN_LEN_RANGE, not SAR_INVALIDPARAMERR.
    if (ulPINType != kAdminPin && ulPINType != kUserPin) {
        DEVLOG(LOG_ERROR, "ulPINType=%u invalid", ulPINType);
        return SAR_INVALIDPARAMERR;
    }
    // On a multi-application token the host layer does the whole change and sets pulRetryCount
    // itself; its code passes through unchanged.
    if (!OneApp(app)) {
        uint32_t rc = MultApp_ModifyPIN(app, MultAppType(ulPINType), szOldPin, oldLen, szNewPin,
                                        newLen, pulRetryCount);
        if (rc != 0) DEVLOG(LOG_ERROR, "MultApp_ModifyPIN err[%#x]", rc);
        return rc;
    }
    const uint8_t id = TokenPinId(ulPINType);
    uint32_t rc =
        g_FuncList->ModifyPIN(app->pCtx->pCtx, id, id, reinterpret_cast<const BYTE*>(szOldPin),
                              static_cast<DWORD>(oldLen), reinterpret_cast<const BYTE*>(szNewPin),
                              static_cast<DWORD>(newLen));
    // On a token failure the retry count is read back so the caller can see the tries left. If
    // that read fails, the caller gets SAR_FAIL and pulRetryCount keeps its old value.
    if (rc == 0) return 0;
    DEVLOG(LOG_ERROR, "ModifyPIN err[%#x]", rc);
    DWORD tries = 0;
    if (uint32_t trc = g_FuncList->GetRetryTimes(app->pCtx->pCtx, id, id, &tries); trc != 0) {
        DEVLOG(LOG_ERROR, "GetRetryTimes err[%#x]", trc);
        return SAR_FAIL;
    }
    *pulRetryCount = tries & 0xFF;
    // Only the low byte of the token's answer is the retry count. Any code with all bits of
    // 0x800063C0 set becomes SAR_PIN_INCORRECT, 0x80006983 becomes SAR_PIN_LOCKED, and every other
    // token code becomes SAR_FAIL.
    if ((rc & 0x800063C0u) == 0x800063C0u) return SAR_PIN_INCORRECT;
    if (rc == 0x80006983u) return SAR_PIN_LOCKED;
    return SAR_FAIL;
}

uint32_t DF_GetPINInfo(AppCtx* app, uint32_t ulPINType, uint32_t* pulMaxRetryCount,
                       uint32_t* pulRemainRetryCount, int32_t* pbDefaultPin) {
    if (uint32_t rc = CheckArgs(__func__, app,
                                {{"pulMaxRetryCount", pulMaxRetryCount},
                                 {"pulRemainRetryCount", pulRemainRetryCount},
                                 {"pbDefaultPin", pbDefaultPin}});
        rc != 0)
        return rc;
    // The host layer answers with three bytes in the order remaining, maximum, default flag. Any
    // type other than kUserPin is read as the admin PIN here.
    if (!OneApp(app)) {
        uint8_t info[3];
        uint32_t rc =
            MultApp_GetPinInfo(app, ulPINType == kUserPin ? kMultAppUser : kMultAppAdmin, info);
        if (rc != 0) {
            DEVLOG(LOG_ERROR, "GetPinInfo err[%#x]", rc);
            return rc;
        }
        *pulRemainRetryCount = info[0];
        *pulMaxRetryCount = info[1];
        *pbDefaultPin = info[2];
        return 0;
    }
    // An unknown type goes to the token as id 0, and its maximum retry count is then left
    // unwritten.
    const uint8_t id = ulPINType == kAdminPin ? 2 : ulPINType == kUserPin ? 1 : 0;
    DWORD answer = 0;
    if (uint32_t rc = g_FuncList->GetRetryTimes(app->pCtx->pCtx, id, id, &answer); rc != 0) {
        DEVLOG(LOG_ERROR, "GetRetryTimes err[%#x]", rc);
        return SAR_FAIL;
    }
    // Token mode reports a fixed maximum of 6. The remaining count is bits 0 to 7 of the answer
    // and the default-PIN flag is bit 24; for example, answer 0x01000005 gives 5 tries left on a
    // still-default PIN.
    if (ulPINType == kAdminPin || ulPINType == kUserPin) *pulMaxRetryCount = 6;
    *pulRemainRetryCount = answer & 0xFF;
    *pbDefaultPin = (answer >> 24) & 1;
    return 0;
}

uint32_t DF_VerifyPIN(AppCtx* app, uint32_t ulPINType, const char* szPIN, uint32_t* pulRetryCount,
                      int* pdidCheck) {
    // pdidCheck is optional, and a local takes the writes when it is null. It is set to 1 only
    // when a login really succeeded.
    int didCheck = 0;
    if (pdidCheck == nullptr) pdidCheck = &didCheck;
    *pdidCheck = 0;
    DEVLOG(LOG_DEBUG, "%s in", __func__);
    if (uint32_t rc =
            CheckArgs(__func__, app, {{"szPIN", szPIN}, {"pulRetryCount", pulRetryCount}});
        rc != 0)
        return rc;
    if (OneApp(app)) DEVLOG(LOG_DEBUG, "one app case start");

    char marker[kClearCacheMarkerLen + 1];
    ClearCacheMarker(marker);
    // The marker is compared before anything else, so sending it clears this application's cached
    // PIN and succeeds with no login and no change to the retry count.
    if (std::strcmp(szPIN, marker) == 0) {
        PinCache_Remove(app);
        return 0;
    }

    const ClientSettings& settings = app->pCtx->Settings;
    // On entry *pulRetryCount also carries flags; with SKF_VERIFY_WITH_CACHED_PIN set, a cached
    // PIN is tried first.
    if ((*pulRetryCount & SKF_VERIFY_WITH_CACHED_PIN) != 0) {
        PinCache_Lookup(app);
        // The cached PIN is used only when the lookup left a nonzero length in the handle and the
        // client settings enable the cache.
        if (app->ulPinLength != 0 && settings.pincache != 0) {
            // Unsigned subtraction keeps the age right across a wrap of the tick counter. For
            // example, a PIN stored at tick 0xFFFFFFFB and checked at tick 5 is 10 ticks old.
            const uint32_t age = kv::plat::TickCount() - app->dwPinTick;
            // With the time limit on, a cached PIN older than timems is dropped, and the PIN from
            // the parameter is checked instead.
            if (settings.timecontroller != 0 && age > static_cast<uint32_t>(settings.timems)) {
                PinCache_Remove(app);
            } else {
                // The cached login writes retries into a copy, so the caller's value is still
                // intact for the parameter login below.
                uint32_t ignored = *pulRetryCount;
                // The length is clamped to the handle's field, so a bad cached length cannot read
                // past szPin.
                const std::size_t len = std::min<std::size_t>(app->ulPinLength, sizeof app->szPin);
                // If the cached login fails, control falls through to the PIN from the parameter,
                // and the cache is left as it is.
                if (LoginWith(app, ulPINType, reinterpret_cast<const char*>(app->szPin), len,
                              &ignored) == 0) {
                    DEVLOG(LOG_DEBUG, "successful login");
                    *pdidCheck = 1;
                    return 0;
                }
            }
        }
    }

    // From here the PIN from the parameter is checked. Any failure removes the cached PIN, so a
    // wrong or changed PIN is not retried from the cache.
    const std::size_t len = std::strlen(szPIN);
    uint32_t rc;
    if (OneApp(app)) {
        DEVLOG(LOG_DEBUG, "%s:%d pin from param", __func__, __LINE__);
        rc = LoginWith(app, ulPINType, szPIN, len, pulRetryCount);
        if (rc != 0) {
            DEVLOG(LOG_ERROR, "Login err[%#x]", rc);
            PinCache_Remove(app);
            // Token mode reads the retries left from the token. If that read fails, its code is
            // returned in place of the login code.
            const uint8_t id = TokenPinId(ulPINType);
            DWORD tries = 0;
            if (uint32_t trc = g_FuncList->GetRetryTimes(app->pCtx->pCtx, id, id, &tries);
                trc != 0) {
                DEVLOG(LOG_ERROR, "GetRetryTimes err[%#x]", trc);
                return trc;
            }
            *pulRetryCount = tries & 0xFF;
            return rc;
        }
    } else {
        DEVLOG(LOG_DEBUG, "pin index %d, pin from param", static_cast<int>(app->ulAppIndex));
        // In multi-application mode MultApp_Login sets pulRetryCount itself.
        rc = LoginWith(app, ulPINType, szPIN, len, pulRetryCount);
        if (rc != 0) {
            DEVLOG(LOG_ERROR, "Login err[%#x]", rc);
            PinCache_Remove(app);
            return rc;
        }
    }
    // Checked and right: held by the handle and cached (whatever pincache
    // says; it governs only the use of a cached PIN). A PIN longer than the
    // handle's field is not held.
    std::memset(app->szPin, 0, sizeof app->szPin);
    // The field was zeroed just above, so a shorter PIN leaves no tail of an earlier, longer one.
    if (len <= sizeof app->szPin) {
        std::memcpy(app->szPin, szPIN, len);
        app->ulPinLength = static_cast<uint32_t>(len);
        PinCache_Store(app);
    } else {
        app->ulPinLength = 0;
    }
    *pdidCheck = 1;
    return 0;
}

uint32_t DF_UnblockPIN(AppCtx* app, const char* szAdminPIN, const char* szNewUserPIN,
                       uint32_t* pulRetryCount) {
    if (uint32_t rc =
            CheckArgs(__func__, app, {{"szAdminPIN", szAdminPIN}, {"szNewUserPIN", szNewUserPIN}});
        rc != 0)
        return rc;
    const std::size_t adminLen = std::strlen(szAdminPIN), newLen = std::strlen(szNewUserPIN);
    if (adminLen < kPinMinLen || adminLen > kPinMaxLen || newLen < kPinMinLen ||
        newLen > kPinMaxLen)
        return SAR_PIN_LEN_RANGE;
    // pulRetryCount is optional here and is left out of CheckArgs; a local takes the count when it
    // is null.
    uint32_t ignored = 0;
    if (pulRetryCount == nullptr) pulRetryCount = &ignored;
    if (!OneApp(app)) {
        // The admin PIN is checked on the host first, and the user PIN is reset only after it
        // passes. A reset failure is reported as SAR_FAIL.
        uint32_t rc = MultApp_Login(app, kMultAppAdmin, szAdminPIN, adminLen, pulRetryCount);
        if (rc != 0) {
            DEVLOG(LOG_ERROR, "Login admin err[%#x]", rc);
            return rc;
        }
        rc = MultApp_ResetPIN(app, szNewUserPIN, newLen);
        if (rc != 0) {
            DEVLOG(LOG_ERROR, "ResetPIN err[%#x]", rc);
            return SAR_FAIL;
        }
        return 0;
    }
    // The token unblock logs in with PIN id 2, the same admin id that TokenPinId gives.
    uint32_t rc =
        g_FuncList->Login(app->pCtx->pCtx, 2, 2, reinterpret_cast<const BYTE*>(szAdminPIN),
                          static_cast<DWORD>(adminLen));
    // This one token code is answered with SAR_FAIL without reading any retry count.
    if (rc == 0x80006981u) {
        DEVLOG(LOG_ERROR, "not exist so pin (6981)");
        return SAR_FAIL;
    }
    // Any other login failure also yields SAR_FAIL. The admin retries left are written only if
    // they could be read.
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "Login err[%#x]", rc);
        DWORD tries = 0;
        if (uint32_t trc = g_FuncList->GetRetryTimes(app->pCtx->pCtx, 2, 2, &tries); trc != 0)
            DEVLOG(LOG_ERROR, "GetRetryTimes err[%#x]", trc);
        else
            *pulRetryCount = tries & 0xFF;
        return SAR_FAIL;
    }
    // The new PIN travels under secure messaging, never in the clear.
    uint8_t apdu[5 + kPinMaxLen] = {0xB4, 0x22, 0x00, 0x01, static_cast<uint8_t>(newLen)};
    // The 5-byte header ends with the PIN length, and the length check above keeps the PIN within
    // the buffer. For example, an 8-character PIN sends 13 bytes.
    std::memcpy(apdu + 5, szNewUserPIN, newLen);
    uint8_t answer[16];
    uint32_t n = sizeof answer;
    rc = DF_SendApdu(app->pCtx, apdu, static_cast<uint32_t>(5 + newLen), answer, &n);
    // The command buffer holds the new PIN, so it is wiped whether the send succeeded or failed.
    soft_wipe(apdu, sizeof apdu);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "SendAPDUCmd err[%#x]", rc);
        return SAR_FAIL;
    }
    return 0;
}

uint32_t DF_ClearSecureState(AppCtx* app) {
    if (uint32_t rc = CheckArgs(__func__, app, {}); rc != 0) return rc;
    if (OneApp(app)) {
        // Token mode sends a fixed four-byte command with no data, and any transport error becomes
        // SAR_FAIL.
        const uint8_t apdu[4] = {0xB0, 0x99, 0x00, 0x00};
        uint8_t answer[16];
        uint32_t n = sizeof answer;
        uint32_t rc = DF_SendApdu(app->pCtx, apdu, sizeof apdu, answer, &n);
        if (rc != 0) {
            DEVLOG(LOG_ERROR, "SendAPDUCmd err[%#x]", rc);
            return SAR_FAIL;
        }
        return 0;
    }
    // Multi-application mode refuses when the handle already shows no secure state, so a second
    // clear reports SAR_USER_NOT_LOGGED_IN.
    if (app->bSecureState == 0) {
        DEVLOG(LOG_ERROR, "App Secure State Already Cleared err[%#x]...", SAR_USER_NOT_LOGGED_IN);
        return SAR_USER_NOT_LOGGED_IN;
    }
    // State 0 is written to this application's record in the block and, on success, to bVerified
    // and bSecureState of the handle.
    uint32_t rc = MultApp_OptSecureState(app, 0);
    if (rc != 0) {
        DEVLOG(LOG_ERROR, "Clear Secure State ERR[%#x]", rc);
        return SAR_FAIL;
    }
    return 0;
}

}  // namespace skf
