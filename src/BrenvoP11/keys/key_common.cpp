/*
 * Holds what the RSA and SM2 key objects share on the token. The helpers check a key's CKA_LABEL
 * and CKA_ID against the device's container rules and write them back. They also derive usage
 * flags from whether a pair signs, and keep a bounded byte buffer that wipes what it holds.
 * CPrivateKeyObj::GenKeyPair settles a new pair's label, CKA_ID and pair kind, and copies the
 * names onto both keys. It then asks the device to generate the keys. A pair counts as signing
 * when its CKA_ID ends in "#1".
 */
#include "keys/key_common.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/dev_lib.h"
#include "attrstore/hidden_names.h"
#include "device/key_blocks.h"
#include "log/p11_log.h"
#include "platform/clock.h"
#include "platform/memory.h"

namespace p11keys {

// The output is zeroed first, so any unused bytes of the label and id stay zero after a partial
// copy or an early failure.
CK_RV TakeLabelId(const CStorageObject& object, KeyLabelId* out) {
    *out = KeyLabelId{};
    const CP11Object::Bytes* l = object.GetAttribute(CKA_LABEL);
    const CP11Object::Bytes* i = object.GetAttribute(CKA_ID);
    const std::size_t labelLen = l != nullptr ? l->size() : 0;
    out->idLen = i != nullptr ? i->size() : 0;
    // The label must be strictly shorter than its buffer, which keeps a terminating zero; the id
    // may fill its buffer completely. Both limits are checked before any copy.
    if (labelLen >= sizeof out->label || out->idLen > sizeof out->id)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (labelLen != 0) std::memcpy(out->label, l->data(), labelLen);
    if (out->idLen != 0) std::memcpy(out->id, i->data(), out->idLen);
    // The names are copied before the device check. A caller that gets CKR_DEVICE_REMOVED still
    // receives the names.
    if (object.Dev() == nullptr) return CKR_DEVICE_REMOVED;
    return object.Dev()->CheckContainerNames(object.TokenCtx(), l != nullptr ? l->data() : nullptr,
                                             labelLen, out->id, out->idLen);
}

CK_RV WriteBackLabelId(CStorageObject& object) {
    KeyLabelId names;
    const CK_RV rv = TakeLabelId(object, &names);
    // TakeLabelId only returns CKR_OK after confirming Dev() is non-null, which is why Dev() is
    // used below without its own check.
    if (rv != CKR_OK) return rv;
    return object.Dev()->ModifyDevObj(object.TokenCtx(), object.DevObjRef(), names.label, names.id,
                                      names.idLen);
}

CK_RV StartDigest(const CStorageObject& key, CK_MECHANISM_TYPE mechanism,
                  std::unique_ptr<CDigest>* digest) {
    // The digest is built in a local and moved out only after Init succeeds. On any failure
    // *digest is left as it was.
    std::unique_ptr<CDigest> made;
    CK_RV rv = MakeDigestObj(mechanism, &made);
    if (rv != CKR_OK) return rv;
    made->SetDevice(key.Dev(), key.TokenCtx());
    rv = made->Init();
    if (rv != CKR_OK) return rv;
    *digest = std::move(made);
    return CKR_OK;
}

void OpBuffer::Clear() {
    // The bytes are wiped before clear() releases them, so the contents do not linger in memory.
    if (!_bytes.empty()) kv::plat::SecureWipe(_bytes.data(), _bytes.size());
    _bytes.clear();
}

bool OpBuffer::Append(const CK_BYTE* data, CK_ULONG length, std::size_t limit) {
    // Checking length > limit first keeps limit - length from underflowing. For example, with
    // limit 64, 60 bytes held and length 8, 60 > 56 rejects the append. A null pointer is accepted
    // only with length 0.
    if (length > limit || _bytes.size() > limit - length || (data == nullptr && length != 0))
        return false;
    // With the full limit reserved, later inserts up to the limit never reallocate. The old buffer
    // is wiped by Clear before the swap, so no stale copy stays in freed memory.
    if (_bytes.capacity() < limit) {
        // Reserved once, so that no copy of the bytes is left behind.
        std::vector<CK_BYTE> grown;
        grown.reserve(limit);
        grown.assign(_bytes.begin(), _bytes.end());
        Clear();
        _bytes.swap(grown);
    }
    _bytes.insert(_bytes.end(), data, data + length);
    return true;
}

CK_RV SetUsageFromRef(CPrivateKeyObj& privateKey, CK_ULONG ref) {
    // A pair signs when its device reference names a signing pair, or when it is an exchange pair
    // whose key also signs.
    const bool signs = IsSignPair(ref) || privateKey.ExchangeKeySigns();
    // CKA_SIGN stays true only if it was already true and the pair signs; a non-signing pair
    // always ends with it false. CKA_SIGN_RECOVER follows the same rule.
    CK_RV rv = privateKey.SetBoolAttr(CKA_SIGN, signs && privateKey.GetBoolAttr(CKA_SIGN));
    if (rv == CKR_OK)
        rv = privateKey.SetBoolAttr(CKA_SIGN_RECOVER,
                                    signs && privateKey.GetBoolAttr(CKA_SIGN_RECOVER));
    if (rv == CKR_OK) rv = SetPairUsage(privateKey);
    return rv;
}

bool IsSigningPairKey(const CP11Object& key) {
    CK_ULONG ref = 0;
    // A missing CKA_DEV_OBJ_REF or a reference of 0 (a key with no place on the token) never
    // counts as a signing pair.
    return key.GetULongAttr(CKA_DEV_OBJ_REF, &ref) && ref != 0 && IsSignPair(ref);
}

bool IsCipherUsage(CK_ATTRIBUTE_TYPE type) {
    return type == CKA_DECRYPT || type == CKA_UNWRAP || type == CKA_ENCRYPT || type == CKA_WRAP;
}

CK_RV SetPairUsage(CP11Object& key) {
    // Every program lists a token public key verifying with recovery: a
    // public-key operation in software that the token keeps no record of.
    if (key.IsTokenObject() && key.HasAttribute(CKA_VERIFY_RECOVER)) {
        // Only set when the attribute is already present; a key without it gains nothing.
        const CK_RV rv = key.SetBoolAttr(CKA_VERIFY_RECOVER, true);
        if (rv != CKR_OK) return rv;
    }
    if (!IsSigningPairKey(key)) return CKR_OK;
    // A signing pair's key does no ciphering, so each of these four flags it carries is forced
    // false; absent flags are not added.
    for (CK_ATTRIBUTE_TYPE type : {CKA_DECRYPT, CKA_UNWRAP, CKA_ENCRYPT, CKA_WRAP}) {
        if (!key.HasAttribute(type)) continue;
        const CK_RV rv = key.SetBoolAttr(type, false);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

bool IsWaitingPublicHalf(const CP11Object& object) {
    CK_ULONG ref = 0, type = 0;
    // A public token key that has a key type but no CKA_DEV_OBJ_REF attribute has not yet been
    // tied to a private half on the token.
    return object.GetClass() == CKO_PUBLIC_KEY && object.IsTokenObject() &&
           object.GetULongAttr(CKA_KEY_TYPE, &type) && !object.GetULongAttr(CKA_DEV_OBJ_REF, &ref);
}

bool NamesSigningPair(const CP11Object& key) {
    const CP11Object::Bytes* id = key.GetAttribute(CKA_ID);
    // The id must be longer than the suffix itself. "ab#1" qualifies, while "#1" alone does not.
    return id != nullptr && id->size() > 2 && (*id)[id->size() - 2] == '#' &&
           (*id)[id->size() - 1] == '1';
}

}  // namespace p11keys

// ---- What the RSA and SM2 keys share on the token ----

// A public key that waits for its private half (no place on the token yet)
// lives in this program alone: its names change, and it goes, here only.
CK_RV CPublicKeyObj::ModifyPrivateAttr() {
    // A reference of 0 means the key has no place on the token yet, so renaming it stays local.
    return DevObjRef() == 0 ? CKR_OK : p11keys::WriteBackLabelId(*this);
}
// A waiting public key is removed locally with CKR_OK. One already placed on the token cannot be
// deleted through this call.
CK_RV CPublicKeyObj::DelFromToken() { return DevObjRef() == 0 ? CKR_OK : CKR_FUNCTION_FAILED; }

CK_RV CPrivateKeyObj::ModifyPrivateAttr() { return p11keys::WriteBackLabelId(*this); }
CK_RV CPrivateKeyObj::DelFromToken() {
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    // Deletion goes through the private key's device reference.
    return Dev()->DeletePriKey(TokenCtx(), DevObjRef());
}

// ---- CPrivateKeyObj::GenKeyPair: label, CKA_ID and usage of a new pair ----

namespace {

bool Asked(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    // Only an entry with a non-empty value whose first byte is nonzero counts. An attribute
    // explicitly set to CK_FALSE is not treated as asked.
    for (CK_ULONG i = 0; templ != nullptr && i < count; ++i)
        if (templ[i].type == type && templ[i].pValue != nullptr && templ[i].ulValueLen != 0 &&
            *static_cast<const CK_BYTE*>(templ[i].pValue) != 0)
            return true;
    return false;
}

}  // namespace

CK_RV CPrivateKeyObj::CheckAskedUsage(bool exchange, const CK_ATTRIBUTE* templ,
                                      CK_ULONG count) const {
    static constexpr const char* kLogFn = "CPrivateKeyObj::CheckAskedUsage";
    // A signing pair always signs; an exchange pair signs only if ExchangeKeySigns allows it.
    const bool signs = !exchange || ExchangeKeySigns();
    // No key derives (C_DeriveKey is not offered).
    if ((!signs && (Asked(templ, count, CKA_SIGN) || Asked(templ, count, CKA_SIGN_RECOVER))) ||
        Asked(templ, count, CKA_DERIVE)) {
        P11LOG(LOG_ERROR, "the %s pair's key cannot do what the template asks",
               exchange ? "exchange" : "signing");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

CK_RV CPrivateKeyObj::GenKeyPair(CPublicKeyObj* publicKey, const CK_ATTRIBUTE* templ,
                                 CK_ULONG count) {
    static constexpr const char* kLogFn = "CPrivateKeyObj::GenKeyPair";
    // Both the public half and a device are needed before any name is checked or any random byte
    // drawn.
    if (publicKey == nullptr || Dev() == nullptr) return CKR_ARGUMENTS_BAD;
    // Label and CKA_ID are taken whole: names the container cannot keep as
    // they are refuse the generation before anything reaches the token.
    char label[128] = {};
    std::size_t labelLen = 0;
    if (const Bytes* l = GetAttribute(CKA_LABEL); l != nullptr && !l->empty()) {
        // The label must leave room for a terminator in the 128-byte buffer, so 128 bytes or more
        // is refused.
        if (l->size() >= sizeof label) return CKR_ATTRIBUTE_VALUE_INVALID;
        labelLen = l->size();
        std::memcpy(label, l->data(), labelLen);
    }
    if (labelLen == 0) {
        // A generated label: 19 characters, upper-case hexadecimal in four
        // groups; a failed random draw fails the generation.
        CK_BYTE b[8] = {};
        const CK_RV rv = Dev()->GenRandom(TokenCtx(), b, sizeof b);
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "---->GenRandom for the label[%#lx]", rv);
            return rv;
        }
        // Eight random bytes give 16 hex digits plus three dashes, which is why labelLen is set to
        // 19.
        std::snprintf(label, sizeof label, "%02X%02X-%02X%02X-%02X%02X-%02X%02X", b[0], b[1], b[2],
                      b[3], b[4], b[5], b[6], b[7]);
        labelLen = 19;
    }
    // The exchange flag: CKA_DECRYPT (true by default).
    bool exchange = true;
    // Only the first byte of CKA_DECRYPT is read: zero makes the pair a signing pair.
    if (const Bytes* d = GetAttribute(CKA_DECRYPT); d != nullptr && !d->empty())
        exchange = (*d)[0] != 0;
    // The two extra bytes leave room for the "#1" suffix that marks a signing pair.
    CK_BYTE id[p11keys::kNameMax + 2] = {};
    std::size_t idLen = 0;
    bool suffixed = false;
    if (const Bytes* i = GetAttribute(CKA_ID); i != nullptr && !i->empty()) {
        if (i->size() > p11keys::kNameMax) return CKR_ATTRIBUTE_VALUE_INVALID;
        idLen = i->size();
        std::memcpy(id, i->data(), idLen);
        // An id already ending in "#1" forces a signing pair, whatever CKA_DECRYPT said.
        if (idLen > 2 && id[idLen - 2] == '#' && id[idLen - 1] == '1') {
            suffixed = true;
            exchange = false;
        }
    } else {
        // Without CKA_ID, the id is copied from the label, which may itself have been generated.
        idLen = labelLen;
        std::memcpy(id, label, labelLen);
    }
    // A signing pair whose id lacks the suffix gets it appended. For example, label "k1" with
    // CKA_DECRYPT false and no id produces id "k1#1".
    if (!suffixed && !exchange) {
        id[idLen++] = '#';
        id[idLen++] = '1';
    }
    // A key carries what its template asked for, or nothing is generated.
    CK_RV rv = CheckAskedUsage(exchange, templ, count);
    if (rv != CKR_OK) return rv;
    // A session pair's names stay with its objects; its container on the
    // token has a hidden name of its own (removed with the session).
    const bool session = !IsTokenObject();
    std::string container(label, labelLen), containerId(reinterpret_cast<const char*>(id), idLen);
    if (session) {
        CK_BYTE tag[4] = {};
        rv = Dev()->GenRandom(TokenCtx(), tag, sizeof tag);
        // The four random bytes are combined high byte first into one 32-bit value. Together with
        // the process id, this forms the session container's hidden name.
        container = p11hidden::SessionContainer(
            kv::plat::ProcessId(), static_cast<std::uint32_t>(tag[0]) << 24 |
                                       static_cast<std::uint32_t>(tag[1]) << 16 |
                                       static_cast<std::uint32_t>(tag[2]) << 8 | tag[3]);
        // The container id is the hidden name without its first character, with "#1" added for a
        // signing pair, matching the rule applied to the visible id.
        containerId = container.substr(1);
        if (!exchange) containerId += "#1";
    } else {
        rv = Dev()->CheckContainerNames(TokenCtx(), reinterpret_cast<const CK_BYTE*>(label),
                                        labelLen, id, idLen);
    }
    // This checks either the session path's GenRandom result or the token path's name check,
    // whichever branch ran.
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "label of %zu bytes or id of %zu bytes refused[%#lx]", labelLen, idLen,
               rv);
        return rv;
    }
    // The same id and label are set on both keys before generation. Any failure here returns
    // before the device is asked to generate.
    rv = SetAttribute(CKA_ID, id, idLen);
    if (rv == CKR_OK) rv = SetAttribute(CKA_LABEL, label, labelLen);
    if (rv == CKR_OK) rv = publicKey->SetAttribute(CKA_ID, id, idLen);
    if (rv == CKR_OK) rv = publicKey->SetAttribute(CKA_LABEL, label, labelLen);
    if (rv != CKR_OK) return rv;
    P11LOG(LOG_INFO, "label of %zu bytes, id of %zu bytes, %s pair", labelLen, idLen,
           exchange ? "exchange" : "signing");
    // The device generates under the container name, which is the hidden name for a session pair
    // and the label for a token pair, not necessarily the label stored on the objects.
    rv = GenKeyFromDev(exchange, container.c_str(),
                       reinterpret_cast<const CK_BYTE*>(containerId.data()), containerId.size(),
                       publicKey);
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "---->GenKeyFromDev..[%#lx]", rv);
    return rv;
}
