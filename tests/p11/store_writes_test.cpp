// Writes through the SKF library beneath the PKCS #11 library, in process:
// SKF files larger than the free room beside them rewritten (in place, never
// refused), and PKCS #11 writers on a multi-application token stopped at
// each token write (no application nobody made appears at the next open).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/suite_settings.h"
#include "multi_app_token.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "platform/files.h"
#include "stopped_writers.h"

namespace {

using p11test::Backend;
using p11test::kMultiPin;

class StoreWrites : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("KVSOFT_LOG_DIR", folder_.path().c_str(), 1); }
    void TearDown() override {
        C_Finalize(nullptr);
        sim_->stop();
    }
    kv_test::TempFolder folder_{"kvp11"};
    // Saved at every write: in memory where the system has a memory file system.
    std::unique_ptr<kv::sim::SimProcess> sim_ = p11test::NewSimInMemory();
};

// SKF files on an empty token larger than the free room beside them (a
// 16000-byte file, and the largest the token takes): written whole twice and
// 100 bytes at offset 0, each SAR_OK, each read back as last written. A
// rewrite without room for a copy goes in place.
TEST_F(StoreWrites, LargeSkfFilesAreRewritable) {
    ASSERT_EQ(sim_->installPersonalised(), "");
    std::string serial = kv::testdata::kPersonalisedSerial;
    ASSERT_EQ(sim_->serve({serial}), "");
    ASSERT_EQ(p11test::BindRealSkf(), "");
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, serial.data(), &dev), SAR_OK);
    std::string name = "REVA-Zuzivezudiz";
    ASSERT_EQ(KV_SKF_CALL(t, SKF_OpenApplication, dev, name.data(), &app), SAR_OK);
    ULONG left = 0;
    std::string pin = SuiteSettings_Get().factoryUserPin;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_VerifyPIN, app, USER_TYPE, pin.data(), &left), SAR_OK);
    constexpr ULONG kLargest = 30720;  // the value area of the token's directory
    std::string big = "big";
    EXPECT_EQ(KV_SKF_CALL(t, SKF_CreateFile, app, big.data(), kLargest + 1, 0xFFu, 0x10u),
              SAR_NO_ROOM);
    for (const ULONG size : {ULONG{16000}, kLargest}) {
        SCOPED_TRACE(size);
        std::string file = "f" + std::to_string(size);
        ASSERT_EQ(KV_SKF_CALL(t, SKF_CreateFile, app, file.data(), size, 0xFFu, 0x10u), SAR_OK);
        std::vector<BYTE> value(size);
        for (int round = 0; round < 3; ++round) {
            if (round < 2) {
                for (ULONG k = 0; k < size; ++k) value[k] = BYTE(round * 97 + k % 251);
                EXPECT_EQ(KV_SKF_CALL(t, SKF_WriteFile, app, file.data(), 0, value.data(), size),
                          SAR_OK);
            } else {
                std::vector<BYTE> head(100, 0x5A);
                std::copy(head.begin(), head.end(), value.begin());
                EXPECT_EQ(KV_SKF_CALL(t, SKF_WriteFile, app, file.data(), 0, head.data(), 100),
                          SAR_OK);
            }
            std::vector<BYTE> back(size);
            ULONG got = size;
            ASSERT_EQ(KV_SKF_CALL(t, SKF_ReadFile, app, file.data(), 0, size, back.data(), &got),
                      SAR_OK);
            EXPECT_EQ(got, size);
            EXPECT_TRUE(back == value) << "round " << round;
        }
        ASSERT_EQ(KV_SKF_CALL(t, SKF_DeleteFile, app, file.data()), SAR_OK);
    }
    KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
}

// The applications of a multi-application token (SKF, a fresh connection:
// the open that reconciles the block with the token).
std::vector<std::string> Applications(const std::string& serial) {
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    std::vector<std::string> out;
    if (KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(serial.c_str()), &dev) != SAR_OK)
        return {"<no device>"};
    char list[512] = {};
    ULONG size = sizeof list;
    if (KV_SKF_CALL(t, SKF_EnumApplication, dev, list, &size) == SAR_OK)
        for (const char* p = list; p < list + size && *p != '\0'; p += std::strlen(p) + 1)
            out.emplace_back(p);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    return out;
}

// Writers on a multi-application token stopped at each token write: a data
// object made (under a hidden name first, then renamed) and another
// destroyed. The next open never hands an object to an application nobody
// made, and the application lists each object whole or not at all.
TEST_F(StoreWrites, MultiApplicationCutsInventNoApplication) {
    const std::string serial = "KVMULTI2";
    ASSERT_EQ(p11test::MakeMultiAppToken(*sim_, serial, kMultiPin), "");
    const std::string was(300, 'w'), now(700, 'n');
    auto session = [](bool login) {
        CK_SESSION_HANDLE s = 0;
        if (C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
            return CK_SESSION_HANDLE{0};
        if (login && C_Login(s, CKU_USER,
                             reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(kMultiPin.data())),
                             kMultiPin.size()) != CKR_OK)
            return CK_SESSION_HANDLE{0};
        return s;
    };
    auto data = [](CK_SESSION_HANDLE s, const std::string& label) {
        p11test::Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, label);
        const auto found = p11test::Find(s, t);
        return found.size() == 1 ? p11test::Attr(s, found[0], CKA_VALUE) : std::string("-");
    };
    auto make = [](CK_SESSION_HANDLE s, const std::string& label, const std::string& value) {
        p11test::Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Str(CKA_LABEL, label)
            .Str(CKA_VALUE, value);
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(s, t.data(), t.size(), &h);
    };
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = session(true);
    ASSERT_NE(s, 0u);
    ASSERT_EQ(make(s, "D", was), CKR_OK);
    ASSERT_EQ(make(s, "E", was), CKR_OK);
    C_Finalize(nullptr);
    sim_->stop();
    std::string start;
    ASSERT_TRUE(kv::plat::ReadWholeFile(sim_->imagePath(serial), start, 1u << 24));
    const auto work = [&] {
        CK_SESSION_HANDLE w = session(true);
        p11test::Tmpl e;
        e.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "E");
        const auto fe = p11test::Find(w, e);
        return w != 0 && fe.size() == 1 && make(w, "N", now) == CKR_OK &&
               C_DestroyObject(w, fe[0]) == CKR_OK;
    };
    bool killed = true;
    int n = 1;
    for (; killed && n < 200; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        sim_->stop();
        ASSERT_TRUE(kv::plat::ReplaceFileAtomic(sim_->imagePath(serial), start));
        ASSERT_EQ(sim_->serve({serial}), "");
        killed = p11test::StoppedAt(
            *sim_, serial, n, [] { return true; }, work, [] {});
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        if (killed) Applications(serial);  // the first wait for the lock a killed writer left
        EXPECT_EQ(Applications(serial), std::vector<std::string>{"P11APP"})
            << "an application nobody made";
        const CK_SESSION_HANDLE r = session(true);
        ASSERT_NE(r, 0u);
        const std::string vd = data(r, "D"), vn = data(r, "N"), ve = data(r, "E");
        EXPECT_TRUE(vn == "-" || vn == now) << "N: " << vn.size() << " bytes";
        EXPECT_TRUE(ve == "-" || ve == was) << "E: " << ve.size() << " bytes";
        EXPECT_EQ(vd, was);
        if (!killed) {
            EXPECT_EQ(vn, now);
            EXPECT_EQ(ve, "-");
        }
        C_Finalize(nullptr);
    }
    EXPECT_GT(n, 3) << "the writer was never stopped";
    EXPECT_FALSE(killed) << "the writer never finished";
}

}  // namespace
