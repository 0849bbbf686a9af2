/*
 * Implements SM2 public and private key objects. The public key encrypts and verifies in software
 * from its stored 32-byte x and y, while the private key decrypts and signs on the device through
 * its object reference `_ref`. In each operation, Init clears `_buf` and `_digest` and must come
 * first. Update either collects bytes in `_buf` up to a cap, or, under the SM3 mechanism, streams
 * them into a digest seeded with Z. Final consumes that state and clears it. Saving, loading and
 * pair generation keep the object's x, y and reference in step with what the token holds.
 */
#include "keys/sm2_keys.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/pk/sm2.h"
#include "device/dev_lib.h"
#include "device/key_blocks.h"
#include "keys/key_origin.h"
#include "log/p11_log.h"
#include "object/obj_factory.h"
#include "object/own_key.h"
#include "platform/memory.h"

using namespace p11keys;

namespace {

// Caps the bytes buffered by EncryptUpdate; input that the capped Append refuses makes the Update
// return CKR_DATA_LEN_RANGE.
constexpr std::size_t kEncryptMax = 150;  // message bytes of one encryption
// Cap for raw verification input, which DigestE accepts only at exactly 32 bytes anyway.
constexpr std::size_t kVerifyMax = 64;
constexpr std::size_t kPrivateMax = 256;  // cipher text or data to sign
// sizeof counts the closing NUL, so the curve-name attribute stores 14 bytes.
constexpr CK_BYTE kCurveName[] = "ChinaSM2Curve";

// The public key in software form; false without 32-byte coordinates.
bool PublicKeyOf(const CP11Object& key, Sm2PublicKey* out) {
    const CP11Object::Bytes* x = key.GetAttribute(CKA_SM2_X);
    const CP11Object::Bytes* y = key.GetAttribute(CKA_SM2_Y);
    // Attributes added by AddType but never given a value fail the size check here.
    if (x == nullptr || y == nullptr || x->size() != 32 || y->size() != 32) return false;
    out->bits = 256;
    std::memcpy(out->x, x->data(), 32);
    std::memcpy(out->y, y->data(), 32);
    return true;
}

// Reads x and y of a token key into the object.
CK_RV ReadPublicValues(CStorageObject& key, CK_ULONG ref) {
    if (key.Dev() == nullptr) return CKR_DEVICE_REMOVED;
    // The buffers leave room for whatever the device writes; xl and yl come back holding the
    // lengths it actually wrote.
    CK_BYTE x[128] = {}, y[128] = {};
    CK_ULONG xl = sizeof x, yl = sizeof y;
    CK_RV rv = key.Dev()->GetPubKey(key.TokenCtx(), ref, x, &xl, y, &yl);
    if (rv != CKR_OK) return rv;
    // Only 32-byte coordinates are accepted; for example, a 33-byte x is reported as
    // CKR_DEVICE_ERROR and nothing is stored.
    if (xl != 32 || yl != 32) return CKR_DEVICE_ERROR;
    rv = key.SetAttribute(CKA_SM2_X, x, 32);
    if (rv == CKR_OK) rv = key.SetAttribute(CKA_SM2_Y, y, 32);
    return rv;
}

// The SM3 digest of a signature or verification, fed with Z of the key and
// the user ID given as the mechanism parameter (none: an empty ID).
CK_RV StartSm3WithZ(const CStorageObject& key, const CK_MECHANISM* mechanism,
                    std::unique_ptr<CDigest>* digest) {
    static constexpr const char* kLogFn = "CSM2KeyObj::StartSm3";
    Sm2PublicKey pub{};
    if (!PublicKeyOf(key, &pub)) return CKR_KEY_HANDLE_INVALID;
    // A null parameter with length 0 is the empty ID; a null pointer with a nonzero length is
    // refused.
    if (mechanism->pParameter == nullptr && mechanism->ulParameterLen != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    // The length is checked here, before SM2_GetZ reads the ID.
    if (mechanism->ulParameterLen > SM2_MAX_ID_LEN) return CKR_MECHANISM_PARAM_INVALID;
    std::uint8_t z[32];
    if (SM2_GetZ(&pub, static_cast<const std::uint8_t*>(mechanism->pParameter),
                 static_cast<std::uint32_t>(mechanism->ulParameterLen), z) != 0)
        return CKR_MECHANISM_PARAM_INVALID;
    P11LOG_HEX(LOG_DEBUG, "&myPubKey", &pub, sizeof pub);
    CK_RV rv = StartDigest(key, CKM_SM3, digest);
    // Z goes in first, so later Update calls append M and Final yields SM3(Z || M).
    if (rv == CKR_OK) rv = (*digest)->Update(z, sizeof z);
    return rv;
}

// The digest e to sign or verify: SM3(Z || M), or the buffered 32 bytes.
CK_RV DigestE(CDigest* digest, const OpBuffer& buf, std::uint8_t e[32]) {
    if (digest == nullptr) {
        // Raw mechanism: the caller supplies e itself, so 31 or 33 buffered bytes give
        // CKR_DATA_LEN_RANGE.
        if (buf.Size() != 32) return CKR_DATA_LEN_RANGE;
        std::memcpy(e, buf.Bytes().data(), 32);
        return CKR_OK;
    }
    CK_BYTE out[128];
    CK_ULONG len = sizeof out;
    const CK_RV rv = digest->Final(out, &len);
    if (rv != CKR_OK) return rv;
    // A digest of any length other than 32 cannot serve as e.
    if (len != 32) return CKR_FUNCTION_FAILED;
    std::memcpy(e, out, 32);
    return CKR_OK;
}

}  // namespace

// nothrow: the factories return null on allocation failure instead of throwing.
CP11Object* NewSM2PubKeyObj(CK_KEY_TYPE) { return new (std::nothrow) CSM2PubKeyObj(); }
CP11Object* NewSM2PriKeyObj(CK_KEY_TYPE) { return new (std::nothrow) CSM2PriKeyObj(); }

// ---- CSM2PubKeyObj ----

CSM2PubKeyObj::CSM2PubKeyObj() : CPublicKeyObj(CKK_SM2) {
    AddBytes(CKA_SM2_CURVE_NAME, kCurveName, sizeof kCurveName);
    // x and y are declared empty here; they are filled later by import, generation or a read from
    // the token.
    AddType(CKA_SM2_X);
    AddType(CKA_SM2_Y);
    AddULong(CKA_SM2_BITS_LENGTH, 256);
}

std::unique_ptr<CP11Object> CSM2PubKeyObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CSM2PubKeyObj());
}

CK_RV CSM2PubKeyObj::InitPrivateAttr(DataObjInfoBlock*) {
    _ref = DevObjRef();
    // A key loaded from the token takes its reference first, then reads its point through it.
    CK_RV rv = ReadPublicValues(*this, _ref);
    if (rv == CKR_OK) _blen = 32;
    if (rv == CKR_OK) rv = SetPairUsage(*this);
    return rv;
}

CK_RV CSM2PubKeyObj::SaveObjToToken() {
    static constexpr const char* kLogFn = "CSM2PubKeyObj::SaveObjToToken";
    // A token key that would store nothing is refused.
    if (AttrLen(CKA_SM2_X) == 0 || AttrLen(CKA_SM2_Y) == 0 || AttrLen(CKA_LABEL) == 0)
        return CKR_TEMPLATE_INCOMPLETE;
    Sm2PublicKey key{};
    if (!PublicKeyOf(*this, &key)) return CKR_DATA_INVALID;
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    KeyLabelId names;
    CK_RV rv = TakeLabelId(*this, &names);
    if (rv != CKR_OK) return rv;
    CK_ULONG ref = 0;
    // The token receives the point together with the label and ID taken from the object.
    rv = Dev()->ImportPubKey(TokenCtx(), kKeySm2, names.label, names.id, names.idLen, &key, &ref);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->ImportPubKey[%#lx]", rv);
        return rv;
    }
    _ref = ref;
    _blen = 32;
    // Reference 0: the key waits for its private half, with no place on the
    // token yet.
    if (ref != 0) rv = SetULongAttr(CKA_DEV_OBJ_REF, ref);
    if (rv == CKR_OK) rv = SetPairUsage(*this);
    return rv;
}

CK_RV CSM2PubKeyObj::GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG inLen, bool final,
                                CK_ULONG* outSize) {
    if (outSize == nullptr) return CKR_ARGUMENTS_BAD;
    // Update calls only buffer, so nothing is produced before Final; operations not listed leave
    // *outSize as it was.
    if (!final) {
        *outSize = 0;
    } else if (operation == CKA_ENCRYPT) {
        *outSize = inLen + _buf.Size() + SM2_CIPHER_OVERHEAD;
    } else if (operation == CKA_VERIFY) {
        *outSize = 0;
    }
    return CKR_OK;
}

CK_RV CSM2PubKeyObj::EncryptInit(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_SM2_CRYPT) return CKR_MECHANISM_INVALID;
    // A signing pair's public key only verifies.
    if (IsSigningPairKey(*this)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    Sm2PublicKey key{};
    if (!PublicKeyOf(*this, &key)) return CKR_KEY_HANDLE_INVALID;
    // Discards bytes left by an earlier, unfinished operation.
    _buf.Clear();
    return CKR_OK;
}

CK_RV CSM2PubKeyObj::EncryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE*, CK_ULONG* outLen) {
    if (!_buf.Append(in, inLen, kEncryptMax)) return CKR_DATA_LEN_RANGE;
    if (outLen != nullptr) *outLen = 0;
    return CKR_OK;
}

CK_RV CSM2PubKeyObj::EncryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CSM2PubKeyObj::EncryptFinal";
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    Sm2PublicKey key{};
    if (!PublicKeyOf(*this, &key)) return CKR_KEY_HANDLE_INVALID;
    const std::uint32_t m = static_cast<std::uint32_t>(_buf.Size());
    const CK_ULONG need = m + SM2_CIPHER_OVERHEAD;
    // When AnswerLength settles the call itself (its result in r), the function returns before
    // clearing, so a size query keeps the buffered message for the next call.
    if (CK_RV r; p11keys::AnswerLength(out, outLen, need, &r)) return r;
    P11LOG_HEX(LOG_DEBUG, "&myPubKey", &key, sizeof key);
    std::uint32_t len = 0;
    const std::uint32_t e =
        SM2_Enc(&key, _buf.Bytes().data(), m, out, &len, static_cast<std::uint32_t>(need));
    // The buffer is cleared whether or not SM2_Enc succeeds, which ends the operation.
    _buf.Clear();
    if (e != 0) {
        // Nothing to encipher is the data's length; anything else the
        // software's own failure.
        P11LOG(LOG_ERROR, "SM2_Enc[%#x] of %u bytes", e, m);
        return m == 0 ? CKR_DATA_LEN_RANGE : CKR_FUNCTION_FAILED;
    }
    *outLen = len;
    return CKR_OK;
}

CK_RV CSM2PubKeyObj::VerifyInit(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    _buf.Clear();
    // Both are reset so that a raw verify never inherits a digest from an earlier SM3 one.
    _digest.reset();
    if (mechanism->mechanism == CKM_SM2_SIGN_VERIFY) {
        Sm2PublicKey key{};
        // The raw mechanism needs only a usable point; e arrives later as the data.
        return PublicKeyOf(*this, &key) ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    }
    if (mechanism->mechanism != CKM_SM2_SM3_SIGN_VERIFY) return CKR_MECHANISM_INVALID;
    return StartSm3WithZ(*this, mechanism, &_digest);
}

CK_RV CSM2PubKeyObj::VerifyUpdate(const CK_BYTE* data, CK_ULONG dataLen) {
    // Digest mode streams without a cap; raw mode is capped at kVerifyMax.
    if (_digest) return _digest->Update(data, dataLen);
    return _buf.Append(data, dataLen, kVerifyMax) ? CKR_OK : CKR_DATA_LEN_RANGE;
}

CK_RV CSM2PubKeyObj::VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLen) {
    // Only r || s of 32 bytes each is read.
    if (signature == nullptr || signatureLen != SM2_SIGNATURE_LEN) return CKR_SIGNATURE_LEN_RANGE;
    Sm2PublicKey key{};
    if (!PublicKeyOf(*this, &key)) return CKR_KEY_HANDLE_INVALID;
    std::uint8_t e[32];
    const CK_RV rv = DigestE(_digest.get(), _buf, e);
    // State is reset before the digest result is checked, so even a failed Final ends the
    // operation.
    _digest.reset();
    _buf.Clear();
    if (rv != CKR_OK) return rv;
    // Any signature the check does not accept is no signature of this key.
    const std::uint32_t r = SM2_Verify(&key, e, signature);
    return r == 0 ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// ---- CSM2PriKeyObj ----

CSM2PriKeyObj::CSM2PriKeyObj() : CPrivateKeyObj(CKK_SM2) {
    AddBytes(CKA_SM2_CURVE_NAME, kCurveName, sizeof kCurveName);
    AddType(CKA_SM2_X);
    AddType(CKA_SM2_Y);
    AddULong(CKA_SM2_BITS_LENGTH, 256);
    // d, the private value, is held only until SaveObjToToken imports it.
    AddType(CKA_SM2_D);
}

std::unique_ptr<CP11Object> CSM2PriKeyObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CSM2PriKeyObj());
}

CK_RV CSM2PriKeyObj::InitPrivateAttr(DataObjInfoBlock*) {
    _ref = DevObjRef();
    CK_RV rv = ReadPublicValues(*this, _ref);
    // Usage is derived from the token reference, unlike the public key, which uses SetPairUsage.
    if (rv == CKR_OK) rv = SetUsageFromRef(*this, _ref);
    Sm2PublicKey pub{};
    // ReadPublicValues succeeding guarantees 32-byte x and y, so the fingerprint is formed from
    // the point just read.
    if (rv == CKR_OK && PublicKeyOf(*this, &pub))
        rv = ReadOrigin(*this, Sm2Fingerprint(pub.x, pub.y));
    if (rv == CKR_OK) _blen = 32;
    return rv;
}

CK_RV CSM2PriKeyObj::SaveObjToToken() {
    static constexpr const char* kLogFn = "CSM2PriKeyObj::SaveObjToToken";
    const Bytes* d = GetAttribute(CKA_SM2_D);
    if (d == nullptr || d->empty() || AttrLen(CKA_LABEL) == 0) return CKR_TEMPLATE_INCOMPLETE;
    if (d->size() != 32) return CKR_DATA_INVALID;
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    // The destructor wipes the stack copy of d on every return path below.
    struct Wiped {
        Sm2PrivateKey k{};
        ~Wiped() { kv::plat::SecureWipe(&k, sizeof k); }
    } key;
    key.k.bits = 256;
    std::memcpy(key.k.d, d->data(), 32);
    // The pair's point: what the token will hold, and the key's fingerprint.
    Sm2PublicKey point{};
    // The point is derived from d, not taken from the template.
    SM2_PublicFromPrivate(key.k.d, &point);
    KeyLabelId names;
    CK_RV rv = TakeLabelId(*this, &names);
    if (rv != CKR_OK) return rv;
    // A key given in clear is listed so as it goes to the token.
    CK_ULONG ref = 0;
    // The lambda captures ref by reference, so the reference the device assigns is seen after
    // ImportInClear returns.
    rv = ImportInClear(*this, Sm2Fingerprint(point.x, point.y), [&] {
        return Dev()->ImportPriKey(TokenCtx(), kKeySm2, names.label, names.id, names.idLen, &key.k,
                                   &ref);
    });
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->ImportPriKey[%#lx]", rv);
        return rv;
    }
    // The private value was needed only to reach the token; the pair's point
    // is what the token holds now.
    SetAttribute(CKA_SM2_D, nullptr, 0);
    _ref = ref;
    _blen = 32;
    // The derived point replaces any x and y the template carried.
    rv = SetAttribute(CKA_SM2_X, point.x, 32);
    if (rv == CKR_OK) rv = SetAttribute(CKA_SM2_Y, point.y, 32);
    if (rv == CKR_OK) rv = SetULongAttr(CKA_DEV_OBJ_REF, ref);
    if (rv == CKR_OK) rv = SetUsageFromRef(*this, ref);
    return rv;
}

CK_RV CSM2PriKeyObj::GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG inLen, bool final,
                                CK_ULONG* outSize) {
    if (outSize == nullptr) return CKR_ARGUMENTS_BAD;
    if (!final) {
        *outSize = 0;
    } else if (operation == CKA_DECRYPT) {
        // For example, with inLen + buffered = SM2_CIPHER_OVERHEAD + 10, the plain text is 10
        // bytes; less than the overhead cannot be a cipher text.
        const CK_ULONG all = inLen + _buf.Size();
        if (all < SM2_CIPHER_OVERHEAD) return CKR_ENCRYPTED_DATA_LEN_RANGE;
        *outSize = all - SM2_CIPHER_OVERHEAD;
    } else if (operation == CKA_SIGN) {
        *outSize = SM2_SIGNATURE_LEN;
    }
    return CKR_OK;
}

CK_RV CSM2PriKeyObj::DecryptInit(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_SM2_CRYPT) return CKR_MECHANISM_INVALID;
    _buf.Clear();
    // The reference is re-read at every Init; 0 means no token object stands behind this key.
    _ref = DevObjRef();
    if (_ref == 0) return CKR_OBJECT_HANDLE_INVALID;
    // A signing pair's private key only signs, whatever its attributes say.
    return IsSignPair(_ref) ? CKR_KEY_FUNCTION_NOT_PERMITTED : CKR_OK;
}

CK_RV CSM2PriKeyObj::DecryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE*, CK_ULONG* outLen) {
    if (!_buf.Append(in, inLen, kPrivateMax)) return CKR_DATA_LEN_RANGE;
    if (outLen != nullptr) *outLen = 0;
    return CKR_OK;
}

CK_RV CSM2PriKeyObj::DecryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    // The length check comes before AnswerLength, so a size query on too short a cipher text
    // already fails.
    if (_buf.Size() < SM2_CIPHER_OVERHEAD) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    const CK_ULONG need = _buf.Size() - SM2_CIPHER_OVERHEAD;
    if (CK_RV r; p11keys::AnswerLength(out, outLen, need, &r)) return r;
    // Only the key the cipher text was made for deciphers it (the token
    // checks its hash): a failure may be another key's at the key's place.
    const CK_ULONG room = *outLen;
    const CK_RV rv = p11own::RunOnOwnKey(
        *this, &_ref,
        [&](CK_ULONG ref) {
            *outLen = room;
            return Dev()->PriKeyDec(TokenCtx(), ref, _buf.Bytes().data(), _buf.Size(), out, outLen);
        },
        [] { return true; });
    // The buffer is cleared after any attempt, successful or not.
    _buf.Clear();
    return rv;
}

CK_RV CSM2PriKeyObj::SignInit(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    if (m != CKM_SM2_SIGN_VERIFY && m != CKM_SM2_SM3_SIGN_VERIFY) return CKR_MECHANISM_INVALID;
    _buf.Clear();
    _digest.reset();
    _ref = DevObjRef();
    if (_ref == 0) return CKR_OBJECT_HANDLE_INVALID;
    // The raw mechanism signs the buffered bytes; the SM3 mechanism seeds the digest with Z.
    if (m == CKM_SM2_SIGN_VERIFY) return CKR_OK;
    return StartSm3WithZ(*this, mechanism, &_digest);
}

CK_RV CSM2PriKeyObj::SignUpdate(const CK_BYTE* data, CK_ULONG dataLen) {
    // Digest mode is uncapped; raw mode allows up to kPrivateMax bytes.
    if (_digest) return _digest->Update(data, dataLen);
    return _buf.Append(data, dataLen, kPrivateMax) ? CKR_OK : CKR_DATA_LEN_RANGE;
}

CK_RV CSM2PriKeyObj::SignFinal(CK_BYTE* signature, CK_ULONG* signatureLen) {
    if (signatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    // A size query returns before the digest or buffer is consumed, so the data remains for the
    // real call.
    if (CK_RV r; p11keys::AnswerLength(signature, signatureLen, SM2_SIGNATURE_LEN, &r)) return r;
    // The value signed: the digest e, or the given bytes unchanged.
    std::uint8_t e[32];
    // Raw mode: the buffered bytes are signed as given; 32 of them count as e.
    const CK_BYTE* value = _buf.Bytes().data();
    CK_ULONG length = _buf.Size();
    if (_digest) {
        const CK_RV rv = DigestE(_digest.get(), _buf, e);
        // Once finalized, the digest cannot take more data, so it is dropped even when Final
        // failed.
        _digest.reset();
        if (rv != CKR_OK) return rv;
        value = e;
        length = sizeof e;
    }
    // PriKeySign overwrites *signatureLen, so each attempt restarts from this capacity.
    const CK_ULONG room = *signatureLen;
    auto run = [&](CK_ULONG ref) {
        *signatureLen = room;
        return Dev()->PriKeySign(TokenCtx(), ref, 0, 0, value, length, signature, signatureLen);
    };
    CK_RV rv;
    Sm2PublicKey pub{};
    // Only a 32-byte value gets the own-key check; other lengths go once to the current reference.
    if (length != 32) {
        // Bytes of another length than a digest: the token refuses them as
        // before (signs nothing).
        rv = run(_ref);
    } else {
        // The signature is the key's own when its public half verifies it.
        rv = p11own::RunOnOwnKey(*this, &_ref, run, [&] {
            // Without a usable point, any answer is taken; otherwise the result must be 64 bytes
            // that verify under this key's point.
            return !PublicKeyOf(*this, &pub) ||
                   (*signatureLen == SM2_SIGNATURE_LEN && SM2_Verify(&pub, value, signature) == 0);
        });
    }
    // Whatever another key answered is no signature of this one.
    if (rv != CKR_OK) kv::plat::SecureWipe(signature, room);
    // e is wiped on both paths, including the raw path where it was never filled.
    kv::plat::SecureWipe(e, sizeof e);
    _buf.Clear();
    return rv;
}

CK_RV CSM2PriKeyObj::GenKeyFromDev(bool exchange, const char* label, const CK_BYTE* id,
                                   CK_ULONG idLen, CPublicKeyObj* publicKey) {
    if (publicKey == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG pubRef = 0, priRef = 0;
    // exchange marks the pair as an exchange pair rather than a signing one; 256 is the key size
    // in bits.
    CK_RV rv = Dev()->GenKeyPair(TokenCtx(), kKeySm2, exchange ? CK_TRUE : CK_FALSE, 256, label, id,
                                 idLen, &pubRef, &priRef);
    if (rv != CKR_OK) return rv;
    // The point is read into the public object first; after that read succeeds, GetAttribute below
    // finds both coordinates present.
    rv = ReadPublicValues(*publicKey, pubRef);
    if (rv != CKR_OK) return rv;
    _blen = 32;
    _ref = priRef;
    // The private object copies the same x and y, so both halves carry the pair's point.
    for (CK_ATTRIBUTE_TYPE t : {CKA_SM2_X, CKA_SM2_Y}) {
        const Bytes* v = publicKey->GetAttribute(t);
        rv = SetAttribute(t, v->data(), v->size());
        if (rv != CKR_OK) return rv;
    }
    // References are recorded before the usage settings, because SetUsageFromRef takes the private
    // reference as its input.
    rv = publicKey->SetULongAttr(CKA_DEV_OBJ_REF, pubRef);
    if (rv == CKR_OK) rv = SetULongAttr(CKA_DEV_OBJ_REF, priRef);
    if (rv == CKR_OK) rv = SetUsageFromRef(*this, priRef);
    if (rv == CKR_OK) rv = SetPairUsage(*publicKey);
    return rv;
}
