// SM2 key agreement: the temporary key pairs are made in the library, the
// derivation runs on the token with the container's private key (command
// family B0 5A), and the agreed 16 bytes become a session key.
#include <cstring>
#include <new>

#include "access/access_api.h"
#include "cipher/devfunc_cipher.h"
#include "common/crypto/soft_error.h"
#include "common/pk/sm2.h"
#include "core/devlib.h"
#include "core/frame.h"
#include "keys/keys_df.h"
#include "store/store_api.h"

namespace skf {
namespace {

// Logs under the device-function file identifier.
#define CLOG(level, fmt, ...) SKF_MODLOG_F(::skf::kFileDevFunc, level, fmt, ##__VA_ARGS__)

// Checked alone when the sponsor's data is made; the tighter limit on both IDs together waits
// until the peer's ID is known.
constexpr ULONG kMaxOwnId = 256;  // the sponsor's ID field
// The ID command's Lc is ownIdLen + peerIdLen + 4 in one byte, so 251 + 4 = 255 is the most. The 4
// are the two ID-length bytes, the key-length byte and the role byte.
constexpr ULONG kMaxBothIds =
    251;  // the derivation command counts both IDs and 4 bytes in one byte
constexpr ULONG kAgreedKeyLen = 16;

// The index of the SM2 private-key file the derivation uses: the signature
// key when the container has one, else the exchange key.
bool PrivateKeyIndex(const UkContainerRecord* rec, BYTE* index) {
    // The signature key wins when the container has both keys. A container with neither yields
    // false, and both callers then fail with SAR_FAIL.
    if (rec->signKeyLen != 0) {
        *index = rec->signPriFid.index;
        return true;
    }
    if (rec->exKeyLen != 0) {
        *index = rec->exPriFid.index;
        return true;
    }
    return false;
}

ULONG Send(DevCtx* dev, const BYTE* apdu, ULONG len, BYTE* data, ULONG room, ULONG* dataLen) {
    BYTE answer[4 + 64];
    ULONG n = 0;
    const ULONG rv = CipherApdu(dev, apdu, len, answer, sizeof answer, &n);
    if (rv == 0 && data != nullptr) {
        // When data is wanted, an answer shorter than room fails with SAR_FAIL and nothing is
        // copied. Exactly room bytes are copied from offset 2, so a longer answer is cut to room.
        if (n < room) {
            soft_wipe(answer, sizeof answer);
            return SAR_FAIL;
        }
        std::memcpy(data, answer + 2, room);
    }
    // dataLen receives the answer's length even when the command failed.
    if (dataLen) *dataLen = n;
    soft_wipe(answer, sizeof answer);
    return rv;
}

// The token's six steps: select the private key, hand over the caller's
// temporary key pair, the other party's public keys and both IDs with the
// role, derive, fetch the 16-byte key.
ULONG RunAgreement(DevCtx* dev, BYTE priIndex, const ECCPUBLICKEYBLOB& ownTempPub,
                   const ECCPRIVATEKEYBLOB& ownTempPri, const ECCPUBLICKEYBLOB& peerPub,
                   const ECCPUBLICKEYBLOB& peerTempPub, const BYTE* ownId, ULONG ownIdLen,
                   const BYTE* peerId, ULONG peerIdLen, BYTE role, BYTE key[kAgreedKeyLen]) {
    BYTE cmd[260];
    // Step one selects the private-key file by its index. A token error in any step is logged and
    // returned as SAR_FAIL.
    const BYTE select[4] = {0xB0, 0xA4, 0x12, priIndex};
    ULONG rv = Send(dev, select, sizeof select, nullptr, 0, nullptr);
    if (rv != 0) {
        CLOG(LOG_ERROR, "select prikey ERR[%#x]", rv);
        return SAR_FAIL;
    }
    const BYTE head2[5] = {0xB0, 0x5A, 0x00, 0x00, 0x60};
    std::memcpy(cmd, head2, 5);
    // Each value is taken from offset 32 of its blob field, where TempKeyPair puts it. Lc 0x60 =
    // 96 covers the three 32-byte values.
    std::memcpy(cmd + 5, ownTempPub.XCoordinate + 32, 32);
    std::memcpy(cmd + 37, ownTempPub.YCoordinate + 32, 32);
    std::memcpy(cmd + 69, ownTempPri.PrivateKey + 32, 32);
    rv = Send(dev, cmd, 5 + 96, nullptr, 0, nullptr);
    // The buffer held the temporary private key, so it is wiped before the result is looked at.
    // Step three then refills the same buffer.
    soft_wipe(cmd, sizeof cmd);
    if (rv != 0) {
        CLOG(LOG_ERROR, "input tmp key pair ERR[%#x]", rv);
        return SAR_FAIL;
    }
    const BYTE head3[5] = {0xB0, 0x5A, 0x00, 0x01, 0x80};
    std::memcpy(cmd, head3, 5);
    // Lc 0x80 = 128 covers the peer's public key and its temporary public key, two 32-byte
    // coordinates each.
    std::memcpy(cmd + 5, peerPub.XCoordinate + 32, 32);
    std::memcpy(cmd + 37, peerPub.YCoordinate + 32, 32);
    std::memcpy(cmd + 69, peerTempPub.XCoordinate + 32, 32);
    std::memcpy(cmd + 101, peerTempPub.YCoordinate + 32, 32);
    rv = Send(dev, cmd, 5 + 128, nullptr, 0, nullptr);
    if (rv != 0) {
        CLOG(LOG_ERROR, "input op pubkey and tmppubkey ERR[%#x]", rv);
        return SAR_FAIL;
    }
    // Example: IDs of 16 and 16 bytes give Lc 36 and a 41-byte command. The callers' check on the
    // sum keeps Lc within one byte and the command within cmd's 260 bytes.
    const ULONG lc = ownIdLen + peerIdLen + 4;
    BYTE* p = cmd;
    *p++ = 0xB0;
    *p++ = 0x5A;
    *p++ = 0x00;
    *p++ = 0x02;
    *p++ = static_cast<BYTE>(lc);
    *p++ = static_cast<BYTE>(ownIdLen);
    std::memcpy(p, ownId, ownIdLen);
    p += ownIdLen;
    *p++ = static_cast<BYTE>(peerIdLen);
    std::memcpy(p, peerId, peerIdLen);
    p += peerIdLen;
    *p++ = static_cast<BYTE>(kAgreedKeyLen);
    *p++ = role;
    // The key-length byte (16) and the role close the command. Role is 0x01 from the responder's
    // function and 0x00 from DF_GenerateKeyWithECC. Derive and fetch run only after each step
    // before them has succeeded.
    rv = Send(dev, cmd, 5 + lc, nullptr, 0, nullptr);
    if (rv == 0) {
        const BYTE derive[4] = {0xB0, 0x5A, 0x01, 0x00};
        rv = Send(dev, derive, sizeof derive, nullptr, 0, nullptr);
    }
    if (rv == 0) {
        const BYTE fetch[5] = {0xB0, 0x5A, 0x02, 0x00, static_cast<BYTE>(kAgreedKeyLen)};
        rv = Send(dev, fetch, sizeof fetch, key, kAgreedKeyLen, nullptr);
    }
    if (rv != 0) {
        CLOG(LOG_ERROR, "input len ERR[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

// A fresh temporary key pair in blob form: BitLen 256, the values in the
// last 32 bytes of their fields, the first 32 zero.
ULONG TempKeyPair(ECCPUBLICKEYBLOB* pub, ECCPRIVATEKEYBLOB* pri) {
    Sm2PrivateKey d{};
    Sm2PublicKey q{};
    // A failed generation wipes the private scalar before returning. The blobs are written only
    // after success.
    const ULONG rv = SM2_GenKey(&d, &q);
    if (rv != 0) {
        CLOG(LOG_ERROR, "SM2_GenKey ERR[%#x]", rv);
        soft_wipe(&d, sizeof d);
        return SAR_FAIL;
    }
    std::memset(pub, 0, sizeof *pub);
    std::memset(pri, 0, sizeof *pri);
    pub->BitLen = 256;
    std::memcpy(pub->XCoordinate + 32, q.x, 32);
    std::memcpy(pub->YCoordinate + 32, q.y, 32);
    pri->BitLen = 256;
    std::memcpy(pri->PrivateKey + 32, d.d, 32);
    soft_wipe(&d, sizeof d);
    return SAR_OK;
}

ULONG MakeAgreedKey(DevCtx* dev, const BYTE agreed[kAgreedKeyLen], ULONG algId, KeyCtx** out) {
    // The 16 agreed bytes fill the front of a zeroed field of kKeyFieldLen bytes. That field is
    // wiped whatever DF_SetSymmKey returns.
    BYTE value[kKeyFieldLen] = {};
    std::memcpy(value, agreed, kAgreedKeyLen);
    const ULONG rv = DF_SetSymmKey(dev, value, algId, out);
    soft_wipe(value, sizeof value);
    return rv;
}

}  // namespace

ULONG DF_GenerateAgreementDataWithECC(ConCtx* con, ULONG ulAlgId,
                                      ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                      ULONG ulIDLen, AgreementCtx** phAgreementHandle) {
    // The container is checked first. The ID is held here against the sponsor's own limit only;
    // the sum with the peer's ID is checked in DF_GenerateKeyWithECC.
    ULONG rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    if (pbID == nullptr) return NullPointer(__func__, "pbID", __LINE__, kNullContext, kFileDevFunc);
    if (ulIDLen > kMaxOwnId) {
        CLOG(LOG_ERROR, "ID length[%d] above %d", static_cast<int>(ulIDLen),
             static_cast<int>(kMaxOwnId));
        return SAR_INDATALENERR;
    }
    const auto* rec = static_cast<const UkContainerRecord*>(con->pContCtx);
    BYTE priIndex = 0;
    // A container without a private key cannot agree. The log names SAR_KEYNOTFOUNTERR, while the
    // caller receives SAR_FAIL.
    if (!PrivateKeyIndex(rec, &priIndex)) {
        CLOG(LOG_ERROR, "DF_ExportPubKey ERR[%#x]", static_cast<unsigned>(SAR_KEYNOTFOUNTERR));
        return SAR_FAIL;
    }
    AgreementCtx* agr = new (std::nothrow) AgreementCtx;
    if (agr == nullptr) return SAR_MEMORYERR;
    // Zeroed so that fields not set below start at zero. The ID is copied in before any later step
    // can fail.
    std::memset(agr, 0, sizeof *agr);
    std::memcpy(agr->abID, pbID, ulIDLen);
    agr->ulIDLen = ulIDLen;

    ULONG blobLen = sizeof agr->OwnPubKey;
    rv = DF_ExportPubKey(con, TRUE, reinterpret_cast<BYTE*>(&agr->OwnPubKey), &blobLen);
    if (rv != SAR_OK) {
        CLOG(LOG_ERROR, "DF_ExportPubKey ERR[%#x]", rv);
        // Before the temporary key pair is made, the context is simply deleted. From the next step
        // on, FreeAgreementCtx wipes it before freeing.
        delete agr;
        return SAR_FAIL;
    }

    rv = TempKeyPair(&agr->TempPubKey, &agr->TempPriKey);
    if (rv != SAR_OK) {
        FreeAgreementCtx(agr);
        return rv;
    }
    // Only the temporary public key goes to the caller. The private half stays in the context
    // until DF_GenerateKeyWithECC uses it.
    std::memcpy(pTempECCPubKeyBlob, &agr->TempPubKey, sizeof(ECCPUBLICKEYBLOB));
    agr->pDevCtx = con->pDevCtx;
    // The application handle is kept as a reference and resolved again in DF_GenerateKeyWithECC,
    // so a handle closed in between is noticed there.
    agr->app = RefOf(con->pAppCtx);
    agr->bPriKeyIndex = priIndex;
    agr->AlgID = ulAlgId;
    // The tag is set after every other field, just before the handle is handed out.
    agr->Tag = kTagAgreement;
    *phAgreementHandle = agr;
    return SAR_OK;
}

ULONG DF_GenerateAgreementDataAndKeyWithECC(ConCtx* con, ULONG ulAlgId,
                                            const ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                            const ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                            ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                                            ULONG ulIDLen, const BYTE* pbSponsorID,
                                            ULONG ulSponsorIDLen, KeyCtx** phKeyHandle) {
    ULONG rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    if (pSponsorECCPubKeyBlob == nullptr)
        return NullPointer(__func__, "pSponsorECCPubKeyBlob", __LINE__, kNullContext, kFileDevFunc);
    if (pSponsorTempECCPubKeyBlob == nullptr)
        return NullPointer(__func__, "pSponsorTempECCPubKeyBlob", __LINE__, kNullContext,
                           kFileDevFunc);
    if (pbSponsorID == nullptr)
        return NullPointer(__func__, "pbSponsorID", __LINE__, kNullContext, kFileDevFunc);
    // The sum is formed in 64 bits, so two large ULONG lengths cannot wrap around below the limit.
    if (uint64_t(ulIDLen) + ulSponsorIDLen > kMaxBothIds) {
        CLOG(LOG_ERROR, "ID lengths[%d][%d] above %d together", static_cast<int>(ulIDLen),
             static_cast<int>(ulSponsorIDLen), static_cast<int>(kMaxBothIds));
        return SAR_INDATALENERR;
    }
    const auto* rec = static_cast<const UkContainerRecord*>(con->pContCtx);
    BYTE priIndex = 0;
    if (!PrivateKeyIndex(rec, &priIndex)) {
        CLOG(LOG_ERROR, "select prikey ERR[%#x]", static_cast<unsigned>(SAR_KEYNOTFOUNTERR));
        return SAR_FAIL;
    }
    ECCPUBLICKEYBLOB tempPub;
    ECCPRIVATEKEYBLOB tempPri;
    rv = TempKeyPair(&tempPub, &tempPri);
    if (rv != SAR_OK) return rv;
    // The caller's temporary public key is written before the token is asked, so it is filled even
    // when the agreement then fails.
    std::memcpy(pTempECCPubKeyBlob, &tempPub, sizeof tempPub);
    BYTE agreed[kAgreedKeyLen];
    // As responder, own ID is pbID, the peer's is the sponsor's ID, and the role is 0x01.
    rv = RunAgreement(con->pDevCtx, priIndex, tempPub, tempPri, *pSponsorECCPubKeyBlob,
                      *pSponsorTempECCPubKeyBlob, pbID, ulIDLen, pbSponsorID, ulSponsorIDLen, 0x01,
                      agreed);
    // The temporary private key is wiped whatever the token answered. The agreed bytes are wiped
    // once the session key has been made from them.
    soft_wipe(&tempPri, sizeof tempPri);
    if (rv != SAR_OK) return rv;
    KeyCtx* key = nullptr;
    rv = MakeAgreedKey(con->pDevCtx, agreed, ulAlgId, &key);
    soft_wipe(agreed, sizeof agreed);
    if (rv != SAR_OK) return rv;
    *phKeyHandle = key;
    return SAR_OK;
}

ULONG DF_GenerateKeyWithECC(AgreementCtx* agr, const ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                            const ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, const BYTE* pbID,
                            ULONG ulIDLen, KeyCtx** phKeyHandle) {
    // The agreement lives no longer than its device handle. In
    // multi-application mode the application handle it was made through
    // (that very handle, not one opened since) must still hold a verified PIN.
    HandleUse appUse;
    // TakeRef gives null when the stored application handle no longer resolves. In one-application
    // mode this PIN check is skipped altogether.
    const AppCtx* app = appUse.TakeRef<AppCtx>(agr->app, kTagApp);
    if (agr->pDevCtx->bOneApp == 0 && (app == nullptr || app->bVerified == 0)) {
        CLOG(LOG_ERROR, "Need Verify PIN");
        return SAR_USER_NOT_LOGGED_IN;
    }
    if (uint64_t(agr->ulIDLen) + ulIDLen > kMaxBothIds) {
        CLOG(LOG_ERROR, "ID lengths[%d][%d] above %d together", static_cast<int>(agr->ulIDLen),
             static_cast<int>(ulIDLen), static_cast<int>(kMaxBothIds));
        return SAR_INDATALENERR;
    }
    BYTE agreed[kAgreedKeyLen];
    // As sponsor, own ID is the one stored when the agreement data was made, the peer's is pbID,
    // and the role is 0x00. RunAgreement only reads the agreement context.
    ULONG rv = RunAgreement(agr->pDevCtx, agr->bPriKeyIndex, agr->TempPubKey, agr->TempPriKey,
                            *pECCPubKeyBlob, *pTempECCPubKeyBlob, agr->abID, agr->ulIDLen, pbID,
                            ulIDLen, 0x00, agreed);
    if (rv != SAR_OK) return rv;
    KeyCtx* key = nullptr;
    rv = MakeAgreedKey(agr->pDevCtx, agreed, agr->AlgID, &key);
    soft_wipe(agreed, sizeof agreed);
    if (rv != SAR_OK) return rv;
    *phKeyHandle = key;
    return SAR_OK;
}

void FreeAgreementCtx(AgreementCtx* agr) {
    if (agr == nullptr) return;
    // The whole context is wiped before it is freed, temporary private key included; null is
    // ignored.
    soft_wipe(agr, sizeof *agr);
    delete agr;
}

}  // namespace skf
