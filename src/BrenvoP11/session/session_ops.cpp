// CSessionObj: the cryptographic operations of a session: one active
// operation of each kind, the initialisation checks, the single-part size
// protocol, multi-part updates, digests, key generation and key wrapping.
//
// An operation ends on success and on every failure except
// CKR_BUFFER_TOO_SMALL; a size query (null output) keeps it. A key
// operation runs on a working copy of the key made at its Init: the listed
// key is never changed by it, two operations on one key never share a
// cipher state, and ending the operation (dropping the copy) releases the
// back end's handles.
#include <cstring>
#include <vector>

#include "crypto/digest_obj.h"
#include "crypto/secret_keys.h"
#include "device/p11_factory.h"
#include "keys/key_common.h"
#include "log/p11_log.h"
#include "log/value_names.h"
#include "object/asym_key_object.h"
#include "object/key_object.h"
#include "platform/memory.h"
#include "session/session_obj.h"
#include "slot/slot_token_obj.h"

namespace {

// The SKF library's "buffer too small" as the back end hands it on.
constexpr CK_RV kSkfBufferTooSmall = 0x8A000020UL;
// The key codes SignFinal keeps as Cryptoki codes.
constexpr CK_RV kKeyCancelled = 0x9000FF06UL;
// SignFinal alone translates this code (to CKR_HOST_MEMORY), as it does kKeyCancelled; every other
// step passes it through Normalised unchanged.
constexpr CK_RV kKeyNoMemory = 0x9000FF07UL;
// The longest key value wrapped, and the longest wrapped key unwrapped.
constexpr CK_ULONG kWrapWork = 512;

// Either form of "too small" counts here: EncryptUpdate and DecryptUpdate keep their operation on
// both, so the caller can call again with a larger buffer.
bool TooSmall(CK_RV rv) { return rv == CKR_BUFFER_TOO_SMALL || rv == kSkfBufferTooSmall; }

// The result of a step that keeps its operation on "too small": both forms
// of it answer CKR_BUFFER_TOO_SMALL.
CK_RV Normalised(CK_RV rv) { return rv == kSkfBufferTooSmall ? CKR_BUFFER_TOO_SMALL : rv; }

// The first attribute of a type in a template, or null.
const CK_ATTRIBUTE* FindAttr(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    // A null template reads as empty whatever count says, so callers may pass (nullptr, n) without
    // checking first.
    if (templ == nullptr) return nullptr;
    for (CK_ULONG i = 0; i < count; ++i)
        if (templ[i].type == type) return &templ[i];
    return nullptr;
}

// A boolean of a template (its first byte); false when absent or empty.
bool TemplateBool(const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    // Only the first byte is read, so a boolean entry of any length counts; an entry with a null
    // pValue or zero length reads as false, the same as a missing one.
    const CK_ATTRIBUTE* a = FindAttr(templ, count, type);
    return a != nullptr && a->pValue != nullptr && a->ulValueLen != 0 &&
           *static_cast<const CK_BYTE*>(a->pValue) != 0;
}

// A C_GenerateKeyPair template the pair cannot honour, refused before
// anything reaches the token: another class (CKR_ATTRIBUTE_VALUE_INVALID) or
// key type (CKR_TEMPLATE_INCONSISTENT) than the mechanism makes, key values
// the generation makes itself (CKR_TEMPLATE_INCONSISTENT), an RSA public
// exponent other than 65537, the only one the token takes
// (CKR_ATTRIBUTE_VALUE_INVALID).
CK_RV CheckPairTemplate(const CK_ATTRIBUTE* templ, CK_ULONG count, const CKeyObject& key) {
    static constexpr const char* kLogFn = "CSessionObj::GenerateKeyPair";
    // Reads a CK_ULONG entry only when its length is exactly sizeof(CK_ULONG); any other length
    // fails, and the caller then refuses the entry as if its value differed (v stays 0 in the
    // log).
    auto ulong = [](const CK_ATTRIBUTE& a, CK_ULONG* v) {
        if (a.pValue == nullptr || a.ulValueLen != sizeof(CK_ULONG)) return false;
        std::memcpy(v, a.pValue, sizeof *v);
        return true;
    };
    // Entries are checked in template order and the first offending one decides the code; a null
    // template passes.
    for (CK_ULONG i = 0; templ != nullptr && i < count; ++i) {
        const CK_ATTRIBUTE& a = templ[i];
        CK_ULONG v = 0;
        if (a.type == CKA_CLASS && (!ulong(a, &v) || v != key.GetClass())) {
            P11LOG(LOG_ERROR, "class %#lx asked of a key of class %#lx", v, key.GetClass());
            return CKR_ATTRIBUTE_VALUE_INVALID;
        }
        if (a.type == CKA_KEY_TYPE && (!ulong(a, &v) || v != key.KeyType())) {
            P11LOG(LOG_ERROR, "key type %#lx asked of a key of type %#lx", v, key.KeyType());
            return CKR_TEMPLATE_INCONSISTENT;
        }
        // The generation makes the key values itself, so a template that supplies any of them,
        // private parts included, is refused even if the value would match.
        if (IsPrivateKeyPart(a.type) || a.type == CKA_MODULUS || a.type == CKA_SM2_X ||
            a.type == CKA_SM2_Y || a.type == CKA_VALUE) {
            P11LOG(LOG_ERROR, "a generation is given %s", GetCKAName(a.type));
            return CKR_TEMPLATE_INCONSISTENT;
        }
        // A zero-length exponent entry is skipped, so the generation's own exponent stands.
        if (a.type == CKA_PUBLIC_EXPONENT && a.ulValueLen != 0) {
            // 65537 big-endian, leading zero bytes allowed.
            const auto* e = static_cast<const CK_BYTE*>(a.pValue);
            // Trace: bytes 00 01 00 01 give n = 4, at = 1, three bytes 01 00 01 left, accepted; 01
            // 00 00 01 leaves four bytes, refused; a null pValue gives n = 0, refused.
            CK_ULONG n = e == nullptr ? 0 : a.ulValueLen, at = 0;
            while (at < n && e[at] == 0) ++at;
            // The length test comes first and short-circuits, so e[at + 2] is read only when three
            // bytes remain.
            if (n - at != 3 || e[at] != 0x01 || e[at + 1] != 0x00 || e[at + 2] != 0x01) {
                P11LOG(LOG_ERROR, "public exponent of %lu bytes other than 65537", n);
                return CKR_ATTRIBUTE_VALUE_INVALID;
            }
        }
    }
    return CKR_OK;
}

// A token pair's template asks only for what every program will read of the
// pair (p11keys::CheckTokenKeyRows), both halves on the token: one half
// asked on the token and the other in the session is refused
// (CKR_TEMPLATE_INCONSISTENT) before anything reaches the token. A session
// pair keeps what its template asked.
CK_RV CheckTokenPairTemplate(const CK_ATTRIBUTE* pubTempl, CK_ULONG pubCount,
                             const CK_ATTRIBUTE* priTempl, CK_ULONG priCount,
                             const CPrivateKeyObj& pri, const CPublicKeyObj& pub) {
    static constexpr const char* kLogFn = "CSessionObj::GenerateKeyPair";
    // -1 not given, else the value.
    auto given = [](const CK_ATTRIBUTE* templ, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
        const CK_ATTRIBUTE* a = FindAttr(templ, count, type);
        if (a == nullptr || a->pValue == nullptr || a->ulValueLen == 0) return -1;
        return *static_cast<const CK_BYTE*>(a->pValue) != 0 ? 1 : 0;
    };
    const int priToken = given(priTempl, priCount, CKA_TOKEN);
    const int pubToken = given(pubTempl, pubCount, CKA_TOKEN);
    // Cases: private false and public true, refused; private absent and public true, refused (by
    // the second test); private true and public absent, accepted as a token pair; both absent, a
    // session pair.
    if ((priToken >= 0 && pubToken >= 0 && priToken != pubToken) ||
        (priToken <= 0 && pubToken == 1)) {
        P11LOG(LOG_ERROR, "one half of the pair on the token, the other in the session");
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // Only a private half explicitly asked on the token makes a token pair; a session pair keeps
    // its templates unchecked here.
    if (priToken != 1) return CKR_OK;
    // The pair: "#1" or CKA_DECRYPT false names the signing pair.
    const bool exchange = !p11keys::NamesSigningPair(priTempl, priCount) &&
                          given(priTempl, priCount, CKA_DECRYPT) != 0;
    // The signing pair always signs; an exchange pair signs only when the private key's
    // ExchangeKeySigns says so.
    const bool signs = !exchange || pri.ExchangeKeySigns();
    // Both halves are checked against the same exchange and signing choice; the public template is
    // checked only when the private one passes.
    CK_RV rv = p11keys::CheckTokenKeyRows(pri, exchange, signs, priTempl, priCount);
    if (rv == CKR_OK) rv = p11keys::CheckTokenKeyRows(pub, exchange, signs, pubTempl, pubCount);
    return rv;
}

// Bytes wiped when they go.
class WorkBuffer {
public:
    // At least one byte, so data() points at storage even when the computed size is zero.
    explicit WorkBuffer(CK_ULONG n) : _bytes(n != 0 ? n : 1) {}
    // The wipe runs on every way out of WrapKey and UnwrapKey, early returns included, because the
    // buffer is a local.
    ~WorkBuffer() { kv::plat::SecureWipe(_bytes.data(), _bytes.size()); }
    CK_BYTE* data() { return _bytes.data(); }

private:
    std::vector<CK_BYTE> _bytes;
};

}  // namespace

// ---- Active operations ----

std::shared_ptr<CKeyObject>& CSessionObj::KeySlot(KeyOp op) {
    // Sign recovery shares the Sign slot and verify recovery the Verify slot; Verify, and any
    // value outside the four cases, falls through to _verifyKey.
    switch (op) {
        case KeyOp::Encrypt:
            return _encKey;
        case KeyOp::Decrypt:
            return _decKey;
        case KeyOp::Sign:
            return _signKey;
        case KeyOp::Verify:
            break;
    }
    return _verifyKey;
}

// The session keeps ownership; the pointer is not to be kept past EndOperation, which drops the
// working copy.
CKeyObject* CSessionObj::ActiveKey(KeyOp op) const {
    return const_cast<CSessionObj*>(this)->KeySlot(op).get();
}

// _parts is left as it was; the next KeyOpInit resets it to None before the slot is used again.
void CSessionObj::EndOperation(KeyOp op) { KeySlot(op).reset(); }

// As with EndOperation, _parts[4] is reset only by the next DigestInit.
void CSessionObj::EndDigest() { _digest.reset(); }

// Indexes 0 to 3 are the KeyOp values, 4 the digest. Trace: EncryptInit sets None; EncryptUpdate
// sets Multi; a later Encrypt wants Single, finds Multi, drops _encKey and answers
// CKR_OPERATION_ACTIVE. Repeated calls of one kind pass.
CK_RV CSessionObj::EnterPartAt(int index, bool multi) {
    static constexpr const char* kLogFn = "CSessionObj::EnterPart";
    const Part want = multi ? Part::Multi : Part::Single;
    if (_parts[index] != Part::None && _parts[index] != want) {
        P11LOG(LOG_ERROR, "------>%s-part call in a %s-part operation", multi ? "multi" : "single",
               multi ? "single" : "multi");
        // Index 4 names the digest, whose state is a CDigest rather than a key slot.
        if (index == 4)
            _digest.reset();
        else
            KeySlot(static_cast<KeyOp>(index)).reset();
        // After a mixed call the operation is gone, so a new Init is needed before any further
        // step.
        _parts[index] = Part::None;
        return CKR_OPERATION_ACTIVE;
    }
    // The first step after Init fixes the operation's kind; a size query (Single) therefore
    // already commits it.
    _parts[index] = want;
    return CKR_OK;
}

// Relies on KeyOp's order Encrypt, Decrypt, Sign, Verify matching _parts indexes 0 to 3.
CK_RV CSessionObj::EnterPart(KeyOp op, bool multi) {
    return EnterPartAt(static_cast<int>(op), multi);
}

CK_RV CSessionObj::EnterDigestPart(bool multi) { return EnterPartAt(4, multi); }

// Only the crypto operations end; a running search (_find) is left to FindObjectsFinal or the
// session's destruction.
void CSessionObj::EndAllOperations() {
    _encKey.reset();
    _decKey.reset();
    _signKey.reset();
    _verifyKey.reset();
    _digest.reset();
}

// The working copy of a listed key for one operation, on the slot's
// current back end and token context. A token key's copy asks the slot
// where the listed key is now when the token answers it with another key
// (object/own_key.h).
static CK_RV WorkingCopy(CP11Object* listed, CSlotTokenObj* slot,
                         std::shared_ptr<CKeyObject>* copy) {
    // A failed copy, or a copy that is not a key, is answered as CKR_HOST_MEMORY.
    std::shared_ptr<CP11Object> made(listed->CopyObjectSelf());
    if (!made || made->AsKey() == nullptr) return CKR_HOST_MEMORY;
    CKeyObject* key = made->AsKey();
    // With no slot object (the handle-only constructor), neither a device nor a place finder is
    // set on the copy.
    if (slot != nullptr) {
        key->SetDevice(slot->Dev(), slot->TokenCtx());
        // The finder captures the handle rather than the listed object, so each lookup asks the
        // slot where that handle is now; it also holds the raw slot pointer, so the copy must not
        // outlive the slot.
        if (listed->IsTokenObject())
            key->SetPlaceFinder([slot, handle = listed->Handle()](CK_ULONG* ref) {
                return slot->FindPlace(handle, ref);
            });
    }
    *copy = std::shared_ptr<CKeyObject>(made, key);
    return CKR_OK;
}

// Checks run in order: no active operation, a key handle, the usage attribute, the login; only
// then is a working copy made and initialised. Any failure leaves the slot empty, so a failed Init
// starts nothing.
CK_RV CSessionObj::KeyOpInit(KeyOp op, CK_ATTRIBUTE_TYPE usage, const CK_MECHANISM* mechanism,
                             CK_OBJECT_HANDLE handle) {
    const char* kLogFn = op == KeyOp::Encrypt   ? "CSessionObj::EncryptInit"
                         : op == KeyOp::Decrypt ? "CSessionObj::DecryptInit"
                         : op == KeyOp::Sign    ? "CSessionObj::SignInit"
                                                : "CSessionObj::VerifyInit";
    // A reference into the member, so the assignment below installs the operation.
    std::shared_ptr<CKeyObject>& active = KeySlot(op);
    if (active) {
        P11LOG(LOG_ERROR, "CKR_OPERATION_ACTIVE");
        return CKR_OPERATION_ACTIVE;
    }
    P11ObjectPtr object = GetObject(handle);
    if (!object || object->AsKey() == nullptr) {
        P11LOG(LOG_ERROR, "CKR_OBJECT_HANDLE_INVALID");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    // The usage attribute depends on the caller: SignRecoverInit asks CKA_SIGN_RECOVER, so a key
    // with CKA_SIGN alone cannot start recovery though both use the Sign slot.
    if (!object->GetBoolAttr(usage)) {
        P11LOG(LOG_ERROR, "------>IsSupportOpera. HANDLE : 0x%08lx", handle);
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    // Usage is checked before the login, so a private key lacking the usage flag answers
    // CKR_KEY_FUNCTION_NOT_PERMITTED even with nobody logged in.
    if (object->IsPrivate() && !UserLoggedIn()) {
        P11LOG(LOG_ERROR, "CKR_USER_NOT_LOGGED_IN");
        return CKR_USER_NOT_LOGGED_IN;
    }
    std::shared_ptr<CKeyObject> key;
    // The mechanism is set on the copy, never on the listed key.
    CK_RV rv = WorkingCopy(object.get(), _slot, &key);
    if (rv != CKR_OK) return rv;
    switch (op) {
        case KeyOp::Encrypt:
            rv = key->EncryptInit(mechanism);
            break;
        case KeyOp::Decrypt:
            rv = key->DecryptInit(mechanism);
            break;
        case KeyOp::Sign:
            rv = key->SignInit(mechanism);
            break;
        case KeyOp::Verify:
            rv = key->VerifyInit(mechanism);
            break;
    }
    // On failure the copy is a local and goes on return; the slot stays empty.
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "Init[%08lx]", rv);
        return rv;
    }
    // _parts must be cleared here because ending an operation does not clear it: a stale Multi
    // from an earlier operation would otherwise refuse the first single-part call.
    active = std::move(key);
    _parts[static_cast<int>(op)] = Part::None;
    return CKR_OK;
}

CK_RV CSessionObj::EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return KeyOpInit(KeyOp::Encrypt, CKA_ENCRYPT, mechanism, key);
}
CK_RV CSessionObj::DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return KeyOpInit(KeyOp::Decrypt, CKA_DECRYPT, mechanism, key);
}
CK_RV CSessionObj::SignInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return KeyOpInit(KeyOp::Sign, CKA_SIGN, mechanism, key);
}
CK_RV CSessionObj::SignRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return KeyOpInit(KeyOp::Sign, CKA_SIGN_RECOVER, mechanism, key);
}
CK_RV CSessionObj::VerifyInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return KeyOpInit(KeyOp::Verify, CKA_VERIFY, mechanism, key);
}
CK_RV CSessionObj::VerifyRecoverInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
    return KeyOpInit(KeyOp::Verify, CKA_VERIFY_RECOVER, mechanism, key);
}

// ---- Single-part operations ----

CK_RV CSessionObj::SinglePart(KeyOp op, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                              CK_ULONG* outLen) {
    // Serves Encrypt, Decrypt, Sign and SignRecover; Verify has its own path.
    const char* kLogFn = op == KeyOp::Encrypt   ? "CSessionObj::Encrypt"
                         : op == KeyOp::Decrypt ? "CSessionObj::Decrypt"
                                                : "CSessionObj::Sign";
    std::shared_ptr<CKeyObject>& active = KeySlot(op);
    if (!active) {
        P11LOG(LOG_ERROR, "----->operation NOT initialised");
        return CKR_OPERATION_NOT_INITIALIZED;
    }
    // The part kind is fixed before the size is asked, so even a size query commits the operation
    // to single-part.
    CK_RV rv = EnterPart(op, false);
    if (rv != CKR_OK) return rv;
    CKeyObject* key = active.get();
    // Sign recovery sizes its output as a signature, since it shares the Sign slot.
    const CK_ATTRIBUTE_TYPE what = op == KeyOp::Encrypt   ? CKA_ENCRYPT
                                   : op == KeyOp::Decrypt ? CKA_DECRYPT
                                                          : CKA_SIGN;
    CK_ULONG size = 0;
    // A failure to size the output ends the operation.
    rv = key->GetOutSize(what, dataLen, true, &size);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "----->GetOutSize ERR[%#lx]", rv);
        active.reset();
        return rv;
    }
    // Size query: the size is returned and the operation stays active for the real call.
    if (out == nullptr) {
        *outLen = size;
        return CKR_OK;
    }
    // Trace: size 256, *outLen 128 gives *outLen = 256 and CKR_BUFFER_TOO_SMALL with the operation
    // kept; a retry with 256 proceeds.
    if (*outLen < size) {
        *outLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    // From here the data is consumed: the operation ends whatever happens.
    std::shared_ptr<CKeyObject> running = std::move(active);
    // written starts as the buffer's capacity and comes back as what the update wrote.
    CK_ULONG written = size;
    switch (op) {
        case KeyOp::Encrypt:
            rv = key->EncryptUpdate(data, dataLen, out, &written);
            break;
        case KeyOp::Decrypt:
            rv = key->DecryptUpdate(data, dataLen, out, &written);
            break;
        default:
            // Signing writes nothing at update time, so the whole buffer is left for SignFinal.
            rv = key->SignUpdate(data, dataLen);
            written = 0;
            break;
    }
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>Update[%#lx]", rv);
        // The operation has already ended; Normalised only turns the back end's "too small" into
        // CKR_BUFFER_TOO_SMALL.
        return Normalised(rv);
    }
    // Guards the subtraction below, which would wrap round if the update reported more than the
    // capacity.
    if (written > size) return CKR_GENERAL_ERROR;
    // The final step gets the rest of the buffer: size 32 and 16 bytes written leave 16 bytes at
    // out + 16.
    CK_ULONG last = size - written;
    switch (op) {
        case KeyOp::Encrypt:
            rv = key->EncryptFinal(out + written, &last);
            break;
        case KeyOp::Decrypt:
            rv = key->DecryptFinal(out + written, &last);
            break;
        default:
            rv = key->SignFinal(out + written, &last);
            break;
    }
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>Final[%#lx]", rv);
        return Normalised(rv);
    }
    *outLen = written + last;
    return CKR_OK;
}

CK_RV CSessionObj::Encrypt(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    return SinglePart(KeyOp::Encrypt, data, dataLen, out, outLen);
}
CK_RV CSessionObj::Decrypt(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    return SinglePart(KeyOp::Decrypt, data, dataLen, out, outLen);
}
CK_RV CSessionObj::Sign(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    return SinglePart(KeyOp::Sign, data, dataLen, out, outLen);
}
// The same path as Sign: the output comes from SignFinal on the signing copy.
CK_RV CSessionObj::SignRecover(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                               CK_ULONG* outLen) {
    return SinglePart(KeyOp::Sign, data, dataLen, out, outLen);
}

// ---- Multi-part steps ----

CK_RV CSessionObj::EncryptUpdate(const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                                 CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CSessionObj::EncryptUpdate";
    // No size protocol here: *outLen goes straight to the key, which reports how much it wrote or
    // needs.
    if (!_encKey) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = EnterPart(KeyOp::Encrypt, true);
    if (rv != CKR_OK) return rv;
    rv = _encKey->EncryptUpdate(part, partLen, out, outLen);
    // Only "too small" keeps the operation, so the caller can retry the same part with a bigger
    // buffer.
    if (rv != CKR_OK && !TooSmall(rv)) {
        P11LOG(LOG_ERROR, "------>EncryptUpdate[%#lx]", rv);
        _encKey.reset();
    }
    // Turns the back end's "too small" into CKR_BUFFER_TOO_SMALL in the kept case too.
    return Normalised(rv);
}

CK_RV CSessionObj::DecryptUpdate(const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                                 CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CSessionObj::DecryptUpdate";
    if (!_decKey) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = EnterPart(KeyOp::Decrypt, true);
    if (rv != CKR_OK) return rv;
    rv = _decKey->DecryptUpdate(part, partLen, out, outLen);
    if (rv != CKR_OK && !TooSmall(rv)) {
        P11LOG(LOG_ERROR, "------>DecryptUpdate[%#lx]", rv);
        _decKey.reset();
    }
    return Normalised(rv);
}

CK_RV CSessionObj::SignUpdate(const CK_BYTE* part, CK_ULONG partLen) {
    static constexpr const char* kLogFn = "CSessionObj::SignUpdate";
    if (!_signKey) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = EnterPart(KeyOp::Sign, true);
    if (rv != CKR_OK) return rv;
    rv = _signKey->SignUpdate(part, partLen);
    // A signing update writes no output, so every failure ends the operation.
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>SignUpdate[%#lx]", rv);
        _signKey.reset();
    }
    return rv;
}

CK_RV CSessionObj::VerifyUpdate(const CK_BYTE* part, CK_ULONG partLen) {
    static constexpr const char* kLogFn = "CSessionObj::VerifyUpdate";
    if (!_verifyKey) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = EnterPart(KeyOp::Verify, true);
    if (rv != CKR_OK) return rv;
    rv = _verifyKey->VerifyUpdate(part, partLen);
    // As with SignUpdate, every failure ends the operation.
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>VerifyUpdate[%#lx]", rv);
        _verifyKey.reset();
    }
    return rv;
}

CK_RV CSessionObj::SignFinal(CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CSessionObj::SignFinal";
    if (!_signKey) return CKR_OPERATION_NOT_INITIALIZED;
    // SignFinal counts as multi-part: after a C_Sign size query (Single) it is refused and the
    // operation ends; straight after SignInit it is accepted.
    CK_RV rv = EnterPart(KeyOp::Sign, true);
    if (rv != CKR_OK) return rv;
    CK_ULONG size = 0;
    // Sized for no further data, only the signature the accumulated parts give.
    rv = _signKey->GetOutSize(CKA_SIGN, 0, true, &size);
    if (rv != CKR_OK) {
        _signKey.reset();
        return rv;
    }
    if (out == nullptr) {
        *outLen = size;
        return CKR_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    // From here the operation ends whatever SignFinal returns.
    std::shared_ptr<CKeyObject> running = std::move(_signKey);
    rv = running->SignFinal(out, outLen);
    if (rv == CKR_OK) return CKR_OK;
    P11LOG(LOG_ERROR, "------>SignFinal[%#lx]", rv);
    // Two key codes become Cryptoki codes here; any other passes through Normalised.
    if (rv == kKeyCancelled) return CKR_CANCEL;
    if (rv == kKeyNoMemory) return CKR_HOST_MEMORY;
    return Normalised(rv);
}

CK_RV CSessionObj::Verify(const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig,
                          CK_ULONG sigLen) {
    static constexpr const char* kLogFn = "CSessionObj::Verify";
    if (!_verifyKey) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = EnterPart(KeyOp::Verify, false);
    if (rv != CKR_OK) return rv;
    // The operation is moved out before the update, so every result, a bad signature included,
    // ends it; Verify has no size protocol.
    std::shared_ptr<CKeyObject> running = std::move(_verifyKey);
    rv = running->VerifyUpdate(data, dataLen);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>VerifyUpdate[%#lx]", rv);
        return rv;
    }
    rv = running->VerifyFinal(sig, sigLen);
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "------>VerifyFinal[%#lx]", rv);
    return rv;
}

CK_RV CSessionObj::VerifyRecover(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out,
                                 CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CSessionObj::VerifyRecover";
    if (!_verifyKey) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = EnterPart(KeyOp::Verify, false);
    if (rv != CKR_OK) return rv;
    CK_ULONG size = 0;
    // The recovered data is sized as an encryption of sigLen bytes with the verification copy.
    rv = _verifyKey->GetOutSize(CKA_ENCRYPT, sigLen, true, &size);
    if (rv != CKR_OK) {
        _verifyKey.reset();
        return rv;
    }
    // Size query and "too small" keep the operation as in SinglePart.
    if (out == nullptr) {
        *outLen = size;
        return CKR_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    std::shared_ptr<CKeyObject> running = std::move(_verifyKey);
    rv = running->VerifyUpdate(sig, sigLen);
    // The recovered data is read out through SignFinal on the verification copy after feeding it
    // the signature.
    if (rv == CKR_OK) rv = running->SignFinal(out, outLen);
    if (rv != CKR_OK) P11LOG(LOG_ERROR, "------>VerifyRecover[%#lx]", rv);
    return Normalised(rv);
}

// ---- Digests ----

CK_RV CSessionObj::DigestInit(const CK_MECHANISM* mechanism) {
    static constexpr const char* kLogFn = "CSessionObj::DigestInit";
    // One digest at a time: a second DigestInit is refused while one runs.
    if (_digest) return CKR_OPERATION_ACTIVE;
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<CDigest> digest;
    // The digest object is chosen by the mechanism type alone; its parameter is not read here.
    CK_RV rv = CP11Factory::GenDigestObj(mechanism->mechanism, &digest);
    if (rv != CKR_OK) return rv;
    // Without a slot object the digest gets no device.
    if (_slot != nullptr) digest->SetDevice(_slot->Dev(), _slot->TokenCtx());
    rv = digest->Init();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "Init[%#lx]", rv);
        return rv;
    }
    _digest = std::move(digest);
    // Clears a stale part kind, as KeyOpInit does for key operations.
    _parts[4] = Part::None;
    return CKR_OK;
}

CK_RV CSessionObj::Digest(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    if (!_digest) return CKR_OPERATION_NOT_INITIALIZED;
    CK_RV rv = EnterDigestPart(false);
    if (rv != CKR_OK) return rv;
    CK_ULONG size = 0;
    // The same size protocol as SinglePart, with the hash length as the output size.
    rv = _digest->HashLength(&size);
    if (rv != CKR_OK) {
        _digest.reset();
        return rv;
    }
    if (out == nullptr) {
        *outLen = size;
        return CKR_OK;
    }
    if (*outLen < size) {
        *outLen = size;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The data is consumed from here, so the digest ends whatever Update or Final returns.
    std::unique_ptr<CDigest> running = std::move(_digest);
    rv = running->Update(data, dataLen);
    if (rv == CKR_OK) rv = running->Final(out, outLen);
    return rv;
}

CK_RV CSessionObj::DigestKey(CK_OBJECT_HANDLE handle) {
    if (!_digest) return CKR_OPERATION_NOT_INITIALIZED;
    // Digesting a key counts as multi-part, like an update.
    CK_RV rv = EnterDigestPart(true);
    if (rv != CKR_OK) return rv;
    P11ObjectPtr object = GetObject(handle);
    const CP11Object::Bytes* value = object ? object->GetAttribute(CKA_VALUE) : nullptr;
    // The listed object's own CKA_VALUE is hashed; a missing object or empty value answers
    // CKR_OBJECT_HANDLE_INVALID and, like any failure, ends the digest.
    rv = value == nullptr || value->empty() ? CKR_OBJECT_HANDLE_INVALID
                                            : _digest->Update(value->data(), value->size());
    if (rv != CKR_OK) _digest.reset();
    return rv;
}

// ---- Key generation ----

CK_RV CSessionObj::GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* templ,
                               CK_ULONG count, CK_OBJECT_HANDLE* handle) {
    static constexpr const char* kLogFn = "CSessionObj::GenerateKey";
    if (ReadOnly()) return CKR_SESSION_READ_ONLY;
    // Only a read-write user session generates: an SO session is answered as not logged in.
    if (_state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    std::unique_ptr<CP11Object> made;
    CK_RV rv = CP11Factory::GenSecKeyObject(mechanism, &made);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>GenSecKeyObject");
        return rv;
    }
    auto* key = dynamic_cast<CSecretKeyObj*>(made.get());
    if (key == nullptr) return CKR_GENERAL_ERROR;
    // Trust is the SO's to give (only a user generates).
    if (TemplateBool(templ, count, CKA_TRUSTED)) return CKR_ATTRIBUTE_READ_ONLY;
    key->SetDevice(_slot->Dev(), _slot->TokenCtx());
    // Class and key type are taken before the template is applied, so the check below can see
    // whether it changed them.
    const CK_OBJECT_CLASS wantClass = key->GetClass();
    const CK_KEY_TYPE wantType = key->KeyType();
    rv = key->SetAttribute(templ, count);
    if (rv != CKR_OK) return rv;
    // The mechanism decides class and key type; a template may only repeat them.
    if (key->GetClass() != wantClass || key->KeyType() != wantType)
        return CKR_TEMPLATE_INCONSISTENT;
    // A secret key never goes to the token: one asked for there is refused.
    if (key->IsTokenObject()) return CKR_ATTRIBUTE_VALUE_INVALID;
    rv = key->GenerateKey();
    // The origin is set only after a successful generation.
    if (rv == CKR_OK) rv = key->SetOrigin(true, mechanism->mechanism);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>GenerateKey[%#lx]", rv);
        return rv;
    }
    // The key belongs to this session and goes when it closes.
    key->SetOwner(_handle);
    P11ObjectPtr listed(std::move(made));
    _slot->AppendObject(listed);
    *handle = listed->Handle();
    return CKR_OK;
}

CK_RV CSessionObj::GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pubTempl,
                                   CK_ULONG pubCount, const CK_ATTRIBUTE* priTempl,
                                   CK_ULONG priCount, CK_OBJECT_HANDLE* pubKey,
                                   CK_OBJECT_HANDLE* priKey) {
    static constexpr const char* kLogFn = "CSessionObj::GenerateKeyPair";
    if (ReadOnly()) return CKR_SESSION_READ_ONLY;
    if (_state != CKS_RW_USER_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
    std::unique_ptr<CP11Object> pubMade, priMade;
    CK_RV rv = CP11Factory::GenKeyPairObject(mechanism, &pubMade, &priMade);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>GenKeyPairObject");
        return rv;
    }
    auto* pub = dynamic_cast<CPublicKeyObj*>(pubMade.get());
    auto* pri = dynamic_cast<CPrivateKeyObj*>(priMade.get());
    if (pub == nullptr || pri == nullptr) return CKR_GENERAL_ERROR;
    // Devices are set before any template check so both halves work on the slot's current back
    // end.
    pub->SetDevice(_slot->Dev(), _slot->TokenCtx());
    pri->SetDevice(_slot->Dev(), _slot->TokenCtx());
    // Trust is the SO's to give; no key asks for a login at each use.
    if (TemplateBool(pubTempl, pubCount, CKA_TRUSTED)) return CKR_ATTRIBUTE_READ_ONLY;
    if (p11keys::AsksLoginPerUse(priTempl, priCount)) return CKR_ATTRIBUTE_VALUE_INVALID;
    // Each half is checked against its own template; the first failure stops the chain and nothing
    // is applied.
    rv = CheckPairTemplate(priTempl, priCount, *pri);
    if (rv == CKR_OK) rv = CheckPairTemplate(pubTempl, pubCount, *pub);
    if (rv == CKR_OK)
        rv = CheckTokenPairTemplate(pubTempl, pubCount, priTempl, priCount, *pri, *pub);
    // Templates are applied private first; a failure here still precedes GenKeyPair, so nothing
    // reaches the token.
    if (rv == CKR_OK) rv = pri->SetAttribute(priTempl, priCount);
    if (rv == CKR_OK) rv = pub->SetAttribute(pubTempl, pubCount);
    // No key derives (C_DeriveKey is not offered): a public key asked to is
    // refused like a private one.
    if (rv == CKR_OK && TemplateBool(pubTempl, pubCount, CKA_DERIVE))
        rv = CKR_TEMPLATE_INCONSISTENT;
    if (rv == CKR_OK) rv = pri->GenKeyPair(pub, priTempl, priCount);
    if (rv == CKR_OK) rv = pri->SetOrigin(true, mechanism->mechanism);
    if (rv == CKR_OK) rv = pub->SetOrigin(true, mechanism->mechanism);
    if (rv != CKR_OK) return rv;
    // The private half decides where the pair lives; CheckTokenPairTemplate refused a public half
    // asked elsewhere.
    const bool onToken = pri->IsTokenObject();
    // Both halves take one owner: 0 for a token pair, this session for a session pair, which then
    // goes with the session.
    const CK_SESSION_HANDLE owner = onToken ? 0 : _handle;
    pri->SetOwner(owner);
    pub->SetOwner(owner);
    P11ObjectPtr priListed(std::move(priMade));
    P11ObjectPtr pubListed(std::move(pubMade));
    // Both halves are listed before the refresh, which then aligns the list with what the token
    // holds.
    _slot->AppendObject(priListed);
    _slot->AppendObject(pubListed);
    // The pair as every later listing shows it, beside what its container
    // holds besides (a signing pair made to carry an exchange pair); the
    // pair is on the token whether or not the token can be listed now.
    if (onToken) _slot->RefreshObjects();
    *priKey = priListed->Handle();
    *pubKey = pubListed->Handle();
    return CKR_OK;
}

// ---- Key wrapping ----

CK_RV CSessionObj::WrapKey(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrappingKey,
                           CK_OBJECT_HANDLE handle, CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CSessionObj::WrapKey";
    // Checks run before any copy: a wrapping key with CKA_WRAP, the login for a private one, an
    // extractable target key.
    P11ObjectPtr wrapping = GetObject(wrappingKey);
    if (!wrapping || wrapping->AsKey() == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (!wrapping->GetBoolAttr(CKA_WRAP)) {
        P11LOG(LOG_ERROR, "------>IsSupportOpera. HANDLE : 0x%08lx", wrappingKey);
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    if (wrapping->IsPrivate() && !UserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    P11ObjectPtr target = GetObject(handle);
    if (!target || target->AsKey() == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (!target->GetBoolAttr(CKA_EXTRACTABLE)) {
        P11LOG(LOG_ERROR, "------>IsSupportOpera. HANDLE : 0x%08lx", handle);
        // A non-extractable target answers CKR_WRAPPED_KEY_INVALID.
        return CKR_WRAPPED_KEY_INVALID;
    }
    // A key to be wrapped only under a trusted key leaves under no other.
    if (target->GetBoolAttr(CKA_WRAP_WITH_TRUSTED) && !wrapping->GetBoolAttr(CKA_TRUSTED)) {
        P11LOG(LOG_ERROR, "------>0x%08lx is wrapped with trusted keys only", handle);
        return CKR_KEY_NOT_WRAPPABLE;
    }
    // The listed target's raw CKA_VALUE is what gets encrypted; a key without one cannot be
    // wrapped.
    const CP11Object::Bytes* value = target->GetAttribute(CKA_VALUE);
    if (value == nullptr || value->empty()) return CKR_WRAPPED_KEY_INVALID;

    // A local working copy: the wrap runs outside the session's Encrypt slot, so an active
    // encryption is untouched and the copy goes on return.
    std::shared_ptr<CKeyObject> key;
    CK_RV rv = WorkingCopy(wrapping.get(), _slot, &key);
    if (rv != CKR_OK) return rv;
    rv = key->EncryptInit(mechanism);
    if (rv != CKR_OK) return rv;
    CK_ULONG need = 0;
    rv = key->GetOutSize(CKA_ENCRYPT, value->size(), true, &need);
    if (rv != CKR_OK) return rv;
    // Trace: a need of 528 bytes exceeds 512 and is refused with CKR_KEY_SIZE_RANGE before any
    // buffer is made.
    if (need > kWrapWork) return CKR_KEY_SIZE_RANGE;
    WorkBuffer work(need);
    CK_ULONG written = need;
    rv = key->EncryptUpdate(value->data(), value->size(), work.data(), &written);
    if (rv != CKR_OK) return Normalised(rv);
    if (written > need) return CKR_GENERAL_ERROR;
    // The final step gets the rest of the buffer, as in SinglePart.
    CK_ULONG last = need - written;
    rv = key->EncryptFinal(work.data() + written, &last);
    if (rv != CKR_OK) return Normalised(rv);
    const CK_ULONG total = written + last;
    // Unlike SinglePart, a size query runs the whole encryption and keeps no state; "too small"
    // returns the length and the result is wiped with the buffer.
    if (out != nullptr) {
        if (*outLen < total) {
            *outLen = total;
            return CKR_BUFFER_TOO_SMALL;
        }
        std::memcpy(out, work.data(), total);
    }
    *outLen = total;
    return CKR_OK;
}

CK_RV CSessionObj::UnwrapKey(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE unwrappingKey,
                             const CK_BYTE* wrapped, CK_ULONG wrappedLen, const CK_ATTRIBUTE* templ,
                             CK_ULONG count, CK_OBJECT_HANDLE* handle) {
    static constexpr const char* kLogFn = "CSessionObj::UnwrapKey";
    P11ObjectPtr unwrapping = GetObject(unwrappingKey);
    if (!unwrapping || unwrapping->AsKey() == nullptr) {
        P11LOG(LOG_ERROR, "------>CKR_OBJECT_HANDLE_INVALID");
        return CKR_OBJECT_HANDLE_INVALID;
    }
    if (!unwrapping->GetBoolAttr(CKA_UNWRAP)) {
        P11LOG(LOG_ERROR, "------>IsSupportOpera. HANDLE : %#lx", unwrappingKey);
        return CKR_KEY_FUNCTION_NOT_PERMITTED;
    }
    // The checks of a decryption with the key and of a new object.
    if (unwrapping->IsPrivate() && !UserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    // The read-only test follows the login test, so a private unwrapping key in a public read-only
    // session answers CKR_USER_NOT_LOGGED_IN.
    if (ReadOnly()) return CKR_SESSION_READ_ONLY;
    const CK_ATTRIBUTE* cls = FindAttr(templ, count, CKA_CLASS);
    if (cls == nullptr) {
        P11LOG(LOG_ERROR, "------>NO CKA_OBJECT_CLASS....");
        return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (cls->pValue == nullptr || cls->ulValueLen != sizeof(CK_ULONG))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (TemplateBool(templ, count, CKA_PRIVATE) && _state != CKS_RW_USER_FUNCTIONS) {
        P11LOG(LOG_ERROR, "------>user not login....");
        return CKR_USER_NOT_LOGGED_IN;
    }
    // Places on the token are the token binding's to give; trust is the SO's.
    if (FindAttr(templ, count, CKA_DEV_OBJ_REF) != nullptr) return CKR_ATTRIBUTE_READ_ONLY;
    if (TemplateBool(templ, count, CKA_TRUSTED) && _state != CKS_RW_SO_FUNCTIONS)
        return CKR_ATTRIBUTE_READ_ONLY;
    // The wrapped input is capped before any copy is made; the decrypted size is capped again
    // below.
    if (wrappedLen > kWrapWork) return CKR_WRAPPED_KEY_LEN_RANGE;

    // A local copy as in WrapKey: the session's Decrypt slot is untouched.
    std::shared_ptr<CKeyObject> key;
    CK_RV rv = WorkingCopy(unwrapping.get(), _slot, &key);
    if (rv != CKR_OK) return rv;
    rv = key->DecryptInit(mechanism);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>DecryptInit");
        return rv;
    }
    CK_ULONG need = 0;
    rv = key->GetOutSize(CKA_DECRYPT, wrappedLen, true, &need);
    if (rv != CKR_OK) return rv;
    if (need > kWrapWork) return CKR_WRAPPED_KEY_LEN_RANGE;
    WorkBuffer work(need);
    CK_ULONG written = need;
    rv = key->DecryptUpdate(wrapped, wrappedLen, work.data(), &written);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>DecryptUpdate");
        return Normalised(rv);
    }
    // Guards the subtraction below as in SinglePart.
    if (written > need) return CKR_GENERAL_ERROR;
    CK_ULONG last = need - written;
    rv = key->DecryptFinal(work.data() + written, &last);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>DecryptFinal");
        return Normalised(rv);
    }
    const CK_ULONG total = written + last;

    CK_OBJECT_CLASS objectClass = 0;
    std::memcpy(&objectClass, cls->pValue, sizeof objectClass);
    std::unique_ptr<CP11Object> made;
    // The object is built only after decryption succeeds, so a bad wrapped key makes nothing.
    rv = CP11Factory::GenP11Object(objectClass, templ, count, &made);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>GenP11Object");
        return rv;
    }
    rv = made->SetAttribute(templ, count);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>Modify_Attribute");
        return rv;
    }
    // The decrypted bytes replace any CKA_VALUE the template gave, and CKA_VALUE_LEN follows them.
    rv = made->SetAttribute(CKA_VALUE, work.data(), total);
    if (rv == CKR_OK) rv = made->SetULongAttr(CKA_VALUE_LEN, total);
    // An unwrapped key was not generated here, whatever the template says.
    if (rv == CKR_OK && made->AsKey() != nullptr) rv = made->AsKey()->SetOrigin(false, 0);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "------>Modify_Attribute");
        return rv;
    }
    // A secret key's decrypted value must fit its key type, as in CreateObject.
    if (auto* sym = dynamic_cast<CSymKeyObj*>(made.get())) {
        rv = sym->CheckKeyValue();
        if (rv != CKR_OK) return rv;
    }
    CStorageObject* storage = made->AsStorage();
    // A missing storage part matters only for the token path, which then answers
    // CKR_GENERAL_ERROR.
    if (storage != nullptr) storage->SetDevice(_slot->Dev(), _slot->TokenCtx());
    // Only an explicit true CKA_TOKEN saves to the token; otherwise the key is a session object.
    if (TemplateBool(templ, count, CKA_TOKEN)) {
        rv = storage != nullptr ? storage->SaveObjToToken() : CKR_GENERAL_ERROR;
        if (rv != CKR_OK) {
            P11LOG(LOG_ERROR, "------>SaveObjToToken");
            return rv;
        }
    } else {
        // A session object belongs to its session and goes when it closes.
        made->SetOwner(_handle);
    }
    P11ObjectPtr listed(std::move(made));
    _slot->AppendObject(listed);
    *handle = listed->Handle();
    return CKR_OK;
}
