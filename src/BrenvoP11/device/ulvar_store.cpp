// CUlvarDev: the attribute store's operations under the names the token
// binding gives them, forwarded to the context's CP11AttrStore.
#include <new>

#include "attrstore/attr_store.h"
#include "attrstore/p11_attr_image.h"
#include "device/token_ctx.h"
#include "device/ulvar_dev.h"
#include "device/ulvar_test_view.h"

CP11AttrStore& CUlvarDev::Store(DevTokenCtx* ctx) { return *ctx->attrStore; }

CK_RV CUlvarDev::CheckVersion(DevTokenCtx* ctx) {
    if (ctx->attrStore == nullptr) ctx->attrStore = new (std::nothrow) CP11AttrStore(*this, ctx);
    if (ctx->attrStore == nullptr) return DEV_RV_BINDING_FAILURE;
    return ctx->attrStore->CheckVersion();
}

CK_RV CUlvarDev::ReadObjAttr(DevTokenCtx* ctx, p11attr::P11AttrImage& image) {
    return Store(ctx).CurrentImage(image);
}

CK_RV CUlvarDev::WriteObjAttr(DevTokenCtx* ctx, std::size_t offset, const void* data,
                              std::size_t length) {
    return Store(ctx).WriteObjAttr(offset, data, length);
}

CK_RV CUlvarDev::p11_OptCont(DevTokenCtx* ctx, p11attr::ContRecord* record, CK_ULONG operation,
                             p11attr::P11AttrImage* image) {
    return Store(ctx).OptCont(record, operation, image);
}

CK_RV CUlvarDev::p11_OptFile(DevTokenCtx* ctx, p11attr::FileRecord* record, CK_ULONG operation,
                             p11attr::P11AttrImage* image) {
    return Store(ctx).OptFile(record, operation, image);
}

CK_RV CUlvarDev::RemoveLeftovers(DevTokenCtx* ctx) {
    if (ctx == nullptr || ctx->attrStore == nullptr) return CKR_OK;
    return ctx->attrStore->RemoveLeftovers();
}

CK_RV CUlvarDev::FollowToken(DevTokenCtx* ctx, bool* changed, std::vector<CK_ULONG>* replaced) {
    *changed = false;
    if (ctx == nullptr || ctx->attrStore == nullptr) return CKR_OK;
    // Changes found since the last call count too (a login's removal of
    // leftovers reconciles first).
    const CK_RV rv = ctx->attrStore->ReconcileNow();
    const CP11AttrStore::Changes c = ctx->attrStore->TakeChanges();
    *changed = c.changed;
    // The references of a container record's slot (its pairs' keys and
    // certificates) and of a file record's slot (its data object).
    for (CK_ULONG i = 0; i < p11attr::kConts; ++i)
        if ((c.conts >> i & 1u) != 0)
            for (CK_ULONG kind : {0x01010000UL, 0x01020000UL, 0x01030000UL, 0x02010000UL,
                                  0x02020000UL, 0x02030000UL})
                replaced->push_back(kind | i);
    for (CK_ULONG i = 0; i < p11attr::kFiles; ++i)
        if ((c.files >> i & 1u) != 0) replaced->push_back(0x00040000UL + i);
    return rv;
}

// ---- Test view ----

const char* UlvarTestView::RowName(const CUlvarDev& dev, CK_ULONG row) {
    return dev._devPathList[row];
}

std::uint8_t UlvarTestView::RowState(const CUlvarDev& dev, CK_ULONG row) {
    return dev._devPathFlag[row];
}

const p11attr::P11AttrImage* UlvarTestView::AttrImage(DevTokenCtx* ctx) {
    return ctx != nullptr && ctx->attrStore != nullptr ? ctx->attrStore->Held() : nullptr;
}
