// The tool's adapters over the client settings file and the shared mapping.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/pin_cache.h"
#include "common/test_env.h"
#include "tool/core/tool_settings.h"

using namespace kv::tool;

namespace {

// Runs on CommonEnv's per-test folders; IniPath is the file that BuildSettingsIniPath should
// produce inside configDir_.
class ToolSettingsTest : public CommonEnv {
protected:
    std::string IniPath() { return (configDir_ / "kvskfc_347a_1007_287a.ini").string(); }

    // One device (path, serial) with the PIN "123456" of application "APP1".
    void Register(const char* path, const char* serial) {
        // The cache lock is held across load, edit and save, so no other user of the table sees
        // the device half written.
        std::lock_guard<std::recursive_mutex> g(PinCacheLock());
        PinCacheSession s;
        ASSERT_EQ(s.status(), 0);
        PinCacheTable t;
        ASSERT_EQ(s.Load(&t), 0);
        // Only device entry 2 and its application slot 1 change; the rest of the loaded table is
        // saved back as it was read.
        PinCacheDevice& d = t.devices[2];
        std::memset(&d, 0, sizeof d);
        // names holds two C strings back to back: the path, its terminator, then the serial, the
        // same layout the device look-up hands back.
        std::strcpy(d.names, path);
        std::strcpy(d.names + std::strlen(path) + 1, serial);
        std::strcpy(d.slots[1].appName, "APP1");
        // The PIN is copied without a terminator; pinLength tells how many bytes count.
        std::memcpy(d.slots[1].pin, "123456", 6);
        d.slots[1].pinLength = 6;
        // Stored low byte first, so the lookups report the tick as 0x1234.
        d.slots[1].tick[0] = 0x34;
        d.slots[1].tick[1] = 0x12;
        ASSERT_EQ(s.Save(&t), 0);
    }
};

TEST_F(ToolSettingsTest, SettingsFile) {
    char path[kSettingsPathSize];
    BuildSettingsIniPath(path, sizeof path);
    EXPECT_EQ(std::string(path), IniPath());

    EXPECT_EQ(ReadSettingInt("timems"), 600000);  // no file: defaults
    EXPECT_EQ(ReadSettingInt("certdnoverwrite"), 1);
    WriteFile(IniPath(), "[client]\npincache=0\ntimems=1234\nstrurl=https://example.test/x\n");
    // Keys match case-sensitively ("TIMEMS" gives 0); a key holding text, one absent from the file
    // and an unknown one all read as 0.
    struct Case {
        const char* key;
        int32_t value;
    } cases[] = {{"pincache", 0}, {"timems", 1234}, {"TIMEMS", 0},
                 {"openurl", 0},  {"strurl", 0},    {"unknown", 0}};
    for (const Case& c : cases) EXPECT_EQ(ReadSettingInt(c.key), c.value) << c.key;

    char url[64] = "unchanged";
    // timems read through the string reader yields 0 and leaves the buffer with its old contents.
    EXPECT_EQ(ReadSettingString("timems", url, sizeof url), 0u);
    EXPECT_STREQ(url, "unchanged");
    EXPECT_EQ(ReadSettingString("strurl", url, sizeof url), 22u);
    EXPECT_STREQ(url, "https://example.test/x");
    char small[6];
    // With a 6-byte buffer the value is cut to 5 characters plus the terminator, and the returned
    // length is the 5 copied, not 22.
    EXPECT_EQ(ReadSettingString("strurl", small, sizeof small), 5u);
    EXPECT_STREQ(small, "https");
}

TEST_F(ToolSettingsTest, OverlongConfigFolderFallsBackToTheLogFolder) {
    // A config folder of 301 characters makes the path too long for kSettingsPathSize, so the file
    // is placed in the log folder.
    const std::string longDir = "/" + std::string(300, 'd');
    ::setenv("XDG_CONFIG_HOME", longDir.c_str(), 1);
    char path[kSettingsPathSize];
    BuildSettingsIniPath(path, sizeof path);
    EXPECT_EQ(std::string(path), (logDir_ / "kvskfc_347a_1007_287a.ini").string());
}

TEST_F(ToolSettingsTest, SharedLogLevelWithoutAndWithMapping) {
    // Before any shared mapping exists, the getter and setter answer -2, the table read answers -2
    // and a look-up finds nothing.
    EXPECT_EQ(GetSharedLogLevel(), -2);
    EXPECT_EQ(SetSharedLogLevel(5), -2);
    uint8_t table[kPinCacheTableSize];
    EXPECT_EQ(ReadPinCacheTable(table), -2);
    PinCacheRequest req{};
    std::strcpy(req.devName, "anything");
    EXPECT_EQ(LookupPinCache(&req), 0);

    ASSERT_EQ(CreateSharedLogPinMap(), 0);  // a mapping made by the tool starts at 0
    EXPECT_EQ(GetSharedLogLevel(), 0);
    EXPECT_EQ(SetSharedLogLevel(5), 0);
    EXPECT_EQ(GetSharedLogLevel(), 5);
    EXPECT_EQ(CreateSharedLogPinMap(), 0);  // again: the open one serves
}

TEST_F(ToolSettingsTest, CacheHeaderWrittenIntoZeroedRecordAndForeignHeaderRefused) {
    CreateMapping(1);
    uint8_t table[kPinCacheTableSize];
    // Pre-filled with 0xEE so the all-zero count proves that the read wrote every byte of the
    // table.
    std::memset(table, 0xEE, sizeof table);
    ASSERT_EQ(ReadPinCacheTable(table), 0);
    const uint8_t header[5] = {0x01, 0x28, 0x7F, 0x1A, 0x20};
    // The header lands at offset 2048 of the mapping because the record there was all zero.
    EXPECT_EQ(std::memcmp(MappingBytes() + 2048, header, 5), 0);
    EXPECT_EQ(std::count(table, table + sizeof table, 0), static_cast<long>(sizeof table));

    MappingBytes()[2048] = 0x02;  // right tag, wrong version
    EXPECT_EQ(ReadPinCacheTable(table), -3);
    PinCacheRequest req{};
    std::strcpy(req.devName, "anything");
    EXPECT_EQ(LookupPinCache(&req), 0);
    EXPECT_EQ(MappingBytes()[2048], 0x02);  // left untouched
}

TEST_F(ToolSettingsTest, LookupsByPathSerialAndDevice) {
    CreateMapping(1);
    Register("/dev/sg7@kvtoken", "KVSERIAL1");

    struct Case {
        const char* dev;
        const char* app;
        int result;
        uint32_t pinLength;
        const char* pin;
    } cases[] = {
        {"/DEV/SG7@KVTOKEN", "APP1", 1, 6, "123456"},
        {"kvserial1", "APP1", 1, 6, "123456"},
        {"KVSERIAL1", "APP2", 0, 99, ""},
        {"KVSERIAL1", "APP1x", 0, 99, ""},
        {"OTHER", "APP1", 0, 99, ""},
    };
    // Device names match by path or by serial regardless of case, the application name only
    // exactly ("APP1x" misses); on a miss the length keeps its 99 and the PIN buffer stays empty.
    for (const Case& c : cases) {
        PinCacheRequest req{};
        std::strcpy(req.devName, c.dev);
        char pin[33] = "";
        uint32_t len = 99, tick = 0;
        req.appName = c.app;
        req.pin = pin;
        req.pinLength = &len;
        req.tick = &tick;
        EXPECT_EQ(LookupPinCache(&req), c.result) << c.dev << " " << c.app;
        EXPECT_EQ(len, c.pinLength);
        EXPECT_STREQ(pin, c.pin);
        if (c.result == 1) {
            EXPECT_EQ(tick, 0x1234u);
        }
    }

    // Device look-up: both names come back; no PIN is handed out.
    int calls = 0;
    // The callback must be a captureless lambda to take a function-pointer form, so the counter is
    // reached through a static pointer.
    static int* counter;
    counter = &calls;
    auto cb = [](int v) { *counter += v; };
    PinCacheRequest req{};
    std::strcpy(req.devName, "KVSERIAL1");
    char pin[33] = "";
    uint32_t len = 0;
    req.appName = "";
    req.pin = pin;
    req.pinLength = &len;
    // With an empty application name the device alone is matched: the two callbacks together add
    // 2, and devName is rewritten to the path followed by the serial.
    EXPECT_EQ(LookupPinCache(&req, cb, cb), 1);
    EXPECT_EQ(calls, 2);
    EXPECT_STREQ(req.devName, "/dev/sg7@kvtoken");
    EXPECT_STREQ(req.devName + std::strlen(req.devName) + 1, "KVSERIAL1");
    EXPECT_STREQ(pin, "");

    PinCacheRequest miss{};
    std::strcpy(miss.devName, "/dev/other");
    miss.appName = nullptr;
    EXPECT_EQ(LookupPinCache(&miss), 0);
    // On a miss the device name is left as given, and a null application name is accepted.
    EXPECT_STREQ(miss.devName, "/dev/other");
}

}  // namespace
