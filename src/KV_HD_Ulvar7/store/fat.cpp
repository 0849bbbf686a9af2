// The FAT data-object area (layout 5): 496 clusters of 256 bytes over the
// files 07 00..07 03, chained through a file allocation table kept twice
// (FAT1 at 0x7000, FAT2 at 0x7400 of 07 00) and a directory at 0x7800 with
// 8 slot states and 8 entries of 76 bytes.
//
// Order of writes: a value write updates FAT1, then the slot state and
// entry, then FAT2; a delete FAT1, then the slot state, then FAT2; a create
// the entry, then the slot state. FAT2 thus holds the state before an
// unfinished operation, and the next repairing access rolls back to it; only
// a value write cut after its entry already names the new chain (FAT1
// complete, FAT2 not yet) is rolled forward to FAT1, since the entry no
// longer names the old chain.
#include <algorithm>
#include <cstring>
#include <vector>

#include "KV_HD_Ulvar7/store/store.h"

using namespace uklr;
using namespace ukstore;

namespace {

constexpr uint32_t kClusters = 496;
constexpr uint32_t kCluster = 256;
constexpr uint32_t kFatBytes = kClusters * 2;  // 992
constexpr uint32_t kFat1 = 0x7000;
constexpr uint32_t kFat2 = 0x7400;
constexpr uint32_t kEntries = kDirOffset + 10;
constexpr uint32_t kWide = 76;
constexpr uint32_t kSlots = 8;
constexpr uint16_t kFree = 0xF0F0;
constexpr uint16_t kEnd = 0xFFFF;
constexpr uint32_t kNoRoom = 0x80006A84u;
constexpr uint32_t kDamaged = UKLR_HOST_MEMORY;  // "FAT List Err", "FAT Address > 496"

enum State : uint8_t { kStateFree = 0, kStateCreated = 1, kStateValue = 2, kStateDeleted = 3 };

struct Area {
    uint8_t dir[kDirRead];
    uint8_t fat1[kDirRead];
    uint8_t fat2[kDirRead];

    uint8_t* Entry(uint32_t k) { return dir + 10 + k * kWide; }
    const uint8_t* Entry(uint32_t k) const { return dir + 10 + k * kWide; }
    bool Live(uint32_t k) const { return dir[k] == kStateCreated || dir[k] == kStateValue; }
    StoredName Name(uint32_t k) const {
        const uint8_t* e = Entry(k);
        return {e + 12, e + 45, std::min<uint32_t>(e[44], kIdField)};
    }
    bool FatsEqual() const { return std::memcmp(fat1, fat2, kFatBytes) == 0; }
};

uint32_t Get(const uint8_t* fat, uint32_t n) { return Be16(fat + 2 * n); }
void Set(uint8_t* fat, uint32_t n, uint32_t v) { PutBe16(fat + 2 * n, v); }

uint32_t FreeCount(const uint8_t* fat) {
    uint32_t n = 0;
    for (uint32_t c = 0; c < kClusters; ++c) n += Get(fat, c) == kFree ? 1 : 0;
    return n;
}
uint32_t ClustersFor(uint64_t len) {
    return static_cast<uint32_t>((len + kCluster - 1) / kCluster);
}

uint32_t Select0700(UkTokenContext* ctx) {
    uint32_t rc = uk_SelectFid(ctx, kDataType, 0x00);
    if (rc != UKLR_OK) TraceNumber("----->Selecte 0700 Err[%#lx]...", rc);
    return rc;
}

uint32_t WriteAt(UkTokenContext* ctx, uint32_t at, const uint8_t* data, uint32_t n,
                 const char* failFormat) {
    uint32_t rc = uk_WriteLargeFile(ctx, at, data, n);
    if (rc != UKLR_OK) TraceNumber(failFormat, rc);
    return rc;
}

// Follows the chain from `first` in `fat`, calling visit for each cluster.
// 0 at the end mark; kDamaged for a free entry, a link outside the area or a
// chain longer than the area (a loop).
template <class Visit>
uint32_t Walk(const uint8_t* fat, uint32_t first, Visit visit) {
    uint32_t c = first;
    for (uint32_t steps = 0; c != kEnd; ++steps) {
        if (c >= kClusters || steps >= kClusters) return kDamaged;
        const uint32_t next = Get(fat, c);
        if (next == kFree) return kDamaged;
        visit(c);
        c = next;
    }
    return UKLR_OK;
}

// Marks the chain from `first` free: each visited entry becomes free; the
// walk ends after the end mark, at a free entry, outside the area, or after
// as many steps as there are clusters.
void FreeChain(uint8_t* fat, uint32_t first) {
    uint32_t c = first;
    for (uint32_t steps = 0; c < kClusters && steps < kClusters; ++steps) {
        const uint32_t next = Get(fat, c);
        if (next == kFree) break;
        Set(fat, c, kFree);
        if (next == kEnd) break;
        c = next;
    }
}

// The chain check of the repair, on FAT2: 0 keeps the slot's state, -1
// lowers it by one.
int ChainCheck(uint8_t state, const uint8_t* entry, uint8_t* fat2) {
    const uint32_t first = Be16(entry + 4);
    if (state != kStateValue) {
        if (first == kEnd || first >= kClusters) return 0;
        return Get(fat2, first) != kFree ? -1 : 0;
    }
    std::vector<uint32_t> walked;
    uint32_t rc = Walk(fat2, first, [&](uint32_t c) { walked.push_back(c); });
    if (rc == UKLR_OK) return 0;
    // A chain that FAT2 does not hold: its clusters are released and the
    // object falls back to "created, no value".
    for (uint32_t c : walked) Set(fat2, c, kFree);
    return -1;
}

// Whether FAT1 is the complete newer table of an unfinished value write: a
// slot with a value names a chain that FAT1 holds and FAT2 does not, and every
// slot with a value names a chain that FAT1 holds.
bool Fat1IsNewer(const Area& a) {
    bool newer = false;
    for (uint32_t k = 0; k < kSlots; ++k) {
        if (a.dir[k] != kStateValue) continue;
        const uint32_t first = Be16(a.Entry(k) + 4);
        if (Walk(a.fat1, first, [](uint32_t) {}) != UKLR_OK) return false;
        if (Walk(a.fat2, first, [](uint32_t) {}) != UKLR_OK) newer = true;
    }
    return newer;
}

}  // namespace

// Reads (and, for 0x53, formats) the control areas; with repair, rolls an
// unfinished operation back to FAT2 and releases deleted slots.
uint32_t InitFATList(UkTokenContext* ctx, bool repair, Area* a) {
    uktrace::Debug("InitFATList Start...\n");
    uint32_t rc = Select0700(ctx);
    if (rc != UKLR_OK) return rc;
    struct Part {
        uint32_t at;
        uint8_t* img;
        uint8_t fill;
    } parts[] = {{kDirOffset, a->dir, 0x00}, {kFat1, a->fat1, 0xF0}, {kFat2, a->fat2, 0xF0}};
    for (const Part& p : parts) {
        uint32_t n = kDirRead;
        rc = uk_ReadLargeFile(ctx, p.at, p.img, &n);
        if (rc != UKLR_OK) return rc;
        if (p.img[0] == kUnformatted) {
            std::memset(p.img, p.fill, kDirRead);
            rc = uk_WriteLargeFile(ctx, p.at, p.img, kDirRead);
            if (rc != UKLR_OK) return rc;
        }
    }
    if (repair) {
        if (!a->FatsEqual() && Fat1IsNewer(*a)) {
            rc = WriteAt(ctx, kFat2, a->fat1, kDirRead, "----->Modify DBR Err[%#lx]...");
            if (rc != UKLR_OK) return rc;
            std::memcpy(a->fat2, a->fat1, kDirRead);
            for (uint32_t k = 0; k < kSlots; ++k)
                if (a->dir[k] == kStateDeleted) a->dir[k] = kStateFree;
        } else if (!a->FatsEqual()) {
            for (uint32_t k = 0; k < kSlots; ++k) {
                if (a->dir[k] == kStateFree || a->dir[k] == kStateCreated) continue;
                if (a->dir[k] > kStateDeleted) continue;  // not a state of this layout
                if (ChainCheck(a->dir[k], a->Entry(k), a->fat2) == -1) --a->dir[k];
                std::memcpy(a->fat1, a->fat2, kDirRead);
            }
            rc = WriteAt(ctx, kFat1, a->fat1, kDirRead, "----->Modify DBR Err[%#lx]...");
            if (rc == UKLR_OK)
                rc = WriteAt(ctx, kFat2, a->fat1, kDirRead, "----->Modify DBR Err[%#lx]...");
            if (rc != UKLR_OK) return rc;
            std::memcpy(a->fat2, a->fat1, kDirRead);
        } else {
            for (uint32_t k = 0; k < kSlots; ++k)
                if (a->dir[k] == kStateDeleted) a->dir[k] = kStateFree;
        }
        rc = WriteAt(ctx, kDirOffset, a->dir, kSlots, "----->Modify DBR Err[%#lx]...");
        if (rc != UKLR_OK) return rc;
    }
    uktrace::Debug("InitFATList End...\n");
    return UKLR_OK;
}

// Selects the cluster's file and gives the offset of the cluster in it.
uint32_t SelectCluster(UkTokenContext* ctx, uint32_t cluster, uint32_t* offset) {
    if (cluster >= kClusters) {
        uktrace::Write("FAT Address > 496");
        return kDamaged;
    }
    static const uint32_t firsts[4] = {0, 112, 240, 368};
    uint32_t f = 3;
    while (cluster < firsts[f]) --f;
    *offset = (cluster - firsts[f]) * kCluster;
    return uk_SelectFid(ctx, kDataType, static_cast<uint8_t>(f));
}

uint32_t FAT_WriteBin(UkTokenContext* ctx, uint32_t cluster, const uint8_t* data, uint32_t len) {
    uint32_t at = 0;
    uint32_t rc = SelectCluster(ctx, cluster, &at);
    if (rc != UKLR_OK) return rc;
    return uk_WriteLargeFile(ctx, at, data, std::min(len, kCluster));
}

uint32_t FAT_ReadBin(UkTokenContext* ctx, uint32_t cluster, uint8_t* buf, uint32_t* pLen) {
    uint32_t at = 0;
    uint32_t rc = SelectCluster(ctx, cluster, &at);
    if (rc != UKLR_OK) return rc;
    *pLen = std::min(*pLen, kCluster);
    return uk_ReadLargeFile(ctx, at, buf, pLen);
}

// Stores data in free clusters of the FAT image, lowest first, and chains
// them from the link field (the entry's first-cluster field).
uint32_t FAT_WriteFATFile(UkTokenContext* ctx, uint8_t* fat, uint8_t* link, const uint8_t* data,
                          uint32_t len) {
    if (FreeCount(fat) < ClustersFor(len)) {
        uktrace::Debug("Not enough memory...\n");
        return kNoRoom;
    }
    PutBe16(link, kEnd);
    uint32_t done = 0;
    int prev = -1;
    for (uint32_t c = 0; c < kClusters && done < len; ++c) {
        if (Get(fat, c) != kFree) continue;
        const uint32_t n = std::min(len - done, kCluster);
        uint32_t rc = FAT_WriteBin(ctx, c, data + done, n);
        if (rc != UKLR_OK) return rc;
        if (prev < 0)
            PutBe16(link, c);
        else
            Set(fat, static_cast<uint32_t>(prev), c);
        Set(fat, c, kEnd);
        prev = static_cast<int>(c);
        done += n;
    }
    return UKLR_OK;
}

// Reads at most *pLen bytes of the chain from `first` into buf; *pLen gets
// the number read.
uint32_t FAT_ReadFATFile(UkTokenContext* ctx, uint32_t first, const uint8_t* fat, uint8_t* buf,
                         uint32_t* pLen) {
    const uint32_t want = *pLen;
    uint32_t done = 0;
    uint32_t io = UKLR_OK;
    uint32_t rc = Walk(fat, first, [&](uint32_t c) {
        if (io != UKLR_OK || done >= want) return;
        uint32_t n = std::min(want - done, kCluster);
        io = FAT_ReadBin(ctx, c, buf + done, &n);
        if (io == UKLR_OK) done += n;
    });
    if (io != UKLR_OK) return io;
    if (rc != UKLR_OK) {
        uktrace::Write("FAT List Err...");
        return rc;
    }
    *pLen = done;
    return UKLR_OK;
}

namespace {

// The clusters of the chain from `first`, as far as it can be followed.
std::vector<uint32_t> ChainOf(const uint8_t* fat, uint32_t first) {
    std::vector<uint32_t> chain;
    Walk(fat, first, [&](uint32_t c) { chain.push_back(c); });
    return chain;
}

// Zeroes the clusters of `clusters` that are free in `fat`.
uint32_t EraseClusters(UkTokenContext* ctx, const std::vector<uint32_t>& clusters,
                       const uint8_t* fat) {
    const uint8_t zeros[kCluster] = {};
    for (uint32_t c : clusters) {
        if (c >= kClusters || Get(fat, c) != kFree) continue;
        uint32_t rc = FAT_WriteBin(ctx, c, zeros, kCluster);
        if (rc != UKLR_OK) return rc;
    }
    return UKLR_OK;
}

int FindLive(const Area& a, const UkDataObjDescriptor* d, Rules rules, bool last) {
    int found = -1;
    for (uint32_t k = 0; k < kSlots; ++k) {
        if (!a.Live(k) || !Matches(a.Name(k), d, rules)) continue;
        found = static_cast<int>(k);
        if (!last) break;
    }
    return found;
}

void SetNames(uint8_t* e, const UkDataObjDescriptor* src, uint32_t mask) {
    if (mask & kUkMaskLabel) {
        std::memset(e + 12, 0, kLabelField);
        std::memcpy(e + 12, src->label, ::strnlen(src->label, kLabelField));
    }
    if (mask & kUkMaskObjectId) {
        std::memset(e + 44, 0, 32);
        const uint32_t n = std::min<uint32_t>(src->objId[0], kIdField);
        e[44] = static_cast<uint8_t>(n);
        std::memcpy(e + 45, src->objId + 1, n);
    }
}

uint32_t CheckNameFields(const UkDataObjDescriptor* d) {
    if (::strnlen(d->label, sizeof d->label) > kLabelField || d->objId[0] > kIdField) {
        uktrace::Write("---->UKLR_LABLE_BUFFER_TOO_BIG......\n");
        return UKLR_DATA_LENGTH;
    }
    return UKLR_OK;
}

// The clusters the live objects other than `skip` are owed: what their size
// takes beyond the chain they hold in `fat`. An object created owns its room
// before its value is written, so a later create never takes it.
uint32_t Owed(const Area& a, const uint8_t* fat, int skip) {
    uint64_t owed = 0;
    for (uint32_t k = 0; k < kSlots; ++k) {
        if (!a.Live(k) || static_cast<int>(k) == skip) continue;
        uint32_t held = 0;
        if (a.dir[k] == kStateValue) Walk(fat, Be16(a.Entry(k) + 4), [&](uint32_t) { ++held; });
        const uint32_t need = ClustersFor(Be32(a.Entry(k) + 6));
        if (need > held) owed += need - held;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(owed, kClusters + 1));
}

// The value length of a slot: 0 for an object that has no value yet.
uint32_t ValueLength(const Area& a, uint32_t k) {
    const uint8_t* e = a.Entry(k);
    if (a.dir[k] != kStateValue || Be16(e + 4) == kEnd) return 0;
    return Be32(e + 6);
}

}  // namespace

uint32_t uk_FAT_EnumDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t* pCount) {
    Area a;
    uint32_t rc = InitFATList(ctx, false, &a);
    if (rc != UKLR_OK) return rc;
    uint32_t count = 0;
    for (uint32_t k = 0; k < kSlots; ++k) count += a.Live(k) ? 1 : 0;
    if (d == nullptr) {
        *pCount = count;
        return UKLR_OK;
    }
    if (*pCount < count) {
        uktrace::Write("Enum Data bufferr too small...");
        *pCount = count;
        return UKLR_BUFFER_TOO_SMALL;
    }
    for (uint32_t k = 0; k < kSlots; ++k) {
        if (!a.Live(k)) continue;
        const uint8_t* e = a.Entry(k);
        EntryFlagsTo(d, e);
        d->reserved = e[1];
        d->location[0] = static_cast<uint8_t>(k);
        d->location[1] = 0;
        std::memcpy(d->size, e + 6, 4);
        EntryLabelTo(d, e);
        EntryIdTo(d, e);
        ++d;
    }
    *pCount = count;
    return UKLR_OK;
}

uint32_t uk_FAT_CreateDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d) {
    uint32_t rc = CheckNameFields(d);
    if (rc != UKLR_OK) return rc;
    Area a;
    rc = InitFATList(ctx, true, &a);
    if (rc != UKLR_OK) {
        uktrace::Write("Get DBR err...");
        return rc;
    }
    for (uint32_t k = 0; k < kSlots; ++k)
        if (a.Live(k) && SameName(a.Name(k), NewName(d))) return NameTaken();
    int slot = -1;
    for (uint32_t k = 0; k < kSlots && slot < 0; ++k)
        if (!a.Live(k)) slot = static_cast<int>(k);
    const uint32_t size = DescSize(d);
    if (slot < 0 || FreeCount(a.fat1) < uint64_t{Owed(a, a.fat1, -1)} + ClustersFor(size)) {
        uktrace::Write("File is full...");
        return UKLR_OBJECT_FULL;
    }
    uint8_t* e = a.Entry(static_cast<uint32_t>(slot));
    std::memset(e, 0, kWide);
    e[0] = 3;
    e[2] = d->isPrivate;
    e[3] = d->isModifyable;
    PutBe16(e + 4, kEnd);
    PutBe32(e + 6, size);
    e[10] = static_cast<uint8_t>(slot);
    SetNames(e, d, kUkMaskLabel | kUkMaskObjectId);
    rc = Select0700(ctx);
    if (rc != UKLR_OK) return rc;
    // The entry first, then the state that makes it count: a token pulled out
    // in between shows no half-made object.
    rc = WriteAt(ctx, kEntries + slot * kWide, e, kWide, "write DBR err[%#lx]...");
    if (rc != UKLR_OK) return rc;
    const uint8_t state = kStateCreated;
    return WriteAt(ctx, kDirOffset + slot, &state, 1, "write DBR err[%#lx]...");
}

uint32_t uk_FAT_WriteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask,
                             const uint8_t* v, uint32_t len) {
    Area a;
    uint32_t rc = InitFATList(ctx, true, &a);
    if (rc != UKLR_OK) return rc;
    const int found = FindLive(a, d, Rules::kExact, true);
    if (found < 0) {
        uktrace::Write("UKLR_FILE_NO_EXISTS...");
        return UKLR_FILE_NO_EXISTS;
    }
    const uint32_t k = static_cast<uint32_t>(found);
    uint8_t* e = a.Entry(k);
    const uint32_t stored = Be32(e + 6);
    const bool value = (mask & kUkMaskValue) != 0;
    if (value) {
        if (stored != 0 && stored < len) return UKLR_FILE_EXISTS;
        // The old chain is released by the rewrite, so it counts as room; what
        // the other objects are owed does not.
        uint64_t room = FreeCount(a.fat2);
        if (a.dir[k] == kStateValue) Walk(a.fat2, Be16(e + 4), [&](uint32_t) { ++room; });
        const uint32_t owed = Owed(a, a.fat2, found);
        room = room > owed ? room - owed : 0;
        if (v != nullptr && room < ClustersFor(len)) {
            uktrace::Write("File is full...");
            return kNoRoom;
        }
    }
    if (mask & kUkMaskAttributes) {
        e[2] = d->isPrivate;
        e[3] = d->isModifyable;
    }
    if (mask & (kUkMaskLabel | kUkMaskObjectId)) {
        const UkDataObjDescriptor* src = RenameSource(d, mask, v, len);
        rc = CheckNameFields(src);
        if (rc != UKLR_OK) return rc;
        SetNames(e, src, mask);
        for (uint32_t j = 0; j < kSlots; ++j)
            if (j != k && a.Live(j) && SameName(a.Name(j), a.Name(k))) return NameTaken();
    }
    bool stored_data = false;
    std::vector<uint32_t> oldChain;
    uint8_t state = a.dir[k];
    if (value && v != nullptr) {
        if (stored == 0) PutBe32(e + 6, len);
        if (!a.FatsEqual()) std::memcpy(a.fat1, a.fat2, kDirRead);
        const uint32_t old_first = a.dir[k] == kStateValue ? Be16(e + 4) : kEnd;
        if (old_first != kEnd) oldChain = ChainOf(a.fat1, old_first);
        uint8_t image[kDirRead];
        std::memcpy(image, a.fat1, kDirRead);
        // The new chain goes into clusters that the old one does not use, so
        // that FAT2 keeps a readable old value until the write is complete;
        // only when that leaves too little room is the old chain freed first
        // (and the new chain may then reuse its clusters: it is not freed again).
        const bool freedFirst = FreeCount(image) < ClustersFor(len) && old_first != kEnd;
        if (freedFirst) FreeChain(image, old_first);
        rc = FAT_WriteFATFile(ctx, image, e + 4, v, len);
        if (rc != UKLR_OK) {
            uktrace::Write("Write FAT File Err...");
            return rc;
        }
        if (old_first != kEnd && !freedFirst) FreeChain(image, old_first);
        std::memcpy(a.fat1, image, kDirRead);
        stored_data = true;
        state = kStateValue;
    } else if (value) {
        PutBe32(e + 6, len);
    }
    rc = Select0700(ctx);
    if (rc != UKLR_OK) return rc;
    if (stored_data) {
        rc = WriteAt(ctx, kFat1, a.fat1, kDirRead, "Write FAT1 Err[%#lx]...");
        if (rc != UKLR_OK) return rc;
    }
    rc = WriteAt(ctx, kDirOffset + k, &state, 1, "Write DBR Err[%#lx]...");
    if (rc == UKLR_OK) rc = WriteAt(ctx, kEntries + k * kWide, e, kWide, "Write DBR Err[%#lx]...");
    if (rc != UKLR_OK) return rc;
    if (stored_data) {
        rc = WriteAt(ctx, kFat2, a.fat1, kDirRead, "Write FAT2 Err[%#lx]...");
        // The old chain's clusters that the new value did not take go.
        if (rc == UKLR_OK) rc = EraseClusters(ctx, oldChain, a.fat1);
        return rc;
    }
    return UKLR_OK;
}

uint32_t uk_FAT_ReadDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d, uint32_t mask, uint8_t* v,
                            uint32_t* pLen) {
    Area a;
    uint32_t rc = InitFATList(ctx, false, &a);
    if (rc != UKLR_OK) return rc;
    const int found = FindLive(a, d, Rules::kRead, false);
    if (found < 0) {
        uktrace::Write("FILE NO EXIST...");
        return UKLR_FILE_NO_EXISTS;
    }
    const uint32_t k = static_cast<uint32_t>(found);
    const uint8_t* e = a.Entry(k);
    const uint32_t size = ValueLength(a, k);
    if (size > kClusters * kCluster) {
        uktrace::Write("FAT List Err...");
        return kDamaged;
    }
    const bool value = (mask & (kUkMaskValue | kUkMaskSecondValue)) != 0;
    if (value && v != nullptr && *pLen < size) {
        uktrace::Write("DataBuffer Too Small...");
        return UKLR_BUFFER_TOO_SMALL;
    }
    if (!a.FatsEqual()) {
        uktrace::Write("szFAT1 != szFAT2");
        // The table the unfinished operation is settled to (see the top).
        const bool forward = Fat1IsNewer(a);
        if (forward)
            std::memcpy(a.fat2, a.fat1, kDirRead);
        else
            std::memcpy(a.fat1, a.fat2, kDirRead);
        rc = Select0700(ctx);
        if (rc == UKLR_OK)
            rc = forward ? WriteAt(ctx, kFat2, a.fat2, kDirRead, "Write FAT2 Err[%#lx]...")
                         : WriteAt(ctx, kFat1, a.fat1, kDirRead, "Write FAT1 Err[%#lx]...");
        if (rc != UKLR_OK) return rc;
    }
    if (mask & kUkMaskAttributes) {
        EntryFlagsTo(d, e);
        d->location[0] = static_cast<uint8_t>(k);
        d->location[1] = 0;
    }
    if (mask & kUkMaskLabel) EntryLabelTo(d, e);
    if (mask & kUkMaskObjectId) {
        std::memset(d->objId, 0, sizeof d->objId);
        std::memcpy(d->objId, e + 45, std::min<uint32_t>(e[44], kIdField));
    }
    if (!value) return UKLR_OK;
    if (v == nullptr) {
        *pLen = size;
        return UKLR_OK;
    }
    if (size != 0) {
        uint32_t n = size;
        rc = FAT_ReadFATFile(ctx, Be16(e + 4), a.fat1, v, &n);
        if (rc != UKLR_OK) {
            uktrace::Write("Read FAT File Err...");
            return rc;
        }
        // A value written shorter than the object's size reads as zeros after it.
        std::memset(v + n, 0, size - n);
    }
    *pLen = size;
    return UKLR_OK;
}

uint32_t uk_FAT_DeleteDataObj(UkTokenContext* ctx, UkDataObjDescriptor* d) {
    Area a;
    uint32_t rc = InitFATList(ctx, true, &a);
    if (rc != UKLR_OK) return rc;
    const int found = FindLive(a, d, Rules::kRead, false);
    if (found < 0) return UKLR_FILE_NO_EXISTS;
    const uint32_t k = static_cast<uint32_t>(found);
    const uint8_t deleted = kStateDeleted;
    rc = Select0700(ctx);
    if (rc != UKLR_OK) return rc;
    if (a.dir[k] == kStateCreated)
        return WriteAt(ctx, kDirOffset + k, &deleted, 1, "Write DBR Err[%#lx]...");
    const std::vector<uint32_t> freed = ChainOf(a.fat1, Be16(a.Entry(k) + 4));
    FreeChain(a.fat1, Be16(a.Entry(k) + 4));
    rc = WriteAt(ctx, kFat1, a.fat1, kDirRead, "Write FAT1 Err[%#lx]...");
    if (rc == UKLR_OK) rc = WriteAt(ctx, kDirOffset + k, &deleted, 1, "Write DBR Err[%#lx]...");
    if (rc == UKLR_OK) rc = WriteAt(ctx, kFat2, a.fat1, kDirRead, "Write FAT2 Err[%#lx]...");
    // The value's clusters are free in both tables now: their bytes go.
    if (rc == UKLR_OK) rc = EraseClusters(ctx, freed, a.fat1);
    return rc;
}
