// The FAT area (layout 5): clusters, chains, the two tables, the recovery of
// an interrupted operation, rewrites, and damaged chains.
#include "store_test_util.h"

namespace storetest {
namespace {

constexpr uint32_t kFat1 = 0x7000, kFat2 = 0x7400, kDir = 0x7800, kEntries = 0x780A;

// A FAT token with one object "seed" (slot 0, created, no value), so that
// the decision recognises the layout.
ImageBuilder FatImage() {
    ImageBuilder b;
    b.fatArea().fatState(0, 1).dirEntry(0, {3, 0, 1, 0xFFFF, 0, 0, "seed", ""}, true, 1);
    return b;
}

class Fat : public StoreTest {
protected:
    uint32_t Link(uint32_t fatAt, uint32_t c) {
        Bytes b = tok_->bytes(0x07, 0x00, fatAt + 2 * c, 2);
        return (uint32_t{b[0]} << 8) | b[1];
    }
    Bytes Entry(uint32_t slot) { return tok_->bytes(0x07, 0x00, kEntries + 76 * slot, 76); }
    uint8_t State(uint32_t slot) { return tok_->bytes(0x07, 0x00, kDir + slot, 1)[0]; }
    Bytes Cluster(uint32_t c, uint32_t n = 256) {
        return tok_->bytes(0x07, static_cast<uint8_t>(ImageBuilder::ClusterFile(c)),
                           ImageBuilder::ClusterOffset(c), n);
    }
};

TEST_F(Fat, ClusterPlaces) {
    EXPECT_EQ(ImageBuilder::ClusterFile(111), 0u);
    EXPECT_EQ(ImageBuilder::ClusterOffset(111), 0x6F00u);
    // All clusters in use but 111, 112, 240 and 495: a 1024-byte value
    // lands exactly there.
    ImageBuilder b = FatImage();
    for (uint32_t c = 0; c < 496; ++c)
        if (c != 111 && c != 112 && c != 240 && c != 495) b.fatLink(c, 0xFFFF);
    Open(b);
    ASSERT_EQ(Create(CreateForm("wide", 1024, 0)), kOk);
    EXPECT_EQ(Type(), 5);
    const Bytes v = Pattern(1024, 11);
    ASSERT_EQ(Write("wide", v), kOk);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0x6F00, 256), Bytes(v.begin(), v.begin() + 256));
    EXPECT_EQ(tok_->bytes(0x07, 0x01, 0, 256), Bytes(v.begin() + 256, v.begin() + 512));
    EXPECT_EQ(tok_->bytes(0x07, 0x02, 0, 256), Bytes(v.begin() + 512, v.begin() + 768));
    EXPECT_EQ(tok_->bytes(0x07, 0x03, 127 * 256, 256), Bytes(v.begin() + 768, v.end()));
    EXPECT_EQ(Link(kFat1, 111), 112u);
    EXPECT_EQ(Link(kFat1, 112), 240u);
    EXPECT_EQ(Link(kFat1, 240), 495u);
    EXPECT_EQ(Link(kFat1, 495), 0xFFFFu);
    Bytes got;
    ASSERT_EQ(Read("wide", &got), kOk);
    EXPECT_EQ(got, v);
    // Now the area is full.
    ASSERT_EQ(Create(CreateForm("more", 0, 0)), kOk);
    EXPECT_EQ(Write("more", Bytes(10, 1)), kNoRoom);
}

TEST_F(Fat, WriteReadDeleteSixHundredBytes) {
    Open(FatImage());
    ASSERT_EQ(Create(CreateForm("obj", 600, 0, "id", 1, 0)), kOk);
    EXPECT_EQ(State(1), 1);
    EXPECT_EQ(Entry(1), ImageBuilder::EntryBytes({3, 1, 0, 0xFFFF, 600, 1, "obj", "id"}, true));
    const Bytes v = Pattern(600, 21);
    ASSERT_EQ(Write("obj", v, "id"), kOk);
    EXPECT_EQ(State(1), 2);
    EXPECT_EQ(Entry(1), ImageBuilder::EntryBytes({3, 1, 0, 0, 600, 1, "obj", "id"}, true));
    EXPECT_EQ(Link(kFat1, 0), 1u);
    EXPECT_EQ(Link(kFat1, 1), 2u);
    EXPECT_EQ(Link(kFat1, 2), 0xFFFFu);
    EXPECT_EQ(Link(kFat1, 3), 0xF0F0u);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kFat1, 992), tok_->bytes(0x07, 0x00, kFat2, 992));
    EXPECT_EQ(Cluster(2, 88), Bytes(v.begin() + 512, v.end()));
    Bytes got;
    ASSERT_EQ(Read("obj", &got, "id"), kOk);
    EXPECT_EQ(got, v);
    auto all = Enum();
    ASSERT_EQ(Labels(all), (std::vector<std::string>{"seed", "obj"}));
    EXPECT_EQ(all[1].location[0], 1);
    EXPECT_EQ(SizeOf(all[1]), 600u);
    ASSERT_EQ(Delete("obj", "id"), kOk);
    EXPECT_EQ(State(1), 3);
    for (uint32_t c = 0; c < 3; ++c) {
        EXPECT_EQ(Link(kFat1, c), 0xF0F0u);
        EXPECT_EQ(Link(kFat2, c), 0xF0F0u);
    }
    ASSERT_EQ(Create(CreateForm("next", 10, 0)), kOk);
    EXPECT_EQ(State(1), 1);  // the released slot was cleared, then taken
    // With "seed" gone from slot 0, a new session still finds the FAT area.
    ASSERT_EQ(Delete("seed"), kOk);
    ASSERT_EQ(Create(CreateForm("later", 10, 0)), kOk);  // clears state 3 of slot 0, takes it
    ASSERT_EQ(Delete("later"), kOk);
    ASSERT_EQ(Write("next", Bytes(10, 1)), kOk);  // a repairing access clears slot 0
    EXPECT_EQ(State(0), 0);
    FakeToken again(tok_->state());
    DWORD n = 8;
    UkDataObjDescriptor list[8];
    ASSERT_EQ(RZ771_EnumDataObj(again.handle(), list, &n), kOk);
    EXPECT_EQ(again.handle()->file_system_type, 5);
    ASSERT_EQ(n, 1u);
    EXPECT_STREQ(list[0].label, "next");
}

TEST_F(Fat, RecoveryRollsBackToFat2) {
    // Slot 2 was being deleted: FAT1 already free, state 3, FAT2 still holds
    // the chain 5 -> 6 -> end.
    ImageBuilder b = FatImage();
    b.fatState(2, 3).dirEntry(2, {3, 0, 1, 5, 300, 2, "half", ""}, true, 3);
    b.put(0x07, 0x00, kFat2 + 10, {0x00, 0x06, 0xFF, 0xFF});
    Open(b);
    ASSERT_EQ(Create(CreateForm("new", 10, 0)), kOk);
    EXPECT_EQ(State(2), 2);
    EXPECT_EQ(Link(kFat1, 5), 6u);
    EXPECT_EQ(Link(kFat1, 6), 0xFFFFu);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kFat1, 992), tok_->bytes(0x07, 0x00, kFat2, 992));
    EXPECT_EQ(State(1), 1);  // "new" took slot 1
}

// Cut when FAT2 is about to be written: FAT1 and the entry already name the
// new chain, so the next access completes the write from FAT1 (rolling back
// to FAT2 would leave an entry whose chain FAT2 does not hold, and an object
// rewritten this way would lose its old value as well).
TEST_F(Fat, WriteInterruptedBeforeFat2IsRolledForward) {
    Open(FatImage());
    ASSERT_EQ(Create(CreateForm("obj", 600, 0)), kOk);
    tok_->fault = [](const Bytes& a) -> std::optional<uint16_t> {
        if (a[1] == 0x42 && a[2] == 0x74 && a[3] == 0x00) return 0x6581;
        return std::nullopt;
    };
    EXPECT_EQ(Write("obj", Pattern(600, 1)), 0x80006581u);
    tok_->fault = nullptr;
    EXPECT_EQ(State(1), 2);
    EXPECT_NE(tok_->bytes(0x07, 0x00, kFat1, 992), tok_->bytes(0x07, 0x00, kFat2, 992));
    ASSERT_EQ(Create(CreateForm("other", 10, 0)), kOk);
    EXPECT_EQ(State(1), 2);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kFat1, 992), tok_->bytes(0x07, 0x00, kFat2, 992));
    Bytes got;
    ASSERT_EQ(Read("obj", &got), kOk);
    EXPECT_EQ(got, Pattern(600, 1));
    ASSERT_EQ(Write("obj", Pattern(600, 2)), kOk);
    ASSERT_EQ(Read("obj", &got), kOk);
    EXPECT_EQ(got, Pattern(600, 2));
}

// Cut while FAT1 is written: the entry still names the old chain, and the
// next access rolls back to FAT2.
TEST_F(Fat, WriteInterruptedInFat1IsRolledBack) {
    Open(FatImage());
    ASSERT_EQ(Create(CreateForm("obj", 600, 0)), kOk);
    ASSERT_EQ(Write("obj", Pattern(600, 1)), kOk);
    tok_->fault = [](const Bytes& a) -> std::optional<uint16_t> {
        if (a[1] == 0x42 && a[2] == 0x70 && a[3] == 0x80) return 0x6581;
        return std::nullopt;
    };
    EXPECT_EQ(Write("obj", Pattern(600, 3)), 0x80006581u);
    tok_->fault = nullptr;
    Bytes got;
    ASSERT_EQ(Read("obj", &got), kOk);
    EXPECT_EQ(got, Pattern(600, 1));
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kFat1, 992), tok_->bytes(0x07, 0x00, kFat2, 992));
}

TEST_F(Fat, UnformattedAreasAreReset) {
    ImageBuilder b = FatImage();
    b.put(0x07, 0x00, kFat1, {0x53}).put(0x07, 0x00, kFat2, {0x53});
    Open(b);
    Enum();
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kFat1, 1010), Bytes(1010, 0xF0));
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kFat2, 1010), Bytes(1010, 0xF0));
    // A directory starting 0x53 is zeroed on first access.
    tok_->state().file(0x07, 0x00)->data[kDir] = 0x53;
    Enum();
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kDir, 1010), Bytes(1010, 0));
}

TEST_F(Fat, HundredRewritesDoNotFillTheArea) {
    Open(FatImage());
    ASSERT_EQ(Create(CreateForm("log", 5000, 0)), kOk);
    for (int i = 0; i < 100; ++i) {
        const Bytes v = Pattern(5000, static_cast<uint8_t>(i));
        ASSERT_EQ(Write("log", v), kOk) << "rewrite " << i;
        if (i % 33 == 0) {
            Bytes got;
            ASSERT_EQ(Read("log", &got), kOk);
            ASSERT_EQ(got, v);
        }
    }
    uint32_t used = 0;
    for (uint32_t c = 0; c < 496; ++c) used += Link(kFat1, c) != 0xF0F0 ? 1 : 0;
    EXPECT_EQ(used, 20u);  // one chain of 5000 bytes
    Bytes got;
    ASSERT_EQ(Read("log", &got), kOk);
    EXPECT_EQ(got, Pattern(5000, 99));
}

TEST_F(Fat, RenameStoresTheNewName) {
    Open(FatImage());
    ASSERT_EQ(Create(CreateForm("before", 10, 0, "b")), kOk);
    ASSERT_EQ(Write("before", Pattern(10, 1), "b"), kOk);
    ASSERT_EQ(Rename("before", "after", "b", "a"), kOk);
    EXPECT_EQ(Entry(1), ImageBuilder::EntryBytes({3, 0, 1, 0, 10, 1, "after", "a"}, true));
    Bytes got;
    ASSERT_EQ(Read("after", &got, "a"), kOk);
    EXPECT_EQ(got, Pattern(10, 1));
    EXPECT_EQ(Read("before", &got, "b"), kNotFound);
}

TEST_F(Fat, ObjectWithoutValueReadsEmpty) {
    Open(FatImage());
    ASSERT_EQ(Create(CreateForm("empty", 300, 0)), kOk);
    Bytes got{1, 2, 3};
    ASSERT_EQ(Read("empty", &got), kOk);
    EXPECT_TRUE(got.empty());
}

TEST_F(Fat, DamagedChainsAreErrors) {
    struct Damage {
        const char* name;
        void (*apply)(ImageBuilder&);
    } cases[] = {
        {"loop", [](ImageBuilder& b) { b.fatLink(0, 1).fatLink(1, 0); }},
        {"link outside the area", [](ImageBuilder& b) { b.fatLink(0, 1).fatLink(1, 600); }},
        {"link to a free cluster", [](ImageBuilder& b) { b.fatLink(0, 1); }},
        {"first cluster outside the area",
         [](ImageBuilder& b) {
             b.put(0x07, 0x00, kEntries + 76 + 4, {0x01, 0xF0});
         }},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        ImageBuilder b = FatImage();
        b.fatState(1, 2).dirEntry(1, {3, 0, 1, 0, 2000, 1, "bad", ""}, true, 2);
        c.apply(b);
        Open(b);
        Bytes got;
        uint32_t rc = Read("bad", &got);
        EXPECT_NE(rc, kOk);
        EXPECT_EQ(rc, kHostMemory);
        // Deleting still ends, and frees what it can.
        EXPECT_EQ(Delete("bad"), kOk);
    }
}

TEST_F(Fat, FullDirectoryAndExistingNames) {
    Open(FatImage());
    EXPECT_EQ(Create(CreateForm("seed", 10, 0)), kFileExists);
    for (int i = 1; i < 8; ++i) ASSERT_EQ(Create(CreateForm(NumberedName("o", i), 10, 0)), kOk);
    EXPECT_EQ(Create(CreateForm("o9", 10, 0)), kFull);
    EXPECT_EQ(Create(CreateForm("o1", 10, 0, "other")), kFull);  // a new name, but no slot
    DWORD n = 3;
    UkDataObjDescriptor three[3];
    EXPECT_EQ(RZ771_EnumDataObj(h_, three, &n), kTooSmall);
    EXPECT_EQ(n, 8u);  // the FAT layout writes the count back
}

}  // namespace
}  // namespace storetest
