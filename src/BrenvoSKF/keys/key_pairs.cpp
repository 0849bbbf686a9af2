// Key pairs in containers: generated on the token, or imported enveloped
// (the private key enciphered with a symmetric key that is wrapped under
// the container's signature public key).
#include <cstring>

#include "cipher/devfunc_cipher.h"
#include "common/crypto/soft_error.h"
#include "common/pk/der.h"
#include "keys/blob_codec.h"
#include "keys/container_keys.h"
#include "store/listing.h"
#include "store/token_records.h"

namespace skf {
namespace {

// These types build the key-file ids; the indexes come from the container record.
constexpr BYTE kRsaPubType = 0x02, kRsaPriType = 0x03;
constexpr BYTE kSm2PubType = 0x11, kSm2PriType = 0x12;

// A container that holds a key pair of the other algorithm keeps it: a
// generation or import would make its record lie about the other pair.
bool HoldsOtherAlgorithm(const UkContainerRecord& rec, BYTE alg) {
    // A container that counts no key at all (both lengths 0) accepts either algorithm, whatever
    // its algType says.
    return rec.algType != alg && (rec.exKeyLen != 0 || rec.signKeyLen != 0);
}

// Reads the container's record afresh into rec (index taken from it).
uint32_t ReadRecord(UkTokenContext* token, UkContainerRecord* rec) {
    // Reading into a zeroed copy and assigning only on success leaves rec untouched when the token
    // read fails.
    UkContainerRecord fresh{};
    fresh.index = rec->index;
    uint32_t rv = g_FuncList->ReadContainer(token, &fresh);
    if (rv == 0) *rec = fresh;
    return rv;
}

// The symmetric key that unwraps an enveloped private key: a temporary
// session key that deciphers `in` (ECB, no padding) into out.
struct TempKey {
    // Owned by TempKey and freed on every exit from Decipher.
    KeyCtx* key = nullptr;
    ~TempKey() { FreeKeyCtx(key); }
};

// The key bytes an unwrapped plain text holds for the algorithm: exactly
// its key length, taken from the end (fromEnd) or the start. 0 when the
// plain text is not 8, 16, 24 or 32 bytes or shorter than the key.
ULONG UsableKeyLength(ULONG plainLen, ULONG algId) {
    // For example, a 24-byte plain text under a cipher whose key length is 16 gives 16; the two
    // importers then take those bytes from opposite ends.
    if (plainLen != 8 && plainLen != 16 && plainLen != 24 && plainLen != 32) return 0;
    ULONG need = SymmKeyLen(algId);
    return plainLen >= need ? need : 0;
}

// Deciphers len bytes with a session key made of keyBytes. Codes as the
// two imports give them.
uint32_t Decipher(DevCtx* dev, const BYTE* keyBytes, ULONG algId, const BYTE* in, ULONG len,
                  BYTE* out, ULONG* outLen, uint32_t initFailure, uint32_t keyFailure) {
    TempKey t;
    // initFailure and keyFailure let each importer report set-key and init failures with its own
    // code. A DF_Decrypt failure is SAR_FAIL for both.
    uint32_t rv = DF_SetSymmKey(dev, keyBytes, algId, &t.key);
    if (rv != SAR_OK) {
        KLOG(LOG_ERROR, "DF_SetSymmKey  ERR[%#x]", rv);
        return keyFailure;
    }
    BLOCKCIPHERPARAM param{};
    rv = DF_DecryptInit(t.key, &param);
    if (rv != SAR_OK) {
        KLOG(LOG_ERROR, "DF_DecryptInit  ERR[%#x]", rv);
        return initFailure;
    }
    rv = DF_Decrypt(t.key, in, len, out, outLen);
    if (rv != SAR_OK) {
        KLOG(LOG_ERROR, "DF_Decrypt  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "PriPubKey[%d]: ", int(*outLen));
    return SAR_OK;
}

// A decoded RSA key this token can hold: 1024 or 2048 bits exactly and the
// public exponent 65537.
bool UsableRsaKey(const RsaPrivateKey& k) {
    const ULONG n = k.bits / 8;
    // The top bit of the modulus must be set so the key really has the stated size; a 1024-bit
    // key, for instance, needs modulus[0] of at least 0x80.
    if ((k.bits != 1024 && k.bits != 2048) || (k.modulus[0] & 0x80) == 0) return false;
    // The public exponent is a right-aligned n-byte field. Every byte before the last three must
    // be zero, and the last three must read 01 00 01, which is 65537.
    for (ULONG i = 0; i + 3 < n; ++i) {
        if (k.publicExponent[i] != 0) return false;
    }
    return k.publicExponent[n - 3] == 0x01 && k.publicExponent[n - 2] == 0x00 &&
           k.publicExponent[n - 1] == 0x01;
}

// Generates a pair into the given key files, then reads the container's
// record again (the token has changed it).
uint32_t GenerateAndReload(UkTokenContext* token, DWORD alg, ULONG bits, const UkFid& pub,
                           const UkFid& pri, UkContainerRecord* rec) {
    KLOG(LOG_DEBUG, "GenerateKeyPair start...");
    // Any generation failure becomes SAR_FAIL; the device's code is only logged.
    uint32_t rv = g_FuncList->GenerateKeyPair(token, alg, bits, 0, 0, &pub, &pri);
    if (rv != 0) {
        KLOG(LOG_ERROR, "GenerateKeyPair ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "read container info...");
    // The record is read back before the caller edits and writes it, so that write carries the
    // changes the token made during generation.
    rv = ReadRecord(token, rec);
    if (rv != 0) {
        KLOG(LOG_ERROR, "Read Container Info  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

// Whether record r names key index x in any of its pairs.
bool NamesKeyIndex(const UkContainerRecord& r, BYTE x) {
    // Only indexes are compared, not types, so a match on any file type counts.
    for (const UkFid* f : {&r.exPubFid, &r.exPriFid, &r.signPubFid, &r.signPriFid})
        if (f->index == x) return true;
    return false;
}

// The key that wraps the next signature-pair import (SKFEX_GenImportWrapKey),
// for a container whose signature pair holds no key: generated into the
// pair's own files, which the token's record (read afresh) names but does not
// count. Nothing counts it but the handle's note for that import's
// unwrapping, so a cut before the import's last command leaves the pair as
// empty as it was on every face; the import then writes the imported key
// over it. Refused when the record counts a signature key or another record
// names those files. Its public key goes to key.
uint32_t GenerateWrappingKey(ConCtx* con, BYTE alg, ULONG bits, UkPubKeyBlob* key) {
    UkTokenContext* token = con->pDevCtx->pCtx;
    UkContainerRecord* rec = ConRecord(con);
    std::vector<UkContainerRecord> recs;
    // Works from a fresh listing of all records rather than the handle's copy, so the counts and
    // names checked are the token's own.
    if (EnumRecords(token, &recs) != 0) return SAR_FAIL;
    const UkContainerRecord* self = nullptr;
    for (const UkContainerRecord& r : recs)
        if (r.index == rec->index) self = &r;
    if (self == nullptr) {
        KLOG(LOG_ERROR, "container record not found");
        return SAR_FAIL;
    }
    if (self->signKeyLen != 0) {
        KLOG(LOG_ERROR, "signature pair holds a key: no wrapping key");
        return SAR_FAIL;
    }
    if (HoldsOtherAlgorithm(*self, alg)) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", self->algType);
        return SAR_KEYINFOTYPEERR;
    }
    const BYTE pubIndex = self->signPubFid.index, priIndex = self->signPriFid.index;
    for (const UkContainerRecord& r : recs) {
        // Another record naming either index is refused, so the generation cannot write into files
        // that another container uses.
        if (&r != self && (NamesKeyIndex(r, pubIndex) || NamesKeyIndex(r, priIndex))) {
            KLOG(LOG_ERROR, "signature files named by another container: no wrapping key");
            return SAR_FAIL;
        }
    }
    const bool rsa = alg == kUkAlgRsa;
    const UkFid pub{rsa ? kRsaPubType : kSm2PubType, pubIndex};
    const UkFid pri{rsa ? kRsaPriType : kSm2PriType, priIndex};
    KLOG(LOG_DEBUG, "GenerateKeyPair (wrapping key of the next import) start...");
    uint32_t rv = g_FuncList->GenerateKeyPair(token, alg, bits, 0, 0, &pub, &pri);
    if (rv != 0) {
        KLOG(LOG_ERROR, "GenerateKeyPair ERR[%#x]", rv);
        return SAR_FAIL;
    }
    *rec = *self;
    // The size is kept in record units, for example 2 for a 2048-bit RSA key and 1 for SM2, for
    // WrappingKeyCounted to apply during the import.
    con->wrapKeyLen = rsa ? bits / 1024 : 1;
    // wrapKeyLen is already set at this point, so a failed export still leaves the generated key
    // usable by the next import.
    rv = g_FuncList->ExportPublicKey(token, alg, &pub, key);
    if (rv != 0) {
        KLOG(LOG_ERROR, "ExportPublicKey  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    return SAR_OK;
}

// The handle's copy of the record counts the wrapping key of this import
// while the import unwraps with it, and stops counting it afterwards.
class WrappingKeyCounted {
public:
    // Counts the key only when the handle is importing a signature pair, a wrapping key was made
    // and the record counts no signature key. This keeps a real signature-key count from being
    // replaced.
    explicit WrappingKeyCounted(ConCtx* con) : rec_(ConRecord(con)) {
        if (con->bImportSign != 0 && con->wrapKeyLen != 0 && rec_->signKeyLen == 0) {
            rec_->signKeyLen = static_cast<BYTE>(con->wrapKeyLen);
            counted_ = true;
        }
    }
    ~WrappingKeyCounted() { Done(); }
    // Restores zero at most once. The importers call Done right after unwrapping, so the later
    // steps see the record as before, and the destructor covers early returns.
    void Done() {
        if (counted_) rec_->signKeyLen = 0;
        counted_ = false;
    }
    WrappingKeyCounted(const WrappingKeyCounted&) = delete;
    WrappingKeyCounted& operator=(const WrappingKeyCounted&) = delete;

private:
    UkContainerRecord* rec_;
    bool counted_ = false;
};

}  // namespace

// kRsaExchangeFlag in ulBitsLen picks the exchange pair; the remaining bits give the key length,
// which must be 1024 or 2048.
uint32_t DF_GenRSAKey(ConCtx* con, ULONG ulBitsLen, RSAPUBLICKEYBLOB* pBlob) {
    uint32_t rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    bool exchange = (ulBitsLen & kRsaExchangeFlag) != 0;
    ULONG bits = ulBitsLen & ~kRsaExchangeFlag;
    if (bits != 1024 && bits != 2048) {
        KLOG(LOG_ERROR, "ulBitsLen err[%d]", int(ulBitsLen));
        return SAR_INVALIDPARAMERR;
    }
    UkContainerRecord* rec = ConRecord(con);
    if (HoldsOtherAlgorithm(*rec, kUkAlgRsa)) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", rec->algType);
        return SAR_KEYINFOTYPEERR;
    }
    UkTokenContext* token = con->pDevCtx->pCtx;
    con->wrapKeyLen = 0;  // the generation takes the files of any wrapping key
    const BYTE index = exchange ? rec->exPubFid.index : rec->signPubFid.index;
    const UkFid pub{kRsaPubType, index};
    const UkFid pri{kRsaPriType, exchange ? rec->exPriFid.index : rec->signPriFid.index};
    if (GenerateAndReload(token, kUkAlgRsa, bits, pub, pri, rec) != SAR_OK) return SAR_FAIL;
    KLOG(LOG_DEBUG, "overwrite container state info...");
    KLOG(LOG_DEBUG, "ulBitsLen[%d]", int(bits / 1024));
    (exchange ? rec->exKeyLen : rec->signKeyLen) = BYTE(bits / 1024);
    rec->algType = kUkAlgRsa;
    rv = g_FuncList->WriteContainer(token, rec, kUkMaskAttributes);
    if (rv != 0) {
        KLOG(LOG_ERROR, "Update Container StateInfo  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "export RSA PubKey...");
    // The buffers are far larger than a 256-byte modulus; key.bits is then set to the real size
    // before the export.
    BYTE modulus[2048] = {};
    BYTE exponent[2048] = {};
    UkPubKeyBlob key{2048 * 8, modulus, exponent};
    key.bits = bits;
    rv = g_FuncList->ExportPublicKey(token, kUkAlgRsa, &pub, &key);
    if (rv != 0) {
        KLOG(LOG_ERROR, "ExportPublicKey  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    RsaPublicToBlob(bits, modulus, pBlob);
    SKF_MODLOG_HEX_F(kFileDevFunc, "RSA PubKey: N", pBlob->Modulus, sizeof(pBlob->Modulus));
    SKF_MODLOG_HEX_F(kFileDevFunc, "RSA PubKey: E", pBlob->PublicExponent, 4);
    return SAR_OK;
}

uint32_t DF_GenKeyPair_ECC(ConCtx* con, ULONG ulAlgId, ECCPUBLICKEYBLOB* pBlob) {
    uint32_t rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    UkContainerRecord* rec = ConRecord(con);
    if (HoldsOtherAlgorithm(*rec, kUkAlgSm2)) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", rec->algType);
        return SAR_KEYINFOTYPEERR;
    }
    // SGD_SM2_1 picks the signature pair; any other ulAlgId picks the exchange pair.
    const bool sign = ulAlgId == SGD_SM2_1;
    UkTokenContext* token = con->pDevCtx->pCtx;
    con->wrapKeyLen = 0;  // the generation takes the files of any wrapping key
    const UkFid pub{kSm2PubType, sign ? rec->signPubFid.index : rec->exPubFid.index};
    const UkFid pri{kSm2PriType, sign ? rec->signPriFid.index : rec->exPriFid.index};
    if (GenerateAndReload(token, kUkAlgSm2, 256, pub, pri, rec) != SAR_OK) return SAR_FAIL;
    KLOG(LOG_DEBUG, "overwrite container state info...");
    (sign ? rec->signKeyLen : rec->exKeyLen) = 1;
    rec->algType = kUkAlgSm2;
    rv = g_FuncList->WriteContainer(token, rec, kUkMaskAttributes);
    if (rv != 0) {
        KLOG(LOG_ERROR, "Update Container StateInfo  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "export SM2 PubKey...");
    BYTE x[32] = {}, y[32] = {};
    UkPubKeyBlob key{256, x, y};
    rv = g_FuncList->ExportPublicKey(token, kUkAlgSm2, &pub, &key);
    if (rv != 0) {
        KLOG(LOG_ERROR, "ExportPublicKey  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    EccPublicToBlob(x, y, pBlob);
    SKF_MODLOG_HEX_F(kFileDevFunc, "SM2 PubKey:", x, 32);
    modlog_PrintHex(LOG_DEBUG, y, 32);
    return SAR_OK;
}

// Makes the wrapping key for the next signature-pair import. SGD_RSA yields an RSA key of
// ulBitsLen, and any other ulAlgId yields an SM2 key. pbBlob is cast to the matching blob type, so
// it must have room for that blob.
uint32_t DF_GenImportWrapKey(ConCtx* con, ULONG ulAlgId, ULONG ulBitsLen, BYTE* pbBlob) {
    uint32_t rv = ContainerPrologue(__func__, con, true);
    if (rv != SAR_OK) return rv;
    // Clearing first means a failed attempt leaves no stale count for the next import.
    con->wrapKeyLen = 0;
    if (ulAlgId == SGD_RSA) {
        BYTE modulus[256] = {}, exponent[256] = {};
        UkPubKeyBlob key{ulBitsLen, modulus, exponent};
        rv = GenerateWrappingKey(con, kUkAlgRsa, ulBitsLen, &key);
        if (rv == SAR_OK)
            RsaPublicToBlob(ulBitsLen, modulus, reinterpret_cast<RSAPUBLICKEYBLOB*>(pbBlob));
        return rv;
    }
    BYTE x[32] = {}, y[32] = {};
    UkPubKeyBlob key{256, x, y};
    rv = GenerateWrappingKey(con, kUkAlgSm2, 256, &key);
    if (rv == SAR_OK) EccPublicToBlob(x, y, reinterpret_cast<ECCPUBLICKEYBLOB*>(pbBlob));
    return rv;
}

// Imports an RSA pair in order. It unwraps the symmetric key with the container's signature
// private key, then deciphers and decodes the DER private key. After checking the key, it writes
// both halves into the pair chosen by bImportSign and updates that pair's count on the token and
// in the handle.
uint32_t DF_ImportRSAKeyPair(ConCtx* con, ULONG ulSymAlgId, const BYTE* pbWrappedKey,
                             ULONG ulWrappedKeyLen, const BYTE* pbEncryptedData,
                             ULONG ulEncryptedDataLen) {
    KLOG(LOG_DEBUG, "DF_ImportRSAKeyPair start...");
    uint32_t rv = ContainerPrologue(__func__, con, true, "hContainer");
    if (rv != SAR_OK) return rv;
    // These are minimum sizes: 16 bytes of wrapped key and 128 bytes of enciphered data. The upper
    // bound of the data is checked against the 2048-byte buffer later.
    if (ulWrappedKeyLen < 16 || ulEncryptedDataLen < 128) return SAR_INDATALENERR;
    UkContainerRecord* rec = ConRecord(con);
    KLOG(LOG_DEBUG, "hContainer[conName:%s][%#x][%#x][%#x][%#x][%#x][%#x][%#x][%#x]: ",
         ContainerLabel(*rec).c_str(), rec->exPubFid.type, rec->exPubFid.index, rec->exPriFid.type,
         rec->exPriFid.index, rec->signPubFid.type, rec->signPubFid.index, rec->signPriFid.type,
         rec->signPriFid.index);
    KLOG(LOG_DEBUG, "hContainer[sign[%d], ex[%d]]: ", rec->signKeyLen, rec->exKeyLen);
    if (HoldsOtherAlgorithm(*rec, kUkAlgRsa)) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", rec->algType);
        return SAR_KEYINFOTYPEERR;
    }

    // Every secret sits in one struct that is wiped on each return after this point.
    struct Secrets {
        BYTE sym[2048];
        BYTE der[2048];
        RsaPrivateKey key;
        ~Secrets() { soft_wipe(this, sizeof(*this)); }
    } s;
    ULONG symLen = sizeof(s.sym);
    // RSA_Decode_data refuses when the record counts no signature key, so the wrapping key is
    // counted just for that call.
    WrappingKeyCounted wrapping(con);
    rv = RSA_Decode_data(con, TRUE, pbWrappedKey, ulWrappedKeyLen, s.sym, &symLen);
    wrapping.Done();
    if (rv != SAR_OK) {
        KLOG(LOG_ERROR, "RSA_Decode_data  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "SymData[%d]:", int(symLen));
    ULONG keyLen = UsableKeyLength(symLen, ulSymAlgId);
    if (keyLen == 0) {
        KLOG(LOG_ERROR, "Symmetry Key Length(%d) Not Support", int(symLen));
        return SAR_INDATAERR;
    }
    if (ulEncryptedDataLen > sizeof(s.der)) return SAR_INDATALENERR;
    ULONG derLen = sizeof(s.der);
    // The key bytes come from the end of the unwrapped text: 24 bytes under a 16-byte cipher use
    // bytes 8 to 23.
    rv = Decipher(con->pDevCtx, s.sym + symLen - keyLen, ulSymAlgId, pbEncryptedData,
                  ulEncryptedDataLen, s.der, &derLen, SAR_FAIL, SAR_INVALIDPARAMERR);
    if (rv != SAR_OK) return rv;
    // Only a buffer that starts with the ASN.1 SEQUENCE tag 0x30 goes to the decoder; anything
    // else is treated as DER_ERR_BAD_DATA.
    rv = derLen > 0 && s.der[0] == 0x30 ? DerDecodeRSAKey(s.der, derLen, &s.key) : DER_ERR_BAD_DATA;
    if (rv != 0) {
        KLOG(LOG_ERROR, "DerDecodeRSAKey  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "tmpPriKey[%d]: ", int(s.key.bits / 8));
    if (!UsableRsaKey(s.key)) {
        KLOG(LOG_ERROR, "DerDecodeRSAKey  ERR[%#x]", unsigned(DER_ERR_BAD_DATA));
        return SAR_FAIL;
    }
    const bool sign = con->bImportSign != 0;
    UkTokenContext* token = con->pDevCtx->pCtx;
    const UkFid pri{kRsaPriType, sign ? rec->signPriFid.index : rec->exPriFid.index};
    const UkFid pub{kRsaPubType, sign ? rec->signPubFid.index : rec->exPubFid.index};
    UkPriKeyBlob pk{s.key.bits,       s.key.modulus, s.key.publicExponent, s.key.privateExponent,
                    s.key.prime1,     s.key.prime2,  s.key.prime1Exponent, s.key.prime2Exponent,
                    s.key.coefficient};
    // The private half is written before the public one, and a failure of either gives SAR_FAIL
    // with the record's count unchanged.
    rv = g_FuncList->ImportPrivateKey(token, kUkAlgRsa, &pri, &pk);
    if (rv != 0) {
        KLOG(LOG_ERROR, "ImportPrivateKey  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    UkPubKeyBlob pubKey{s.key.bits, s.key.modulus, s.key.publicExponent};
    rv = g_FuncList->ImportPublicKey(token, kUkAlgRsa, &pub, &pubKey);
    if (rv != 0) {
        KLOG(LOG_ERROR, "ImportPublicKey  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    const BYTE size = BYTE(s.key.bits / 1024);
    (sign ? rec->signKeyLen : rec->exKeyLen) = size;
    // rec's count is set before this read, so the handle counts the key even when the read fails.
    // The token's record is then reread, and only the count is changed, which keeps any fields the
    // token set during the import.
    UkContainerRecord fresh = *rec;
    rv = ReadRecord(token, &fresh);
    if (rv != 0) {
        KLOG(LOG_ERROR, "ReadContainer  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    (sign ? fresh.signKeyLen : fresh.exKeyLen) = size;
    rv = g_FuncList->WriteContainer(token, &fresh, kUkMaskAttributes);
    if (rv != 0) {
        KLOG(LOG_ERROR, "WriteContainer  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    *rec = fresh;  // the handle sees what the token holds
    KLOG(LOG_DEBUG, "DF_ImportRSAKeyPair end...");
    return SAR_OK;
}

// Imports an SM2 pair from an ENVELOPEDKEYBLOB. It SM2-decrypts the symmetric key with the
// signature private key and deciphers the private key. It then imports that key and the blob's
// public key into the chosen pair, and marks the container SM2.
uint32_t DF_ImportECCKeyPair(ConCtx* con, const ENVELOPEDKEYBLOB* env) {
    uint32_t rv = ContainerPrologue(__func__, con, true, "hContainer");
    if (rv != SAR_OK) return rv;
    SKF_MODLOG_HEX_F(kFileDevFunc, "PubKey", &env->PubKey, sizeof(env->PubKey));
    UkContainerRecord* rec = ConRecord(con);
    if (HoldsOtherAlgorithm(*rec, kUkAlgSm2)) {
        KLOG(LOG_ERROR, "pConCtx->pContCtx->AlgType err[%#x]", rec->algType);
        return SAR_KEYINFOTYPEERR;
    }
    BYTE raw[1024];
    uint32_t rawLen = 0;
    // The cipher is flattened and checked before the wrapping key is counted.
    if (!EccCipherToRaw(&env->ECCCipherBlob, kMaxTokenEccCipherLen, raw, sizeof(raw), &rawLen)) {
        KLOG(LOG_ERROR, "pCipherText->CipherLen is too long[%d]",
             int(env->ECCCipherBlob.CipherLen));
        return SAR_INDATALENERR;
    }
    // Counting must come before the signature-key check below, which would otherwise refuse a
    // container whose only signature key is the wrapping key.
    WrappingKeyCounted wrapping(con);
    if (rec->signKeyLen == 0) {
        KLOG(LOG_ERROR, "sign key not exist");
        return SAR_KEYNOTFOUNTERR;
    }
    struct Secrets {
        BYTE sym[512];
        BYTE pri[2048];
        ~Secrets() { soft_wipe(this, sizeof(*this)); }
    } s;
    DWORD symLen = sizeof(s.sym);
    {
        // The scope finalises the key object before Done runs and before the result is checked.
        TokenKeyObject obj;
        KLOG(LOG_DEBUG, "AsymKeyInit start...");
        rv =
            obj.init(con->pDevCtx->pCtx, kUkAlgSm2, kUkUseDecrypt, kUkPadPkcs, &rec->signPriFid, 0);
        if (rv != 0) {
            KLOG(LOG_ERROR, "AsymKeyInit  ERR[%#x]", rv);
            return SAR_FAIL;
        }
        SKF_MODLOG_HEX_F(kFileDevFunc, "indata", raw, rawLen);
        rv = g_FuncList->PrikeyDec(obj.get(), raw, rawLen, s.sym, &symLen);
    }
    wrapping.Done();
    if (rv != 0 || symLen > sizeof(s.sym)) {
        KLOG(LOG_ERROR, "PrikeyDec  ERR[%#x]", rv);
        return SAR_FAIL;
    }
    KLOG(LOG_DEBUG, "bRes[%d]:", int(symLen));
    // Unlike the RSA import, the key bytes are taken from the start of the plain text, since
    // Decipher receives s.sym itself.
    if (UsableKeyLength(symLen, env->ulSymmAlgID) == 0) {
        KLOG(LOG_ERROR, "Symmetry Key Length(%d) Not Support", int(symLen));
        return SAR_INDATAERR;
    }
    ULONG priLen = sizeof(s.pri);
    // The failure codes are the reverse of the RSA import's: an init failure gives
    // SAR_INVALIDPARAMERR and a set-key failure gives SAR_FAIL.
    rv = Decipher(con->pDevCtx, s.sym, env->ulSymmAlgID, env->cbEncryptedPriKey,
                  sizeof(env->cbEncryptedPriKey), s.pri, &priLen, SAR_INVALIDPARAMERR, SAR_FAIL);
    if (rv != SAR_OK) return rv;
    // The whole cbEncryptedPriKey field is deciphered, and the result must come back at exactly
    // that length.
    if (priLen != sizeof(env->cbEncryptedPriKey)) return SAR_FAIL;

    const bool sign = con->bImportSign != 0;
    UkTokenContext* token = con->pDevCtx->pCtx;
    const UkFid pri{kSm2PriType, sign ? rec->signPriFid.index : rec->exPriFid.index};
    const UkFid pub{kSm2PubType, sign ? rec->signPubFid.index : rec->exPubFid.index};
    UkPriKeyBlob pk{};
    pk.bits = 256;
    // Only the 32 value bytes at offset 32 of the deciphered field are passed, in the modulus
    // slot; every other key pointer stays null.
    pk.modulus = s.pri + kSm2ValueOffset;
    rv = g_FuncList->ImportPrivateKey(token, kUkAlgSm2, &pri, &pk);
    if (rv != 0) {
        KLOG(LOG_ERROR, "---->ImportPrivateKey Error. Code[%#x]", rv);
        return SAR_FAIL;
    }
    BYTE x[32], y[32];
    // The public coordinates come from the envelope as given, taken from bytes 32 to 63 of each
    // field.
    std::memcpy(x, env->PubKey.XCoordinate + kSm2ValueOffset, 32);
    std::memcpy(y, env->PubKey.YCoordinate + kSm2ValueOffset, 32);
    SKF_MODLOG_HEX_F(kFileDevFunc, "pEnvelopedKeyBlob->PubKey.XCoordinate", x, 32);
    SKF_MODLOG_HEX_F(kFileDevFunc, "pEnvelopedKeyBlob->PubKey.YCoordinate", y, 32);
    UkPubKeyBlob pubKey{256, x, y};
    rv = g_FuncList->ImportPublicKey(token, kUkAlgSm2, &pub, &pubKey);
    if (rv != 0) {
        KLOG(LOG_ERROR, "---->ImportPublicKey Error. Code[%#x]", rv);
        return SAR_FAIL;
    }
    (sign ? rec->signKeyLen : rec->exKeyLen) = 1;
    UkContainerRecord fresh = *rec;
    rv = ReadRecord(token, &fresh);
    if (rv != 0) {
        KLOG(LOG_ERROR, "---->ReadContainer Error. Code[%#x]", rv);
        return SAR_FAIL;
    }
    // The SM2 import also sets algType on the record it writes, whereas the RSA import keeps the
    // algType as read.
    fresh.algType = kUkAlgSm2;
    (sign ? fresh.signKeyLen : fresh.exKeyLen) = 1;
    rv = g_FuncList->WriteContainer(token, &fresh, kUkMaskAttributes);
    if (rv != 0) {
        KLOG(LOG_ERROR, "---->WriteContainer Error. Code[%#x]", rv);
        return SAR_FAIL;
    }
    *rec = fresh;  // the handle sees what the token holds
    return SAR_OK;
}

}  // namespace skf
