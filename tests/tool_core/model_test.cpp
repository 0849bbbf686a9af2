// The token model against a fake SKF function list: reading tokens into
// nodes, limits, name lists, buttons, tree building, default-PIN checks,
// device authentication, initialisation and deletions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/suite_settings.h"
#include "common/test_env.h"
#include "fake_skf.h"
#include "platform/last_error.h"
#include "scripted_window.h"
#include "tool/core/application_obj.h"
#include "tool/core/client_log.h"
#include "tool/core/contain_obj.h"
#include "tool/core/device_list.h"
#include "tool/core/file_obj.h"

using namespace kv::tool;

namespace {

// A fixed time within hour 09, so Log() always reads the "_09" file.
kv::plat::LocalTime FixedHour() { return {2024, 5, 7, 9, 30, 0, 0, 2}; }

// test_tool_core_settings runs some tests again with factory values other
// than the defaults: the run's settings file (mode 0600, as the settings
// reader demands) written before any setting is read.
const bool g_otherSuiteValues = [] {
    // Runs once during static initialisation, before any test reads a setting, and writes the
    // settings file only when the environment variable is set.
    if (std::getenv("KV_TOOL_OTHER_SUITE_VALUES") == nullptr) return false;
    WriteFile(kv_test::RunSettingsFile(),
              "[suite]\nfactory_devauth_key=Kv0123456789abcd\nfactory_user_pin=246810\n"
              "factory_so_pin=13579135\n");
    return true;
}();

// The factory values as configured.
std::string FactoryKey() {
    // Copies the key bytes into a string, so it can be compared and also searched for in the log
    // text.
    const auto& k = SuiteSettings_Get().factoryDevAuthKey;
    return std::string(reinterpret_cast<const char*>(k.data()), k.size());
}
bool DefaultSettings() { return !g_otherSuiteValues; }

class ModelTest : public CommonEnv {
protected:
    void SetUp() override {
        CommonEnv::SetUp();
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(),
                 1);  // the certificate store of the test
        kv::plat::SetLocalTimeSource(&FixedHour);
        // Threshold 4 lets the info and debug lines, such as the dump of DumpToLog, reach the file
        // the tests search.
        LogInit(4, "CLIENT", (logDir_ / "Tovren_Kalvio_DIzoRido").c_str());
        // Installed before any model object is built, so every call through list_ reaches fake_.
        fake::Install(&fake_, list_);
    }
    void TearDown() override {
        LogInit(1, "", "");
        CommonEnv::TearDown();
    }
    std::string Log() { return ReadFile(logDir_ / "Tovren_Kalvio_DIzoRido_2024-05-07-09.log"); }

    // A token with one application holding two containers and two files.
    fake::FakeToken& Personalised(const std::string& serial) {
        fake::FakeToken& t = fake_.AddToken(serial);
        // C1 gets type 1 and C2 keeps the fake's default type; F1 and F2 have sizes 100 and 7,
        // which appear in the tree texts.
        fake::FakeApp& a = t.apps.emplace_back();
        a.name = "APP1";
        a.containers = {"C1", "C2"};
        a.types["C1"] = 1;
        a.files = {{"F1", 100}, {"F2", 7}};
        return t;
    }
    std::unique_ptr<CDevObject> Read(const std::string& serial) {
        // EXPECT rather than ASSERT, so a failed open or read is reported and the caller still
        // gets the object.
        auto dev = std::make_unique<CDevObject>(&wnd_, &list_, serial.c_str());
        EXPECT_EQ(dev->OpenToken(), SAR_OK);
        EXPECT_EQ(dev->GetAllInfo(), SAR_OK);
        return dev;
    }

    fake::Fake fake_;
    kv::skf::SKFFunctionList list_{};
    ScriptedWindow wnd_;
};

TEST_F(ModelTest, TokenReadIntoNodes) {
    fake::FakeToken& t = Personalised("SN0001");
    // \xFF is one bad byte, and the trailing \xE4\xB8 is a cut-off sequence whose two bytes each
    // become their own replacement character, as the expected label shows.
    t.label = "Bad\xFFLabel\xE4\xB8";  // invalid UTF-8 is shown as replacement characters
    {
        auto dev = Read("SN0001");
        EXPECT_STREQ(dev->SerialNumber(), "SN0001");
        EXPECT_EQ(dev->LabelText(), "Bad\xEF\xBF\xBDLabel\xEF\xBF\xBD\xEF\xBF\xBD");
        EXPECT_EQ(dev->RawSignMode(), 2);
        char cos[64];
        ASSERT_EQ(dev->GetCosVersion(cos, sizeof cos), 0u);
        // The two hardware and two firmware bytes as spaced uppercase hex: "01 02 0A 0B" is 11
        // characters plus the terminator, so a buffer of 11 is too small.
        EXPECT_STREQ(cos, "01 02 0A 0B");
        EXPECT_EQ(dev->GetCosVersion(cos, 11), kBufferTooSmall);
        EXPECT_EQ(dev->GetCosVersion(nullptr, 64), kNullPointer);
        char path[7];
        // A buffer of 7 holds "SN0001" and its terminator, while 6 gives kBufferTooSmall.
        EXPECT_EQ(dev->GetDevPath(path, sizeof path), 0u);
        EXPECT_STREQ(path, "SN0001");
        EXPECT_EQ(dev->GetDevPath(path, 6), kBufferTooSmall);

        ASSERT_EQ(dev->AppCount(), 1u);
        CApplicationObj* app = dev->App(0);
        EXPECT_EQ(app->Retries(), 6u);
        EXPECT_FALSE(app->PinChanged());
        ASSERT_EQ(app->ContainerCount(), 2u);
        EXPECT_EQ(app->Container(0)->GetAlgType(), 1);
        EXPECT_EQ(app->Container(1)->GetAlgType(), 14);

        // Writes the "device SN0001 serial SN0001" line that the end of this block checks.
        dev->DumpToLog();
        DeviceList devices(&wnd_, &list_);
        // The list takes the object, so it is released from the unique_ptr; the list's destruction
        // at the end of the block is what closes the handles checked after it.
        devices.AddDev(dev.release());
        devices.BuildTree(wnd_);
        EXPECT_EQ(wnd_.Children(0),
                  std::vector<std::string>({"Bad\xEF\xBF\xBDLabel\xEF\xBF\xBD\xEF\xBF\xBD"}));
        TreeItem appItem = wnd_.Find("APP1");
        ASSERT_NE(appItem, 0u);
        // TreeItem values are indexes into items plus one, so the value 0 from Find means not
        // found.
        EXPECT_EQ(wnd_.items[appItem - 1].image, kImageApplication);
        EXPECT_EQ(wnd_.Children(appItem),
                  std::vector<std::string>({"C1", "C2", "F1(100 Byte)", "F2(7 Byte)"}));
        for (const auto& item : wnd_.items) EXPECT_TRUE(item.expanded) << item.text;
        EXPECT_NE(Log().find("device SN0001 serial SN0001"), std::string::npos);
    }
    EXPECT_EQ(fake_.openHandles, 0);  // every node closed its handles
}

TEST_F(ModelTest, SixtyFiveOfEachShowSixtyFour) {
    fake::FakeToken& t = fake_.AddToken("SN0002");
    // Numbered gives "A00" to "A64"; only the first application holds the 65 containers and 65
    // files.
    for (const std::string& n : fake::Numbered("A", 65)) t.apps.emplace_back().name = n;
    fake::FakeApp& first = t.apps[0];
    first.containers = fake::Numbered("C", 65);
    for (const std::string& n : fake::Numbered("F", 65)) first.files.push_back({n, 1});

    auto dev = Read("SN0002");
    EXPECT_EQ(dev->AppCount(), 64u);
    EXPECT_EQ(dev->App(0)->ContainerCount(), 64u);
    EXPECT_EQ(dev->App(0)->FileCount(), 64u);
    // The first 64 names in list order are kept, so the last kept container is "C63" and "C64" is
    // dropped with a log line.
    EXPECT_EQ(dev->App(0)->Container(63)->Name(), "C63");
    const std::string log = Log();
    for (const char* line :
         {"Application Reach Max 64", "Container Reach Max 64", "File Reach Max 64"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

TEST_F(ModelTest, FailuresBelowTheApplication) {
    fake::FakeToken& t = Personalised("SN0003");
    fake::FakeApp& a = t.apps[0];
    a.containers = {"C1", "BAD", "C3"};
    a.unopenable = {"BAD"};
    // The unopenable container is left out of the nodes, while the unreadable file keeps its node
    // with size -1.
    a.files[0].unreadable = true;

    auto dev = Read("SN0003");
    CApplicationObj* app = dev->App(0);
    ASSERT_EQ(app->ContainerCount(), 2u);
    // BAD left no node, so index 1 is C3.
    EXPECT_EQ(app->Container(1)->Name(), "C3");
    EXPECT_EQ(app->File(0)->ItemText(), "F1(-1 Byte)");
    EXPECT_EQ(app->File(1)->ItemText(), "F2(7 Byte)");
    EXPECT_NE(Log().find("SKF_OpenContainer BAD ERR[0xa000001]"), std::string::npos);
    EXPECT_NE(Log().find("GetFileInfo Err[0xa000001]"), std::string::npos);
}

TEST_F(ModelTest, FirstApplicationUnopenableLeavesTheTokenOut) {
    fake::FakeToken& t = fake_.AddToken("SN0004");
    t.apps.emplace_back().name = "A";
    // The read of SN0004 stops at its first application, so B is never opened and the token is not
    // listed; its device handle is closed again.
    t.apps.back().openFails = true;
    t.apps.emplace_back().name = "B";
    fake_.AddToken("SN0005");

    DeviceList devices(&wnd_, &list_);
    EXPECT_EQ(devices.EnumDev(), SAR_OK);
    ASSERT_EQ(devices.Count(), 1u);
    EXPECT_STREQ(devices.At(0)->SerialNumber(), "SN0005");
    for (const std::string& c : fake_.calls) EXPECT_NE(c, "OpenApplication B");
    EXPECT_EQ(fake_.openHandles, 1);  // only the listed token stays open
}

TEST_F(ModelTest, NameListsParsedWithinTheirLength) {
    fake::FakeToken& t = Personalised("SN0006");
    fake::FakeApp& a = t.apps[0];
    // Names are copied into fields of at most 63 bytes plus the terminator, so the 64-byte name is
    // skipped and logged instead.
    a.containers = {"C1", std::string(64, 'L'), "C3"};  // 64 bytes: longer than a name field
    // Bytes after the list's returned length that look like further names; only bytes within that
    // length are parsed.
    fake_.junkAfterList = std::string("JUNK\0MORE\0\0", 11);

    auto dev = Read("SN0006");
    CApplicationObj* app = dev->App(0);
    ASSERT_EQ(app->ContainerCount(), 2u);
    EXPECT_EQ(app->Container(0)->Name(), "C1");
    EXPECT_EQ(app->Container(1)->Name(), "C3");
    EXPECT_EQ(app->FileCount(), 2u);  // the junk after the list is not taken
    EXPECT_NE(Log().find("Container name of 64 bytes is longer than 63, skipped"),
              std::string::npos);

    // A second call that needs more room than the first announced fails
    // cleanly: nothing is read past the buffer, the old nodes stay.
    fake_.secondCallGrows = 5;
    EXPECT_EQ(app->EnumContainerAndFile(), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(app->ContainerCount(), 2u);
}

TEST_F(ModelTest, EnumDevNamesAreBounded) {
    fake_.AddToken("SN0007");
    // The 300-character first name does not fit a kTokenNameSize field and is skipped, leaving
    // only SN0007.
    fake_.enumDevOverride = std::string(300, 'X') + '\0' + "SN0007" + '\0' + '\0';
    char names[kMaxTokens][kTokenNameSize];
    std::size_t count = 0;
    ASSERT_EQ(CDevObject::EnumToken(&list_, names, &count), SAR_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], "SN0007");
}

TEST_F(ModelTest, UnformattedToken) {
    // The device-information call answers kUnformattedAnswer, yet OpenToken and GetAllInfo still
    // succeed and the token is marked unformatted.
    fake_.AddToken("SN0008").devInfoResult = kUnformattedAnswer;
    auto dev = Read("SN0008");
    EXPECT_TRUE(dev->Unformatted());
    EXPECT_EQ(dev->LabelText(), "Unformatted Device");
    wnd_.buttonEnabled = {{1002, true}, {1003, true}, {1004, true}};
    // For an unformatted token all three buttons are disabled and no button text is set.
    dev->SetMDlgButton(wnd_);
    EXPECT_EQ(wnd_.buttonEnabled,
              (std::map<int, bool>{{1002, false}, {1003, false}, {1004, false}}));
    EXPECT_TRUE(wnd_.buttonText.empty());  // texts unchanged

    // The probe of an arrival passes the code on: such a token is ignored.
    char path[kTokenNameSize] = "SN0008";
    // The probe returns the code unchanged, leaves the path as it was, and closes what it opened:
    // the one handle left is dev's.
    EXPECT_EQ(ProbeSkfDevice(&list_, path), kUnformattedAnswer);
    EXPECT_STREQ(path, "SN0008");
    EXPECT_EQ(fake_.openHandles, 1);  // only dev
}

TEST_F(ModelTest, ButtonTableOfEveryNodeKind) {
    Personalised("SN0009");
    auto dev = Read("SN0009");
    CApplicationObj* app = dev->App(0);
    struct Case {
        const char* what;
        CItemObj* node;
        int text1003, text1004;
        bool on1002, on1003, on1004;
    } cases[] = {
        {"token", dev.get(), 204, 256, false, true, true},
        {"application", app, 204, 258, true, false, true},
        {"container", app->Container(0), 204, 257, false, false, true},
        {"file", app->File(0), 204, 275, false, false, true},
    };
    for (const Case& c : cases) {
        wnd_.buttonText.clear();
        wnd_.buttonEnabled.clear();
        c.node->SetMDlgButton(wnd_);
        EXPECT_EQ(wnd_.buttonText, (std::map<int, int>{{1003, c.text1003}, {1004, c.text1004}}))
            << c.what;
        EXPECT_EQ(wnd_.buttonEnabled,
                  (std::map<int, bool>{{1002, c.on1002}, {1003, c.on1003}, {1004, c.on1004}}))
            << c.what;
    }
    wnd_.buttonEnabled.clear();
    // A null node, the "No Device" item, disables all three buttons.
    OnSelectChanged(nullptr, kImageToken, wnd_, wnd_);  // "No Device"
    EXPECT_EQ(wnd_.buttonEnabled,
              (std::map<int, bool>{{1002, false}, {1003, false}, {1004, false}}));
}

TEST_F(ModelTest, TwoTokensNewestFirstLastInsertedSelected) {
    Personalised("OLDER");
    Personalised("NEWER");
    DeviceList devices(&wnd_, &list_);
    ASSERT_EQ(devices.EnumDev(), SAR_OK);  // OLDER is enumerated and added first
    ASSERT_EQ(devices.Count(), 2u);
    // OLDER is added first but the list keeps the newest at index 0, so it ends at index 1, which
    // is also the item the tree selects.
    EXPECT_STREQ(devices.At(0)->SerialNumber(), "NEWER");
    wnd_.defaultPinPosts.clear();
    devices.BuildTree(wnd_);
    EXPECT_EQ(wnd_.Children(0), std::vector<std::string>({"Fake Label", "Fake Label"}));
    ASSERT_NE(wnd_.selected, 0u);
    EXPECT_EQ(wnd_.items[wnd_.selected - 1].node, devices.At(1));  // the device added first
    EXPECT_EQ(wnd_.buttonText[1004], 256);

    // The same serial number again replaces the older object.
    devices.AddDev(new CDevObject(&wnd_, &list_, "x"));  // unread: empty serial number
    auto again = std::make_unique<CDevObject>(&wnd_, &list_, "OLDER");
    ASSERT_EQ(again->OpenToken(), SAR_OK);
    ASSERT_EQ(again->GetAllInfo(), SAR_OK);
    devices.AddDev(again.release());
    // The second OLDER replaces the first, so the count is 3: the empty one, NEWER and the new
    // OLDER.
    EXPECT_EQ(devices.Count(), 3u);
    // "older" in lowercase still matches OLDER; the second call finds nothing left and returns -2.
    EXPECT_EQ(devices.DelSpecialDev("older"), 0);
    EXPECT_EQ(devices.DelSpecialDev("older"), -2);
    devices.DelAllDev();
    devices.BuildTree(wnd_);
    EXPECT_EQ(wnd_.Children(0), std::vector<std::string>({"No Device"}));
    // DelAllDev closed every handle, and the rebuilt tree shows only "No Device".
    EXPECT_EQ(fake_.openHandles, 0);
}

TEST_F(ModelTest, CheckDefaultPinResults) {
    struct Case {
        bool isDefault;
        std::uint32_t retries;
        std::uint32_t pinInfo;
        int result;
        bool posted;
        bool balloon;
    } cases[] = {
        {true, 6, 0, 1, true, false},         {true, 0, 0, 2, false, true},
        {false, 0, 0, 3, false, true},        {false, 3, 0, 0, false, false},
        {true, 0, SAR_FAIL, 0, false, false},  // an unreadable state is no "locked"
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string serial = "SNDEF" + std::to_string(n++);
        fake::FakeToken& t = Personalised(serial);
        auto dev = Read(serial);
        // Set after Read, so the results show that CheckDefaultPIN queries the token again rather
        // than using the state of the read.
        t.apps[0].isDefault = c.isDefault;
        t.apps[0].retries = c.retries;
        t.apps[0].pinInfoResult = c.pinInfo;
        wnd_.defaultPinPosts.clear();
        wnd_.balloons.clear();
        EXPECT_EQ(dev->CheckDefaultPIN(), c.result) << serial;
        EXPECT_EQ(wnd_.defaultPinPosts.size(), c.posted ? 1u : 0u) << serial;
        EXPECT_EQ(wnd_.balloons, c.balloon ? std::vector<int>{239} : std::vector<int>{}) << serial;
    }
}

TEST_F(ModelTest, SelectingAnApplicationRereadsItsPinState) {
    fake::FakeToken& t = Personalised("SNSEL");
    auto dev = Read("SNSEL");
    CApplicationObj* app = dev->App(0);
    OnSelectChanged(app, kImageApplication, wnd_, wnd_);
    ASSERT_EQ(wnd_.defaultPinPosts.size(), 1u);
    EXPECT_EQ(wnd_.defaultPinPosts[0], app);
    // With the PIN locked, selecting the application again shows a message and posts no second
    // prompt.
    t.apps[0].retries = 0;
    OnSelectChanged(app, kImageApplication, wnd_, wnd_);
    EXPECT_EQ(wnd_.messages, std::vector<int>{239});
    EXPECT_EQ(wnd_.defaultPinPosts.size(), 1u);
}

TEST_F(ModelTest, DeviceAuthentication) {
    fake::FakeToken& t = Personalised("SNAUTH");
    auto dev = Read("SNAUTH");
    // Without arguments the configured factory key is used.
    EXPECT_EQ(dev->AuthenticateDevice(), SAR_OK);  // the configured factory key
    EXPECT_TRUE(t.authenticated);
    t.authenticated = false;
    EXPECT_EQ(dev->AuthenticateDevice("0000000000000000", 16), SAR_FAIL);
    EXPECT_FALSE(t.authenticated);
    EXPECT_NE(Log().find("SKF_DevAuth ERR[0xa000001]"), std::string::npos);
    EXPECT_EQ(Log().find(FactoryKey()), std::string::npos);  // the key never reaches the log
    if (DefaultSettings()) {
        EXPECT_EQ(FactoryKey(), "5829301746602193");
    } else {
        EXPECT_EQ(FactoryKey(), "Kv0123456789abcd");  // suite_other.ini was taken
    }
    // Authentication left no key handle open, so only the device and the application are counted.
    EXPECT_EQ(fake_.openHandles, 2);  // device and application: no key handle left
}

TEST_F(ModelTest, InitializeToken) {
    fake::FakeToken& t = Personalised("SNINIT");
    t.apps.emplace_back().name = "APP2";
    auto dev = Read("SNINIT");

    // Cancelled key prompt: nothing changes, no message.
    EXPECT_EQ(dev->InitializeToken(), -1);
    EXPECT_EQ(t.apps.size(), 2u);
    EXPECT_TRUE(wnd_.messages.empty());

    // A wrong key, then the factory key.
    wnd_.keys = {"1111111111111111", FactoryKey()};
    EXPECT_EQ(dev->InitializeToken(), 0);
    EXPECT_EQ(wnd_.messages, std::vector<int>{271});
    EXPECT_EQ(t.label, "Kalvio UKey");
    EXPECT_STREQ(dev->Label(), "Kalvio UKey");
    // Initialisation replaces both applications with a single one holding the factory PINs, 6
    // retries for each PIN and rights 255.
    ASSERT_EQ(t.apps.size(), 1u);
    const fake::FakeApp& a = t.apps[0];
    EXPECT_EQ(a.name, "REVA-Zuzivezudiz");
    EXPECT_EQ(a.soPin, SuiteSettings_Get().factorySoPin);
    EXPECT_EQ(a.userPin, SuiteSettings_Get().factoryUserPin);
    if (DefaultSettings()) {
        EXPECT_EQ(a.soPin, "40596173");
        EXPECT_EQ(a.userPin, "907142");
    }
    EXPECT_EQ(a.soRetries, 6u);
    EXPECT_EQ(a.userRetries, 6u);
    EXPECT_EQ(a.rights, 255u);
    // The model drops its application nodes until the token is read again.
    EXPECT_EQ(dev->AppCount(), 0u);

    // The next read finds the default PIN and posts the prompt.
    ASSERT_EQ(dev->GetAllInfo(), SAR_OK);
    EXPECT_EQ(dev->CheckDefaultPIN(), 1);
    const std::string log = Log();
    EXPECT_EQ(log.find(SuiteSettings_Get().factorySoPin), std::string::npos);
    EXPECT_EQ(log.find(SuiteSettings_Get().factoryUserPin), std::string::npos);
}

TEST_F(ModelTest, InitialiseButtonShowsItsResult) {
    Personalised("SNBTN");
    auto dev = Read("SNBTN");
    wnd_.keys = {FactoryKey()};
    // The token's action runs initialisation, then shows the result once and refreshes and updates
    // the tree once each.
    dev->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_EQ(wnd_.messages, std::vector<int>{267});
    EXPECT_EQ(wnd_.refreshes, 1);
    EXPECT_EQ(wnd_.treeUpdates, 1);
    wnd_.messages.clear();
    dev->ButtonClick(IDC_NODE_ACTION2);  // cancelled: no result message
    EXPECT_TRUE(wnd_.messages.empty());
}

TEST_F(ModelTest, Deletions) {
    fake::FakeToken& t = Personalised("SNDEL");
    t.apps.emplace_back().name = "APP2";
    auto dev = Read("SNDEL");
    CApplicationObj* app = dev->App(0);

    // Container: cancelled, wrong PIN then cancelled, confirmed.
    EXPECT_EQ(app->DeleteContainer("C1"), -1);
    app->Container(0)->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_TRUE(wnd_.messages.empty());
    wnd_.pins = {"000000"};
    EXPECT_EQ(app->DeleteContainer("C1"), -1);
    EXPECT_EQ(wnd_.messages, std::vector<int>{226});
    // A wrong PIN costs one retry: 6 becomes 5, which is shown as the message argument and kept as
    // Retries().
    EXPECT_EQ(wnd_.messageArgs, std::vector<long>{5});
    EXPECT_EQ(app->Retries(), 5u);
    std::uint32_t retries = 0;
    EXPECT_EQ(app->VerifyAppPIN("123456", 6, &retries), SAR_OK);
    // The counter passed in stays at the value it had before the call.
    EXPECT_EQ(retries, 6u);  // the library leaves the preset counter as it is
    wnd_.messages.clear();
    wnd_.pins = {"123456"};
    app->Container(0)->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_EQ(wnd_.messages, std::vector<int>{263});
    EXPECT_EQ(t.apps[0].containers, std::vector<std::string>{"C2"});
    EXPECT_EQ(wnd_.refreshes, 1);

    // File: confirmed.
    wnd_.messages.clear();
    wnd_.pins = {"123456"};
    // File(1) is F2, so only F1 remains on the token.
    app->File(1)->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_EQ(wnd_.messages, std::vector<int>{277});
    ASSERT_EQ(t.apps[0].files.size(), 1u);
    EXPECT_EQ(t.apps[0].files[0].name, "F1");

    // Application: cancelled key prompt, then the factory key.
    wnd_.messages.clear();
    // The application's deletion needs a device key; with no key queued the prompt is cancelled
    // and no message appears.
    dev->App(1)->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_TRUE(wnd_.messages.empty());
    wnd_.keys = {FactoryKey()};
    dev->App(1)->ButtonClick(IDC_NODE_ACTION2);
    EXPECT_EQ(wnd_.messages, std::vector<int>{265});
    EXPECT_EQ(t.apps.size(), 1u);
    EXPECT_EQ(Log().find("123456"), std::string::npos);  // PINs never reach the log
}

TEST_F(ModelTest, ContainerHandlesFollowTheApplicationHandle) {
    Personalised("SNREOPEN");
    auto dev = Read("SNREOPEN");
    CApplicationObj* app = dev->App(0);
    // The read opened the application again after the containers (PIN
    // state): their handles were closed before the application's.
    EXPECT_EQ(app->Container(0)->Handle(), nullptr);
    EXPECT_EQ(fake_.openHandles, 2);  // device and application
    CContainObj* c = app->Container(1);
    // With no PIN queued the prompt is cancelled and the handle stays null.
    EXPECT_EQ(c->VerifyAndReopen(), -1);  // prompt cancelled
    EXPECT_EQ(c->Handle(), nullptr);
    wnd_.pins = {"123456"};
    EXPECT_EQ(c->VerifyAndReopen(), 0);
    EXPECT_NE(c->Handle(), nullptr);
    // With the PIN, the container's handle is open again, making a third handle.
    EXPECT_EQ(fake_.openHandles, 3);
    dev.reset();
    EXPECT_EQ(fake_.openHandles, 0);
}

TEST_F(ModelTest, ArrivalProbeAndInsert) {
    Personalised("SNARR");
    char path[kTokenNameSize] = "SNARR";
    // A known serial number probes as SAR_OK and the path is rewritten from the device
    // information; an unknown path gives SAR_FAIL, and the probe leaves no handle open.
    ASSERT_EQ(ProbeSkfDevice(&list_, path), SAR_OK);
    EXPECT_STREQ(path, "SNARR");  // the serial number from the device information
    char unknown[kTokenNameSize] = "/dev/unknown";
    EXPECT_EQ(ProbeSkfDevice(&list_, unknown), SAR_FAIL);
    EXPECT_EQ(fake_.openHandles, 0);

    DeviceList devices(&wnd_, &list_);
    CDevObject* added = nullptr;
    ASSERT_EQ(devices.InsertDev("SNARR", &added), SAR_OK);
    ASSERT_EQ(devices.InsertDev("snarr-absent", nullptr), SAR_FAIL);
    // A second insert of the same serial number replaces the earlier object, logs the duplicate
    // line, and leaves the newest at index 0.
    ASSERT_EQ(devices.InsertDev("SNARR", &added), SAR_OK);  // a second announcement of one token
    EXPECT_EQ(devices.Count(), 1u);
    EXPECT_EQ(devices.At(0), added);
    EXPECT_NE(Log().find("设备SN检测到重复，删除之前设备"), std::string::npos);
}

TEST_F(ModelTest, TokenButtonRereadsFirst) {
    fake::FakeToken& t = Personalised("SNREREAD");
    auto dev = Read("SNREREAD");
    // The token's buttons read the token again before acting: the version is shown after one
    // refresh.
    dev->ButtonClick(IDC_VIEW_VERSION);
    EXPECT_EQ(wnd_.events, std::vector<std::string>{"ShowVersion"});
    EXPECT_EQ(wnd_.refreshes, 1);
    t.apps[0].openFails = true;
    wnd_.events.clear();
    // When the reread fails, the failure code is shown as the message argument and the label
    // dialog does not open.
    dev->ButtonClick(IDC_NODE_ACTION);
    EXPECT_EQ(wnd_.messages, std::vector<int>{247});
    EXPECT_EQ(wnd_.messageArgs, std::vector<long>{static_cast<long>(SAR_FAIL)});
    EXPECT_TRUE(wnd_.events.empty());  // no label dialog after a failed read
}

TEST_F(ModelTest, EmptySlotsAnswerNotSupported) {
    Personalised("SNEMPTY");
    // With an empty slot, the call answers SAR_NOTSUPPORTYETERR and sets last error 120, and the
    // tree falls back to "No Device".
    list_.slot[kv::skf::slot::SKF_EnumDev] = nullptr;
    kv::plat::SetLastErrorCode(0);
    DeviceList devices(&wnd_, &list_);
    EXPECT_EQ(devices.EnumDev(), SAR_NOTSUPPORTYETERR);
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
    devices.BuildTree(wnd_);
    EXPECT_EQ(wnd_.Children(0), std::vector<std::string>({"No Device"}));
    EXPECT_NE(Log().find("SKF_EnumDev ERR[0xa000003]"), std::string::npos);

    // A closing call through an empty slot only sets the last error.
    auto dev = Read("SNEMPTY");
    list_.slot[kv::skf::slot::SKF_CloseApplication] = nullptr;
    list_.slot[kv::skf::slot::SKF_CloseContainer] = nullptr;
    list_.slot[kv::skf::slot::SKF_DisConnectDev] = nullptr;
    // Reset to 0 first, so 120 afterwards can only come from the closing calls made while dev is
    // destroyed.
    kv::plat::SetLastErrorCode(0);
    dev.reset();
    EXPECT_EQ(kv::plat::GetLastErrorCode(), 120u);
}

}  // namespace

// ---- the PIN change rules ----

#include "tool/core/pin_rules.h"

namespace {

TEST(PinRules, WeakPins) {
    struct Case {
        const char* pin;
        bool weak;
    } cases[] = {
        {"888888", true},  {"123456", true},  {"654321", true},
        {"121212", true},  {"abcdef", true},  {"123457", false},
        {"112233", false}, {"Kv4826", false}, {"1234567890123456", false},
        {"ababab", true},  {"a1a1a2", false}, {"987654", true},
    };
    // Six equal characters, a run stepping by one up or down, and a two-character pair repeated
    // three times are weak; one broken step ("123457", "a1a1a2") or doubled characters ("112233")
    // are not, and neither is the 16-character PIN.
    for (const Case& c : cases)
        EXPECT_EQ(kv::tool::IsWeakPin(c.pin, std::strlen(c.pin)), c.weak) << c.pin;
}

TEST(PinRules, RefusalsInTheirOrder) {
    struct Case {
        const char *oldPin, *newPin, *confirm;
        int refusal;
    } cases[] = {
        {"111111", "Kv4826", "Kv4827", 240},
        {"111111", "Kv4826", "Kv48261", 240},
        {"111111", "Kv_826", "Kv_826", 242},  // the character rule comes before
        {"Kv_826", "Kv_826", "Kv_826", 242},  // the same-as-old rule
        {"Kv4826", "Kv4826", "Kv4826", 241},
        {"111111", "Kv4826", "Kv4826", 0},
        {"111111", "Kv48261234567890", "Kv48261234567890", 0},
    };
    // The confirmation mismatch is checked first, then the character rule, then the same-as-old
    // rule; 0 means the new PIN is taken, including one of 16 characters.
    for (const Case& c : cases)
        EXPECT_EQ(kv::tool::RefuseNewPin(c.oldPin, std::strlen(c.oldPin), c.newPin,
                                         std::strlen(c.newPin), c.confirm, std::strlen(c.confirm)),
                  c.refusal)
            << c.newPin;
}

}  // namespace
