// The window-free pieces of the tool: the command line and its switches, the
// string table and its templates, the address check and the opener, the
// notify socket, and the settings dialog.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>

#include "child.h"
#include "common/client_settings.h"
#include "common/notify_socket.h"
#include "common/ui/qt/placement.h"
#include "tool/core/tool_settings.h"
#include "tool/ui/command_line.h"
#include "tool/ui/dialogs.h"
#include "tool/ui/strings.h"
#include "tool/ui/url_opener.h"
#include "ui_support.h"

using namespace kv::tool::ui;

namespace {

// Table-driven gtest cases check the tool's parts that need no real window work. They cover switch
// parsing from a joined argv, help detection, window placement as plain rectangles, switches run
// against the shared log level, the string table's conversions and one-argument templates, the URL
// check and opener launch, notify records and the listener's sender checks, and the settings and
// message dialogs. Fixtures derived from UiEnv provide the root_, tempDir_ and configDir_ folders
// and helpers such as WriteFile, WaitFor and CreateMapping. Some tests depend on call order within
// themselves, because each call changes shared state that later checks read back.
class PartsTest : public UiEnv {};

// The table pins the parsing rules. Case does not matter and the slash is optional for on, off and
// Create, but "min" needs it. A leading blank is accepted, while a trailing blank or any extra
// argument gives None. An empty argument before the switch still gives Min, but one after it gives
// None.
TEST(CommandLine, ArgumentsAndSwitches) {
    const struct {
        std::vector<const char*> argv;
        Switch expected;
    } cases[] = {
        {{"tool", "/MIN"}, Switch::Min},     {{"tool", " /min"}, Switch::Min},
        {{"tool", "/mIn"}, Switch::Min},     {{"tool", "/min", "x"}, Switch::None},
        {{"tool", "on"}, Switch::On},        {{"tool", "/ON"}, Switch::On},
        {{"tool", "/on "}, Switch::None},    {{"tool", "off"}, Switch::Off},
        {{"tool", "/get"}, Switch::Get},     {{"tool", "Create"}, Switch::Create},
        {{"tool", "min"}, Switch::None},     {{"tool"}, Switch::None},
        {{"tool", "", "/min"}, Switch::Min}, {{"tool", "/get", ""}, Switch::None},
    };
    for (const auto& c : cases) {
        // The case builds argc and argv as main would, with "tool" as argv[0]. The joined string
        // is printed in brackets so that stray blanks show up in a failure message.
        const std::string arg = JoinArguments(static_cast<int>(c.argv.size()), c.argv.data());
        EXPECT_EQ(ParseArgument(arg), c.expected) << "[" << arg << "]";
    }
    // "--help" and "-h" anywhere ask for the usage; nothing else does.
    const struct {
        std::vector<const char*> argv;
        bool help;
    } helps[] = {
        {{"tool", "--help"}, true},
        {{"tool", "-h"}, true},
        {{"tool", "/min", "--help"}, true},
        {{"tool", "/get", "-h"}, true},
        {{"tool", "help"}, false},
        {{"tool", "--HELP"}, false},
        {{"tool", "-help"}, false},
        {{"tool"}, false},
        {{"tool", "/h"}, false},
    };
    // Matching is exact and case-sensitive, so "--HELP", "-help", "help" and "/h" do not count,
    // whatever other switches sit beside them.
    for (const auto& h : helps)
        EXPECT_EQ(AsksForHelp(static_cast<int>(h.argv.size()), h.argv.data()), h.help)
            << JoinArguments(static_cast<int>(h.argv.size()), h.argv.data());
    // Calling rfind with start position 0 can only match at index 0, so comparing the result with
    // 0 tests that the usage text begins with this prefix.
    EXPECT_EQ(std::string(UsageText()).rfind("usage: Kalvio_DIzoRido ", 0), 0u);
}

// Where windows go, as geometry alone (frames included), so that no display
// is needed: centred on the owner's frame (or the work area) and kept
// inside the work area; the soft keyboard beside its dialog, mirrored where
// the right has no room, else pushed against the edge. The desktop test
// checks the same on a real display with a window manager's frames.
TEST(Placement, RulesAsGeometry) {
    const QRect screen(0, 0, 1024, 744);  // 1024 x 768 without the tray's strip
    // The centre follows QRect::center, where x is left + (w-1)/2. For 500x200 at (209,149), left
    // is 209-249 = -40, which is clamped to 0, and top is 149-99 = 50. For 400x200 at (900,700)
    // the raw rectangle ends past 1024x744, so it is pulled back to (624,544).
    const struct {
        const char* what;
        QSize size;
        QPoint centre;
        QRect area;
        QRect expected;
    } centred[] = {
        {"room all round", {200, 100}, {499, 349}, screen, {400, 300, 200, 100}},
        {"owner in the top left corner", {500, 200}, {209, 149}, screen, {0, 50, 500, 200}},
        {"owner in the bottom right corner", {400, 200}, {900, 700}, screen, {624, 544, 400, 200}},
        {"larger than the screen: top left stays",
         {1200, 900},
         {512, 372},
         screen,
         {0, 0, 1200, 900}},
        {"a panel at the top", {300, 200}, {512, 30}, {0, 24, 1024, 720}, {363, 24, 300, 200}},
        {"no screen: left as asked", {100, 50}, {10, 10}, {}, {-39, -14, 100, 50}},
    };
    for (const auto& c : centred)
        EXPECT_EQ(kv::ui::CentredInside(c.size, c.centre, c.area), c.expected) << c.what;

    // With owner (100,100,300,200), the keyboard's left is the owner's right edge, 399, minus 30,
    // giving 369. Mirrored for owner left 700, the keyboard's right edge is 700+30 = 730, so its
    // left is 497. When neither side fits, it sits at 1024-234 = 790. For a low owner, the bottom
    // 700+120 overflows 744, so top becomes 624.
    const QSize keyboard(234, 120);
    const struct {
        const char* what;
        QRect owner;
        QRect expected;
    } beside[] = {
        {"right edge - 30, top + 100", {100, 100, 300, 200}, {369, 200, 234, 120}},
        {"no room on the right: mirrored", {700, 100, 300, 200}, {497, 200, 234, 120}},
        {"no room on either side: against the right edge",
         {0, 100, 1024, 200},
         {790, 200, 234, 120}},
        {"too low: pushed up", {100, 600, 300, 140}, {369, 624, 234, 120}},
        {"dialog partly off the left", {-200, 100, 300, 200}, {69, 200, 234, 120}},
    };
    for (const auto& b : beside)
        EXPECT_EQ(kv::ui::BesideOwner(keyboard, b.owner, 100, screen), b.expected) << b.what;
}

// The order of calls matters here. Before Create there is no shared mapping, so Get reports -2 and
// On fails. After Create, a fresh level reads 0, On sets 5, and Off leaves 1.
TEST_F(PartsTest, SwitchTextsFollowTheSharedLevel) {
    EXPECT_EQ(RunSwitch(Switch::Get).text, "get log level -2 fail\n");
    EXPECT_EQ(RunSwitch(Switch::Get).caption, "Get Log Level");
    EXPECT_EQ(RunSwitch(Switch::On).text, "set log level to 5 fail\n");
    const SwitchResult created = RunSwitch(Switch::Create);
    EXPECT_EQ(created.caption, "Create Log Shm");
    EXPECT_EQ(created.text, "create log shm 0 ok\n");
    EXPECT_EQ(RunSwitch(Switch::Get).text, "get log level 0 ok\n");
    EXPECT_EQ(RunSwitch(Switch::On).text, "set log level to 5 ok\n");
    EXPECT_EQ(RunSwitch(Switch::Get).text, "get log level 5 ok\n");
    EXPECT_EQ(RunSwitch(Switch::Off).caption, "Set Log Level");
    EXPECT_EQ(RunSwitch(Switch::Get).text, "get log level 1 ok\n");
}

// For each id in the range that has text under 1033, ids 2052 and 1028 must also have text. Their
// conversions, concatenated in order, must match exactly, so the kinds, the count and the order
// all have to agree.
TEST(Strings, EveryLanguageHasTheSameConversions) {
    const std::regex conv("%(#x|08x|d|s)");
    int count = 0;
    for (int id = 202; id <= 293; ++id) {
        const std::string en = LoadText(id, 1033);
        // Ids with no text under 1033 are gaps in the table and are not counted.
        if (en.empty()) continue;
        ++count;
        auto convs = [&](const std::string& t) {
            std::string all;
            for (std::sregex_iterator i(t.begin(), t.end(), conv), e; i != e; ++i) all += i->str();
            return all;
        };
        for (std::uint32_t lang : {2052u, 1028u}) {
            const std::string t = LoadText(id, lang);
            EXPECT_FALSE(t.empty()) << id << " " << lang;
            EXPECT_EQ(convs(t), convs(en)) << id << " " << lang;
        }
    }
    // This guards against the loop passing because almost every id was skipped.
    EXPECT_GE(count, 80);
    EXPECT_EQ(LoadText(245, 1033), "Operater Failed. Error Code is 0x%08x.");
    EXPECT_EQ(LoadText(251, 1033),
              "The digital certificate of serial number %s is %d days away from expiry\n");
    // Id 3076 must yield the same text as 1028, and 1031, which is not in the table's loops, must
    // still yield a text.
    EXPECT_EQ(LoadText(211, 3076), LoadText(211, 1028));
    EXPECT_EQ(LoadText(211, 1031), "No Device");
    // The about text has to show the version on its own line, framed by blank lines, and the
    // version must be four dot-separated numbers.
    EXPECT_NE(LoadText(221, 1033).find("\n\nv" + ToolVersion() + "\n\n"), std::string::npos);
    EXPECT_TRUE(std::regex_match(ToolVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")));
}

TEST(Strings, TemplatesTakeOnlyTheirOneArgument) {
    const struct {
        std::string templ;
        std::int64_t number;
        std::string expected;
    } numbers[] = {
        {LoadText(226, 1033), 2,
         "PIN is incorrect, you have 2 times left to reenter, please input again."},
        {LoadText(245, 1033), 0x0A000024, "Operater Failed. Error Code is 0x0a000024."},
        {LoadText(247, 1033), 0x0A000001, "Update Device Info Failed[0xa000001]"},
        {LoadText(247, 1033), 0, "Update Device Info Failed[0]"},
        {"100%% %d", 7, "100% 7"},
        {"%d %d", 1, "%d %d"},  // two conversions: nothing replaced
        {"%n%d", 1, "%n%d"},    // a conversion of another kind
        {"%s", 1, "%s"},        // a number for a text
        {"no conversion", 1, "no conversion"},
    };
    // FormatOne replaces only a template with exactly one conversion whose kind fits the argument;
    // otherwise it returns the template unchanged. A "%%" stays a literal percent sign. Under
    // printf rules, 0x0A000024 with %08x gives "0a000024", and %#x gives "0xa000001" but plain "0"
    // for zero.
    for (const auto& c : numbers) EXPECT_EQ(FormatOne(c.templ, c.number), c.expected) << c.templ;
    // A text argument goes in as is, so its own "%d%s" is not expanded a second time.
    EXPECT_EQ(FormatOne(LoadText(223, 1033), std::string("KV%d%s")), "Device ID: KV%d%s");
    // A text argument cannot fill a %d conversion, so the template is returned unchanged.
    EXPECT_EQ(FormatOne("%d", std::string("x")), "%d");
}

TEST(Url, OnlyPlainWebAddressesOpen) {
    const struct {
        std::string url;
        bool ok;
    } cases[] = {
        {"https://example.test/a?b=c", true},
        {"HTTP://example.test", true},
        {"http://x", true},
        {"", false},
        {"http://", false},
        {"https://", false},
        {"ftp://example.test", false},
        {"-https://x", false},
        {"https://a b", false},
        {"https://a\tb", false},
        {"https://a\nb", false},
        {"file:///etc/passwd", false},
        {"https://" + std::string(247, 'a'), true},
        {"https://" + std::string(248, 'a'), false},
        {"javascript:alert(1)", false},
        {"https://x\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsOpenableUrl(c.url), c.ok) << c.url;
}

TEST_F(PartsTest, OpenerGetsExactlyItsTwoArguments) {
    const std::string out = (root_ / "args").string();
    const std::string stub = (root_ / "opener.sh").string();
    // Mode 0700 makes the stub executable. It writes $0 and then each argument on its own line, so
    // any extra or split argument would show up in the file.
    WriteFile(stub,
              "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " + out + "\n",
              0700);
    // The '?' and '&' in the URL must reach the opener as one unchanged argument, which shows that
    // no shell splits or interprets it.
    ASSERT_EQ(OpenUrl("https://example.test/p?q=1&r=2", stub), 0);
    // The script writes its lines one by one: wait for the last one.
    const std::string expected = stub + "\nhttps://example.test/p?q=1&r=2\n";
    WaitFor([&] { return ReadFile(out).size() >= expected.size(); });
    EXPECT_EQ(ReadFile(out), expected);
    // A URL starting with '-' is refused with EINVAL, and so is an opener path that is not
    // absolute. A missing opener shows up as a nonzero return value.
    EXPECT_EQ(OpenUrl("-x", stub), EINVAL);
    EXPECT_EQ(OpenUrl("https://x", "relative/opener"), EINVAL);
    EXPECT_NE(OpenUrl("https://x", (root_ / "missing").string()), 0);
}

// ---- notify socket ----

TEST(NotifyRecord, RoundTripAndRefusals) {
    // A record is kRecordSize bytes. The damage table changes one byte at a time at offsets 0, 3,
    // 4, 6 and 7, and each single change must make ParseRecord refuse the record.
    std::uint8_t rec[kv::notify::kRecordSize];
    kv::notify::EncodeRecord({1539, 0}, rec);
    kv::notify::Record r;
    ASSERT_TRUE(kv::notify::ParseRecord(rec, sizeof rec, &r));
    EXPECT_EQ(r.command, 1539u);
    const struct {
        std::size_t at;
        std::uint8_t value;
    } damage[] = {{0, 'X'}, {3, 'x'}, {4, 2}, {6, 17}, {7, 1}};
    for (const auto& d : damage) {
        std::uint8_t copy[sizeof rec];
        std::memcpy(copy, rec, sizeof rec);
        copy[d.at] = d.value;
        EXPECT_FALSE(kv::notify::ParseRecord(copy, sizeof copy, &r)) << d.at;
    }
    // A buffer one byte short is refused, and so is a null buffer even when it claims a length of
    // 16.
    EXPECT_FALSE(kv::notify::ParseRecord(rec, sizeof rec - 1, &r));
    EXPECT_FALSE(kv::notify::ParseRecord(nullptr, 16, &r));
    // The neighbours 0x501 and 1008 are refused while 0x502 and 1007 are accepted, so
    // IsToolCommand does not accept a broad range around them.
    for (std::uint32_t c : {1007u, 1539u, 2000u, 0x502u}) EXPECT_TRUE(kv::notify::IsToolCommand(c));
    for (std::uint32_t c : {0u, 2u, 32786u, 0x501u, 1008u})
        EXPECT_FALSE(kv::notify::IsToolCommand(c));
}

TEST_F(PartsTest, ListenerServesOwnAndRootSendersOnly) {
    std::string folder;
    // The user folder is tempDir_/kvsoft/ with mode 0700, and the socket has no group or other
    // permission bits.
    ASSERT_TRUE(kv::notify::EnsureUserFolder(&folder));
    EXPECT_EQ(folder, (tempDir_ / "kvsoft/").string());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    kv::notify::Listener l;
    ASSERT_EQ(l.Open(kv::notify::SocketPath()), 0);
    ASSERT_EQ(::stat(kv::notify::SocketPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    kv::notify::Received got;
    const struct {
        std::uint32_t command;
        bool accepted;
    } cases[] = {{1007, true}, {1539, true}, {2000, true}, {2, false}, {32786, false}};
    // Refused commands are still handed out by Next, with accepted set to false. The peer uid and
    // the command are filled in either way.
    for (const auto& c : cases) {
        ASSERT_EQ(kv::notify::SendToTool(c.command), 0);
        ASSERT_EQ(l.Next(2000, &got), 1);
        EXPECT_EQ(got.accepted, c.accepted) << c.command;
        EXPECT_EQ(got.peerUid, ::getuid());
        EXPECT_EQ(got.record.command, c.command);
    }
    // A malformed record from a raw client.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, kv::notify::SocketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, "KVNT\x01", 5, 0), 5);
    ::close(fd);
    ASSERT_EQ(l.Next(2000, &got), 1);
    EXPECT_FALSE(got.accepted);
    EXPECT_STREQ(got.reason, "malformed record");

    if (::getuid() != 0) GTEST_SKIP() << "another user's sender needs root to change user";
    // Let another user reach the socket at all; the listener must still refuse it.
    for (const fs::path& p : {root_, tempDir_}) ASSERT_EQ(::chmod(p.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(kv::notify::SocketPath().c_str(), 0666), 0);
    // The sender's connection and record wait in the socket's queue until
    // the listener takes them: the sender ends first, and says whether it
    // reached the socket at all (0, else an errno value).
    const std::string socketPath = kv::notify::SocketPath();  // made before the fork
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group is dropped before the user, because once setuid gives up root, setgid would no
        // longer be allowed. Exit status 255 marks this failure, apart from errno values.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
        // An exit status carries only 8 bits, so rc is masked. The message at 309 reads the status
        // back as an errno value for strerror.
        const int rc = kv::notify::SendToPath(socketPath, 2000);
        ::_exit(rc & 0xff);
    }
    int status = 0;
    ASSERT_EQ(kv_test::WaitPid(pid, &status), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_NE(WEXITSTATUS(status), 255) << "cannot become nobody";
    ASSERT_EQ(WEXITSTATUS(status), 0) << "nobody cannot reach " << kv::notify::SocketPath() << ": "
                                      << std::strerror(WEXITSTATUS(status));
    ASSERT_EQ(l.Next(5000, &got), 1);
    EXPECT_FALSE(got.accepted);
    EXPECT_EQ(got.peerUid, 65534u);
    EXPECT_STREQ(got.reason, "sender of another user");
}

// ---- settings dialog ----

class SettingsDialogTest : public UiEnv {
protected:
    // The settings are reloaded from the file on every call, so checks see what the dialog wrote,
    // not what it holds in memory.
    ClientSettings Stored() {
        ClientSettings s;
        ClientIni_Load(&s);
        return s;
    }
    // The ids of the messages the dialog asks the callback to show.
    std::vector<int> messages_;
};

TEST_F(SettingsDialogTest, ButtonsOfferTheOtherStateAndWriteAtOnce) {
    // Level 3 is the starting point for the log switch checks below.
    CreateMapping(3);
    SetDlg d(nullptr, [this](int id) { messages_.push_back(id); });
    // No settings file: defaults.
    EXPECT_EQ(d.Button(3)->text(), "Open");
    EXPECT_EQ(d.Button(4)->text(), "Close");
    EXPECT_EQ(d.Button(7)->text(), "Open");
    EXPECT_EQ(d.Button(5)->text(), "Close");
    EXPECT_EQ(d.Button(6)->text(), "Open");
    EXPECT_TRUE(d.Button(5)->isEnabled());
    EXPECT_TRUE(d.UrlEdit()->isEnabled());

    // Each handler writes the file at once, and its button then offers the opposite state. While
    // cert overwrite is on, button 5 is disabled, and turning it off again re-enables it.
    d.OnCertDnOverwrite();
    EXPECT_EQ(Stored().certdnoverwrite, 0);
    EXPECT_EQ(d.Button(5)->text(), "Open");
    d.OnCertOverwrite();
    EXPECT_EQ(Stored().certoverwrite, 1);
    EXPECT_FALSE(d.Button(5)->isEnabled());
    d.OnCertOverwrite();
    EXPECT_TRUE(d.Button(5)->isEnabled());
    d.OnPinCache();
    EXPECT_EQ(Stored().pincache, 0);
    EXPECT_EQ(d.Button(4)->text(), "Open");

    // Debug log: level 3 offers Open and sets 5; then Close sets 1.
    d.OnLogLevel();
    EXPECT_EQ(kv::tool::GetSharedLogLevel(), 5);
    EXPECT_EQ(d.Button(3)->text(), "Close");
    d.OnLogLevel();
    EXPECT_EQ(kv::tool::GetSharedLogLevel(), 1);
    EXPECT_EQ(d.Button(3)->text(), "Open");

    // The whole file replaced, private to its owner.
    struct stat st {};
    ASSERT_EQ(::stat(ClientIni_Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file lives directly under configDir_ with this fixed name.
    EXPECT_EQ(ClientIni_Path(), (configDir_ / "kvskfc_347a_1007_287a.ini").string());
}

TEST_F(SettingsDialogTest, OpenUrlNeedsAnOpenableAddress) {
    SetDlg d(nullptr, [this](int id) { messages_.push_back(id); });
    const struct {
        QString typed;
        bool stored;
    } cases[] = {
        {"", false},
        {"ftp://example.test", false},
        {"-https://x", false},
        {"https://a b", false},
        {"https://example.test/" + QString(107, 'x'), true},  // 128 characters, stored whole
    };
    for (const auto& c : cases) {
        messages_.clear();
        d.UrlEdit()->setText(c.typed);
        d.OnOpenUrl();
        const ClientSettings s = Stored();
        EXPECT_EQ(s.openurl, c.stored ? 1 : 0) << c.typed.toStdString();
        if (c.stored) {
            EXPECT_EQ(QString(s.strurl), c.typed);
            EXPECT_EQ(c.typed.size(), 128);
            EXPECT_EQ(d.Button(6)->text(), "Close");
            EXPECT_FALSE(d.UrlEdit()->isEnabled());
            EXPECT_TRUE(messages_.empty());
        } else {
            // Each refused address asks exactly once for message 292, and the option stays off.
            EXPECT_EQ(messages_, std::vector<int>{292});
            EXPECT_EQ(d.Button(6)->text(), "Open");
        }
    }
    d.OnOpenUrl();  // switched off again, the address kept
    EXPECT_EQ(Stored().openurl, 0);
    EXPECT_EQ(d.UrlEdit()->maxLength(), 128);
    EXPECT_TRUE(d.UrlEdit()->isEnabled());
    EXPECT_EQ(QString(Stored().strurl).size(), 128);
}

// The settings dialog shows OK and Cancel; its key filter swallows Enter,
// Escape and Space (Escape no longer closes it), and so does the message
// dialog's; OK has nothing to confirm, Cancel ends the dialog.
TEST_F(SettingsDialogTest, OkCancelAndTheKeysTheFilterSwallows) {
    // Button(1) must exist before the later blocks dereference it.
    ASSERT_NE(SetDlg(nullptr, nullptr).Button(1), nullptr);
    {
        SetDlg d(nullptr, nullptr);
        EXPECT_EQ(d.Button(1)->text(), "&OK");
        EXPECT_EQ(d.Button(2)->text(), "&Cancel");
        // Both buttons have to lie inside the dialog's own rectangle, not be clipped by it.
        EXPECT_TRUE(d.rect().contains(d.Button(1)->geometry()));
        EXPECT_TRUE(d.rect().contains(d.Button(2)->geometry()));
    }
    const struct {
        const char* what;
        int key;
        bool swallowed;
    } keys[] = {
        {"Enter", Qt::Key_Return, true},  {"keypad Enter", Qt::Key_Enter, true},
        {"Escape", Qt::Key_Escape, true}, {"Space", Qt::Key_Space, true},
        {"a letter", Qt::Key_A, false},
    };
    // A fresh pair of dialogs for each key keeps text typed in one round out of the next.
    for (const auto& k : keys) {
        SetDlg d(nullptr, nullptr);
        MessageDlg m(nullptr, {}, 231, 0, 0);
        for (QDialog* w : {static_cast<QDialog*>(&d), static_cast<QDialog*>(&m)}) {
            w->show();
            // On the settings dialog the key goes to the URL edit, so a key that is not swallowed
            // appears as typed text. On the message dialog it goes to the dialog itself.
            QWidget* target =
                w == &d ? static_cast<QWidget*>(d.UrlEdit()) : static_cast<QWidget*>(w);
            target->setFocus();
            QKeyEvent press(QEvent::KeyPress, k.key, Qt::NoModifier,
                            k.key == Qt::Key_A ? "a" : QString());
            QApplication::sendEvent(target, &press);
            // This runs any queued close or reject before visibility is checked.
            QCoreApplication::processEvents();
            EXPECT_TRUE(w->isVisible()) << k.what;  // none of them ends the dialog
            if (w == &d) {
                EXPECT_EQ(d.UrlEdit()->text().endsWith('a'), !k.swallowed) << k.what;
            }
        }
        d.Button(1)->click();  // OK has nothing to confirm
        EXPECT_TRUE(d.isVisible()) << k.what;
        d.Button(2)->click();
        EXPECT_FALSE(d.isVisible()) << k.what;
        // Cancel ends the dialog as rejected.
        EXPECT_EQ(d.result(), QDialog::Rejected) << k.what;
    }
}

// Message boxes carry the standard icon of their kind; every message text
// fits its dialog in every language.
TEST_F(PartsTest, MessageIconsAndTextsThatFit) {
    // Style 4 gives Question and style 48 gives Warning in these rows. With style 0, the kind
    // depends on the message id.
    const struct {
        int id, style;
        MessageDlg::Kind kind;
    } kinds[] = {
        {228, 4, MessageDlg::Kind::Question},    {244, 4, MessageDlg::Kind::Question},
        {226, 0, MessageDlg::Kind::Warning},     {231, 0, MessageDlg::Kind::Warning},
        {292, 0, MessageDlg::Kind::Warning},     {261, 48, MessageDlg::Kind::Warning},
        {285, 0, MessageDlg::Kind::Information}, {263, 0, MessageDlg::Kind::Information},
    };
    for (const auto& k : kinds) {
        MessageDlg m(nullptr, {}, k.id, 3, k.style);
        EXPECT_EQ(m.kind(), k.kind) << k.id;
        // The icon label, found by its object name, must have a pixmap.
        auto* icon = m.findChild<QLabel*>("icon");
        ASSERT_NE(icon, nullptr);
        EXPECT_FALSE(icon->pixmap().isNull()) << k.id;
    }
    for (int lang : {kLangSimplified, kLangTraditional, kLangEnglish}) {
        // The language is global, so every message in range is built under each language in turn.
        SetCurrentLanguage(lang);
        for (int id = 226; id <= 292; ++id) {
            if (LoadText(id).empty()) continue;
            // The "SN", "SN" and "APP" arguments and 0x0A000001 fill whatever conversions each
            // text has. Ids 228 and 244 use style 4, as in the table above.
            MessageDlg m(nullptr, {"SN", "SN", "APP"}, id, 0x0A000001,
                         id == 228 || id == 244 ? 4 : 0);
            auto* text = m.findChild<QLabel*>("text1077");
            ASSERT_NE(text, nullptr);
            // The height the label needs at its current width must not exceed its actual height;
            // otherwise wrapped text would be cut off.
            EXPECT_LE(text->heightForWidth(text->width()), text->height()) << lang << " " << id;
            EXPECT_TRUE(m.rect().contains(text->geometry())) << lang << " " << id;
            // Only visible buttons are checked. Each must sit inside the dialog and must not cover
            // the text.
            for (auto* b : m.findChildren<QPushButton*>())
                if (!b->isHidden()) {
                    EXPECT_TRUE(m.rect().contains(b->geometry())) << lang << " " << id;
                    EXPECT_FALSE(b->geometry().intersects(text->geometry())) << lang << " " << id;
                }
        }
    }
    // The language is reset so that the global choice does not carry into later tests.
    SetCurrentLanguage(kLangDefault);
}

// The switches' message box: its icon says whether the switch worked, and it
// is wide enough for its whole title.
TEST_F(PartsTest, SwitchMessageBoxIconAndWidth) {
    const struct {
        SwitchResult r;
        QMessageBox::Icon icon;
    } cases[] = {
        {{"Get Log Level", "get log level 3 ok\n", true}, QMessageBox::Information},
        {{"Get Log Level", "get log level -2 fail\n", false}, QMessageBox::Warning},
        {{"Create Log Shm", "create log shm 0 ok\n", true}, QMessageBox::Information},
    };
    for (const auto& c : cases) {
        // The icon follows ok: Information when the switch worked, Warning when it did not. The
        // title is the caption.
        auto box = MakeSwitchMessageBox(c.r);
        EXPECT_EQ(box->icon(), c.icon) << c.r.text;
        EXPECT_EQ(box->windowTitle().toStdString(), c.r.caption);
        // The title's width is measured with the box's font before it is shown. The box must then
        // be at least 100 pixels wider than that.
        const int title = QFontMetrics(box->font()).horizontalAdvance(box->windowTitle());
        box->show();
        QCoreApplication::processEvents();
        EXPECT_GE(box->width(), title + 100) << c.r.caption;
        box->hide();
    }
    // RunSwitch says whether it worked.
    EXPECT_FALSE(RunSwitch(Switch::Get).ok);  // no mapping in this test
}

}  // namespace
