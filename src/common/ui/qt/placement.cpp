#include "common/ui/qt/placement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>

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
    r.moveCenter(onOwner ? o->frameGeometry().center() : area.center());
    window->move(KeepInside(r, area).topLeft());
}

}  // namespace kv::ui
