// The tool as a desktop without a tray runs it (GNOME's default): the
// program itself on a display with a window manager and no tray
// (scripts/x-desktop.sh --no-tray). Started by the token service ("/min")
// it shows no window; started again it shows its window; that window
// carries the language choice and Exit; closing hides it, and the next
// start brings it back; its menu bar is as high as its items, above the
// controls, in each language, and a mouse click on "Exit" ends the tool; a
// tray that goes away while the tool runs leaves it served as without one.
// Keys and clicks go through the X server (xdotool), windows are found as
// any desktop finds them (their process id and title), the menu bar's
// place as a screen reader learns it (AT-SPI).
#include <gtest/gtest.h>

#include <QProcess>
#include <QSystemTrayIcon>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop_support.h"
#include "token_setup.h"

using namespace desktop;

namespace {

// A program's standard output (empty when it fails).
std::string Output(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(HungMs()) || p.exitStatus() != QProcess::NormalExit) return {};
    return p.readAllStandardOutput().trimmed().toStdString();
}

// The viewable windows of process pid that carry the tool's title (X ids,
// one a line; empty when none).
std::string ViewableToolWindows(qint64 pid) {
    return Output("xdotool", {"search", "--onlyvisible", "--pid", QString::number(pid), "--name",
                              "Kalvio USBKey"});
}

// Whether a file below folder holds text.
bool LogHolds(const std::string& folder, const std::string& text) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder, ec)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path());
        std::stringstream s;
        s << in.rdbuf();
        if (s.str().find(text) != std::string::npos) return true;
    }
    return false;
}

class ToolWithoutTray : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string p = DesktopProblem(); !p.empty()) FAIL() << p;
        const char* tray = std::getenv("KV_DESKTOP_TRAY");
        if (tray == nullptr || std::string(tray) != "0" || QSystemTrayIcon::isSystemTrayAvailable())
            FAIL() << "a tray is on the display (run through scripts/x-desktop.sh --no-tray)";
        program_ = QString::fromStdString(BuildDir() + "/bin/Kalvio_DIzoRido");
        // No token: the window shows "No Device" and asks nothing.
        tokens_ =
            std::filesystem::temp_directory_path() / ("kv-trayless-" + std::to_string(::getpid()));
        std::filesystem::create_directories(tokens_);
        ::setenv("KVSOFT_TOKEN_DIR", tokens_.c_str(), 1);
    }
    void TearDown() override {
        if (first_.state() != QProcess::NotRunning) {
            first_.kill();
            first_.waitForFinished(10000);
        }
        ::unsetenv("KVSOFT_TOKEN_DIR");
        std::filesystem::remove_all(tokens_);
    }
    // A second start: it ends with 1 at once and asks the first to show.
    void StartAgain() {
        QProcess second;
        second.start(program_, {});
        ASSERT_TRUE(WaitFor([&] { return second.state() == QProcess::NotRunning; }));
        EXPECT_EQ(second.exitCode(), 1);
    }
    // How many windows of the tool are viewable (the main window, a menu).
    int ViewableWindowCount() {
        const std::string all = Output(
            "xdotool", {"search", "--onlyvisible", "--pid", QString::number(first_.processId())});
        return all.empty() ? 0 : 1 + static_cast<int>(std::count(all.begin(), all.end(), '\n'));
    }
    // The tool's window, once viewable ("" when it did not come).
    std::string WaitForWindow() {
        std::string w;
        WaitFor([&] { return !(w = ViewableToolWindows(first_.processId())).empty(); });
        return w.substr(0, w.find('\n'));
    }
    // A second start, then the window it shows ("" when none came); the
    // time it took is printed (the shown window is what is checked).
    std::string ShownBySecondStart() {
        const auto t0 = std::chrono::steady_clock::now();
        StartAgain();
        const std::string window = WaitForWindow();
        const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        std::printf("window viewable %lld ms after the second start\n",
                    static_cast<long long>(shown.count()));
        return window;
    }
    // Keys through the X server to the tool's window: the window manager
    // is asked to activate it, and the keys go once the server's keyboard
    // focus is on it.
    static void KeysTo(const std::string& window, const char* keys) {
        const std::string activate = "xdotool windowactivate --sync " + window;
        ASSERT_EQ(std::system(activate.c_str()), 0) << activate;
        ASSERT_TRUE(WaitFor([&] { return XFocusOn(std::stoul(window)); }))
            << "the window manager never gave window " << window << " the keyboard";
        XKey(keys);
    }

    // What a screen reader learns of the tool's window (AT-SPI): the menu
    // bar and its items, the tree and its group (the tree's caption).
    struct MenuPlaces {
        QRect bar, tree, group;
        std::vector<QRect> items;
        QRect exit;  // the last item
        std::string all;
    };
    MenuPlaces Places() {
        MenuPlaces m;
        std::string why;
        const std::vector<std::string> lines = AtspiLines(&why, first_.processId());
        for (const std::string& l : lines) m.all += l + "\n";
        if (lines.empty()) m.all = why;
        int barDepth = -1;
        std::string treeName;
        for (const std::string& l : lines) {
            const int depth = std::atoi(l.c_str());
            const std::string role = l.substr(l.find(' ') + 1, l.find('\t') - l.find(' ') - 1);
            if (role == "menu_bar") {
                m.bar = AtspiRect(l);
                barDepth = depth;
                continue;
            }
            if (barDepth >= 0 && depth == barDepth + 1) {
                m.items.push_back(AtspiRect(l));
                m.exit = m.items.back();
                continue;
            }
            if (depth <= barDepth) barDepth = -1;
            if (role == "tree") {
                m.tree = AtspiRect(l);
                treeName = AtspiField(l, 1);
            }
        }
        for (const std::string& l : lines)
            if (l.find(" panel\t" + treeName + "\t") != std::string::npos) m.group = AtspiRect(l);
        return m;
    }
    // The menu bar holds its items whole and stands above the controls.
    void ExpectMenuBarWhole(const char* language) {
        SCOPED_TRACE(language);
        const MenuPlaces m = Places();
        ASSERT_FALSE(m.bar.isEmpty()) << m.all;
        ASSERT_EQ(m.items.size(), 2u) << m.all;  // the language and Exit
        for (const QRect& item : m.items) {
            EXPECT_GT(item.height(), 10) << m.all;
            EXPECT_GE(m.bar.height(), item.height()) << m.all;
            EXPECT_TRUE(m.bar.contains(item)) << Text(m.bar) << " / " << Text(item);
        }
        ASSERT_FALSE(m.group.isEmpty()) << m.all;
        ASSERT_FALSE(m.tree.isEmpty()) << m.all;
        EXPECT_LE(m.bar.bottom(), m.group.top()) << m.all;
        EXPECT_LE(m.bar.bottom(), m.tree.top()) << m.all;
    }
    // The accessible name of the tool's menu bar's last item (Exit).
    std::string ExitName() {
        std::string why;
        const std::vector<std::string> lines = AtspiLines(&why, first_.processId());
        std::string name;
        int barDepth = -1;
        for (const std::string& l : lines) {
            const int depth = std::atoi(l.c_str());
            if (l.find(" menu_bar\t") != std::string::npos) {
                barDepth = depth;
            } else if (barDepth >= 0 && depth == barDepth + 1) {
                name = AtspiField(l, 1);
            } else if (barDepth >= 0 && depth <= barDepth) {
                barDepth = -1;
            }
        }
        return name;
    }

    QString program_;
    std::filesystem::path tokens_;
    QProcess first_;
};

TEST_F(ToolWithoutTray, ASecondStartShowsTheWindowWhichSwitchesLanguageAndQuits) {
    const std::string logs = std::getenv("KVSOFT_LOG_DIR");
    // As the token service starts it: no window, but the tool runs.
    first_.start(program_, {"/min"});
    ASSERT_TRUE(first_.waitForStarted(HungMs()));
    ASSERT_TRUE(WaitFor([&] { return LogHolds(logs, "no notification area"); }))
        << "the tool did not come up";
    EXPECT_EQ(ViewableToolWindows(first_.processId()), "") << "\"/min\" showed a window";

    // Started again, as a user starts it: its window comes.
    std::string window = ShownBySecondStart();
    ASSERT_NE(window, "") << "no viewable window after the second start";
    EXPECT_EQ(Output("xdotool", {"getwindowname", QString::fromStdString(window)}),
              "Kalvio USBKey Tools");

    // Closed (Alt+F4 through the window manager): hidden, still running;
    // the next start brings it back.
    KeysTo(window, "alt+F4");
    ASSERT_TRUE(WaitFor([&] { return ViewableToolWindows(first_.processId()).empty(); }))
        << "closing did not hide the window";
    EXPECT_EQ(first_.state(), QProcess::Running);
    StartAgain();
    window = WaitForWindow();
    ASSERT_NE(window, "") << "the window did not come back";

    // Its own menu: the language (the first choice, simplified Chinese) ...
    KeysTo(window, "alt+g");
    ASSERT_TRUE(WaitFor([&] { return ViewableWindowCount() >= 2; })) << "no menu opened";
    XKey("Return");
    EXPECT_TRUE(WaitFor(
        [&] {
            return Output("xdotool", {"getwindowname", QString::fromStdString(window)}) ==
                   "Kalvio USBKey 管理工具";
        },
        HungMs()))
        << Output("xdotool", {"getwindowname", QString::fromStdString(window)});
    // ... and Exit, which ends the tool with the tray's Exit code.
    KeysTo(window, "alt+x");
    ASSERT_TRUE(WaitFor([&] { return first_.state() == QProcess::NotRunning; }));
    EXPECT_EQ(first_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first_.exitCode(), 32786 & 0xFF);
}

}  // namespace

namespace {

// The menu bar without a tray, in English and both Chinese forms: as high
// as its items, above the "Cert" group and its tree; a click on "Exit"
// ends the tool with the tray's Exit code.
TEST_F(ToolWithoutTray, MenuBarWholeInEveryLanguageAndExitByMouse) {
    first_.start(program_, {});
    ASSERT_TRUE(first_.waitForStarted(HungMs()));
    std::string window = WaitForWindow();
    ASSERT_NE(window, "") << "no window without a tray";
    ASSERT_TRUE(WaitFor([&] { return ExitName() == "Exit"; })) << ExitName();
    ExpectMenuBarWhole("English");
    const struct {
        const char* keys;
        const char* exit;
        const char* language;
    } switches[] = {{"alt+g Return", "退出(X)", "simplified Chinese"},
                    {"alt+g Down Return", "結束(X)", "traditional Chinese"}};
    for (const auto& sw : switches) {
        KeysTo(window, sw.keys);
        ASSERT_TRUE(WaitFor([&] { return ExitName() == sw.exit; }))
            << sw.language << ": " << ExitName();
        ExpectMenuBarWhole(sw.language);
    }
    const QRect exit = Places().exit;
    ASSERT_FALSE(exit.isEmpty());
    const std::string click = "xdotool mousemove --sync " + std::to_string(exit.center().x()) +
                              " " + std::to_string(exit.center().y()) + " click 1";
    ASSERT_EQ(std::system(click.c_str()), 0) << click;
    ASSERT_TRUE(WaitFor([&] { return first_.state() == QProcess::NotRunning; }))
        << "the click on Exit did not end the tool";
    EXPECT_EQ(first_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first_.exitCode(), 32786 & 0xFF);
}

// A tray that goes away while the tool runs: the tool notices, and serves
// as without a tray: a second start shows the window, whose own menu ends it.
TEST_F(ToolWithoutTray, TrayGoneWhileRunning) {
    if (std::system("command -v trayer >/dev/null 2>&1") != 0)
        FAIL() << "trayer is missing (scripts/install-deps.sh)";
    const std::string logs = std::getenv("KVSOFT_LOG_DIR");
    QProcess tray;
    tray.start("trayer",
               {"--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24",
                "--SetDockType", "true", "--SetPartialStrut", "true", "--transparent", "false"});
    ASSERT_TRUE(tray.waitForStarted(HungMs()));
    ASSERT_TRUE(WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "the tray did not come up";
    first_.start(program_, {"/min"});
    ASSERT_TRUE(first_.waitForStarted(HungMs()));
    // Its icon in the tray (the one viewable window of the tool: "/min"
    // shows no window).
    ASSERT_TRUE(WaitFor([&] { return ViewableWindowCount() >= 1; })) << "no tray icon";

    tray.kill();
    tray.waitForFinished(10000);
    ASSERT_TRUE(WaitFor([&] { return LogHolds(logs, "notification area gone"); }))
        << "the tool did not notice the tray going";
    // The icon gone with its tray, the window still hidden.
    ASSERT_TRUE(WaitFor([&] { return ViewableWindowCount() == 0; }));
    const std::string window = ShownBySecondStart();
    ASSERT_NE(window, "") << "no window after the second start";
    KeysTo(window, "alt+x");
    ASSERT_TRUE(WaitFor([&] { return first_.state() == QProcess::NotRunning; }));
    EXPECT_EQ(first_.exitCode(), 32786 & 0xFF);
}

}  // namespace
