// Where top-level windows go: wholly inside the work area of their screen,
// whatever the window manager's frame adds and wherever their owner stands.
#pragma once

#include <QMargins>
#include <QPoint>
#include <QRect>

class QWidget;

namespace kv::ui {

// Where window's frame stands, as its platform window knows it now. The
// widget keeps a copy of its frame's margins taken at its last move or
// resize; the window manager may have framed it anew since (it was still
// framing it then, on a loaded desktop), and that copy (its frameGeometry)
// stays wrong until the window moves again.
QRect FrameOf(const QWidget* window);

// The frame the window manager puts around a top-level window: its own
// once it is shown framed, else that of reference (a framed window of the
// same program: the same manager frames them alike), else none.
QMargins FrameMargins(const QWidget* window, const QWidget* reference);

// The work area (the screen without panels and trays) of the screen that
// shows reference, else of the primary screen; empty without a screen.
QRect WorkArea(const QWidget* reference);

// r moved wholly inside area; when r is larger than area, its top-left
// corner stays inside (the title bar stays reachable).
QRect KeepInside(QRect r, const QRect& area);

// The placement rules as geometry alone (frames included; area: the work
// area). CentredInside: a window of frame size `size` centred on `centre`,
// then kept inside. BesideOwner: a soft keyboard of frame size `size` at its
// dialog's right edge - 30 and top + yOffset where it fits, else its mirror
// image at the left edge + 30, else as far right as the area allows;
// always kept inside.
QRect CentredInside(const QSize& size, const QPoint& centre, const QRect& area);
QRect BesideOwner(const QSize& size, const QRect& owner, int yOffset, const QRect& area);

// The outer rectangle (frame included) of window with its frame's top-left
// corner at topLeft, its frame taken as FrameMargins(window, reference).
QRect FramedAt(const QWidget* window, const QWidget* reference, const QPoint& topLeft);

// Centres window (frame included) on owner's frame (FrameOf) when owner is
// shown, else on the work area; then keeps it inside the work area. Called
// before the window is shown (a move while it is being shown places its
// inside, not its frame), it then corrects the place once the window
// manager has framed it (CentreOnceFramed, from the same centre).
void CentreOn(QWidget* window, const QWidget* owner);

// Once the window manager has framed window (its next show), moves it back
// inside the work area if its real frame sticks out. Whenever its frame
// changes later, however late, while it is shown, the frame is centred again
// where the window first stood on the screen and kept inside; until someone
// else (the user) moves it once it stood where it belongs.
void KeepInsideOnceFramed(QWidget* window);
// The same, first centring its real frame on centre.
void CentreOnceFramed(QWidget* window, const QPoint& centre);

// True while window waits for the window manager's frame or for the move
// that keeps that frame where it belongs (KeepInsideOnceFramed,
// CentreOnceFramed); false once its frame stands there, or when nothing
// watches it.
bool PlacementPending(const QWidget* window);

}  // namespace kv::ui
