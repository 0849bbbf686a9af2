// The key pairs of containers: imports that a cut leaves with the old pair or
// the new one, and the pairs of a deleted container overwritten.
//
// A container record names the key files of its two pairs (bytes 5..16) and
// tells which pairs hold a key (bytes 3 and 4). The token takes a key in
// several commands, so a key is never written into files a record counts as
// holding a key:
//  - an empty pair takes the new key in its own files, the record counting it
//    (key length and algorithm, one command) last;
//  - a pair that holds a key takes the new one in a pair of key files no
//    record names; the record is switched to them in one command, the key is
//    written again into the pair's own files (named by no record now) and the
//    record switched back, and the files used meanwhile are overwritten. The
//    record ends as it was made (its own files), as other software expects;
//  - without such free files (four containers name all eight), the pair stops
//    counting first (one command), then takes the key in place and counts
//    again with it: a cut loses the old key, never leaves two halves that do
//    not belong together.
#include <cstring>

#include "KV_HD_Ulvar7/store/store.h"
#include "common/pk/bignum.h"
#include "common/pk/sm2.h"

using namespace uklr;
using namespace ukstore;

namespace {

constexpr uint8_t kKeyIndexes = 8;

// The generator of the SM2 curve of GB/T 32918, big-endian.
constexpr uint8_t kSm2Gx[32] = {0x32, 0xC4, 0xAE, 0x2C, 0x1F, 0x19, 0x81, 0x19, 0x5F, 0x99, 0x04,
                                0x46, 0x6A, 0x39, 0xC9, 0x94, 0x8F, 0xE3, 0x0B, 0xBF, 0xF2, 0x66,
                                0x0B, 0xE1, 0x71, 0x5A, 0x45, 0x89, 0x33, 0x4C, 0x74, 0xC7};
constexpr uint8_t kSm2Gy[32] = {0xBC, 0x37, 0x36, 0xA2, 0xF4, 0xF6, 0x77, 0x9C, 0x59, 0xBD, 0xCE,
                                0xE3, 0x6B, 0x69, 0x21, 0x53, 0xD0, 0xA9, 0x87, 0x7C, 0xC6, 0x2A,
                                0x47, 0x40, 0x02, 0xDF, 0x32, 0xE5, 0x21, 0x39, 0xF0, 0xA0};

// The public point d G of an SM2 private value.
void Sm2PublicOf(const uint8_t d[32], uint8_t x[32], uint8_t y[32]) {
    BnDigit k[4];
    BigNum_Decode(k, 4, d, 32);
    Sm2Point g, p;
    BigNum_Decode(g.x, 4, kSm2Gx, 32);
    BigNum_Decode(g.y, 4, kSm2Gy, 32);
    SM2_PointMul(&p, k, &g);
    BigNum_Encode(x, 32, p.x, 4);
    BigNum_Encode(y, 32, p.y, 4);
    kv::plat::SecureWipe(k, sizeof k);
}

// One pair of a container record.
struct Pair {
    int record = -1;
    bool sign = false;
};

BYTE& KeyLen(UkContainerRecord& r, bool sign) { return sign ? r.signKeyLen : r.exKeyLen; }
UkFid& PubFid(UkContainerRecord& r, bool sign) { return sign ? r.signPubFid : r.exPubFid; }
UkFid& PriFid(UkContainerRecord& r, bool sign) { return sign ? r.signPriFid : r.exPriFid; }

// The pair of a present record whose private (or public) file has this index.
Pair FindPair(UkContainerRecord recs[4], const bool present[4], uint8_t index, bool byPrivate) {
    for (int r = 0; r < 4; ++r) {
        if (!present[r]) continue;
        for (bool sign : {false, true}) {
            const UkFid& f = byPrivate ? PriFid(recs[r], sign) : PubFid(recs[r], sign);
            if (f.index == index) return {r, sign};
        }
    }
    return {};
}

// A key-file index that no present record names, or -1.
int FreeIndex(UkContainerRecord recs[4], const bool present[4]) {
    bool named[kKeyIndexes] = {};
    for (int r = 0; r < 4; ++r) {
        if (!present[r]) continue;
        for (bool sign : {false, true})
            for (const UkFid* f : {&PubFid(recs[r], sign), &PriFid(recs[r], sign)})
                if (f->index < kKeyIndexes) named[f->index] = true;
    }
    for (int x = kKeyIndexes - 1; x >= 0; --x)
        if (!named[x]) return x;
    return -1;
}

// The whole pair into the key files pri and pub: private half, then public.
struct NewPair {
    uint32_t algId;
    const UkPriKeyBlob* key;
    UkPubKeyBlob pub;

    uint32_t Write(UkTokenContext* ctx, uint8_t pri, uint8_t pubIndex) const {
        const UkFid pf{0x03, pri}, uf{0x02, pubIndex};
        uint32_t rc = uk_ImportPrivateKey(ctx, algId, &pf, key);
        if (rc == UKLR_OK) rc = uk_ImportPublicKey(ctx, algId, &uf, &pub);
        return rc;
    }
    uint32_t Bits() const { return algId == kUkAlgSm2 ? 256 : key->bits; }
    BYTE LengthByte() const { return static_cast<BYTE>(algId == kUkAlgSm2 ? 1 : key->bits / 1024); }
};

bool Usable(uint32_t algId, const UkPriKeyBlob* key) {
    if (algId == kUkAlgRsa)
        return (key->bits == 1024 || key->bits == 2048) && key->modulus != nullptr &&
               key->privateExponent != nullptr;
    return algId == kUkAlgSm2 && key->modulus != nullptr;
}

}  // namespace

uint32_t uk_ImportPrivateKeyPair(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                                 const UkPriKeyBlob* key) {
    // Keys the import refuses, and files no container names, take the
    // plain import (with its own answers).
    if (!Usable(algId, key)) return uk_ImportPrivateKey(ctx, algId, fid, key);
    UkContainerRecord recs[4];
    bool present[4] = {};
    uint32_t rc = LoadRecords(ctx, recs, present);
    if (rc == UKLR_FILE_NO_EXISTS) return uk_ImportPrivateKey(ctx, algId, fid, key);
    if (rc != UKLR_OK) return rc;
    const Pair p = FindPair(recs, present, fid->index, true);
    if (p.record < 0) return uk_ImportPrivateKey(ctx, algId, fid, key);

    uint8_t e[256] = {}, x[32], y[32];
    NewPair np{algId, key, {}};
    if (algId == kUkAlgRsa) {
        const uint32_t m = key->bits / 8;
        e[m - 3] = 0x01;
        e[m - 1] = 0x01;
        np.pub = {key->bits, key->modulus, e};
    } else {
        Sm2PublicOf(key->modulus, x, y);
        np.pub = {256, x, y};
    }
    const UkContainerRecord stored = recs[p.record];
    UkContainerRecord done = stored;
    done.algType = static_cast<BYTE>(algId);
    KeyLen(done, p.sign) = np.LengthByte();
    const uint8_t own = PriFid(done, p.sign).index, ownPub = PubFid(done, p.sign).index;
    const BYTE oldLen = KeyLen(recs[p.record], p.sign);
    const uint32_t r = static_cast<uint32_t>(p.record);

    if (oldLen == 0) {
        rc = np.Write(ctx, own, ownPub);
        return rc == UKLR_OK ? WriteRecordChange(ctx, r, stored, done) : rc;
    }
    const int f = FreeIndex(recs, present);
    if (f >= 0) {
        const uint8_t spare = static_cast<uint8_t>(f);
        rc = np.Write(ctx, spare, spare);
        if (rc == UKLR_OK) {
            UkContainerRecord aside = done;
            PriFid(aside, p.sign).index = spare;
            PubFid(aside, p.sign).index = spare;
            rc = WriteRecordChange(ctx, r, stored, aside);
            if (rc == UKLR_OK) rc = np.Write(ctx, own, ownPub);
            if (rc == UKLR_OK) rc = WriteRecordChange(ctx, r, aside, done);
            // The copy goes: it belongs to no record any more.
            if (rc == UKLR_OK) rc = uk_EraseKeyPair(ctx, algId, spare, spare, np.Bits());
            return rc;
        }
        // A token without those files (made elsewhere) takes the key in place.
        if (rc != UKLR_FILE_NO_EXISTS) return rc;
    }
    UkContainerRecord cleared = stored;
    KeyLen(cleared, p.sign) = 0;
    rc = WriteRecordChange(ctx, r, stored, cleared);
    if (rc == UKLR_OK) rc = np.Write(ctx, own, ownPub);
    if (rc == UKLR_OK) rc = WriteRecordChange(ctx, r, cleared, done);
    return rc;
}

uint32_t uk_ImportPublicKeyPair(UkTokenContext* ctx, uint32_t algId, const UkFid* fid,
                                const UkPubKeyBlob* key) {
    UkContainerRecord recs[4];
    bool present[4] = {};
    uint32_t rc = LoadRecords(ctx, recs, present);
    if (rc == UKLR_FILE_NO_EXISTS) return uk_ImportPublicKey(ctx, algId, fid, key);
    if (rc != UKLR_OK) return rc;
    const Pair p = FindPair(recs, present, fid->index, false);
    const bool counted = p.record >= 0 && KeyLen(recs[p.record], p.sign) != 0 &&
                         recs[p.record].algType == algId && key->modulusOrX != nullptr &&
                         key->exponentOrY != nullptr;
    if (counted) {
        uint8_t n[256] = {}, e[256] = {};
        UkPubKeyBlob now{sizeof n * 8, n, e};
        const uint32_t m = algId == kUkAlgSm2 ? 32 : key->bits / 8;
        if (uk_ExportPublicKey(ctx, algId, fid, &now) == UKLR_OK && now.bits == key->bits &&
            m <= sizeof n && std::memcmp(n, key->modulusOrX, m) == 0 &&
            (algId != kUkAlgSm2 || std::memcmp(e, key->exponentOrY, 32) == 0))
            return UKLR_OK;  // the pair's own key: nothing to write
    }
    return uk_ImportPublicKey(ctx, algId, fid, key);
}

namespace ukstore {

uint32_t ErasePairs(UkTokenContext* ctx, const UkContainerRecord& record) {
    UkContainerRecord r = record;
    if (r.exKeyLen == 0 && r.signKeyLen == 0) return UKLR_OK;
    if (r.algType != kUkAlgRsa && r.algType != kUkAlgSm2) return UKLR_OK;
    uk_SelectAPPDF(ctx);  // the private files take commands under secure messaging
    for (bool sign : {false, true}) {
        const BYTE len = KeyLen(r, sign);
        if (len == 0) continue;
        const uint32_t bits = r.algType == kUkAlgSm2 ? 256 : len * 1024u;
        const uint32_t rc = uk_EraseKeyPair(ctx, r.algType, PriFid(r, sign).index,
                                            PubFid(r, sign).index, bits);
        if (rc == CardStatusCode(0x6982)) {
            // Only the user changes keys: deleted without the PIN, a container
            // leaves them in their files, as it always did.
            uktrace::Write("---->keys kept: the user's PIN is not verified......\n");
            return UKLR_OK;
        }
        if (rc != UKLR_OK) return rc;
    }
    return UKLR_OK;
}

}  // namespace ukstore
