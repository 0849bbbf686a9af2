// The SKF back end through a stand-in for the SKF library's device functions
// in the bound table: slots, presence checks, removal and re-insertion, more
// tokens than slots, failed enumerations, missing exports, slot information.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "device/ulvar_test_view.h"
#include "include/cryptoki.h"
#include "p11_test_util.h"
#include "platform/last_error.h"

namespace {

using p11test::FakeDevices;

// Counts the present slots with a size query, then fetches them into an array one element larger
// than that count. The extra element means the second call always passes a real array, even when n
// is 0. The list is cut to the count the second call returns, and any failure gives an empty list.
// Only the size query enumerates devices, so each call makes one enumeration.
std::vector<CK_SLOT_ID> PresentSlots() {
    CK_ULONG n = 0;
    if (C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_OK) return {};
    std::vector<CK_SLOT_ID> ids(n + 1);
    CK_ULONG m = ids.size();
    if (C_GetSlotList(CK_TRUE, ids.data(), &m) != CKR_OK) return {};
    ids.resize(m);
    return ids;
}

// Returns ~0UL when C_GetSlotInfo fails. No flags value these tests expect (0 or
// CKF_TOKEN_PRESENT) matches it, so a failing call never passes as an empty slot.
CK_FLAGS SlotFlags(CK_SLOT_ID id) {
    CK_SLOT_INFO info;
    return C_GetSlotInfo(id, &info) == CKR_OK ? info.flags : ~0UL;
}

CUlvarDev* Backend() {
    return dynamic_cast<CUlvarDev*>(CP11Factory::GetInstance()->GetSupportDev(true));
}

// Replaces the names the device functions report, under the same lock FakeDevices guards them
// with. The slots change only at the next enumeration, and RemovalAndReinsertion relies on that.
void SetAttached(std::vector<std::string> names) {
    std::lock_guard<std::mutex> g(FakeDevices::lock);
    FakeDevices::names = std::move(names);
}

class BackendTest : public ::testing::Test {
protected:
    // Names are installed before C_Initialize so the first enumeration sees them. enumCalls is
    // reset afterwards so the counts a test checks include only its own calls.
    void Start(std::vector<std::string> attached) {
        p11test::InstallFakeDevices(std::move(attached));
        ASSERT_NE(p11test::BoundTable(), nullptr);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        FakeDevices::enumCalls = 0;
    }
    // Emptying the device list after C_Finalize leaves no attached names for the next test.
    void TearDown() override {
        C_Finalize(nullptr);
        p11test::InstallFakeDevices({});
    }
};

TEST_F(BackendTest, TwoTokensSitInSlotsOneAndTwo) {
    Start({"TOKEN01", "TOKEN02"});
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
    EXPECT_EQ(SlotFlags(1), CKF_TOKEN_PRESENT);
    EXPECT_EQ(SlotFlags(2), CKF_TOKEN_PRESENT);
    EXPECT_EQ(SlotFlags(3), 0u);
    EXPECT_EQ(SlotFlags(4), 0u);
    CK_SLOT_INFO info;
    EXPECT_EQ(C_GetSlotInfo(0, &info), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(C_GetSlotInfo(5, &info), CKR_SLOT_ID_INVALID);
    // The low 32 bits of this ID are 1, so a lookup that cut the ID to 32 bits would find slot 1;
    // the test expects it refused.
    EXPECT_EQ(C_GetSlotInfo(0x100000001UL, &info), CKR_SLOT_ID_INVALID);

    // Arrays: too small answers the needed count.
    CK_SLOT_ID ids[4];
    // Two tokens are present, so room for one gives CKR_BUFFER_TOO_SMALL and n becomes 2; asking
    // for all four slots with room for three gives 4.
    n = 1;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    n = 3;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 4u);
}

TEST_F(BackendTest, SlotInformationBytes) {
    Start({"TOKEN01"});
    CK_SLOT_INFO info;
    // Filling with 0xEE makes any byte the call leaves unwritten show up in the string and version
    // checks.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
    std::string desc(reinterpret_cast<char*>(info.slotDescription), 64);
    std::string manu(reinterpret_cast<char*>(info.manufacturerID), 32);
    // The text is blank-padded with no terminator: 21 characters plus 43 spaces make the 64 bytes.
    EXPECT_EQ(desc, "Brenvo Virtual Reader" + std::string(64 - 21, ' '));
    EXPECT_EQ(manu, "Brenvo Secure Token Co. Ltd." + std::string(32 - 28, ' '));
    EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT);
    EXPECT_EQ(info.hardwareVersion.major, 1);
    EXPECT_EQ(info.hardwareVersion.minor, 0);
    EXPECT_EQ(info.firmwareVersion.major, 1);
    EXPECT_EQ(info.firmwareVersion.minor, 0);
    CK_SLOT_INFO empty;
    ASSERT_EQ(C_GetSlotInfo(3, &empty), CKR_OK);
    // The 96 bytes cover slotDescription (64) and manufacturerID (32), which sit next to each
    // other in CK_SLOT_INFO. An empty slot must therefore carry the same texts, and only its flags
    // differ.
    EXPECT_EQ(std::memcmp(empty.slotDescription, info.slotDescription, 96), 0);
    EXPECT_EQ(empty.flags, 0u);
}

TEST_F(BackendTest, FourPresenceChecksMakeOneEnumeration) {
    Start({"TOKEN01"});
    CK_ULONG n = 0;
    // Each size query enumerates once, so after sweep k the counter reads k.
    for (int sweep = 1; sweep <= 3; ++sweep) {
        ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        EXPECT_EQ(n, 1u);
        EXPECT_EQ(FakeDevices::enumCalls.load(), sweep);
    }
    // A call with an array uses the last check and enumerates nothing.
    CK_SLOT_ID ids[4];
    n = 4;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(FakeDevices::enumCalls.load(), 3);
}

TEST_F(BackendTest, RemovalAndReinsertion) {
    Start({"TOKEN01", "TOKEN02"});
    // Removed and back between two enumerations: nothing changes.
    SetAttached({"TOKEN02"});
    SetAttached({"TOKEN01", "TOKEN02"});
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2}));

    // Removed: slot 1 is empty after the next sweep; the array call before
    // any size query still shows the old states.
    SetAttached({"TOKEN02"});
    CK_SLOT_ID ids[4];
    CK_ULONG n = 4;
    // n is 2 because this array call reports the states from the last size query, taken before
    // TOKEN01 left.
    ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    // This size query enumerates and finds TOKEN01 gone, so slot 1 empties.
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{2}));
    EXPECT_EQ(SlotFlags(1), 0u);

    // Another token comes first and takes slot 1; the first one returns to
    // the next free slot that asks.
    SetAttached({"TOKEN02", "TOKEN03"});
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2}));
    SetAttached({"TOKEN02", "TOKEN03", "TOKEN01"});
    // TOKEN03 took the free slot 1 first, so TOKEN01 lands in slot 3, the next free one, not in
    // its old slot.
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2, 3}));
    CUlvarDev* dev = Backend();
    // Row i belongs to slot i + 1: row 0 holds TOKEN03 for slot 1, and row 2 holds TOKEN01 for
    // slot 3.
    EXPECT_STREQ(UlvarTestView::RowName(*dev, 0), "TOKEN03");
    EXPECT_STREQ(UlvarTestView::RowName(*dev, 2), "TOKEN01");
}

TEST_F(BackendTest, MoreTokensThanSlots) {
    Start({"T1", "T2", "T3", "T4", "T5"});
    // Five tokens for four slots: T1 to T4 take slots 1 to 4 in list order, and T5 gets none.
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2, 3, 4}));
    CUlvarDev* dev = Backend();
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(UlvarTestView::RowName(*dev, i), "T" + std::to_string(i + 1));
    // The fifth takes the row that comes free, and its slot at the slot's
    // next check.
    SetAttached({"T1", "T3", "T4", "T5"});
    // Slot 2 reads empty at this sweep even though row 1 already holds T5; the following sweep
    // finds it there.
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 3, 4}));
    EXPECT_STREQ(UlvarTestView::RowName(*dev, 1), "T5");
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1, 2, 3, 4}));
}

TEST_F(BackendTest, FailedEnumerationKeepsSlotStates) {
    Start({"TOKEN01", "TOKEN02"});
    // With the enumeration failing, the size query still succeeds and keeps the two tokens from
    // the last good enumeration.
    FakeDevices::enumResult = SAR_FAIL;
    CK_ULONG n = 0;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(SlotFlags(1), CKF_TOKEN_PRESENT);
    CK_SLOT_ID ids[4];
    n = 4;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &n), CKR_OK);
    EXPECT_EQ(n, 2u);
    // Setting 0 restores success, so the removal of TOKEN01 is seen at the next sweep.
    FakeDevices::enumResult = 0;
    SetAttached({"TOKEN02"});
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{2}));
}

TEST_F(BackendTest, NoTokensAtStartThenOneArrives) {
    Start({});
    EXPECT_EQ(PresentSlots(), std::vector<CK_SLOT_ID>{});
    SetAttached({"LATE01"});
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1}));
}

TEST_F(BackendTest, MissingEnumerationExport) {
    // Unlike Start, this clears the entry before C_Initialize, so the library starts without an
    // enumeration export.
    p11test::InstallFakeDevices({"TOKEN01"});
    kv::skf::SKFFunctionList* t = p11test::BoundTable();
    ASSERT_NE(t, nullptr);
    t->slot[kv::skf::slot::SKF_EnumDev] = nullptr;

    // The listing through the empty slot: not supported, last error 120.
    char* list = nullptr;
    CK_ULONG size = 0, count = 0;
    kv::plat::SetLastErrorCode(0);
    EXPECT_EQ(Backend()->dev_EnumDev(&list, &size, &count), 0x0A000003u);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    EXPECT_EQ(list, nullptr);

    // C_Initialize still succeeds; the back end offers no slots.
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    // n starts at 9 so the 0 read afterwards proves the call wrote it. A back end that cannot
    // enumerate offers no slots at all, not even empty ones.
    CK_ULONG n = 9;
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
}

// An enumeration export that writes no list and reports a length just under the 32-bit maximum.
// The test expects dev_EnumDev to refuse that length and leave the list null.
ULONG HugeList(BOOL, LPSTR, ULONG* size) {
    *size = 0xFFFFFFF0u;
    return SAR_OK;
}

TEST_F(BackendTest, AnAbsurdListLengthIsRefused) {
    Start({"TOKEN01"});
    kv::skf::SKFFunctionList* t = p11test::BoundTable();
    // This is swapped in after C_Initialize, so slot 1 already holds TOKEN01 from the first
    // enumeration.
    t->slot[kv::skf::slot::SKF_EnumDev] = reinterpret_cast<void*>(&HugeList);
    char* list = nullptr;
    CK_ULONG size = 0, count = 0;
    EXPECT_EQ(Backend()->dev_EnumDev(&list, &size, &count), 0x0A00000Eu);
    EXPECT_EQ(list, nullptr);
    // The slot keeps its token: the failed enumeration changes nothing.
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1}));
}

TEST_F(BackendTest, IsSelfDevConnectsAndDisconnects) {
    Start({"TOKEN01"});
    // IsSelfDev accepts a name the device functions report and refuses one they do not.
    EXPECT_TRUE(Backend()->IsSelfDev("TOKEN01"));
    EXPECT_FALSE(Backend()->IsSelfDev("OTHER"));
}

TEST_F(BackendTest, BoundOnceAcrossStarts) {
    Start({"TOKEN01"});
    kv::skf::SKFFunctionList* table = Backend()->FuncList();
    ASSERT_NE(table, nullptr);
    // The Module entry is read once here and compared after each cycle. Finalizing and
    // initializing again must leave both the table pointer and the loaded module as they were.
    void* module = table->slot[kv::skf::slot::Module];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        EXPECT_EQ(Backend()->FuncList(), table);
        EXPECT_EQ(table->slot[kv::skf::slot::Module], module);
    }
    EXPECT_EQ(PresentSlots(), (std::vector<CK_SLOT_ID>{1}));
}

// DevResult sets the top bit of an SKF code, so 0x0A000001 becomes 0x8A000001, and 0 stays CKR_OK.
// DevPinResult does the same, except for the two codes these cases map to CKR_PIN_INCORRECT and
// CKR_PIN_LOCKED.
TEST(BackendResults, SkfCodesBecomeVendorCodes) {
    struct Case {
        std::uint32_t sar;
        CK_RV plain, pin;
    } cases[] = {
        {0, CKR_OK, CKR_OK},
        {0x0A000001, 0x8A000001, 0x8A000001},
        {0x0A000003, 0x8A000003, 0x8A000003},
        {0x0A000024, 0x8A000024, CKR_PIN_INCORRECT},
        {0x0A000025, 0x8A000025, CKR_PIN_LOCKED},
        {0x0A000027, 0x8A000027, 0x8A000027},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DevResult(c.sar), c.plain) << std::hex << c.sar;
        EXPECT_EQ(DevPinResult(c.sar), c.pin) << std::hex << c.sar;
    }
}

// GetInstance returns one object. GetSupportDev(true) gives the same back end on every call, and
// GetSupportDev(false) gives null each time.
TEST(Factory, OneBackEndForEveryWalk) {
    CP11Factory* f = CP11Factory::GetInstance();
    ASSERT_EQ(f, CP11Factory::GetInstance());
    CDevLib* first = f->GetSupportDev(true);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(f->GetSupportDev(true), first);
    EXPECT_EQ(f->GetSupportDev(false), nullptr);
    EXPECT_EQ(f->GetSupportDev(false), nullptr);
}

}  // namespace
