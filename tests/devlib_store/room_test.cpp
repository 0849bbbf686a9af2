// Every layout takes objects of mixed sizes up to the room it really has:
// all created first (a created object owns its room before its value is
// written), then written and read back, the objects already there unchanged;
// one byte more is refused; the full token still rewrites each (in place).
#include "store_layouts.h"
#include "store_test_util.h"

namespace storetest {
namespace {

struct Row {
    const char* what;
    int layout;
    std::vector<uint32_t> fit;
    const char* drop = nullptr;  // an object of the base deleted first
};

using Room = StoreTest;

TEST_F(Room, EveryLayoutTakesMixedSizesToItsLastByte) {
    const Row rows[] = {
        {"record 7: one object", 1, {30720}, "o1"},
        {"74-byte entries", 2, {300, 1, 1, 1, 1, 1, 30720 - 10 - 305}},
        {"76-byte entries", 3, {212, 300, 1, 1, 30720 - 514}},
        {"76-byte entries, every slot", 3, {10, 300, 1, 1, 1, 1, 1, 30720 - 315}},
        {"value files: one object in each file", 4, {30720, 10, 300, 30720}},
        {"FAT area", 5, {300, (496 - 2) * 256}},
        {"FAT area, every slot", 5, {10, 300, 1, 1, 1, 1, (496 - 7) * 256}},
        {"record-7 list", 7, {1000, 2072}},
        {"record-7 list, every slot", 6, {10, 300, 1, 1, 1, 3072 - 313}},
    };
    const std::vector<LayoutBase> bases = LayoutBases();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const LayoutBase& base = bases.at(row.layout - 1);
        Open(base.image);
        if (row.drop != nullptr) {
            ASSERT_EQ(Delete(row.drop), kOk);
        }
        uint32_t sum = 0;
        for (const auto& [label, value] : base.objects) sum += static_cast<uint32_t>(value.size());
        for (std::size_t i = 0; i < row.fit.size(); ++i) {
            // Asked behind the others, as the SKF library asks.
            ASSERT_EQ(Create(CreateForm(NumberedName("f", static_cast<int>(i)), row.fit[i], sum)),
                      kOk)
                << i;
            sum += row.fit[i];
        }
        EXPECT_EQ(Create(CreateForm("over", 1, sum)), kFull);
        for (std::size_t i = 0; i < row.fit.size(); ++i) {
            // Record 7 keeps the label as the object id of an object made without one.
            const std::string name = NumberedName("f", static_cast<int>(i));
            ASSERT_EQ(Write(name, Pattern(row.fit[i], static_cast<uint8_t>(i)),
                            row.layout == 1 ? name : ""),
                      kOk)
                << i;
        }
        for (std::size_t i = 0; i < row.fit.size(); ++i) {
            Bytes got;
            ASSERT_EQ(Read(NumberedName("f", static_cast<int>(i)), &got), kOk) << i;
            EXPECT_EQ(got, Pattern(row.fit[i], static_cast<uint8_t>(i))) << i;
        }
        // Full now: a rewrite finds no free room for a copy and is written in
        // place, never refused.
        for (std::size_t i = 0; i < row.fit.size(); ++i) {
            const std::string name = NumberedName("f", static_cast<int>(i));
            const Bytes again = Pattern(row.fit[i], static_cast<uint8_t>(i + 50));
            ASSERT_EQ(Write(name, again, row.layout == 1 ? name : ""), kOk) << i;
            Bytes got;
            ASSERT_EQ(Read(name, &got), kOk) << i;
            EXPECT_EQ(got, again) << i;
        }
        for (const auto& [label, value] : base.objects) {
            if (row.drop != nullptr && label == row.drop) continue;
            Bytes got;
            ASSERT_EQ(Read(label, &got), kOk) << label;
            EXPECT_EQ(got, value) << label;
        }
    }
}

}  // namespace
}  // namespace storetest
