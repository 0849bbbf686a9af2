// The validation functions of the file, container and certificate exports:
// handle, required arguments, the argument line, the device-layer call and
// its result, unchanged.
#include <cstring>
#include <mutex>

#include "core/frame.h"
#include "core/locks.h"
#include "store/store_df.h"

namespace {

// A failure of the device layer at level 1, returned unchanged.
}  // namespace

ULONG iSKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize,
                      ULONG ulReadRights, ULONG ulWriteRights) {
    // SKF_USE_HANDLE checks hApplication against kTagApp and yields app, so the device layer below
    // only ever sees handles of the right kind, as store_df.h expects.
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(szFileName);
    SKF_MODLOG_START();
    SKF_MODLOG(
        LOG_DEBUG,
        "hApplication:[%#x], FileName:[%s], FileSize:[%d],                        ReadRights[%#x], "
        "WriteRights[%#x]",
        static_cast<unsigned>(reinterpret_cast<uintptr_t>(hApplication)), szFileName, ulFileSize,
        ulReadRights, ulWriteRights);
    // ulReadRights and ulWriteRights only reach the log; DF_CreateFile gets the name and the size
    // alone.
    ULONG rv;
    {
        // FileOpLock is a recursive mutex shared by create, delete, read and write in this file;
        // the braces release it before the failure path and the end log, so no logging happens
        // under it.
        std::lock_guard<std::recursive_mutex> lock(skf::FileOpLock());
        rv = skf::DF_CreateFile(app, szFileName, ulFileSize);
    }
    // A device failure comes back through SKF_FAILED with its code, and SKF_MODLOG_END is skipped
    // on that path.
    if (rv != SAR_OK) return SKF_FAILED("DF_CreateFile ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(szFileName);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], FileName:[%s]", hApplication, szFileName);
    ULONG rv;
    {
        // Deletion takes the same lock as create, read and write, so it cannot interleave with
        // them on another thread.
        std::lock_guard<std::recursive_mutex> lock(skf::FileOpLock());
        rv = skf::DF_DeleteFile(app, szFileName);
    }
    if (rv != SAR_OK) return SKF_FAILED("DF_DeleteFile ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(pulSize);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], pulSize:[%d]", hApplication, *pulSize);
    // Enumeration and GetFileInfo run without FileOpLock, unlike the calls that create, delete,
    // read or write files.
    ULONG rv = skf::DF_EnumFiles(app, szFileList, pulSize);
    if (rv != SAR_OK) return SKF_FAILED("DF_EnumFiles ERR", rv);
    SKF_MODLOG(LOG_DEBUG, "szFileList[%d]:", *pulSize);
    // szFileList may be null; then only the length DF_EnumFiles stored in *pulSize is logged, and
    // the list bytes are dumped only when a buffer was given.
    if (szFileList != nullptr) modlog_PrintHex(LOG_DEBUG, szFileList, *pulSize);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(szFileName);
    SKF_CHECK_ARG(pFileInfo);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], szFileName:[%s]", hApplication, szFileName);
    // Both pointers are checked non-null above, so DF_GetFileInfo can fill pFileInfo directly.
    ULONG rv = skf::DF_GetFileInfo(app, szFileName, pFileInfo);
    if (rv != SAR_OK) return SKF_FAILED("DF_GetFileInfo ERR", rv);
    // The whole FILEATTRIBUTE structure is dumped in hex, only after a successful call.
    SKF_MODLOG_HEX("pFileInfo", pFileInfo, sizeof(*pFileInfo));
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize,
                    BYTE* pbOutData, ULONG* pulOutLen) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(szFileName);
    // Only the name and pulOutLen are required; pbOutData is passed to DF_ReadFile as given, and
    // *pulOutLen is read for the log before the call and holds the result length after it.
    SKF_CHECK_ARG(pulOutLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG,
               "hApplication:[%p], szFileName[%s], ulOffset[%d], ulSize[%d], pulOutLen[%d]",
               hApplication, szFileName, ulOffset, ulSize, *pulOutLen);
    ULONG rv;
    {
        std::lock_guard<std::recursive_mutex> lock(skf::FileOpLock());
        // The read runs under FileOpLock, so it cannot overlap a write or delete issued through
        // these exports.
        rv = skf::DF_ReadFile(app, szFileName, ulOffset, ulSize, pbOutData, pulOutLen);
    }
    if (rv != SAR_OK) return SKF_FAILED("DF_GetFileInfo ERR", rv);
    // File contents never reach the log: the length only.
    SKF_MODLOG(LOG_DEBUG, "pbOutData[%d]:", *pulOutLen);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData,
                     ULONG ulSize) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(szFileName);
    SKF_CHECK_ARG(pbData);
    // The length goes through the same required-argument check as the two pointers.
    SKF_CHECK_ARG(ulSize);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], szFileName[%s], ulOffset[%d]", hApplication,
               szFileName, ulOffset);
    // Only the length of the data is logged, never its bytes.
    SKF_MODLOG(LOG_DEBUG, "pbData[%d]:", ulSize);
    ULONG rv;
    {
        std::lock_guard<std::recursive_mutex> lock(skf::FileOpLock());
        rv = skf::DF_WriteFile(app, szFileName, ulOffset, pbData, ulSize);
    }
    if (rv != SAR_OK) return SKF_FAILED("DF_GetFileInfo ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}

namespace {

// Enters a new container record as a live handle under its application.
ULONG HandOut(AppCtx* app, ConCtx* con, HCONTAINER* phContainer) {
    // When registration fails, the container is closed again through DF_CloseContainer, so no
    // unregistered record stays open; *phContainer stays untouched and the registration code is
    // returned.
    if (ULONG rv = skf::RegisterHandle(con, skf::kTagCon, app); rv != SAR_OK) {
        skf::DF_CloseContainer(con);
        return rv;
    }
    *phContainer = con;
    return SAR_OK;
}

}  // namespace

ULONG iSKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                           HCONTAINER* phContainer) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(szContainerName);
    SKF_CHECK_ARG(phContainer);
    // The null check runs first, so indexing is valid; an empty name is refused before
    // SKF_MODLOG_START, so this path logs only the error line.
    if (szContainerName[0] == '\0') {
        SKF_MODLOG(LOG_ERROR, "containername len is 0");
        return SAR_INVALIDPARAMERR;
    }
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], szContainerName:[%s]", hApplication, szContainerName);
    ConCtx* con = nullptr;
    ULONG rv = skf::DF_CreateContainer(app, szContainerName, &con);
    // HandOut runs only after the device layer created the container; a failure of either step
    // reaches the same SKF_FAILED line with its own code.
    if (rv == SAR_OK) rv = HandOut(app, con, phContainer);
    if (rv != SAR_OK) return SKF_FAILED("DF_CreateContainer ERR", rv);
    SKF_MODLOG(LOG_DEBUG, "phContainer:[%p]", *phContainer);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(szContainerName);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], szContainerName:[%s]", hApplication, szContainerName);
    ULONG rv = skf::DF_DeleteContainer(app, szContainerName);
    if (rv != SAR_OK) return SKF_FAILED("DF_DeleteContainer ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName,
                         HCONTAINER* phContainer) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(szContainerName);
    SKF_CHECK_ARG(phContainer);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], szContainerName:[%s]", hApplication, szContainerName);
    ConCtx* con = nullptr;
    ULONG rv = skf::DF_OpenContainer(app, szContainerName, &con);
    // The rename form answers without a handle.
    if (rv == SAR_OK && con != nullptr) rv = HandOut(app, con, phContainer);
    if (rv != SAR_OK) return SKF_FAILED("DF_OpenContainer ERR", rv);
    // When the open succeeded without a handle, *phContainer keeps the caller's value, and that
    // value is what gets logged.
    SKF_MODLOG(LOG_DEBUG, "*phContainer:[%p]", *phContainer);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_CloseContainer(HCONTAINER hContainer) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p]", hContainer);
    // Freed when the last call using it returns (this one, when no other is inside).
    if (!conUse.Close()) return skf::HandleInvalid(__func__, __LINE__);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_CHECK_ARG(pulSize);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hApplication:[%p], *pulSize:[%d]", hApplication, *pulSize);
    // szContainerName may be null; the log below then shows an empty name next to *pulSize.
    ULONG rv = skf::DF_EnumContainer(app, szContainerName, pulSize);
    if (rv != SAR_OK) return SKF_FAILED("DF_EnumContainer ERR", rv);
    SKF_MODLOG(LOG_DEBUG, "szContainerName:[%s], *pulSize:[%#x]",
               szContainerName != nullptr ? szContainerName : "", *pulSize);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pulContainerType);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p]", hContainer);
    // The type comes from the record copy held in the handle, without a device call.
    const UkContainerRecord* rec = skf::ConRecord(con);
    SKF_MODLOG(LOG_DEBUG, "pConCtx->pContCtx->AlgType[%#x]", rec->algType);
    ULONG type;
    // Worked cases: algType 0 gives EMPTY; RSA with exKeyLen 0 and signKeyLen 0 also gives EMPTY,
    // while RSA with either length non-zero gives RSA; SM2 gives SM2 whatever its key lengths; any
    // other value returns SAR_FAIL and leaves *pulContainerType unwritten.
    if (rec->algType == 0) {
        type = CONTAINER_TYPE_EMPTY;
    } else if (rec->algType == kUkAlgRsa) {
        type = (rec->exKeyLen != 0 || rec->signKeyLen != 0) ? CONTAINER_TYPE_RSA
                                                            : CONTAINER_TYPE_EMPTY;
    } else if (rec->algType == kUkAlgSm2) {
        type = CONTAINER_TYPE_SM2;
    } else {
        SKF_MODLOG(LOG_ERROR, "获取算法信息失败AlgType=[%d]", rec->algType);
        return SAR_FAIL;
    }
    *pulContainerType = type;
    SKF_MODLOG(LOG_DEBUG, "*pulContainerType:[%#x]", type);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert, ULONG ulCertLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pbCert);
    // Neither the certificate bytes nor their hex reach the log here, only the flag and the
    // length.
    SKF_CHECK_ARG(ulCertLen);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], bSignFlag:[%d], ulCertLen:[%d]", hContainer, bSignFlag,
               static_cast<int>(ulCertLen));
    ULONG rv = skf::DF_ImportCert(con, bSignFlag, pbCert, ulCertLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_ImportCert ERR", rv);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbCert,
                             ULONG* pulCertLen) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pulCertLen);
    SKF_MODLOG_START();
    // The log names bSignFlag 1 as Sign and every other value as Enc; DF_ExportCert receives the
    // flag unchanged.
    SKF_MODLOG(LOG_DEBUG, "hContainer[%p], Get [%s] Cert", hContainer,
               bSignFlag == 1 ? "Sign" : "Enc");
    SKF_MODLOG(LOG_DEBUG, "*pulCertLen:[%d]", *pulCertLen);
    ULONG rv = skf::DF_ExportCert(con, bSignFlag, pbCert, pulCertLen);
    if (rv != SAR_OK) return SKF_FAILED("DF_ExportCert ERR", rv);
    SKF_MODLOG(LOG_DEBUG, "pbCert[%d]:", *pulCertLen);
    // With a null pbCert, only the length DF_ExportCert reported is logged; otherwise the exported
    // certificate is dumped in hex.
    if (pbCert != nullptr) modlog_PrintHex(LOG_DEBUG, pbCert, *pulCertLen);
    SKF_MODLOG_END();
    return SAR_OK;
}
