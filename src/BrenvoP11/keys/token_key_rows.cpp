// What a template may ask of a key the token is to hold.
#include <cstring>

#include "keys/key_common.h"
#include "log/p11_log.h"
#include "log/value_names.h"

namespace p11keys {

namespace {

bool IsUsage(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
        case CKA_ENCRYPT:
        case CKA_DECRYPT:
        case CKA_WRAP:
        case CKA_UNWRAP:
        case CKA_SIGN:
        case CKA_SIGN_RECOVER:
        case CKA_VERIFY:
        case CKA_VERIFY_RECOVER:
        case CKA_DERIVE:
            return true;
        default:
            return false;
    }
}

// The rows the token keeps, or that are checked where the key is made:
// class, key type, CKA_TOKEN, label, CKA_ID, the device reference, key
// values and how the key came to be.
bool TokenKeepsKeyRow(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_CLASS || type == CKA_KEY_TYPE || type == CKA_TOKEN || type == CKA_LABEL ||
           type == CKA_ID || type == CKA_DEV_OBJ_REF || P11IsKeyComponent(type);
}

}  // namespace

bool NamesSigningPair(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; templ != nullptr && i < count; ++i)
        if (templ[i].type == CKA_ID)
            return templ[i].pValue != nullptr && templ[i].ulValueLen > 2 &&
                   std::memcmp(
                       static_cast<const CK_BYTE*>(templ[i].pValue) + templ[i].ulValueLen - 2, "#1",
                       2) == 0;
    return false;
}

bool AsksLoginPerUse(const CK_ATTRIBUTE* templ, CK_ULONG count) {
    for (CK_ULONG i = 0; templ != nullptr && i < count; ++i)
        if (templ[i].type == CKA_ALWAYS_AUTHENTICATE && templ[i].pValue != nullptr &&
            templ[i].ulValueLen != 0 && *static_cast<const CK_BYTE*>(templ[i].pValue) != 0)
            return true;
    return false;
}

CK_RV CheckTokenKeyRows(const CKeyObject& fresh, bool exchange, bool signs,
                        const CK_ATTRIBUTE* templ, CK_ULONG count) {
    static constexpr const char* kLogFn = "p11keys::CheckTokenKeyRows";
    const bool isPrivate = fresh.GetClass() == CKO_PRIVATE_KEY;
    const char* half = isPrivate ? "private" : "public";
    for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        const CP11Object::Bytes* def = fresh.GetAttribute(a.type);
        // Kept by the token, checked where the key is made, or a type the
        // key lacks (refused when the template is applied).
        if (def == nullptr || TokenKeepsKeyRow(a.type)) continue;
        const bool asked =
            a.pValue != nullptr && a.ulValueLen != 0 && *static_cast<const CK_BYTE*>(a.pValue) != 0;
        if (a.type == CKA_TRUSTED) {
            if (!asked) continue;
            P11LOG(LOG_ERROR, "%s CKA_TRUSTED asked by the user", half);
            return CKR_ATTRIBUTE_READ_ONLY;
        }
        if (IsUsage(a.type)) {
            // What every program lists: the exchange pair encrypts, decrypts,
            // wraps and unwraps; the pair's keys sign where it signs. A
            // signing pair's key asked to encrypt or decrypt is made as the
            // signing pair its name asks for, and answers false everywhere;
            // a public key answers verification with recovery everywhere
            // (SetPairUsage).
            bool listed = def->size() == 1 && (*def)[0] != 0;
            if (IsCipherUsage(a.type)) listed = exchange;
            if (a.type == CKA_SIGN || a.type == CKA_SIGN_RECOVER) listed = signs;
            if (asked == listed || (asked && IsCipherUsage(a.type)) || a.type == CKA_VERIFY_RECOVER)
                continue;
            P11LOG(LOG_ERROR, "%s %s %d asked of the %s pair", half, GetCKAName(a.type),
                   asked ? 1 : 0, exchange ? "exchange" : "signing");
            return CKR_TEMPLATE_INCONSISTENT;
        }
        const bool same = a.type == CKA_PRIVATE ? asked == isPrivate : P11SameValue(*def, a);
        if (!same) {
            P11LOG(LOG_ERROR, "%s %s of %lu bytes: the token keeps no such value", half,
                   GetCKAName(a.type), a.pValue != nullptr ? a.ulValueLen : 0UL);
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
    }
    return CKR_OK;
}

}  // namespace p11keys
