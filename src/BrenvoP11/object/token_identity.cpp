#include "object/token_identity.h"

#include <span>

#include "common/pk/sm2.h"
#include "device/key_blocks.h"

namespace {

// The values that stand for a token object of this class (empty: none).
CP11Object::Bytes IdentityValue(const CP11Object& o) {
    const CK_OBJECT_CLASS cls = o.GetClass();
    if (cls == CKO_CERTIFICATE) {
        const CP11Object::Bytes* v = o.GetAttribute(CKA_VALUE);
        return v != nullptr ? *v : CP11Object::Bytes{};
    }
    if (cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY) return PublicKeyValue(o);
    return {};
}

std::span<const std::uint8_t> Value(const CP11Object& o, CK_ATTRIBUTE_TYPE type) {
    const CP11Object::Bytes* v = o.GetAttribute(type);
    return v != nullptr ? std::span<const std::uint8_t>(*v) : std::span<const std::uint8_t>();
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

std::vector<std::uint8_t> PublicKeyValue(const CP11Object& key) {
    if (key.HasAttribute(CKA_MODULUS))
        return p11keys::RsaPublicValue(Value(key, CKA_MODULUS), Value(key, CKA_PUBLIC_EXPONENT));
    // A private half not yet on the token: the point its private value
    // makes, which the token will hold.
    if (const std::span<const std::uint8_t> d = Value(key, CKA_SM2_D); d.size() == 32) {
        Sm2PublicKey point{};
        SM2_PublicFromPrivate(d.data(), &point);
        return p11keys::Sm2PublicValue(point.x, point.y);
    }
    return p11keys::Sm2PublicValue(Value(key, CKA_SM2_X), Value(key, CKA_SM2_Y));
}
