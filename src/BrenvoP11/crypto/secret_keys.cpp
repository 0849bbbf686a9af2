/*
 * Implements the symmetric key objects: new key values drawn from the token's random generator,
 * and encryption and decryption run through the back end's cipher handles. Each class has a table
 * mapping a mechanism to a mode (0 key generation, 1 ECB, 2 CBC) and a padding code for the back
 * end. CipherInit opens the handle, in the key-value form or the key-reference form. The Update
 * and Final calls then pass data through it while _Padlen counts input not yet returned, so
 * GetOutSize can predict output sizes. EndCipher releases the handle after a Final that wrote
 * output, before a new init, and in the destructor.
 */
#include "crypto/secret_keys.h"

#include <cstring>
#include <new>

#include "device/dev_lib.h"
#include "log/p11_log.h"
#include "object/obj_factory.h"
#include "platform/memory.h"

namespace {

// Padding codes handed unchanged to the back end's init; CipherInit turns kPadBlock into _PadType
// 1 and kPadNone into 0.
constexpr CK_ULONG kPadNone = 64;
constexpr CK_ULONG kPadBlock = 128;
// The largest input the SKF library's 32-bit lengths take.
constexpr CK_ULONG kMaxInput = 0xFFFFFFFFUL;

// One table row: a mechanism, the back end's mode for it and its padding code.
struct MechParam {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG mode;
    CK_ULONG padding;
};

// Linear search in which the first matching row wins; on no match the outputs are left untouched
// and false is returned.
bool LookUp(const MechParam* rows, std::size_t n, CK_MECHANISM_TYPE mechanism, CK_ULONG* mode,
            CK_ULONG* padding) {
    for (std::size_t i = 0; i < n; ++i) {
        if (rows[i].mechanism != mechanism) continue;
        *mode = rows[i].mode;
        *padding = rows[i].padding;
        return true;
    }
    return false;
}

constexpr MechParam kDesMechs[] = {
    {CKM_DES_KEY_GEN, 0, 0},
    {CKM_DES_ECB, 1, kPadNone},
    {CKM_DES_CBC, 2, kPadNone},
    {CKM_DES_CBC_PAD, 2, kPadBlock},
};
constexpr MechParam kDes3Mechs[] = {
    {CKM_DES2_KEY_GEN, 0, 0},
    {CKM_DES3_ECB, 1, kPadNone},
    {CKM_DES3_CBC, 2, kPadNone},
    {CKM_DES3_CBC_PAD, 2, kPadBlock},
};
constexpr MechParam kAesMechs[] = {
    {CKM_AES_KEY_GEN, 0, 0},
    {CKM_AES_ECB, 1, kPadNone},
    {CKM_AES_CBC, 2, kPadNone},
    {CKM_AES_CBC_PAD, 2, kPadBlock},
};
// SSF33 alone has a padded ECB row (mode 1 with block padding).
constexpr MechParam kSsf33Mechs[] = {
    {CKM_SSF33_KEY_GEN, 0, 0},         {CKM_SSF33_ECB, 1, kPadNone},
    {CKM_SSF33_CBC, 2, kPadNone},      {CKM_SSF33_CBC_PAD, 2, kPadBlock},
    {CKM_SSF33_ECB_PAD, 1, kPadBlock},
};

// Lets callers pass a table without stating its row count, which is taken from the array type.
template <std::size_t N>
bool LookUp(const MechParam (&rows)[N], CK_MECHANISM_TYPE m, CK_ULONG* mode, CK_ULONG* pad) {
    return LookUp(rows, N, m, mode, pad);
}

}  // namespace

// ---- CSecretKeyObj ----

CK_RV CSecretKeyObj::GenerateKey() {
    static constexpr const char* kLogFn = "CSecretKeyObj::GenerateKey";
    // Large enough for every length StatedLength lets through, since KeyLenFits caps it (the
    // largest is 32 bytes, for AES).
    CK_BYTE value[128];
    CK_ULONG len = 0;
    bool made = false;
    CK_RV rv = GenKeyValue(value, &len, &made);
    if (rv != CKR_OK) {
        P11LOG(LOG_ERROR, "GenKeyValue[%#lx]", rv);
        return rv;
    }
    // A CKR_OK answer that made no value still fails, so CKA_VALUE is never set from an unfilled
    // buffer.
    if (!made) return CKR_GENERAL_ERROR;
    rv = SetAttribute(CKA_VALUE, value, len);
    // Wiped whether or not SetAttribute succeeded, so the key bytes never stay on the stack.
    kv::plat::SecureWipe(value, sizeof value);
    if (rv == CKR_OK) rv = SetULongAttr(CKA_VALUE_LEN, len);
    return rv;
}

// ---- CSymKeyObj ----

CSymKeyObj::~CSymKeyObj() { EndCipher(); }

// Only releases the handle when a back end is set; resetting to null makes repeated calls
// (destructor after Final) harmless.
void CSymKeyObj::EndCipher() {
    if (_cipher != nullptr && _dev != nullptr) _dev->ReleaseHandle(_cipher);
    _cipher = nullptr;
    _Padlen = 0;
}

CK_RV CSymKeyObj::CheckKeyValue() const {
    // Either attribute may be empty. Example: an AES key with a 24-byte CKA_VALUE and
    // CKA_VALUE_LEN 32 fails because the two disagree, although both lengths fit.
    const CK_ULONG valueLen = AttrLen(CKA_VALUE);
    if (valueLen != 0 && !KeyLenFits(valueLen)) return CKR_ATTRIBUTE_VALUE_INVALID;
    if (AttrLen(CKA_VALUE_LEN) != 0) {
        CK_ULONG stated = 0;
        if (!GetULongAttr(CKA_VALUE_LEN, &stated) || !KeyLenFits(stated))
            return CKR_ATTRIBUTE_VALUE_INVALID;
        if (valueLen != 0 && stated != valueLen) return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
}

CK_RV CSymKeyObj::GetOutSize(CK_ATTRIBUTE_TYPE operation, CK_ULONG inLen, bool final,
                             CK_ULONG* outSize) {
    static constexpr const char* kLogFn = "CSecretKeyObj::GetOutSize";
    P11LOG(LOG_DEBUG, "_Padlen:[%#lx], _blen:[%#lx], _PadType:[%#lx]", _Padlen, _blen, _PadType);
    // _blen stays zero until a cipher init succeeds.
    if (_blen == 0) return CKR_OPERATION_NOT_INITIALIZED;
    if (inLen > kMaxInput)
        return operation == CKA_ENCRYPT ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    // Example, AES with padding: _Padlen 5 and inLen 20 give total 25. An update encrypts 1 block,
    // so 16 bytes; a final adds the pad block, so 32. When decrypting with padding, total 32 gives
    // (32−1)/16·16 = 16, because the last block is held back.
    const CK_ULONG total = inLen + _Padlen;
    if (operation == CKA_ENCRYPT) {
        CK_ULONG blocks = total / _blen;
        if (final) blocks += _PadType;
        *outSize = blocks * _blen;
    } else if (final) {
        *outSize = total;
    } else {
        *outSize = total < _PadType ? 0 : (total - _PadType) / _blen * _blen;
    }
    return CKR_OK;
}

CK_RV CSymKeyObj::CipherInit(bool encrypt, const CK_MECHANISM* mechanism) {
    static constexpr const char* kLogFn = "CSecretKeyObj::EncryptInit";
    P11LOG(LOG_TRACE, "in");
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CK_ULONG mode = 0, padding = 0;
    // Mode 0 marks the key-generation rows, which cannot start a cipher.
    if (!GetMechParam(mechanism->mechanism, &mode, &padding) || mode == 0)
        return CKR_MECHANISM_INVALID;
    const CK_ULONG block = GetBlockLen();
    // CBC: the parameter is the IV, one block long; none at all keeps the
    // all-zero IV. ECB takes no parameter and ignores one.
    const CK_BYTE* iv = nullptr;
    if (mode == 2 && mechanism->ulParameterLen != 0) {
        if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != block)
            return CKR_MECHANISM_PARAM_INVALID;
        iv = static_cast<const CK_BYTE*>(mechanism->pParameter);
    }
    // Every parameter is checked before EndCipher, so a rejected mechanism leaves any running
    // operation intact; a failure after this point leaves none.
    if (_dev == nullptr) return CKR_GENERAL_ERROR;
    EndCipher();
    const CK_KEY_TYPE keyType = KeyType();
    const Bytes* value = GetAttribute(CKA_VALUE);
    void* cipher = nullptr;
    CK_RV rv;
    // A key with a value uses the key-value form; a key without one is named by its device
    // reference, and that form takes no padding code or IV.
    if (value != nullptr && !value->empty()) {
        // A value whose length the class refuses is answered as an invalid mechanism, not as an
        // invalid attribute.
        if (!KeyLenFits(value->size())) return CKR_MECHANISM_INVALID;
        rv = encrypt ? _dev->SymKeyEncInit(_ctx, keyType, mode, padding, value->data(),
                                           value->size(), iv, &cipher)
                     : _dev->SymKeyDecInit(_ctx, keyType, mode, padding, value->data(),
                                           value->size(), iv, &cipher);
    } else {
        _devRef = DevObjRef();
        if (_devRef == 0) return CKR_OBJECT_HANDLE_INVALID;
        rv = encrypt ? _dev->SymKeyEncInit(_ctx, keyType, mode, _devRef, &cipher)
                     : _dev->SymKeyDecInit(_ctx, keyType, mode, _devRef, &cipher);
    }
    if (rv != CKR_OK) return rv;
    _cipher = cipher;
    _encrypting = encrypt;
    // The operation state is set only after the back end accepted the init.
    _PadType = padding == kPadBlock ? 1 : 0;
    _Padlen = 0;
    _blen = block;
    if (encrypt) P11LOG(LOG_DEBUG, "_blen=%lu", _blen);
    return CKR_OK;
}

CK_RV CSymKeyObj::EncryptInit(const CK_MECHANISM* mechanism) { return CipherInit(true, mechanism); }
CK_RV CSymKeyObj::DecryptInit(const CK_MECHANISM* mechanism) {
    return CipherInit(false, mechanism);
}

CK_RV CSymKeyObj::EncryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    if (_cipher == nullptr || !_encrypting) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = _dev->SymKeyEncUpdate(_cipher, in, inLen, out, outLen);
    if (rv != CKR_OK) return rv;
    // A length query (out null) must not advance the count. Example, AES: _Padlen 5 and inLen 20
    // leave 25 % 16 = 9 bytes pending.
    if (out != nullptr) _Padlen = (inLen + _Padlen) % _blen;
    return CKR_OK;
}

CK_RV CSymKeyObj::DecryptUpdate(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen) {
    if (_cipher == nullptr || _encrypting) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = _dev->SymKeyDecUpdate(_cipher, in, inLen, out, outLen);
    if (rv != CKR_OK) return rv;
    if (out != nullptr) {
        const CK_ULONG total = inLen + _Padlen;
        _Padlen = total % _blen;
        // With padding the last whole block waits for the final step.
        if (_PadType != 0 && _Padlen == 0 && total != 0) _Padlen = _blen;
    }
    return CKR_OK;
}

CK_RV CSymKeyObj::EncryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    if (_cipher == nullptr || !_encrypting) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = _dev->SymKeyEncFinal(_cipher, out, outLen);
    // A length query or a failure keeps the operation open so the caller can call again; only a
    // final that wrote output ends it.
    if (rv == CKR_OK && out != nullptr) EndCipher();
    return rv;
}

CK_RV CSymKeyObj::DecryptFinal(CK_BYTE* out, CK_ULONG* outLen) {
    if (_cipher == nullptr || _encrypting) return CKR_OPERATION_NOT_INITIALIZED;
    const CK_RV rv = _dev->SymKeyDecFinal(_cipher, out, outLen);
    // Same rule as for encryption: the handle ends only after a successful final that wrote
    // output.
    if (rv == CKR_OK && out != nullptr) EndCipher();
    return rv;
}

// ---- The four classes ----

namespace {

// Random bytes of the token for a new key value of length len.
CK_RV RandomValue(CDevLib* dev, DevTokenCtx* ctx, CK_ULONG len, CK_BYTE* value, CK_ULONG* valueLen,
                  bool* made) {
    *made = false;
    // Without a back end there is no random source, and *made stays false.
    if (dev == nullptr) return CKR_GENERAL_ERROR;
    const CK_RV rv = dev->GenRandom(ctx, value, len);
    if (rv != CKR_OK) return rv;
    *valueLen = len;
    *made = true;
    return CKR_OK;
}

// The stated CKA_VALUE_LEN, or fallback when it is empty; false when the
// stated length does not fit.
bool StatedLength(const CSymKeyObj& key, CK_ULONG fallback, CK_ULONG* len) {
    // An empty CKA_VALUE_LEN takes the class default; a stated one must pass KeyLenFits, so
    // GenerateKey's 128-byte buffer is never overrun.
    if (key.AttrLen(CKA_VALUE_LEN) == 0) {
        *len = fallback;
        return true;
    }
    return key.GetULongAttr(CKA_VALUE_LEN, len) && key.KeyLenFits(*len);
}

}  // namespace

std::unique_ptr<CP11Object> CDESKeyObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CDESKeyObj());
}
bool CDESKeyObj::GetMechParam(CK_MECHANISM_TYPE m, CK_ULONG* mode, CK_ULONG* padding) {
    return LookUp(kDesMechs, m, mode, padding);
}
CK_RV CDESKeyObj::GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) {
    CK_ULONG len = 0;
    if (!StatedLength(*this, 8, &len)) return CKR_ATTRIBUTE_VALUE_INVALID;
    return RandomValue(_dev, _ctx, len, value, valueLen, made);
}

std::unique_ptr<CP11Object> CDES3KeyObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CDES3KeyObj(CKK_DES3));
}
bool CDES3KeyObj::GetMechParam(CK_MECHANISM_TYPE m, CK_ULONG* mode, CK_ULONG* padding) {
    return LookUp(kDes3Mechs, m, mode, padding);
}
// Example: a CKK_DES2 key fits only 16 bytes; any other key type of this class fits only 24.
bool CDES3KeyObj::KeyLenFits(CK_ULONG length) const {
    return length == (KeyType() == CKK_DES2 ? 16UL : 24UL);
}
CK_RV CDES3KeyObj::GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) {
    CK_ULONG len = 0;
    // The default length follows the same key-type split as KeyLenFits: 16 for CKK_DES2, else 24.
    if (!StatedLength(*this, KeyType() == CKK_DES2 ? 16 : 24, &len))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    return RandomValue(_dev, _ctx, len, value, valueLen, made);
}

std::unique_ptr<CP11Object> CAESKeyObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CAESKeyObj());
}
bool CAESKeyObj::GetMechParam(CK_MECHANISM_TYPE m, CK_ULONG* mode, CK_ULONG* padding) {
    return LookUp(kAesMechs, m, mode, padding);
}
CK_RV CAESKeyObj::GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) {
    CK_ULONG len = 0;
    if (!StatedLength(*this, 16, &len)) return CKR_ATTRIBUTE_VALUE_INVALID;
    return RandomValue(_dev, _ctx, len, value, valueLen, made);
}

std::unique_ptr<CP11Object> CSSF33KeyObj::Clone() const {
    return CloneWithDevice(new (std::nothrow) CSSF33KeyObj());
}
bool CSSF33KeyObj::GetMechParam(CK_MECHANISM_TYPE m, CK_ULONG* mode, CK_ULONG* padding) {
    return LookUp(kSsf33Mechs, m, mode, padding);
}
CK_RV CSSF33KeyObj::GenKeyValue(CK_BYTE* value, CK_ULONG* valueLen, bool* made) {
    CK_ULONG len = 0;
    if (!StatedLength(*this, 16, &len)) return CKR_ATTRIBUTE_VALUE_INVALID;
    return RandomValue(_dev, _ctx, len, value, valueLen, made);
}

// ---- Makers for the object factory ----

CP11Object* NewDESKeyObj(CK_KEY_TYPE) { return new (std::nothrow) CDESKeyObj(); }
// Only the triple-DES maker passes the factory's key type on, since that class serves both
// CKK_DES2 and CKK_DES3.
CP11Object* NewDES3KeyObj(CK_KEY_TYPE keyType) { return new (std::nothrow) CDES3KeyObj(keyType); }
CP11Object* NewAESKeyObj(CK_KEY_TYPE) { return new (std::nothrow) CAESKeyObj(); }
CP11Object* NewSSF33KeyObj(CK_KEY_TYPE) { return new (std::nothrow) CSSF33KeyObj(); }
