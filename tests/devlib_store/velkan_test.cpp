// The Velkan layouts: vendor objects read-only (layout 6) and the token's own
// objects in the record-7 list with values in 05 08 (layout 7).
#include <algorithm>

#include "store_layouts.h"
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

// Record 7 lies at 11 + 7 * 273 in the index file every writer makes (eight
// records of 273 bytes); where a header's count would put it instead, it is
// one byte or more off (counts 9..29) or missing (0..7), and a record size
// other than 273 moves it by seven times the difference. On a token whose
// record 7 holds the list of its own objects (layout 7) or its one object
// (layout 1), every data-object operation is tried under every count and a
// few sizes: any header but the one every writer makes fails it with the
// code of a damaged index header, and leaves every file of the token as it
// was. A container is not made beside them either: its record would be
// written off its place too.
TEST_F(Velkan, Record7IsTakenOnlyUnderTheHeaderEveryWriterMakes) {
    const std::pair<const char*, std::function<uint32_t()>> ops[] = {
        {"list",
         [&] {
             uint32_t rc = 0;
             Enum(&rc);
             return rc;
         }},
        {"read",
         [&] {
             Bytes v;
             return Read("o1", &v);
         }},
        {"write", [&] { return Write("o1", Pattern(300, 7)); }},
        {"rename", [&] { return Rename("o1", "r1"); }},
        {"create", [&] { return Create(CreateForm("new", 10)); }},
        {"delete", [&] { return Delete("o1"); }},
        {"container create",
         [&] {
             UkContainerRecord c{};
             c.name[0] = 'c';
             return RZ771_CreateContainer(h_, &c);
         }},
    };
    for (const LayoutImage& layout : LayoutImages()) {
        if (layout.type != 1 && layout.type != 7) continue;
        SCOPED_TRACE(layout.name);
        ASSERT_EQ(Bytes(layout.state.file(0x05, 0x09)->data.begin(),
                        layout.state.file(0x05, 0x09)->data.begin() + 3),
                  (Bytes{8, 0x01, 0x11}));
        std::vector<std::pair<uint32_t, uint32_t>> headers;  // count, record size
        for (uint32_t count = 0; count < 256; ++count) headers.emplace_back(count, 273);
        for (uint32_t size : {0, 1, 272, 274, 546}) headers.emplace_back(8, size);
        for (const auto& [count, size] : headers) {
            SCOPED_TRACE("record count " + std::to_string(count) + ", size " +
                         std::to_string(size));
            kv::sim::TokenState s = layout.state;
            s.file(0x05, 0x09)->data[0] = static_cast<uint8_t>(count);
            s.file(0x05, 0x09)->data[1] = static_cast<uint8_t>(size >> 8);
            s.file(0x05, 0x09)->data[2] = static_cast<uint8_t>(size);
            tok_ = std::make_unique<FakeToken>(s);
            h_ = tok_->handle();
            if (count == 8 && size == 273) {
                std::vector<std::string> labels;
                for (const auto& [label, value] : layout.objects) labels.push_back(label);
                std::sort(labels.begin(), labels.end());
                std::vector<std::string> listed = Labels(Enum());
                std::sort(listed.begin(), listed.end());
                EXPECT_EQ(listed, labels);
                Bytes got;
                ASSERT_EQ(Read("o1", &got), kOk);
                EXPECT_EQ(got, Pattern(300, 1));
                continue;
            }
            for (const auto& [name, op] : ops) {
                const uint32_t rc = op();
                EXPECT_EQ(rc, kDataLength) << name << " answered 0x" << std::hex << rc;
            }
            EXPECT_TRUE(tok_->state().files == s.files) << "the token changed";
        }
    }
}

}  // namespace
}  // namespace storetest
