// The application block without a token: names, the shared-area test and
// the reconciliation with the token's containers and data objects.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "access/multapp_layout.h"

namespace skf {
namespace {

// Builds a block as an issued multi-application token holds it: the fixed header, then counts of 4
// applications, 8 container slots and 8 file slots, with every slot empty.
MultAppBlock Issued() {
    MultAppBlock b;
    std::memcpy(b.data(), kBlockHeader, sizeof kBlockHeader);
    b.bytes[kAppCountAt] = 4;
    b.bytes[kConCountAt] = 8;
    b.bytes[kFileCountAt] = 8;
    return b;
}

// Marks slot k present and writes its name; both steps are needed for an application to be seen by
// the reconciler and by the name checks.
void AddApp(MultAppBlock& b, std::size_t k, const std::string& name) {
    b.setPresent(k, true);
    StoreName(b.appName(k), name.data(), name.size());
}

// Reconciler double that records each slot it is asked to fill with the default application and
// writes that application there, so ReconcileBlock can hand it ownership. A non-zero failWith is
// returned instead, and then the block is left untouched.
struct Recorder : Reconciler {
    std::vector<std::size_t> made;
    uint32_t failWith = 0;
    uint32_t makeDefault(MultAppBlock& block, std::size_t k) override {
        if (failWith != 0) return failWith;
        made.push_back(k);
        AddApp(block, k, "REVA-Zuzivezudiz");
        return 0;
    }
    void note(int, const char*, ...) override {}
};

// A 32-byte name fills the field and reports length 32. Equality needs the same length and the
// same bytes, so a shorter prefix, a longer name or a different letter case are all unequal.
TEST(MultAppLayout, NamesAreComparedByLengthAndBytes) {
    uint8_t field[kNameSize];
    const std::string full(32, 'q');
    StoreName(field, full.data(), full.size());
    EXPECT_EQ(StoredNameLength(field), 32u);
    EXPECT_TRUE(StoredNameEquals(field, full.data(), 32));
    EXPECT_FALSE(StoredNameEquals(field, full.data(), 31));
    StoreName(field, "App1", 4);
    EXPECT_TRUE(StoredNameEquals(field, "App1", 4));
    EXPECT_FALSE(StoredNameEquals(field, "app1", 4));
    EXPECT_FALSE(StoredNameEquals(field, "App12", 5));
}

// Per these cases the shared area is bytes 0x0B00 to 0x0B0F. 0x0AF0+16 ends at 0x0AFF and misses
// it, 0x0AF0+17 reaches 0x0B00, 0x0B10 lies past it, and a zero count reaches nothing.
TEST(MultAppLayout, SharedAreaOverlapIsExact) {
    struct Case {
        uint32_t offset, count;
        bool reaches;
    } cases[] = {
        {0x0980, 576, true}, {0x0AEB, 71, true},  {0x0AF0, 16, false}, {0x0AF0, 17, true},
        {0x0B0F, 1, true},   {0x0B10, 1, false},  {0x0B10, 16, false}, {0x0B00, 0, false},
        {0x0AFF, 1, false},  {0x08D0, 32, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ReachesSharedArea(c.offset, c.count), c.reaches)
            << std::hex << c.offset << "+" << c.count;
    // The pieces that this layer writes alone lie outside the area.
    EXPECT_FALSE(ReachesSharedArea(RecordFileOffset(1), 1));
    EXPECT_FALSE(ReachesSharedArea(RecordFileOffset(1) + kRecUser + kPinLeft, 1));
    // A whole record at slot 1 does reach the area, even though its single fields checked above do
    // not.
    EXPECT_TRUE(ReachesSharedArea(RecordFileOffset(1), kRecordSize));
    EXPECT_EQ(RecordFileOffset(0), 0x0AA4u);
    EXPECT_EQ(FileNameFileOffset(1), 0x09C4u);
}

TEST(MultAppLayout, ReconcileOwnsNewObjectsAndForgetsGoneOnes) {
    struct Case {
        const char* what;
        std::vector<std::string> apps;  // by slot, "" = free
        std::size_t expectOwner;        // owner slot of the new container and file
        std::vector<std::size_t> made;  // default applications made
    } cases[] = {
        {"no application", {"", "", "", ""}, 0, {0}},
        {"default present", {"Other", "", "REVA-Zuzivezudiz", ""}, 2, {}},
        // The default goes to the lowest free slot, never over a present one.
        {"gap before the present one", {"", "Other", "", ""}, 0, {0}},
        {"slot 0 taken", {"Other", "Another", "", ""}, 2, {2}},
        {"full", {"A", "B", "C", "D"}, 0, {}},
    };
    // Each case starts from an issued block where container 3 and file slot 0 belong to
    // application 1, while the token reports only container 1 and a file "File-A". Reconcile must
    // clear the stale owners and give both new objects an owner.
    for (const auto& c : cases) {
        MultAppBlock b = Issued();
        for (std::size_t k = 0; k < c.apps.size(); ++k)
            if (!c.apps[k].empty()) AddApp(b, k, c.apps[k]);
        // Container 3 is not among the token's containers, so its owner byte must read 0
        // afterwards.
        b.conOwner(3) = OwnerByte(1);  // its container has gone
        StoreName(b.fileName(0), "gone", 4);
        b.fileOwner(0) = OwnerByte(1);
        Recorder r;
        bool changed = false;
        // In "slot 0 taken", slots 0 and 1 hold other names, so the default is made in slot 2, and
        // slot 2 then owns container 1 and File-A. In "full" no slot is free, nothing is made and
        // slot 0 is the owner.
        ASSERT_EQ(ReconcileBlock(b, {1}, {"File-A"}, r, &changed), 0u) << c.what;
        EXPECT_TRUE(changed) << c.what;
        EXPECT_EQ(r.made, c.made) << c.what;
        EXPECT_EQ(b.conOwner(3), 0) << c.what;
        EXPECT_EQ(b.conOwner(1), OwnerByte(c.expectOwner)) << c.what;
        // The gone file's slot was freed and then taken by the new one.
        EXPECT_TRUE(StoredNameEquals(b.fileName(0), "File-A", 6)) << c.what;
        EXPECT_EQ(b.fileOwner(0), OwnerByte(c.expectOwner)) << c.what;
        // Present applications keep their names, so making the default overwrote none of them.
        for (std::size_t k = 0; k < c.apps.size(); ++k) {
            if (c.apps[k].empty()) continue;
            EXPECT_TRUE(StoredNameEquals(b.appName(k), c.apps[k].data(), c.apps[k].size()))
                << c.what;
        }
    }
}

// A block that already matches the token: container 2 and one file, both owned by application 0.
TEST(MultAppLayout, ReconcileLeavesAReconciledBlockAlone) {
    MultAppBlock b = Issued();
    AddApp(b, 0, "Mine");
    b.conOwner(2) = OwnerByte(0);
    // The stored name is the label cut to 32 bytes. The token reports the full label, and the two
    // still count as the same file.
    StoreName(b.fileName(5), "Long-label-cut-to-thirty-two-bytes", 32);
    b.fileOwner(5) = OwnerByte(0);
    const MultAppBlock before = b;
    Recorder r;
    // Starts true so the test can see ReconcileBlock reset it to false when nothing changes.
    bool changed = true;
    ASSERT_EQ(ReconcileBlock(b, {2}, {"Long-label-cut-to-thirty-two-bytes and more"}, r, &changed),
              0u);
    EXPECT_FALSE(changed);
    EXPECT_EQ(b.bytes, before.bytes);
    // A failure to make the default application is returned.
    MultAppBlock empty = Issued();
    // Container 0 in an empty block needs the default application, so makeDefault is called and
    // its failure code comes back unchanged.
    r.failWith = 0x0A000001;
    EXPECT_EQ(ReconcileBlock(empty, {0}, {}, r, &changed), 0x0A000001u);
}

// Count bytes of 200 are clamped to the slot maxima. Reconciling a container index past those
// slots leaves the block unchanged.
TEST(MultAppLayout, CountBytesBeyondTheBlockAreBounded) {
    MultAppBlock b = Issued();
    b.bytes[kAppCountAt] = 200;
    b.bytes[kConCountAt] = 200;
    b.bytes[kFileCountAt] = 200;
    EXPECT_EQ(b.appCount(), kMaxApps);
    EXPECT_EQ(b.conCount(), kMaxContainerSlots);
    EXPECT_EQ(b.fileCount(), kMaxFileSlots);
    Recorder r;
    bool changed = false;
    // Container indices beyond the slots are not entered.
    ASSERT_EQ(ReconcileBlock(b, {12}, {}, r, &changed), 0u);
    EXPECT_FALSE(changed);
}

}  // namespace
}  // namespace skf
