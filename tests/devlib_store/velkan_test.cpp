// The Velkan layouts: vendor objects read-only (layout 6) and the token's own
// objects in the record-7 list with values in 05 08 (layout 7).
#include "store_test_util.h"

namespace storetest {
namespace {

constexpr uint32_t kRec7 = 11 + 273 * 7;

ImageBuilder VelkanImage() {
    ImageBuilder b;
    b.velkan({{5, 2, 0, Pattern(16, 1)}, {5, 2, 1, Pattern(8, 2)}, {9, 1, 0, Pattern(40, 3)}});
    return b;
}

class Velkan : public StoreTest {
protected:
    Bytes ListEntry(uint32_t slot) { return tok_->bytes(0x05, 0x09, kRec7 + 10 + 38 * slot, 38); }
    static Bytes Expected(uint32_t start, uint32_t size, const std::string& label) {
        return ImageBuilder::ListEntryBytes(start, size, label);
    }
};

TEST_F(Velkan, Layout6EnumerateAndRead) {
    Open(VelkanImage());
    auto all = Enum();
    EXPECT_EQ(Type(), 6);
    ASSERT_EQ(Labels(all), (std::vector<std::string>{"5", "9"}));
    EXPECT_EQ(SizeOf(all[0]), 24u);
    EXPECT_EQ(SizeOf(all[1]), 40u);
    Bytes got;
    ASSERT_EQ(Read("5", &got), kOk);
    Bytes want = Pattern(16, 1);
    Bytes second = Pattern(8, 2);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 813, 8), second);
    EXPECT_EQ(Read("7", &got), kNotFound);
    EXPECT_EQ(Read("x5", &got), kNotFound);
}

TEST_F(Velkan, Layout6DeleteIsRefusedAndChangesNothing) {
    Open(VelkanImage());
    const kv::sim::TokenState before = tok_->state();
    EXPECT_EQ(Delete("5"), kMinusOne);
    EXPECT_TRUE(TraceHas("---->unsupport Velkan format deleteFile......\n"));
    EXPECT_TRUE(tok_->state() == before);
}

TEST_F(Velkan, CountAboveSixtyIsAnError) {
    ImageBuilder b = VelkanImage();
    Open(b);
    Enum();
    ASSERT_EQ(Type(), 6);
    tok_->state().file(0x07, 0x00)->data[0] = 61;
    uint32_t rc = 0;
    Enum(&rc);
    EXPECT_EQ(rc, kMinusOne);
}

TEST_F(Velkan, CreateMovesToLayout7AndKeepsVendorObjects) {
    Open(VelkanImage());
    tok_->state().file(0x05, 0x09)->data[kRec7 + 20] = 0x77;  // stale bytes in record 7
    ASSERT_EQ(Create(CreateForm("mine", 100)), kOk);
    EXPECT_EQ(Type(), 7);
    EXPECT_EQ(tok_->bytes(0x05, 0x09, 10, 1), Bytes{2});
    EXPECT_EQ(tok_->bytes(0x05, 0x09, kRec7, 8), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ListEntry(0), Expected(0, 100, "mine"));
    ASSERT_EQ(Create(CreateForm("two", 50)), kOk);
    EXPECT_EQ(ListEntry(1), Expected(100, 50, "two"));
    const Bytes v1 = Pattern(100, 5), v2 = Pattern(50, 6);
    ASSERT_EQ(Write("mine", v1), kOk);
    ASSERT_EQ(Write("two", v2), kOk);
    EXPECT_EQ(tok_->bytes(0x05, 0x08, 0, 100), v1);
    EXPECT_EQ(tok_->bytes(0x05, 0x08, 100, 50), v2);
    EXPECT_EQ(Write("two", Bytes(51, 1)), kFileExists);
    EXPECT_EQ(Write("5", Bytes(4, 1)), kMinusOne);
    EXPECT_EQ(Write("nobody", Bytes(4, 1)), kNotFound);
    auto all = Enum();
    ASSERT_EQ(Labels(all), (std::vector<std::string>{"mine", "two", "5", "9"}));
    EXPECT_EQ(all[0].kind, 4);
    EXPECT_EQ(SizeOf(all[0]), 100u);
    Bytes got;
    ASSERT_EQ(Read("two", &got), kOk);
    EXPECT_EQ(got, v2);
    ASSERT_EQ(Read("9", &got), kOk);
    EXPECT_EQ(got, Pattern(40, 3));
    // Delete compacts the list and the values.
    ASSERT_EQ(Delete("mine"), kOk);
    EXPECT_EQ(ListEntry(0), Expected(0, 50, "two"));
    EXPECT_EQ(ListEntry(1), Bytes(38, 0));
    EXPECT_EQ(tok_->bytes(0x05, 0x08, 0, 50), v2);
    EXPECT_EQ(Delete("9"), kMinusOne);
    EXPECT_EQ(Create(CreateForm("huge", 3072 - 49)), kFull);
    EXPECT_EQ(Create(CreateForm("fits", 3072 - 50)), kOk);
    // The vendor data were never touched.
    EXPECT_EQ(tok_->bytes(0x07, 0x00, 301, 16), Pattern(16, 1));
}

TEST_F(Velkan, TransferKeepsAListWrittenMeanwhile) {
    Open(VelkanImage());
    Enum();
    ASSERT_EQ(Type(), 6);
    // Another process moved the token to layout 7 and created an object.
    ImageBuilder other = VelkanImage();
    other.listEntry(0, 0, 20, "theirs");
    tok_->state().file(0x05, 0x09)->data = other.state().file(0x05, 0x09)->data;
    ASSERT_EQ(Create(CreateForm("ours", 10)), kOk);
    EXPECT_EQ(ListEntry(0), Expected(0, 20, "theirs"));
    EXPECT_EQ(ListEntry(1), Expected(20, 10, "ours"));
}

TEST_F(Velkan, Layout7FromImage) {
    ImageBuilder b;
    b.velkan({{5, 1, 0, Pattern(4, 1)}, {6, 1, 0, Pattern(4, 2)}, {7, 1, 0, Pattern(4, 3)}});
    b.listEntry(0, 0, 4, "kept").put(0x05, 0x08, 0, {1, 2, 3, 4});
    Open(b);
    Bytes got;
    ASSERT_EQ(Read("kept", &got), kOk);
    EXPECT_EQ(Type(), 7);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 4}));
    // Nine objects in all are more than the list may report.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Create(CreateForm(NumberedName("n", i), 1)), kOk);
    EXPECT_EQ(Create(CreateForm("n6", 1)), kFull);  // slots 0..5 only
    uint32_t rc = 0;
    Enum(&rc);
    EXPECT_EQ(rc, kMinusOne);
}

}  // namespace
}  // namespace storetest
