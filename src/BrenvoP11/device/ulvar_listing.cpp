// CUlvarDev: the token objects a slot lists (EnumDevObj) from the attribute
// store's records checked against the token, and a key's or certificate's new
// label or CKA_ID written back to its container (ModifyDevObj).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BrenvoSKF/include/skf_api.h"
#include "attrstore/attr_store.h"
#include "attrstore/hidden_names.h"
#include "attrstore/p11_attr_image.h"
#include "device/skf_name.h"
#include "device/token_ctx.h"
#include "device/token_lock.h"
#include "device/ulvar_dev.h"
#include "log/p11_log.h"
#include "platform/waits.h"

using p11attr::P11AttrImage;

namespace {

// A read of what the token holds that failed on the token: the SKF library
// answers SAR_FAIL for it (an absent key or certificate has a code of its own).
bool TokenFailed(std::uint32_t sar) { return sar == SAR_FAIL || IsDeviceFailure(sar); }

// A certificate as the SKF export answers it (whole: the RSA answer asks for
// two bytes more room than the certificate).
std::uint32_t ReadCertificate(const kv::skf::SKFFunctionList* t, HCONTAINER h, bool sign,
                              std::vector<BYTE>* out) {
    out->assign(4096, 0);
    ULONG len = static_cast<ULONG>(out->size());
    const std::uint32_t e =
        KV_SKF_CALL(t, SKF_ExportCertificate, h, sign ? TRUE : FALSE, out->data(), &len);
    out->resize(e == SAR_OK && len <= out->size() ? len : 0);
    return e;
}

// The records a listing fills (the caller's kDevObjMax).
class DevObjRows {
public:
    explicit DevObjRows(DevObjInfo* objects) : _objects(objects) {}
    void Add(std::uint32_t cls, const std::uint8_t* id, std::size_t idLen, bool sigSuffix,
             const std::string& label, std::uint32_t ref, std::uint32_t a, std::uint32_t b,
             std::uint32_t c) {
        if (_n >= kDevObjMax) return;
        DevObjInfo& o = _objects[_n++];
        o.objClass = cls;
        // The signature pair's objects carry the container's CKA_ID with "#1".
        std::size_t len = std::min(idLen, sizeof o.id);
        std::memcpy(o.id, id, len);
        if (sigSuffix && len + 2 <= sizeof o.id) {
            o.id[len++] = '#';
            o.id[len++] = '1';
        }
        o.idLen = static_cast<std::uint32_t>(len);
        o.labelLen = static_cast<std::uint32_t>(std::min(label.size(), sizeof o.label));
        std::memcpy(o.label, label.data(), o.labelLen);
        o.ref = ref;
        o.first = a;
        o.second = b;
        o.third = c;
    }
    CK_ULONG Count() const { return _n; }

private:
    DevObjInfo* _objects;
    CK_ULONG _n = 0;
};

// The key pairs an open container holds, as its public keys answer.
struct ContainerPairs {
    bool enc = false, sig = false;
    std::vector<BYTE> encBlob, sigBlob;  // the public keys, of their length
    std::uint32_t keyType = 0, bits = 0;
};

// Reads the pairs of the open container h (type 1 RSA, 2 SM2). SAR_OK, or
// the token's failure.
std::uint32_t ReadPairs(const kv::skf::SKFFunctionList* t, HCONTAINER h, ULONG type,
                        ContainerPairs* out) {
    std::vector<BYTE> encBlob(4096), sigBlob(4096);
    ULONG encLen = static_cast<ULONG>(encBlob.size()), sigLen = static_cast<ULONG>(sigBlob.size());
    // A pair the container lacks has a code of its own (SAR_NOTEXPORTERR);
    // SAR_FAIL is the token's failure.
    const std::uint32_t encRv =
        KV_SKF_CALL(t, SKF_ExportPublicKey, h, FALSE, encBlob.data(), &encLen);
    if (TokenFailed(encRv)) return encRv;
    const std::uint32_t sigRv =
        KV_SKF_CALL(t, SKF_ExportPublicKey, h, TRUE, sigBlob.data(), &sigLen);
    if (TokenFailed(sigRv)) return sigRv;
    out->enc = encRv == SAR_OK;
    // The SKF export of the signing key answers the exchange key when the
    // container has no signing pair (for callers that want "the" key): an
    // answer equal to the exchange key is that fallback, not a pair.
    out->sig = sigRv == SAR_OK && !(out->enc && encLen == sigLen && encLen <= encBlob.size() &&
                                    std::memcmp(encBlob.data(), sigBlob.data(), encLen) == 0);
    // Key size from the blob: RSA after its algorithm field, SM2 first.
    const std::vector<BYTE>& blob = out->enc ? encBlob : sigBlob;
    const ULONG blobLen = out->enc ? encLen : sigLen;
    const std::size_t at = type == 1 ? 4 : 0;
    out->bits = 0;
    if (blobLen >= at + 4 && blobLen <= blob.size()) std::memcpy(&out->bits, blob.data() + at, 4);
    encBlob.resize(out->enc ? std::min<std::size_t>(encLen, encBlob.size()) : 0);
    sigBlob.resize(out->sig ? std::min<std::size_t>(sigLen, sigBlob.size()) : 0);
    out->encBlob = std::move(encBlob);
    out->sigBlob = std::move(sigBlob);
    out->keyType = type == 1 ? 0u : 0x10001u;
    return SAR_OK;
}

// The certificates of the open container h, each once: under the pair whose
// public key it carries, else under its file's pair, else under the pair
// the container has (the management tool puts a one-pair container's
// certificate in the exchange file). The SKF export of the signature
// certificate answers the exchange certificate when the signature file holds
// none (a fallback for callers that want "the" certificate): a signature
// answer equal to the exchange certificate is that fallback. SAR_OK, or the
// token's failure.
std::uint32_t ListCertificates(const kv::skf::SKFFunctionList* t, HCONTAINER h,
                               const p11attr::ContRecord& r, const std::string& label,
                               const ContainerPairs& pairs, bool sigSuffix, DevObjRows& rows) {
    std::vector<BYTE> certs[2];  // [0] exchange file, [1] signature file
    std::uint32_t certRv[2];
    for (int k = 0; k < 2; ++k) {
        certRv[k] = ReadCertificate(t, h, k == 1, &certs[k]);
        if (TokenFailed(certRv[k])) return certRv[k];
    }
    if (certRv[1] == SAR_OK && certRv[0] == SAR_OK && certs[1] == certs[0])
        certRv[1] = SAR_CERTNOTFOUNTERR;
    bool under[2] = {false, false};  // listed under the signing pair
    for (int k = 0; k < 2; ++k) {
        if (certRv[k] != SAR_OK) continue;
        const CK_BYTE* c = certs[k].data();
        const CK_ULONG cl = static_cast<CK_ULONG>(certs[k].size());
        if (pairs.sig && CertCarries(c, cl, pairs.sigBlob))
            under[k] = true;
        else if (pairs.enc && CertCarries(c, cl, pairs.encBlob))
            under[k] = false;
        else
            under[k] = k == 1 ? pairs.sig : !pairs.enc;
    }
    // Two certificates for one pair: each stays with its file's pair where
    // that pair exists.
    if (certRv[0] == SAR_OK && certRv[1] == SAR_OK && under[0] == under[1]) {
        if (pairs.enc) under[0] = false;
        if (pairs.sig) under[1] = true;
    }
    for (int k = 0; k < 2; ++k) {
        if (certRv[k] != SAR_OK) continue;
        const std::uint32_t ref = (k == 1 ? 0x02030000u : 0x01030000u) | r.index;
        rows.Add(1, r.id, r.idLen, under[k] && sigSuffix, label, ref, under[k] ? 0 : 1,
                 pairs.keyType, pairs.bits);
    }
    return SAR_OK;
}

// One container's objects (application open): its key pairs, then, in the
// public listing, its certificates. A container the token does not hold,
// or whose content cannot be used, is left out (logged); a token that could
// not be asked (or answered wrongly) fails the listing: a short list is
// never reported as the token's. CKR_OK or the token's failure.
CK_RV ListContainer(CUlvarDev& dev, DevTokenCtx* ctx, const p11attr::ContRecord& r, bool isPrivate,
                    DevObjRows& rows) {
    static constexpr const char* kLogFn = "CUlvarDev::EnumDevObj";
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    const std::string name = CUlvarDev::Store(ctx).ContainerName(r);
    HCONTAINER h = nullptr;
    std::uint32_t e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &h);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "----->SKF_OpenContainer index %d ERR[%#x]", r.index, e);
        // SAR_FAIL answers a container that is gone and a token that failed
        // alike: one the application still lists failed to open. (The slot
        // holds the token while it lists it: no other program deletes or
        // makes a container between this look and the open.)
        const bool failed = IsDeviceFailure(e) || (e == SAR_FAIL && dev.StillListed(ctx, r));
        return failed ? DevReadResult(e) : CKR_OK;
    }
    ULONG type = 0;
    e = KV_SKF_CALL(t, SKF_GetContainerType, h, &type);
    ContainerPairs pairs;
    if (e != SAR_OK || (type != 1 && type != 2)) {
        // One container's trouble drops that container alone, logged.
        P11LOG(e == SAR_OK ? LOG_DEBUG : LOG_WARN, "container index %d: type %lu, result %#x",
               r.index, static_cast<unsigned long>(type), e);
        e = SAR_OK;
    } else {
        e = ReadPairs(t, h, type, &pairs);
    }
    if (e == SAR_OK && (pairs.enc || pairs.sig)) {
        const std::string label = p11attr::FieldText(r.label);
        const std::uint32_t keyClass = isPrivate ? 3u : 2u;
        // The signing pair's objects carry the container's CKA_ID with "#1",
        // or as it stands when the container's name says so.
        const bool sigSuffix = !CUlvarDev::Store(ctx).SigningPairId(r);
        if (pairs.enc)
            rows.Add(keyClass, r.id, r.idLen, false, label,
                     (isPrivate ? 0x01020000u : 0x01010000u) | r.index, 1, pairs.keyType,
                     pairs.bits);
        if (pairs.sig)
            rows.Add(keyClass, r.id, r.idLen, sigSuffix, label,
                     (isPrivate ? 0x02020000u : 0x02010000u) | r.index, 0, pairs.keyType,
                     pairs.bits);
        if (!isPrivate) e = ListCertificates(t, h, r, label, pairs, sigSuffix, rows);
    } else if (e == SAR_OK && type >= 1 && type <= 2) {
        // No pair (an empty container), or keys its record counts and its
        // files lack (the SKF library's "no such key"): left out.
        P11LOG(LOG_WARN, "container index %d: no key pair listed", r.index);
    }
    KV_SKF_CLOSE(t, SKF_CloseContainer, h);
    if (e != SAR_OK) {
        P11LOG(LOG_ERROR, "container index %d: token error %#x", r.index, e);
        return DevReadResult(e);
    }
    return CKR_OK;
}

// The first step of a listing: the key pairs and certificates of the token
// application's containers as the store records them, each checked against
// the token (ListContainer). CKR_OK or the token's failure (a short list is
// never reported as the token's).
CK_RV ListContainerObjects(CUlvarDev& dev, DevTokenCtx* ctx, const P11AttrImage& image,
                           bool isPrivate, DevObjRows& rows) {
    static constexpr const char* kLogFn = "CUlvarDev::EnumDevObj";
    const std::string tokenApp = p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
    // Listing containers and exporting public keys and certificates needs no
    // PIN: the application is opened without presenting the logged-in roles'
    // PINs again, so a listing never spends a retry.
    const kv::skf::SKFFunctionList* t = dev.FuncList();
    if (ctx->tokenAppName[0] == '\0') {
        P11LOG(LOG_ERROR, "---->OpenApp Error . no token application");
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    // (Inside a run of reads the application is open already: CloseApp
    // below leaves it open.)
    const std::uint32_t opened =
        ctx->appHolds > 0 && ctx->hApp != nullptr
            ? std::uint32_t{SAR_OK}
            : KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, ctx->tokenAppName, &ctx->hApp);
    if (opened != SAR_OK) {
        ctx->hApp = nullptr;
        P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08x", opened);
        return DevResult(opened);
    }
    CK_RV rv = CKR_OK;
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts && rv == CKR_OK; ++i) {
        const p11attr::ContRecord& r = image.conts[i];
        if (image.contUsed[i] != 1 || p11attr::FieldText(r.app) != tokenApp) continue;
        // A session key pair's container holds no token objects.
        if (p11hidden::IsHidden(p11attr::FieldText(r.name))) continue;
        rv = ListContainer(dev, ctx, r, isPrivate, rows);
    }
    dev.CloseApp(ctx);
    return rv;
}

// The second step: data objects as the store records them: the public
// listing the public ones, the user's listing all of them.
void ListDataObjects(const DevTokenCtx* ctx, const P11AttrImage& image, bool isPrivate,
                     DevObjRows& rows) {
    const std::string tokenApp = p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
    // A token that gives file values only to a verified PIN
    // (multi-application mode) lets the public listing before the login read
    // none; the user's listing reads them then (the slot lists an object
    // once).
    for (std::size_t i = 0; i < image.fileCount && i < p11attr::kFiles; ++i) {
        const p11attr::FileRecord& f = image.files[i];
        if (image.fileUsed[i] != 1 || p11attr::FieldText(f.app) != tokenApp) continue;
        if (f.isPrivate != 0 && !isPrivate) continue;
        rows.Add(0, f.id, f.idLen, false, p11attr::FieldText(f.label), 0x00040000u + f.index,
                 f.isPrivate, f.modifiable, f.index);
    }
}

}  // namespace

CK_RV CUlvarDev::HoldsExchangePair(DevTokenCtx* ctx, const p11attr::ContRecord& record,
                                   bool* holds) {
    *holds = true;
    CK_RV rv = OpenApp(ctx);
    if (rv != CKR_OK) return rv;
    const kv::skf::SKFFunctionList* t = FuncList();
    HCONTAINER h = nullptr;
    std::uint32_t e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp,
                                  SkfName(Store(ctx).ContainerName(record)).data(), &h);
    if (e == SAR_OK) {
        std::vector<BYTE> blob(4096);
        ULONG len = static_cast<ULONG>(blob.size());
        e = KV_SKF_CALL(t, SKF_ExportPublicKey, h, FALSE, blob.data(), &len);
        KV_SKF_CLOSE(t, SKF_CloseContainer, h);
        if (e == SAR_OK || !TokenFailed(e)) {
            *holds = e == SAR_OK;
            e = SAR_OK;
        }
    }
    CloseApp(ctx);
    return e == SAR_OK ? CKR_OK : DevReadResult(e);
}

std::unique_ptr<TokenHold> CUlvarDev::HoldToken(DevTokenCtx* ctx) {
    static constexpr const char* kLogFn = "CUlvarDev::HoldToken";
    const kv::skf::SKFFunctionList* t = FuncList();
    // (An SKF library without the lock, a stand-in of tests, has nothing to
    // hold.)
    if (ctx == nullptr || ctx->hDev == nullptr || !kv::skf::IsBound(t, kv::skf::slot::SKF_LockDev))
        return nullptr;
    auto lock = std::make_unique<TokenLock>(
        *this, ctx, true,
        static_cast<std::uint32_t>(kv::plat::WaitMs(kv::plat::kDeviceMutexWaitMs)));
    if (lock->Result() == SAR_OK) return lock;
    P11LOG(LOG_WARN, "---->SKF_LockDev Error . Code is : 0x%08x", lock->Result());
    return nullptr;
}

bool CUlvarDev::StillListed(DevTokenCtx* ctx, const p11attr::ContRecord& record) {
    char* list = nullptr;
    CK_ULONG size = 0, count = 0;
    const std::uint32_t e = dev_EnumContainer(ctx->hApp, &list, &size, &count);
    // A listing that fails says nothing of the container: the token failed.
    bool listed = e != SAR_OK;
    const std::string name = Store(ctx).ContainerLabel(record);
    for (CK_ULONG at = 0; e == SAR_OK && list != nullptr && at < size && !listed;) {
        const std::size_t n = ::strnlen(list + at, size - at);
        if (n == 0) break;
        listed = std::string(list + at, n) == name;
        at += n + 1;
    }
    delete[] list;
    return listed;
}

CK_RV CUlvarDev::ModifyDevObj(DevTokenCtx* ctx, CK_ULONG ref, const char* label, const CK_BYTE* id,
                              CK_ULONG idLen) {
    static constexpr const char* kLogFn = "CUlvarDev::ModifyDevObj";
    if (ctx == nullptr || label == nullptr || (id == nullptr && idLen != 0))
        return DEV_RV_BINDING_FAILURE;
    P11AttrImage image;
    CK_RV rv = ReadObjAttr(ctx, image);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_EnumCont Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    // The record all objects of the container share: its index is the
    // reference's low byte.
    const std::uint8_t index = static_cast<std::uint8_t>(ref & 0xFF);
    const std::string tokenApp = p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
    p11attr::ContRecord* record = nullptr;
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts && record == nullptr; ++i)
        if (image.contUsed[i] == 1 && image.conts[i].index == index &&
            p11attr::FieldText(image.conts[i].app) == tokenApp)
            record = &image.conts[i];
    if (record == nullptr) {
        P11LOG(LOG_ERROR, "Index=%d container not found", index);
        return DEV_RV_BINDING_FAILURE;
    }
    // The identifier the object answers now (the signing pair's objects
    // carry the container's with "#1", or as it stands in a container whose
    // name says so): given again, the container's stays as it is.
    const bool signingObject = (ref & 0x02000000UL) != 0;
    const bool signingId = Store(ctx).SigningPairId(*record);
    std::vector<CK_BYTE> current(
        record->id, record->id + std::min<std::size_t>(record->idLen, sizeof record->id));
    if (signingObject && !signingId) current.insert(current.end(), {'#', '1'});
    bool newSigningId = signingId;
    if (idLen == current.size() && (idLen == 0 || std::memcmp(id, current.data(), idLen) == 0)) {
        idLen = record->idLen;
        id = record->id;
    } else if (idLen > 2 && id[idLen - 2] == '#' && id[idLen - 1] == '1') {
        // The signature pair reports the container's id with "#1" appended.
        idLen -= 2;
        newSigningId = false;
    } else {
        // A new identifier of a signing-pair object reads back as set: the
        // container's name then carries it in the form its signing pair
        // answers as it stands. Only the token's names can keep that
        // (object-id mode), and only for a container without an exchange
        // pair, whose objects would answer the same identifier.
        newSigningId = signingObject;
        if (signingObject) {
            bool exchange = true;
            if (ctx->objIdMode == 0 || IdToName(id, idLen, true).size() > kNameIdMax ||
                HoldsExchangePair(ctx, *record, &exchange) != CKR_OK || exchange) {
                P11LOG(LOG_ERROR, "a signing pair's identifier of %lu bytes cannot be kept", idLen);
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
    }

    p11attr::ContRecord changed = *record;
    const std::size_t labelLen = ::strnlen(label, sizeof changed.label + 1);
    // The label names the container: never empty, never beyond its name.
    rv = labelLen == 0 ? CKR_ATTRIBUTE_VALUE_INVALID
                       : CheckContainerNames(ctx, reinterpret_cast<const CK_BYTE*>(label), labelLen,
                                             id, idLen);
    if (rv != CKR_OK) return rv;
    // Labels are compared exactly: a change of case is a change.
    const std::string oldLabel = p11attr::FieldText(record->label);
    const bool labelChanged = oldLabel != std::string(label, labelLen);
    if (labelChanged) {
        if (labelLen >= sizeof changed.label) {
            P11LOG(LOG_ERROR, "label length %zu too big", labelLen);
            return DEV_RV_BINDING_FAILURE;
        }
        p11attr::PutField(changed.label, std::string(label, labelLen));
    }
    const bool idChanged = idLen != record->idLen || newSigningId != signingId ||
                           (idLen != 0 && std::memcmp(id, record->id, idLen) != 0);
    if (idChanged) {
        // The signature pair's objects carry the id with "#1": it must fit
        // the listing's 128 bytes.
        if (idLen > sizeof changed.id - 1) {
            P11LOG(LOG_ERROR, "objIDlen %lu too big", idLen);
            return DEV_RV_BINDING_FAILURE;
        }
        std::memset(changed.id, 0, sizeof changed.id);
        changed.idLen = static_cast<std::uint8_t>(idLen);
        if (idLen != 0) std::memcpy(changed.id, id, idLen);
    }
    if (!labelChanged && !idChanged) return CKR_OK;
    // Identifiers are unique among the token's containers: an identifier
    // another container answers would make a client sign with the wrong key,
    // and a certificate written under it replace the other one's. Refused,
    // as a generation refuses it.
    if (idChanged)
        for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts; ++i) {
            const p11attr::ContRecord& c = image.conts[i];
            if (image.contUsed[i] != 1 || &c == record || p11attr::FieldText(c.app) != tokenApp)
                continue;
            if (c.idLen == idLen && (idLen == 0 || std::memcmp(c.id, id, idLen) == 0)) {
                P11LOG(LOG_ERROR, "identifier of container index %d is container index %d's", index,
                       c.index);
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
    changed.flags = newSigningId ? p11attr::kSigningPairId : 0;

    if (ctx->objIdMode != 0 && (idLen != 0 || newSigningId)) {
        // The token's names carry label and id: the SKF library renames the
        // container of this token number when the second number is 9.
        const std::string newLabel = p11attr::FieldText(changed.label);
        std::string name = newLabel + SkfIdPart(id, idLen, newSigningId);
        name += static_cast<char>('0' + record->tokenIndex);
        name += '\0';
        name += '9';
        name += '\0';
        name += '\0';
        if (newLabel.size() >= sizeof changed.name || record->tokenIndex > 9) {
            P11LOG(LOG_ERROR, "label length %zu or token index %d beyond a container name",
                   newLabel.size(), record->tokenIndex);
            return DEV_RV_BINDING_FAILURE;
        }
        rv = OpenApp(ctx);
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08lx", rv);
            return rv;
        }
        HCONTAINER h = nullptr;
        const std::uint32_t e =
            KV_SKF_CALL(FuncList(), SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &h);
        if (e == SAR_OK && h != nullptr) KV_SKF_CLOSE(FuncList(), SKF_CloseContainer, h);
        CloseApp(ctx);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "---->write container attribute Error . Code is : 0x%08x", e);
            return DevResult(e);
        }
        p11attr::PutField(changed.name, newLabel);
    }
    rv = p11_OptCont(ctx, &changed, kOptModify, nullptr);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_OptCont attribute Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    return CKR_OK;
}

CK_RV CUlvarDev::EnumDevObj(DevTokenCtx* ctx, CK_BBOOL isPrivate, DevObjInfo* objects,
                            CK_ULONG* count) {
    static constexpr const char* kLogFn = "CUlvarDev::EnumDevObj";
    if (ctx == nullptr || objects == nullptr || count == nullptr) return DEV_RV_BINDING_FAILURE;
    *count = 0;
    P11LOG(LOG_DEBUG, "in IsPrivate=%d", isPrivate);
    P11AttrImage image;
    CK_RV rv = ReadObjAttr(ctx, image);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->p11_EnumCont Error . Code is : 0x%08lx", rv);
        return rv | DEV_RV_SKF_FLAG;
    }
    DevObjRows rows(objects);
    rv = ListContainerObjects(*this, ctx, image, isPrivate != 0, rows);
    if (rv != CKR_OK) return rv;
    ListDataObjects(ctx, image, isPrivate != 0, rows);
    *count = rows.Count();
    P11LOG(LOG_DEBUG, "return count=%lu", *count);
    return CKR_OK;
}
