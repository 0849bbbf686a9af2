// The device context behind a DEVHANDLE and the device functions of the
// device layer: opening a token with the check of its multi-application
// area, label, serial number, the token's cross-process lock and raw
// commands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/client_settings.h"
#include "skf_api.h"

struct UkTokenContext;

namespace skf {

inline constexpr std::size_t kDevPathSize = 260;
inline constexpr std::size_t kSerialRoom = 64;  // zero-filled buffers for DF_GetDevSN
inline constexpr std::size_t kSerialMax = 63;
inline constexpr std::size_t kLabelRoom = 64;
inline constexpr std::size_t kLabelMax = 32;
inline constexpr uint32_t kNullContext = 0x1000000B;

// The name of the single application of a one-application token.
inline constexpr const char* kOneAppName = "REVA-Zuzivezudiz";

}  // namespace skf

// The record behind a DEVHANDLE (zero-filled when made).
struct DevCtx {
    char szDevPath
        [skf::kDevPathSize];   // device path (lower case once opened); names the DeviceMutex
    UkTokenContext* pCtx;      // the open token, or null
    uint32_t bDevAuth;         // 1 after a device authentication through this handle
    uint8_t abAuthRandom[16];  // challenge: last 8 random bytes, then 8 zero bytes
    uint32_t bAuthChallenge;   // 1 while abAuthRandom holds a challenge not yet answered
    uint32_t bLocked;          // 1 while SKF_LockDev holds the token's lock through this handle
    uint32_t ulLockCount;      // SKF_LockDev levels held through this handle
    uint64_t lockOwner;        // the thread that holds them (0: none)
    uint32_t bOneApp;          // 1 one-application mode, 0 multi-application mode
    ClientSettings Settings;   // client settings read when the handle was made
    uint32_t Tag;              // skf::kTagDev while the handle is valid
};

namespace skf {

// Opens the token at szDevPath into dev (szDevPath, pCtx, bOneApp). A failure
// after the token was opened closes it again (pCtx null). Results: 0, the
// device library's code, 0x0A000001 for an area of another format, or
// kNullContext for a null dev.
uint32_t DF_OpenDev(const char* szDevPath, DevCtx* dev);
// Closes the token of dev (when open) and clears pCtx; the device library's result.
uint32_t DF_CloseDev(DevCtx* dev);
// The same without waiting for the token's DeviceMutex, for a record that no
// call holds any more (ReleaseRecord): none of this library's exchanges is
// under way on the token, and whoever holds the mutex (another process, or a
// thread of the host between its calls) keeps it. Levels the handle's
// SKF_LockDev gave a thread stay that thread's.
uint32_t DF_CloseDevNoWait(DevCtx* dev);
// Frees dev (the token closed before): a record never entered in the table
// of live handles, or one whose entry has left it. Null is ignored.
void FreeDevCtx(DevCtx* dev);
// Writes the label; more than 32 characters: SAR_NAMELENERR before any token access.
uint32_t DF_SetDevLabel(DevCtx* dev, const char* szLabel);
// Reads the label into szLabel (64 bytes, zero-filled by the caller).
uint32_t DF_GetDevLabel(DevCtx* dev, char* szLabel);
// Reads the serial number (at most 63 bytes, no terminator added) into a
// zero-filled buffer of kSerialRoom bytes.
uint32_t DF_GetDevSN(DevCtx* dev, char* szSN);
// Takes the token's DeviceMutex within ulTimeOut ms (kInfiniteWait allowed).
uint32_t DF_WaitMutex(DevCtx* dev, uint32_t ulTimeOut);
// For a caller that found the token's DeviceMutex abandoned and holds it:
// the device library settles what a write cut by the holder's death left
// (failures are logged; the device library tries again later).
void DF_SettleAbandoned(DevCtx* dev);
// Releases one level of the token's DeviceMutex held by the calling thread.
uint32_t DF_ReleaseMutex(DevCtx* dev);
// Sends one raw command (4..1024 bytes, else SAR_INDATALENERR) and returns
// the answer's data: *pulDataLen in: room of pbData; out: the answer length.
// A room too small gives SAR_BUFFER_TOO_SMALL with the length needed and
// leaves pbData untouched. A refused status word comes back as 0x8000xxxx.
// Null dev, token, pbCommand, pbData or pulDataLen: kNullContext.
uint32_t DF_Transmit(DevCtx* dev, const uint8_t* pbCommand, uint32_t ulCommandLen, uint8_t* pbData,
                     uint32_t* pulDataLen);

// Sends one APDU through the device library and gives the answer's data
// (without its two length bytes and its status word). For the families'
// own token commands. *pulDataLen in: room; out: the data length.
uint32_t DF_SendApdu(DevCtx* dev, const uint8_t* apdu, uint32_t apduLen, uint8_t* data,
                     uint32_t* pulDataLen);

// The DeviceMutex of the token at devPath, in slices of sliceMs until it is
// taken or stop() says to give up: 0 taken (release with
// ReleaseDeviceMutexByPath), 1 given up, 2 no such mutex (nobody ever
// opened the token, so nobody holds it). *abandoned: taken abandoned, to be
// settled (DF_SettleAbandoned) before records are read under this hold.
int WaitDeviceMutexByPath(const char* devPath, uint32_t sliceMs, bool (*stop)(), bool* abandoned);
void ReleaseDeviceMutexByPath(const char* devPath);

// Whether the token at devPath is still listed by the device library (true
// when the listing itself fails, or cannot be trusted because no descriptor
// is free: only a token known gone counts as gone).
bool TokenListed(const char* devPath);

// A failed call on a handle whose token has been pulled out answers
// SAR_DEVICE_REMOVED: the code rc, or SAR_DEVICE_REMOVED when rc is a
// failure a missing token can cause and the token of the handle's device is
// no longer listed. Codes that describe the caller's arguments or PIN are
// kept.
ULONG RemovedOr(ULONG rc, const void* handle);

// Closes the DeviceMutex objects this library opened (at stop).
void CloseDeviceMutexes();
// In a child made by fork (its fork handler): the child opens the DeviceMutex
// objects anew; the parent's are left as they were.
void ForgetDeviceMutexesInChild();

// The calling thread's identity for lock ownership.
uint64_t CurrentThreadId();

// Lists the device paths of the present tokens, at most room of them (the
// device library's result; more tokens than room fail).
uint32_t EnumTokenPaths(char (*paths)[kDevPathSize], uint32_t room, uint32_t* count);

}  // namespace skf
