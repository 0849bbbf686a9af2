// Shared pieces of the desktop tests: they run on a real X display of
// 1024 x 768 with a window manager and a tray (scripts/x-desktop.sh), look
// at where the window manager put each window, press keys through the X
// server (xdotool) and, with KV_SHOTS_DIR set, save the screen as the
// documentation's screenshots.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ui/qt/placement.h"

namespace desktop {

inline void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

inline bool WaitFor(const std::function<bool()>& pred, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// What the tests need of the desktop; empty when it is all there.
inline std::string DesktopProblem() {
    if (QGuiApplication::platformName() != "xcb")
        return "not on an X display (run through scripts/x-desktop.sh)";
    const char* wm = std::getenv("KV_DESKTOP_WM");
    if (wm == nullptr || *wm == '\0')
        return "no window manager on the display (openbox: scripts/install-deps.sh)";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        return "xdotool is missing (scripts/install-deps.sh)";
    return {};
}

// The work area of the primary screen (without the tray's strip).
inline QRect WorkArea() { return QGuiApplication::primaryScreen()->availableGeometry(); }

inline std::string Text(const QRect& r) {
    std::ostringstream s;
    s << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
    return s.str();
}

// Waits until the window manager has mapped and framed w and, where the
// program keeps its frame in place once framed, until that frame stands
// where it belongs (kv::ui::PlacementPending).
inline void Settle(QWidget* w) {
    const bool framed = !(w->windowFlags() & Qt::FramelessWindowHint);
    WaitFor(
        [&] {
            return w->isVisible() && w->width() > 1 &&
                   (!framed || w->frameGeometry() != w->geometry()) && !kv::ui::PlacementPending(w);
        },
        15000);
}

// w, frame included, lies wholly inside the work area.
inline ::testing::AssertionResult OnScreen(QWidget* w) {
    Settle(w);
    const QRect f = w->frameGeometry();
    if (WorkArea().contains(f)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << w->objectName().toStdString() << " at " << Text(f)
                                         << " leaves the work area " << Text(WorkArea());
}

// w centred on owner (within a pixel or two), or pushed against an edge
// of the work area because the owner stands too near it.
inline ::testing::AssertionResult PlacedFrom(QWidget* w, const QRect& owner) {
    const QRect f = w->frameGeometry(), a = WorkArea();
    const QPoint d = f.center() - owner.center();
    const bool centredX = std::abs(d.x()) <= 2 || f.left() == a.left() || f.right() == a.right();
    const bool centredY = std::abs(d.y()) <= 2 || f.top() == a.top() || f.bottom() == a.bottom();
    if (centredX && centredY) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << w->objectName().toStdString() << " at " << Text(f)
                                         << " is not placed from its owner at " << Text(owner);
}

// A key through the X server, as a user types it (the caller waits for its
// effect).
inline void XKey(const char* keys) {
    const std::string cmd = std::string("xdotool key --clearmodifiers ") + keys;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Whether the run saves screenshots (KV_SHOTS_DIR).
inline bool Shooting() {
    const char* dir = std::getenv("KV_SHOTS_DIR");
    return dir != nullptr && *dir != '\0';
}

// What a screen reader learns of this program's showing windows over
// AT-SPI (tests/desktop/atspi_names.py): one line per accessible object,
// "<depth> <role>\t<name>\t<labelled by>\t<column headers>\t<x,y,w,h>\t<states>".
// Events are served meanwhile: the toolkit answers the reader on this
// thread. Empty, with *error set, when the reader found nothing.
// pid: another process's windows (0: this program's).
inline std::vector<std::string> AtspiLines(std::string* error, qint64 pid = 0) {
    const char* src = std::getenv("KV_SOURCE_DIR");
    QProcess p;
    // The system's Python, which has the AT-SPI client (python3-pyatspi).
    const QString python = QFile::exists(QStringLiteral("/usr/bin/python3"))
                               ? QStringLiteral("/usr/bin/python3")
                               : QStringLiteral("python3");
    p.start(python,
            {QString::fromLocal8Bit(src != nullptr ? src : ".") + "/tests/desktop/atspi_names.py",
             QString::number(pid != 0 ? pid : QCoreApplication::applicationPid()),
             QStringLiteral("30")});
    WaitFor([&] { return p.state() == QProcess::NotRunning; }, 90000);
    if (p.state() != QProcess::NotRunning) p.kill();
    p.waitForFinished(5000);
    std::vector<std::string> lines;
    std::istringstream in(p.readAllStandardOutput().toStdString());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.empty() && error != nullptr)
        *error = "AT-SPI: " + p.readAllStandardError().toStdString();
    return lines;
}

// Field i of an AT-SPI line (0 depth and role, 1 name, 2 labelled by, 3
// column headers, 4 extents on the screen, 5 "focusable" or empty).
inline std::string AtspiField(const std::string& line, int i) {
    std::size_t from = 0;
    for (int k = 0; k < i && from != std::string::npos; ++k) {
        from = line.find('\t', from);
        if (from != std::string::npos) ++from;
    }
    if (from == std::string::npos) return {};
    const std::size_t to = line.find('\t', from);
    return line.substr(from, to == std::string::npos ? to : to - from);
}

// The AT-SPI lines of objects of role whose name is name.
inline std::vector<std::string> AtspiFind(const std::vector<std::string>& lines,
                                          const std::string& role, const std::string& name) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        const std::size_t blank = l.find(' '), tab = l.find('\t');
        if (blank == std::string::npos || tab == std::string::npos) continue;
        const std::string r = l.substr(blank + 1, tab - blank - 1);
        const std::size_t tab2 = l.find('\t', tab + 1);
        const std::string n = l.substr(tab + 1, tab2 == std::string::npos ? tab2 : tab2 - tab - 1);
        if (r == role && n == name) out.push_back(l);
    }
    return out;
}

// The extents field of an AT-SPI line as a rectangle (empty when absent).
inline QRect AtspiRect(const std::string& line) {
    int x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(AtspiField(line, 4).c_str(), "%d,%d,%d,%d", &x, &y, &w, &h) != 4) return {};
    return QRect(x, y, w, h);
}

// Saves the screen as KV_SHOTS_DIR/name.png (nothing without KV_SHOTS_DIR);
// a picture of fewer than 8 colours is a failure.
inline void Shot(const std::string& name) {
    const char* dir = std::getenv("KV_SHOTS_DIR");
    if (dir == nullptr || *dir == '\0') return;
    Pump(400);
    const QImage img = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < img.height() && colours.size() < 64; y += 3)
        for (int x = 0; x < img.width() && colours.size() < 64; x += 3)
            colours.insert(img.pixel(x, y));
    const std::string path = std::string(dir) + "/" + name + ".png";
    EXPECT_TRUE(img.save(QString::fromStdString(path))) << path;
    EXPECT_GE(colours.size(), 8u) << path << " is blank";
    std::printf("screenshot %s\n", path.c_str());
}

// Runs check on the next visible modal window other than the ones open
// now (and that wanted takes), once the window manager placed it, then
// closes it (reject); the caller then opens it (which blocks in its own
// event loop).
inline void OnNextModal(std::function<void(QWidget*)> check,
                        std::function<bool(QWidget*)> wanted = {}) {
    QWidget* before = QApplication::activeModalWidget();
    auto* t = new QTimer;
    t->setInterval(20);
    QObject::connect(t, &QTimer::timeout, [t, before, check, wanted] {
        QWidget* w = QApplication::activeModalWidget();
        if (w == nullptr || w == before || !w->isVisible()) return;
        if (wanted && !wanted(w)) return;
        t->stop();
        t->deleteLater();
        Settle(w);
        check(w);
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            d->reject();
        else if (QWidget* still = QApplication::activeModalWidget())
            still->close();
    });
    t->start();
}

}  // namespace desktop
