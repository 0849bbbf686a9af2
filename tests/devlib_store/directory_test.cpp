// Layouts 1 to 4: the record-7 object and the directory of 07 00, driven
// through the exports, with the bytes on the token checked after each change.
#include "store_test_util.h"

namespace storetest {
namespace {

constexpr uint32_t kDir = 0x7800;
constexpr uint32_t kEntries = 0x780A;

class Directory : public StoreTest {
protected:
    Bytes Entry76(uint32_t slot) { return tok_->bytes(0x07, 0x00, kEntries + 76 * slot, 76); }
    Bytes Entry74(uint32_t slot) { return tok_->bytes(0x07, 0x00, kEntries + 74 * slot, 74); }
    Bytes Presence() { return tok_->bytes(0x07, 0x00, kDir, 8); }
};

TEST_F(Directory, Layout3CreateWriteReadEnumerate) {
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("alpha", 100, 0, "id1", 1, 1)), kOk);
    EXPECT_EQ(Type(), 3);
    ImageBuilder::Entry want{3, 1, 1, 0, 100, 0, "alpha", "id1"};
    EXPECT_EQ(Entry76(0), ImageBuilder::EntryBytes(want, true));
    EXPECT_EQ(Presence(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    const Bytes v = Pattern(100, 3);
    ASSERT_EQ(Write("alpha", v, "id1"), kOk);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0, 100), v);
    Bytes got;
    ASSERT_EQ(Read("alpha", &got, "id1"), kOk);
    EXPECT_EQ(got, v);
    auto all = Enum();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, 3);
    EXPECT_EQ(all[0].isPrivate, 1);
    EXPECT_EQ(all[0].location[0], 0);
    EXPECT_EQ(SizeOf(all[0]), 100u);
    EXPECT_STREQ(all[0].label, "alpha");
    EXPECT_EQ(all[0].objId[0], 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(all[0].objId + 1), 3), "id1");
}

// A stray empty 07 03 beside a directory of 76-byte entries changes nothing:
// every object is listed and reads back whole.
TEST_F(Directory, AStrayFile0703KeepsTheLayout) {
    ImageBuilder b;
    b.dirEntry(0, {3, 0, 1, 0, 100, 0, "d0", ""}, true)
        .dirEntry(1, {3, 0, 1, 100, 300, 1, "d1", ""}, true)
        .put(0x07, 0x00, 0, Pattern(100, 1))
        .put(0x07, 0x00, 100, Pattern(300, 2))
        .file(0x07, 0x03);
    for (bool slot0 : {true, false}) {
        SCOPED_TRACE(slot0 ? "slot 0 present" : "slot 0 free");
        ImageBuilder image = b;
        if (!slot0) image.put(0x07, 0x00, kDir, {0});
        Open(image);
        EXPECT_EQ(Labels(Enum()), slot0 ? (std::vector<std::string>{"d0", "d1"})
                                        : (std::vector<std::string>{"d1"}));
        EXPECT_EQ(Type(), 3);
        Bytes got;
        ASSERT_EQ(Read("d1", &got), kOk);
        EXPECT_EQ(got, Pattern(300, 2));
    }
}

// A size field beyond the area (a damaged entry) is listed as it stands and
// its read fails: never the value cut to the size's low 16 bits.
TEST_F(Directory, ASizeBeyondTheAreaFailsTheRead) {
    ImageBuilder b;
    b.dirEntry(0, {3, 0, 1, 0, 100, 0, "ok", ""}, true)
        .dirEntry(1, {3, 0, 1, 100, 0xC4000010u, 1, "big", ""}, true)
        .put(0x07, 0x00, 0, Pattern(100, 1));
    Open(b);
    const auto all = Enum();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(SizeOf(all[1]), 0xC4000010u);
    Bytes got;
    EXPECT_EQ(Read("big", &got), kDataField);
    ASSERT_EQ(Read("ok", &got), kOk);
    EXPECT_EQ(got, Pattern(100, 1));
}

TEST_F(Directory, Layout3CompactingDelete) {
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("a", 100, 0)), kOk);
    ASSERT_EQ(Create(CreateForm("b", 200, 100)), kOk);
    ASSERT_EQ(Create(CreateForm("c", 50, 300)), kOk);
    const Bytes va = Pattern(100, 1), vb = Pattern(200, 2), vc = Pattern(50, 3);
    ASSERT_EQ(Write("a", va), kOk);
    ASSERT_EQ(Write("b", vb), kOk);
    ASSERT_EQ(Write("c", vc), kOk);
    ASSERT_EQ(Delete("b"), kOk);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 100, 50), vc);
    EXPECT_EQ(Presence(), (Bytes{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Entry76(1), ImageBuilder::EntryBytes({3, 0, 1, 100, 50, 1, "c", ""}, true));
    EXPECT_EQ(Entry76(2), Bytes(76, 0));
    Bytes got;
    ASSERT_EQ(Read("c", &got), kOk);
    EXPECT_EQ(got, vc);
    EXPECT_EQ(Read("b", &got), kNotFound);
    EXPECT_EQ(Delete("b"), kNotFound);
}

TEST_F(Directory, Layout3AreaLimitsAndLengths) {
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("a", 100, 0)), kOk);
    EXPECT_EQ(Create(CreateForm("big", 30721 - 100, 100)), kFull);
    EXPECT_EQ(Create(CreateForm("big", 30720 - 100, 100)), kOk);
    EXPECT_EQ(Write("a", Bytes(120, 1)), kFileExists);
    ASSERT_EQ(Write("a", Bytes(80, 1)), kOk);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kEntries + 6, 4), Be32(100));
    Bytes got;
    ASSERT_EQ(Read("a", &got), kOk);
    EXPECT_EQ(got.size(), 100u);
}

// A value goes where the creator asks only when that lies in the area clear
// of every other value (written or not); else into the lowest gap that
// takes it, found from where the values really lie.
TEST_F(Directory, Layout3ValuesArePlacedClearOfEachOther) {
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("a", 100, 0)), kOk);
    ASSERT_EQ(Create(CreateForm("b", 10, 50)), kOk);       // inside a
    ASSERT_EQ(Create(CreateForm("c", 100, 0x77D0)), kOk);  // into the directory
    EXPECT_EQ(Presence(), (Bytes{1, 1, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Entry76(1), ImageBuilder::EntryBytes({3, 0, 1, 100, 10, 1, "b", ""}, true));
    EXPECT_EQ(Entry76(2), ImageBuilder::EntryBytes({3, 0, 1, 110, 100, 2, "c", ""}, true));
    const Bytes va = Pattern(100, 1), vb = Pattern(10, 2), vc = Pattern(100, 3);
    ASSERT_EQ(Write("a", va), kOk);
    ASSERT_EQ(Write("b", vb), kOk);
    ASSERT_EQ(Write("c", vc), kOk);
    for (const auto& [label, v] : {std::pair<const char*, Bytes>{"a", va}, {"b", vb}, {"c", vc}}) {
        Bytes got;
        ASSERT_EQ(Read(label, &got), kOk);
        EXPECT_EQ(got, v) << label;
    }
}

// Values that do not lie packed (a token written elsewhere, a rewrite cut
// short): a new value asked behind the sum of the sizes would run into the
// second one and goes into the gap before it; one written to an object
// created without a size goes behind them all.
TEST_F(Directory, Layout3NewValuesUseTheGapsBetweenValues) {
    ImageBuilder b;
    b.dirEntry(0, {3, 0, 1, 0, 100, 0, "a", ""}, true)
        .dirEntry(1, {3, 0, 1, 300, 100, 1, "b", ""}, true);
    b.put(0x07, 0x00, 300, Pattern(100, 2));
    Open(b);
    ASSERT_EQ(Create(CreateForm("c", 150, 200)), kOk);
    EXPECT_EQ(Entry76(2), ImageBuilder::EntryBytes({3, 0, 1, 100, 150, 2, "c", ""}, true));
    ASSERT_EQ(Create(CreateForm("d", 0, 0)), kOk);
    ASSERT_EQ(Write("d", Pattern(60, 4)), kOk);
    EXPECT_EQ(Entry76(3), ImageBuilder::EntryBytes({3, 0, 1, 400, 60, 3, "d", ""}, true));
    EXPECT_EQ(Create(CreateForm("e", 30720 - 410, 0)), kFull);  // the sizes add up, no gap takes it
    Bytes got;
    ASSERT_EQ(Read("b", &got), kOk);
    EXPECT_EQ(got, Pattern(100, 2));
}

TEST_F(Directory, LookupRules) {
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("lab", 10, 0, "xyz")), kOk);
    ASSERT_EQ(Write("lab", Pattern(10, 9), "xyz"), kOk);
    Bytes got;
    EXPECT_EQ(Read("lab", &got), kOk);      // id byte 0: label alone, for read
    EXPECT_EQ(Read("", &got, "xyz"), kOk);  // empty label: id alone
    EXPECT_EQ(Write("lab", Bytes(4, 1)), kNotFound);
    EXPECT_EQ(Delete("lab"), kNotFound);
    EXPECT_EQ(Delete("lab", "xyz"), kOk);
}

TEST_F(Directory, EnumerateCapacityAndArguments) {
    Open(ImageBuilder());
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Create(CreateForm(std::string(1, char('a' + i)), 10, 10 * i)), kOk);
    UkDataObjDescriptor two[2];
    DWORD n = 2;
    EXPECT_EQ(RZ771_EnumDataObj(h_, two, &n), kTooSmall);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(RZ771_EnumDataObj(h_, nullptr, &n), kOk);
    EXPECT_EQ(n, 3u);
    UkDataObjDescriptor d = LookupForm("a");
    DWORD len = 10;
    Bytes buf(10);
    EXPECT_EQ(RZ771_ReadDataObj(h_, &d, 0x180000, buf.data(), &len), kParam);
    d.reserved = 1;
    EXPECT_EQ(RZ771_ReadDataObj(h_, &d, kValue, buf.data(), &len), kParam);
    EXPECT_EQ(RZ771_DeleteDataObj(h_, &d), kParam);
    UkDataObjDescriptor longLabel = CreateForm(std::string(33, 'L'), 1, 200);
    EXPECT_EQ(RZ771_CreateDataObj(h_, &longLabel), kDataLength);
    UkDataObjDescriptor noNul{};
    std::memset(noNul.label, 'x', sizeof noNul.label);
    EXPECT_EQ(RZ771_CreateDataObj(h_, &noNul), kDataLength);
}

TEST_F(Directory, Layout3RenameStoresTheNewName) {
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("old", 20, 0, "o1")), kOk);
    ASSERT_EQ(Rename("old", "new", "o1", "n2"), kOk);
    EXPECT_EQ(Entry76(0), ImageBuilder::EntryBytes({3, 0, 1, 0, 20, 0, "new", "n2"}, true));
    auto all = Enum();
    ASSERT_EQ(Labels(all), std::vector<std::string>{"new"});
}

TEST_F(Directory, Layout3ValuePlacedAtEndIsMovedSafely) {
    // "a" gets its value after "b" was created: slot order and address order
    // differ; deleting "a" must not move "b" below the area.
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("a", 0, 0)), kOk);
    ASSERT_EQ(Create(CreateForm("b", 100, 0)), kOk);
    const Bytes va = Pattern(50, 4), vb = Pattern(100, 5);
    ASSERT_EQ(Write("b", vb), kOk);
    ASSERT_EQ(Write("a", va), kOk);  // placed at the end: start 100
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kEntries + 4, 2), Be16(100));
    ASSERT_EQ(Delete("a"), kOk);
    EXPECT_EQ(Entry76(0), ImageBuilder::EntryBytes({3, 0, 1, 0, 100, 0, "b", ""}, true));
    Bytes got;
    ASSERT_EQ(Read("b", &got), kOk);
    EXPECT_EQ(got, vb);
    // And the other way round: deleting "b" moves "a" down by 100.
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("a", 0, 0)), kOk);
    ASSERT_EQ(Create(CreateForm("b", 100, 0)), kOk);
    ASSERT_EQ(Write("b", vb), kOk);
    ASSERT_EQ(Write("a", va), kOk);
    ASSERT_EQ(Delete("b"), kOk);
    ASSERT_EQ(Read("a", &got), kOk);
    EXPECT_EQ(got, va);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0, 50), va);
}

TEST_F(Directory, FailedMoveDuringDeleteIsReported) {
    Open(ImageBuilder());
    ASSERT_EQ(Create(CreateForm("a", 100, 0)), kOk);
    ASSERT_EQ(Create(CreateForm("b", 50, 100)), kOk);
    ASSERT_EQ(Write("b", Pattern(50, 1)), kOk);
    // The move writes b's value at offset 0: refuse it.
    tok_->fault = [](const Bytes& a) -> std::optional<uint16_t> {
        if (a[1] == 0x42 && a[2] == 0 && a[3] == 0) return 0x6581;
        return std::nullopt;
    };
    EXPECT_EQ(Delete("a"), 0x80006581u);
    tok_->fault = nullptr;
    // The directory names what really lies on the token: b where it was.
    Bytes got;
    ASSERT_EQ(Read("b", &got), kOk);
    EXPECT_EQ(got, Pattern(50, 1));
}

TEST_F(Directory, DamagedEntriesAreBounded) {
    ImageBuilder b;
    b.dirEntry(0, {3, 0, 1, 0, 0xFFFFFFF0u, 0, "huge", ""}, true);
    b.dirEntry(1, {3, 0, 1, 0x7700, 0x200, 1, "intodir", ""}, true);
    Open(b);
    Bytes got;
    EXPECT_EQ(Read("huge", &got), kDataField);
    EXPECT_EQ(Read("intodir", &got), kDataField);
    const kv::sim::TokenState before = tok_->state();
    EXPECT_EQ(Delete("huge"), kDataField);
    EXPECT_TRUE(tok_->state() == before);
}

TEST_F(Directory, Layout2SeventyFourByteEntries) {
    ImageBuilder b;
    b.dirEntry(0, {1, 0, 1, 0, 10, 0, "first", "f"}, false);
    b.put(0x07, 0x00, 0, Pattern(10, 7));
    Open(b);
    ASSERT_EQ(Create(CreateForm("second", 30, 10, "s")), kOk);
    EXPECT_EQ(Type(), 2);
    EXPECT_EQ(Entry74(1), ImageBuilder::EntryBytes({1, 0, 1, 10, 30, 1, "second", "s"}, false));
    ASSERT_EQ(Write("second", Pattern(30, 8), "s"), kOk);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 10, 30), Pattern(30, 8));
    ASSERT_EQ(Rename("second", "renamed", "s"), kOk);
    EXPECT_EQ(Entry74(1), ImageBuilder::EntryBytes({1, 0, 1, 10, 30, 1, "renamed", "s"}, false));
    ASSERT_EQ(Delete("first", "f"), kOk);
    EXPECT_EQ(Entry74(0), ImageBuilder::EntryBytes({1, 0, 1, 0, 30, 0, "renamed", "s"}, false));
    EXPECT_EQ(Entry74(1), Bytes(74, 0));
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0, 30), Pattern(30, 8));
    auto all = Enum();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, 1);
    EXPECT_EQ(SizeOf(all[0]), 30u);
}

TEST_F(Directory, Layout4ValueFiles) {
    ImageBuilder b;
    b.file(0x07, 0x01).file(0x07, 0x02).file(0x07, 0x03).put(0x07, 0x00, kDir, {0x53});
    Open(b);
    auto none = Enum();
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(Type(), 4);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, kDir, 128), Bytes(128, 0));  // cleared
    ASSERT_EQ(Create(CreateForm("p", 40, 0, "i")), kOk);
    ASSERT_EQ(Create(CreateForm("q", 60, 0)), kOk);
    EXPECT_EQ(Entry74(1), ImageBuilder::EntryBytes({2, 0, 1, 0, 60, 1, "q", ""}, false));
    ASSERT_EQ(Write("q", Pattern(60, 2)), kOk);
    EXPECT_EQ(tok_->bytes(0x07, 0x01, 0, 60), Pattern(60, 2));
    Bytes got;
    ASSERT_EQ(Read("q", &got), kOk);
    EXPECT_EQ(got, Pattern(60, 2));
    auto all = Enum();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[1].kind, 2);
    EXPECT_EQ(all[1].location[0], 1);
    EXPECT_EQ(SizeOf(all[1]), 60u);
    ASSERT_EQ(Rename("q", "q2"), kOk);
    EXPECT_EQ(Entry74(1), ImageBuilder::EntryBytes({2, 0, 1, 0, 60, 1, "q2", ""}, false));
    ASSERT_EQ(Delete("q2"), kOk);
    EXPECT_EQ(Presence(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(tok_->bytes(0x07, 0x01, 0, 60), Bytes(60, 0));
    // A delete whose presence write fails is reported.
    tok_->fault = [](const Bytes& a) -> std::optional<uint16_t> {
        if (a[1] == 0x42 && a[2] == 0x78 && a[3] == 0x00) return 0x6581;
        return std::nullopt;
    };
    EXPECT_EQ(Delete("p", "i"), 0x80006581u);
}

TEST_F(Directory, Layout1RecordSeven) {
    ImageBuilder b;
    Bytes rec(273, 0);
    rec[0] = 1;
    rec[1] = 7;
    rec[3] = 1;
    rec[5] = 0x07;
    std::string label = "only";
    std::copy(label.begin(), label.end(), rec.begin() + 17);
    rec[145] = 4;
    std::copy(label.begin(), label.end(), rec.begin() + 146);
    b.record(7, rec);
    Open(b);
    EXPECT_EQ(Create(CreateForm("other", 10)), kFull);
    EXPECT_EQ(Type(), 1);
    const Bytes v = Pattern(300, 6);
    ASSERT_EQ(Write("only", v, "only"), kOk);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0, 4), (Bytes{0, 0, 0x01, 0x2C}));
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 4, 300), v);
    Bytes got;
    ASSERT_EQ(Read("only", &got), kOk);
    EXPECT_EQ(got, v);
    auto all = Enum();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(SizeOf(all[0]), 300u);
    // Another name is not the stored object.
    EXPECT_EQ(Write("someone", v), kNotFound);
    EXPECT_EQ(Read("someone", &got), kNotFound);
    EXPECT_EQ(Delete("someone"), kNotFound);
    // A value larger than the area is refused and the old one kept.
    EXPECT_EQ(Write("only", Bytes(0x7801, 1), "only"), kNoRoom);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0, 4), (Bytes{0, 0, 0x01, 0x2C}));
    // Second value area.
    UkDataObjDescriptor d = LookupForm("only", "only");
    ASSERT_EQ(RZ771_WriteDataObj(h_, &d, 0x80000, v.data(), 200), kOk);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0x7C00, 4), (Bytes{0, 0, 0, 200}));
    EXPECT_EQ(RZ771_WriteDataObj(h_, &d, 0x80000, v.data(), 1001), kNoRoom);
    // Delete wipes the file the record names, whatever the descriptor says.
    tok_->state().file(0x05, 0x01)->data[0] = 0x30;
    UkDataObjDescriptor del = LookupForm("only", "only");
    del.location[0] = 0x05;
    del.location[1] = 0x01;
    ASSERT_EQ(RZ771_DeleteDataObj(h_, &del), kOk);
    EXPECT_EQ(tok_->bytes(0x05, 0x01, 0, 1), Bytes{0x30});
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0, 128), Bytes(128, 0));
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 0x7C00, 128), Bytes(128, 0));
    EXPECT_EQ(tok_->bytes(0x05, 0x09, 10, 1), Bytes{0});
    // With record 7 free, one object can be created again.
    ASSERT_EQ(Create(CreateForm("again", 0)), kOk);
    EXPECT_EQ(Create(CreateForm("third", 0)), kFull);
    EXPECT_EQ(tok_->bytes(0x05, 0x09, 10, 1), Bytes{1});
    EXPECT_EQ(tok_->bytes(0x05, 0x09, 11 + 273 * 7 + 145, 6), (Bytes{5, 'a', 'g', 'a', 'i', 'n'}));
}

TEST_F(Directory, Layout1FailedRecordDeleteIsReported) {
    ImageBuilder b;
    Bytes rec(273, 0);
    rec[0] = 1;
    rec[5] = 0x07;
    rec[17] = 'x';
    b.record(7, rec);
    Open(b);
    tok_->fault = [](const Bytes& a) -> std::optional<uint16_t> {
        if (a[1] == 0x33) return 0x6581;
        return std::nullopt;
    };
    EXPECT_EQ(Delete("x"), 0x80006581u);
}

}  // namespace
}  // namespace storetest
