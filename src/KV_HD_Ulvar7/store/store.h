// Shared pieces of the object store: byte order, the data-object lookup
// rules, and the layout routines that the dispatcher calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KV_HD_Ulvar7/link/internal.h"
#include "KV_HD_Ulvar7/trace.h"

namespace ukstore {

inline constexpr uint8_t kIndexType = 0x05;
inline constexpr uint8_t kIndexNo = 0x09;
inline constexpr uint8_t kDataType = 0x07;
inline constexpr uint32_t kRecordSize = 273;
inline constexpr uint32_t kLayoutFlagOffset = 10;  // presence byte of record 7
inline constexpr uint32_t kDirOffset = 0x7800;
inline constexpr uint32_t kDirRead = 1010;
inline constexpr uint32_t kValueArea = 0x7800;  // 30720 bytes
inline constexpr uint32_t kLabelField = 32;
inline constexpr uint32_t kIdField = 31;
inline constexpr uint32_t kUnformatted = 0x53;
inline constexpr uint32_t kMinusOne = 0xFFFFFFFFu;

inline uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }
inline uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void PutBe16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline uint8_t* Bytes(UkDataObjDescriptor* d) { return reinterpret_cast<uint8_t*>(d); }
inline const uint8_t* Bytes(const UkDataObjDescriptor* d) {
    return reinterpret_cast<const uint8_t*>(d);
}
inline uint32_t DescSize(const UkDataObjDescriptor* d) { return Be32(d->size); }

// The kind and access bytes of a stored entry (kind at 0, private at 2,
// modifiable at 3) into a descriptor.
inline void EntryFlagsTo(UkDataObjDescriptor* d, const uint8_t* e) {
    d->kind = e[0];
    d->isPrivate = e[2];
    d->isModifyable = e[3];
}

// A directory entry's label field (32 bytes at 12) into a descriptor, the
// rest of the descriptor's label zeroed.
inline void EntryLabelTo(UkDataObjDescriptor* d, const uint8_t* e) {
    std::memset(d->label, 0, sizeof d->label);
    std::memcpy(d->label, e + 12, kLabelField);
}

// A directory entry's identifier field (32 bytes at 44, length byte first)
// into a descriptor, the rest zeroed.
inline void EntryIdTo(UkDataObjDescriptor* d, const uint8_t* e) {
    std::memset(d->objId, 0, sizeof d->objId);
    std::memcpy(d->objId, e + 44, 32);
}

// Length of a label field's text (at most `room`).
inline size_t LabelLen(const char* label, size_t room) { return ::strnlen(label, room); }

// The first 32 bytes of two label fields, compared as the lookups do: as
// texts, so that bytes after a terminator do not count.
inline bool LabelsEqual(const uint8_t* stored, const char* wanted) {
    return std::strncmp(reinterpret_cast<const char*>(stored), wanted, kLabelField) == 0;
}

// A stored object as the lookup rules see it.
struct StoredName {
    const uint8_t* label;  // 32 bytes
    const uint8_t* id;     // id bytes
    uint32_t idLen;        // bounded by the caller to its id field
};

// The name a create form gives a new object: its label, and its object id
// with the length byte first.
inline StoredName NewName(const UkDataObjDescriptor* d) {
    return {reinterpret_cast<const uint8_t*>(d->label), d->objId + 1, d->objId[0]};
}

// Two objects of one name: the same label and the same object id, length
// included. The lookups could not tell them apart, so no layout makes a
// second one (create and rename answer UKLR_FILE_EXISTS, trace "FILE EXISTS").
inline bool SameName(const StoredName& a, const StoredName& b) {
    return std::strncmp(reinterpret_cast<const char*>(a.label),
                        reinterpret_cast<const char*>(b.label), kLabelField) == 0 &&
           a.idLen == b.idLen && std::memcmp(a.id, b.id, a.idLen) == 0;
}
inline uint32_t NameTaken() {
    uktrace::Write("FILE EXISTS");
    return uklr::UKLR_FILE_EXISTS;
}

enum class Rules { kRead, kExact };

// Rule 1: labels equal and the stored id equals the descriptor's id bytes
// over the stored length; rule 2: empty descriptor label and the ids match;
// rule 3: descriptor id byte 0 and labels equal. Write and delete take rule 1 only.
inline bool Matches(const StoredName& s, const UkDataObjDescriptor* d, Rules rules) {
    const bool labels = LabelsEqual(s.label, d->label);
    const bool ids = std::memcmp(s.id, d->objId, s.idLen) == 0;
    if (labels && ids) return true;
    if (rules == Rules::kExact) return false;
    if (d->label[0] == '\0' && ids) return true;
    if (d->objId[0] == 0 && labels) return true;
    return false;
}

// The new label and id field of a rename: the 266-byte new-values form in
// the value when the caller sent one, else the descriptor itself.
inline const UkDataObjDescriptor* RenameSource(const UkDataObjDescriptor* d, uint32_t mask,
                                               const uint8_t* value, uint32_t len) {
    if ((mask & (kUkMaskLabel | kUkMaskObjectId)) != 0 &&
        (mask & (kUkMaskValue | kUkMaskSecondValue)) == 0 && value != nullptr &&
        len == sizeof(UkDataObjDescriptor))
        return reinterpret_cast<const UkDataObjDescriptor*>(value);
    return d;
}
inline bool IsRename(uint32_t mask) {
    return (mask & (kUkMaskLabel | kUkMaskObjectId)) != 0 &&
           (mask & (kUkMaskValue | kUkMaskSecondValue)) == 0;
}

// The place a value takes in a value area.
struct Extent {
    uint32_t start, size;
};

// Of a listing of `slots` entries (Present, Start and Size of a slot): the
// values of the present entries other than `skip`, and their total size.
template <class Listing>
std::vector<Extent> PresentExtents(const Listing& l, uint32_t slots, int skip) {
    std::vector<Extent> v;
    for (uint32_t k = 0; k < slots; ++k)
        if (l.Present(k) && static_cast<int>(k) != skip) v.push_back({l.Start(k), l.Size(k)});
    return v;
}
template <class Listing>
uint64_t PresentTotal(const Listing& l, uint32_t slots) {
    uint64_t t = 0;
    for (uint32_t k = 0; k < slots; ++k)
        if (l.Present(k)) t += l.Size(k);
    return t;
}

// Where n bytes go in an area of `area` bytes beside the values in `used`:
// at `want` when that lies inside the area clear of all of them, else at the
// lowest offset that does. Values are placed by where they really lie, never
// by where a caller supposes the free room starts. False: no gap is large
// enough.
inline bool PlaceValue(const std::vector<Extent>& used, uint32_t area, uint32_t n, uint32_t want,
                       uint32_t* at) {
    auto clear = [&](uint64_t s) {
        if (s + n > area) return false;
        for (const Extent& e : used)
            if (n != 0 && e.size != 0 && s < uint64_t{e.start} + e.size && e.start < s + n)
                return false;
        return true;
    };
    std::vector<uint64_t> candidates{want, 0};
    for (const Extent& e : used) candidates.push_back(uint64_t{e.start} + e.size);
    std::sort(candidates.begin() + 1, candidates.end());
    for (uint64_t c : candidates) {
        if (!clear(c)) continue;
        *at = static_cast<uint32_t>(c);
        return true;
    }
    return false;
}

inline void TraceNumber(const char* format, long value) {
    char line[128];
    std::snprintf(line, sizeof line, format, value);
    uktrace::Write(line);
}

// Select by type and index with the trace of a failure.
inline uint32_t Select(UkTokenContext* ctx, uint8_t type, uint8_t index, const char* failLine) {
    uint32_t rc = uk_SelectFid(ctx, type, index);
    if (rc != uklr::UKLR_OK && failLine != nullptr) uktrace::Write(failLine);
    return rc;
}

// ---- container records (store/container.cpp) ----
// The present records 0..3 (settled first).
uint32_t LoadRecords(UkTokenContext* ctx, UkContainerRecord records[4], bool present[4]);

// ---- what cut writes leave (store/leftovers.cpp) ----
// Puts a record rewrite that a cut interrupted after its copy counted in
// place, when its record is still the one it was made from, and erases the
// listed key files no counted pair names. Every access to the records calls
// it first; it costs no command while nothing can be pending (nothing was
// cut since the token was opened and looked at): 0 or the token error.
uint32_t SettleRecords(UkTokenContext* ctx);
// For the exports that read the selected file: when that is the index file
// and the n bytes at `offset` reach into its container records (or its
// header), settles it first and selects it again.
uint32_t SettleSelected(UkTokenContext* ctx, uint32_t offset, uint32_t n);
// Writes the bytes in which `wanted` differs from `stored` (record r as the
// token holds it): in one command when they lie within 128 bytes, else
// through the record copy, so that a cut leaves one or the other.
uint32_t WriteRecordChange(UkTokenContext* ctx, uint32_t r, const UkContainerRecord& stored,
                           const UkContainerRecord& wanted);

// Key files to erase, a bit per key index (RSA 02/03 xx, SM2 11/12 xx).
struct KeyList {
    uint8_t rsa = 0;
    uint8_t sm2 = 0;
    bool Empty() const { return rsa == 0 && sm2 == 0; }
    void Add(uint32_t algId, uint8_t index) {
        if (index >= 8) return;
        (algId == kUkAlgSm2 ? sm2 : rsa) |= static_cast<uint8_t>(1u << index);
    }
};
// The key files a record names: a counted pair's of its algorithm, an
// uncounted pair's of both (a cut import may have left a key there).
KeyList PairsOf(const UkContainerRecord& record);
// Puts the files on the list kept on the token (with those it already
// names) before key material goes where a cut could leave it unnamed.
uint32_t StartKeyList(UkTokenContext* ctx, KeyList list);
// Erases the listed files that no counted pair of a present record (recs as
// the token holds them now) names, then clears the list. A token that
// refuses for want of the user's PIN keeps them, and the list, until the
// next login (traced "keys kept").
uint32_t FinishKeyList(UkTokenContext* ctx, KeyList list, const UkContainerRecord recs[4],
                       const bool present[4]);

// ---- layouts ----
// Record 7 (layout 1).
uint32_t Rec7Enum(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount);
uint32_t Rec7Create(UkTokenContext* ctx, UkDataObjDescriptor* d);
uint32_t Rec7Delete(UkTokenContext* ctx, UkDataObjDescriptor* d);
uint32_t Rec7Read(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask, uint8_t* v,
                  uint32_t* pLen);
uint32_t Rec7Write(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask, const uint8_t* v,
                   uint32_t len);
// Directory layouts 2, 3 and 4 (the type says which).
uint32_t DirEnum(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d, uint32_t* pCount);
uint32_t DirCreate(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d);
uint32_t DirDelete(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d);
uint32_t DirRead(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d, uint32_t mask,
                 uint8_t* v, uint32_t* pLen);
uint32_t DirWrite(UkTokenContext* ctx, int32_t type, UkDataObjDescriptor* d, uint32_t mask,
                  const uint8_t* v, uint32_t len);

}  // namespace ukstore

// FAT area (layout 5).
uint32_t uk_FAT_EnumDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount);
uint32_t uk_FAT_CreateDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d);
uint32_t uk_FAT_DeleteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d);
uint32_t uk_FAT_ReadDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask, uint8_t* v,
                            uint32_t* pLen);
uint32_t uk_FAT_WriteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                             const uint8_t* v, uint32_t len);

// Velkan layouts (6 read-only, 7 with the record-7 list).
uint32_t uk_Velkan_EnumDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount);
uint32_t uk_Velkan_ReadDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                               uint8_t* v, uint32_t* pLen);
uint32_t uk_VKCOE_EnumDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount);
uint32_t uk_VKCOE_CreateDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d);
uint32_t uk_VKCOE_DeleteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d);
uint32_t uk_VKCOE_ReadDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                              uint8_t* v, uint32_t* pLen);
uint32_t uk_VKCOE_WriteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                               const uint8_t* v, uint32_t len);
// Moves a Velkan token to layout 7: 0 or the token error.
uint32_t uk_Velkan_TransferToCoe(UkTokenContext* ctx);
