#include "common/ui/qt/placement.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <optional>

namespace kv::ui {
namespace {

constexpr const char* kPlacedProperty = "kvPlacedFrame";

QMargins OwnFrame(const QWidget* w) {
    const QRect f = w->frameGeometry();
    const QRect g = w->geometry();
    return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(),
                    f.bottom() - g.bottom());
}

bool Framed(const QWidget* w) { return w != nullptr && w->isVisible() && !OwnFrame(w).isNull(); }

// Keeps the window's frame where it belongs once it is framed (below).
void Watch(QWidget* window, std::optional<QPoint> centre, QSize assumed);

}  // namespace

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
    const QPoint centre = onOwner ? o->frameGeometry().center() : area.center();
    window->move(CentredInside(size, centre, area).topLeft());
    const QMargins m =
        window->windowFlags() & Qt::FramelessWindowHint ? QMargins() : FrameMargins(window, o);
    Watch(window, centre, QSize(m.left() + m.right(), m.top() + m.bottom()));
}

namespace {

// Watches a window until the window manager has framed it, however long
// that takes on a loaded machine, then keeps its real frame inside the work
// area (centred first where asked). A window that sets its own size as it
// is shown (a message box) is followed for its changes of size in the first
// two seconds after its frame came; then the watch goes. A window shown and
// hidden again before any frame came (nothing frames it) is let go; one
// still waiting after ten seconds is looked at less often.
class FrameWatch : public QObject {
public:
    // assumed: what the frame was taken to add before it was known.
    FrameWatch(QWidget* w, std::optional<QPoint> centre, QSize assumed)
        : QObject(w), w_(w), centre_(centre), assumed_(assumed), unframed_(w->size()) {
        setObjectName(kName);
        timer_.setInterval(40);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Look(); });
        timer_.start();
        started_.start();
    }
    // Found again by this name (the watch has no meta-object of its own).
    static constexpr const char* kName = "kvFrameWatch";

private:
    void Look() {
        if ((placed_.isValid() && placed_.elapsed() > 2000) ||
            (shown_ && !placed_.isValid() && !w_->isVisible())) {
            timer_.stop();
            deleteLater();
            return;
        }
        if (!w_->isVisible()) return;
        shown_ = true;
        if (!Framed(w_)) {
            if (started_.elapsed() > 10000 && timer_.interval() < 500) timer_.setInterval(500);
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
        const QRect f = w_->frameGeometry();
        if (placed_.isValid() && f.size() == size_) return;
        if (!placed_.isValid()) placed_.start();
        size_ = f.size();
        const QRect inside =
            centre_ ? CentredInside(f.size(), *centre_, WorkArea(w_)) : KeepInside(f, WorkArea(w_));
        if (inside.topLeft() != f.topLeft()) w_->move(inside.topLeft());
        // Where the frame of this size belongs: whoever waits for the
        // window to be placed (a test) compares its frame with it.
        w_->setProperty(kPlacedProperty, inside);
    }

    QWidget* w_;
    std::optional<QPoint> centre_;
    QTimer timer_;
    QElapsedTimer started_, placed_;
    QSize size_;
    QSize assumed_;
    QSize unframed_;  // the size last centred for before the frame was known
    bool shown_ = false;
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
    return !Framed(window) || placed != window->frameGeometry();
}

void CentreOnceFramed(QWidget* window, const QPoint& centre) { Watch(window, centre, QSize()); }

}  // namespace kv::ui
