// Placeholders of the store family until its functions land: after the
// handle check each answers SAR_NOTSUPPORTYETERR. Replace this file with the
// family's own files (the library builds every .cpp of this folder).
#include "store/store_api.h"
#include "core/frame.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

ULONG iSKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights, ULONG ulWriteRights) {
    // Each stub runs only the handle check of the handle kind its export takes; once the tag fits,
    // the answer is SAR_NOTSUPPORTYETERR, and otherwise the handle check decides the result.
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

// No argument besides the handle is read, so null pointers or zero sizes do not change the answer,
// and *pulSize is never written.
ULONG iSKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData, ULONG *pulOutLen) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

// Container creation and opening check the application tag, kTagApp; phContainer is never written,
// so the caller receives no container handle.
ULONG iSKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

// Functions that take a container handle check kTagCon instead of kTagApp.
ULONG iSKF_CloseContainer(HCONTAINER hContainer) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize) {
    SKF_REQUIRE_HANDLE(hApplication, skf::kTagApp);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

ULONG iSKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}

// pbCert and pulCertLen are left exactly as the caller passed them, so no length is reported back.
ULONG iSKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen) {
    SKF_REQUIRE_HANDLE(hContainer, skf::kTagCon);
    return SAR_NOTSUPPORTYETERR;
}
