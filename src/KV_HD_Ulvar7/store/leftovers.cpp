// What a cut store write leaves, and how the next access finishes or drops
// it: the record copy of a container-record rewrite, and the list of key
// files to erase that an import or a deletion keeps while key material lies
// in files no record may name afterwards.
//
// Both live in the area of records 5 and 6 of the index file (546 bytes,
// both records free; containers are records 0..3, record 7 serves the
// data-object layouts, nothing makes records 4..6):
//
//   at 0    the copy's head, 21 bytes:
//           'K' 'V' [0xC0 | target record] [record length, 2 bytes: 273]
//           [check of the copy, 4 bytes]
//           [checks of the target's three pieces before the rewrite, 3 x 4]
//   at 21   the new record, 273 bytes
//   at 294  the key list, 8 bytes:
//           'K' 'E' [RSA key indexes, bit per index] [SM2 key indexes]
//           [check of these 4 bytes, 4 bytes]
//
// A check is the first four bytes of SHA-256 over a tag, the record number,
// the piece number, the length and the bytes, so neither zeros nor a few
// damaged bytes meet it. The record is rewritten in its three write pieces
// (bytes 0..127, 128..255, 256..272), so that whatever a cut leaves of the
// target is, piece by piece, its old content or the copy's.
//
// A copy is written back only onto the record it was made from: every piece
// of the target must be the copy's or match the check of what it held
// before. A target that another writer changed, deleted or recreated in the
// meantime matches neither, and the copy goes without being written.
//
// Older versions of this suite wrote a copy with a 5-byte head ('K' 'W'
// [0x80 | target] [Fletcher-16]) and the record at 5, rewriting only the
// bytes that changed, from the first of them on. Such a copy is written
// back only when the target already agrees with it in its first 130 bytes:
// at least one piece of that rewrite reached it, so it is the record the
// copy was made for. Otherwise the target is left as it is.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "KV_HD_Ulvar7/keyobj/token_private.h"
#include "KV_HD_Ulvar7/store/store.h"
#include "common/crypto/sha256.h"
#include "common/pk/rsa.h"
#include "common/pk/sm2.h"

using namespace uklr;
using namespace ukstore;

namespace {

std::atomic<uint64_t> g_cuts{0};

constexpr uint32_t kContainers = 4;
constexpr uint32_t kOneWrite = 128;  // the most one write command carries
constexpr uint32_t kArea = 5;        // records 5 and 6
constexpr uint32_t kHeadLen = 21;
constexpr uint32_t kCopyAt = kHeadLen;
constexpr uint32_t kListAt = kCopyAt + kRecordSize;
constexpr uint32_t kListLen = 8;
constexpr uint32_t kPieces = 3;
constexpr uint32_t kLegacyHead = 5;
constexpr uint32_t kLegacyAgree = 130;

const uint8_t* Raw(const UkContainerRecord* r) { return reinterpret_cast<const uint8_t*>(r); }

uint32_t SelectIndex(UkTokenContext* ctx) {
    return Select(ctx, kIndexType, kIndexNo, "---->SelectFile(RSA_INDEX_FID)......\n");
}

void Check(uint8_t tag, uint8_t record, uint8_t piece, const uint8_t* data, uint32_t n,
           uint8_t out[4]) {
    Sha256Ctx h;
    sha256_init(&h);
    const uint8_t head[7] = {
        'K', 'V', tag, record, piece, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    sha256_update(&h, head, sizeof head);
    sha256_update(&h, data, n);
    uint8_t digest[32];
    sha256_final(digest, &h);
    std::memcpy(out, digest, 4);
}

uint32_t PieceStart(uint32_t j) { return j * kOneWrite; }
uint32_t PieceLen(uint32_t j) {
    return std::min(kRecordSize, PieceStart(j) + kOneWrite) - PieceStart(j);
}

// The header of the selected index file: record count, size, presence bytes.
struct IndexHead {
    uint32_t count = 0, size = 0;
    uint8_t presence[8] = {};
    uint32_t RecordAt(uint32_t r) const { return 3 + count + r * size; }
    // The area of records 5 and 6, where both are free records of 273 bytes
    // of the eight every writer makes: under another count the area would
    // lie elsewhere, and what is read there as a copy or a list of key files
    // would be other bytes.
    bool HasArea() const {
        return count == 8 && size == kRecordSize && presence[5] == 0 && presence[6] == 0;
    }
};

uint32_t ReadHead(UkTokenContext* ctx, IndexHead* h) {
    uint8_t raw[11] = {};
    uint32_t n = sizeof raw;
    uint32_t rc = uk_ReadFile(ctx, 0, raw, &n);
    if (rc != UKLR_OK) return rc;
    h->count = raw[0];
    h->size = Be16(raw + 1);
    std::memcpy(h->presence, raw + 3, 8);
    return UKLR_OK;
}

uint32_t Zero(UkTokenContext* ctx, uint32_t at, uint32_t n) {
    const uint8_t zeros[kHeadLen] = {};
    return uk_WriteFile(ctx, at, zeros, n);
}

// Whether record `r` as the token holds it (`now`) is the one the copy was
// made from, part way rewritten or not: each piece the copy's or its old one.
bool TargetMatches(const uint8_t* head, const uint8_t* copy, const uint8_t* now, uint8_t r) {
    for (uint32_t j = 0; j < kPieces; ++j) {
        const uint32_t s = PieceStart(j), n = PieceLen(j);
        if (std::memcmp(now + s, copy + s, n) == 0) continue;
        uint8_t c[4];
        Check('O', r, static_cast<uint8_t>(j), now + s, n, c);
        if (std::memcmp(c, head + 9 + 4 * j, 4) != 0) return false;
    }
    return true;
}

// Fletcher-16 over the target number and the record (the older copies).
bool LegacyCheck(uint8_t target, const uint8_t* rec, const uint8_t* want) {
    uint32_t a = target, b = target;
    for (uint32_t i = 0; i < kRecordSize; ++i) {
        a = (a + rec[i]) % 255;
        b = (b + a) % 255;
    }
    return want[0] == b && want[1] == a;
}

// The copy at `area` (its head read), written back when it still belongs to
// its target, then dropped.
uint32_t SettleCopy(UkTokenContext* ctx, const IndexHead& ih, uint32_t area, const uint8_t* head) {
    const bool current = head[0] == 'K' && head[1] == 'V' && (head[2] & 0xF0) == 0xC0;
    const bool legacy = head[0] == 'K' && head[1] == 'W' && (head[2] & 0xF0) == 0x80;
    if (!current && !legacy) return UKLR_OK;  // no copy: nothing is written
    const uint8_t r = head[2] & 0x0F;
    uint8_t copy[kRecordSize] = {}, now[kRecordSize] = {};
    bool whole = r < kContainers && (legacy || Be16(head + 3) == kRecordSize);
    uint32_t rc = UKLR_OK;
    if (whole) {
        uint32_t n = kRecordSize;
        rc = uk_ReadFile(ctx, area + (current ? kCopyAt : kLegacyHead), copy, &n);
        if (rc != UKLR_OK) return rc;
        uint8_t c[4];
        Check('N', r, 0, copy, kRecordSize, c);
        whole = current ? std::memcmp(c, head + 5, 4) == 0
                        : LegacyCheck(r, copy, head + 3) && copy[0] == 1 && copy[1] == r;
    }
    bool put = false;
    if (whole && ih.presence[r] == 1) {
        uint32_t n = kRecordSize;
        rc = uk_ReadFile(ctx, ih.RecordAt(r), now, &n);
        if (rc != UKLR_OK) return rc;
        uint32_t agree = 0;
        while (agree < kRecordSize && now[agree] == copy[agree]) ++agree;
        const bool belongs = current ? TargetMatches(head, copy, now, r) : agree >= kLegacyAgree;
        if (!belongs) uktrace::Write("---->record copy dropped: its record changed......\n");
        put = belongs && agree < kRecordSize;
    } else if (whole) {
        uktrace::Write("---->record copy dropped: its record is gone......\n");
    } else {
        uktrace::Write("---->record copy dropped: damaged......\n");
    }
    if (put) {
        rc = uk_WriteFile(ctx, ih.RecordAt(r), copy, kRecordSize);
        if (rc != UKLR_OK) {
            uktrace::Write("---->settle record copy......\n");
            return rc;
        }
    }
    return Zero(ctx, area, current ? kHeadLen : kLegacyHead);
}

// The key indexes that a counted pair of a present record names.
uint8_t CountedIndexes(const UkContainerRecord recs[4], const bool present[4]) {
    uint8_t named = 0;
    for (uint32_t r = 0; r < kContainers; ++r) {
        if (!present[r]) continue;
        const UkContainerRecord& c = recs[r];
        if (c.exKeyLen != 0)
            for (const UkFid* f : {&c.exPubFid, &c.exPriFid})
                if (f->index < 8) named |= static_cast<uint8_t>(1u << f->index);
        if (c.signKeyLen != 0)
            for (const UkFid* f : {&c.signPubFid, &c.signPriFid})
                if (f->index < 8) named |= static_cast<uint8_t>(1u << f->index);
    }
    return named;
}

// Reads the present container records of the selected index file (no
// settling: the settling itself reads them).
uint32_t ReadPresent(UkTokenContext* ctx, const IndexHead& ih, UkContainerRecord recs[4],
                     bool present[4]) {
    for (uint32_t r = 0; r < kContainers; ++r) {
        present[r] = r < ih.count && ih.presence[r] == 1;
        if (!present[r]) continue;
        uint32_t n = kRecordSize;
        const uint32_t rc =
            uk_ReadFile(ctx, ih.RecordAt(r), reinterpret_cast<uint8_t*>(&recs[r]), &n);
        if (rc != UKLR_OK) return rc;
    }
    return UKLR_OK;
}

uint32_t WriteList(UkTokenContext* ctx, uint32_t area, KeyList list) {
    uint8_t raw[kListLen] = {'K', 'E', list.rsa, list.sm2};
    if (!list.Empty()) Check('E', 0, 0, raw, 4, raw + 4);
    if (list.Empty()) std::memset(raw, 0, sizeof raw);
    return uk_WriteFile(ctx, area + kListAt, raw, kListLen);
}

// The list a key-list field holds: none without its marker; a damaged one
// may have named any file, so it names all (only files no counted pair
// names are ever erased).
KeyList ListOf(const uint8_t* raw) {
    if (raw[0] != 'K' || raw[1] != 'E') return {};
    uint8_t c[4];
    Check('E', 0, 0, raw, 4, c);
    if (std::memcmp(c, raw + 4, 4) != 0) return {0xFF, 0xFF};
    return {raw[2], raw[3]};
}

KeyList Join(KeyList a, KeyList b) {
    return {static_cast<uint8_t>(a.rsa | b.rsa), static_cast<uint8_t>(a.sm2 | b.sm2)};
}

uint32_t AreaOf(UkTokenContext* ctx, IndexHead* ih, uint32_t* area) {
    uint32_t rc = SelectIndex(ctx);
    if (rc == UKLR_OK) rc = ReadHead(ctx, ih);
    if (rc != UKLR_OK) return rc;
    if (!ih->HasArea()) return UKLR_RECORD_NO_EXISTS;
    *area = ih->RecordAt(kArea);
    return UKLR_OK;
}

// The public key in key file `index` (x || y for SM2): empty when the file
// holds none the token hands out.
std::vector<uint8_t> PublicIn(UkTokenContext* ctx, uint32_t alg, uint8_t index) {
    uint8_t a[256] = {}, b[256] = {};
    UkPubKeyBlob blob{sizeof a * 8, a, b};
    const UkFid f{static_cast<uint8_t>(alg == kUkAlgSm2 ? 0x11 : 0x02), index};
    if (uk_ExportPublicKey(ctx, alg, &f, &blob) != UKLR_OK) return {};
    const uint32_t m = alg == kUkAlgSm2 ? 32 : blob.bits / 8;
    if (m == 0 || m > sizeof a) return {};
    std::vector<uint8_t> out(a, a + m);
    if (alg == kUkAlgSm2) out.insert(out.end(), b, b + 32);
    if (std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == 0; })) return {};
    return out;
}

// Whether the private key in file `index` is whole and belongs to `pub` (the
// public key PublicIn gave): a private operation with it that the public key
// undoes (RSA: a raw block; SM2: a signature of a digest), through the key
// objects' own command series. The token does private operations only for
// the user: without the PIN, not known (false).
bool PrivateMatches(UkTokenContext* ctx, uint32_t alg, uint8_t index,
                    const std::vector<uint8_t>& pub) {
    uk_SelectAPPDF(ctx);
    if (alg == kUkAlgSm2) {
        if (pub.size() != 64) return false;
        uint8_t e[32], sig[64];
        std::memset(e, 0x5A, sizeof e);
        if (ukkeys::Sm2SignOnToken(ctx, index, e, sig) != UKLR_OK) return false;
        Sm2PublicKey p{256, {}, {}};
        std::memcpy(p.x, pub.data(), 32);
        std::memcpy(p.y, pub.data() + 32, 32);
        return SM2_Verify(&p, e, sig) == 0;
    }
    const uint32_t k = static_cast<uint32_t>(pub.size());
    if (k != 128 && k != 256) return false;
    std::vector<uint8_t> block(k, 0x5A), got(k), back(k);
    block[0] = 0x00;  // below every modulus
    if (ukkeys::RsaPrivateOnToken(ctx, index, k, block.data(), got.data()) != UKLR_OK) return false;
    RsaPublicKey p{};
    p.bits = 8 * k;
    std::memcpy(p.modulus + RSA_MAX_LEN - k, pub.data(), k);
    p.exponent[RSA_MAX_LEN - 3] = p.exponent[RSA_MAX_LEN - 1] = 1;  // 65537, as the token keeps it
    uint32_t n = 0;
    return soft_RSA_PublicEncrypt(back.data(), &n, got.data(), k, &p) == 0 && back == block;
}

// A key replacement cut while its record named the spare files, after the
// key had gone into the pair's own files whole (their public half, written
// last after the file was cleared, is the spare's, and the private key there
// is checked against it): the record is switched home in one command, and
// the spare goes with the list. A pair whose own files did not get the key
// whole, or whose private key there cannot be checked now (no PIN), stays in
// the spare files (the token hands no private key out to write it again):
// the spare, its last whole copy, is never erased for a key not checked
// whole. Its next import brings it home.
uint32_t BringPairsHome(UkTokenContext* ctx, KeyList list, UkContainerRecord recs[4],
                        const bool present[4]) {
    for (uint32_t r = 0; r < kContainers; ++r) {
        if (!present[r]) continue;
        for (bool sign : {false, true}) {
            UkContainerRecord& c = recs[r];
            const uint32_t alg = c.algType;
            UkFid& pri = sign ? c.signPriFid : c.exPriFid;
            UkFid& pub = sign ? c.signPubFid : c.exPubFid;
            const uint8_t own = static_cast<uint8_t>(2 * r + (sign ? 1 : 0));
            const uint8_t listed = alg == kUkAlgSm2 ? list.sm2 : list.rsa;
            if ((sign ? c.signKeyLen : c.exKeyLen) == 0 || (alg != kUkAlgRsa && alg != kUkAlgSm2) ||
                (pri.index == own && pub.index == own) || (listed >> own & 1) == 0 ||
                pri.index >= 8 || pub.index >= 8)
                continue;
            bool taken = false;
            for (uint32_t o = 0; o < kContainers; ++o)
                for (const UkFid* f : {&recs[o].exPriFid, &recs[o].exPubFid, &recs[o].signPriFid,
                                       &recs[o].signPubFid})
                    taken |= present[o] && !(o == r && (f == &pri || f == &pub)) && f->index == own;
            if (taken) continue;
            const std::vector<uint8_t> home = PublicIn(ctx, alg, own);
            if (home.empty() || home != PublicIn(ctx, alg, pub.index)) continue;
            if (!PrivateMatches(ctx, alg, own, home)) {
                uktrace::Write(
                    "---->pair kept in its spare files: its own not checked whole......\n");
                continue;
            }
            UkContainerRecord back = c;
            (sign ? back.signPriFid : back.exPriFid).index = own;
            (sign ? back.signPubFid : back.exPubFid).index = own;
            uint32_t rc = SelectIndex(ctx);
            if (rc == UKLR_OK) rc = WriteRecordChange(ctx, r, c, back);
            if (rc != UKLR_OK) return rc;
            c = back;
        }
    }
    return UKLR_OK;
}

}  // namespace

void uk_NoteStoreCut() { g_cuts.fetch_add(1, std::memory_order_relaxed); }
uint64_t uk_StoreCuts() { return g_cuts.load(std::memory_order_relaxed); }

uint32_t uk_SettleAbandoned(UkTokenContext* ctx) {
    uk_NoteStoreCut();
    const uint8_t type = ctx->selected_type, index = ctx->selected_index;
    const uint32_t rc = SettleRecords(ctx);
    if (type != 0 && (ctx->selected_type != type || ctx->selected_index != index))
        uk_SelectFid(ctx, type, index);
    return rc;
}

namespace ukstore {

uint32_t SettleRecords(UkTokenContext* ctx) {
    const uint64_t cuts = uk_StoreCuts();
    if (ctx->store_seen == cuts) return UKLR_OK;
    IndexHead ih;
    uint32_t area = 0;
    uint32_t rc = AreaOf(ctx, &ih, &area);
    if (rc == UKLR_RECORD_NO_EXISTS) {
        ctx->store_seen = cuts;  // no area: nothing can be pending
        return UKLR_OK;
    }
    if (rc != UKLR_OK) return rc;
    uint8_t head[kHeadLen] = {};
    uint32_t n = kHeadLen;
    rc = uk_ReadFile(ctx, area, head, &n);
    if (rc == UKLR_OK) rc = SettleCopy(ctx, ih, area, head);
    uint8_t raw[kListLen] = {};
    n = kListLen;
    if (rc == UKLR_OK) rc = uk_ReadFile(ctx, area + kListAt, raw, &n);
    if (rc != UKLR_OK) return rc;
    const KeyList list = ListOf(raw);
    if (!list.Empty()) {
        UkContainerRecord recs[4];
        bool present[4] = {};
        rc = ReadPresent(ctx, ih, recs, present);
        if (rc == UKLR_OK) rc = BringPairsHome(ctx, list, recs, present);
        if (rc == UKLR_OK) rc = FinishKeyList(ctx, list, recs, present);
        if (rc != UKLR_OK) return rc;
    }
    ctx->store_seen = cuts;
    return UKLR_OK;
}

KeyList PairsOf(const UkContainerRecord& c) {
    KeyList list;
    const bool known = c.algType == kUkAlgRsa || c.algType == kUkAlgSm2;
    for (bool sign : {false, true}) {
        const BYTE len = sign ? c.signKeyLen : c.exKeyLen;
        for (const UkFid* f :
             {sign ? &c.signPriFid : &c.exPriFid, sign ? &c.signPubFid : &c.exPubFid})
            for (const uint32_t alg : {kUkAlgRsa, kUkAlgSm2})
                if (len == 0 || !known || alg == c.algType) list.Add(alg, f->index);
    }
    return list;
}

uint32_t SettleSelected(UkTokenContext* ctx, uint32_t offset, uint32_t n) {
    if (ctx->selected_type != kIndexType || ctx->selected_index != kIndexNo) return UKLR_OK;
    // Records 0..3 lie below 3 + 29 + 4 * 273 whatever the record count.
    constexpr uint32_t kRecordsEnd = 3 + 29 + kContainers * kRecordSize;
    if (offset >= kRecordsEnd || n == 0) return UKLR_OK;
    if (ctx->store_seen == uk_StoreCuts()) return UKLR_OK;
    uint32_t rc = SettleRecords(ctx);
    if (rc == UKLR_OK) rc = SelectIndex(ctx);
    return rc;
}

uint32_t StartKeyList(UkTokenContext* ctx, KeyList list) {
    IndexHead ih;
    uint32_t area = 0;
    uint32_t rc = AreaOf(ctx, &ih, &area);
    if (rc == UKLR_RECORD_NO_EXISTS) return UKLR_OK;  // no area: erased as the work goes on
    // Files a list still names (kept for want of the PIN) stay on it.
    uint8_t raw[kListLen] = {};
    uint32_t n = kListLen;
    if (rc == UKLR_OK) rc = uk_ReadFile(ctx, area + kListAt, raw, &n);
    if (rc != UKLR_OK) return rc;
    list = Join(list, ListOf(raw));
    rc = WriteList(ctx, area, list);
    if (rc != UKLR_OK) uk_NoteStoreCut();
    return rc;
}

uint32_t FinishKeyList(UkTokenContext* ctx, KeyList list, const UkContainerRecord recs[4],
                       const bool present[4]) {
    const uint8_t named = CountedIndexes(recs, present);
    uk_SelectAPPDF(ctx);  // the private files take commands under secure messaging
    bool kept = false;
    for (const uint32_t alg : {kUkAlgRsa, kUkAlgSm2}) {
        const uint8_t mask = alg == kUkAlgRsa ? list.rsa : list.sm2;
        for (uint8_t k = 0; k < 8 && !kept; ++k) {
            if ((mask >> k & 1) == 0 || (named >> k & 1) != 0) continue;
            uint32_t rc = uk_EraseKeyPair(ctx, alg, k, k, alg == kUkAlgSm2 ? 256 : 1024);
            if (rc == UKLR_FILE_NO_EXISTS || rc == CardStatusCode(0x6A82)) continue;
            if (rc == CardStatusCode(0x6982)) {
                // Only the user changes keys: the list stays for the next login.
                uktrace::Write("---->keys kept: the user's PIN is not verified......\n");
                kept = true;
                break;
            }
            if (rc != UKLR_OK) {
                uk_NoteStoreCut();
                return rc;
            }
        }
    }
    ctx->store_keys_wait = kept;
    if (kept) return UKLR_OK;
    IndexHead ih;
    uint32_t area = 0;
    uint32_t rc = AreaOf(ctx, &ih, &area);
    if (rc == UKLR_RECORD_NO_EXISTS) return UKLR_OK;
    if (rc == UKLR_OK) rc = WriteList(ctx, area, {});
    if (rc != UKLR_OK) uk_NoteStoreCut();
    return rc;
}

uint32_t WriteRecordChange(UkTokenContext* ctx, uint32_t r, const UkContainerRecord& stored,
                           const UkContainerRecord& wanted) {
    const uint8_t* was = Raw(&stored);
    const uint8_t* now = Raw(&wanted);
    uint32_t first = kRecordSize, last = 0;
    for (uint32_t i = 0; i < kRecordSize; ++i) {
        if (was[i] == now[i]) continue;
        first = std::min(first, i);
        last = i;
    }
    if (first == kRecordSize) return UKLR_OK;  // nothing changes
    IndexHead ih;
    uint32_t area = 0;
    uint32_t rc = AreaOf(ctx, &ih, &area);
    const bool staged = rc == UKLR_OK && last - first + 1 > kOneWrite;
    if (rc == UKLR_RECORD_NO_EXISTS) rc = UKLR_OK;
    if (rc != UKLR_OK) return rc;
    if (ih.size != kRecordSize || r >= ih.count) return UKLR_DATA_LENGTH;
    const uint32_t place = ih.RecordAt(r);
    if (!staged) return uk_WriteFile(ctx, place + first, now + first, last - first + 1);
    // The copy, then its head in one command: from then on it counts. Then
    // the whole record in its three pieces, and the head goes.
    uint8_t head[kHeadLen] = {'K', 'V', static_cast<uint8_t>(0xC0 | r),
                              static_cast<uint8_t>(kRecordSize >> 8),
                              static_cast<uint8_t>(kRecordSize)};
    Check('N', static_cast<uint8_t>(r), 0, now, kRecordSize, head + 5);
    for (uint32_t j = 0; j < kPieces; ++j)
        Check('O', static_cast<uint8_t>(r), static_cast<uint8_t>(j), was + PieceStart(j),
              PieceLen(j), head + 9 + 4 * j);
    rc = uk_WriteFile(ctx, area + kCopyAt, now, kRecordSize);
    if (rc == UKLR_OK) rc = uk_WriteFile(ctx, area, head, kHeadLen);
    if (rc == UKLR_OK) rc = uk_WriteFile(ctx, place, now, kRecordSize);
    if (rc == UKLR_OK) rc = Zero(ctx, area, kHeadLen);
    if (rc != UKLR_OK) uk_NoteStoreCut();
    return rc;
}

}  // namespace ukstore
