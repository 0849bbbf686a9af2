// Shared pieces of the desktop tests: they run on a real X display of
// 1024 x 768 with a window manager and a tray (scripts/x-desktop.sh), look
// at where the window manager put each window, press keys through the X
// server (xdotool) and, with KV_SHOTS_DIR set, save the screen as the
// documentation's screenshots.
//
// A test waits for the event it needs (the window manager's answer as the
// X server reports it, a count the program keeps, a window gone), never for
// a time: every wait's cap is one only a hung program reaches (HungMs).
#pragma once

#include <gtest/gtest.h>
#include <xcb/xcb.h>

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
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ui/qt/placement.h"
#include "hung_wait.h"

namespace desktop {

// The longest a desktop test waits for something the desktop or a program
// does (tests/support/hung_wait.h).
using kv_test::HungMs;

// Serves events for ms (for screenshots only: nothing waits for a time).
inline void Pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Serves events until pred holds (true) or a hung program's cap passed
// (false).
inline bool WaitFor(const std::function<bool()>& pred, int ms = HungMs()) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (pred()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// What the X server says of a top-level window of this program: whether it
// is viewable, where its inside is, and the rectangle of the window
// manager's frame around it (its ancestor below the root; the window
// itself where nothing reparented it). The toolkit's view of the window
// lags behind the server's by the events not yet served.
struct ServerView {
    bool viewable = false;
    QRect inside, frame;
};

inline ServerView OnServer(const QWidget* w) {
    ServerView v;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    const auto id = static_cast<xcb_window_t>(w->internalWinId());
    if (x11 == nullptr || id == 0) return v;
    xcb_connection_t* c = x11->connection();
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<xcb_get_window_attributes_reply_t, Free> attrs(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, id), nullptr));
    std::unique_ptr<xcb_get_geometry_reply_t, Free> inner(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, id), nullptr));
    if (!attrs || !inner) return v;
    const xcb_window_t root = inner->root;
    std::unique_ptr<xcb_translate_coordinates_reply_t, Free> at(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, id, root, 0, 0), nullptr));
    if (!at) return v;
    xcb_window_t top = id;
    for (;;) {
        std::unique_ptr<xcb_query_tree_reply_t, Free> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, top), nullptr));
        if (!tree) return v;
        if (tree->parent == root || tree->parent == XCB_WINDOW_NONE) break;
        top = tree->parent;
    }
    std::unique_ptr<xcb_get_geometry_reply_t, Free> outer(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, top), nullptr));
    if (!outer) return v;
    v.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    v.inside = QRect(at->dst_x, at->dst_y, inner->width, inner->height);
    const int border = 2 * outer->border_width;
    v.frame = QRect(outer->x, outer->y, outer->width + border, outer->height + border);
    return v;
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

// Where w's frame stands as its platform window knows it: its inside and
// the frame the window manager reported last (kv::ui::FrameOf: the widget's
// own copy of the frame can lag behind until the widget next moves).
inline QRect Frame(const QWidget* w) { return kv::ui::FrameOf(w); }

// Whether the X server sends the keyboard to window id (its input focus is
// that window): what a key through the X server needs, whatever the
// program that owns the window believes.
inline bool XFocusOn(unsigned long id) {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || id == 0) return false;
    xcb_connection_t* c = x11->connection();
    xcb_get_input_focus_reply_t* r = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const bool on = r != nullptr && r->focus == static_cast<xcb_window_t>(id);
    std::free(r);
    return on;
}
inline bool XFocusOn(const QWidget* w) { return XFocusOn(w->internalWinId()); }

// Whether w stands where the window manager put it, as far as anyone can
// tell: the server shows it, the toolkit has served every move and frame
// the server reports (its inside and frame are the server's; a move asked
// for and not yet done by the window manager differs), and no correction of
// the program's own is pending (kv::ui::PlacementPending).
inline bool Settled(const QWidget* w, std::string* why = nullptr) {
    const ServerView v = OnServer(w);
    std::ostringstream s;
    if (!w->isVisible())
        s << "hidden";
    else if (!v.viewable)
        s << "not yet viewable";
    else if (v.inside != w->geometry() || v.frame != Frame(w))
        s << "the server has it at " << v.inside.x() << "," << v.inside.y() << " "
          << v.inside.width() << "x" << v.inside.height() << " in a frame at " << v.frame.x() << ","
          << v.frame.y() << " " << v.frame.width() << "x" << v.frame.height() << ", the toolkit at "
          << w->geometry().x() << "," << w->geometry().y() << " in " << Frame(w).x() << ","
          << Frame(w).y() << " " << Frame(w).width() << "x" << Frame(w).height();
    else if (kv::ui::PlacementPending(w))
        s << "the program's placement is pending";
    if (why != nullptr) *why = s.str();
    return s.str().empty();
}

// Waits until w is settled (above); a failure says how it stood.
inline ::testing::AssertionResult Settle(QWidget* w) {
    if (WaitFor([&] { return Settled(w); })) return ::testing::AssertionSuccess();
    std::string why;
    Settled(w, &why);
    return ::testing::AssertionFailure()
           << w->objectName().toStdString() << " never settled: " << why;
}

// Moves w's frame's top-left corner to p (as if the user dragged it
// there) and waits until the window manager has put it there.
inline ::testing::AssertionResult MoveFrameTo(QWidget* w, const QPoint& p) {
    if (w->windowHandle() != nullptr)
        w->windowHandle()->setFramePosition(p);
    else
        w->move(p);
    if (WaitFor([&] { return Settled(w) && Frame(w).topLeft() == p; }))
        return ::testing::AssertionSuccess();
    std::string why;
    Settled(w, &why);
    return ::testing::AssertionFailure()
           << w->objectName().toStdString() << " did not reach " << p.x() << "," << p.y() << ": at "
           << Text(Frame(w)) << (why.empty() ? "" : ", ") << why;
}

// w, frame included, lies wholly inside the work area.
inline ::testing::AssertionResult OnScreen(QWidget* w) {
    if (::testing::AssertionResult settled = Settle(w); !settled) return settled;
    const QRect f = Frame(w);
    if (WorkArea().contains(f)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << w->objectName().toStdString() << " at " << Text(f)
                                         << " leaves the work area " << Text(WorkArea());
}

// w centred on owner (within a pixel or two), or pushed against an edge
// of the work area because the owner stands too near it.
inline ::testing::AssertionResult PlacedFrom(QWidget* w, const QRect& owner) {
    const QRect f = Frame(w), a = WorkArea();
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
        EXPECT_TRUE(Settle(w));
        check(w);
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            d->reject();
        else if (QWidget* still = QApplication::activeModalWidget())
            still->close();
    });
    t->start();
}

}  // namespace desktop
