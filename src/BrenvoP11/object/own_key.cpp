/*
 * Runs a private-key operation at a key's token reference and keeps the result only when the
 * caller's check says the key itself answered. On a doubtful failure or a foreign answer,
 * RunOnOwnKey asks the key's place finder, moves the reference there and runs exactly once more.
 */
#include "object/own_key.h"

#include "device/dev_lib.h"
#include "log/p11_log.h"

namespace p11own {

bool MayHaveMovedOn(CK_RV rv) {
    if (rv == CKR_DEVICE_ERROR || rv == DEV_RV_BINDING_FAILURE) return true;
    // SKF codes as the back end hands them on (0x8A0000xx).
    if ((rv & 0xFFFFFF00UL) != (DEV_RV_SKF_FLAG | 0x0A000000UL)) return false;
    switch (rv & 0xFFUL) {
        case 0x24:  // SAR_PIN_INCORRECT
        case 0x25:  // SAR_PIN_LOCKED
        case 0x2D:  // SAR_USER_NOT_LOGGED_IN
            return false;
        default:
            return true;
    }
}

CK_RV RunOnOwnKey(CStorageObject& key, CK_ULONG* ref, const std::function<CK_RV(CK_ULONG)>& run,
                  const std::function<bool()>& fromKey) {
    static constexpr const char* kLogFn = "p11own::RunOnOwnKey";
    CK_RV rv = run(*ref);
    if (rv == CKR_OK && fromKey()) return CKR_OK;
    if (rv != CKR_OK && !MayHaveMovedOn(rv)) return rv;
    P11LOG(LOG_WARN, "key %#lx: %s [%#lx]: where is it now", *ref,
           rv == CKR_OK ? "the token answered with another key" : "the operation failed", rv);
    CK_ULONG now = 0;
    const CK_RV found = key.FindPlace(&now);
    if (found != CKR_OK) {
        // Nobody can tell where the key is: an answer that is not its own is
        // none.
        P11LOG(LOG_ERROR, "key %#lx not followed [%#lx]", *ref, found);
        // A real failure keeps its own code. A success with a foreign answer becomes the lookup's
        // device error or removal, or else an invalid handle.
        if (rv != CKR_OK) return rv;
        return found == CKR_DEVICE_ERROR || found == CKR_DEVICE_REMOVED ? found
                                                                        : CKR_KEY_HANDLE_INVALID;
    }
    if (now == 0) {
        P11LOG(LOG_ERROR, "key %#lx: the token holds it no more", *ref);
        return CKR_KEY_HANDLE_INVALID;
    }
    // At an unchanged place a failure is the operation's own, and retrying would only repeat it; a
    // foreign answer at the same place still gets its one retry.
    if (now == *ref && rv != CKR_OK) return rv;
    if (now != *ref) {
        P11LOG(LOG_INFO, "key %#lx is at %#lx now", *ref, now);
        *ref = now;
        key.SetULongAttr(CKA_DEV_OBJ_REF, now);
    }
    // This second run is the last: a foreign answer now is reported, not chased further.
    rv = run(*ref);
    if (rv == CKR_OK && !fromKey()) {
        P11LOG(LOG_ERROR, "key %#lx: the token's answer is not the key's", *ref);
        return CKR_DEVICE_ERROR;
    }
    return rv;
}

}  // namespace p11own
