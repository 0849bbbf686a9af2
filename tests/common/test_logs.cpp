// Agent log, module debug log and library trace log: file names, line
// formats, level gates, and silence when the log folder is missing.
#include <ctime>

#include <atomic>

#include "common/agent_log.h"
#include "common/lib_trace.h"
#include "common/module_log.h"
#include "platform/files.h"
#include "test_env.h"

namespace {

// Pins the wall clock to 01:02:03.042 UTC and the local clock to 09:05:03.007 on 2024-03-07. The
// agent's day file is then skfagent_2024-03-07.log and every stamp reads 09:05:03,007.
class AgentLogTest : public CommonEnv {
protected:
    void SetUp() override {
        CommonEnv::SetUp();
        kv::plat::SetWallTimeSource(&FixedWall);
        kv::plat::SetLocalTimeSource(&FixedLocal);
    }
    // Empty when the day file does not exist.
    std::string AgentFile() { return ReadFile(logDir_ / "skfagent_2024-03-07.log"); }
};

TEST_F(AgentLogTest, LineAndFileNameFollowLocalTime) {
    // A null path and tag here, and empty ones on the next line, both fall back to the agent's own
    // file and the tag SKFAgent.
    log_Print(LOG_INFO, nullptr, nullptr, "hello %d", 5);
    log_Print(LOG_WARN, "", "", "w");
    // The millisecond field is 007 from the local clock, not 042 from the wall clock. The level
    // word is padded to five characters ("INFO ").
    EXPECT_EQ(FilesIn(logDir_), std::vector<std::string>{"skfagent_2024-03-07.log"});
    // Date, time and milliseconds of the local clock, CR LF.
    EXPECT_EQ(AgentFile(), "2024-03-07 09:05:03,007 INFO  SKFAgent " + Ids("|") + " hello 5\r\n" +
                               "2024-03-07 09:05:03,007 WARN  SKFAgent " + Ids("|") + " w\r\n");
}

TEST_F(AgentLogTest, DefaultsBeforeInitAndOtherDeliverables) {
    // The file name keeps the last path component and inserts the date before its extension:
    // "c:\\kvsoft\\cspagent.log" gives cspagent_2024-03-07.log in the log folder. A null tag then
    // prints CSPAgent, while a given tag replaces it.
    log_InitAgentWith("c:\\kvsoft\\cspagent.log", "CSPAgent");
    log_Print(LOG_ERROR, nullptr, nullptr, "x");
    log_Print(LOG_TRACE, nullptr, "mytag", "y");
    std::string text = ReadFile(logDir_ / "cspagent_2024-03-07.log");
    EXPECT_NE(text.find(" ERROR CSPAgent "), std::string::npos);
    EXPECT_NE(text.find(" TRACE mytag "), std::string::npos);
    // Moving the log keeps the level read before.
    log_SetDefaultLevel(2);
    log_SetAgentPath("C:\\kvsoft\\Tovren_Kalvio_P11.log", "pkcs11");
    EXPECT_EQ(log_GetDefaultLevel(), 2);
    log_Print(LOG_WARN, nullptr, nullptr, "p");
    EXPECT_NE(ReadFile(logDir_ / "Tovren_Kalvio_P11_2024-03-07.log").find(" WARN  pkcs11 "),
              std::string::npos);
}

TEST_F(AgentLogTest, MessageWithItsOwnPath) {
    // A message with its own path gets its own day file: "mylog.txt" becomes mylog_2024-03-07.txt,
    // and a name without an extension gets ".log".
    log_Print(LOG_DEBUG, "d:\\x\\mylog.txt", "t", "m");
    log_Print(LOG_DEBUG, "c:\\kvsoft\\noext", "t", "m");
    EXPECT_EQ(FilesIn(logDir_),
              (std::vector<std::string>{"mylog_2024-03-07.txt", "noext_2024-03-07.log"}));
}

kv::plat::WallTime LateEvening() { return {1709769540, 250}; }  // 2024-03-06 23:59:00.250 UTC

// Every log names its day file and stamps its lines by the machine's local
// time (the zone of TZ): west and east of UTC the same moment falls on
// different days, and no line is dated ahead of the local clock.
TEST_F(AgentLogTest, DayFilesAndStampsFollowTheTimeZone) {
    // Without a local source, local time is derived from the wall clock and TZ, which this test
    // varies.
    kv::plat::SetLocalTimeSource(nullptr);
    kv::plat::SetWallTimeSource(&LateEvening);
    const char* oldTz = std::getenv("TZ");
    // TZ is saved, unset or with its text, so the end of the test can put it back.
    const std::string savedTz = oldTz != nullptr ? oldTz : "";
    // The trace log's file name carries no date, so only the agent and module files move with the
    // day.
    LibTraceSetPath(LIBTRACE_DEVICE_LIB_PATH);
    const uint8_t data[3] = {1, 2, 3};
    const struct {
        const char* tz;
        const char* day;
        const char* stamp;
    } cases[] = {
        {"<-05>5", "2024-03-06", "2024-03-06 18:59:00,250"},
        {"UTC0", "2024-03-06", "2024-03-06 23:59:00,250"},
        {"<+08>-8", "2024-03-07", "2024-03-07 07:59:00,250"},
    };
    // A POSIX TZ counts hours west of UTC. "<-05>5" turns 23:59:00 UTC into 18:59 on the 6th;
    // "<+08>-8" turns it into 07:59 on the 7th, a different day file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        // A fresh folder for each zone, so FilesIn lists only the files this zone produced.
        fs::remove_all(logDir_);
        fs::create_directories(logDir_);
        ::setenv("TZ", c.tz, 1);
        ::tzset();
        // tzset above makes the new TZ take effect before any line is written.
        log_Print(LOG_INFO, nullptr, nullptr, "line");
        log_PrintBuffer(LOG_INFO, nullptr, nullptr, data, sizeof data, "buffer");
        modlog_Print(LOG_INFO, "module");
        LibTraceWrite("trace\n");
        const std::string day = c.day;
        EXPECT_EQ(FilesIn(logDir_), (std::vector<std::string>{"Tovren_Kalvio_RIRUV_" + day + ".log",
                                                              "Tovren_Kalvio_Ulvar7.log",
                                                              "skfagent_" + day + ".log"}));
        const std::string agent = ReadFile(logDir_ / ("skfagent_" + day + ".log"));
        // rfind at position 0 returning 0 means the file starts with the stamped line. The find
        // below checks that a later line (the buffer header) carries the same stamp.
        EXPECT_EQ(agent.rfind(std::string(c.stamp) + " INFO  SKFAgent ", 0), 0u) << agent;
        EXPECT_NE(agent.find("\r\n" + std::string(c.stamp) + " INFO  SKFAgent "), std::string::npos)
            << agent;
        const std::string module = ReadFile(logDir_ / ("Tovren_Kalvio_RIRUV_" + day + ".log"));
        EXPECT_NE(module.find(std::string(c.stamp) + " ["), std::string::npos) << module;
        const std::string trace = ReadFile(logDir_ / "Tovren_Kalvio_Ulvar7.log");
        // Only the first 19 characters, date through seconds, are compared, because the trace log
        // writes its fraction in its own form (see LibTraceFormats).
        EXPECT_EQ(trace.rfind(std::string(c.stamp).substr(0, 19), 0), 0u) << trace;
    }
    // The trace path and TZ are restored so later tests see the fixture's clocks.
    LibTraceSetPath(nullptr);
    if (oldTz != nullptr)
        ::setenv("TZ", savedTz.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST_F(AgentLogTest, LevelGate) {
    struct Case {
        bool mapping;
        int32_t shared;
        int32_t defaultLevel;
        int expectedLines;  // of five messages at levels 1..5
    };
    // With a mapping, its level replaces the default: 9 lets all five messages through, 0 lets
    // none. Without a mapping, or with a negative level, the default level decides.
    const Case cases[] = {
        {false, 0, 5, 5},                   // no mapping: the default level
        {false, 0, 2, 2}, {true, 0, 5, 0},  // 0: nothing
        {true, 1, 5, 1},  {true, 4, 5, 4},
        {true, 9, 1, 5},  {true, -3, 2, 2},  // negative: the default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mapping " << c.mapping << " shared " << c.shared);
        fs::remove_all(logDir_);
        fs::create_directories(logDir_);
        if (c.mapping) {
            kv::plat::SharedMemory m;
            LogPinMapping_Remove();
            ASSERT_EQ(LogPinMapping_Create(m, c.shared), kv::plat::ShmResult::Ok);
            // log_ReadSharedLevel reports the stored value, and -1 below when no mapping exists.
            EXPECT_EQ(log_ReadSharedLevel(), c.shared);
        } else {
            LogPinMapping_Remove();
            EXPECT_EQ(log_ReadSharedLevel(), -1);
        }
        log_SetDefaultLevel(c.defaultLevel);
        // Five messages at levels 1 to 5. The expected counts show that a gate of L passes the
        // messages at levels up to L, so a shared 4 gives 4 lines.
        for (LogLevel l = 1; l <= 5; ++l) log_Print(l, nullptr, nullptr, "level %d", l);
        std::string text = AgentFile();
        int lines = 0;
        // Every line ends with CR LF, so counting those counts the lines.
        for (size_t p = 0; (p = text.find("\r\n", p)) != std::string::npos; p += 2) ++lines;
        EXPECT_EQ(lines, c.expectedLines);
    }
}

TEST_F(AgentLogTest, NothingWrittenWhenFolderMissing) {
    // The folder is never created, and none of the writes below may create it.
    fs::path missing = root_ / "nope";
    ::setenv("KVSOFT_LOG_DIR", missing.c_str(), 1);
    uint8_t data[40] = {};
    log_Print(LOG_ERROR, nullptr, nullptr, "x");
    log_PrintBuffer(LOG_ERROR, nullptr, nullptr, data, sizeof data, "y");
    modlog_Print(LOG_ERROR, "z");
    modlog_PrintHex(LOG_ERROR, data, sizeof data);
    LibTraceSetPath(LIBTRACE_DEVICE_LIB_PATH);
    LibTraceWrite("t\n");
    LibTraceWriteCode(1);
    LibTraceHexDump(data, sizeof data, nullptr);
    LibTraceSetPath(nullptr);
    EXPECT_FALSE(fs::exists(missing));
}

// A tick the test moves by hand, and the files the logs try to open.
std::atomic<uint32_t> g_tick{5000};
// The tick starts at 5000 and moves only when the test adds to it. CountOpen counts every
// append-open a log attempts.
uint32_t HandTick() { return g_tick.load(); }
std::atomic<int> g_opens{0};
void CountOpen(const std::string&) { ++g_opens; }

// One line of every log that writes files.
void LineOfEveryLog() {
    static const uint8_t data[40] = {1, 2, 3};
    log_Print(LOG_ERROR, nullptr, nullptr, "x");
    log_PrintBuffer(LOG_ERROR, nullptr, nullptr, data, sizeof data, "y");
    modlog_Print(LOG_ERROR, "z");
    modlog_PrintHex(LOG_ERROR, data, sizeof data);
    LibTraceWrite("t\n");
    LibTraceWriteCode(1);
    LibTraceHexDump(data, sizeof data, nullptr);
}

TEST_F(AgentLogTest, MissingFolderCostsNoOpenAndIsLookedForOnceASecond) {
    kv::plat::SetTickSource(&HandTick);
    kv::plat::SetAppendOpenHook(&CountOpen);
    g_opens = 0;
    const fs::path later = root_ / "later";
    ::setenv("KVSOFT_LOG_DIR", later.c_str(), 1);
    LibTraceSetPath(LIBTRACE_DEVICE_LIB_PATH);
    for (int i = 0; i < 50; ++i) LineOfEveryLog();
    // Fifty rounds of every log cost no open at all while the folder is missing.
    EXPECT_EQ(g_opens.load(), 0);

    // Made while the process runs: used from the next check on, within a second.
    fs::create_directories(later);
    // 999 ticks after the last look, still within the second: the new folder is not seen yet and
    // nothing is opened.
    g_tick += 999;
    LineOfEveryLog();
    EXPECT_EQ(g_opens.load(), 0);
    EXPECT_TRUE(FilesIn(later).empty());
    // One more tick reaches 1000 since the last look, so the folder is looked for again and all
    // three files appear.
    g_tick += 1;
    LineOfEveryLog();
    EXPECT_EQ(FilesIn(later),
              (std::vector<std::string>{"Tovren_Kalvio_RIRUV_2024-03-07.log",
                                        "Tovren_Kalvio_Ulvar7.log", "skfagent_2024-03-07.log"}));

    // Gone again: the failed write has it looked at again, then nothing for a second.
    fs::remove_all(later);
    // The first round after removal fails its writes and has the folder looked at again. With the
    // tick held still, the open count then stays fixed through the next fifty rounds.
    LineOfEveryLog();
    const int opensAfterRemoval = g_opens.load();
    for (int i = 0; i < 50; ++i) LineOfEveryLog();
    EXPECT_EQ(g_opens.load(), opensAfterRemoval);
    EXPECT_FALSE(fs::exists(later));
    kv::plat::SetAppendOpenHook(nullptr);
    LibTraceSetPath(nullptr);
}

TEST_F(AgentLogTest, LevelMappingIsHeldAndItsReplacementSeenWithinASecond) {
    kv::plat::SetTickSource(&HandTick);
    auto lines = [&] {
        fs::remove(logDir_ / "skfagent_2024-03-07.log");
        for (LogLevel l = 1; l <= 5; ++l) log_Print(l, nullptr, nullptr, "level %d", l);
        std::string text = AgentFile();
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    log_SetDefaultLevel(5);
    // A shared level of 2 overrides the default of 5, so two lines are written.
    CreateMapping(2);
    EXPECT_EQ(lines(), 2);
    // The level is read from the held mapping at every line.
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(MappingBytes())).store(3);
    EXPECT_EQ(lines(), 3);

    // Another process removes the mapping and makes a new one with level 1:
    // the held one counts until the next check.
    const std::string name = LogPinMapping_Name();
    const std::string folder = LogPinMapping_Folder();
    // Unlinking the name and creating a new mapping under it imitates another process replacing
    // it. The held mapping keeps level 3 until the next check.
    ASSERT_TRUE(kv::plat::SharedMemory::Unlink(folder, name));
    kv::plat::SharedMemory other;
    ASSERT_EQ(kv::plat::SharedMemory::Create(folder, name, kLogPinMappingSize, 0600, other),
              kv::plat::ShmResult::Ok);
    std::atomic_ref<int32_t>(*static_cast<int32_t*>(other.data())).store(1);
    EXPECT_EQ(lines(), 3);
    // 1000 ticks later the name is looked up again, and the new mapping's level 1 applies.
    g_tick += 1000;
    EXPECT_EQ(lines(), 1);
    EXPECT_EQ(log_ReadSharedLevel(), 1);

    // Removed for good: the default level from the next check on.
    ASSERT_TRUE(kv::plat::SharedMemory::Unlink(folder, name));
    EXPECT_EQ(lines(), 1);
    g_tick += 1000;
    // Once the name is gone for good, the next check falls back to the default level 5.
    EXPECT_EQ(lines(), 5);
    EXPECT_EQ(log_ReadSharedLevel(), -1);
    // Appearing again (made by another process): found at the next check.
    kv::plat::SharedMemory again;
    ASSERT_EQ(kv::plat::SharedMemory::Create(folder, name, kLogPinMappingSize, 0600, again),
              kv::plat::ShmResult::Ok);
    // The reappearing mapping, whose level is never stored, is picked up only at the next check;
    // from then on it lets no line through.
    EXPECT_EQ(lines(), 5);
    g_tick += 1000;
    EXPECT_EQ(lines(), 0);
}

TEST_F(AgentLogTest, LongMessageIsCut) {
    // A 5000-character message still ends in CR LF, and the whole line fits in LOG_LINE_BUFSIZE,
    // so the text is cut but the line end is kept.
    std::string big(5000, 'a');
    log_Print(LOG_INFO, nullptr, nullptr, "%s", big.c_str());
    std::string text = AgentFile();
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    EXPECT_LE(text.size(), LOG_LINE_BUFSIZE);
}

TEST_F(AgentLogTest, LineWriterCanBeReplaced) {
    static std::vector<std::string> calls;
    calls.clear();
    // The writer receives the path and tag as passed (null stays null, shown as "-"), the level
    // word padded to five, and the formatted text. No file is written.
    log_SetLineWriter([](const char* path, const char* tag, const char* word, const char* text) {
        calls.push_back(std::string(path ? path : "-") + "|" + (tag ? tag : "-") + "|" + word +
                        "|" + text);
    });
    log_Print(LOG_WARN, "c:\\kvsoft\\p11agent.log", "agent", "n=%d", 3);
    log_Print(LOG_TRACE, nullptr, nullptr, "t");
    EXPECT_EQ(calls, (std::vector<std::string>{"c:\\kvsoft\\p11agent.log|agent|WARN |n=3",
                                               "-|-|TRACE|t"}));
    EXPECT_TRUE(FilesIn(logDir_).empty());
}

TEST_F(AgentLogTest, PrintBufferHeaderAndPieces) {
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    // 600 bytes counting 0..255 and repeating: a formatted header line, then the dump.
    log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, data.data(), data.size(), "[%s] %s(%d)", "fn",
                    "arg", 600);
    // Local date for the buffer log: 09:05:03 local, milliseconds 7.
    std::string text = AgentFile();
    std::string ids = Ids("|");
    EXPECT_EQ(text.rfind("2024-03-07 09:05:03,007 DEBUG SKFAgent " + ids + " [fn] arg(600)\r\n", 0),
              0u);
    int rows = 0;
    for (size_t p = 0; (p = text.find(ids + "  ", p)) != std::string::npos; ++p) ++rows;
    // The dump is cut into pieces of at most 256 bytes, in rows of 16: 256 + 256 + 88 bytes give
    // 16 + 16 + 6 rows.
    EXPECT_EQ(rows, 38);  // 16 + 16 + 6 rows
    // 00f0 is the first piece's last row, and 0100 opens the second piece on a new line after the
    // first piece's CR LF.
    EXPECT_NE(text.find(ids + "  00f0 "), std::string::npos);
    EXPECT_NE(text.find("\r\n" + ids + "  0100 "), std::string::npos);
    // Last row: 8 bytes, 8 empty positions, 8 characters, then the piece's line end.
    std::string last =
        ids + "  0250  50 51 52 53 54 55 56 57 " + std::string(1 + 8 * 3 + 1, ' ') + "PQRSTUVW\r\n";
    // Offset 0x250 is 592, and 592 mod 256 is 0x50, so the last row holds "P" through "W". Its gap
    // is one space between the halves, eight missing three-character cells, and one space before
    // the text.
    EXPECT_EQ(text.substr(text.size() - last.size()), last);

    fs::remove(logDir_ / "skfagent_2024-03-07.log");
    // A null buffer or a zero length writes nothing, not even the header, so no file appears.
    log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, nullptr, 5, "x");
    log_PrintBuffer(LOG_DEBUG, nullptr, nullptr, data.data(), 0, "x");
    EXPECT_TRUE(FilesIn(logDir_).empty());
}

TEST(HexRows, Format) {
    const std::string ids = Ids("|");
    uint8_t a[16], b[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = static_cast<uint8_t>(i);
        b[i] = static_cast<uint8_t>(0x50 + i);
    }
    char out[LOG_HEXROWS_BUFSIZE];
    // The return value is the text length without its terminator. A row starts with the process
    // and thread ids and a four-digit hex offset.
    size_t len = log_HexRows(0, a, 16, out);
    EXPECT_EQ(len, strlen(out));
    EXPECT_EQ(std::string(out),
              ids + "  0000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  ................");
    log_HexRows(0x1230, b, 16, out);
    EXPECT_EQ(std::string(out),
              ids + "  1230  50 51 52 53 54 55 56 57  58 59 5a 5b 5c 5d 5e 5f  PQRSTUVWXYZ[\\]^_");
    uint8_t c[19] = {'A', 0x7F, 0x20};
    // Bytes below 0x20 and 0x7F print as '.', and 0x20 as a space. 19 bytes give a full row and a
    // padded row of 3, joined by '\n' with none at the end.
    log_HexRows(16, c, 19, out);
    EXPECT_EQ(std::string(out),
              ids + "  0010  41 7f 20 00 00 00 00 00  00 00 00 00 00 00 00 00  A. .............\n" +
                  ids + "  0020  00 00 00                                          ...");
    EXPECT_EQ(log_HexRows(0, a, 0, out), 0u);
    EXPECT_STREQ(out, "");
    // More than 256 bytes are cut to one piece; a small buffer cuts the text.
    std::vector<uint8_t> many(300);
    // 300 bytes give only the first 256: 16 rows, and so 15 newlines.
    std::string full(out, log_HexRows(0, many.data(), many.size(), out));
    EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 15);
    char small[10];
    // With 10 bytes of room the text is cut to 9 characters plus the terminator.
    EXPECT_EQ(log_HexRows(0, a, 16, small, sizeof small), 9u);
}

TEST(AgentLogTime, Utc8ConversionAgainstTheCLibrary) {
    const int64_t samples[] = {0,          59,
                               86399,      951782400 /*2000-02-29*/,
                               1709769540, 4107542399 /*2100-02-28 23:59:59*/,
                               4107542400, 68169600 /*1972-02-29*/,
                               2147483647};
    for (int64_t s : samples) {
        SCOPED_TRACE(s);
        std::tm got{};
        // log_TimeToTmUtc8 must match gmtime of the moment 28800 s (8 hours) later, including on
        // leap days, in the non-leap year 2100 and at the largest 32-bit second.
        log_TimeToTmUtc8(&got, s);
        time_t t = static_cast<time_t>(s + 28800);
        std::tm want{};
        gmtime_r(&t, &want);
        EXPECT_EQ(got.tm_year, want.tm_year);
        EXPECT_EQ(got.tm_mon, want.tm_mon);
        EXPECT_EQ(got.tm_mday, want.tm_mday);
        EXPECT_EQ(got.tm_hour, want.tm_hour);
        EXPECT_EQ(got.tm_min, want.tm_min);
        EXPECT_EQ(got.tm_sec, want.tm_sec);
        EXPECT_EQ(got.tm_wday, want.tm_wday);
        EXPECT_EQ(got.tm_yday, want.tm_yday);
    }
    // Years divisible by 4 are leap years, but centuries only when divisible by 400.
    EXPECT_TRUE(log_IsLeapYear(2000));
    EXPECT_TRUE(log_IsLeapYear(2024));
    EXPECT_FALSE(log_IsLeapYear(1900));
    EXPECT_FALSE(log_IsLeapYear(2023));
}

TEST_F(AgentLogTest, FileExtension) {
    char out[32];
    EXPECT_STREQ(log_GetFileExt("c:\\a\\b.txt", out, sizeof out), ".txt");
    // A path with no extension, a null path and an empty path all get ".log". Once
    // log_InitAgentWith names a default with another extension, "noext" gets ".trc".
    EXPECT_STREQ(log_GetFileExt("c:\\a\\b", out, sizeof out), ".log");
    EXPECT_STREQ(log_GetFileExt(nullptr, out, sizeof out), ".log");
    EXPECT_STREQ(log_GetFileExt("", out, sizeof out), ".log");
    log_InitAgentWith("c:\\kvsoft\\x.trc", "X");
    EXPECT_STREQ(log_GetFileExt("noext", out, sizeof out), ".trc");
    LogTimeVal tv{};
    EXPECT_EQ(log_GetTimeOfDay(&tv), 0);
    // The seconds come from the wall clock (1709773323), while the microseconds (7000) are the
    // local clock's 7 ms.
    EXPECT_EQ(tv.tv_sec, 1709773323);
    EXPECT_EQ(tv.tv_usec, 7000);
}

// ---- module debug log ----

class ModuleLogTest : public AgentLogTest {
protected:
    void SetUp() override {
        AgentLogTest::SetUp();
        // The module log starts at level 5; its day file is Tovren_Kalvio_RIRUV_2024-03-07.log.
        modlog_Init(MODLOG_SKF_TAG, MODLOG_SKF_STEM, 5);
    }
    std::string ModFile() { return ReadFile(logDir_ / "Tovren_Kalvio_RIRUV_2024-03-07.log"); }
};

TEST_F(ModuleLogTest, LineFormatAndDebuggerOutput) {
    DebugCapture cap;
    modlog_Print(LOG_INFO, "%s start...", "DF_OpenDev");
    std::string line =
        "[INFO] Tovren_GM 2024-03-07 09:05:03,007 " + Ids(":") + " DF_OpenDev start...";
    // The debugger line ends in '\n' and the file line in CR LF. Here the ids are joined by ':',
    // where the agent log uses '|'.
    EXPECT_EQ(cap.Text(), line + "\n");
    EXPECT_EQ(ModFile(), line + "\r\n");
}

TEST_F(ModuleLogTest, LevelsAndGate) {
    const struct {
        bool mapping;
        int32_t shared;
        int32_t configLevel;
        const char* expected;  // prefixes written, in order, for levels 1..5
    } cases[] = {
        {false, 0, 5, "EWID"},  // level 5 passes the gate but writes nothing
        {false, 0, 1, "E"},    {true, 4, 1, "EWID"}, {true, 2, 5, "EW"}, {true, 0, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mapping << " " << c.shared << " " << c.configLevel);
        fs::remove_all(logDir_);
        fs::create_directories(logDir_);
        LogPinMapping_Remove();
        kv::plat::SharedMemory m;
        if (c.mapping) {
            ASSERT_EQ(LogPinMapping_Create(m, c.shared), kv::plat::ShmResult::Ok);
        }
        // When a mapping exists, its level replaces the configured one: shared 4 with config 1
        // gives "EWID", and shared 0 gives nothing. Level 5 passes the gate but writes no line.
        modlog_Init(MODLOG_SKF_TAG, MODLOG_SKF_STEM, c.configLevel);
        for (LogLevel l = 1; l <= 5; ++l) modlog_Print(l, "m");
        std::istringstream lines(ModFile());
        std::string line, got;
        // The second character of each line is its level letter after '['; the size check skips
        // empty or lone '\r' lines.
        while (std::getline(lines, line))
            if (line.size() > 1) got += line[1];
        EXPECT_EQ(got, c.expected);
    }
    LogPinMapping_Remove();
    // With the mapping removed, modlog_ReadSharedLevel reports -2, unlike the agent log's -1.
    EXPECT_EQ(modlog_ReadSharedLevel(), -2);
}

TEST_F(ModuleLogTest, ConfigIniDefaultLevel) {
    fs::path folder = root_ / "module";
    fs::create_directories(folder);
    // No config.ini means level 5. A file others may write (0622) is ignored and also gives 5, and
    // a trailing slash on the folder is accepted.
    EXPECT_EQ(ModuleConfigIni_ReadLogLevel(folder.string()), 5);
    WriteFile(folder / "config.ini", "[exe_config]\nloglevel=1\n");
    EXPECT_EQ(ModuleConfigIni_ReadLogLevel(folder.string()), 1);
    EXPECT_EQ(ModuleConfigIni_ReadLogLevel(folder.string() + "/"), 1);
    WriteFile(folder / "config.ini", "[exe_config]\nloglevel=1\n", 0622);  // others may write
    EXPECT_EQ(ModuleConfigIni_ReadLogLevel(folder.string()), 5);
    EXPECT_EQ(ModuleConfigIni_ReadLogLevel(""), 5);
}

TEST_F(ModuleLogTest, HexLine) {
    DebugCapture cap;
    const uint8_t data[] = {0x00, 0xAB, 0x10};
    modlog_PrintHex(LOG_DEBUG, data, sizeof data);
    // Uppercase hex with no separators; only the file line carries the ids.
    EXPECT_EQ(cap.Text(), "00AB10\n");
    EXPECT_EQ(ModFile(), Ids(":") + " 00AB10\r\n");

    std::vector<uint8_t> big(MODLOG_HEX_MAX_DATA + 1);
    // One byte over MODLOG_HEX_MAX_DATA, or no data at all, writes nothing, so the file keeps its
    // single line.
    modlog_PrintHex(LOG_DEBUG, big.data(), big.size());
    modlog_PrintHex(LOG_DEBUG, nullptr, 0);
    EXPECT_EQ(ModFile(), Ids(":") + " 00AB10\r\n");

    std::vector<char> out(MODLOG_HEX_BUFSIZE, 'x');
    EXPECT_EQ(modlog_BytesToHex(data, sizeof data, out.data()), 0);
    EXPECT_STREQ(out.data(), "00AB10");
    // Returns -1 for too much data or a null output buffer. Exactly MODLOG_HEX_MAX_DATA bytes are
    // accepted, at two characters each.
    EXPECT_EQ(modlog_BytesToHex(big.data(), big.size(), out.data()), -1);
    EXPECT_EQ(modlog_BytesToHex(data, sizeof data, nullptr), -1);
    EXPECT_EQ(modlog_BytesToHex(big.data(), MODLOG_HEX_MAX_DATA, out.data()), 0);
    EXPECT_EQ(strlen(out.data()), 2 * MODLOG_HEX_MAX_DATA);
}

// ---- library trace log ----

kv::plat::LocalTime TraceTime() { return {2024, 3, 7, 9, 5, 7, 42, 4}; }

TEST_F(AgentLogTest, LibTraceFormats) {
    kv::plat::SetLocalTimeSource(&TraceTime);
    DebugCapture cap;
    // With no trace path set, text goes to the debugger only and no file is made.
    LibTraceSetPath(nullptr);
    LibTraceWrite("before init\n");
    EXPECT_EQ(cap.Text(), "before init\n");
    EXPECT_TRUE(FilesIn(logDir_).empty());

    LibTraceSetPath(LIBTRACE_DEVICE_LIB_PATH);
    LibTraceWrite("---->uk_ExterAuth Code is : ");
    LibTraceWriteCode(0x6A82);
    uint8_t data[20];
    for (int i = 0; i < 20; ++i) data[i] = static_cast<uint8_t>(0xF0 + i);
    char scratch[256];
    LibTraceHexDump(data, sizeof data, scratch);
    LibTraceSetPath(nullptr);

    char tid[16];
    snprintf(tid, sizeof tid, "0x%08X", kv::plat::ThreadId());
    // The stamp's fraction field, 42, is written as six digits, and the thread id as 0x%08X. The
    // code is written the same way with a trailing space. Dump rows hold up to 16 uppercase bytes,
    // each followed by a space, and end with CR LF. 0xF0 + 16 wraps to 00 in the second row.
    EXPECT_EQ(ReadFile(logDir_ / "Tovren_Kalvio_Ulvar7.log"),
              std::string("2024-03-07 09:05:07,000042 THREAD : ") + tid +
                  " ---->uk_ExterAuth Code is : 0x00006A82 \r\n"
                  "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF \r\n"
                  "              00 01 02 03 \r\n");
    // The dump goes to the file only.
    EXPECT_EQ(cap.Text(), "before init\n---->uk_ExterAuth Code is : 0x00006A82 \r\n");
}

}  // namespace
