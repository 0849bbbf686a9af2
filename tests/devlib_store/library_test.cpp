// The object store through the built library and a simulator process: the
// personalised token (made by the library's own InitTokenFile) and a FAT
// token open side by side, each keeping its own layout.
#include <map>

#include "library_loader.h"
#include "personalised_image.h"
#include "platform/dynlib.h"
#include "store_test_util.h"
#include "sim_process.h"

namespace storetest {
namespace {

// Serial of the second, FAT-layout token, used both as its image file name and as its key in
// tokens_.
constexpr const char* kFatSerial = "STOREFAT";

class Library : public ::testing::Test {
protected:
    // Serves the personalised image and a FAT image from one simulator, then opens every token
    // found. It keeps exactly one handle per serial, so tests pick a token by serial whatever
    // order the paths come in.
    void SetUp() override {
        t_ = devlib_test::Table();
        ASSERT_NE(t_, nullptr) << kv::plat::LastLibraryError();
        ASSERT_EQ(sim_.installPersonalised(), "");
        ImageBuilder fat(kFatSerial);
        fat.fatArea().fatState(0, 1).dirEntry(0, {3, 0, 1, 0xFFFF, 0, 0, "seed", ""}, true, 1);
        ASSERT_EQ(kv::sim::saveImage(sim_.imagePath(kFatSerial), fat.state()), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial, kFatSerial}), "");
        sim_.exportTokenDir();
        // The enumeration fills fixed kUkPathSlot-byte slots. Each path is read as a
        // NUL-terminated string starting at its slot.
        std::vector<char> buf(kUkMaxTokens * kUkPathSlot, 0);
        DWORD count = kUkMaxTokens;
        ASSERT_EQ(t_->EnumToken(buf.data(), &count), 0u);
        for (DWORD i = 0; i < count; ++i) {
            std::string path(buf.data() + i * kUkPathSlot);
            UkTokenContext* h = nullptr;
            ASSERT_EQ(t_->OpenToken(path.data(), &h), 0u);
            const uint8_t cmd[5] = {0xB0, 0x61, 0x00, 0x00, 0x30};
            uint8_t answer[128];
            DWORD len = sizeof answer;
            ASSERT_EQ(t_->SendAPDUCmd(h, cmd, 5, answer, &len), 0u);
            // The serial starts two bytes into the answer and is at most 48 bytes, cut at the
            // first NUL.
            std::string serial(reinterpret_cast<char*>(answer + 2),
                               ::strnlen(reinterpret_cast<char*>(answer + 2), 48));
            // A serial seen under a second path is closed at once, so TearDown closes each kept
            // handle exactly once.
            if (tokens_.count(serial)) {
                t_->CloseToken(h);
            } else {
                tokens_[serial] = h;
            }
        }
        ASSERT_EQ(tokens_.size(), 2u);
    }
    void TearDown() override {
        for (auto& [serial, h] : tokens_) t_->CloseToken(h);
    }

    UkFunctionList* t_ = nullptr;
    kv::sim::SimProcess sim_;
    std::map<std::string, UkTokenContext*> tokens_;
};

TEST_F(Library, DataObjectsAndContainersOnTwoLayouts) {
    UkTokenContext* p = tokens_[kv::testdata::kPersonalisedSerial];
    UkTokenContext* f = tokens_[kFatSerial];
    ASSERT_NE(p, nullptr);
    ASSERT_NE(f, nullptr);

    UkDataObjDescriptor c = CreateForm("P11_Attr_V1", 64, 0, "", 0, 1);
    ASSERT_EQ(t_->CreateDataObj(p, &c), kOk);
    // Each handle takes its token's layout: 3 for the personalised token and 5 for the FAT one,
    // the numbers LayoutBases gives "76-byte entries" and "FAT area".
    EXPECT_EQ(p->file_system_type, 3);
    UkDataObjDescriptor cf = CreateForm("fatobj", 700, 0);
    ASSERT_EQ(t_->CreateDataObj(f, &cf), kOk);
    EXPECT_EQ(f->file_system_type, 5);

    const Bytes v1 = Pattern(64, 1), v2 = Pattern(700, 2);
    UkDataObjDescriptor l1 = LookupForm("P11_Attr_V1"), l2 = LookupForm("fatobj");
    ASSERT_EQ(t_->WriteDataObj(p, &l1, kValue, v1.data(), 64), kOk);
    ASSERT_EQ(t_->WriteDataObj(f, &l2, kValue, v2.data(), 700), kOk);
    // One 700-byte buffer serves both reads. n is reset before each read, and only the first n
    // bytes are compared for the 64-byte value.
    Bytes got(700);
    DWORD n = 700;
    ASSERT_EQ(t_->ReadDataObj(p, &l1, kValue, got.data(), &n), kOk);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + n), v1);
    n = 700;
    ASSERT_EQ(t_->ReadDataObj(f, &l2, kValue, got.data(), &n), kOk);
    EXPECT_EQ(got, v2);
    EXPECT_EQ(p->file_system_type, 3);

    UkDataObjDescriptor list[8];
    n = 8;
    ASSERT_EQ(t_->EnumDataObj(f, list, &n), kOk);
    // The FAT image already holds "seed", so it lists that object and fatobj, 2 in all.
    EXPECT_EQ(n, 2u);
    ASSERT_EQ(t_->DeleteDataObj(p, &l1), kOk);
    n = 8;
    ASSERT_EQ(t_->EnumDataObj(p, list, &n), kOk);
    // With P11_Attr_V1 deleted, the personalised token lists no data objects.
    EXPECT_EQ(n, 0u);

    UkContainerRecord r{};
    std::memcpy(r.name, "box", 3);
    ASSERT_EQ(t_->CreateContainer(p, &r), kOk);
    n = 4;
    UkContainerRecord recs[4];
    ASSERT_EQ(t_->EnumContainer(p, recs, &n), kOk);
    EXPECT_EQ(n, 1u);
    EXPECT_STREQ(recs[0].name, "box");
    ASSERT_EQ(t_->DeleteContainer(p, &r), kOk);

    // Opening another handle leaves the layouts of the open tokens alone.
    std::string path = p->device_path;
    UkTokenContext* again = nullptr;
    ASSERT_EQ(t_->OpenToken(path.data(), &again), 0u);
    // The new handle starts at type 0, while f keeps 5 from its own earlier access.
    EXPECT_EQ(again->file_system_type, 0);
    EXPECT_EQ(f->file_system_type, 5);
    t_->CloseToken(again);
}

}  // namespace
}  // namespace storetest
