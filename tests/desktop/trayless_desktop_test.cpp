// The tool as a desktop without a tray runs it (GNOME's default): the
// program itself on a display with a window manager and no tray
// (scripts/x-desktop.sh --no-tray). Started by the token service ("/min")
// it shows no window; started again it shows its window; that window
// carries the language choice and Exit; closing hides it, and the next
// start brings it back. Keys go through the X server (xdotool), windows are
// found as any desktop finds them (their process id and title).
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
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit) return {};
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
        ASSERT_TRUE(WaitFor([&] { return second.state() == QProcess::NotRunning; }, 30000));
        EXPECT_EQ(second.exitCode(), 1);
    }
    // How many windows of the tool are viewable (the main window, a menu).
    int ViewableWindowCount() {
        const std::string all = Output(
            "xdotool", {"search", "--onlyvisible", "--pid", QString::number(first_.processId())});
        return all.empty() ? 0 : 1 + static_cast<int>(std::count(all.begin(), all.end(), '\n'));
    }
    // The tool's window, once viewable ("" when it did not come).
    std::string WaitForWindow(int ms) {
        std::string w;
        WaitFor([&] { return !(w = ViewableToolWindows(first_.processId())).empty(); }, ms);
        return w.substr(0, w.find('\n'));
    }
    // Keys through the X server to the tool's window.
    static void KeysTo(const std::string& window, const char* keys) {
        const std::string cmd =
            "xdotool windowactivate --sync " + window + " key --clearmodifiers " + keys;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    QString program_;
    std::filesystem::path tokens_;
    QProcess first_;
};

TEST_F(ToolWithoutTray, ASecondStartShowsTheWindowWhichSwitchesLanguageAndQuits) {
    const std::string logs = std::getenv("KVSOFT_LOG_DIR");
    // As the token service starts it: no window, but the tool runs.
    first_.start(program_, {"/min"});
    ASSERT_TRUE(first_.waitForStarted(30000));
    ASSERT_TRUE(WaitFor([&] { return LogHolds(logs, "no notification area"); }, 60000))
        << "the tool did not come up";
    EXPECT_EQ(ViewableToolWindows(first_.processId()), "") << "\"/min\" showed a window";

    // Started again, as a user starts it: its window comes.
    const auto t0 = std::chrono::steady_clock::now();
    StartAgain();
    std::string window = WaitForWindow(60000);
    const auto shown = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    ASSERT_NE(window, "") << "no viewable window after the second start";
    std::printf("window viewable %lld ms after the second start\n",
                static_cast<long long>(shown.count()));
    EXPECT_LT(shown, std::chrono::seconds(30));
    EXPECT_EQ(Output("xdotool", {"getwindowname", QString::fromStdString(window)}),
              "Kalvio USBKey Tools");

    // Closed (Alt+F4 through the window manager): hidden, still running;
    // the next start brings it back.
    KeysTo(window, "alt+F4");
    ASSERT_TRUE(WaitFor([&] { return ViewableToolWindows(first_.processId()).empty(); }, 30000))
        << "closing did not hide the window";
    EXPECT_EQ(first_.state(), QProcess::Running);
    StartAgain();
    window = WaitForWindow(60000);
    ASSERT_NE(window, "") << "the window did not come back";

    // Its own menu: the language (the first choice, simplified Chinese) ...
    KeysTo(window, "alt+g");
    ASSERT_TRUE(WaitFor([&] { return ViewableWindowCount() >= 2; }, 30000)) << "no menu opened";
    XKey("Return");
    EXPECT_TRUE(WaitFor(
        [&] {
            return Output("xdotool", {"getwindowname", QString::fromStdString(window)}) ==
                   "Kalvio USBKey 管理工具";
        },
        30000))
        << Output("xdotool", {"getwindowname", QString::fromStdString(window)});
    // ... and Exit, which ends the tool with the tray's Exit code.
    KeysTo(window, "alt+x");
    ASSERT_TRUE(WaitFor([&] { return first_.state() == QProcess::NotRunning; }, 30000));
    EXPECT_EQ(first_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first_.exitCode(), 32786 & 0xFF);
}

}  // namespace
