// The token model against simulated tokens through the real SKF library
// (libTovren_Kalvio_RIRUV.so of the build).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "KV_HD_Ulvar7/face/api.h"
#include "common/suite_settings.h"
#include "common/test_env.h"
#include "personalised_image.h"
#include "platform/dynlib.h"
#include "platform/files.h"
#include "build_dir.h"
#include "scripted_window.h"
#include "set_up.h"
#include "sim_process.h"
#include "token_sim/state.h"
#include "tool/core/application_obj.h"
#include "tool/core/client_log.h"
#include "tool/core/contain_obj.h"
#include "tool/core/device_list.h"
#include "tool/core/file_obj.h"

using namespace kv::tool;

namespace {

// Binds the SKF library once for the whole suite; each test gets its own simulator process,
// scripted window and log folder.
class SimToolTest : public CommonEnv {
protected:
    static void SetUpTestSuite() {
        // A failed bind is kept in error_ and reported by each test's SetUp instead of stopping
        // the suite set-up; list_ is nulled so no test uses a half-bound list.
        error_ = kv_test::SetUpSteps([] {
            const std::string dir = kv_test::BuildPath("lib");
            ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
            // The wait-scale variable just above is set with overwrite 0, so a value already in
            // the environment wins.
            const int rc = GetSKFFunctionList(&list_, dir);
            if (rc == 0) return std::string();
            list_ = nullptr;
            return "cannot bind the SKF library in " + dir + ": " + std::to_string(rc);
        });
    }
    static void TearDownTestSuite() {
        ReleaseSKFFunctionList(list_);
        list_ = nullptr;
    }
    // The mapping suffix keeps this test's shared mapping apart from any other; logging goes to
    // logDir_ so Log() can be searched for PINs and keys.
    void SetUp() override {
        CommonEnv::SetUp();
        ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", suffix_.c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(),
                 1);  // the certificate store of the test
        LogInit(4, "CLIENT", (logDir_ / "Tovren_Kalvio_DIzoRido").c_str());
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
    }
    void TearDown() override {
        // Logging is re-initialised with empty names before the base class tears down the test's
        // folders.
        LogInit(1, "", "");
        CommonEnv::TearDown();
    }

    // The ready-made personalised token (one-application mode).
    void ServePersonalised() {
        // ASSERTs here only leave this helper, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
    }

    // A token personalised as its maker hands it out (`kvtoken-sim create
    // --personalised`): the device library's InitTokenFile and, for a
    // multi-application token, the fixed token PIN and the unset sealed
    // device-authentication key that its DevAuth expects.
    void ServeFresh(kv::sim::SimProcess& sim, const std::string& serial, kv::sim::AppMode mode) {
        // Serial, application mode, the CD-ROM and HID interfaces, a four-byte version and a hex
        // string, all passed to the simulator as given.
        ASSERT_EQ(sim.createPersonalised({{serial,
                                           mode,
                                           kv::sim::kIfCdrom | kv::sim::kIfHid,
                                           {0x03, 0x01, 0x80, 0x00},
                                           "4B56544F4F4C3031"}}),
                  "");
        ASSERT_EQ(sim.serve({serial}), "");
        sim.exportTokenDir();
    }

    std::unique_ptr<CDevObject> Read(const char* serial) {
        // EXPECT rather than ASSERT, because the helper returns a value; the object comes back
        // even when opening or reading failed.
        auto dev = std::make_unique<CDevObject>(&wnd_, list_, serial);
        EXPECT_EQ(dev->OpenToken(), SAR_OK);
        EXPECT_EQ(dev->GetAllInfo(), SAR_OK);
        return dev;
    }

    std::string FactoryKey() {
        // The raw key bytes as a string, used both as AuthDevice's script answer and as the text
        // searched for in the log.
        const auto& k = SuiteSettings_Get().factoryDevAuthKey;
        return std::string(reinterpret_cast<const char*>(k.data()), k.size());
    }
    std::string UserPin() { return SuiteSettings_Get().factoryUserPin; }

    std::string Log() {
        std::string all;
        // Joins every file of the log folder, so a secret found in any one of them fails the
        // check.
        for (const std::string& f : FilesIn(logDir_)) all += ReadFile(logDir_ / f);
        return all;
    }

    static SKFFunctionList* list_;
    static inline std::string error_;
    kv::sim::SimProcess sim_;
    ScriptedWindow wnd_;
};

SKFFunctionList* SimToolTest::list_ = nullptr;

TEST_F(SimToolTest, DeviceInformationOfThePersonalisedToken) {
    ASSERT_NO_FATAL_FAILURE(ServePersonalised());
    char path[kTokenNameSize] = "KVPERSO01";
    // ProbeSkfDevice rewrites the buffer with the path of the device it finds, which here is the
    // serial itself.
    ASSERT_EQ(ProbeSkfDevice(list_, path), SAR_OK);
    EXPECT_STREQ(path, kv::testdata::kPersonalisedSerial);

    CDevObject dev(&wnd_, list_, kv::testdata::kPersonalisedSerial);
    ASSERT_EQ(dev.OpenToken(), SAR_OK);
    ASSERT_EQ(dev.GetDevInfoFromSKF(), SAR_OK);
    EXPECT_STREQ(dev.SerialNumber(), kv::testdata::kPersonalisedSerial);
    EXPECT_EQ(dev.LabelText(), "Key Device");
    EXPECT_FALSE(dev.Unformatted());
    // 2 when the firmware's first byte is non-zero, otherwise 1.
    EXPECT_EQ(dev.RawSignMode(), dev.FwVersion()[0] != 0 ? 2 : 1);
    char cos[64];
    ASSERT_EQ(dev.GetCosVersion(cos, sizeof cos), 0u);
    char expect[64];
    // On success GetCosVersion returns 0 and gives the hardware bytes, then the firmware bytes, as
    // four upper-case hex pairs.
    std::snprintf(expect, sizeof expect, "%02X %02X %02X %02X", dev.HwVersion()[0],
                  dev.HwVersion()[1], dev.FwVersion()[0], dev.FwVersion()[1]);
    EXPECT_STREQ(cos, expect);
    std::uint8_t r[8];
    // A random-number call shows that the handle opened by OpenToken reaches the token.
    ASSERT_EQ(KV_SKF_CALL(list_, SKF_GenRandom, dev.Handle(), r, 8u), SAR_OK);
    EXPECT_EQ(dev.IsPresent(), 1);
}

TEST_F(SimToolTest, BlankTokenIsLeftOut) {
    // Our SKF library answers SAR_FAIL for the device information of a token
    // without a file system: it is left out like any unreadable token.
    kv::sim::TokenState blank;
    blank.serial = "KVBLANK01";
    blank.version = {0x03, 0x01, 0x80, 0x00};
    ASSERT_EQ(kv::sim::saveImage(sim_.imagePath(blank.serial), blank), "");
    ASSERT_EQ(sim_.serve({blank.serial}), "");
    sim_.exportTokenDir();
    DeviceList devices(&wnd_, list_);
    // Enumeration yields no device, and the tree falls back to a single root with string 211.
    devices.EnumDev();
    EXPECT_EQ(devices.Count(), 0u);
    devices.BuildTree(wnd_);
    EXPECT_EQ(wnd_.Children(0), std::vector<std::string>({"No Device"}));
}

TEST_F(SimToolTest, PersonalisedTokenReadIntoNodes) {
    ASSERT_NO_FATAL_FAILURE(ServePersonalised());
    DeviceList devices(&wnd_, list_);
    ASSERT_EQ(devices.EnumDev(), SAR_OK);
    ASSERT_EQ(devices.Count(), 1u);
    CDevObject* dev = devices.At(0);
    EXPECT_STREQ(dev->SerialNumber(), kv::testdata::kPersonalisedSerial);
    EXPECT_EQ(dev->Name(), kv::testdata::kPersonalisedSerial);
    EXPECT_EQ(dev->LabelText(), "Key Device");
    EXPECT_FALSE(dev->Unformatted());
    EXPECT_EQ(dev->RawSignMode(), dev->FwVersion()[0] != 0 ? 2 : 1);
    ASSERT_EQ(dev->AppCount(), 1u);
    CApplicationObj* app = dev->App(0);
    EXPECT_EQ(app->Name(), kInitAppName);
    EXPECT_FALSE(app->PinChanged());
    EXPECT_EQ(app->Retries(), 6u);
    // The read posted the default-PIN prompt for the application.
    ASSERT_EQ(wnd_.defaultPinPosts.size(), 1u);
    EXPECT_EQ(wnd_.defaultPinPosts[0], app);

    devices.BuildTree(wnd_);
    // The root shows the label, not the serial; it is key 1, so its children are the token's
    // applications.
    EXPECT_EQ(wnd_.Children(0), std::vector<std::string>({"Key Device"}));
    EXPECT_EQ(wnd_.Children(1), std::vector<std::string>({kInitAppName}));
    // The user PIN must not appear in any log file after the read.
    EXPECT_EQ(Log().find(UserPin()), std::string::npos);
}

TEST_F(SimToolTest, ContainersAndFilesReadIntoNodes) {
    ASSERT_NO_FATAL_FAILURE(ServePersonalised());
    {
        // Raw SKF calls, outside the model, add a container and a 32-byte file, then close
        // everything so that Read sees them afresh.
        DEVHANDLE dev = nullptr;
        char serial[] = "KVPERSO01";
        ASSERT_EQ(KV_SKF_CALL(list_, SKF_ConnectDev, serial, &dev), SAR_OK);
        HAPPLICATION app = nullptr;
        char name[64] = "REVA-Zuzivezudiz";  // zero bytes behind the name (extended names)
        ASSERT_EQ(KV_SKF_CALL(list_, SKF_OpenApplication, dev, name, &app), SAR_OK);
        std::string pin = UserPin();
        ULONG retries = 0;
        std::uint32_t rc = KV_SKF_CALL(list_, SKF_VerifyPIN, app, 1u, pin.data(), &retries);
        ASSERT_EQ(rc, SAR_OK);
        HCONTAINER con = nullptr;
        char conName[64] = "KVCON1";
        rc = KV_SKF_CALL(list_, SKF_CreateContainer, app, conName, &con);
        ASSERT_EQ(rc, SAR_OK);
        KV_SKF_CLOSE(list_, SKF_CloseContainer, con);
        char fileName[64] = "KVFILE1";
        rc = KV_SKF_CALL(list_, SKF_CreateFile, app, fileName, 32u, 0xFFu, 0x11u);
        ASSERT_EQ(rc, SAR_OK);
        KV_SKF_CLOSE(list_, SKF_CloseApplication, app);
        KV_SKF_CLOSE(list_, SKF_DisConnectDev, dev);
    }
    auto dev = Read(kv::testdata::kPersonalisedSerial);
    ASSERT_EQ(dev->AppCount(), 1u);
    CApplicationObj* app = dev->App(0);
    ASSERT_EQ(app->ContainerCount(), 1u);
    EXPECT_EQ(app->Container(0)->Name(), "KVCON1");
    EXPECT_EQ(app->Container(0)->Type(), 0u);  // no key pair yet
    ASSERT_EQ(app->FileCount(), 1u);
    EXPECT_EQ(app->File(0)->ItemText(), "KVFILE1(32 Byte)");

    // Deletions with scripted prompts: cancelled, wrong PIN, confirmed.
    EXPECT_EQ(app->DeleteContainer("KVCON1"), -1);
    // With pins empty VerifyPIN returns 0 at once, the deletion gives -1 and no message is
    // recorded.
    EXPECT_TRUE(wnd_.messages.empty());
    wnd_.pins = {"000000"};
    // One wrong PIN records message 226 with 5, the retries left out of 6.
    EXPECT_EQ(app->DeleteContainer("KVCON1"), -1);
    EXPECT_EQ(wnd_.messages, std::vector<int>{226});
    EXPECT_EQ(wnd_.messageArgs, std::vector<long>{5});
    wnd_.messages.clear();
    wnd_.pins = {UserPin()};
    // The right PIN lets the container's second action delete it and record 263; messages are
    // cleared between steps so that each check sees only its own.
    app->Container(0)->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_EQ(wnd_.messages, std::vector<int>{263});
    wnd_.messages.clear();
    wnd_.pins = {UserPin()};
    app->File(0)->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_EQ(wnd_.messages, std::vector<int>{277});
    // Re-reading from the token shows that both deletions reached it.
    ASSERT_EQ(dev->GetAllInfo(), SAR_OK);
    EXPECT_EQ(dev->App(0)->ContainerCount(), 0u);
    EXPECT_EQ(dev->App(0)->FileCount(), 0u);
}

TEST_F(SimToolTest, DeviceAuthenticationWithTheConfiguredKey) {
    ASSERT_NO_FATAL_FAILURE(ServePersonalised());
    auto dev = std::make_unique<CDevObject>(&wnd_, list_, kv::testdata::kPersonalisedSerial);
    ASSERT_EQ(dev->OpenToken(), SAR_OK);
    // Without arguments the configured key is used.
    std::uint32_t rc = dev->AuthenticateDevice();
    EXPECT_EQ(rc, SAR_OK);
    const std::string wrong = "0123456789ABCDEF";
    EXPECT_NE(dev->AuthenticateDevice(wrong.data(), wrong.size()), SAR_OK);
    const std::string key = FactoryKey();
    EXPECT_EQ(dev->AuthenticateDevice(key.data(), key.size()), SAR_OK);
    // The key bytes must not appear in any log file.
    EXPECT_EQ(Log().find(key), std::string::npos);
}

TEST_F(SimToolTest, InitializeTokenInBothModes) {
    struct Case {
        const char* serial;
        kv::sim::AppMode mode;
    } cases[] = {{"KVTOOLONE1", kv::sim::AppMode::One}, {"KVTOOLMUL1", kv::sim::AppMode::Multi}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        // A SimProcess local to the loop body serves each token only for its own case; wnd_ is
        // reset so that scripts and records do not carry over from the case before.
        kv::sim::SimProcess sim;
        ASSERT_NO_FATAL_FAILURE(ServeFresh(sim, c.serial, c.mode));
        wnd_ = ScriptedWindow{};
        auto dev = Read(c.serial);
        // SAR_OK is 0, so the configured key must authenticate before the initialisation is tried.
        ASSERT_EQ(dev->AuthenticateDevice(), 0u);
        EXPECT_EQ(dev->InitializeToken(), -1);  // key prompt cancelled: nothing changes
        EXPECT_TRUE(wnd_.messages.empty());
        wnd_.keys = {FactoryKey()};
        // The factory key answers the key prompt, and the initialisation returns 0.
        std::int64_t rc = dev->InitializeToken();
        ASSERT_EQ(rc, 0);
        auto again = Read(c.serial);
        EXPECT_EQ(again->LabelText(), "Kalvio UKey");
        ASSERT_EQ(again->AppCount(), 1u);
        CApplicationObj* app = again->App(0);
        EXPECT_EQ(app->Name(), kInitAppName);
        EXPECT_EQ(app->Retries(), 6u);
        ULONG maxSo = 0, leftSo = 0;
        BOOL def = FALSE;
        // PIN type 0 is queried; after initialisation its maximum and remaining tries are both 6.
        EXPECT_EQ(KV_SKF_CALL(list_, SKF_GetPINInfo, app->Handle(), 0u, &maxSo, &leftSo, &def),
                  SAR_OK);
        EXPECT_EQ(maxSo, 6u);
        EXPECT_EQ(leftSo, 6u);
        wnd_.defaultPinPosts.clear();
        // CheckDefaultPIN returns 1 and posts the prompt for the new application, as the read
        // does.
        EXPECT_EQ(again->CheckDefaultPIN(), 1);
        ASSERT_EQ(wnd_.defaultPinPosts.size(), 1u);
        EXPECT_EQ(wnd_.defaultPinPosts[0], app);
    }
}

TEST_F(SimToolTest, MultiApplicationTokenWithoutApplications) {
    ASSERT_NO_FATAL_FAILURE(ServeFresh(sim_, "KVTOOLMUL2", kv::sim::AppMode::Multi));
    DeviceList devices(&wnd_, list_);
    ASSERT_EQ(devices.EnumDev(), SAR_OK);
    ASSERT_EQ(devices.Count(), 1u);
    EXPECT_STREQ(devices.At(0)->SerialNumber(), "KVTOOLMUL2");
    EXPECT_EQ(devices.At(0)->AppCount(), 0u);
    // With no application there is nothing to post, and the device root has no children.
    EXPECT_TRUE(wnd_.defaultPinPosts.empty());
    devices.BuildTree(wnd_);
    ASSERT_EQ(wnd_.Children(0).size(), 1u);
    EXPECT_TRUE(wnd_.Children(1).empty());
}

TEST_F(SimToolTest, CheckDefaultPinResults) {
    ASSERT_NO_FATAL_FAILURE(ServePersonalised());
    auto dev = Read(kv::testdata::kPersonalisedSerial);
    EXPECT_EQ(dev->CheckDefaultPIN(), 1);

    // Lock the default PIN: 2.
    ASSERT_EQ(dev->AppCount(), 1u);
    CApplicationObj* app = dev->App(0);
    std::uint32_t retries = 0;
    // Six wrong PINs use up all 6 retries, so retries ends at 0.
    for (int i = 0; i < 6; ++i) app->VerifyAppPIN("000000", 6, &retries);
    EXPECT_EQ(retries, 0u);
    wnd_.balloons.clear();
    // A locked default PIN gives 2 and posts balloon 239.
    EXPECT_EQ(dev->CheckDefaultPIN(), 2);
    EXPECT_EQ(wnd_.balloons, std::vector<int>{239});
}

TEST_F(SimToolTest, CheckDefaultPinOfAChangedLockedPin) {
    ASSERT_NO_FATAL_FAILURE(ServePersonalised());
    auto dev = Read(kv::testdata::kPersonalisedSerial);
    ASSERT_EQ(dev->AppCount(), 1u);
    CApplicationObj* app = dev->App(0);
    const std::string oldPin = UserPin();
    std::uint32_t retries = 0;
    std::uint32_t rc = app->ModifyAppPIN(oldPin.data(), oldPin.size(), "Kv4826", 6, &retries);
    ASSERT_EQ(rc, SAR_OK);
    for (int i = 0; i < 6; ++i) app->VerifyAppPIN("000000", 6, &retries);
    // A PIN that was changed and then locked gives 3 instead of 2.
    EXPECT_EQ(dev->CheckDefaultPIN(), 3);
}

}  // namespace
