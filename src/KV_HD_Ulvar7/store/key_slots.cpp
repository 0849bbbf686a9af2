// The key pairs of containers: imports that a cut leaves with the old pair or
// the new one.
//
// A container record names the key files of its two pairs (bytes 5..16) and
// tells which pairs hold a key (bytes 3 and 4); container i's own files are
// 2i (exchange) and 2i+1 (signing), as every writer of this layout gives
// them. The token takes a key in several commands, so a key is never
// written into files a record counts as holding a key:
//  - an empty pair takes the new key in its own files, the record counting it
//    (key length and algorithm, one command) last;
//  - a pair that holds a key in its own files takes the new one first in a
//    pair of key files no record names (those of a free slot; the token has
//    no others). The record is switched to them in one command, the key is
//    written again into the pair's own files and the record switched back,
//    and the files used meanwhile are erased. Those files are on the token's
//    list of key files to erase from before the key goes into them, so what
//    a cut leaves in files no record names is erased at the next access.
//    The pair's own public file is cleared before the key goes into its own
//    files again: its public half there, written last, is what tells the
//    next access that the key reached them whole (a re-import of the key the
//    pair holds would otherwise find it there before anything was written).
//    A cut while the record names the other files leaves the new key there:
//    the token cannot hand a private key out to be written again. The pair
//    then stays in those files until its next import or its container's
//    deletion, and no container is made in their slot meanwhile;
//  - a pair that holds a key in files other than its own (such a cut) takes
//    the new one in its own files and is switched to them in one command;
//  - without free files (four containers name all eight), the pair stops
//    counting first (one command), then takes the key in place and counts
//    again with it: a cut loses the old key, never leaves two halves that do
//    not belong together.
#include <cstring>

#include "KV_HD_Ulvar7/store/store.h"
#include "common/pk/sm2.h"

using namespace uklr;
using namespace ukstore;

namespace {

constexpr uint8_t kKeyIndexes = 8;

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

// Whether a present record other than pair `sign` of record `self` names
// key index x.
bool NamedElsewhere(UkContainerRecord recs[4], const bool present[4], uint8_t x, int self,
                    bool sign) {
    for (int r = 0; r < 4; ++r) {
        if (!present[r]) continue;
        for (bool s : {false, true}) {
            if (r == self && s == sign) continue;
            if (PubFid(recs[r], s).index == x || PriFid(recs[r], s).index == x) return true;
        }
    }
    return false;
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
    // The same into a pair's own files while its record names others: the
    // public file is cleared first, so that the key's public half there (the
    // next access's sign that the key arrived whole) can only be this
    // import's last write, even when the files held that key before.
    uint32_t WriteHome(UkTokenContext* ctx, uint8_t pri, uint8_t pubIndex) const {
        uint8_t zeros[256] = {};
        const UkPubKeyBlob none{pub.bits, zeros, zeros};
        const UkFid uf{0x02, pubIndex};
        const uint32_t rc = uk_ImportPublicKey(ctx, algId, &uf, &none);
        return rc == UKLR_OK ? Write(ctx, pri, pubIndex) : rc;
    }
    BYTE LengthByte() const { return static_cast<BYTE>(algId == kUkAlgSm2 ? 1 : key->bits / 1024); }
};

bool Usable(uint32_t algId, const UkPriKeyBlob* key) {
    if (algId == kUkAlgRsa)
        return (key->bits == 1024 || key->bits == 2048) && key->modulus != nullptr &&
               key->privateExponent != nullptr;
    return algId == kUkAlgSm2 && key->modulus != nullptr;
}

// The key into pair `sign` of record r (stored in recs), ending as `done`.
uint32_t ImportInto(UkTokenContext* ctx, const NewPair& np, UkContainerRecord recs[4],
                    bool present[4], uint32_t r, bool sign, uint8_t own, uint8_t ownPub,
                    uint8_t held, uint8_t heldPub, BYTE oldLen, const UkContainerRecord& done) {
    const UkContainerRecord stored = recs[r];
    uint32_t rc = UKLR_OK;
    KeyList list;
    list.Add(np.algId, own);
    list.Add(np.algId, ownPub);
    if (oldLen == 0) {
        // Listed first: a cut before the record counts the key leaves it in
        // files the next access erases.
        rc = StartKeyList(ctx, list);
        if (rc == UKLR_OK) rc = np.Write(ctx, own, ownPub);
        if (rc == UKLR_OK) rc = WriteRecordChange(ctx, r, stored, done);
        recs[r] = done;
        return rc == UKLR_OK ? FinishKeyList(ctx, list, recs, present) : rc;
    }
    if (held != own || heldPub != ownPub) {
        // A pair a cut left in other files comes home: the key into its own
        // files (no record names them), one switch, the other files erased.
        list.Add(np.algId, held);
        list.Add(np.algId, heldPub);
        rc = StartKeyList(ctx, list);
        if (rc == UKLR_OK) rc = np.WriteHome(ctx, own, ownPub);
        if (rc == UKLR_OK) rc = WriteRecordChange(ctx, r, stored, done);
        recs[r] = done;
        return rc == UKLR_OK ? FinishKeyList(ctx, list, recs, present) : rc;
    }
    const int f = FreeIndex(recs, present);
    if (f >= 0) {
        const uint8_t spare = static_cast<uint8_t>(f);
        list.Add(np.algId, spare);
        rc = StartKeyList(ctx, list);
        if (rc == UKLR_OK) rc = np.Write(ctx, spare, spare);
        if (rc == UKLR_OK) {
            UkContainerRecord aside = done;
            PriFid(aside, sign).index = spare;
            PubFid(aside, sign).index = spare;
            rc = WriteRecordChange(ctx, r, stored, aside);
            if (rc == UKLR_OK) rc = np.WriteHome(ctx, own, ownPub);
            if (rc == UKLR_OK) rc = WriteRecordChange(ctx, r, aside, done);
            // The copy goes: it belongs to no record any more.
            recs[r] = done;
            return rc == UKLR_OK ? FinishKeyList(ctx, list, recs, present) : rc;
        }
        // A token without those files (made elsewhere) takes the key in place.
        if (rc != UKLR_FILE_NO_EXISTS) return rc;
        rc = FinishKeyList(ctx, list, recs, present);
        if (rc != UKLR_OK) return rc;
    }
    UkContainerRecord cleared = stored;
    KeyLen(cleared, sign) = 0;
    rc = WriteRecordChange(ctx, r, stored, cleared);
    if (rc == UKLR_OK) rc = np.Write(ctx, own, ownPub);
    if (rc == UKLR_OK) rc = WriteRecordChange(ctx, r, cleared, done);
    return rc;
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
        Sm2PublicKey p;
        SM2_PublicFromPrivate(key->modulus, &p);
        std::memcpy(x, p.x, 32);
        std::memcpy(y, p.y, 32);
        kv::plat::SecureWipe(&p, sizeof p);
        np.pub = {256, x, y};
    }
    const UkContainerRecord stored = recs[p.record];
    UkContainerRecord done = stored;
    done.algType = static_cast<BYTE>(algId);
    KeyLen(done, p.sign) = np.LengthByte();
    // The pair ends in its own files, unless another record names them (a
    // record that an older version or another program wrote otherwise):
    // then in the files its record names.
    const uint8_t held = PriFid(done, p.sign).index, heldPub = PubFid(done, p.sign).index;
    uint8_t own = static_cast<uint8_t>(2 * p.record + (p.sign ? 1 : 0)), ownPub = own;
    if (NamedElsewhere(recs, present, own, p.record, p.sign)) {
        own = held;
        ownPub = heldPub;
    }
    PriFid(done, p.sign).index = own;
    PubFid(done, p.sign).index = ownPub;
    const BYTE oldLen = KeyLen(recs[p.record], p.sign);
    const uint32_t r = static_cast<uint32_t>(p.record);
    rc = ImportInto(ctx, np, recs, present, r, p.sign, own, ownPub, held, heldPub, oldLen, done);
    if (rc != UKLR_OK) uk_NoteStoreCut();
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
