/*
 * Checks a container handle before a key operation, and manages the device library's asymmetric
 * key objects. ContainerPrologue tests the handle's pointers in order and logs the first null one.
 * It then applies the PIN gate and finally requires the device function table. TokenKeyObject
 * pairs AsymKeyInit with AsymKeyFinal, so an object is finalised on re-init, on release or at
 * scope exit. SigningKey picks a private-key file from a container record.
 */
#include "keys/container_keys.h"

namespace skf {

// The checks run in dependency order: pDevCtx is tested before its pCtx, and the PIN gate reads
// both pDevCtx and pAppCtx only after they are known non-null.
uint32_t ContainerPrologue(const char* function, const ConCtx* con, bool pinGate,
                           const char* prefix) {
    const std::string p = prefix;
    if (con == nullptr)
        return NullPointer(function, p.c_str(), __LINE__, kNullContext, kFileDevFunc);
    if (con->pContCtx == nullptr)
        return NullPointer(function, (p + "->pContCtx").c_str(), __LINE__, kNullContext,
                           kFileDevFunc);
    if (con->pDevCtx == nullptr || con->pDevCtx->pCtx == nullptr)
        return NullPointer(function, (p + "->pDevCtx").c_str(), __LINE__, kNullContext,
                           kFileDevFunc);
    if (con->pAppCtx == nullptr)
        return NullPointer(function, (p + "->pAppCtx").c_str(), __LINE__, kNullContext,
                           kFileDevFunc);
    // With pinGate, the PIN must have been verified unless the device's bOneApp is set. Without
    // pinGate, the login state is not checked at all.
    if (pinGate && con->pDevCtx->bOneApp == 0 && con->pAppCtx->bVerified == 0) {
        KLOG(LOG_ERROR, "Need Verify PIN");
        return SAR_USER_NOT_LOGGED_IN;
    }
    if (g_FuncList == nullptr) return SAR_FAIL;
    return SAR_OK;
}

uint32_t TokenKeyObject::init(UkTokenContext* token, BYTE alg, BYTE use, BYTE padding,
                              const UkFid* fid, DWORD keySize) {
    UkAsymKeyParam param{};
    param.algId = alg;
    param.useKind = use;
    param.padding = padding;
    param.key = fid;
    param.keySize = keySize;
    // Any earlier object is finalised first, so a second init on the same TokenKeyObject does not
    // keep the first object open.
    release();
    return g_FuncList->AsymKeyInit(token, &param, &obj_);
}

void TokenKeyObject::release() {
    // obj_ is cleared even when the function table is gone, so release can be called again and the
    // destructor never finalises the same object twice.
    if (obj_ != nullptr && g_FuncList != nullptr) g_FuncList->AsymKeyFinal(obj_);
    obj_ = nullptr;
}

const UkFid* SigningKey(const UkContainerRecord& rec, BYTE* sizeByte) {
    // sizeByte is written only when a key is found; on a null return it keeps whatever the caller
    // put there.
    if (rec.signKeyLen != 0) {
        *sizeByte = rec.signKeyLen;
        return &rec.signPriFid;
    }
    if (rec.exKeyLen != 0) {
        *sizeByte = rec.exKeyLen;
        return &rec.exPriFid;
    }
    return nullptr;
}

}  // namespace skf
