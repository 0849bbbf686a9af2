#include "object/token_identity.h"

namespace {

// The values that stand for a token object of this class (empty: none).
CP11Object::Bytes IdentityValue(const CP11Object& o) {
    CP11Object::Bytes v;
    auto add = [&](CK_ATTRIBUTE_TYPE type) {
        const CP11Object::Bytes* b = o.GetAttribute(type);
        if (b == nullptr || b->empty()) return false;
        // Each part with its length, so that two splits of one byte string
        // never look alike.
        const std::size_t n = b->size();
        v.push_back(static_cast<CK_BYTE>(n >> 8));
        v.push_back(static_cast<CK_BYTE>(n));
        v.insert(v.end(), b->begin(), b->end());
        return true;
    };
    const CK_OBJECT_CLASS cls = o.GetClass();
    bool whole = false;
    if (cls == CKO_CERTIFICATE)
        whole = add(CKA_VALUE);
    else if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY)
        whole = o.HasAttribute(CKA_MODULUS) ? add(CKA_MODULUS) && add(CKA_PUBLIC_EXPONENT)
                                            : add(CKA_SM2_X) && add(CKA_SM2_Y);
    if (!whole) v.clear();
    return v;
}

CK_ULONG Ref(const CP11Object& o) {
    CK_ULONG ref = 0;
    return o.GetULongAttr(CKA_DEV_OBJ_REF, &ref) ? ref : 0;
}

}  // namespace

bool SamePlaceOnToken(const CP11Object& a, const CP11Object& b) {
    if (!a.IsTokenObject() || !b.IsTokenObject() || a.GetClass() != b.GetClass()) return false;
    CK_ULONG ra = 0, rb = 0, ka = 0, kb = 0;
    const bool keyA = a.GetULongAttr(CKA_KEY_TYPE, &ka), keyB = b.GetULongAttr(CKA_KEY_TYPE, &kb);
    return a.GetULongAttr(CKA_DEV_OBJ_REF, &ra) && b.GetULongAttr(CKA_DEV_OBJ_REF, &rb) &&
           ra == rb && keyA == keyB && ka == kb;
}

bool SameObjectOnToken(const CP11Object& listed, const CP11Object& fresh) {
    const CK_OBJECT_CLASS cls = listed.GetClass();
    if (cls == CKO_DATA) return SamePlaceOnToken(listed, fresh);
    const CP11Object::Bytes known = IdentityValue(listed);
    if (known.empty()) return SamePlaceOnToken(listed, fresh);
    if (!listed.IsTokenObject() || !fresh.IsTokenObject() || fresh.GetClass() != cls) return false;
    CK_ULONG ka = 0, kb = 0;
    const bool keyA = listed.GetULongAttr(CKA_KEY_TYPE, &ka),
               keyB = fresh.GetULongAttr(CKA_KEY_TYPE, &kb);
    if (keyA != keyB || ka != kb || Ref(listed) == 0 || Ref(fresh) == 0) return false;
    // The pair and the kind of object (upper bytes of the reference); the
    // container's index (low byte) is where the key is, not what it is.
    if ((Ref(listed) & 0xFFFF0000UL) != (Ref(fresh) & 0xFFFF0000UL)) return false;
    return IdentityValue(fresh) == known;
}
