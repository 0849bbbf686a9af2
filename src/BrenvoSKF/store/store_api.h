// The store family: containers, certificates and files of an application.
#pragma once

#include <cstdint>

#include "access/access_api.h"
#include "core/device.h"
#include "skf_api.h"

// The record behind an HCONTAINER.
struct ConCtx {
    DevCtx* pDevCtx;       // the application's device handle
    void* pContCtx;        // own heap copy of the 273-byte container record; owned
    AppCtx* pAppCtx;       // the application it was opened through
    uint32_t bImportSign;  // one-shot: next key-pair import goes to the signature pair
    // The size byte of the key that wraps that import, generated with the
    // switch on into the signature pair's files while no record counts it
    // (keys/key_pairs.cpp); 0 when none. Cleared with the switch.
    uint32_t wrapKeyLen;
    uint32_t Tag;  // skf::kTagCon while the handle is valid
};

// Implementations behind the dispatch table.
ULONG iSKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                      ULONG ulReadRights, ULONG ulWriteRights);
ULONG iSKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName);
ULONG iSKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize);
ULONG iSKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo);
ULONG iSKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                    BYTE* pbOutData, ULONG* pulOutLen);
ULONG iSKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                     ULONG ulSize);
ULONG iSKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                           HCONTAINER* phContainer);
ULONG iSKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName);
ULONG iSKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer);
ULONG iSKF_CloseContainer(HCONTAINER hContainer);
ULONG iSKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize);
ULONG iSKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType);
ULONG iSKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen);
ULONG iSKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                             ULONG* pulCertLen);
