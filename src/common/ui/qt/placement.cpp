#include "common/ui/qt/placement.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <optional>
#include <vector>

namespace kv::ui {
namespace {

constexpr const char* kPlacedProperty = "kvPlacedFrame";

// What w's frame adds, as its platform window knows it now (FrameOf).
QMargins OwnFrame(const QWidget* w) {
    if (const QWindow* h = w->windowHandle()) return h->frameMargins();
    const QRect f = w->frameGeometry();
    const QRect g = w->geometry();
    return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(),
                    f.bottom() - g.bottom());
}

bool Framed(const QWidget* w) { return w != nullptr && w->isVisible() && !OwnFrame(w).isNull(); }

// Where w's inside stands, as its platform window knows it now.
QRect InsideOf(const QWidget* w) {
    const QWindow* h = w->windowHandle();
    return h != nullptr ? h->geometry() : w->geometry();
}

// Puts w's frame's top-left corner at p through its platform window, which
// knows the frame now (a move of the widget takes the frame from its copy).
void MoveFrame(QWidget* w, const QPoint& p) {
    if (QWindow* h = w->windowHandle())
        h->setFramePosition(p);
    else
        w->move(p);
}

// Keeps the window's frame where it belongs once it is framed (below).
void Watch(QWidget* window, std::optional<QPoint> centre, QSize assumed);

}  // namespace

QRect FrameOf(const QWidget* window) {
    const QWindow* h = window->windowHandle();
    return h != nullptr ? h->frameGeometry() : window->frameGeometry();
}

QMargins FrameMargins(const QWidget* window, const QWidget* reference) {
    if (Framed(window)) return OwnFrame(window);
    const QWidget* ref = reference != nullptr ? reference->window() : nullptr;
    if (Framed(ref) && !(ref->windowFlags() & Qt::FramelessWindowHint)) return OwnFrame(ref);
    return {};
}

QRect WorkArea(const QWidget* reference) {
    QScreen* screen = reference != nullptr ? reference->window()->screen() : nullptr;
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

QRect KeepInside(QRect r, const QRect& area) {
    if (area.isEmpty()) return r;
    r.moveRight(std::min(r.right(), area.right()));
    r.moveBottom(std::min(r.bottom(), area.bottom()));
    r.moveLeft(std::max(r.left(), area.left()));
    r.moveTop(std::max(r.top(), area.top()));
    return r;
}

QRect CentredInside(const QSize& size, const QPoint& centre, const QRect& area) {
    QRect r(QPoint(0, 0), size);
    r.moveCenter(centre);
    return KeepInside(r, area);
}

QRect BesideOwner(const QSize& size, const QRect& owner, int yOffset, const QRect& area) {
    QRect r(QPoint(owner.right() - 30, owner.top() + yOffset), size);
    if (!area.isEmpty() && r.right() > area.right()) {
        QRect left = r;
        left.moveRight(owner.left() + 30);
        if (left.left() >= area.left()) r = left;
    }
    return KeepInside(r, area);
}

QRect FramedAt(const QWidget* window, const QWidget* reference, const QPoint& topLeft) {
    const QMargins m = window->windowFlags() & Qt::FramelessWindowHint
                           ? QMargins()
                           : FrameMargins(window, reference);
    const QSize inner = window->isVisible() || window->testAttribute(Qt::WA_Resized)
                            ? window->size()
                            : window->sizeHint().expandedTo(window->minimumSize());
    return QRect(topLeft, inner.grownBy(m));
}

void CentreOn(QWidget* window, const QWidget* owner) {
    const QWidget* o = owner != nullptr ? owner->window() : nullptr;
    const bool onOwner = o != nullptr && o->isVisible() && !o->isMinimized();
    const QRect area = WorkArea(onOwner ? o : nullptr);
    if (area.isEmpty()) return;
    const QSize size = FramedAt(window, o, QPoint(0, 0)).size();
    const QPoint centre = onOwner ? FrameOf(o).center() : area.center();
    window->move(CentredInside(size, centre, area).topLeft());
    const QMargins m =
        window->windowFlags() & Qt::FramelessWindowHint ? QMargins() : FrameMargins(window, o);
    Watch(window, centre, QSize(m.left() + m.right(), m.top() + m.bottom()));
}

namespace {

// Watches a window until the window manager has framed it, however long
// that takes on a loaded machine, then keeps its real frame inside the work
// area (centred first where asked). The frame can still change after that,
// however late: the window sets its own size as it is shown (a message box),
// the toolkit learns the frame's true margins only once the window manager
// has finished framing, the window manager puts a window where it likes (a
// dialog over another program's window). Each such frame is placed again
// (from the same centre, or kept inside), for as long as the window is
// shown, until someone else moves it once it has stood where it belongs on
// the screen (the user drags it: his place then holds). A window shown and
// hidden again lets the watch go; one still waiting for its frame after ten
// seconds, or standing where it belongs, is looked at less often.
class FrameWatch : public QObject {
public:
    // assumed: what the frame was taken to add before it was known.
    FrameWatch(QWidget* w, std::optional<QPoint> centre, QSize assumed)
        : QObject(w), w_(w), centre_(centre), assumed_(assumed), unframed_(w->size()) {
        setObjectName(kName);
        timer_.setInterval(kBusyMs);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Look(); });
        timer_.start();
        started_.start();
    }
    // Found again by this name (the watch has no meta-object of its own).
    static constexpr const char* kName = "kvFrameWatch";

private:
    static constexpr int kBusyMs = 40, kQuietMs = 500;

    void Stop() {
        timer_.stop();
        deleteLater();
    }
    // A place it stood at or was sent to: a frame reported there is one of
    // ours, served late or on its way, never the user's.
    bool Ours(const QPoint& p) const {
        return std::find(ours_.begin(), ours_.end(), p) != ours_.end();
    }

    // Where the frame f is centred: on the centre asked for, else where the
    // window manager (or the caller) put the window first on the screen. That
    // place is kept by its inside, which the toolkit knows whatever it
    // thought of the frame then: a frame whose margins were not yet known
    // is placed again from it once they are.
    QPoint Centre(const QRect& f) {
        if (centre_) return *centre_;
        const QRect inner = InsideOf(w_);
        if (!anchor_) anchor_ = inner.center();
        return *anchor_ + (f.center() - inner.center());
    }

    void Look() {
        if (!w_->isVisible()) {
            if (shown_) Stop();
            return;
        }
        shown_ = true;
        if (!Framed(w_)) {
            if (started_.elapsed() > 10000) timer_.setInterval(kQuietMs);
            // No frame known yet: a window that set its own size as it was
            // shown (a message box) is centred again for the size it took,
            // so that it stands right even where the toolkit never learns
            // its frame (the frame's correction follows once it does).
            if (centre_ && w_->size() != unframed_) {
                unframed_ = w_->size();
                const QRect r = CentredInside(w_->size() + assumed_, *centre_, WorkArea(w_));
                if (r.topLeft() != w_->pos()) w_->move(r.topLeft());
            }
            return;
        }
        // The window manager places a window before it shows it: until the
        // window is on the screen its frame may not stand where the window
        // manager will put it.
        if (w_->windowHandle() != nullptr && !w_->windowHandle()->isExposed()) return;
        const QRect f = FrameOf(w_);
        if (placed_ && f == *placed_) {
            stood_ = true;
            timer_.setInterval(kQuietMs);
            return;
        }
        if (placed_ && f.size() == placed_->size()) {
            if (Ours(f.topLeft())) {
                // A move of ours on its way, or an older one that the window
                // manager did last: sent where it belongs (again), once for
                // each place it is seen at.
                if (f.topLeft() != resentFrom_) {
                    resentFrom_ = f.topLeft();
                    MoveFrame(w_, placed_->topLeft());
                }
                return;
            }
            if (stood_) {
                Stop();  // moved by someone else after it stood where it belongs
                return;
            }
            anchor_.reset();  // the window manager's choice, kept from now on
        }
        // Its first frame on the screen, a frame of a new size, or a place
        // the window manager chose: placed from the same centre (or kept
        // inside) for the frame it has now.
        const QRect inside = CentredInside(f.size(), Centre(f), WorkArea(w_));
        ours_.push_back(f.topLeft());
        ours_.push_back(inside.topLeft());
        // For a moment after a move the toolkit holds the frame's new place
        // as its inside's, which puts the frame that far up and left.
        ours_.push_back(inside.topLeft() + (f.topLeft() - InsideOf(w_).topLeft()));
        placed_ = inside;
        resentFrom_ = f.topLeft();
        timer_.setInterval(kBusyMs);
        if (inside.topLeft() != f.topLeft()) MoveFrame(w_, inside.topLeft());
        // Where the frame of this size belongs: whoever waits for the
        // window to be placed (a test) compares its frame with it.
        w_->setProperty(kPlacedProperty, inside);
    }

    QWidget* w_;
    std::optional<QPoint> centre_;
    std::optional<QPoint> anchor_;  // without a centre: its inside's first centre
    QTimer timer_;
    QElapsedTimer started_;
    std::optional<QRect> placed_;  // where its frame of the last size belongs
    std::vector<QPoint> ours_;     // the places it stood at or was sent to
    QSize assumed_;
    QSize unframed_;  // the size last centred for before the frame was known
    bool shown_ = false;
    bool stood_ = false;  // it stood where it belongs, on the screen
    QPoint resentFrom_;   // where it stood when it was last sent
};

void Watch(QWidget* window, std::optional<QPoint> centre, QSize assumed) {
    if (window->windowFlags() & Qt::FramelessWindowHint) return;
    window->setProperty(kPlacedProperty, QVariant());
    // A newer request replaces one not yet done.
    for (QObject* old : window->findChildren<QObject*>(QString::fromLatin1(FrameWatch::kName),
                                                       Qt::FindDirectChildrenOnly))
        delete old;
    new FrameWatch(window, centre, assumed);
}

}  // namespace

void KeepInsideOnceFramed(QWidget* window) { Watch(window, std::nullopt, QSize()); }

bool PlacementPending(const QWidget* window) {
    if (window->findChild<QObject*>(QString::fromLatin1(FrameWatch::kName),
                                    Qt::FindDirectChildrenOnly) == nullptr)
        return false;
    const QRect placed = window->property(kPlacedProperty).toRect();
    return !Framed(window) || placed != FrameOf(window);
}

void CentreOnceFramed(QWidget* window, const QPoint& centre) { Watch(window, centre, QSize()); }

}  // namespace kv::ui
