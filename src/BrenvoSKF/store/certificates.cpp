// The two certificate slots of a container.
#include <cstring>

#include "core/devlib.h"
#include "core/frame.h"
#include "store/listing.h"
#include "store/store_df.h"

namespace skf {
namespace {

// Every log line of this file is filed under kFileDevFunc, the same file code that the
// null-pointer reports below pass.
#define DLOG(level, fmt, ...) SKF_MODLOG_F(kFileDevFunc, level, fmt, ##__VA_ARGS__)

// Null-pointer line and 0x1000000B for an inconsistent container context.
uint32_t CheckCon(const char* function, const ConCtx* con, bool needApp) {
    // Checks run in order, context, container record, device and token, then application, so the
    // first missing link is the one reported; needApp is false for export, which never reads the
    // application.
    if (con == nullptr)
        return NullPointer(function, "pConCtx", __LINE__, kNullContext, kFileDevFunc);
    if (con->pContCtx == nullptr)
        return NullPointer(function, "pConCtx->pContCtx", __LINE__, kNullContext, kFileDevFunc);
    if (con->pDevCtx == nullptr || con->pDevCtx->pCtx == nullptr)
        return NullPointer(function, "pConCtx->pDevCtx", __LINE__, kNullContext, kFileDevFunc);
    if (needApp && con->pAppCtx == nullptr)
        return NullPointer(function, "pConCtx->pAppCtx", __LINE__, kNullContext, kFileDevFunc);
    return SAR_OK;
}

}  // namespace

uint32_t DF_ImportCert(ConCtx* con, BOOL bSignFlag, const BYTE* pbCert, ULONG ulCertLen) {
    uint32_t rv = CheckCon(__func__, con, true);
    if (rv != SAR_OK) return rv;
    // In one-application mode (bOneApp nonzero) the PIN state is not consulted; otherwise the
    // application must have verified its PIN.
    if (con->pDevCtx->bOneApp == 0 && con->pAppCtx->bVerified == 0) {
        DLOG(LOG_ERROR, "Need Verify PIN");
        return SAR_USER_NOT_LOGGED_IN;
    }
    const UkContainerRecord* rec = ConRecord(con);
    // bSignFlag picks the file: nonzero writes the signature certificate slot, zero the exchange
    // one.
    const UkFid fid = bSignFlag ? rec->signCertFid : rec->exCertFid;
    if (!CertAcceptable(pbCert, ulCertLen)) {
        DLOG(LOG_ERROR, "WriteCert Not DER Format or big than 2048");
        return SAR_FAIL;
    }
    // Logged once its length is known to be one the call takes.
    std::uint32_t derLen = CertDerLength(pbCert, ulCertLen);
    skf::shell::InputTaken(pbCert, ulCertLen);
    DLOG(LOG_DEBUG, "pbCert[%d]:", static_cast<int>(derLen));
    // Prints the DER length when it is nonzero and within the buffer, otherwise the whole buffer:
    // ulCertLen 1200 with derLen 1100 prints 1100 bytes, and derLen 0 prints 1200.
    modlog_PrintHex(LOG_DEBUG, pbCert, ulCertLen < derLen || derLen == 0 ? ulCertLen : derLen);
    if (g_FuncList == nullptr) return SAR_FAIL;
    rv = g_FuncList->WriteCert(con->pDevCtx->pCtx, &fid, pbCert, ulCertLen);
    if (rv != 0) {
        DLOG(LOG_ERROR, "WriteCert ERR[%#x]", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    return SAR_OK;
}

uint32_t DF_ExportCert(ConCtx* con, BOOL bSignFlag, BYTE* pbCert, ULONG* pulCertLen) {
    DLOG(LOG_DEBUG, "%s start...", __func__);
    uint32_t rv = CheckCon(__func__, con, false);
    if (rv != SAR_OK) return rv;
    if (g_FuncList == nullptr) return SAR_FAIL;
    const UkContainerRecord* rec = ConRecord(con);
    // The certificate is read into a local buffer of kMaxCertLen bytes first, so the size query
    // and the copy both come from one read.
    BYTE cert[kMaxCertLen];
    DWORD len = sizeof(cert);
    const UkFid chosen = bSignFlag ? rec->signCertFid : rec->exCertFid;
    // "Not found" only when the token says its file holds no certificate
    // (UKLR_DATA_FIELD), or has no such file or record (a record naming
    // files the token lacks); a failed read is the token's error.
    auto noCert = [](uint32_t status) {
        return status == 0x80006A80u || status == 0x80006A82u || status == 0x80006A83u ||
               status == 0x80006A88u;
    };
    rv = g_FuncList->ReadCert(con->pDevCtx->pCtx, &chosen, cert, &len);
    if (rv != 0 && !noCert(rv)) {
        DLOG(LOG_ERROR, "ReadCert ERR[%#x]", rv);
        return DeviceError(rv, SAR_FAIL);
    }
    // Any not-found status falls back to the exchange file, also when the exchange file was the
    // one asked for, which is then read a second time.
    if (rv != 0) {
        // A missing signature certificate: the exchange certificate serves.
        len = sizeof(cert);
        rv = g_FuncList->ReadCert(con->pDevCtx->pCtx, &rec->exCertFid, cert, &len);
        if (rv != 0) {
            DLOG(LOG_ERROR, "ReadCert ERR[%#x]", rv);
            return noCert(rv) ? SAR_CERTNOTFOUNTERR : DeviceError(rv, SAR_FAIL);
        }
    }
    // A read reporting zero bytes, or more than the buffer holds, counts as no certificate.
    if (len == 0 || len > sizeof(cert)) {
        DLOG(LOG_ERROR, "No Cert can read...");
        return SAR_CERTNOTFOUNTERR;
    }
    const bool rsa = rec->algType == kUkAlgRsa;
    // For an RSA container the size answered is two bytes more than the certificate: a 900-byte
    // certificate is answered as 902, while the copy below writes 900 bytes and reports 900.
    const ULONG asked = rsa ? len + 2 : len;
    if (pbCert == nullptr) {
        *pulCertLen = asked;
        return SAR_OK;
    }
    if (*pulCertLen < asked) {
        *pulCertLen = asked;
        DLOG(LOG_ERROR, "cert buffer too small...");
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(pbCert, cert, len);
    *pulCertLen = len;
    if (rsa) {
        DLOG(LOG_DEBUG, "Export RSA pbCert[%d]:", static_cast<int>(len));
    } else {
        DLOG(LOG_DEBUG, "Export SM2 pbCert[%d]:", static_cast<int>(len));
    }
    modlog_PrintHex(LOG_DEBUG, pbCert, len);
    return SAR_OK;
}

}  // namespace skf
