// SM2 key agreement through SKF, SKF_CloseHandle for session-key, hash, MAC
// and agreement handles, and the device extensions SKF_GenerateKey,
// SKF_P11UseObjIDOn and SKF_GetUKeyInfo.
#include <atomic>
#include <cstring>

#include "access/access_api.h"
#include "cipher/cipher_api.h"
#include "cipher/devfunc_cipher.h"
#include "core/frame.h"

namespace {

// The whole blob's length, so each ECC public key blob is logged in full.
constexpr ULONG kBlobLen = sizeof(ECCPUBLICKEYBLOB);

// Writes v little-endian at p whatever the host's byte order: 0x1007 becomes 07 10 00 00.
void PutLe32(BYTE* p, uint32_t v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

}  // namespace

ULONG iSKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                        ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                        ULONG ulIDLen, HANDLE* phAgreementHandle) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pTempECCPubKeyBlob);
    SKF_CHECK_ARG(pbID);
    SKF_CHECK_ARG(ulIDLen);
    SKF_CHECK_ARG(phAgreementHandle);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulAlgId:[%#x], ulIDLen:[%d]", hContainer, ulAlgId,
               static_cast<int>(ulIDLen));
    AgreementCtx* agr = nullptr;
    // The device function fills the caller's temporary public key blob and builds the sponsor's
    // record, temporary private key included.
    const ULONG rv =
        skf::DF_GenerateAgreementDataWithECC(con, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen, &agr);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenerateAgreementDataWithECC ERR", rv);
    SKF_MODLOG_INPUT("pbID", pbID, ulIDLen);
    // Entered under the record's own device rather than the container, so it goes with the device
    // at disconnect; on failure it was never live and is freed here.
    if (ULONG r = skf::RegisterHandle(agr, skf::kTagAgreement, agr->pDevCtx); r != SAR_OK) {
        skf::FreeAgreementCtx(agr);
        return r;
    }
    *phAgreementHandle = agr;
    SKF_MODLOG_HEX("pTempECCPubKeyBlob", pTempECCPubKeyBlob, kBlobLen);
    SKF_MODLOG(LOG_DEBUG, "phAgreementHandle:[%p]", *phAgreementHandle);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID,
                                              ULONG ulIDLen, BYTE* pbSponsorID,
                                              ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(pSponsorECCPubKeyBlob);
    SKF_CHECK_ARG(pSponsorTempECCPubKeyBlob);
    SKF_CHECK_ARG(pTempECCPubKeyBlob);
    SKF_CHECK_ARG(pbID);
    SKF_CHECK_ARG(ulIDLen);
    SKF_CHECK_ARG(pbSponsorID);
    SKF_CHECK_ARG(ulSponsorIDLen);
    SKF_CHECK_ARG(phKeyHandle);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulAlgId:[%#x]", hContainer, ulAlgId);
    SKF_MODLOG_HEX("pSponsorECCPubKeyBlob", pSponsorECCPubKeyBlob, kBlobLen);
    SKF_MODLOG_HEX("pSponsorTempECCPubKeyBlob", pSponsorTempECCPubKeyBlob, kBlobLen);
    SKF_MODLOG(LOG_DEBUG, "ulIDLen:[%d], ulSponsorIDLen:[%d]", static_cast<int>(ulIDLen),
               static_cast<int>(ulSponsorIDLen));
    KeyCtx* key = nullptr;
    // The responder's side in one call: its temporary public key is written to pTempECCPubKeyBlob
    // and the session key is derived from both parties' keys and IDs.
    ULONG rv = skf::DF_GenerateAgreementDataAndKeyWithECC(
        con, ulAlgId, pSponsorECCPubKeyBlob, pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID,
        ulIDLen, pbSponsorID, ulSponsorIDLen, &key);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenerateAgreementDataAndKeyWithECC ERR", rv);
    SKF_MODLOG_INPUT("pbID", pbID, ulIDLen);
    SKF_MODLOG_INPUT("pbSponsorID", pbSponsorID, ulSponsorIDLen);
    // HandOutKey frees the key itself when the table refuses it, so nothing is freed here; after
    // success only the handle value in *phKeyHandle is read, never the record.
    rv = skf::HandOutKey(key, phKeyHandle);
    if (rv != SAR_OK) return rv;
    SKF_MODLOG_HEX("pTempECCPubKeyBlob", pTempECCPubKeyBlob, kBlobLen);
    SKF_MODLOG(LOG_DEBUG, "phKeyHandle:[%p]", *phKeyHandle);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                              HANDLE* phKeyHandle) {
    SKF_USE_HANDLE(AgreementCtx, agr, hAgreementHandle, skf::kTagAgreement);
    SKF_CHECK_ARG(pECCPubKeyBlob);
    SKF_CHECK_ARG(pTempECCPubKeyBlob);
    SKF_CHECK_ARG(pbID);
    SKF_CHECK_ARG(ulIDLen);
    SKF_CHECK_ARG(phKeyHandle);
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hAgreementHandle:[%p], AlgID:[%#x]", hAgreementHandle, agr->AlgID);
    SKF_MODLOG_HEX("pECCPubKeyBlob", pECCPubKeyBlob, kBlobLen);
    SKF_MODLOG_HEX("pTempECCPubKeyBlob", pTempECCPubKeyBlob, kBlobLen);
    SKF_MODLOG(LOG_DEBUG, "ulIDLen:[%d]", static_cast<int>(ulIDLen));
    KeyCtx* key = nullptr;
    // Combines the record kept from iSKF_GenerateAgreementDataWithECC with the responder's two
    // public keys and ID to derive the sponsor's session key.
    ULONG rv =
        skf::DF_GenerateKeyWithECC(agr, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen, &key);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenerateKeyWithECC ERR", rv);
    SKF_MODLOG_INPUT("pbID", pbID, ulIDLen);
    rv = skf::HandOutKey(key, phKeyHandle);
    if (rv != SAR_OK) return rv;
    SKF_MODLOG(LOG_DEBUG, "phKeyHandle:[%p]", *phKeyHandle);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_CloseHandle(HANDLE hHandle) {
    skf::HandleUse use;
    uint32_t kind = 0;
    // Takes a handle of any kind and reports its tag in kind; kind starts at 0, which matches none
    // of the four tags accepted below.
    use.TakeAny(hHandle, &kind);
    // Only session-key, hash, MAC and agreement handles are closed here; device, application and
    // container handles are rejected as invalid.
    if (kind != skf::kTagKey && kind != skf::kTagHash && kind != skf::kTagMac &&
        kind != skf::kTagAgreement)
        return skf::HandleInvalid(__func__, __LINE__);
    SKF_MODLOG_START();
    // Wiped and freed when the last call using it returns: this one, unless
    // another thread is still inside a call on it. A close that comes second
    // (another thread's, or the device's disconnect) does not free it again.
    if (!use.Close()) return skf::HandleInvalid(__func__, __LINE__);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GenerateKey(HCONTAINER hContainer, ULONG ulAlgId, HANDLE* phSessionKey) {
    SKF_MODLOG_START();
    SKF_MODLOG(LOG_DEBUG, "hContainer:[%p], ulAlgId:[%#x]", hContainer, ulAlgId);
    // Checked before SKF_USE_HANDLE so that a null container is logged as a null pointer and
    // returns SAR_INVALIDHANDLEERR.
    if (hContainer == nullptr)
        return skf::NullPointer(__func__, "hContainer", __LINE__, SAR_INVALIDHANDLEERR);
    SKF_USE_HANDLE(ConCtx, con, hContainer, skf::kTagCon);
    SKF_CHECK_ARG(phSessionKey);
    KeyCtx* key = nullptr;
    // The record is built but not yet live; HandOutKey enters it in the table, or frees it when
    // the table refuses it.
    ULONG rv = skf::DF_GenerateKey(con, ulAlgId, &key);
    if (rv != SAR_OK) return SKF_FAILED("DF_GenerateKey ERR", rv);
    rv = skf::HandOutKey(key, phSessionKey);
    if (rv != SAR_OK) return rv;
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_P11UseObjIDOn(HAPPLICATION hApplication) {
    SKF_USE_HANDLE(AppCtx, app, hApplication, skf::kTagApp);
    SKF_MODLOG_START();
    // A store through atomic_ref, since other threads may read the flag on the same application at
    // the same time; relaxed order, so it orders no other memory access.
    std::atomic_ref<uint32_t>(app->bUseObjId).store(1, std::memory_order_relaxed);
    SKF_MODLOG_END();
    return SAR_OK;
}

ULONG iSKF_GetUKeyInfo(DEVHANDLE hDev, UKeyInfo* pUKeyInfo) {
    SKF_USE_HANDLE(DevCtx, dev, hDev, skf::kTagDev);
    SKF_CHECK_ARG(pUKeyInfo);
    SKF_MODLOG_START();
    // Zero-initialised, so every byte not written below (0 to 5, 30 to 33, and from 38 on) reads
    // 0.
    BYTE info[sizeof(UKeyInfo)] = {};
    PutLe32(info + 6, 1);  // PKCS #11 object ids travel in the SKF object names
    PutLe32(info + 10, 1);
    // Written as 1 or 0 from dev->bOneApp.
    PutLe32(info + 14, dev->bOneApp ? 1 : 0);
    PutLe32(info + 18, 0x1007);  // product id
    PutLe32(info + 22, 0x347A);  // vendor id
    PutLe32(info + 26, 0x287A);  // format tag of the on-token records
    PutLe32(info + 34, 1);
    // Built in a local buffer of the struct's size and copied in one go, so the fields are filled
    // by byte offset, whatever layout the struct has.
    std::memcpy(pUKeyInfo, info, sizeof info);
    SKF_MODLOG_END();
    return SAR_OK;
}
