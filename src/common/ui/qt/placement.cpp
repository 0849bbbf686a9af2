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

QMargins OwnFrame(const QWidget* w) {
    const QRect f = w->frameGeometry();
    const QRect g = w->geometry();
    return QMargins(g.left() - f.left(), g.top() - f.top(), f.right() - g.right(),
                    f.bottom() - g.bottom());
}

bool Framed(const QWidget* w) { return w != nullptr && w->isVisible() && !OwnFrame(w).isNull(); }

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
    QRect r = FramedAt(window, o, QPoint(0, 0));
    const QPoint centre = onOwner ? o->frameGeometry().center() : area.center();
    r.moveCenter(centre);
    window->move(KeepInside(r, area).topLeft());
    CentreOnceFramed(window, centre);
}

namespace {

// Watches a window until the window manager has framed it, then keeps its
// real frame inside the work area (centred first where asked). A window
// that sets its own size as it is shown (a message box) is followed for
// its changes of size in the first two seconds; then the watch goes.
class FrameWatch : public QObject {
public:
    FrameWatch(QWidget* w, std::optional<QPoint> centre) : QObject(w), w_(w), centre_(centre) {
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
        if (started_.elapsed() > 10000 || (placed_.isValid() && placed_.elapsed() > 2000)) {
            timer_.stop();
            deleteLater();
            return;
        }
        if (!w_->isVisible() || !Framed(w_)) return;
        const QRect f = w_->frameGeometry();
        if (placed_.isValid() && f.size() == size_) return;
        if (!placed_.isValid()) placed_.start();
        size_ = f.size();
        QRect want = f;
        if (centre_) want.moveCenter(*centre_);
        const QRect inside = KeepInside(want, WorkArea(w_));
        if (inside.topLeft() != f.topLeft()) w_->move(inside.topLeft());
    }

    QWidget* w_;
    std::optional<QPoint> centre_;
    QTimer timer_;
    QElapsedTimer started_, placed_;
    QSize size_;
};

void Watch(QWidget* window, std::optional<QPoint> centre) {
    if (window->windowFlags() & Qt::FramelessWindowHint) return;
    // A newer request replaces one not yet done.
    for (QObject* old : window->findChildren<QObject*>(QString::fromLatin1(FrameWatch::kName),
                                                       Qt::FindDirectChildrenOnly))
        delete old;
    new FrameWatch(window, centre);
}

}  // namespace

void KeepInsideOnceFramed(QWidget* window) { Watch(window, std::nullopt); }

void CentreOnceFramed(QWidget* window, const QPoint& centre) { Watch(window, centre); }

}  // namespace kv::ui
