// SKF files on a token of each data-object layout, filled to the room the
// layout really has with files of mixed sizes: every file created is written
// and reads back whole, the objects already there stay as they were, and the
// next file is refused only once the slots (or, on the small area of the
// record-7 list, the bytes) are used up. Filling the larger areas byte by
// byte is left to the object store's own tests (tests/devlib_store), which
// do it in a fraction of the time.
#include <cstring>
#include <string>
#include <vector>

#include "common/suite_settings.h"
#include "personalised_image.h"
#include "skf_sim.h"
#include "store_layouts.h"

namespace skftest {
namespace {

struct Row {
    const char* what;
    int layout;                  // the base image (the FileSystemType it is read as)
    std::vector<uint32_t> fit;   // sizes of the files that all fit, in this order
    const char* drop = nullptr;  // an object of the base deleted first
};

// A name in zero-filled room: the library looks for the extended-name
// fields behind a name's terminator.
std::vector<char> NameBuf(const std::string& name) {
    std::vector<char> b(name.begin(), name.end());
    b.resize(name.size() + 64, 0);
    return b;
}

Bytes Value(uint32_t n, int i) { return storetest::Pattern(n, static_cast<uint8_t>(17 * i + 3)); }

class StoreLayouts : public SkfSimTest {
protected:
    Bytes Read(HAPPLICATION app, const std::string& name, uint32_t size) {
        Bytes got(size + 1, 0xEE);
        ULONG len = size;
        EXPECT_EQ(SKF(SKF_ReadFile)(app, NameBuf(name).data(), 0, size, got.data(), &len), SAR_OK)
            << name;
        got.resize(len);
        return got;
    }
};

TEST_F(StoreLayouts, FilesFillTheRoomEachLayoutHas) {
    const Row rows[] = {
        {"record 7: one object", 1, {100}, "o1"},
        {"74-byte entries: seven beside the seed", 2, {300, 1, 1, 1, 1, 1, 1}},
        {"76-byte entries: eight slots", 3, {10, 300, 1, 1, 1, 1, 1, 1}},
        {"76-byte entries: eight slots after 212 and 300 bytes", 3, {212, 300, 1, 1, 1, 1, 1, 1}},
        {"value files: one object in each", 4, {100, 10, 300, 1}},
        {"FAT area: seven beside the seed", 5, {10, 300, 1, 1, 1, 1, 1}},
        {"Velkan and the record-7 list: six slots, every byte", 6, {10, 300, 1, 1, 1, 3072 - 313}},
        {"Velkan and the record-7 list: every byte", 7, {1000, 2072}},
    };
    ASSERT_EQ(kv::testdata::EnsurePersonalisedImage(), "");
    kv::sim::TokenState personalised;
    ASSERT_EQ(kv::sim::loadImage(kv::testdata::PersonalisedImagePath(), personalised), "");
    const std::vector<storetest::LayoutBase> bases =
        storetest::LayoutBases(storetest::ImageBuilder(personalised));
    std::vector<std::string> serials;
    for (std::size_t r = 0; r < std::size(rows); ++r) {
        kv::sim::TokenState s = bases.at(rows[r].layout - 1).image.state();
        s.serial = "LAYOUT" + std::to_string(r);
        ASSERT_EQ(kv::sim::saveImage(sim_.imagePath(s.serial), s), "");
        serials.push_back(s.serial);
    }
    ASSERT_EQ(sim_.serve(serials), "");
    sim_.exportTokenDir();

    for (std::size_t r = 0; r < std::size(rows); ++r) {
        const Row& row = rows[r];
        SCOPED_TRACE(row.what);
        DEVHANDLE dev = nullptr;
        ASSERT_EQ(SKF(SKF_ConnectDev)(serials[r].data(), &dev), SAR_OK);
        std::string appName = "REVA-Zuzivezudiz";
        HAPPLICATION app = nullptr;
        ASSERT_EQ(SKF(SKF_OpenApplication)(dev, appName.data(), &app), SAR_OK);
        ASSERT_EQ(Verify(app, SuiteSettings_Get().factoryUserPin), SAR_OK);
        if (row.drop != nullptr) {
            ASSERT_EQ(SKF(SKF_DeleteFile)(app, NameBuf(row.drop).data()), SAR_OK);
        }
        for (std::size_t i = 0; i < row.fit.size(); ++i) {
            const std::string name = "f" + std::to_string(i);
            const uint32_t n = row.fit[i];
            ASSERT_EQ(SKF(SKF_CreateFile)(app, NameBuf(name).data(), n, SECURE_ANYONE_ACCOUNT,
                                          SECURE_USER_ACCOUNT),
                      SAR_OK)
                << name << " of " << n << " bytes";
            Bytes v = Value(n, static_cast<int>(i));
            ASSERT_EQ(SKF(SKF_WriteFile)(app, NameBuf(name).data(), 0, v.data(), n), SAR_OK)
                << name;
        }
        EXPECT_EQ(SKF(SKF_CreateFile)(app, NameBuf("over").data(), 1, SECURE_ANYONE_ACCOUNT,
                                      SECURE_USER_ACCOUNT),
                  SAR_NO_ROOM);  // a full token answers "no room"
        for (std::size_t i = 0; i < row.fit.size(); ++i) {
            const std::string name = "f" + std::to_string(i);
            EXPECT_EQ(Read(app, name, row.fit[i]), Value(row.fit[i], static_cast<int>(i))) << name;
        }
        std::size_t kept = row.fit.size();
        for (const auto& [label, value] : bases[row.layout - 1].objects) {
            if (row.drop != nullptr && label == row.drop) continue;
            ++kept;
            if (!value.empty()) {
                EXPECT_EQ(Read(app, label, static_cast<uint32_t>(value.size())), value) << label;
            }
        }
        EXPECT_EQ(Files(app).size(), kept);
        SKF(SKF_CloseApplication)(app);
        SKF(SKF_DisConnectDev)(dev);
    }
}

}  // namespace
}  // namespace skftest
