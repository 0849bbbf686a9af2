// The binding of the token device library (libTovren_Kalvio_LIB.so): loaded
// by file name from the SKF library's own folder first when the SKF library
// starts, its function table kept in g_FuncList until the library stops.
//
// While the device library is not bound g_FuncList is null and every
// operation that needs it fails with SAR_FAIL instead of calling through it.
#pragma once

#include <cstdint>

#include "KV_HD_Ulvar7/face/api.h"

struct DevCtx;

namespace skf {

inline constexpr const char* kDeviceLibFile = "libTovren_Kalvio_LIB.so";

// Loader results (neither SAR nor device-library codes).
inline constexpr uint32_t kLoadNoFunctionList = 0x01000002;
inline constexpr uint32_t kLoadNoLibrary = 0x01000003;
inline constexpr uint32_t kLoadNoTable = 0x01000004;

// Record-file access of file 05 09 (offset and length in bytes): every read
// and write of the multi-application area goes through these two, which
// the binding installs (the access family supplies them).
using SelectReadFileFn = uint32_t (*)(DevCtx* dev, uint8_t flag, const uint8_t* fileId,
                                      uint32_t offset, uint8_t* buffer, uint32_t* pulLen);
using SelectWriteFileFn = uint32_t (*)(DevCtx* dev, uint8_t flag, const uint8_t* fileId,
                                       uint32_t offset, const uint8_t* data, uint32_t length);

// The device path of the device library: the full path beside this library
// when the file is there, else the bare file name.
const char* DeviceLibPath();
void ComputeDeviceLibPath(const void* addressInModule);

// Loads the device library, binds its table and starts its environment
// (InitEnv with no relay name). 0, a loader code, or InitEnv's code (the
// table is then bound all the same).
uint32_t LoadDeviceLibrary();
// FinalEnv (when bound) and release of the device library (left loaded at
// the process's end, see kv::plat::ReleaseBoundLibrary). Always 0.
uint32_t UnloadDeviceLibrary();

// Device-library result to SAR code.
uint32_t StatusToSar(uint32_t status);
// The SAR code of a failed token write or read: SAR_NO_ROOM when the token is
// out of room (or cannot keep the change), else `otherwise`. No code of the
// device library reaches an SKF caller through it.
uint32_t DeviceError(uint32_t status, uint32_t otherwise);
// Whether a result is a GM/T 0016 code (SAR_OK included).
inline bool IsSar(uint32_t status) { return status == 0 || (status & 0xFFFFFF00u) == 0x0A000000u; }

}  // namespace skf

// The device library's table, or null while it is not bound.
extern UkFunctionList* g_FuncList;
extern skf::SelectReadFileFn g_SelectReadFile;
extern skf::SelectWriteFileFn g_SelectWriteFile;
// The device library's settling after an abandoned DeviceMutex (bound by
// name beside the table), or null while it is not bound or an older device
// library lacks it.
extern UkFn_SettleAbandoned g_SettleAbandoned;
// The device library's close of a token without its DeviceMutex (bound by
// name beside the table), or null while it is not bound or an older device
// library lacks it.
extern UkFn_CloseTokenNoWait g_CloseTokenNoWait;
