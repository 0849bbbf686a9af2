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
#include "device/ulvar_dev.h"
#include "log/p11_log.h"

using p11attr::P11AttrImage;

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
    // The signature pair reports the container's id with "#1" appended.
    if (idLen > 2 && id[idLen - 2] == '#' && id[idLen - 1] == '1') idLen -= 2;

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
    const bool idChanged =
        idLen != record->idLen || (idLen != 0 && std::memcmp(id, record->id, idLen) != 0);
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

    if (ctx->objIdMode != 0 && idLen != 0) {
        // The token's names carry label and id: the SKF library renames the
        // container of this token number when the second number is 9.
        const std::string newLabel = p11attr::FieldText(changed.label);
        std::string name = newLabel + SkfIdPart(id, idLen);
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
    const std::string tokenApp = p11attr::FieldText(ctx->tokenAppName, sizeof ctx->tokenAppName);
    CK_ULONG n = 0;
    auto add = [&](std::uint32_t cls, const std::uint8_t* id, std::size_t idLen, bool sigSuffix,
                   const std::string& label, std::uint32_t ref, std::uint32_t a, std::uint32_t b,
                   std::uint32_t c) {
        if (n >= kDevObjMax) return;
        DevObjInfo& o = objects[n++];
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
    };

    // Listing containers and exporting public keys and certificates needs no
    // PIN: the application is opened without presenting the logged-in roles'
    // PINs again, so a listing never spends a retry.
    const kv::skf::SKFFunctionList* t = FuncList();
    if (ctx->tokenAppName[0] == '\0') {
        P11LOG(LOG_ERROR, "---->OpenApp Error . no token application");
        return CKR_USER_PIN_NOT_INITIALIZED;
    }
    const std::uint32_t opened =
        KV_SKF_CALL(t, SKF_OpenApplication, ctx->hDev, ctx->tokenAppName, &ctx->hApp);
    if (opened != SAR_OK) {
        ctx->hApp = nullptr;
        P11LOG(LOG_ERROR, "---->OpenApp Error . Code is : 0x%08x", opened);
        return DevResult(opened);
    }
    for (std::size_t i = 0; i < image.contCount && i < p11attr::kConts; ++i) {
        const p11attr::ContRecord& r = image.conts[i];
        if (image.contUsed[i] != 1 || p11attr::FieldText(r.app) != tokenApp) continue;
        // A session key pair's container holds no token objects.
        if (p11hidden::IsHidden(p11attr::FieldText(r.name))) continue;
        std::string name = Store(ctx).ContainerName(r);
        const std::string label = p11attr::FieldText(r.label);
        HCONTAINER h = nullptr;
        // A container the token does not hold is skipped; a token that could
        // not be asked (or answered wrongly) fails the listing: a short list
        // is never reported as the token's.
        auto failed = [&](std::uint32_t code) {
            if (h != nullptr) KV_SKF_CLOSE(t, SKF_CloseContainer, h);
            CloseApp(ctx);
            P11LOG(LOG_ERROR, "container index %zu: token error %#x", i, code);
            return DevResult(code);
        };
        std::uint32_t e = KV_SKF_CALL(t, SKF_OpenContainer, ctx->hApp, SkfName(name).data(), &h);
        if (e != SAR_OK) {
            P11LOG(LOG_ERROR, "----->SKF_OpenContainer index %zu ERR[%#x]", i, e);
            h = nullptr;
            if (IsDeviceFailure(e)) return failed(e);
            continue;
        }
        ULONG type = 0;
        e = KV_SKF_CALL(t, SKF_GetContainerType, h, &type);
        if (e != SAR_OK || (type != 1 && type != 2)) {
            P11LOG(LOG_DEBUG, "container index %zu: type %lu, result %#x", i,
                   static_cast<unsigned long>(type), e);
            KV_SKF_CLOSE(t, SKF_CloseContainer, h);
            continue;
        }
        std::vector<BYTE> encBlob(4096), sigBlob(4096);
        ULONG encLen = static_cast<ULONG>(encBlob.size()),
              sigLen = static_cast<ULONG>(sigBlob.size());
        const std::uint32_t encRv =
            KV_SKF_CALL(t, SKF_ExportPublicKey, h, FALSE, encBlob.data(), &encLen);
        if (IsDeviceFailure(encRv)) return failed(encRv);
        const std::uint32_t sigRv =
            KV_SKF_CALL(t, SKF_ExportPublicKey, h, TRUE, sigBlob.data(), &sigLen);
        if (IsDeviceFailure(sigRv)) return failed(sigRv);
        const bool enc = encRv == SAR_OK, sig = sigRv == SAR_OK;
        if (!enc && !sig) {
            KV_SKF_CLOSE(t, SKF_CloseContainer, h);
            continue;
        }
        // Key size from the blob: RSA after its algorithm field, SM2 first.
        const std::vector<BYTE>& blob = enc ? encBlob : sigBlob;
        const ULONG blobLen = enc ? encLen : sigLen;
        const std::size_t at = type == 1 ? 4 : 0;
        std::uint32_t bits = 0;
        if (blobLen >= at + 4 && blobLen <= blob.size()) std::memcpy(&bits, blob.data() + at, 4);
        const std::uint32_t keyType = type == 1 ? 0u : 0x10001u;
        const std::uint32_t idx = r.index;
        const std::uint32_t keyClass = isPrivate != 0 ? 3u : 2u;
        if (enc)
            add(keyClass, r.id, r.idLen, false, label,
                (isPrivate != 0 ? 0x01020000u : 0x01010000u) | idx, 1, keyType, bits);
        if (sig)
            add(keyClass, r.id, r.idLen, true, label,
                (isPrivate != 0 ? 0x02020000u : 0x02010000u) | idx, 0, keyType, bits);
        if (isPrivate == 0) {
            ULONG certLen = 0;
            const std::uint32_t encCert =
                enc ? KV_SKF_CALL(t, SKF_ExportCertificate, h, FALSE, nullptr, &certLen)
                    : std::uint32_t{SAR_CERTNOTFOUNTERR};
            if (IsDeviceFailure(encCert)) return failed(encCert);
            if (encCert == SAR_OK)
                add(1, r.id, r.idLen, false, label, 0x01030000u | idx, 1, keyType, bits);
            certLen = 0;
            const std::uint32_t sigCert =
                sig ? KV_SKF_CALL(t, SKF_ExportCertificate, h, TRUE, nullptr, &certLen)
                    : std::uint32_t{SAR_CERTNOTFOUNTERR};
            if (IsDeviceFailure(sigCert)) return failed(sigCert);
            if (sigCert == SAR_OK)
                add(1, r.id, r.idLen, true, label, 0x02030000u | idx, 0, keyType, bits);
        }
        KV_SKF_CLOSE(t, SKF_CloseContainer, h);
    }
    CloseApp(ctx);

    // Data objects as the store records them: the public listing the public
    // ones, the user's listing all of them. A token that gives file values
    // only to a verified PIN (multi-application mode) lets the public listing
    // before the login read none; the user's listing reads them then (the
    // slot lists an object once).
    for (std::size_t i = 0; i < image.fileCount && i < p11attr::kFiles; ++i) {
        const p11attr::FileRecord& f = image.files[i];
        if (image.fileUsed[i] != 1 || p11attr::FieldText(f.app) != tokenApp) continue;
        if (f.isPrivate != 0 && isPrivate == 0) continue;
        add(0, f.id, f.idLen, false, p11attr::FieldText(f.label), 0x00040000u + f.index,
            f.isPrivate, f.modifiable, f.index);
    }
    *count = n;
    P11LOG(LOG_DEBUG, "return count=%lu", n);
    return CKR_OK;
}
