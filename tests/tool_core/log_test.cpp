// The tool's hourly log: level gate, line form, hour files, cuts and the
// hex encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/test_env.h"
#include "tool/core/client_log.h"

using namespace kv::tool;

namespace {

// The clock the log reads, one tick before the hour changes, with 999 in the sub-second field,
// which the line form prints as ",000999"; a single step forward therefore moves the next write
// into the next hour's file.
kv::plat::LocalTime g_now{2024, 5, 7, 9, 59, 59, 999, 2};
// Installed as the local-time source, so every stamp and hour-file name comes from g_now rather
// than the wall clock.
kv::plat::LocalTime Now() { return g_now; }

class ClientLogTest : public CommonEnv {
protected:
    void SetUp() override {
        CommonEnv::SetUp();
        kv::plat::SetLocalTimeSource(&Now);
        // Reset on each SetUp, because LineFormAndHourFiles moves g_now into the next hour.
        g_now = {2024, 5, 7, 9, 59, 59, 999, 2};
        // File() appends "_" plus the date and the two-digit hour and ".log" to this stem, which
        // is the name each hour file gets.
        stem_ = (logDir_ / "Tovren_Kalvio_DIzoRido").string();
        LogInit(1, "CLIENT", stem_.c_str());
    }
    void TearDown() override {
        // Re-initialised with an empty prefix and stem before CommonEnv removes the test folders.
        LogInit(1, "", "");
        CommonEnv::TearDown();
    }
    std::string File(const char* hour) {
        return ReadFile(logDir_ /
                        ("Tovren_Kalvio_DIzoRido_2024-05-07-" + std::string(hour) + ".log"));
    }
    // Built with %#x, so a thread id of 0x1a4 gives "tid:[0x1a4] "; every expected line carries
    // this prefix.
    std::string Tid() {
        char b[32];
        std::snprintf(b, sizeof b, "tid:[%#x] ", kv::plat::ThreadId());
        return b;
    }
    std::string stem_;
};

TEST_F(ClientLogTest, LevelGate) {
    struct Case {
        int threshold;
        const char* expectPrefixes;  // one letter per written level
    } cases[] = {{1, "E"}, {4, "EWID"}, {5, "EWID"}, {0, ""}, {-1, ""}};
    for (const Case& c : cases) {
        // Removed first, so each case reads only its own lines.
        fs::remove(logDir_ / "Tovren_Kalvio_DIzoRido_2024-05-07-09.log");
        LogInit(c.threshold, "CLIENT", stem_.c_str());
        for (int level = 0; level <= 6; ++level) LogWrite(level, "level %d", level);
        std::string text = File("09");
        std::string got;
        // p[1] is the letter after '[', so each prefix found adds one letter to got.
        for (const char* p : {"[ERROR] ", "[WARN] ", "[INFO] ", "[DEBUG] "})
            if (text.find(p) != std::string::npos) got += p[1];
        EXPECT_EQ(got, c.expectPrefixes) << "threshold " << c.threshold;
        EXPECT_EQ(text.find("level 5"), std::string::npos);
        EXPECT_EQ(text.find("level 0"), std::string::npos);
    }
}

TEST_F(ClientLogTest, LineFormAndHourFiles) {
    DebugCapture debug;
    LogInit(4, "CLIENT", stem_.c_str());
    LogWrite(1, "first %s", "line");
    // From 09:59:59,000999 to 10:00:00,000001, so "second" goes to the "10" file while "first
    // line" stays in "09".
    g_now = {2024, 5, 7, 10, 0, 0, 1, 2};
    LogWrite(2, "second");
    g_now = {2024, 5, 7, 10, 0, 0, 45, 2};
    LogWrite(3, "third");
    EXPECT_EQ(File("09"), "[ERROR] CLIENT 2024-05-07 09:59:59,000999 " + Tid() + "first line\n");
    EXPECT_EQ(File("10"), "[WARN] CLIENT 2024-05-07 10:00:00,000001 " + Tid() + "second\n" +
                              "[INFO] CLIENT 2024-05-07 10:00:00,000045 " + Tid() + "third\n");
    // The debugger output carries the same lines.
    EXPECT_NE(DebugCapture::Text().find("10:00:00,000045"), std::string::npos);
}

TEST_F(ClientLogTest, LongTextIsCutToTheLineLimit) {
    std::string text(5000, 'x');
    LogWrite(1, "%s", text.c_str());
    std::string line = File("09");
    // 5000 characters are cut so the whole line, newline included, is exactly kClientLogLineMax
    // bytes, and the cut falls on the text, not on the newline.
    ASSERT_EQ(line.size(), kClientLogLineMax);
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line[line.size() - 2], 'x');
}

TEST_F(ClientLogTest, ControlCharactersOfTheTextStayInTheLine) {
    // Newline and carriage return each become '.', while the tab is kept as it is.
    LogWrite(1, "name %s end", "A\nB\rC\tD");
    EXPECT_EQ(File("09"),
              "[ERROR] CLIENT 2024-05-07 09:59:59,000999 " + Tid() + "name A.B.C\tD end\n");
}

TEST_F(ClientLogTest, HexDumpLimit) {
    LogInit(4, "CLIENT", stem_.c_str());
    std::string data(2048, '\x5A');
    // 2048 bytes are over the dump limit, so nothing is written and not even the hour file is
    // created.
    LogHex(4, data.data(), 2048);
    EXPECT_FALSE(fs::exists(logDir_ / "Tovren_Kalvio_DIzoRido_2024-05-07-09.log"));
    data[0] = '\x0A';
    LogHex(4, data.data(), 2047);
    std::string line = File("09");
    // 2047 bytes give 4094 uppercase hex digits plus the newline, which is 4095.
    ASSERT_EQ(line.size(), 4095u);
    EXPECT_EQ(line.substr(0, 6), "0A5A5A");
    EXPECT_EQ(line.back(), '\n');
    LogHex(5, data.data(), 4);  // above the threshold
    EXPECT_EQ(File("09").size(), 4095u);
}

TEST_F(ClientLogTest, MissingFolderWritesNothingAndDoesNotFail) {
    std::string stem = (root_ / "absent" / "Tovren_Kalvio_DIzoRido").string();
    // The stem's folder does not exist; the write is dropped and the folder is not created.
    LogInit(1, "CLIENT", stem.c_str());
    LogWrite(1, "lost");
    EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(ClientLogTest, StartReadsTheProgramsConfig) {
    const fs::path program = root_ / "program";
    fs::create_directories(program);
    // Without config.ini the threshold is 1, so "two" is dropped; after loglevel=3, "three" is
    // written and "four" is not.
    ClientLog_Start(program.string() + "/");  // no config.ini: errors only
    LogWrite(1, "one");
    LogWrite(2, "two");
    WriteFile(program / "config.ini", "[exe_config]\nloglevel=3\n");
    ClientLog_Start(program.string() + "/");
    LogWrite(3, "three");
    LogWrite(4, "four");
    const std::string text = File("09");
    EXPECT_NE(text.find("[ERROR] CLIENT "), std::string::npos);
    EXPECT_EQ(text.find("two"), std::string::npos);
    EXPECT_NE(text.find("[INFO] CLIENT "), std::string::npos);
    EXPECT_EQ(text.find("four"), std::string::npos);
}

TEST(HexEncode, Cases) {
    const uint8_t bytes[] = {0x0A, 0xFF};
    struct Case {
        const void* data;
        size_t capacity;
        int result;
        const char* text;
    } cases[] = {
        {bytes, 5, 0, "0AFF"},
        {bytes, 4, 0, "0AFF"},
        {bytes, 3, -1, "####"},
        {nullptr, 5, -1, "####"},
    };
    for (const Case& c : cases) {
        char out[8];
        std::memset(out, '#', sizeof out);
        // Two bytes need four hex digits: a capacity of 4 is enough, but the terminator is checked
        // only when there is room for it; a capacity of 3 or null data gives -1 and leaves out
        // untouched.
        EXPECT_EQ(HexEncode(c.data, 2, c.capacity, out), c.result);
        EXPECT_EQ(std::string(out, 4), c.text);
        if (c.result == 0 && c.capacity > 4) {
            EXPECT_EQ(out[4], '\0');
        }
        if (c.result != 0) {
            EXPECT_EQ(out[4], '#');
        }
    }
    EXPECT_EQ(HexEncode(bytes, 2, 4, nullptr), -1);
}

}  // namespace
