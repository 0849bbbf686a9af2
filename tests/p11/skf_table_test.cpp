// The shared SKF binding table: slot layout, the three binding sets, binding
// against a library that lacks most names, and the empty-slot call rule.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "common/skf_function_list.h"
#include "platform/last_error.h"

namespace {

using kv::skf::Binder;
using kv::skf::SKFFunctionList;

std::set<unsigned> Range(unsigned from, unsigned to) {
    std::set<unsigned> s;
    for (unsigned i = from; i <= to; ++i) s.insert(i);
    return s;
}

std::set<unsigned> SetOf(Binder b) {
    std::set<unsigned> s;
    for (auto v : kv::skf::BoundSlots(b)) s.insert(v);
    return s;
}

TEST(SkfTable, SlotNamesAndReservedSlots) {
    EXPECT_STREQ(kv::skf::SlotName(2), "SKF_WaitForDevEvent");
    EXPECT_STREQ(kv::skf::SlotName(78), "SKF_MacFinal");
    EXPECT_STREQ(kv::skf::SlotName(79), "SKFEX_RSADecrypt");
    EXPECT_STREQ(kv::skf::SlotName(83), "SKF_CloseHandle");
    EXPECT_STREQ(kv::skf::SlotName(95), "SKF_GetUKeyInfo");
    for (unsigned s : {0u, 1u, 82u, 84u, 85u, 86u, 87u, 96u, 1000u})
        EXPECT_EQ(kv::skf::SlotName(s), nullptr) << s;
    // Every named slot maps back to itself.
    for (unsigned s = 0; s < kv::skf::kSlotCount; ++s) {
        if (const char* n = kv::skf::SlotName(s)) {
            EXPECT_EQ(kv::skf::SlotOf(n), s) << n;
        }
    }
    // SlotOf answers 0 for a name the table does not bind, so 0 also means not found; this is why
    // slot 0 never carries a name.
    EXPECT_EQ(kv::skf::SlotOf("SKF_GenerateKey"), 0u);  // exported, never bound
    EXPECT_EQ(kv::skf::slot::SKF_GetUKeyInfo, 95u);
}

TEST(SkfTable, BindingSetsOfTheThreeDeliverables) {
    // Provider: 2 through 78 is 77 slots, plus 83 and the six from 88 to 93, giving 84.
    std::set<unsigned> provider = Range(2, 78);
    provider.insert(83);
    for (unsigned s : Range(88, 93)) provider.insert(s);
    EXPECT_EQ(SetOf(Binder::Provider), provider);

    // Pkcs11: 80 slots from 2 to 81, plus 83 and the eight from 88 to 95, giving 89. The size
    // check below is run on the raw list, so a duplicate would show there and not in the set.
    std::set<unsigned> pkcs11 = Range(2, 81);
    pkcs11.insert(83);
    for (unsigned s : Range(88, 95)) pkcs11.insert(s);
    EXPECT_EQ(SetOf(Binder::Pkcs11), pkcs11);
    EXPECT_EQ(kv::skf::BoundSlots(Binder::Pkcs11).size(), 89u);  // no slot twice

    // Tool: 39 + 3 + 6 + 4 + 5 ranged slots plus the four singles gives the 61 checked below.
    std::set<unsigned> tool = Range(2, 40);
    for (auto r : {Range(42, 44), Range(46, 51), Range(53, 56), Range(62, 66)})
        tool.insert(r.begin(), r.end());
    for (unsigned s : {60u, 83u, 88u, 89u}) tool.insert(s);
    EXPECT_EQ(SetOf(Binder::Tool), tool);
    EXPECT_EQ(tool.size(), 61u);
}

// Gathers the names the binder reports through the context pointer. Being a set, a name reported
// twice counts once.
struct Missing {
    std::set<std::string> names;
    static void Note(void* ctx, const char* name) {
        static_cast<Missing*>(ctx)->names.insert(name);
    }
};

// Empty when KV_P11_FAKE_SKF_DIR is unset, so the load fails and the test stops at its assertion.
std::string FakeLibrary() {
    const char* dir = std::getenv("KV_P11_FAKE_SKF_DIR");
    return dir != nullptr ? std::string(dir) + "/" + kv::skf::kSkfLibraryFile : std::string();
}

TEST(SkfTable, BindAgainstALibraryMissingMostNames) {
    struct Case {
        Binder binder;
        std::size_t bound;  // names the fake library has, of this set
        bool hasUKeyInfo;
    } cases[] = {{Binder::Provider, 3, false}, {Binder::Pkcs11, 4, true}, {Binder::Tool, 3, false}};
    for (const Case& c : cases) {
        kv::plat::LibHandle lib = kv::plat::LoadLibraryFile(FakeLibrary());
        ASSERT_NE(lib, nullptr) << kv::plat::LastLibraryError();
        SKFFunctionList list;
        // The 0xEE fill makes any slot that BindSlots leaves untouched non-null. The nullptr
        // checks therefore show it clears reserved and unbound slots itself.
        std::memset(&list, 0xEE, sizeof list);
        Missing missing;
        // The return counts the names of the set that resolved. Each other name of the set reaches
        // Note, so bound plus missing equals the set's size.
        EXPECT_EQ(kv::skf::BindSlots(list, lib, c.binder, &Missing::Note, &missing), c.bound);
        // Slot 1 holds the library handle rather than a function.
        EXPECT_EQ(list.slot[1], lib);
        for (unsigned s : {0u, 82u, 84u, 85u, 86u, 87u}) EXPECT_EQ(list.slot[s], nullptr) << s;
        EXPECT_NE(list.slot[kv::skf::slot::SKF_EnumDev], nullptr);
        EXPECT_EQ(list.slot[kv::skf::slot::SKF_GetUKeyInfo] != nullptr, c.hasUKeyInfo);
        EXPECT_EQ(missing.names.size(), kv::skf::BoundSlots(c.binder).size() - c.bound);
        // The Tool set does not include SKF_ECCSignRawData, so only the other two sets must report
        // it missing.
        EXPECT_TRUE(missing.names.count("SKF_ECCSignRawData") != 0 || c.binder == Binder::Tool);
        // Slots outside the set stay empty even when the library has the name.
        if (c.binder != Binder::Pkcs11) {
            EXPECT_EQ(list.slot[kv::skf::slot::SKF_GetUKeyInfo], nullptr);
        }
        // Unbind clears every slot, the library handle in slot 1 included.
        kv::skf::Unbind(list);
        for (void* p : list.slot) EXPECT_EQ(p, nullptr);
    }
}

TEST(SkfTable, CallRuleForEmptyAndBoundSlots) {
    kv::plat::LibHandle lib = kv::plat::LoadLibraryFile(FakeLibrary());
    ASSERT_NE(lib, nullptr);
    SKFFunctionList list;
    // Without a callback, missing names are simply not reported.
    kv::skf::BindSlots(list, lib, Binder::Pkcs11);

    using EnumFn = std::uint32_t (*)(int, char*, std::uint32_t*);
    std::uint32_t size = 0;
    kv::plat::SetLastErrorCode(0);
    // With a null buffer, SKF_EnumDev only writes the needed length into size. A bound slot leaves
    // the last error at 0.
    EXPECT_EQ(kv::skf::Call<EnumFn>(&list, kv::skf::slot::SKF_EnumDev, 1, nullptr, &size), 0u);
    EXPECT_EQ(size, 15u);  // two names and the closing NUL
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 0u);

    // Empty slot: not called, SAR_NOTSUPPORTYETERR and last error 120.
    EXPECT_EQ(kv::skf::Call<EnumFn>(&list, kv::skf::slot::SKF_ECCSignRawData, 1, nullptr, &size),
              0x0A000003u);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    // No table at all behaves the same; so do slots 0, 1 and out of range.
    kv::plat::SetLastErrorCode(0);
    EXPECT_EQ(kv::skf::Call<EnumFn>(nullptr, kv::skf::slot::SKF_EnumDev, 1, nullptr, &size),
              0x0A000003u);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    // Slot 1 holds the handle, not a function, so Call refuses it. 96 is past the table.
    EXPECT_EQ(kv::skf::Call<EnumFn>(&list, 1, 1, nullptr, &size), 0x0A000003u);
    EXPECT_EQ(kv::skf::Call<EnumFn>(&list, 96, 1, nullptr, &size), 0x0A000003u);

    // A closing call through an empty slot only sets the last error.
    using CloseFn = std::uint32_t (*)(void*);
    kv::plat::SetLastErrorCode(0);
    // CallClosing has no return value, so the last error is the only sign of the empty slot.
    kv::skf::CallClosing<CloseFn>(&list, kv::skf::slot::SKF_CloseApplication, nullptr);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    kv::skf::Unbind(list);
}

TEST(SkfTable, NoLibraryLeavesEverySlotEmpty) {
    SKFFunctionList list;
    // A null library binds nothing, and BindSlots still empties every slot of an uninitialised
    // table.
    EXPECT_EQ(kv::skf::BindSlots(list, nullptr, Binder::Provider), 0u);
    for (void* p : list.slot) EXPECT_EQ(p, nullptr);
    kv::skf::Unbind(list);  // nothing to free
    // A second Unbind on an already empty table must also be harmless.
    kv::skf::Unbind(list);
}

}  // namespace
