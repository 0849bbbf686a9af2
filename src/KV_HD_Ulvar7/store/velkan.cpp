// The Velkan vendor layout of 07 00 (layout 6, read-only) and the list of the
// token's own objects kept beside it in record 7 of the index file with
// values in 05 08 (layout 7).
//
// Velkan header: [count n][n entries of 5 bytes: object number, piece count,
// piece index, piece length (2, big-endian)]; the data of entry i lies at
// 301 + 512 i of 07 00.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/store/store.h"
#include "KV_HD_Ulvar7/store/store_compact.h"

using namespace uklr;
using namespace ukstore;

namespace {

constexpr uint32_t kHeaderRead = 1024;
constexpr uint32_t kMaxEntries = 60;
constexpr uint32_t kMaxObjects = 8;
constexpr uint32_t kPieceBase = 301;
constexpr uint32_t kPieceStride = 512;
constexpr uint32_t kFileEnd = 0x10000;

constexpr uint32_t kIndexRecords = 8;
constexpr uint32_t kListSlots = 6;
constexpr uint32_t kListEntry = 38;
constexpr uint32_t kListArea = 3072;
// The most one write command carries: a value no longer than this is
// replaced at once.
constexpr uint32_t kOneCommand = 128;
constexpr uint8_t kValueFile = 0x08;  // 05 08

struct Piece {
    uint8_t object, count, index;
    uint32_t length;
};

struct VelkanHeader {
    std::vector<Piece> pieces;
    // Object numbers in order of first appearance (at most 8).
    std::vector<uint8_t> objects;
    uint32_t Size(uint8_t object) const {
        uint32_t s = 0;
        for (const Piece& p : pieces)
            if (p.object == object) s += p.length;
        return s;
    }
};

uint32_t ReadHeader(UkTokenContext* ctx, uint8_t* raw) {
    uint32_t rc = uk_SelectFid(ctx, kDataType, 0x00);
    if (rc != UKLR_OK) {
        uktrace::Write("---->SelectFile 0700......\n");
        return rc;
    }
    uint32_t n = kHeaderRead;
    rc = uk_ReadLargeFile(ctx, 0, raw, &n);
    if (rc != UKLR_OK) uktrace::Write("---->uk_Readbinary ERR......\n");
    return rc;
}

// Reads and groups the Velkan objects: 0, the token error, or -1 for a
// count above 60.
uint32_t LoadVelkan(UkTokenContext* ctx, VelkanHeader* h) {
    uint8_t raw[kHeaderRead];
    uint32_t rc = ReadHeader(ctx, raw);
    if (rc != UKLR_OK) return rc;
    const uint32_t n = raw[0];
    if (n > kMaxEntries) {
        TraceNumber("---->Velkan File Count too big %ld\n", n);
        return kMinusOne;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = raw + 1 + 5 * i;
        h->pieces.push_back({e[0], e[1], e[2], Be16(e + 3)});
        if (std::find(h->objects.begin(), h->objects.end(), e[0]) != h->objects.end()) continue;
        if (h->objects.size() == kMaxObjects) {
            TraceNumber("Velkan File Number not more than %ld\n", kMaxObjects);
            break;
        }
        h->objects.push_back(e[0]);
    }
    return UKLR_OK;
}

void FillVelkan(const VelkanHeader& h, uint8_t object, UkDataObjDescriptor* d) {
    d->kind = 0;
    d->reserved = 0;
    std::memset(d->label, 0, sizeof d->label);
    std::snprintf(d->label, sizeof d->label, "%u", static_cast<unsigned>(object));
    PutBe32(d->size, h.Size(object));
}

// The object number a label names: its decimal value, or 0 for any label
// that is not all digits.
uint32_t LabelNumber(const char* label) {
    const size_t n = ::strnlen(label, kLabelField);
    if (n == 0 || n > 3) return 0;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (label[i] < '0' || label[i] > '9') return 0;
        v = v * 10 + static_cast<uint32_t>(label[i] - '0');
    }
    return v;
}

bool IsVelkanObject(const VelkanHeader& h, const char* label) {
    const uint32_t number = LabelNumber(label);
    for (const Piece& p : h.pieces)
        if (number != 0 && p.object == number) return true;
    return false;
}

// ---- the record-7 list ----

struct List {
    uint8_t b[kRecordSize] = {};
    bool Present(uint32_t k) const { return b[k] == 1; }
    uint8_t* Entry(uint32_t k) { return b + 10 + k * kListEntry; }
    const uint8_t* Entry(uint32_t k) const { return b + 10 + k * kListEntry; }
    uint32_t Start(uint32_t k) const { return Be16(Entry(k) + 2); }
    uint32_t Size(uint32_t k) const { return Be16(Entry(k) + 4); }
    uint32_t Total() const { return static_cast<uint32_t>(PresentTotal(*this, kListSlots)); }
    std::vector<Extent> Extents(int skip = -1) const {
        return PresentExtents(*this, kListSlots, skip);
    }
    int Find(const char* label) const {
        for (uint32_t k = 0; k < kListSlots; ++k)
            if (Present(k) && LabelsEqual(Entry(k) + 6, label)) return static_cast<int>(k);
        return -1;
    }
};

// The place of record 7 in the index file, which every writer makes with
// eight records of 273 bytes. Under another header the list would be read
// from other bytes (a count of 9 puts it one byte off): the header is
// damaged, and the list is neither read nor, after it, written.
uint32_t Record7Offset(UkTokenContext* ctx, uint32_t* offset) {
    uint8_t head[3];
    uint32_t n = sizeof head;
    uint32_t rc = uk_ReadFile(ctx, 0, head, &n);
    if (rc != UKLR_OK) return rc;
    const uint32_t count = head[0], size = Be16(head + 1);
    if (count != kIndexRecords || size != kRecordSize) {
        uktrace::Write("---->index file header damaged......\n");
        return UKLR_DATA_LENGTH;
    }
    *offset = 3 + count + 7 * size;
    return UKLR_OK;
}

uint32_t LoadList(UkTokenContext* ctx, List* l) {
    uint32_t rc = uk_SelectFid(ctx, kIndexType, kIndexNo);
    uint32_t at = 0;
    if (rc == UKLR_OK) rc = Record7Offset(ctx, &at);
    uint32_t n = kRecordSize;
    if (rc == UKLR_OK) rc = uk_ReadFile(ctx, at, l->b, &n);
    if (rc != UKLR_OK) uktrace::Write("---->initFileInfo error......\n");
    return rc;
}

uint32_t SelectValues(UkTokenContext* ctx) {
    return Select(ctx, kIndexType, kValueFile, "---->SelectFile 0508......\n");
}

// Entry k of the list as in memory: one command.
uint32_t WriteListEntry(UkTokenContext* ctx, const List& l, uint32_t k) {
    uint32_t rc = uk_SelectFid(ctx, kIndexType, kIndexNo);
    if (rc == UKLR_OK) rc = uk_WriteInRecord7(ctx, 10 + k * kListEntry, l.Entry(k), kListEntry);
    return rc;
}

// Overwrites n bytes at `at` of the value file with zeros.
uint32_t EraseValues(UkTokenContext* ctx, uint32_t at, uint32_t n) {
    if (n == 0) return UKLR_OK;
    uint32_t rc = SelectValues(ctx);
    const std::vector<uint8_t> zeros(n, 0);
    if (rc == UKLR_OK) rc = uk_WriteFile(ctx, at, zeros.data(), n);
    return rc;
}

// Loads the list and finds the object in it (*slot); an object that is not
// listed may be one of the Velkan objects (*velkan), else it does not exist.
uint32_t FindOwn(UkTokenContext* ctx, const UkDataObjDescriptor* d, List* l, uint32_t* slot,
                 bool* velkan) {
    *velkan = false;
    uint32_t rc = LoadList(ctx, l);
    if (rc != UKLR_OK) return rc;
    const int found = l->Find(d->label);
    if (found >= 0) {
        *slot = static_cast<uint32_t>(found);
        return UKLR_OK;
    }
    VelkanHeader h;
    rc = LoadVelkan(ctx, &h);
    if (rc != UKLR_OK) return rc;
    if (!IsVelkanObject(h, d->label)) return UKLR_FILE_NO_EXISTS;
    *velkan = true;
    return UKLR_OK;
}

}  // namespace

uint32_t uk_Velkan_CheckFormat(UkTokenContext* ctx, bool* yes) {
    *yes = false;
    uint8_t raw[kHeaderRead];
    uint32_t rc = ReadHeader(ctx, raw);
    if (rc != UKLR_OK) return rc;
    uint8_t marker = 0;
    uint32_t one = 1;
    rc = uk_ReadLargeFile(ctx, kDirOffset, &marker, &one);
    if (rc != UKLR_OK) {
        uktrace::Write("---->uk_Readbinary ERR......\n");
        return rc;
    }
    const uint32_t n = raw[0];
    if (n == 0 || n > kMaxEntries) return UKLR_OK;
    bool accounted[kMaxEntries] = {};
    auto at = [&](uint32_t i) { return raw + 1 + 5 * i; };
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* e = at(i);
        if (e[0] == 0 || e[0] > kMaxEntries || e[1] == 0 || e[1] > kMaxEntries) return UKLR_OK;
        if (e[2] != 0) continue;  // accounted for by its object's scan
        uint32_t expected = 0;
        for (uint32_t j = i; j < n && expected < e[1]; ++j) {
            const uint8_t* f = at(j);
            if (f[0] != e[0]) continue;
            if (f[1] != e[1] || f[2] != expected) return UKLR_OK;
            accounted[j] = true;
            ++expected;
        }
        if (expected < e[1]) break;  // fewer pieces than announced: the walk stops
    }
    for (uint32_t i = 0; i < n; ++i)
        if (!accounted[i]) return UKLR_OK;
    *yes = marker != 1 && marker != 2;
    return UKLR_OK;
}

uint32_t uk_Velkan_EnumDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount) {
    VelkanHeader h;
    uint32_t rc = LoadVelkan(ctx, &h);
    if (rc != UKLR_OK) return rc;
    const uint32_t count = static_cast<uint32_t>(h.objects.size());
    if (d != nullptr) {
        if (*pCount < count) return UKLR_BUFFER_TOO_SMALL;
        for (uint32_t i = 0; i < count; ++i) FillVelkan(h, h.objects[i], d + i);
    }
    *pCount = count;
    return UKLR_OK;
}

uint32_t uk_Velkan_ReadDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                               uint8_t* v, uint32_t* pLen) {
    VelkanHeader h;
    uint32_t rc = LoadVelkan(ctx, &h);
    if (rc != UKLR_OK) return rc;
    const uint32_t number = LabelNumber(d->label);
    uint32_t sum = 0;
    bool any = false;
    for (const Piece& p : h.pieces) {
        if (p.object != number || number == 0) continue;
        sum += p.length;
        any = true;
    }
    if (!any) {
        uktrace::Write("文件不存在\n");
        return UKLR_FILE_NO_EXISTS;
    }
    if ((mask & (kUkMaskValue | kUkMaskSecondValue)) == 0) return UKLR_OK;
    if (v == nullptr) {
        *pLen = sum;
        return UKLR_OK;
    }
    if (*pLen < sum) return UKLR_BUFFER_TOO_SMALL;
    uint32_t done = 0;
    for (uint32_t i = 0; i < h.pieces.size(); ++i) {
        const Piece& p = h.pieces[i];
        if (p.object != number) continue;
        const uint32_t at = kPieceBase + kPieceStride * i;
        if (at + p.length > kFileEnd) {
            uktrace::Write("读取数据文件不符合预期\n");
            return kMinusOne;
        }
        uint32_t n = p.length;
        rc = uk_ReadLargeFile(ctx, at, v + done, &n);
        if (rc != UKLR_OK) {
            uktrace::Write("读取数据文件失败\n");
            return rc;
        }
        if (n != p.length) {
            uktrace::Write("读取数据文件不符合预期\n");
            return kMinusOne;
        }
        done += n;
    }
    if (done != sum) {
        uktrace::Write("读取数据文件不符合实际文件长度\n");
        return kMinusOne;
    }
    *pLen = sum;
    return UKLR_OK;
}

uint32_t uk_Velkan_TransferToCoe(UkTokenContext* ctx) {
    // Under the token's mutex the flag is read again: when another process
    // made the change meanwhile, its object list is kept.
    uint32_t rc = uk_SelectFid(ctx, kIndexType, kIndexNo);
    if (rc != UKLR_OK) return rc;
    uint8_t flag = 0;
    uint32_t n = 1;
    rc = uk_ReadFile(ctx, kLayoutFlagOffset, &flag, &n);
    if (rc != UKLR_OK) return rc;
    if (flag == 2) return UKLR_OK;
    // The list is cleared before the flag announces it.
    const uint8_t zeros[kRecordSize] = {};
    rc = uk_WriteInRecord7(ctx, 0, zeros, kRecordSize);
    if (rc != UKLR_OK) return rc;
    const uint8_t two = 2;
    return uk_WriteFile(ctx, kLayoutFlagOffset, &two, 1);
}

uint32_t uk_VKCOE_EnumDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount) {
    List l;
    uint32_t rc = LoadList(ctx, &l);
    if (rc != UKLR_OK) return rc;
    VelkanHeader h;
    rc = LoadVelkan(ctx, &h);
    if (rc != UKLR_OK) return rc;
    uint32_t own = 0;
    for (uint32_t k = 0; k < kListSlots; ++k) own += l.Present(k) ? 1 : 0;
    const uint32_t count = own + static_cast<uint32_t>(h.objects.size());
    if (count > kMaxObjects) {
        TraceNumber("---->enum files number too more %ld\n", count);
        return kMinusOne;
    }
    if (d != nullptr) {
        if (*pCount < count) return UKLR_BUFFER_TOO_SMALL;
        UkDataObjDescriptor* out = d;
        for (uint32_t k = 0; k < kListSlots; ++k) {
            if (!l.Present(k)) continue;
            const uint8_t* e = l.Entry(k);
            out->kind = 4;
            out->reserved = 0;
            out->isPrivate = 1;
            out->isModifyable = 1;
            out->location[0] = out->location[1] = 0;
            out->size[0] = out->size[1] = 0;
            std::memcpy(out->size + 2, e + 4, 2);
            std::memset(out->label, 0, sizeof out->label);
            std::memcpy(out->label, e + 6, kLabelField);
            // The list keeps no object id: the enumerated one is empty (its
            // length byte 0), never the label's bytes read as a length and id.
            std::memset(out->objId, 0, sizeof out->objId);
            ++out;
        }
        for (uint8_t object : h.objects) FillVelkan(h, object, out++);
    }
    *pCount = count;
    return UKLR_OK;
}

uint32_t uk_VKCOE_CreateDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d) {
    if (::strnlen(d->label, sizeof d->label) > kLabelField) {
        uktrace::Write("---->UKLR_LABLE_BUFFER_TOO_BIG......\n");
        return UKLR_DATA_LENGTH;
    }
    List l;
    uint32_t rc = LoadList(ctx, &l);
    if (rc != UKLR_OK) return rc;
    // This layout names objects by label alone, the Velkan objects by number.
    VelkanHeader h;
    rc = LoadVelkan(ctx, &h);
    if (rc != UKLR_OK) return rc;
    if (l.Find(d->label) >= 0 || IsVelkanObject(h, d->label)) return NameTaken();
    int slot = -1;
    for (uint32_t k = 0; k < kListSlots && slot < 0; ++k)
        if (l.b[k] == 0) slot = static_cast<int>(k);
    if (slot < 0) {
        uktrace::Write("---->flag == -1......\n");
        return UKLR_OBJECT_FULL;
    }
    const uint32_t total = l.Total();
    const uint32_t size = DescSize(d);
    uint32_t start = 0;
    if (size > kListArea || total + size > kListArea ||
        !PlaceValue(l.Extents(), kListArea, size, total, &start)) {
        uktrace::Write("---->Memory is full......\n");
        return UKLR_OBJECT_FULL;
    }
    uint8_t* e = l.Entry(static_cast<uint32_t>(slot));
    std::memset(e, 0, kListEntry);
    e[0] = 4;
    PutBe16(e + 2, start);
    PutBe16(e + 4, size);
    std::memcpy(e + 6, d->label, ::strnlen(d->label, kLabelField));
    // The room zeroed, the entry, then the presence byte: each one command
    // or more, the object counting only from the last.
    rc = EraseValues(ctx, start, size);
    if (rc == UKLR_OK) rc = WriteListEntry(ctx, l, static_cast<uint32_t>(slot));
    if (rc != UKLR_OK) return rc;
    const uint8_t one = 1;
    rc = uk_SelectFid(ctx, kIndexType, kIndexNo);
    if (rc == UKLR_OK) rc = uk_WriteInRecord7(ctx, static_cast<uint32_t>(slot), &one, 1);
    return rc;
}

uint32_t uk_VKCOE_WriteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                               const uint8_t* v, uint32_t len) {
    List l;
    uint32_t k = 0;
    bool velkan = false;
    uint32_t rc = FindOwn(ctx, d, &l, &k, &velkan);
    if (rc != UKLR_OK) return rc;
    if (velkan) {
        uktrace::Write("---->not support write velkan file......\n");
        return kMinusOne;
    }
    uint8_t* e = l.Entry(k);
    if (mask & kUkMaskLabel) {
        const UkDataObjDescriptor* src = RenameSource(d, mask, v, len);
        if (::strnlen(src->label, sizeof src->label) > kLabelField) return UKLR_DATA_LENGTH;
        VelkanHeader h;
        rc = LoadVelkan(ctx, &h);
        if (rc != UKLR_OK) return rc;
        if (IsVelkanObject(h, src->label)) return NameTaken();
        for (uint32_t j = 0; j < kListSlots; ++j)
            if (j != k && l.Present(j) && LabelsEqual(l.Entry(j) + 6, src->label))
                return NameTaken();
        std::memset(e + 6, 0, kLabelField);
        std::memcpy(e + 6, src->label, ::strnlen(src->label, kLabelField));
        rc = WriteListEntry(ctx, l, k);  // one command
        if (rc != UKLR_OK) return rc;
    }
    if ((mask & kUkMaskValue) == 0 || v == nullptr) return UKLR_OK;
    const uint32_t s = l.Size(k);
    if (s != 0 && s < len) return UKLR_FILE_EXISTS;
    auto writeValue = [&](uint32_t at, const uint8_t* buf, uint32_t n) {
        uint32_t r = SelectValues(ctx);
        if (r == UKLR_OK) r = uk_WriteFile(ctx, at, buf, n);
        return r;
    };
    auto writeEntry = [&]() { return WriteListEntry(ctx, l, k); };
    if (s == 0) {
        // An object created empty takes its value at the end of the others (or
        // in the lowest gap when something lies there): the value first, then
        // the entry that names it.
        uint32_t start = 0;
        if (!PlaceValue(l.Extents(static_cast<int>(k)), kListArea, len, l.Total(), &start))
            return 0x80006A84u;
        rc = writeValue(start, v, len);
        if (rc != UKLR_OK) return rc;
        PutBe16(e + 2, start);
        PutBe16(e + 4, len);
        return writeEntry();
    }
    const uint32_t start = l.Start(k);
    if (uint64_t{start} + len > kListArea) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    // A value that one command carries is replaced at once; a longer one is
    // written whole into free room and the entry switched to it
    // (store/store_compact.h); without free room of the object's size it is
    // written in place, as the format always did (a cut then leaves the new
    // bytes written so far in front of the old ones), never refused.
    if (len <= kOneCommand) return writeValue(start, v, len);
    if (uint64_t{start} + s > kListArea) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    uint32_t fresh = 0;
    if (!PlaceValue(l.Extents(), kListArea, s, 0, &fresh)) return writeValue(start, v, len);
    ValueRewrite w;
    w.writeValue = writeValue;
    w.writeEntryStart = [&](uint32_t at) {
        PutBe16(e + 2, at);
        return writeEntry();
    };
    return RewriteHeadElsewhere(w, start, fresh, v, len, s,
                                [&](uint32_t at, uint8_t* out, uint32_t* n) {
                                    uint32_t r = SelectValues(ctx);
                                    if (r == UKLR_OK) r = uk_ReadFile(ctx, at, out, n);
                                    return r;
                                });
}

uint32_t uk_VKCOE_ReadDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                              uint8_t* v, uint32_t* pLen) {
    List l;
    uint32_t k = 0;
    bool velkan = false;
    uint32_t rc = FindOwn(ctx, d, &l, &k, &velkan);
    if (rc != UKLR_OK) return rc;
    if (velkan) return uk_Velkan_ReadDataObj(ctx, d, mask, v, pLen);
    if ((mask & (kUkMaskValue | kUkMaskSecondValue)) == 0) return UKLR_OK;
    const uint32_t size = l.Size(k), start = l.Start(k);
    if (start + size > kListArea) {
        uktrace::Write("---->UKLR_DATA_FIELD \n");
        return UKLR_DATA_FIELD;
    }
    if (v == nullptr) {
        *pLen = size;
        return UKLR_OK;
    }
    if (*pLen < size) return UKLR_BUFFER_TOO_SMALL;
    rc = SelectValues(ctx);
    if (rc != UKLR_OK) return rc;
    uint32_t n = size;
    rc = uk_ReadFile(ctx, start, v, &n);
    if (rc != UKLR_OK) return rc;
    *pLen = size;
    return UKLR_OK;
}

uint32_t uk_VKCOE_DeleteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d) {
    List l;
    uint32_t slot = 0;
    bool velkan = false;
    uint32_t rc = FindOwn(ctx, d, &l, &slot, &velkan);
    if (rc != UKLR_OK) return rc;
    if (velkan) {
        uktrace::Write("---->not support delete velkan file......\n");
        return kMinusOne;
    }
    const uint32_t gone = l.Size(slot), gone_start = l.Start(slot);
    rc = SelectValues(ctx);
    if (rc != UKLR_OK) return rc;
    // Values after the deleted one move down by its size and the later
    // entries up by one, in an order that a pulled-out token survives
    // (store/store_compact.h); each value that moves must lie inside the area.
    for (uint32_t k = 0; k < kListSlots && gone != 0; ++k) {
        if (k == slot || !l.Present(k) || l.Size(k) == 0 || l.Start(k) <= gone_start) continue;
        if (l.Start(k) < gone_start + gone || l.Start(k) + l.Size(k) > kListArea) {
            uktrace::Write("---->UKLR_DATA_FIELD \n");
            return UKLR_DATA_FIELD;
        }
    }
    SlotList s;
    s.slots = kListSlots;
    s.area = kListArea;
    s.present = [&](uint32_t k) { return l.Present(k); };
    s.start = [&](uint32_t k) { return l.Start(k); };
    s.size = [&](uint32_t k) { return l.Size(k); };
    s.setStart = [&](uint32_t k, uint32_t v) { PutBe16(l.Entry(k) + 2, v); };
    s.copyEntry = [&](uint32_t to, uint32_t from) {
        std::memcpy(l.Entry(to), l.Entry(from), kListEntry);
    };
    s.zeroEntry = [&](uint32_t k) { std::memset(l.Entry(k), 0, kListEntry); };
    s.readValue = [&](uint32_t at, uint8_t* buf, uint32_t n) {
        uint32_t r = SelectValues(ctx);
        uint32_t got = n;
        if (r == UKLR_OK) r = uk_ReadFile(ctx, at, buf, &got);
        if (r == UKLR_OK && got != n) r = UKLR_DATA_FIELD;
        return r;
    };
    s.writeValue = [&](uint32_t at, const uint8_t* buf, uint32_t n) {
        uint32_t r = SelectValues(ctx);
        if (r == UKLR_OK) r = uk_WriteFile(ctx, at, buf, n);
        if (r != UKLR_OK) uktrace::Write("---->uk_WriteFile......\n");
        return r;
    };
    s.writeEntry = [&](uint32_t k) {
        uint32_t r = uk_SelectFid(ctx, kIndexType, kIndexNo);
        if (r == UKLR_OK) r = uk_WriteInRecord7(ctx, 10 + k * kListEntry, l.Entry(k), kListEntry);
        return r;
    };
    s.writePresence = [&](uint32_t k, const uint8_t* b, uint32_t n) {
        uint32_t r = uk_SelectFid(ctx, kIndexType, kIndexNo);
        if (r == UKLR_OK) r = uk_WriteInRecord7(ctx, k, b, n);
        return r;
    };
    return DeleteAndCompact(s, slot);
}
