// Data-object layouts 1 to 4: the single object of record 7 (layout 1) and
// the directory at 0x7800 of 07 00 with 74-byte (layouts 2 and 4) or 76-byte
// entries (layout 3).
//
// 76-byte entry: kind, 0, IsPrivate, IsModifyable, start (2), size (4), slot,
// 0, label (32), id length, id (31). The 74-byte entry lacks the first two
// size bytes; in memory it is widened to the 76-byte form.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KV_HD_Ulvar7/store/store.h"
#include "KV_HD_Ulvar7/store/store_compact.h"

using namespace uklr;

namespace ukstore {

namespace {

// The most one write command carries: a value no longer than this is
// replaced at once.
constexpr uint32_t kOneCommand = 128;

constexpr uint32_t kSlots = 8;
constexpr uint32_t kWide = 76;
constexpr uint32_t kNarrow = 74;
constexpr uint32_t kEntries = kDirOffset + 10;
constexpr uint32_t kMaxRec7Label = 124;
constexpr uint32_t kSecondArea = 0x7C00;
constexpr uint32_t kSecondMax = 1000;
constexpr uint32_t kNoRoom = 0x80006A84u;

// ---------------------------------------------------------------- layout 1

struct Rec7 {
    uint8_t b[kRecordSize] = {};
    StoredName Name() const { return {b + 17, b + 146, std::min<uint32_t>(b[145], 127)}; }
};

// Reads record 7: 0, UKLR_FILE_NO_EXISTS when it is free, or the token error.
uint32_t LoadRec7(UkTokenContext* ctx, Rec7* r) {
    uint32_t rc = Select(ctx, kIndexType, kIndexNo, "---->SelectFile(RSA_INDEX_FID)......\n");
    if (rc != UKLR_OK) return rc;
    uint32_t len = kRecordSize;
    rc = uk_ReadRecord(ctx, 7, r->b, &len);
    if (rc == UKLR_RECORD_NO_EXISTS) return UKLR_FILE_NO_EXISTS;
    return rc;
}

uint32_t SaveRec7(UkTokenContext* ctx, const Rec7& r) {
    uint32_t rc = Select(ctx, kIndexType, kIndexNo, "---->SelectFile(RSA_INDEX_FID)......\n");
    if (rc != UKLR_OK) return rc;
    return uk_UpdateRecord(ctx, 7, r.b, kRecordSize);
}

// Selects the value file that record 7 names; only data-object files qualify.
uint32_t SelectRec7File(UkTokenContext* ctx, const Rec7& r) {
    if (r.b[5] != kDataType) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    return Select(ctx, r.b[5], r.b[6], "---->uk_SelectFile(value file)......\n");
}

// The second value area: 0x7C00 when the file reaches it, else 0x7800.
uint32_t SecondArea(UkTokenContext* ctx) {
    uint8_t probe[128];
    uint32_t n = sizeof probe;
    return uk_ReadLargeFile(ctx, kSecondArea, probe, &n) == UKLR_OK ? kSecondArea : kDirOffset;
}

// Selects record 7's value file and gives the area a value mask names: the
// first value at 0, or the second area with its own limit.
uint32_t SelectRec7Area(UkTokenContext* ctx, const Rec7& r, uint32_t mask, uint32_t* at,
                        uint32_t* room) {
    uint32_t rc = SelectRec7File(ctx, r);
    if (rc != UKLR_OK) return rc;
    *at = 0;
    *room = kValueArea;
    if (mask & kUkMaskSecondValue) {
        *at = SecondArea(ctx);
        *room = kSecondMax;
    }
    return UKLR_OK;
}

void CopyLabel(uint8_t* field, const char* label, size_t room, size_t keep) {
    std::memset(field, 0, room);
    const size_t n = std::min(::strnlen(label, room), keep);
    std::memcpy(field, label, n);
}

}  // namespace

uint32_t Rec7Enum(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount) {
    Rec7 r;
    uint32_t rc = LoadRec7(ctx, &r);
    if (rc == UKLR_FILE_NO_EXISTS) {
        *pCount = 0;
        return UKLR_OK;
    }
    if (rc != UKLR_OK) return rc;
    if (d != nullptr) {
        if (*pCount < 1) {
            uktrace::Write("---->UKLR_BUFFER_TOO_SMALL \n");
            return UKLR_BUFFER_TOO_SMALL;
        }
        EntryFlagsTo(d, r.b);
        d->reserved = 0;
        std::memcpy(d->location, r.b + 5, 2);
        std::memcpy(d->label, r.b + 17, 128);
        std::memcpy(d->objId, r.b + 145, 128);
        // The value's length from the header of its area.
        rc = SelectRec7File(ctx, r);
        if (rc != UKLR_OK) return rc;
        uint8_t head[4];
        uint32_t n = sizeof head;
        rc = uk_ReadLargeFile(ctx, 0, head, &n);
        if (rc != UKLR_OK) return rc;
        const uint32_t size = Be16(head + 2);
        PutBe32(d->size, size <= kValueArea ? size : 0);
    }
    *pCount = 1;
    return UKLR_OK;
}

uint32_t Rec7Create(UkTokenContext* ctx, UkDataObjDescriptor* d) {
    if (d->objId[0] > 127) {
        uktrace::Write("---->UKLR_LABLE_BUFFER_TOO_BIG......\n");
        return UKLR_DATA_LENGTH;
    }
    Rec7 r;
    uint32_t rc = LoadRec7(ctx, &r);
    if (rc == UKLR_OK) {
        uktrace::Write("---->UKLR_OBJECT_FULL......\n");
        return UKLR_OBJECT_FULL;
    }
    if (rc != UKLR_FILE_NO_EXISTS) return rc;
    // The object owns its size from the start: its value area is cleared to
    // that length (the header is where the size is kept), so that it can be
    // written in pieces and reads as zeros until then.
    const uint32_t size = DescSize(d);
    if (size > kValueArea) {
        uktrace::Write("---->Memory is full......\n");
        return UKLR_OBJECT_FULL;
    }
    r = Rec7();
    r.b[0] = 1;
    r.b[1] = 7;
    r.b[2] = d->isPrivate;
    r.b[3] = d->isModifyable;
    r.b[5] = kDataType;
    r.b[6] = 0x00;
    CopyLabel(r.b + 17, d->label, 128, kMaxRec7Label);
    if (d->objId[0] == 0) {
        const size_t n = ::strnlen(reinterpret_cast<const char*>(r.b + 17), 128);
        r.b[145] = static_cast<uint8_t>(n);
        std::memcpy(r.b + 146, r.b + 17, n);
    } else {
        std::memcpy(r.b + 145, d->objId, 128);
    }
    d->kind = 1;
    d->reserved = 0;
    d->location[0] = kDataType;
    d->location[1] = 0x00;
    rc = SelectRec7File(ctx, r);
    if (rc != UKLR_OK) return rc;
    std::vector<uint8_t> cleared(4 + size, 0);
    PutBe16(cleared.data() + 2, size);
    rc = uk_WriteLargeFile(ctx, 0, cleared.data(), static_cast<uint32_t>(cleared.size()));
    if (rc != UKLR_OK) return rc;
    return SaveRec7(ctx, r);
}

uint32_t Rec7Write(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask, const uint8_t* v,
                   uint32_t len) {
    Rec7 r;
    uint32_t rc = LoadRec7(ctx, &r);
    if (rc != UKLR_OK) return rc;
    if (!Matches(r.Name(), d, Rules::kExact)) return UKLR_FILE_NO_EXISTS;
    const UkDataObjDescriptor* src = RenameSource(d, mask, v, len);
    if (mask & kUkMaskAttributes) {
        r.b[2] = d->isPrivate;
        r.b[3] = d->isModifyable;
    }
    if (mask & kUkMaskLabel) CopyLabel(r.b + 17, src->label, 128, kMaxRec7Label);
    if (mask & kUkMaskObjectId) {
        if (src->objId[0] > 127) return UKLR_DATA_LENGTH;
        std::memcpy(r.b + 145, src->objId, 128);
    }
    if (mask & (kUkMaskAttributes | kUkMaskLabel | kUkMaskObjectId)) {
        rc = SaveRec7(ctx, r);
        if (rc != UKLR_OK) return rc;
    }
    if ((mask & (kUkMaskValue | kUkMaskSecondValue)) == 0) return UKLR_OK;
    uint32_t at = 0, room = 0;
    rc = SelectRec7Area(ctx, r, mask, &at, &room);
    if (rc != UKLR_OK) return rc;
    if (v == nullptr) {
        const uint8_t zeros[128] = {};
        return uk_WriteLargeFile(ctx, at, zeros, sizeof zeros);
    }
    // A value larger than its area is refused, never stored empty or cut.
    if (len > room) return kNoRoom;
    std::vector<uint8_t> buf(4 + len);
    PutBe16(buf.data() + 2, len);
    std::memcpy(buf.data() + 4, v, len);
    return uk_WriteLargeFile(ctx, at, buf.data(), static_cast<uint32_t>(buf.size()));
}

uint32_t Rec7Read(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask, uint8_t* v,
                  uint32_t* pLen) {
    Rec7 r;
    uint32_t rc = LoadRec7(ctx, &r);
    if (rc != UKLR_OK) return rc;
    if (!Matches(r.Name(), d, Rules::kRead)) return UKLR_FILE_NO_EXISTS;
    if (mask & kUkMaskAttributes) {
        EntryFlagsTo(d, r.b);
        std::memcpy(d->location, r.b + 5, 2);
    }
    if (mask & kUkMaskLabel) std::memcpy(d->label, r.b + 17, 128);
    if (mask & kUkMaskObjectId) std::memcpy(d->objId, r.b + 145, 128);
    if ((mask & (kUkMaskValue | kUkMaskSecondValue)) == 0) return UKLR_OK;
    uint32_t at = 0, room = 0;
    rc = SelectRec7Area(ctx, r, mask, &at, &room);
    if (rc != UKLR_OK) return rc;
    uint8_t head[4];
    uint32_t n = sizeof head;
    rc = uk_ReadLargeFile(ctx, at, head, &n);
    if (rc != UKLR_OK) return rc;
    const uint32_t size = Be16(head + 2);
    if (size > room) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    if (v == nullptr) {
        *pLen = size;
        return UKLR_OK;
    }
    if (*pLen < size) return UKLR_BUFFER_TOO_SMALL;
    n = size;
    rc = uk_ReadLargeFile(ctx, at + 4, v, &n);
    if (rc != UKLR_OK) return rc;
    *pLen = size;
    return UKLR_OK;
}

uint32_t Rec7Delete(UkTokenContext* ctx, UkDataObjDescriptor* d) {
    Rec7 r;
    uint32_t rc = LoadRec7(ctx, &r);
    if (rc != UKLR_OK) return rc;
    if (!Matches(r.Name(), d, Rules::kExact)) return UKLR_FILE_NO_EXISTS;
    rc = uk_DeleteRecord(ctx, 7);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_DeleteRecord(7)......\n");
        return rc;
    }
    // The value file is the one the record named, never the caller's.
    // Both value areas are zeroed as far as their headers say they reach
    // (at least 128 bytes each).
    rc = SelectRec7File(ctx, r);
    if (rc != UKLR_OK) return rc;
    const uint32_t second = SecondArea(ctx);
    for (const auto& [at, room] : {std::pair<uint32_t, uint32_t>{0, kValueArea},
                                   std::pair<uint32_t, uint32_t>{second, kSecondMax}}) {
        uint8_t head[4];
        uint32_t n = sizeof head;
        rc = uk_ReadLargeFile(ctx, at, head, &n);
        if (rc != UKLR_OK) return rc;
        const uint32_t size = Be16(head + 2);
        const uint32_t wipe = size <= room ? std::max<uint32_t>(4 + size, 128) : 128;
        const std::vector<uint8_t> zeros(wipe, 0);
        rc = uk_WriteLargeFile(ctx, at, zeros.data(), wipe);
        if (rc != UKLR_OK) return rc;
    }
    return UKLR_OK;
}

// ------------------------------------------------------- layouts 2, 3, 4

namespace {

struct Dir {
    int32_t type = 0;
    uint32_t esize = kWide;
    uint8_t raw[kDirRead] = {};
    uint8_t e[kSlots][kWide] = {};

    bool Present(uint32_t k) const { return type == kFstDir74Files ? raw[k] != 0 : raw[k] == 1; }
    uint32_t Start(uint32_t k) const { return Be16(e[k] + 4); }
    uint32_t Size(uint32_t k) const { return Be32(e[k] + 6); }
    StoredName Name(uint32_t k) const {
        return {e[k] + 12, e[k] + 45, std::min<uint32_t>(e[k][44], kIdField)};
    }
    uint64_t Total() const { return PresentTotal(*this, kSlots); }
    // Where the values of the present objects other than `skip` lie.
    std::vector<Extent> Extents(int skip = -1) const { return PresentExtents(*this, kSlots, skip); }
    // The entry of slot k as stored.
    void Pack(uint32_t k, uint8_t* out) const {
        if (esize == kWide) {
            std::memcpy(out, e[k], kWide);
        } else {
            std::memcpy(out, e[k], 6);
            std::memcpy(out + 6, e[k] + 8, kNarrow - 6);
        }
    }
    void PackAll() {
        for (uint32_t k = 0; k < kSlots; ++k) Pack(k, raw + 10 + k * esize);
    }
};

uint32_t SelectDirFile(UkTokenContext* ctx) {
    return Select(ctx, kDataType, 0x00, "---->SelectFile 0700......\n");
}

uint32_t LoadDir(UkTokenContext* ctx, int32_t type, Dir* dir) {
    dir->type = type;
    dir->esize = type == kFstDir76 ? kWide : kNarrow;
    uint32_t rc = SelectDirFile(ctx);
    if (rc != UKLR_OK) return rc;
    uint32_t n = kDirRead;
    rc = uk_ReadLargeFile(ctx, kDirOffset, dir->raw, &n);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_Readbinarys......\n");
        return rc;
    }
    if (type == kFstDir74Files && dir->raw[0] == kUnformatted) {
        // An unformatted directory is cleared before it is used.
        std::memset(dir->raw, 0, 128);
        rc = uk_WriteLargeFile(ctx, kDirOffset, dir->raw, 128);
        if (rc != UKLR_OK) return rc;
    }
    for (uint32_t k = 0; k < kSlots; ++k) {
        const uint8_t* s = dir->raw + 10 + k * dir->esize;
        if (dir->esize == kWide) {
            std::memcpy(dir->e[k], s, kWide);
        } else {
            std::memcpy(dir->e[k], s, 6);
            dir->e[k][6] = dir->e[k][7] = 0;
            std::memcpy(dir->e[k] + 8, s + 6, kNarrow - 6);
        }
    }
    return UKLR_OK;
}

uint32_t WriteEntry(UkTokenContext* ctx, const Dir& dir, uint32_t k) {
    uint32_t rc = SelectDirFile(ctx);
    if (rc != UKLR_OK) return rc;
    uint8_t out[kWide];
    dir.Pack(k, out);
    rc = uk_WriteLargeFile(ctx, kEntries + k * dir.esize, out, dir.esize);
    if (rc != UKLR_OK) uktrace::Write("---->uk_WriteFile flag......\n");
    return rc;
}

uint32_t WritePresence(UkTokenContext* ctx, uint32_t k, uint8_t value) {
    uint32_t rc = SelectDirFile(ctx);
    if (rc != UKLR_OK) return rc;
    return uk_WriteLargeFile(ctx, kDirOffset + k, &value, 1);
}

// Finds an object: the first match (read) or the last (write, delete); -1 when none.
int Find(const Dir& dir, const UkDataObjDescriptor* d, Rules rules, bool last) {
    int found = -1;
    for (uint32_t k = 0; k < kSlots; ++k) {
        if (!dir.Present(k) || !Matches(dir.Name(k), d, rules)) continue;
        found = static_cast<int>(k);
        if (!last) break;
    }
    return found;
}

// Selects the file that holds slot k's value: 07 00, or in layout 4 the
// value file the entry names.
uint32_t SelectValueFile(UkTokenContext* ctx, const Dir& dir, uint32_t k) {
    if (dir.type != kFstDir74Files) return SelectDirFile(ctx);
    const uint8_t x = dir.e[k][10];
    if (x >= kSlots) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    return Select(ctx, kDataType, x, "---->uk_SelectFile(value file)......\n");
}

// Overwrites n bytes at `at` of the selected value file with zeros.
uint32_t EraseValue(UkTokenContext* ctx, uint32_t at, uint32_t n) {
    if (n == 0) return UKLR_OK;
    const std::vector<uint8_t> zeros(n, 0);
    uint32_t rc = uk_WriteLargeFile(ctx, at, zeros.data(), n);
    if (rc != UKLR_OK) uktrace::Write("---->uk_WriteFile......\n");
    return rc;
}

void SetLabel(uint8_t* entry, const char* label) {
    CopyLabel(entry + 12, label, kLabelField, kLabelField);
}
void SetIdField(uint8_t* entry, const uint8_t* createForm) {
    std::memset(entry + 44, 0, 32);
    const uint32_t n = std::min<uint32_t>(createForm[0], kIdField);
    entry[44] = static_cast<uint8_t>(n);
    std::memcpy(entry + 45, createForm + 1, n);
}

uint32_t CheckNameFields(const UkDataObjDescriptor* d) {
    if (LabelLen(d->label, sizeof d->label) > kLabelField || d->objId[0] > kIdField) {
        uktrace::Write("---->UKLR_LABLE_BUFFER_TOO_BIG......\n");
        return UKLR_DATA_LENGTH;
    }
    return UKLR_OK;
}

}  // namespace

uint32_t DirEnum(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d, uint32_t* pCount) {
    Dir dir;
    uint32_t rc = LoadDir(ctx, type, &dir);
    if (rc != UKLR_OK) return rc;
    uint32_t count = 0;
    for (uint32_t k = 0; k < kSlots; ++k) count += dir.Present(k) ? 1 : 0;
    if (d != nullptr) {
        if (*pCount < count) {
            uktrace::Write("---->UKLR_BUFFER_TOO_SMALL \n");
            return UKLR_BUFFER_TOO_SMALL;
        }
        UkDataObjDescriptor* out = d;
        for (uint32_t k = 0; k < kSlots; ++k) {
            if (!dir.Present(k)) continue;
            const uint8_t* e = dir.e[k];
            EntryFlagsTo(out, e);
            out->reserved = 0;
            out->location[0] = e[10];
            out->location[1] = e[11];
            if (type == kFstDir74Files) {
                std::memcpy(out->size + 2, e + 8, 2);  // bytes 6..7 are left as they were
            } else {
                std::memcpy(out->size, e + 6, 4);
            }
            EntryLabelTo(out, e);
            EntryIdTo(out, e);
            ++out;
        }
    }
    *pCount = count;
    return UKLR_OK;
}

uint32_t DirCreate(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d) {
    uint32_t rc = CheckNameFields(d);
    if (rc != UKLR_OK) return rc;
    Dir dir;
    rc = LoadDir(ctx, type, &dir);
    if (rc != UKLR_OK) return rc;
    for (uint32_t k = 0; k < kSlots; ++k)
        if (dir.Present(k) && SameName(dir.Name(k), NewName(d))) return NameTaken();
    int slot = -1;
    for (uint32_t k = 0; k < kSlots && slot < 0; ++k) {
        if (type == kFstDir74Files ? dir.raw[k] != 0 : dir.raw[k] == 1) continue;
        if (type == kFstDir74Files) {
            // The value lives in 07 0k: a slot whose file the token lacks could
            // never hold one.
            rc = uk_SelectFid(ctx, kDataType, static_cast<uint8_t>(k));
            if (rc == UKLR_FILE_NO_EXISTS) continue;
            if (rc != UKLR_OK) return rc;
        }
        slot = static_cast<int>(k);
    }
    if (slot < 0) {
        uktrace::Write("---->flag == -1......\n");
        return UKLR_OBJECT_FULL;
    }
    const uint32_t size = DescSize(d);
    uint32_t start = 0;
    if (type == kFstDir74Files) {
        if (size > kValueArea) return UKLR_OBJECT_FULL;
    } else {
        // The value goes where the caller asks when that lies in the area clear
        // of every other value, else into the lowest gap that takes it: an
        // object already created owns its room, written or not.
        if (dir.Total() + size > kValueArea ||
            !PlaceValue(dir.Extents(), kValueArea, size, Be16(d->location), &start)) {
            uktrace::Write("---->Memory is full......\n");
            return UKLR_OBJECT_FULL;
        }
    }
    uint8_t* e = dir.e[slot];
    std::memset(e, 0, kWide);
    e[0] = type == kFstDir76 ? 3 : type == kFstDir74 ? 1 : 2;
    e[2] = d->isPrivate;
    e[3] = d->isModifyable;
    PutBe16(e + 4, start);
    PutBe32(e + 6, size);
    e[10] = static_cast<uint8_t>(slot);
    SetLabel(e, d->label);
    SetIdField(e, d->objId);
    // The room is zeroed first (an object reads as zeros until its value is
    // written, never as what a deleted or moved value left there), then the
    // entry, then the presence byte that makes it count: a token pulled out in
    // between shows no half-made object.
    rc = SelectValueFile(ctx, dir, static_cast<uint32_t>(slot));
    if (rc == UKLR_OK) rc = EraseValue(ctx, start, size);
    if (rc != UKLR_OK) return rc;
    rc = WriteEntry(ctx, dir, static_cast<uint32_t>(slot));
    if (rc != UKLR_OK) return rc;
    return WritePresence(ctx, static_cast<uint32_t>(slot), 1);
}

uint32_t DirWrite(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d, uint32_t mask,
                  const uint8_t* v, uint32_t len) {
    Dir dir;
    uint32_t rc = LoadDir(ctx, type, &dir);
    if (rc != UKLR_OK) return rc;
    const int found = Find(dir, d, Rules::kExact, true);
    if (found < 0) return UKLR_FILE_NO_EXISTS;
    const uint32_t k = static_cast<uint32_t>(found);
    uint8_t* e = dir.e[k];
    const uint32_t s = dir.Size(k);
    const uint64_t t = dir.Total();
    const uint64_t room = t < kValueArea ? kValueArea - t : 0;
    if (!IsRename(mask)) {
        if (s != 0 && s < len) return UKLR_FILE_EXISTS;
        if (s == 0 && room < len) return kNoRoom;
    }
    bool changed = false;
    if (mask & kUkMaskAttributes) {
        e[2] = d->isPrivate;
        e[3] = d->isModifyable;
        changed = true;
    }
    if (mask & (kUkMaskLabel | kUkMaskObjectId)) {
        const UkDataObjDescriptor* src = RenameSource(d, mask, v, len);
        rc = CheckNameFields(src);
        if (rc != UKLR_OK) return rc;
        if (mask & kUkMaskLabel) SetLabel(e, src->label);
        if (mask & kUkMaskObjectId) SetIdField(e, src->objId);
        for (uint32_t j = 0; j < kSlots; ++j)
            if (j != k && dir.Present(j) && SameName(dir.Name(j), dir.Name(k))) return NameTaken();
        changed = true;
    }
    if (changed) {
        rc = WriteEntry(ctx, dir, k);
        if (rc != UKLR_OK) return rc;
    }
    if ((mask & kUkMaskValue) == 0) return UKLR_OK;
    // An object without a size takes its room behind the others, or in the
    // lowest gap when something lies there (layout 4: its own file).
    uint32_t start = dir.Start(k);
    if (s == 0 && len != 0) {
        if (type == kFstDir74Files) {
            if (v != nullptr) start = static_cast<uint32_t>(t);
        } else if (!PlaceValue(dir.Extents(found), kValueArea, len, static_cast<uint32_t>(t),
                               &start)) {
            return kNoRoom;
        }
    }
    if (v == nullptr) {
        // A size without a value: the room reads as zeros.
        if (s == 0 && start + uint64_t{len} <= kValueArea) {
            rc = SelectValueFile(ctx, dir, k);
            if (rc == UKLR_OK) rc = EraseValue(ctx, start, len);
            if (rc != UKLR_OK) return rc;
        }
        PutBe16(e + 4, start);
        PutBe32(e + 6, len);
        return WriteEntry(ctx, dir, k);
    }
    if (len == 0) return UKLR_OK;
    if (start + uint64_t{len} > kValueArea) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    auto writeValue = [&](uint32_t at, const uint8_t* buf, uint32_t n) {
        uint32_t r = SelectValueFile(ctx, dir, k);
        if (r == UKLR_OK) r = uk_WriteLargeFile(ctx, at, buf, n);
        if (r != UKLR_OK) uktrace::Write("---->uk_WriteFile......\n");
        return r;
    };
    if (s == 0) {
        // The value first, then the entry that names it.
        rc = writeValue(start, v, len);
        if (rc != UKLR_OK) return rc;
        PutBe16(e + 4, start);
        PutBe32(e + 6, len);
        return WriteEntry(ctx, dir, k);
    }
    // A value that one command carries is replaced at once; a longer one is
    // written whole into free room and the entry switched to it
    // (store/store_compact.h), so that a token pulled out meanwhile keeps the
    // old value or the new one. Without free room of the object's size it is
    // written in place, as the format always did: a cut then leaves the new
    // bytes written so far in front of the old ones, never a refusal.
    if (len <= kOneCommand) return writeValue(start, v, len);
    if (uint64_t{start} + s > kValueArea) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    std::vector<Extent> used = dir.Extents();
    if (type == kFstDir74Files) used = {{start, s}};  // the object's own file
    uint32_t fresh = 0;
    if (!PlaceValue(used, kValueArea, s, 0, &fresh)) return writeValue(start, v, len);
    ValueRewrite w;
    w.writeValue = writeValue;
    w.writeEntryStart = [&](uint32_t at) {
        PutBe16(e + 4, at);
        return WriteEntry(ctx, dir, k);
    };
    return RewriteHeadElsewhere(w, start, fresh, v, len, s,
                                [&](uint32_t at, uint8_t* out, uint32_t* n) {
                                    uint32_t r = SelectValueFile(ctx, dir, k);
                                    if (r == UKLR_OK) r = uk_ReadLargeFile(ctx, at, out, n);
                                    return r;
                                });
}

uint32_t DirRead(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d, uint32_t mask,
                 uint8_t* v, uint32_t* pLen) {
    Dir dir;
    uint32_t rc = LoadDir(ctx, type, &dir);
    if (rc != UKLR_OK) return rc;
    const int found = Find(dir, d, Rules::kRead, false);
    if (found < 0) return UKLR_FILE_NO_EXISTS;
    const uint32_t k = static_cast<uint32_t>(found);
    const uint8_t* e = dir.e[k];
    if (mask & kUkMaskAttributes) {
        EntryFlagsTo(d, e);
        d->location[0] = e[10];
        d->location[1] = 0;
    }
    if (mask & kUkMaskLabel) EntryLabelTo(d, e);
    if (mask & kUkMaskObjectId) EntryIdTo(d, e);
    if ((mask & (kUkMaskValue | kUkMaskSecondValue)) == 0) return UKLR_OK;
    // A size the area cannot hold (a damaged entry) is never cut to its low
    // 16 bits: the read fails.
    const uint32_t size = dir.Size(k);
    const uint32_t start = dir.Start(k);
    if (size > kValueArea || start + size > kValueArea) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    if (v == nullptr) {
        *pLen = size;
        return UKLR_OK;
    }
    if (*pLen < size) return UKLR_BUFFER_TOO_SMALL;
    rc = SelectValueFile(ctx, dir, k);
    if (rc != UKLR_OK) return rc;
    uint32_t n = size;
    rc = uk_ReadLargeFile(ctx, start, v, &n);
    if (rc != UKLR_OK) return rc;
    *pLen = size;
    return UKLR_OK;
}

uint32_t DirDelete(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d) {
    Dir dir;
    uint32_t rc = LoadDir(ctx, type, &dir);
    if (rc != UKLR_OK) return rc;
    const int found = Find(dir, d, Rules::kExact, true);
    if (found < 0) return UKLR_FILE_NO_EXISTS;
    const uint32_t slot = static_cast<uint32_t>(found);

    if (type == kFstDir74Files) {
        // The object goes, then its value file is zeroed: the first 1024 bytes
        // as always and the value wherever it lies.
        rc = WritePresence(ctx, slot, 0);
        if (rc != UKLR_OK) return rc;
        rc = SelectValueFile(ctx, dir, slot);
        if (rc == UKLR_OK) rc = EraseValue(ctx, 0, 1024);
        const uint32_t at = dir.Start(slot), n = dir.Size(slot);
        if (rc == UKLR_OK && uint64_t{at} + n <= kValueArea) {
            const uint32_t from = std::max<uint32_t>(at, 1024);
            if (uint64_t{at} + n > from) rc = EraseValue(ctx, from, at + n - from);
        }
        return rc;
    }

    // Values lying after the deleted one move down by its size and the later
    // entries up by one slot, in an order that a pulled-out token survives
    // (store/store_compact.h). Every value that moves must lie inside the area
    // and after the deleted one.
    const uint32_t gone = dir.Size(slot);
    const uint32_t gone_start = dir.Start(slot);
    if (uint64_t{gone_start} + gone > kValueArea) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    for (uint32_t k = 0; k < kSlots && gone != 0; ++k) {
        if (k == slot || !dir.Present(k) || dir.Size(k) == 0 || dir.Start(k) <= gone_start)
            continue;
        if (dir.Start(k) < gone_start + gone || uint64_t{dir.Start(k)} + dir.Size(k) > kValueArea) {
            uktrace::Write("---->UKLR_DATA_FIELD \n");
            return UKLR_DATA_FIELD;
        }
    }
    SlotList l;
    l.slots = kSlots;
    l.area = kValueArea;
    l.present = [&](uint32_t k) { return dir.Present(k); };
    l.start = [&](uint32_t k) { return dir.Start(k); };
    l.size = [&](uint32_t k) { return dir.Size(k); };
    l.setStart = [&](uint32_t k, uint32_t v) { PutBe16(dir.e[k] + 4, v); };
    l.copyEntry = [&](uint32_t to, uint32_t from) {
        std::memcpy(dir.e[to], dir.e[from], kWide);
        dir.e[to][10] = static_cast<uint8_t>(to);
    };
    l.zeroEntry = [&](uint32_t k) { std::memset(dir.e[k], 0, kWide); };
    l.readValue = [&](uint32_t at, uint8_t* buf, uint32_t n) {
        uint32_t r = SelectDirFile(ctx);
        uint32_t got = n;
        if (r == UKLR_OK) r = uk_ReadLargeFile(ctx, at, buf, &got);
        if (r == UKLR_OK && got != n) r = UKLR_DATA_FIELD;
        if (r != UKLR_OK) uktrace::Write("---->uk_Readbinarys......\n");
        return r;
    };
    l.writeValue = [&](uint32_t at, const uint8_t* buf, uint32_t n) {
        uint32_t r = SelectDirFile(ctx);
        if (r == UKLR_OK) r = uk_WriteLargeFile(ctx, at, buf, n);
        if (r != UKLR_OK) uktrace::Write("---->uk_WriteFile......\n");
        return r;
    };
    l.writeEntry = [&](uint32_t k) { return WriteEntry(ctx, dir, k); };
    l.writePresence = [&](uint32_t k, const uint8_t* b, uint32_t n) {
        uint32_t r = SelectDirFile(ctx);
        if (r == UKLR_OK) r = uk_WriteLargeFile(ctx, kDirOffset + k, b, n);
        if (r != UKLR_OK) uktrace::Write("---->uk_WriteFileInfo......\n");
        return r;
    };
    return DeleteAndCompact(l, slot);
}

}  // namespace ukstore
