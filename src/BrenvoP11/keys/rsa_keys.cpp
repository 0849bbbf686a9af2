/*
 * RSA key objects: the public key encrypts and verifies in software from CKA_MODULUS and
 * CKA_PUBLIC_EXPONENT, while the private key decrypts and signs on the token through Dev() and its
 * token reference (_ref). Each operation runs Init, then Update calls, then Final. Init clears the
 * shared state (_buf, _digest, _mech, _blen). Update either feeds the digest or buffers data up to
 * one modulus-length block (_blen). Final consumes that state. Token results are checked against
 * the key's public values (OpensTo) through p11own::RunOnOwnKey. SaveObjToToken brings a
 * template's key to the token, the private one through ImportInClear so its fingerprint is listed
 * first. InitPrivateAttr fills a listed key from the token's public values.
 */
#include "keys/rsa_keys.h"

#include <cstring>
#include <new>
#include <vector>

#include "common/pk/rsa.h"
#include "device/dev_lib.h"
#include "device/key_blocks.h"
#include "keys/key_origin.h"
#include "log/p11_log.h"
#include "object/obj_factory.h"
#include "object/own_key.h"
#include "platform/memory.h"

using namespace p11keys;

namespace {

// The modulus length in bytes, 0 unless 128 or 256 (1024 or 2048 bits).
CK_ULONG BlockLen(const CP11Object& key) {
    // Only the two offered sizes give a length. A 2048-bit modulus has 256 bytes and gives 256,
    // but one stored with a leading zero byte (257 bytes) gives 0, and the operations then refuse
    // it.
    const CK_ULONG n = key.AttrLen(CKA_MODULUS);
    return n == 128 || n == 256 ? n : 0;
}

// The public key in software form from CKA_MODULUS and CKA_PUBLIC_EXPONENT.
bool PublicKeyOf(const CP11Object& key, RsaPublicKey* out) {
    const CP11Object::Bytes* m = key.GetAttribute(CKA_MODULUS);
    const CP11Object::Bytes* e = key.GetAttribute(CKA_PUBLIC_EXPONENT);
    if (m == nullptr || e == nullptr || e->empty() || e->size() > RSA_MAX_LEN || BlockLen(key) == 0)
        return false;
    // Zeroing first makes the unused leading bytes of each right-aligned field the zero high bytes
    // of the big-endian number. For example, exponent 01 00 01 fills only the last 3 bytes.
    std::memset(out, 0, sizeof *out);
    out->bits = static_cast<std::uint32_t>(m->size() * 8);
    std::memcpy(out->modulus + RSA_MAX_LEN - m->size(), m->data(), m->size());
    std::memcpy(out->exponent + RSA_MAX_LEN - e->size(), e->data(), e->size());
    return true;
}

// *digest is written only when the answer is true; these three mechanisms hash the data, then sign
// DigestInfo and hash with PKCS #1 v1.5.
bool UsesDigest(CK_MECHANISM_TYPE m, CK_MECHANISM_TYPE* digest) {
    switch (m) {
        case CKM_MD5_RSA_PKCS:
            *digest = CKM_MD5;
            return true;
        case CKM_SHA1_RSA_PKCS:
            *digest = CKM_SHA_1;
            return true;
        case CKM_SHA256_RSA_PKCS:
            *digest = CKM_SHA256;
            return true;
        default:
            return false;
    }
}

// The bytes a PKCS #1 signature carries: DigestInfo and hash, or the data.
CK_RV SignedBytes(CDigest* digest, const OpBuffer& buf, std::vector<CK_BYTE>* out) {
    // Without a digest, the signed bytes are exactly the buffered data, which is at most _blen
    // bytes by the Append limit.
    if (digest == nullptr) {
        out->assign(buf.Bytes().begin(), buf.Bytes().end());
        return CKR_OK;
    }
    // 128 bytes is the room for prefix and hash; FinalWithPrefix lowers len to what it wrote.
    CK_ULONG len = 128;
    out->assign(len, 0);
    const CK_RV rv = digest->FinalWithPrefix(out->data(), &len);
    if (rv != CKR_OK) return rv;
    out->resize(len);
    return CKR_OK;
}

// Reads the token's public values into the key (modulus, bits, exponent).
CK_RV ReadPublicValues(CStorageObject& key, CK_ULONG ref, CK_ULONG* blen) {
    // Each value gets 512 bytes of room, and GetPubKey sets the actual lengths. *blen is the
    // modulus length as the token returns it, without the 128/256 filter of BlockLen. It is set
    // before the attribute writes, so it stays set even if they fail.
    if (key.Dev() == nullptr) return CKR_DEVICE_REMOVED;
    std::vector<CK_BYTE> m(512), e(512);
    CK_ULONG ml = m.size(), el = e.size();
    CK_RV rv = key.Dev()->GetPubKey(key.TokenCtx(), ref, m.data(), &ml, e.data(), &el);
    if (rv != CKR_OK) return rv;
    *blen = ml;
    rv = key.SetAttribute(CKA_MODULUS, m.data(), ml);
    // The bit count follows the modulus byte length: 128 bytes give 1024.
    if (rv == CKR_OK) rv = key.SetULongAttr(CKA_MODULUS_BITS, ml * 8);
    if (rv == CKR_OK) rv = key.SetAttribute(CKA_PUBLIC_EXPONENT, e.data(), el);
    return rv;
}

// A big-endian value right-aligned in a field; false when it does not fit.
bool Place(const CP11Object& key, CK_ATTRIBUTE_TYPE type, std::uint8_t* field, std::size_t width) {
    // An absent CRT component leaves its field zero. Only a value longer than width after its
    // leading zeros are skipped is refused: a 129-byte modulus that starts with 00 fits a 128-byte
    // field.
    const CP11Object::Bytes* v = key.GetAttribute(type);
    if (v == nullptr || v->empty()) return true;  // absent CRT values stay zero
    std::size_t skip = 0;
    while (skip < v->size() && (*v)[skip] == 0) ++skip;  // sign bytes of DER integers
    const std::size_t n = v->size() - skip;
    if (n > width) return false;
    std::memcpy(field + width - n, v->data() + skip, n);
    return true;
}

// Whether `value` raised to the key's public exponent is `expected` (a
// signature opens to its block, a raw result to the cipher text it came
// from): the answer is this key's own. A key whose public values are not
// known here cannot tell: true.
bool OpensTo(const CP11Object& key, const CK_BYTE* value, CK_ULONG length,
             const std::vector<CK_BYTE>& expected) {
    // A key whose public values cannot be built (no modulus or exponent, or an unoffered size)
    // cannot be checked here and is accepted.
    RsaPublicKey pub{};
    if (!PublicKeyOf(key, &pub)) return true;
    // Both lengths must equal the modulus length, so a short token answer never matches.
    if (length != expected.size() || length != key.AttrLen(CKA_MODULUS)) return false;
    std::vector<std::uint8_t> opened(length);
    std::uint32_t n = 0;
    const bool ok = soft_RSA_PublicEncrypt(opened.data(), &n, value,
                                           static_cast<std::uint32_t>(length), &pub) == 0 &&
                    n == length && opened == expected;
    kv::plat::SecureWipe(opened.data(), opened.size());
    return ok;
}

// Label must be given; an empty label stores nothing.
bool HasLabel(const CP11Object& key) { return key.AttrLen(CKA_LABEL) != 0; }

}  // namespace

// Allocation failure yields null rather than an exception; the key type argument is unused.
CP11Object* NewRSAPubKeyObj(CK_KEY_TYPE) { return new (std::nothrow) CRSAPubKeyObj(); }
CP11Object* NewRSAPriKeyObj(CK_KEY_TYPE) { return new (std::nothrow) CRSAPriKeyObj(); }

// ---- CRSAPubKeyObj ----

CRSAPubKeyObj::CRSAPubKeyObj() : CPublicKeyObj(CKK_RSA) {
    // These are the public attributes this class carries besides those of CPublicKeyObj.
    AddType(CKA_MODULUS);
    AddType(CKA_MODULUS_BITS);
    AddType(CKA_PUBLIC_EXPONENT);
}

std::unique_ptr<CP11Object> CRSAPubKeyObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CRSAPubKeyObj());
}

CK_RV CRSAPubKeyObj::InitPrivateAttr(DataObjInfoBlock*) {
    static constexpr const char* kLogFn = "CRSAPubKeyObj::InitPrivateAttr";
    // For a key listed from the token, the public values come from the token by reference, not
    // from stored attributes.
    _ref = DevObjRef();
    CK_RV rv = ReadPublicValues(*this, _ref, &_blen);
    if (rv == CKR_OK) rv = SetPairUsage(*this);
    if (rv == CKR_OK) P11LOG(LOG_DEBUG, "_blen=%lu", _blen);
    return rv;
}

// The order of refusals is: missing values or label, then an unoffered modulus size (129 bytes
// gives CKR_DATA_INVALID), then no device.
CK_RV CRSAPubKeyObj::SaveObjToToken() {
    static constexpr const char* kLogFn = "CRSAPubKeyObj::SaveObjToToken";
    const CK_ULONG n = AttrLen(CKA_MODULUS);
    // A token key that would store nothing is refused.
    if (n == 0 || AttrLen(CKA_PUBLIC_EXPONENT) == 0 || !HasLabel(*this))
        return CKR_TEMPLATE_INCOMPLETE;
    if (n != 128 && n != 256) return CKR_DATA_INVALID;
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    RsaPublicKey key{};
    // With the modulus size already checked, this can only fail on the exponent, for example one
    // longer than the RSA_MAX_LEN field.
    if (!PublicKeyOf(*this, &key)) return CKR_ATTRIBUTE_VALUE_INVALID;
    KeyLabelId names;
    // Names the key's container could not keep as given are refused here, before anything reaches
    // the token.
    CK_RV rv = TakeLabelId(*this, &names);
    if (rv != CKR_OK) return rv;
    CK_ULONG ref = 0;
    rv = Dev()->ImportPubKey(TokenCtx(), kKeyRsa, names.label, names.id, names.idLen, &key, &ref);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->ImportRSAPubKey...[%#lx]", rv);
        return rv;
    }
    // Reference 0: the key waits for its private half, with no place on the
    // token yet.
    if (ref != 0) rv = SetULongAttr(CKA_DEV_OBJ_REF, ref);
    // The template's own CKA_MODULUS_BITS is overwritten to match the modulus: 256 bytes give
    // 2048. When ref is 0, rv is still the import's CKR_OK here.
    if (rv == CKR_OK) rv = SetULongAttr(CKA_MODULUS_BITS, n * 8);
    if (rv == CKR_OK) rv = SetPairUsage(*this);
    _ref = ref;
    return rv;
}

CK_RV CRSAPubKeyObj::GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG, bool final,
                                CK_ULONG* outSize) {
    // Update steps only buffer, so they report 0. The final encryption reports one block, with
    // _blen taken from the modulus if Init never ran.
    if (outSize == nullptr) return CKR_ARGUMENTS_BAD;
    if (_blen == 0) _blen = BlockLen(*this);
    *outSize = final && operation == CKA_ENCRYPT ? _blen : 0;
    return CKR_OK;
}

CK_RV CRSAPubKeyObj::EncryptInit(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    // Every accepted mechanism except CKM_RSA_X_509 is padded as PKCS #1 type 2 in EncryptFinal.
    if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && m != CKM_RSA_X9_31) return CKR_MECHANISM_INVALID;
    // A signing pair's public key only verifies.
    if (IsSigningPairKey(*this)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // The block length comes from CKA_MODULUS, so a session key works too.
    _blen = BlockLen(*this);
    _mech = m;
    // Clearing discards data left by an earlier operation that never reached its final step.
    _buf.Clear();
    return CKR_OK;
}

CK_RV CRSAPubKeyObj::EncryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE*, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CRSAPubKeyObj::EncryptUpdate";
    // The total buffered stays within one block. With a 128-byte modulus, 100 bytes then 30 more
    // is refused, and the 30 are not kept. When _blen is 0, any non-empty input is refused.
    if (!_buf.Append(in, inLen, _blen)) {
        P11LOG(LOG_ERROR, "_Padlen=%zu ulDataLen=%lu _blen=%lu", _buf.Size(), inLen, _blen);
        return CKR_DATA_LEN_RANGE;
    }
    if (outLen != nullptr) *outLen = 0;
    return CKR_OK;
}

CK_RV CRSAPubKeyObj::EncryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CRSAPubKeyObj::EncryptFinal";
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_ULONG k = _blen;
    RsaPublicKey key{};
    if (k == 0 || !PublicKeyOf(*this, &key)) return CKR_KEY_HANDLE_INVALID;
    // The length is answered before the buffer is used. A size query or a too-small buffer
    // therefore leaves the buffered data for the next call.
    if (CK_RV r; p11keys::AnswerLength(out, outLen, k, &r)) return r;
    const std::size_t m = _buf.Size();
    std::vector<std::uint8_t> block(k, 0);
    // The raw data is placed right-aligned in a zeroed block. It fits because Append kept at most
    // k bytes.
    if (_mech == CKM_RSA_X_509) {
        // Raw: the data as a number of the block's length.
        std::memcpy(block.data() + k - m, _buf.Bytes().data(), m);
    } else {
        // PKCS #1 type 2 padding takes at least 11 bytes, so a 128-byte modulus carries at most
        // 117 message bytes.
        if (m + 11 > k) return CKR_DATA_LEN_RANGE;
        if (!Pkcs1Type2Pad(_buf.Bytes().data(), m, block.data(), k)) return CKR_FUNCTION_FAILED;
    }
    std::uint32_t len = 0;
    const std::uint32_t e =
        soft_RSA_PublicEncrypt(out, &len, block.data(), static_cast<std::uint32_t>(k), &key);
    // The padded block holds the plaintext, so it is wiped; the buffer is then cleared whether or
    // not encryption succeeded.
    kv::plat::SecureWipe(block.data(), block.size());
    _buf.Clear();
    if (e != 0) {
        P11LOG(LOG_ERROR, "soft_RSA_PublicEncrypt[%#x]", e);
        return CKR_FUNCTION_FAILED;
    }
    *outLen = len;
    return CKR_OK;
}

CK_RV CRSAPubKeyObj::VerifyInit(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    CK_MECHANISM_TYPE digest = 0;
    // State is reset before the mechanism check, so a refused mechanism still drops the previous
    // operation's data. CKM_RSA_X9_31 is not accepted for verifying.
    _digest.reset();
    _buf.Clear();
    _blen = BlockLen(*this);
    _mech = m;
    if (m == CKM_RSA_PKCS || m == CKM_RSA_X_509) return CKR_OK;
    if (!UsesDigest(m, &digest)) return CKR_MECHANISM_INVALID;
    return StartDigest(*this, digest, &_digest);
}

CK_RV CRSAPubKeyObj::VerifyUpdate(const CK_BYTE* data, CK_ULONG dataLen) {
    // Hashed mechanisms take input of any total length; the others hold at most one block.
    if (_digest) return _digest->Update(data, dataLen);
    return _buf.Append(data, dataLen, _blen) ? CKR_OK : CKR_DATA_LEN_RANGE;
}

CK_RV CRSAPubKeyObj::VerifyFinal(const CK_BYTE* signature, CK_ULONG signatureLen) {
    static constexpr const char* kLogFn = "CRSAPubKeyObj::VerifyFinal";
    const CK_ULONG k = _blen;
    RsaPublicKey key{};
    if (k == 0 || !PublicKeyOf(*this, &key)) return CKR_KEY_HANDLE_INVALID;
    // A signature must be exactly one block: 255 bytes against a 2048-bit key is refused as a
    // length error.
    if (signature == nullptr || signatureLen != k) {
        P11LOG(LOG_ERROR, "RSA_PublicDecryptWithPKCS: signature of %lu bytes", signatureLen);
        return CKR_SIGNATURE_LEN_RANGE;
    }
    std::vector<std::uint8_t> block(k), expect(k, 0);
    std::uint32_t len = 0;
    // The public-key operation opens the signature to the block that was signed.
    const std::uint32_t e =
        soft_RSA_PublicEncrypt(block.data(), &len, signature, static_cast<std::uint32_t>(k), &key);
    if (e != 0) {
        // A signature the key's operation does not take (not below the
        // modulus): no signature of this key.
        P11LOG(LOG_ERROR, "RSA_PublicDecryptWithPKCS[%#x]", e);
        return CKR_SIGNATURE_INVALID;
    }
    if (len != k) return CKR_SIGNATURE_INVALID;
    std::vector<CK_BYTE> data;
    // The digest and buffer are released here, on success or failure of the digest's final step.
    const CK_RV rv = SignedBytes(_digest.get(), _buf, &data);
    _digest.reset();
    _buf.Clear();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "GetHashValueWithHeader[%#lx]", rv);
        return rv;
    }
    if (_mech == CKM_RSA_X_509) {
        // The data fits the block because VerifyUpdate kept at most _blen bytes for the raw
        // mechanism.
        std::memcpy(expect.data() + k - data.size(), data.data(), data.size());
    } else if (!Pkcs1Type1Block(data.data(), data.size(), expect.data(), k)) {
        return CKR_SIGNATURE_INVALID;
    }
    // The whole block is rebuilt and compared: padding, DigestInfo and hash.
    return block == expect ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// ---- CRSAPriKeyObj ----

CRSAPriKeyObj::CRSAPriKeyObj() : CPrivateKeyObj(CKK_RSA) {
    // The CRT components are kept only until SaveObjToToken has sent the key to the token.
    for (CK_ATTRIBUTE_TYPE t :
         {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
          CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT})
        AddType(t);
}

std::unique_ptr<CP11Object> CRSAPriKeyObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CRSAPriKeyObj());
}

CK_RV CRSAPriKeyObj::InitPrivateAttr(DataObjInfoBlock*) {
    static constexpr const char* kLogFn = "CRSAPriKeyObj::InitPrivateAttr";
    // The order is: public values from the token first, then usage flags by reference. The origin
    // check comes last because its fingerprint needs the modulus just read.
    _ref = DevObjRef();
    CK_RV rv = ReadPublicValues(*this, _ref, &_blen);
    if (rv == CKR_OK) rv = SetUsageFromRef(*this, _ref);
    const CP11Object::Bytes* modulus = GetAttribute(CKA_MODULUS);
    if (rv == CKR_OK && modulus != nullptr)
        rv = ReadOrigin(*this, RsaFingerprint(modulus->data(), modulus->size()));
    if (rv == CKR_OK) P11LOG(LOG_DEBUG, "_blen:[%#lx]", _blen);
    return rv;
}

// CRT components are optional: Place leaves any absent one zero.
CK_RV CRSAPriKeyObj::SaveObjToToken() {
    static constexpr const char* kLogFn = "CRSAPriKeyObj::SaveObjToToken";
    const CK_ULONG n = AttrLen(CKA_MODULUS);
    if (n == 0 || AttrLen(CKA_PUBLIC_EXPONENT) == 0 || AttrLen(CKA_PRIVATE_EXPONENT) == 0 ||
        !HasLabel(*this)) {
        P11LOG(LOG_ERROR, "modulus, exponents or label empty");
        return CKR_TEMPLATE_INCOMPLETE;
    }
    if (n != 128 && n != 256) {
        P11LOG(LOG_ERROR, "bits(%lu) invalid", n * 8);
        return CKR_DATA_INVALID;
    }
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    // The private key copy is wiped by its destructor on every return path, early refusals
    // included.
    struct Wiped {
        RsaPrivateKey k{};
        ~Wiped() { kv::plat::SecureWipe(&k, sizeof k); }
    } key;
    key.k.bits = static_cast<std::uint32_t>(n * 8);
    // Each component is right-aligned in its field. One still longer than its field after leading
    // zeros are skipped fails the whole save with CKR_ATTRIBUTE_VALUE_INVALID.
    const bool fits = Place(*this, CKA_MODULUS, key.k.modulus, RSA_MAX_LEN) &&
                      Place(*this, CKA_PUBLIC_EXPONENT, key.k.publicExponent, RSA_MAX_LEN) &&
                      Place(*this, CKA_PRIVATE_EXPONENT, key.k.privateExponent, RSA_MAX_LEN) &&
                      Place(*this, CKA_PRIME_1, key.k.prime1, RSA_MAX_PRIME_LEN) &&
                      Place(*this, CKA_PRIME_2, key.k.prime2, RSA_MAX_PRIME_LEN) &&
                      Place(*this, CKA_EXPONENT_1, key.k.prime1Exponent, RSA_MAX_PRIME_LEN) &&
                      Place(*this, CKA_EXPONENT_2, key.k.prime2Exponent, RSA_MAX_PRIME_LEN) &&
                      Place(*this, CKA_COEFFICIENT, key.k.coefficient, RSA_MAX_PRIME_LEN);
    if (!fits) return CKR_ATTRIBUTE_VALUE_INVALID;
    KeyLabelId names;
    CK_RV rv = TakeLabelId(*this, &names);
    if (rv != CKR_OK) return rv;
    // A key given in clear is listed so as it goes to the token.
    const CP11Object::Bytes* modulus = GetAttribute(CKA_MODULUS);
    // The modulus attribute is non-null here because its length was checked above.
    CK_ULONG ref = 0;
    // Under the token's lock, ImportInClear lists the fingerprint first and only then runs this
    // lambda to import the key.
    rv = ImportInClear(*this, RsaFingerprint(modulus->data(), modulus->size()), [&] {
        return Dev()->ImportPriKey(TokenCtx(), kKeyRsa, names.label, names.id, names.idLen, &key.k,
                                   &ref);
    });
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "---->ImportRSAPriKey...[%#lx]", rv);
        return rv;
    }
    // The private components were needed only to reach the token.
    for (CK_ATTRIBUTE_TYPE t : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                CKA_EXPONENT_2, CKA_COEFFICIENT})
        SetAttribute(t, nullptr, 0);
    // The reference is kept both in the object and as CKA_DEV_OBJ_REF, so later operations reach
    // the token key.
    _ref = ref;
    rv = SetULongAttr(CKA_DEV_OBJ_REF, ref);
    if (rv == CKR_OK) rv = SetULongAttr(CKA_MODULUS_BITS, n * 8);
    if (rv == CKR_OK) rv = SetUsageFromRef(*this, ref);
    return rv;
}

CK_RV CRSAPriKeyObj::GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG, bool final,
                                CK_ULONG* outSize) {
    if (outSize == nullptr) return CKR_ARGUMENTS_BAD;
    // Decryption and signing finals report one block; updates report 0.
    if (_blen == 0) _blen = BlockLen(*this);
    *outSize = final && (operation == CKA_DECRYPT || operation == CKA_SIGN) ? _blen : 0;
    return CKR_OK;
}

CK_RV CRSAPriKeyObj::DecryptInit(const CK_MECHANISM* mechanism) {
    static constexpr const char* kLogFn = "CRSAPriKeyObj::DecryptInit";
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    if (m != CKM_RSA_PKCS && m != CKM_RSA_X_509 && m != CKM_RSA_X9_31) return CKR_MECHANISM_INVALID;
    _buf.Clear();
    _mech = m;
    _ref = DevObjRef();
    // A key with no token reference has nothing to decrypt with.
    if (_ref == 0) return CKR_OBJECT_HANDLE_INVALID;
    // A signing pair's private key only signs, whatever its attributes say.
    if (IsSignPair(_ref)) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    _blen = BlockLen(*this);
    // A failed read is only logged. _blen then stays 0, and DecryptFinal refuses with
    // CKR_ENCRYPTED_DATA_LEN_RANGE.
    if (_blen == 0 && ReadPublicValues(*this, _ref, &_blen) != CKR_OK)
        P11LOG(LOG_ERROR, "----->_pDevlib->GetPubKey failed");
    return CKR_OK;
}

CK_RV CRSAPriKeyObj::DecryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE*, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CRSAPriKeyObj::DecryptUpdate";
    // At most one block of cipher text is collected.
    if (!_buf.Append(in, inLen, _blen)) {
        P11LOG(LOG_ERROR, "_Padlen:[%#zx], ulEncryptedDataLen:[%#lx], _blen:[%#lx]", _buf.Size(),
               inLen, _blen);
        return CKR_DATA_LEN_RANGE;
    }
    if (outLen != nullptr) *outLen = 0;
    return CKR_OK;
}

CK_RV CRSAPriKeyObj::DecryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    static constexpr const char* kLogFn = "CRSAPriKeyObj::DecryptFinal";
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    // The cipher text must be exactly one block: 256 bytes for a 2048-bit key.
    if (_buf.Size() != _blen || _blen == 0) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    // The 512-byte result buffer holds the plaintext, so its destructor wipes it on every return.
    struct Wiped {
        std::vector<CK_BYTE> b;
        ~Wiped() { kv::plat::SecureWipe(b.data(), b.size()); }
    } block{std::vector<CK_BYTE>(512)};
    CK_ULONG len = 0;
    // The raw result is the key's own when it raises to the cipher text.
    CK_RV rv = p11own::RunOnOwnKey(
        *this, &_ref,
        [&](CK_ULONG ref) {
            len = block.b.size();
            return Dev()->PriKeyDec(TokenCtx(), ref, _buf.Bytes().data(), _buf.Size(),
                                    block.b.data(), &len);
        },
        [&] { return OpensTo(*this, block.b.data(), len, _buf.Bytes()); });
    // The buffer is cleared before the result is examined, so any outcome ends the buffered data.
    _buf.Clear();
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "_pDevlib->PriKeyDec[%#lx]", rv);
        return rv;
    }
    // For CKM_RSA_X_509, the whole raw result is answered (off 0, n = len). Otherwise the result
    // must fill a block, and the unpadding gives the message's offset and length.
    std::size_t off = 0, n = len;
    // CKM_RSA_PKCS answers the message without its padding.
    if (_mech != CKM_RSA_X_509 && (len != _blen || !Pkcs1Type2Unpad(block.b.data(), len, &off, &n)))
        return CKR_ENCRYPTED_DATA_INVALID;
    // The needed length is the unpadded message length, known only after decryption, so the length
    // answer follows it.
    if (CK_RV r; p11keys::AnswerLength(out, outLen, n, &r)) return r;
    std::memcpy(out, block.b.data() + off, n);
    *outLen = n;
    return CKR_OK;
}

CK_RV CRSAPriKeyObj::SignInit(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    const CK_MECHANISM_TYPE m = mechanism->mechanism;
    CK_MECHANISM_TYPE digest = 0;
    const bool hashed = UsesDigest(m, &digest);
    // Accepted mechanisms are the three hashed ones, CKM_RSA_PKCS and CKM_RSA_X_509; unlike
    // VerifyInit, a refused mechanism leaves the old state untouched.
    if (!hashed && m != CKM_RSA_PKCS && m != CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
    _digest.reset();
    _buf.Clear();
    _mech = m;
    _ref = DevObjRef();
    if (_ref == 0) return CKR_OBJECT_HANDLE_INVALID;
    _blen = BlockLen(*this);
    // When the modulus is not held locally it is read from the token, and a failed read fails
    // SignInit itself.
    if (_blen == 0) {
        const CK_RV rv = ReadPublicValues(*this, _ref, &_blen);
        if (rv != CKR_OK) return rv;
    }
    return hashed ? StartDigest(*this, digest, &_digest) : CKR_OK;
}

CK_RV CRSAPriKeyObj::SignUpdate(const CK_BYTE* data, CK_ULONG dataLen) {
    // Hashed input has no length limit; raw or PKCS input holds at most one block.
    if (_digest) return _digest->Update(data, dataLen);
    return _buf.Append(data, dataLen, _blen) ? CKR_OK : CKR_DATA_LEN_RANGE;
}

CK_RV CRSAPriKeyObj::SignFinal(CK_BYTE* signature, CK_ULONG* signatureLen) {
    static constexpr const char* kLogFn = "CRSAPriKeyObj::SignFinal";
    if (signatureLen == nullptr) return CKR_ARGUMENTS_BAD;
    if (Dev() == nullptr) return CKR_DEVICE_REMOVED;
    // The length query is answered before any state is consumed.
    if (CK_RV r; p11keys::AnswerLength(signature, signatureLen, _blen, &r)) return r;
    std::vector<CK_BYTE> data;
    CK_RV rv = SignedBytes(_digest.get(), _buf, &data);
    _digest.reset();
    _buf.Clear();
    if (rv != CKR_OK) return rv;
    // The block the signature opens to: the data itself (raw), or its
    // PKCS #1 v1.5 signature block.
    std::vector<CK_BYTE> block(_blen, 0);
    bool made = true;
    // For the PKCS mechanisms, type 1 padding needs 11 bytes: a 256-byte modulus signs at most 245
    // bytes of DigestInfo and hash.
    if (_mech == CKM_RSA_X_509)
        std::memcpy(block.data() + _blen - data.size(), data.data(), data.size());
    else
        made = Pkcs1Type1Block(data.data(), data.size(), block.data(), _blen);
    // The private-key operation on that block (raw, or for an exchange key,
    // whose token signing would take the container's signing key), or the
    // token's signing of the data.
    const bool onBlock = _mech == CKM_RSA_X_509 || IsEncPair(_ref);
    // Each try starts from the caller's room, because a try can rewrite *signatureLen.
    const CK_ULONG room = *signatureLen;
    // A block-based signature runs the raw private operation on the prepared block. Otherwise the
    // token signs data, which is DigestInfo and hash for hashed mechanisms.
    auto run = [&](CK_ULONG ref) {
        *signatureLen = room;
        if (onBlock)
            return Dev()->PriKeyDec(TokenCtx(), ref, block.data(), block.size(), signature,
                                    signatureLen);
        return Dev()->PriKeySign(TokenCtx(), ref, 0, 0, data.data(), data.size(), signature,
                                 signatureLen);
    };
    // When no block was made, the token path still runs, without the own-key check.
    if (!made) {
        // Data no block takes: the token refuses it as before (signs nothing).
        rv = onBlock ? CKR_DATA_LEN_RANGE : run(_ref);
    } else {
        // The signature is the key's own when it opens to the block.
        rv = p11own::RunOnOwnKey(*this, &_ref, run,
                                 [&] { return OpensTo(*this, signature, *signatureLen, block); });
    }
    // Both block and data are wiped; for raw signing they hold the caller's data.
    kv::plat::SecureWipe(block.data(), block.size());
    kv::plat::SecureWipe(data.data(), data.size());
    // On failure the caller's whole output buffer is wiped, not just the reported length.
    if (rv != CKR_OK) {
        // Whatever another key answered is no signature of this one.
        kv::plat::SecureWipe(signature, room);
        P11LOG(LOG_ERROR, "---->2CRSAPriKeyObj::SignFinal. Error Code : 0x%08lx", rv);
    }
    return rv;
}

CK_RV CRSAPriKeyObj::GenKeyFromDev(bool exchange, const char* label, const CK_BYTE* id,
                                   CK_ULONG idLen, CPublicKeyObj* publicKey) {
    static constexpr const char* kLogFn = "CRSAPriKeyObj::GenKeyFromDev";
    if (publicKey == nullptr) return CKR_ARGUMENTS_BAD;
    // The sizes the mechanism information offers, and no other.
    CK_ULONG bits = 0;
    // The size comes from the public key's template; only 1024 and 2048 bits are generated.
    if (!publicKey->GetULongAttr(CKA_MODULUS_BITS, &bits)) return CKR_TEMPLATE_INCOMPLETE;
    if (bits != 1024 && bits != 2048) {
        P11LOG(LOG_ERROR, "modulus of %lu bits not offered", bits);
        return CKR_KEY_SIZE_RANGE;
    }
    CK_ULONG pubRef = 0, priRef = 0;
    // The exchange flag selects which of the container's pairs is generated.
    CK_RV rv = Dev()->GenKeyPair(TokenCtx(), kKeyRsa, exchange ? CK_TRUE : CK_FALSE, bits, label,
                                 id, idLen, &pubRef, &priRef);
    if (rv != CKR_OK) return rv;
    CK_ULONG blen = 0;
    // The public values are read through the new public key's reference. They are then copied to
    // this private object, so both objects carry the same modulus.
    rv = ReadPublicValues(*publicKey, pubRef, &blen);
    if (rv != CKR_OK) return rv;
    _blen = blen;
    _ref = priRef;
    P11LOG(LOG_DEBUG, "_blen=%lu", blen);
    for (CK_ATTRIBUTE_TYPE t : {CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT}) {
        // v is non-null because ReadPublicValues set all three attributes on success.
        const Bytes* v = publicKey->GetAttribute(t);
        rv = SetAttribute(t, v->data(), v->size());
        if (rv != CKR_OK) return rv;
    }
    // Each object keeps its own half's reference; usage follows the private key's place, and pair
    // rules apply to the public key.
    rv = publicKey->SetULongAttr(CKA_DEV_OBJ_REF, pubRef);
    if (rv == CKR_OK) rv = SetULongAttr(CKA_DEV_OBJ_REF, priRef);
    if (rv == CKR_OK) rv = SetUsageFromRef(*this, priRef);
    if (rv == CKR_OK) rv = SetPairUsage(*publicKey);
    return rv;
}
