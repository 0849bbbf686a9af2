// The device functions of the access-control family: device authentication
// and the random challenge, the PIN functions of an application, and the
// applications of a token in either mode.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access/access_api.h"
#include "core/device.h"

namespace skf {

// SKF PIN types.
inline constexpr uint32_t kAdminPin = 0;
inline constexpr uint32_t kUserPin = 1;
inline constexpr std::size_t kPinMinLen = 6;
inline constexpr std::size_t kPinMaxLen = 16;
inline constexpr std::size_t kAppNameMax = 32;
// The label a one-application wipe leaves.
inline constexpr const char* kFactoryLabel = "Kalvio UKey";
// Most random bytes asked of the device library at once.
inline constexpr uint32_t kRandomPiece = 512;

// ---- device authentication and random ----
uint32_t DF_DevAuth(DevCtx* dev, const uint8_t* pbAuthData, uint32_t ulLen);
uint32_t DF_ChangeDevAuthKey(DevCtx* dev, const uint8_t* pbKeyValue, uint32_t ulKeyLen);
uint32_t DF_GenRandom(DevCtx* dev, uint8_t* pbRandom, uint32_t ulRandomLen);

// ---- PINs ----
uint32_t DF_ChangePIN(AppCtx* app, uint32_t ulPINType, const char* szOldPin, const char* szNewPin,
                      uint32_t* pulRetryCount);
uint32_t DF_GetPINInfo(AppCtx* app, uint32_t ulPINType, uint32_t* pulMaxRetryCount,
                       uint32_t* pulRemainRetryCount, int32_t* pbDefaultPin);
// *pdidCheck (may be null) is set to 1 when a PIN was checked (by the token
// or against the application's record) and found right, 0 when the call only
// dropped the cached PIN or failed.
uint32_t DF_VerifyPIN(AppCtx* app, uint32_t ulPINType, const char* szPIN, uint32_t* pulRetryCount,
                      int* pdidCheck = nullptr);
uint32_t DF_UnblockPIN(AppCtx* app, const char* szAdminPIN, const char* szNewUserPIN,
                       uint32_t* pulRetryCount);
uint32_t DF_ClearSecureState(AppCtx* app);

// The clear-cache marker: a PIN text equal to it asks DF_VerifyPIN to drop
// the application's cached PIN (13 bytes, the first two not printable).
inline constexpr std::size_t kClearCacheMarkerLen = 13;
void ClearCacheMarker(char out[kClearCacheMarkerLen + 1]);

// True for a device-layer result that is the token's (or the application
// record's) refusal of a PIN: wrong PIN or PIN blocked.
bool IsPinRefusal(uint32_t rc);

// ---- applications ----
uint32_t DF_CreateApplication(DevCtx* dev, const char* szAppName, const char* szAdminPin,
                              uint32_t dwAdminPinRetryCount, const char* szUserPin,
                              uint32_t dwUserPinRetryCount, AppCtx** ppAppCtx);
uint32_t DF_EnumApplication(DevCtx* dev, char* szAppNameList, uint32_t* pulSize);
uint32_t DF_DeleteApplication(DevCtx* dev, const char* szAppName);
uint32_t DF_OpenApplication(DevCtx* dev, const char* szAppName, AppCtx** ppAppCtx);
uint32_t DF_CloseApplication(AppCtx* app);

}  // namespace skf
