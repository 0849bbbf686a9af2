// Control functions of the stand-in SKF library that the provider's tests
// load in place of the real one: a software token model with the SKF
// exports the provider binds. Tests reach these through dlsym on the same
// handle the binding holds (FakeSkfControl in the tests).
#pragma once

#include "skf_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FAKE_EXPORT __attribute__((visibility("default")))

FAKE_EXPORT void FakeSkf_Reset(void);
// kind 2: DEVINFO.FirmwareVersion.major 1 (a token that signs raw data);
// kind 1: 0.
FAKE_EXPORT int FakeSkf_AddToken(const char* serial, int kind);
// Creates the application when it is missing.
// The user PIN of an application and its tries left (the maximum is 6).
FAKE_EXPORT int FakeSkf_SetPin(const char* serial, const char* app, const char* pin, ULONG tries);
// The SO PIN, retry counts and rights of the last SKF_CreateApplication.
FAKE_EXPORT void FakeSkf_LastCreateApp(char* adminPin, ULONG cap, ULONG* adminTries,
                                       ULONG* userTries, ULONG* rights);
FAKE_EXPORT int FakeSkf_AddContainer(const char* serial, const char* app, const char* cont);
FAKE_EXPORT int FakeSkf_HasContainer(const char* serial, const char* app, const char* cont);
FAKE_EXPORT int FakeSkf_SetCert(const char* serial, const char* app, const char* cont, int sign,
                                const BYTE* der, ULONG len);
// 0 and the certificate, or -1 when the slot holds none.
FAKE_EXPORT int FakeSkf_GetCert(const char* serial, const char* app, const char* cont, int sign,
                                BYTE* der, ULONG* len);
// The container's private key of that slot: an RSAPRIVATEKEYBLOB or an
// ECCPRIVATEKEYBLOB (with *isRsa). 0 or -1.
FAKE_EXPORT int FakeSkf_GetPrivate(const char* serial, const char* app, const char* cont, int sign,
                                   BYTE* blob, ULONG* len, int* isRsa);
// Every later call of that export answers code (0: normal again).
FAKE_EXPORT void FakeSkf_Fail(const char* exportName, ULONG code);
FAKE_EXPORT ULONG FakeSkf_Calls(const char* exportName);
// Every later call of that export waits (sleeping, holding nothing of the
// model's) until the hold is lifted (null). Calls waiting now.
FAKE_EXPORT void FakeSkf_Hold(const char* exportName);
FAKE_EXPORT int FakeSkf_Held(void);
// Session-key and digest handles not yet closed; all handles not yet closed.
FAKE_EXPORT long FakeSkf_OpenKeyHandles(void);
FAKE_EXPORT long FakeSkf_OpenHandles(void);
// Raw-data signing answers this code as if the holder refused (0: sign).
FAKE_EXPORT void FakeSkf_SetButton(ULONG code);
// Display flag and hash selector of the last raw-data signature; the
// algorithm of the last SKF_SetSymmKey; the exponent of the last public
// operation (4 bytes).
FAKE_EXPORT void FakeSkf_LastRaw(ULONG* mode, ULONG* selector);
FAKE_EXPORT ULONG FakeSkf_LastSymmAlg(void);
FAKE_EXPORT void FakeSkf_LastExponent(BYTE out[4]);
// The input block of the last public operation; its length.
FAKE_EXPORT ULONG FakeSkf_LastPublicInput(BYTE* out, ULONG cap);
FAKE_EXPORT void FakeSkf_SetDevAuthKey(const char* serial, const BYTE key[16]);

#ifdef __cplusplus
}
#endif
