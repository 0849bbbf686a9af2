// Token, application and container handles: connect, open, create, delete
// and close, and what a container or token holds.
#include <cstring>
#include <vector>

#include "BrenvoCSP/device/dev_layer.h"
#include "BrenvoCSP/device/skf_binding.h"

std::uint32_t dev_Connect(const char* token, DEVHANDLE* hDev) {
    return CSP_SKF(SKF_ConnectDev, const_cast<char*>(token), hDev);
}

std::uint32_t dev_OpenApp(DEVHANDLE hDev, const char* app, HAPPLICATION* hApp) {
    return CSP_SKF(SKF_OpenApplication, hDev, const_cast<char*>(app), hApp);
}

std::uint32_t dev_CreateApp(DEVHANDLE hDev, const char* app, const char* soPin, const char* userPin,
                            HAPPLICATION* hApp) {
    // The two 6s follow each PIN in SKF_CreateApplication's argument order, where the standard
    // takes that PIN's retry count; 0 is passed as the file-creation rights.
    return CSP_SKF(SKF_CreateApplication, hDev, const_cast<char*>(app), const_cast<char*>(soPin), 6,
                   const_cast<char*>(userPin), 6, 0, hApp);
}

std::uint32_t dev_VerifyUserPin(HAPPLICATION hApp, const char* pin, ULONG* retry) {
    return CSP_SKF(SKF_VerifyPIN, hApp, USER_TYPE, const_cast<char*>(pin), retry);
}

std::uint32_t dev_OpenCont(HAPPLICATION hApp, const char* cont, HCONTAINER* hCon) {
    return CSP_SKF(SKF_OpenContainer, hApp, const_cast<char*>(cont), hCon);
}

std::uint32_t dev_CreateCont(HAPPLICATION hApp, const char* cont, HCONTAINER* hCon) {
    return CSP_SKF(SKF_CreateContainer, hApp, const_cast<char*>(cont), hCon);
}

std::uint32_t dev_DeleteCont(HAPPLICATION hApp, const char* cont) {
    return CSP_SKF(SKF_DeleteContainer, hApp, const_cast<char*>(cont));
}

void dev_CloseCont(HCONTAINER hCon) {
    // A null handle is skipped, so a handle left null by a failed open can be passed here without
    // a call reaching the token.
    if (hCon) CSP_SKF_CLOSE(SKF_CloseContainer, hCon);
}

void dev_CloseApp(HAPPLICATION hApp) {
    if (hApp) CSP_SKF_CLOSE(SKF_CloseApplication, hApp);
}

void dev_CloseDev(DEVHANDLE hDev) {
    if (hDev) CSP_SKF_CLOSE(SKF_DisConnectDev, hDev);
}

std::uint32_t dev_GetContType(HCONTAINER hCon, ULONG* type) {
    return CSP_SKF(SKF_GetContainerType, hCon, type);
}

std::uint32_t dev_ExportPubKeyBlob(HCONTAINER hCon, bool sign, std::uint8_t* blob, ULONG* len) {
    return CSP_SKF(SKF_ExportPublicKey, hCon, sign ? TRUE : FALSE, blob, len);
}

bool dev_ContHoldsKeyOrCert(HCONTAINER hCon) {
    ULONG type = 0;
    // A failed type query, or any type other than 0, counts as occupied, so the container is
    // reported empty only when the token says type 0 and every export below fails or comes back
    // empty.
    if (CSP_SKF(SKF_GetContainerType, hCon, &type) != SAR_OK || type != 0) return true;
    std::vector<std::uint8_t> buf(2048);
    for (BOOL sign : {TRUE, FALSE}) {
        // The length is reset before each call because each export writes back the length it
        // produced. The same 2048 bytes are offered to the signature slot (TRUE) and then to the
        // exchange slot (FALSE).
        ULONG len = ULONG(buf.size());
        if (CSP_SKF(SKF_ExportPublicKey, hCon, sign, buf.data(), &len) == SAR_OK && len != 0)
            return true;
        len = ULONG(buf.size());
        if (CSP_SKF(SKF_ExportCertificate, hCon, sign, buf.data(), &len) == SAR_OK && len != 0)
            return true;
    }
    return false;
}

std::uint32_t dev_TokenKind(DEVHANDLE hDev) {
    DEVINFO di;
    std::memset(&di, 0, sizeof di);
    // DEVINFO is zeroed before the query. A failed query falls back to the plain kind; otherwise
    // any firmware major version other than 0 selects the raw-sign kind.
    if (CSP_SKF(SKF_GetDevInfo, hDev, &di) != SAR_OK) return CSP_TOKEN_KIND_PLAIN;
    return di.FirmwareVersion.major != 0 ? CSP_TOKEN_KIND_RAWSIGN : CSP_TOKEN_KIND_PLAIN;
}
