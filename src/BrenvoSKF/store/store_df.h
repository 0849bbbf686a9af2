// The device layer of the store family: containers (with their record copy
// in the container handle), certificates and files kept as token data
// objects. Results are SAR codes, or a device-library code where a function
// says so. The validation functions have checked handles and pointers.
#pragma once

#include <cstdint>

#include "KV_HD_Ulvar7/face/api.h"
#include "store/store_api.h"

namespace skf {

// Container names: the token keeps at most 124 characters of a name (its
// record's name field), so a longer one is refused at creation and at a
// rename (SAR_NAMELENERR) rather than kept cut, where its own name would
// reach it no more.
inline constexpr std::size_t kMaxContainerName = 124;
// Room for container records of one enumeration.
inline constexpr DWORD kContainerRoom = 16;
// File labels: 1..32 characters; sizes up to 0x1F000 bytes.
inline constexpr std::size_t kMaxFileName = 32;
inline constexpr ULONG kMaxFileSize = 0x1F000;
inline constexpr DWORD kDataObjRoom = 8;
inline constexpr DWORD kReadArea = 0x20000;
// The file the PKCS #11 side keeps its attributes in: no PIN needed.
inline constexpr const char* kP11AttrFile = "P11_Attr_V1";

// The token handle behind an application, or null (with the agent-log line
// naming the missing pointer when function is given).
UkTokenContext* AppToken(const AppCtx* app);
// True in multi-application mode without a PIN verified through app.
bool NeedsPin(const AppCtx* app);

uint32_t DF_CreateContainer(AppCtx* app, const char* szContainerName, ConCtx** ppConCtx);
uint32_t DF_DeleteContainer(AppCtx* app, const char* szContainerName);
uint32_t DF_OpenContainer(AppCtx* app, const char* szContainerName, ConCtx** ppConCtx);
uint32_t DF_CloseContainer(ConCtx* con);
uint32_t DF_EnumContainer(AppCtx* app, char* szNameList, ULONG* pulSize);

uint32_t DF_ImportCert(ConCtx* con, BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen);
uint32_t DF_ExportCert(ConCtx* con, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen);

uint32_t DF_CreateFile(AppCtx* app, const char* szFileName, ULONG ulFileSize);
uint32_t DF_DeleteFile(AppCtx* app, const char* szFileName);
uint32_t DF_GetFileInfo(AppCtx* app, const char* szFileName, FILEATTRIBUTE* pFileInfo);
uint32_t DF_EnumFiles(AppCtx* app, char* szFileList, ULONG* pulSize);
uint32_t DF_WriteFile(AppCtx* app, const char* szFileName, ULONG ulOffset, const BYTE* pbData,
                      ULONG ulSize);
uint32_t DF_ReadFile(AppCtx* app, const char* szFileName, ULONG ulOffset, ULONG ulSize,
                     BYTE* pbOutData, ULONG* pulOutLen);

// The handle's record copy.
inline UkContainerRecord* ConRecord(const ConCtx* con) {
    return static_cast<UkContainerRecord*>(con->pContCtx);
}

}  // namespace skf
