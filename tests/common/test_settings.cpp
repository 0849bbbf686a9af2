// Client settings file and suite settings file.
#include <fcntl.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "child.h"
#include "hung_wait.h"
#include "common/client_settings.h"
#include "common/suite_settings.h"
#include "test_env.h"

namespace {

class ClientSettingsTest : public CommonEnv {
protected:
    // The file name must equal what ClientIni_Path returns, as PathAndDefaults checks, so every
    // WriteFile here feeds ClientIni_GetInt, ClientIni_Load and ClientIni_Save.
    fs::path IniPath() { return configDir_ / "kvskfc_347a_1007_287a.ini"; }
};

// With no file written yet, Load has to put every field at its default.
TEST_F(ClientSettingsTest, PathAndDefaults) {
    EXPECT_EQ(ClientIni_Path(), IniPath().string());
    ClientSettings s;
    // Every byte is set to 0x55 first, so any field Load left untouched would keep that pattern
    // and fail its check, and strurl only reads as empty if Load writes its terminator.
    std::memset(&s, 0x55, sizeof s);
    ClientIni_Load(&s);
    EXPECT_EQ(s.pincache, 1);
    EXPECT_EQ(s.timecontroller, 0);
    EXPECT_EQ(s.timems, 600000);
    EXPECT_EQ(s.certoverwrite, 0);
    EXPECT_EQ(s.certdnoverwrite, 1);
    EXPECT_EQ(s.openurl, 0);
    EXPECT_STREQ(s.strurl, "");
    // Binds the struct layout: adding, removing or resizing a field before openurl breaks this
    // check.
    EXPECT_EQ(offsetof(ClientSettings, openurl), 20u);  // six 32-bit integers first
}

TEST_F(ClientSettingsTest, ValuesAndKeyNames) {
    WriteFile(IniPath(),
              "[client]\npincache=0\ntimecontroller=1\ntimems=-5\ncertoverwrite=abc\n"
              "certdnoverwrite=7x\nopenurl=2\nstrurl=https://example.test/a\n");
    // Keys with no integer value (the string key strurl, an unknown name, a null pointer) read as
    // 0. "7x" reads as its leading number 7, "abc" with no digits reads as 0, and "-5" keeps its
    // sign.
    const struct {
        const char* key;
        int32_t expected;
    } cases[] = {
        {"pincache", 0},        {"timecontroller", 1}, {"timems", -5},  {"certoverwrite", 0},
        {"certdnoverwrite", 7}, {"openurl", 2},        {"PinCache", 0}, {"pincach", 0},
        {"strurl", 0},          {"other", 0},          {nullptr, 0},
    };
    // A null key is streamed as "null", because streaming a null char pointer is undefined.
    for (const auto& c : cases)
        EXPECT_EQ(ClientIni_GetInt(c.key), c.expected) << (c.key ? c.key : "null");
    // Zero-initialised here, so the checks below come from the file and not from leftover bytes.
    ClientSettings s{};
    ClientIni_Load(&s);
    EXPECT_EQ(s.timems, -5);
    EXPECT_EQ(s.openurl, 2);
    EXPECT_STREQ(s.strurl, "https://example.test/a");

    // Only timecontroller given: the rest keep their defaults.
    WriteFile(IniPath(), "[client]\ntimecontroller=1\n");
    // s still holds the previous file's values, so these checks show that Load resets every key
    // missing from the file to its default rather than keeping what the struct held.
    ClientIni_Load(&s);
    EXPECT_EQ(s.timecontroller, 1);
    EXPECT_EQ(s.timems, 600000);
    EXPECT_EQ(s.pincache, 1);
}

// Each mode gives group or others the write bit. Reads then fall back to defaults, and Save
// refuses the file too. Mode 0644, writable only by the owner, is read normally.
TEST_F(ClientSettingsTest, FileWritableByOthersIsIgnored) {
    for (mode_t mode : {0620, 0602, 0666}) {
        SCOPED_TRACE(mode);
        WriteFile(IniPath(), "[client]\npincache=0\ntimems=5\n", mode);
        EXPECT_EQ(ClientIni_GetInt("pincache"), 1);
        ClientSettings s{};
        ClientIni_Load(&s);
        EXPECT_EQ(s.pincache, 1);
        EXPECT_EQ(s.timems, 600000);
        // A false result from Save shows that the refusal covers writing as well as reading.
        EXPECT_FALSE(ClientIni_Save(ClientIni_Defaults()));
    }
    WriteFile(IniPath(), "[client]\npincache=0\n", 0644);
    EXPECT_EQ(ClientIni_GetInt("pincache"), 0);
}

TEST_F(ClientSettingsTest, FileOfAnotherUserIsIgnored) {
    // Only root can chown a file to a uid other than its own, so the test is skipped for everyone
    // else.
    if (kv::plat::UserId() != 0) GTEST_SKIP() << "needs root to give the file away";
    WriteFile(IniPath(), "[client]\npincache=0\n");
    ASSERT_EQ(::chown(IniPath().c_str(), 12345, 12345), 0);
    // The file's owner is no longer the caller, so GetInt gives the default 1 and not the file's
    // 0.
    EXPECT_EQ(ClientIni_GetInt("pincache"), 1);
}

// Save writes every field as key=value text with mode 0600. A line break inside strurl is dropped,
// so the string cannot start a key line of its own.
TEST_F(ClientSettingsTest, SaveWritesEveryValueAsText) {
    ClientSettings s = ClientIni_Defaults();
    s.pincache = 0;
    s.timecontroller = 1;
    s.timems = 1234;
    s.openurl = 1;
    // Written as is, the "\n" would put a pincache line into the file. The checks below expect
    // pincache 0 and the URL with the break removed.
    std::snprintf(s.strurl, sizeof s.strurl, "https://x.test/\npincache=1");
    ASSERT_TRUE(ClientIni_Save(s));
    struct stat st {};
    ASSERT_EQ(::stat(IniPath().c_str(), &st), 0);
    // Only the permission bits are compared. Owner read and write only, so the saved file also
    // passes the write-bit rule that FileWritableByOthersIsIgnored tests.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string text = ReadFile(IniPath());
    EXPECT_NE(text.find("timems=1234"), std::string::npos);
    // certdnoverwrite was never changed from its default, so this shows that Save writes unchanged
    // values too.
    EXPECT_NE(text.find("certdnoverwrite=1"), std::string::npos);
    ClientSettings back{};
    ClientIni_Load(&back);
    EXPECT_EQ(back.pincache, 0);  // the line break in strurl did not add a key
    EXPECT_EQ(back.timecontroller, 1);
    EXPECT_EQ(back.timems, 1234);
    EXPECT_EQ(back.openurl, 1);
    EXPECT_STREQ(back.strurl, "https://x.test/pincache=1");
}

// ---- suite settings ----

class SuiteSettingsTest : public CommonEnv {
protected:
    // Points KVSOFT_SUITE_INI at a file under root_ before each test, so SuiteSettings_Path and
    // SuiteSettings_Load use it instead of the system path.
    void SetUp() override {
        CommonEnv::SetUp();
        ini_ = root_ / "suite.ini";
        ::setenv("KVSOFT_SUITE_INI", ini_.c_str(), 1);
    }
    // Unsets the variable before the base teardown, so later tests see the default path again.
    void TearDown() override {
        ::unsetenv("KVSOFT_SUITE_INI");
        CommonEnv::TearDown();
    }
    fs::path ini_;
};

// Views n raw bytes as a string, embedded zeros kept, so key arrays can be compared as text.
std::string Text(const uint8_t* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// With no file, every field holds its built-in value. Once the variable is unset, the path falls
// back to the fixed system location.
TEST_F(SuiteSettingsTest, DefaultsWithoutFile) {
    EXPECT_EQ(SuiteSettings_Path(), ini_.string());
    SuiteSettings s = SuiteSettings_Load();
    EXPECT_EQ(Text(s.factoryDevAuthKey.data(), 16), "5829301746602193");
    EXPECT_EQ(s.factoryUserPin, "907142");
    EXPECT_EQ(s.factorySoPin, "40596173");
    EXPECT_EQ(s.multiAppTokenPin, "Quorvel7");
    EXPECT_EQ(Text(s.pinCacheKey.data(), 16), "KVPinCacheKey-01");
    EXPECT_EQ(Text(s.issuerMasterKey.data(), 16), "KVIssuerMaster01");
    EXPECT_EQ(Text(s.fallbackTransportKey.data(), 16), "KVFallbackTrans1");
    EXPECT_EQ(Text(s.multiAppPinKeyA.data(), 8), "KVPinDrA");
    EXPECT_EQ(Text(s.multiAppPinKeyB.data(), 8), "KVPinDrB");
    EXPECT_EQ(Text(s.multiAppFallbackPinKey.data(), 16), "KVFallbackPinK01");
    EXPECT_EQ(Text(s.issueDevAuthKey.data(), 16), "KVIssueDevAuth01");
    ::unsetenv("KVSOFT_SUITE_INI");
    EXPECT_EQ(SuiteSettings_Path(), "/etc/kvsoft/suite.ini");
}

// Each bad value is refused on its own and leaves only that field at its default, while the good
// values in the same file still load. 16-byte keys take 32 hex digits and 8-byte keys take 16.
// factory_devauth_key is taken as 16 characters of text, not hex.
TEST_F(SuiteSettingsTest, ValuesFromFileAndMalformedOnesKeepDefaults) {
    WriteFile(ini_,
              "[suite]\n"
              "factory_devauth_key = 1111222233334444\n"
              "factory_user_pin = 123456\n"
              "factory_so_pin = \n"               // empty: default
              "multiapp_token_pin = has blank\n"  // blank inside: default
              "pin_cache_key = 000102030405060708090a0b0c0d0e0f\n"
              "issuer_master_key = 00010203\n"  // too short: default
              "fallback_transport_key = zz0102030405060708090a0b0c0d0e0f\n"
              "multiapp_pin_key_a = A1A2A3A4A5A6A7A8\n"
              "issue_devauth_key = FFEEDDCCBBAA99887766554433221100\n");
    // Collects the debug output written during Load, so the checks below can see what the refusal
    // messages contain.
    DebugCapture cap;
    SuiteSettings s = SuiteSettings_Load();
    EXPECT_EQ(Text(s.factoryDevAuthKey.data(), 16), "1111222233334444");
    EXPECT_EQ(s.factoryUserPin, "123456");
    EXPECT_EQ(s.factorySoPin, "40596173");
    EXPECT_EQ(s.multiAppTokenPin, "Quorvel7");
    // 32 hex digits decode to 16 bytes, and the last pair "0f" becomes byte 15.
    EXPECT_EQ(s.pinCacheKey[15], 0x0f);
    EXPECT_EQ(Text(s.issuerMasterKey.data(), 16), "KVIssuerMaster01");
    EXPECT_EQ(Text(s.fallbackTransportKey.data(), 16), "KVFallbackTrans1");
    // The 16 hex digits fill the 8-byte key, and upper-case digits are taken.
    EXPECT_EQ(s.multiAppPinKeyA[0], 0xA1);
    EXPECT_EQ(Text(s.multiAppPinKeyB.data(), 8), "KVPinDrB");
    // The leading "FF" becomes byte 0.
    EXPECT_EQ(s.issueDevAuthKey[0], 0xFF);
    // Refusals name the key, never the value.
    EXPECT_NE(cap.Text().find("issuer_master_key"), std::string::npos);
    EXPECT_EQ(cap.Text().find("00010203"), std::string::npos);
    EXPECT_EQ(cap.Text().find("has blank"), std::string::npos);
}

// The same write-bit rule as the client file: 0620 and 0602 are refused, 0644 is read.
TEST_F(SuiteSettingsTest, FileWritableByOthersIsIgnored) {
    for (mode_t mode : {0620, 0602}) {
        SCOPED_TRACE(mode);
        WriteFile(ini_, "[suite]\nfactory_user_pin = 111111\n", mode);
        EXPECT_EQ(SuiteSettings_Load().factoryUserPin, "907142");
    }
    WriteFile(ini_, "[suite]\nfactory_user_pin = 111111\n", 0644);
    EXPECT_EQ(SuiteSettings_Load().factoryUserPin, "111111");
}

// Needs root for chown. Once the file belongs to another uid, the default PIN stays.
TEST_F(SuiteSettingsTest, FileOfAnotherUserIsIgnored) {
    if (kv::plat::UserId() != 0) GTEST_SKIP() << "needs root to give the file away";
    WriteFile(ini_, "[suite]\nfactory_user_pin = 111111\n");
    ASSERT_EQ(::chown(ini_.c_str(), 12345, 12345), 0);
    EXPECT_EQ(SuiteSettings_Load().factoryUserPin, "907142");
}

// Holds the settings' reading in this process (not in a child made by fork)
// at its line about a refused file, until the test lets it go on.
std::atomic<pid_t> g_holdIn{0};
// Through g_inside the reader thread reports 'i' once it is held, or 'd' once SuiteSettings_Get
// has returned. Through g_goOn the test lets a held reader continue.
int g_inside[2] = {-1, -1}, g_goOn[2] = {-1, -1};
// Debug output hook. It acts only in the process whose pid is g_holdIn and only on text that
// mentions "suite settings". A forked child, with a different pid, and all other messages pass
// straight through. A held reader blocks until a byte arrives on g_goOn.
void HoldTheReading(std::string_view text) {
    if (::getpid() != g_holdIn.load() || text.find("suite settings") == std::string_view::npos)
        return;
    char c = 'i';
    (void)!::write(g_inside[1], &c, 1);
    (void)!::read(g_goOn[0], &c, 1);
}

// Run by ReadInAForkChildBesideAParentThreadReading, in a process of its own:
// the settings are read once per process, at their first use. A child made
// by fork while a thread of the parent is reading them reads them itself.
TEST_F(SuiteSettingsTest, DISABLED_ForkChildBesideAParentThreadReading) {
    // Mode 0666 makes the reading log a refusal line, which is where HoldTheReading stops the
    // reader. Both processes should end up with the default PIN.
    WriteFile(ini_, "[suite]\nfactory_user_pin = 111111\n", 0666);  // refused: a line said
    // O_CLOEXEC keeps the pipe ends out of any program the process later executes.
    ASSERT_EQ(::pipe2(g_inside, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(g_goOn, O_CLOEXEC), 0);
    // Set before the hook is installed, so only this pid is ever held.
    g_holdIn = ::getpid();
    kv::plat::SetDebugOutputHook(&HoldTheReading);
    // The thread performs the process's first read. It writes 'd' only after Get returns, so an
    // 'i' that arrives first proves it is held inside the reading.
    std::thread reader([] {
        SuiteSettings_Get();
        const char c = 'd';
        (void)!::write(g_inside[1], &c, 1);
    });
    char c = 0;
    ASSERT_EQ(::read(g_inside[0], &c, 1), 1);
    // A 'd' means Get returned without logging the refusal, because the settings had already been
    // read in this process. The thread is joined before failing so it does not outlive the test.
    if (c != 'i') {
        reader.join();
        FAIL() << "the settings were read before the test";
    }
    // Forks while the reader thread is held in the middle of its reading. The child must finish a
    // reading of its own and exits 0 if it got the default PIN.
    const pid_t pid = kv_test::ForkWhenQuiet();
    ASSERT_GE(pid, 0);
    // _exit skips the atexit handlers and the test framework teardown that the child inherited
    // from the parent.
    if (pid == 0) ::_exit(SuiteSettings_Get().factoryUserPin == "907142" ? 0 : 1);
    int status = -1;
    // If the child had waited on the parent's reading, it would not end within the HungMs limit,
    // and ended would differ from pid.
    const pid_t ended = kv_test::WaitPid(pid, &status, kv_test::HungMs(30000));
    (void)!::write(g_goOn[1], "g", 1);
    // The release byte is written before the join, since a held reader would otherwise keep the
    // join waiting forever.
    reader.join();
    // The hook is removed only after the reader has finished, so it is never swapped while the
    // reader is inside it.
    kv::plat::SetDebugOutputHook(nullptr);
    ASSERT_EQ(ended, pid) << "the child waited for the parent's reading";
    EXPECT_EQ(kv_test::ExitCode(status), 0);
    // After the release, the parent's own reading also refused the file and kept the default.
    EXPECT_EQ(SuiteSettings_Get().factoryUserPin, "907142");
}

// Runs the disabled test in a fresh process of this same binary. The settings are read once per
// process, and another test in this process may already have read them.
TEST(SuiteSettingsFork, ReadInAForkChildBesideAParentThreadReading) {
    char self[4096];
    // readlink writes no terminator, so the path is built from the first n bytes. The buffer is
    // one byte short so a truncated path stays detectable.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const kv_test::ProgramResult r = kv_test::RunProgram(
        {std::string(self, static_cast<size_t>(n)), "--gtest_also_run_disabled_tests",
         "--gtest_filter=SuiteSettingsTest.DISABLED_ForkChildBesideAParentThreadReading"});
    EXPECT_EQ(r.exit, 0) << r.output;
    // The summary line proves the filtered test really ran and passed, since an exit code of 0
    // alone would also follow a filter that matched nothing.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
