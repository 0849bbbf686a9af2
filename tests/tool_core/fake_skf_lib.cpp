// A small stand-in for the SKF library, to test the tool's binding: it
// exports a few names, among them two that the tool never binds, and no
// SKF_EnumDev.
#define KV_SKF_BUILDING_LIBRARY 1
#include "skf_api.h"

extern "C" {

ULONG SKF_ConnectDev(LPSTR, DEVHANDLE* phDev) {
    if (phDev != nullptr) *phDev = nullptr;
    return 0x0A0000AAu;  // recognisable answer
}

ULONG SKF_DisConnectDev(DEVHANDLE) { return SAR_OK; }

ULONG SKF_GenRSAKeyPair(HCONTAINER, ULONG, RSAPUBLICKEYBLOB*) { return SAR_OK; }

ULONG SKF_ECCSignRawData(HCONTAINER, ULONG, ULONG, BYTE*, ULONG, ECCSIGNATUREBLOB*) {
    return SAR_OK;
}

ULONG SKF_CloseHandle(HANDLE) { return SAR_OK; }

}  // extern "C"
