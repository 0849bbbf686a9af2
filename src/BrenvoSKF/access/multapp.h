// The multi-application layer: the host-side application records of a token
// with one set of token PINs (the application block of file 05 09), its
// record-file access with the handling of the shared area, the ownership of
// containers and files, and the host-checked application PINs.
//
// Every read-change-write of the block holds the token's DeviceMutex from
// the read to the last write (BlockLock), so no change of another thread or
// process is lost in between; the mutex is recursive, so the single
// accesses inside take it again.
#pragma once

#include <cstddef>
#include <cstdint>

#include "access/access_api.h"
#include "KV_HD_Ulvar7/face/api.h"
#include "access/multapp_layout.h"
#include "access/pin_key.h"
#include "core/device.h"

namespace skf {

// Length of the context's application name (32 when the field has no NUL).
std::size_t AppNameLength(const AppCtx* app);

// ---- record-file access of file 05 09 (conflictSelectReadFile and
// conflictSelectWriteFile of access_api.h, installed as g_SelectReadFile and
// g_SelectWriteFile by the device-library binding, run over these) ----

// Select and read/write under the DeviceMutex (taken without time-out for
// the access and released again). Device-library codes pass through;
// 0x0A000001 when the mutex cannot be taken.
uint32_t ukSelectReadFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                          uint8_t* buffer, uint32_t* pulLen);
uint32_t ukSelectWriteFile(DevCtx* dev, uint8_t flag, const uint8_t* fileId, uint32_t offset,
                           const uint8_t* data, uint32_t length);
// The shared area's bookkeeping around a read (mode 5) or before a write
// (mode 6) of [offset, offset + count) held in buffer.
inline constexpr int kConflictAfterRead = 5;
inline constexpr int kConflictBeforeWrite = 6;
uint32_t ukDealConflict(DevCtx* dev, uint32_t offset, uint8_t* buffer, uint32_t count, int mode);

// Holds the token's DeviceMutex for the life of the object.
class BlockLock {
public:
    explicit BlockLock(DevCtx* dev);
    ~BlockLock();
    BlockLock(const BlockLock&) = delete;
    BlockLock& operator=(const BlockLock&) = delete;
    // 0, or 0x0A000001 when the mutex could not be taken.
    uint32_t status() const { return status_; }

private:
    DevCtx* dev_;
    uint32_t status_;
};

// The whole block through g_SelectReadFile; a piece of it through
// g_SelectWriteFile (offset and length in file 05 09).
uint32_t ReadBlock(DevCtx* dev, MultAppBlock* block);
uint32_t WriteBlockPiece(DevCtx* dev, const MultAppBlock& block, uint32_t fileOffset,
                         uint32_t length);

// ---- ownership and state ----

// Container ownership; op 1 take, 2 release, 3 check, 4 list into abObjList.
inline constexpr int kOptTake = 1;
inline constexpr int kOptRelease = 2;
inline constexpr int kOptCheck = 3;
inline constexpr int kOptList = 4;
inline constexpr int kOptRename = 7;
uint32_t MultApp_OptContainer(AppCtx* app, const UkContainerRecord* record, int op);
// File ownership, the record laid out as a data-object descriptor whose
// label is the file name; op 1 add, 2 remove, 3 check, 4 list, 7 rename (to
// the name the caller placed at the descriptor's object-id field).
uint32_t MultApp_OptFile(AppCtx* app, const UkDataObjDescriptor* record, int op);
// Stores state (0 or 1) as the record's secure state and in the context.
uint32_t MultApp_OptSecureState(AppCtx* app, uint8_t state);
// Rebuilds record k of the image as a new application and sets its present
// flag: name (null: the default application), PINs (null or empty: the
// factory PINs of the suite settings), retry counts (0: 6). Fails when the
// token's PIN key cannot be derived.
uint32_t FillAppRecord(DevCtx* dev, MultAppBlock* block, std::size_t k, const char* name,
                       std::size_t nameLen, const char* userPin, std::size_t userLen,
                       uint8_t userRetries, const char* adminPin, std::size_t adminLen,
                       uint8_t adminRetries);
// (MultApp_UpdateBelongTo, the reconciliation at open, is declared in
// access_api.h; it reads the block again under the lock.)

// ---- host-checked PINs ----

// The token's PIN key, derived from its device identifier; null dev: the
// fallback key of the suite settings. A token whose identifier cannot be
// read gives 0x0A000001 (and no key).
uint32_t iGenPinKey(DevCtx* dev, uint8_t key[kPinKeySize]);
// The verifier of a PIN (any length) under the token's PIN key.
uint32_t PinVerifier(DevCtx* dev, const char* pin, std::size_t len, uint8_t out[kVerifierSize]);
// SM4-ECB encryption / decryption of whole 16-byte blocks under the PIN key.
uint32_t PinKeyEncrypt(DevCtx* dev, const uint8_t* data, std::size_t len, uint8_t* out);
uint32_t PinKeyDecrypt(DevCtx* dev, const uint8_t* data, std::size_t len, uint8_t* out);
// Multi-application PIN types.
inline constexpr uint32_t kMultAppUser = 1;
inline constexpr uint32_t kMultAppAdmin = 2;
uint32_t MultApp_Login(AppCtx* app, uint32_t pinType, const char* pin, std::size_t len,
                       uint32_t* pulRetryCount);
// Retries left, maximum retries, still-default flag.
uint32_t MultApp_GetPinInfo(AppCtx* app, uint32_t pinType, uint8_t out[3]);
uint32_t MultApp_ModifyPIN(AppCtx* app, uint32_t pinType, const char* oldPin, std::size_t oldLen,
                           const char* newPin, std::size_t newLen, uint32_t* pulRetryCount);
uint32_t MultApp_ResetPIN(AppCtx* app, const char* newPin, std::size_t len);

}  // namespace skf
