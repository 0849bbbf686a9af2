// The tool's binding of the SKF library against a small stand-in library.
#include <gtest/gtest.h>

#include <string>

#include "common/test_env.h"
#include "platform/last_error.h"
#include "tool/core/client_log.h"
#include "tool/core/skf_binding.h"

using namespace kv::tool;

namespace {

// The fixed hour makes the log file name predictable, so Log() can read the file that holds this
// test's lines.
kv::plat::LocalTime FixedHour() { return {2024, 5, 7, 11, 0, 0, 0, 2}; }

class BindingTest : public CommonEnv {
protected:
    void SetUp() override {
        CommonEnv::SetUp();
        kv::plat::SetLocalTimeSource(&FixedHour);
        LogInit(4, "CLIENT", (logDir_ / "Tovren_Kalvio_DIzoRido").c_str());
    }
    void TearDown() override {
        // The process-wide table bound by LoadSkfLibrary is dropped after each test, so a table
        // bound in one test is never seen by the next.
        FreeSkfLibrary();
        LogInit(1, "", "");
        CommonEnv::TearDown();
    }
    std::string Log() { return ReadFile(logDir_ / "Tovren_Kalvio_DIzoRido_2024-05-07-11.log"); }
};

TEST_F(BindingTest, StandInWithoutEnumDev) {
    SKFFunctionList* list = nullptr;
    ASSERT_EQ(GetSKFFunctionList(&list, KV_FAKE_SKF_DIR), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_NE(list->slot[kv::skf::slot::Module], nullptr);

    // Bound: the tool's names the stand-in exports.
    DEVHANDLE h = nullptr;
    char name[] = "x";
    EXPECT_EQ(KV_SKF_CALL(list, SKF_ConnectDev, name, &h), 0x0A0000AAu);
    EXPECT_NE(list->slot[kv::skf::slot::SKF_CloseHandle], nullptr);
    // Exported, but not among the tool's names; and the slots no one binds.
    for (std::size_t s : {0, 41, 82, 84, 85, 86, 87, 90})
        EXPECT_EQ(list->slot[s], nullptr) << "slot " << s;

    // Missing: an empty slot answers 0x0A000003 with last error 120.
    EXPECT_EQ(list->slot[kv::skf::slot::SKF_EnumDev], nullptr);
    // Cleared first, so the 120 checked below can only come from the empty-slot path.
    kv::plat::SetLastErrorCode(0);
    char buf[16];
    ULONG size = sizeof buf;
    EXPECT_EQ(KV_SKF_CALL(list, SKF_EnumDev, TRUE, buf, &size), 0x0A000003u);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    EXPECT_NE(Log().find("GetProcAddress SKF_EnumDev ERR:["), std::string::npos);
    EXPECT_NE(Log().find("GetSKFFunctionList start..."), std::string::npos);
    ReleaseSKFFunctionList(list);
}

TEST_F(BindingTest, NoLibrary) {
    // A non-null start value shows that a failed bind writes null back rather than leaving the
    // pointer untouched.
    SKFFunctionList* list = reinterpret_cast<SKFFunctionList*>(0x1);
    EXPECT_EQ(GetSKFFunctionList(&list, (root_ / "empty").string()), -1);
    EXPECT_EQ(list, nullptr);
    // A failed load leaves the process-wide table unbound, as SkfList() returning null shows.
    EXPECT_EQ(LoadSkfLibrary((root_ / "empty").string()), -1);
    EXPECT_EQ(SkfList(), nullptr);
    const std::string log = Log();
    EXPECT_NE(log.find("LoadLibrary libTovren_Kalvio_RIRUV.so ERR["), std::string::npos);
    EXPECT_NE(log.find("Get SKF Function List err[0xffffffff]"), std::string::npos);
}

TEST_F(BindingTest, ProcessWideTable) {
    ASSERT_EQ(LoadSkfLibrary(KV_FAKE_SKF_DIR), 0);
    ASSERT_NE(SkfList(), nullptr);
    EXPECT_NE(SkfList()->slot[kv::skf::slot::SKF_ConnectDev], nullptr);
    FreeSkfLibrary();
    EXPECT_EQ(SkfList(), nullptr);
    // Freeing when nothing is bound must be harmless, because TearDown frees again after this
    // test.
    FreeSkfLibrary();  // unbound: nothing
}

}  // namespace
