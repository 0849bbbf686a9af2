// Containers and certificates: the records 0..3 of the index file 05 09 and
// the certificate files 05 00..05 07 they name.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KV_HD_Ulvar7/store/store.h"

using namespace uklr;
using namespace ukstore;

namespace {

constexpr uint32_t kContainers = 4;
constexpr uint8_t kKeyIndexes = 8;  // key files 02/03/11/12 00..07
constexpr uint32_t kMaxName = 124;
constexpr uint32_t kMaxCert = 2048;
constexpr uint32_t kCertClear = 128;

uint8_t* Raw(UkContainerRecord* r) { return reinterpret_cast<uint8_t*>(r); }
const uint8_t* Raw(const UkContainerRecord* r) { return reinterpret_cast<const uint8_t*>(r); }

uint32_t SelectIndex(UkTokenContext* ctx) {
    return Select(ctx, kIndexType, kIndexNo, "---->SelectFile(RSA_INDEX_FID)......\n");
}

// Every writer makes the index file with eight records (the areas behind
// them lie at fixed places). A header that counts otherwise while it marks
// a container record present has a damaged count: the records it gives
// would be taken from the wrong places or missed. A count of 9 reads record
// 1 one byte off, a phantom whose deletion would erase container 1's
// files; others list an empty token. Only a header that marks no container
// present lists, with any count, what it holds: nothing. 0 or the token
// error; *contradicted tells.
uint32_t CheckCount(UkTokenContext* ctx, uint32_t count, bool* contradicted) {
    if (count == 8) return UKLR_OK;
    uint8_t head[3 + kContainers] = {};
    uint32_t n = sizeof head;
    const uint32_t rc = uk_ReadFile(ctx, 0, head, &n);
    for (uint32_t r = 0; r < kContainers && rc == UKLR_OK; ++r) *contradicted |= head[3 + r] != 0;
    return rc;
}

// Reads record r into *out (zero-filled beyond a shorter record), checking
// what the index file says of itself: a header whose record size is not 273,
// whose presence bytes of records 0..6 are neither 0 nor 1, or whose record
// count is not 8 while a container is marked present is damaged, and the
// read fails (UKLR_DATA_LENGTH) rather than hand out records taken from the
// wrong places or list an empty token. A present record that is no
// container record (its first byte not 1, its second not its number) is not
// listed (traced); the others are.
uint32_t ReadRecord(UkTokenContext* ctx, uint32_t r, UkContainerRecord* out,
                    bool* damagedRecord = nullptr) {
    uint8_t buf[kRecordSize] = {};
    uint32_t len = kRecordSize;
    UkRecordHead head;
    uint32_t rc = uk_ReadRecordHead(ctx, static_cast<uint8_t>(r), buf, &len, &head);
    // A present record under a count other than 8 or a size other than 273
    // already fails there (UKLR_DATA_LENGTH).
    if (rc != UKLR_OK && rc != UKLR_RECORD_NO_EXISTS) return rc;
    bool damaged = head.size != kRecordSize;
    for (uint32_t i = 0; i < 7 && i < head.count; ++i) damaged |= head.presence[i] > 1;
    if (!damaged) {
        const uint32_t read = CheckCount(ctx, head.count, &damaged);
        if (read != UKLR_OK) return read;
    }
    if (damaged) {
        uktrace::Write("---->index file header damaged......\n");
        return UKLR_DATA_LENGTH;
    }
    if (rc != UKLR_OK) return rc;
    if (buf[0] != 1 || buf[1] != r) {
        uktrace::Write("---->container record damaged: not listed......\n");
        if (damagedRecord != nullptr) *damagedRecord = true;
        return UKLR_RECORD_NO_EXISTS;
    }
    std::memcpy(out, buf, kRecordSize);
    return UKLR_OK;
}

}  // namespace

namespace ukstore {

uint32_t LoadRecords(UkTokenContext* ctx, UkContainerRecord records[4], bool present[4]) {
    uint32_t rc = SettleRecords(ctx);
    if (rc == UKLR_OK) rc = SelectIndex(ctx);
    if (rc != UKLR_OK) return rc;
    for (uint32_t r = 0; r < kContainers; ++r) {
        present[r] = false;
        rc = ReadRecord(ctx, r, &records[r]);
        if (rc == UKLR_RECORD_NO_EXISTS) continue;
        if (rc != UKLR_OK) return rc;
        present[r] = true;
    }
    return UKLR_OK;
}

}  // namespace ukstore

namespace {

// The stored record that a read or write of a container starts from.
uint32_t LoadContainer(UkTokenContext* ctx, uint32_t index, UkContainerRecord* stored) {
    if (index > 4) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    uint32_t rc = SettleRecords(ctx);
    if (rc == UKLR_OK) rc = SelectIndex(ctx);
    if (rc != UKLR_OK) return rc;
    return ReadRecord(ctx, index, stored);
}

// Certificate files are 05 00..05 07: nothing else is written or wiped as a
// certificate.
bool IsCertFile(const UkFid* fid) { return fid->type == 0x05 && fid->index <= 7; }

// The DER length announced by the first bytes, or 0 when they cannot say.
uint32_t DerLength(const uint8_t* p, uint32_t have) {
    if (have < 2) return 0;
    const uint32_t l = p[1];
    if (l < 0x80) return l + 2;
    if (l == 0x81) return have < 3 ? 0 : p[2] + 3u;
    return have < 4 ? 0 : p[2] * 256u + p[3] + 4u;
}

// A certificate is replaced through a second copy in its own file, at
// kStage (certificate files are 0x1000 bytes, a certificate at most 2048):
//  1. the new certificate is written at kStage, its first piece (which holds
//     the DER header) last: from that command on the copy counts;
//  2. it is written at 0 and the bytes of a longer old one after it zeroed;
//  3. the copy's first piece is zeroed (it no longer counts), then the rest.
// Readers take a copy that counts in place of the bytes at 0 and move it
// there first (SettleStage), so a cut leaves the old certificate or the new
// one, also for the first certificate of a file. A file too small for the
// copy (a token that made its certificate files smaller) is written in place.
constexpr uint32_t kStage = 0x800;
constexpr uint32_t kPiece = 128;

// The DER length at `at` of the selected file: 0 when no certificate starts
// there (also when the file ends before `at`).
uint32_t StoredLength(UkTokenContext* ctx, uint32_t at, uint32_t* len) {
    uint8_t head[4] = {};
    uint32_t n = sizeof head;
    uint32_t rc = uk_ReadFile(ctx, at, head, &n);
    *len = 0;
    if (rc == 0x80006A86u || rc == 0x80006A84u) return UKLR_OK;  // the file ends before
    if (rc != UKLR_OK) return rc;
    const uint32_t l = DerLength(head, sizeof head);
    if (head[0] == 0x30 && l >= 2 && l <= kMaxCert) *len = l;
    return UKLR_OK;
}

uint32_t Zero(UkTokenContext* ctx, uint32_t at, uint32_t n) {
    if (n == 0) return UKLR_OK;
    const std::vector<uint8_t> zeros(n, 0);
    return uk_WriteFile(ctx, at, zeros.data(), n);
}

// Step 3: the copy of `len` bytes at kStage stops counting, then goes.
uint32_t DropStage(UkTokenContext* ctx, uint32_t len) {
    uint32_t rc = Zero(ctx, kStage, std::min(len, kPiece));
    if (rc == UKLR_OK && len > kPiece) rc = Zero(ctx, kStage + kPiece, len - kPiece);
    return rc;
}

// Finishes a replacement that a cut interrupted after step 1 (the selected
// file): *staged gets the length of the copy found (0: none).
uint32_t SettleStage(UkTokenContext* ctx, uint32_t* staged) {
    uint32_t len = 0;
    uint32_t rc = StoredLength(ctx, kStage, &len);
    *staged = len;
    if (rc != UKLR_OK || len == 0) return rc;
    std::vector<uint8_t> cert(len);
    uint32_t n = len;
    rc = uk_ReadFile(ctx, kStage, cert.data(), &n);
    // The old certificate's length is not known any more: all after the new one
    // up to the copy is zeroed.
    if (rc == UKLR_OK) rc = uk_WriteFile(ctx, 0, cert.data(), len);
    if (rc == UKLR_OK) rc = Zero(ctx, len, kStage - len);
    if (rc == UKLR_OK) rc = DropStage(ctx, len);
    if (rc != UKLR_OK) uktrace::Write("---->settle staged certificate......\n");
    return rc;
}

// Removes the certificate of the selected file: its first piece (with the
// header) first, so that a cut leaves no certificate, then the rest.
uint32_t RemoveCert(UkTokenContext* ctx) {
    uint32_t staged = 0;
    uint32_t rc = SettleStage(ctx, &staged);
    uint32_t len = 0;
    if (rc == UKLR_OK) rc = StoredLength(ctx, 0, &len);
    if (rc == UKLR_OK) rc = Zero(ctx, 0, kCertClear);
    if (rc == UKLR_OK && len > kCertClear) rc = Zero(ctx, kCertClear, len - kCertClear);
    return rc;
}

uint32_t ClearCert(UkTokenContext* ctx, const UkFid* fid) {
    uint32_t rc = Select(ctx, fid->type, fid->index, "---->uk_SelectFile(Cert)......\n");
    if (rc != UKLR_OK) return rc;
    rc = RemoveCert(ctx);
    if (rc != UKLR_OK) uktrace::Write("---->uk_WriteFile(Cert)......\n");
    return rc;
}

// Whether a present record names certificate file `fid`.
bool CertNamedElsewhere(const UkContainerRecord recs[kContainers], const bool present[kContainers],
                        const UkFid& fid) {
    for (uint32_t r = 0; r < kContainers; ++r)
        for (const UkFid* f : {&recs[r].exCertFid, &recs[r].signCertFid})
            if (present[r] && f->type == fid.type && f->index == fid.index) return true;
    return false;
}

// Clears what a cut left in a certificate file of a free container slot (a
// deletion cut after its record went): nothing is written when it is empty.
uint32_t ClearLeftCert(UkTokenContext* ctx, const UkFid* fid) {
    uint32_t rc = Select(ctx, fid->type, fid->index, "---->uk_SelectFile(Cert)......\n");
    if (rc != UKLR_OK) return rc;
    for (uint32_t at : {0u, kStage}) {
        uint8_t head[4] = {};
        uint32_t n = sizeof head;
        rc = uk_ReadFile(ctx, at, head, &n);
        if (rc == 0x80006A86u || rc == 0x80006A84u) continue;
        if (rc != UKLR_OK) return rc;
        if (head[0] != 0 || head[1] != 0) return RemoveCert(ctx);
    }
    return UKLR_OK;
}

}  // namespace

uint32_t uk_EnumContainer(UkTokenContext* ctx, UkContainerRecord* records, uint32_t* pCount) {
    uint32_t rc = SettleRecords(ctx);
    if (rc == UKLR_OK) rc = SelectIndex(ctx);
    if (rc != UKLR_OK) return rc;
    UkContainerRecord found[kContainers];
    uint32_t n = 0;
    for (uint32_t r = 0; r < kContainers; ++r) {
        rc = ReadRecord(ctx, r, &found[n]);
        if (rc == UKLR_RECORD_NO_EXISTS) continue;
        if (rc != UKLR_OK) return rc;
        ++n;
    }
    if (records != nullptr) {
        if (*pCount < n) {
            uktrace::Write("---->UKLR_BUFFER_TOO_SMALL \n");
            return UKLR_BUFFER_TOO_SMALL;
        }
        std::memcpy(records, found, n * sizeof(UkContainerRecord));
    }
    *pCount = n;
    return UKLR_OK;
}

uint32_t uk_TokenCreateContainer(UkTokenContext* ctx, UkContainerRecord* record) {
    if (::strnlen(record->name, sizeof record->name) > kMaxName) record->name[kMaxName] = '\0';
    if (record->objIdLen > sizeof record->objId) {
        uktrace::Write("---->UKLR_DATA_LENGTH \n");
        return UKLR_DATA_LENGTH;
    }
    uint32_t rc = SettleRecords(ctx);
    if (rc == UKLR_OK) rc = SelectIndex(ctx);
    if (rc != UKLR_OK) return rc;
    bool free[kContainers] = {};
    bool named[kKeyIndexes] = {};  // key-file indexes the present records name
    for (uint32_t i = 0; i < kContainers; ++i) {
        UkContainerRecord stored;
        bool damaged = false;
        rc = ReadRecord(ctx, i, &stored, &damaged);
        if (rc == UKLR_RECORD_NO_EXISTS) {
            free[i] = !damaged;  // a damaged record's slot is not handed out
            continue;
        }
        if (rc != UKLR_OK) return rc;  // also a record size above 273: 0x10000003
        if (std::strncmp(stored.name, record->name, sizeof record->name) == 0) {
            std::memcpy(record, &stored, sizeof stored);
            uktrace::Write("---->UKLR_OBJECT_EXISTS......\n");
            return UKLR_OBJECT_EXISTS;
        }
        for (const UkFid* f :
             {&stored.exPubFid, &stored.exPriFid, &stored.signPubFid, &stored.signPriFid})
            if (f->index < kKeyIndexes) named[f->index] = true;
    }
    // The lowest free slot whose own key files (02 2i, 03 2i, 02 2i+1,
    // 03 2i+1, as every writer of this layout gives them) no record names: a
    // pair that a cut import left in another slot's files keeps that slot
    // from being handed out, so no key file ever belongs to two containers.
    int slot = -1;
    for (uint32_t i = 0; i < kContainers && slot < 0; ++i)
        if (free[i] && !named[2 * i] && !named[2 * i + 1]) slot = static_cast<int>(i);
    if (slot < 0) {
        uktrace::Write("---->UKLR_OBJECT_FULL......\n");
        return UKLR_OBJECT_FULL;
    }
    const uint8_t i = static_cast<uint8_t>(slot);
    record->inUse = 1;
    record->index = i;
    record->algType = static_cast<BYTE>(kUkAlgRsa);
    record->exKeyLen = 0;
    record->signKeyLen = 0;
    const uint8_t keys[2] = {static_cast<uint8_t>(2 * i), static_cast<uint8_t>(2 * i + 1)};
    record->exPubFid = {0x02, keys[0]};
    record->exPriFid = {0x03, keys[0]};
    record->exCertFid = {0x05, static_cast<BYTE>(2 * i)};
    record->signPubFid = {0x02, keys[1]};
    record->signPriFid = {0x03, keys[1]};
    record->signCertFid = {0x05, static_cast<BYTE>(2 * i + 1)};
    if (record->objIdLen == 0) {
        const size_t n = ::strnlen(record->name, sizeof record->name);
        record->objIdLen = static_cast<BYTE>(n);
        std::memcpy(record->objId, record->name, n);
    }
    // Certificates an interrupted deletion left in the slot's files go before
    // the record names them.
    for (const UkFid* fid : {&record->exCertFid, &record->signCertFid}) {
        rc = ClearLeftCert(ctx, fid);
        if (rc != UKLR_OK) return rc;
    }
    rc = SelectIndex(ctx);
    if (rc != UKLR_OK) return rc;
    return uk_UpdateRecord(ctx, i, Raw(record), kRecordSize);
}

uint32_t uk_TokenDeleteContainer(UkTokenContext* ctx, const UkContainerRecord* record) {
    // Records 4..7 are no containers (record 7 may hold a data object).
    if (record->index >= kContainers) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    UkContainerRecord recs[kContainers];
    bool present[kContainers] = {};
    uint32_t rc = LoadRecords(ctx, recs, present);
    if (rc != UKLR_OK) return rc;
    if (!present[record->index]) return UKLR_OK;  // already free
    // The certificate files are those the stored record names, not the caller's.
    const UkContainerRecord stored = recs[record->index];
    present[record->index] = false;
    // The key files of its pairs go on the list of files to erase.
    const KeyList list = PairsOf(stored);
    if (!list.Empty()) rc = StartKeyList(ctx, list);
    if (rc == UKLR_OK) rc = SelectIndex(ctx);
    if (rc != UKLR_OK) return rc;
    // Then the record (its presence byte in one command: the container and
    // everything in it are gone at once), then its keys are erased and the
    // certificates' bytes; a cut after the record leaves key files that the
    // next access erases and certificate files that the next creation in
    // this slot clears before its record counts.
    rc = uk_DeleteRecord(ctx, record->index);
    if (rc == UKLR_OK && !list.Empty()) rc = FinishKeyList(ctx, list, recs, present);
    if (rc != UKLR_OK) {
        uk_NoteStoreCut();
        return rc;
    }
    for (const UkFid* fid : {&stored.exCertFid, &stored.signCertFid}) {
        if (!IsCertFile(fid)) {
            uktrace::Write("---->stored certificate file is no certificate file \n");
            continue;
        }
        // A file another present record names (a damaged record names any)
        // holds that container's certificate: it stays, as its keys do.
        if (CertNamedElsewhere(recs, present, *fid)) {
            uktrace::Write("---->certificate file kept: another container names it \n");
            continue;
        }
        rc = ClearCert(ctx, fid);
        if (rc != UKLR_OK) return rc;
    }
    return UKLR_OK;
}

uint32_t uk_ReadContainer(UkTokenContext* ctx, UkContainerRecord* record) {
    UkContainerRecord stored;
    uint32_t rc = LoadContainer(ctx, record->index, &stored);
    if (rc != UKLR_OK) {
        if (rc == UKLR_RECORD_NO_EXISTS) uktrace::Write("---->UKLR_RECORD_NO_EXISTS \n");
        return rc;
    }
    std::memcpy(record, &stored, sizeof stored);
    return UKLR_OK;
}

uint32_t uk_WriteContainer(UkTokenContext* ctx, const UkContainerRecord* record, uint32_t mask) {
    UkContainerRecord before;
    uint32_t rc = LoadContainer(ctx, record->index, &before);
    if (rc != UKLR_OK) return rc;
    UkContainerRecord stored = before;
    uint8_t* out = Raw(&stored);
    const uint8_t* in = Raw(record);
    if (mask & kUkMaskAttributes) std::memcpy(out + 2, in + 2, 3);
    if (mask & kUkMaskLabel) std::memcpy(out + 17, in + 17, 128);
    if (mask & kUkMaskObjectId) {
        if (in[145] > 127) {
            uktrace::Write("---->UKLR_DATA_LENGTH \n");
            return UKLR_DATA_LENGTH;
        }
        std::memcpy(out + 145, in + 145, 128);
    }
    // Only the bytes that change are written: in one command when they lie
    // within 128 bytes, else through the record copy.
    return WriteRecordChange(ctx, record->index, before, stored);
}

uint32_t uk_WriteCert(UkTokenContext* ctx, const UkFid* fid, const uint8_t* der, uint32_t len) {
    if (!IsCertFile(fid)) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    if (len < 2 || len > kMaxCert || der[0] != 0x30 || DerLength(der, len) != len) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    uint32_t rc = Select(ctx, fid->type, fid->index, "---->uk_SelectFile(Cert)......\n");
    if (rc != UKLR_OK) return rc;
    uint32_t staged = 0, old = 0;
    rc = SettleStage(ctx, &staged);
    if (rc == UKLR_OK) rc = StoredLength(ctx, 0, &old);
    if (rc != UKLR_OK) return rc;
    // 1. The copy, its first piece last.
    if (len > kPiece) rc = uk_WriteFile(ctx, kStage + kPiece, der + kPiece, len - kPiece);
    if (rc == UKLR_OK) rc = uk_WriteFile(ctx, kStage, der, std::min(len, kPiece));
    const bool inPlace = rc == 0x80006A84u;  // no room for the copy in this file
    if (rc != UKLR_OK && !inPlace) {
        uktrace::Write("---->uk_WriteFile(Cert)......\n");
        return rc;
    }
    // 2. The certificate in place, a longer old one's tail zeroed.
    rc = uk_WriteFile(ctx, 0, der, len);
    if (rc == UKLR_OK && old > len) rc = Zero(ctx, len, old - len);
    // 3. The copy goes.
    if (rc == UKLR_OK && !inPlace) rc = DropStage(ctx, len);
    if (rc != UKLR_OK) uktrace::Write("---->uk_WriteFile(Cert)......\n");
    return rc;
}

uint32_t uk_ReadCert(UkTokenContext* ctx, const UkFid* fid, uint8_t* buf, uint32_t* pLen) {
    if (!IsCertFile(fid)) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    uint32_t rc = Select(ctx, fid->type, fid->index, "---->uk_SelectFile(Cert)......\n");
    if (rc != UKLR_OK) return rc;
    // A replacement cut after its copy counted is finished first; where the
    // token does not take that write (a file the reader may not write), the
    // copy is read instead.
    uint32_t at = 0, staged = 0;
    if (SettleStage(ctx, &staged) != UKLR_OK) {
        rc = Select(ctx, fid->type, fid->index, "---->uk_SelectFile(Cert)......\n");
        if (rc == UKLR_OK) rc = StoredLength(ctx, kStage, &staged);
        if (rc != UKLR_OK) return rc;
        if (staged != 0) at = kStage;
    }
    uint8_t head[32];
    uint32_t n = sizeof head;
    rc = uk_ReadFile(ctx, at, head, &n);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_ReadFile(Cert)......\n");
        return rc;
    }
    const uint32_t len = DerLength(head, sizeof head);
    if (head[0] != 0x30 || len > kMaxCert) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    if (buf == nullptr) {
        *pLen = len;
        return UKLR_OK;
    }
    if (*pLen < len) {
        uktrace::Write("---->UKLR_BUFFER_TOO_SMALL \n");
        return UKLR_BUFFER_TOO_SMALL;
    }
    n = len;
    rc = uk_ReadFile(ctx, at, buf, &n);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_ReadFile(Cert)......\n");
        return rc;
    }
    *pLen = len;
    return UKLR_OK;
}

uint32_t uk_DeleteCert(UkTokenContext* ctx, const UkFid* fid) {
    if (!IsCertFile(fid)) {
        uktrace::Write("---->UKLR_PARAM_VALUE \n");
        return UKLR_PARAM_VALUE;
    }
    return ClearCert(ctx, fid);
}
