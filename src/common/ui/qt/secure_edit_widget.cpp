/*
 * Bridges Qt key events to the secure buffer: KeyInputOf turns each event into a virtual key and
 * modifiers, event() decides whether the key is a shortcut or a focus move, and keyPressEvent
 * applies it through ApplyKey before Refresh redraws placeholders from the buffer's size, caret
 * and selection. The mouse, drag, drop, context-menu and input-method handlers accept or ignore
 * their events without passing them to QLineEdit, so the line edit's own text never receives
 * characters. The keyboard grab starts on focus-in, and Release ends it on focus-out, hide and
 * destruction.
 */
#include "common/ui/qt/secure_edit_widget.h"

#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>

namespace kv::ui {
namespace {

// The virtual key of a Qt key code as the toolkit reports it, with Shift
// forced for the symbols that only come shifted on a US keyboard.
struct QtKey {
    // 0 when the Qt key has no mapping; KeyInputOf then reports no key.
    std::uint32_t key = 0;
    // Set for characters that need Shift on a US layout; KeyInputOf then forces in.mods.shift.
    bool shifted = false;
};

// Letters and top-row digits keep their codes because Qt's key codes for them equal the ASCII
// upper-case letters and digits; keypad digits become kNumpad0 plus the digit, so keypad 7 gives
// kNumpad0 + 7.
QtKey FromQtKey(int key, bool keypad) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return {std::uint32_t(key), false};
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return {keypad ? vk::kNumpad0 + std::uint32_t(key - Qt::Key_0) : std::uint32_t(key), false};
    // Keypad operators are checked before the general switch because '*', '+', '-', '.' and '/'
    // also appear there as main-keyboard keys.
    if (keypad) {
        switch (key) {
            case Qt::Key_Asterisk:
                return {vk::kMultiply, false};
            case Qt::Key_Plus:
                return {vk::kAdd, false};
            case Qt::Key_Minus:
                return {vk::kSubtract, false};
            case Qt::Key_Period:
                return {vk::kDecimal, false};
            case Qt::Key_Slash:
                return {vk::kDivide, false};
            default:
                break;
        }
    }
    // Each shifted symbol maps to the key that types it unshifted, with shifted set: Key_Exclam
    // gives '1' with Shift, and ';' and ':' both give 186, differing only in Shift.
    switch (key) {
        case Qt::Key_Exclam:
            return {'1', true};
        case Qt::Key_At:
            return {'2', true};
        case Qt::Key_NumberSign:
            return {'3', true};
        case Qt::Key_Dollar:
            return {'4', true};
        case Qt::Key_Percent:
            return {'5', true};
        case Qt::Key_AsciiCircum:
            return {'6', true};
        case Qt::Key_Ampersand:
            return {'7', true};
        case Qt::Key_Asterisk:
            return {'8', true};
        case Qt::Key_ParenLeft:
            return {'9', true};
        case Qt::Key_ParenRight:
            return {'0', true};
        case Qt::Key_Semicolon:
            return {186, false};
        case Qt::Key_Colon:
            return {186, true};
        case Qt::Key_Equal:
            return {187, false};
        case Qt::Key_Plus:
            return {187, true};
        case Qt::Key_Comma:
            return {188, false};
        case Qt::Key_Less:
            return {188, true};
        case Qt::Key_Minus:
            return {189, false};
        case Qt::Key_Underscore:
            return {189, true};
        case Qt::Key_Period:
            return {190, false};
        case Qt::Key_Greater:
            return {190, true};
        case Qt::Key_Slash:
            return {191, false};
        case Qt::Key_Question:
            return {191, true};
        case Qt::Key_QuoteLeft:
            return {192, false};
        case Qt::Key_AsciiTilde:
            return {192, true};
        case Qt::Key_BracketLeft:
            return {219, false};
        case Qt::Key_BraceLeft:
            return {219, true};
        case Qt::Key_Backslash:
            return {220, false};
        case Qt::Key_Bar:
            return {220, true};
        case Qt::Key_BracketRight:
            return {221, false};
        case Qt::Key_BraceRight:
            return {221, true};
        case Qt::Key_Apostrophe:
            return {222, false};
        case Qt::Key_QuoteDbl:
            return {222, true};
        case Qt::Key_Space:
            return {vk::kSpace, false};
        case Qt::Key_Backspace:
            return {vk::kBack, false};
        case Qt::Key_Delete:
            return {vk::kDelete, false};
        case Qt::Key_Tab:
        // Backtab is Qt's report of Shift+Tab; it maps to plain Tab, and the Shift flag already on
        // the event gives the direction.
        case Qt::Key_Backtab:
            return {vk::kTab, false};
        case Qt::Key_Left:
            return {vk::kLeft, false};
        case Qt::Key_Up:
            return {vk::kUp, false};
        case Qt::Key_Right:
            return {vk::kRight, false};
        case Qt::Key_Down:
            return {vk::kDown, false};
        case Qt::Key_Home:
            return {vk::kHome, false};
        case Qt::Key_End:
            return {vk::kEnd, false};
        case Qt::Key_Print:
        case Qt::Key_SysReq:
            return {vk::kSnapshot, false};
        case Qt::Key_Super_L:
            return {vk::kLWin, false};
        case Qt::Key_Super_R:
            return {vk::kRWin, false};
        case Qt::Key_Menu:
            return {vk::kApps, false};
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
            return {vk::kMenu, false};
        case Qt::Key_Return:
        case Qt::Key_Enter:
            return {vk::kReturn, false};
        case Qt::Key_Escape:
            return {vk::kEscape, false};
        // Unmapped keys give key 0 and no forced Shift.
        default:
            return {};
    }
}

// When the translation passes a key on, only Enter and Escape are handed back to the dialog.
bool PassesToDialog(std::uint32_t key) { return key == vk::kReturn || key == vk::kEscape; }

}  // namespace

KeyInput KeyInputOf(const QKeyEvent& e) {
    KeyInput in;
    const Qt::KeyboardModifiers m = e.modifiers();
    in.mods.shift = m.testFlag(Qt::ShiftModifier);
    in.mods.ctrl = m.testFlag(Qt::ControlModifier);
    // Meta is folded into alt, so Meta combinations reach the dialog just as Alt ones do.
    in.mods.alt = m.testFlag(Qt::AltModifier) || m.testFlag(Qt::MetaModifier);
    // The lock states come from the native modifier bits, because Qt's modifier flags do not carry
    // them.
    const std::uint32_t state = e.nativeModifiers();
    in.mods.capsLock = CapsLockOfState(state);
    in.mods.numLock = NumLockOfState(state);
    // A physical keycode is used when it maps; a keycode without a mapping (0) falls through to
    // Qt's key code.
    if (e.nativeScanCode() != 0) {
        in.key = VirtualKeyOfKeycode(e.nativeScanCode());
        if (in.key != 0) return in;
    }
    // No physical key: what the toolkit reports.
    const bool keypad = m.testFlag(Qt::KeypadModifier);
    const QtKey k = FromQtKey(e.key(), keypad);
    in.key = k.key;
    // Shift is only ever forced on, never cleared, so a real Shift press stays recorded.
    if (k.shifted) in.mods.shift = true;
    if (keypad && k.key >= vk::kNumpad0 && k.key <= vk::kDivide)
        in.mods.numLock = true;  // it gave a character
    const QString text = e.text();
    // When the letter's text is known, Caps Lock is inferred from it and overrides the native
    // state: an upper-case letter without Shift, or a lower-case letter with Shift, means it is
    // on; for example, 'a' with Shift held gives capsLock true.
    if (k.key >= 'A' && k.key <= 'Z' && text.size() == 1 && text[0].isLetter())
        in.mods.capsLock = text[0].isUpper() != in.mods.shift;
    return in;
}

CMySafeEdit::CMySafeEdit(SecureEdit& buffer, KeyPolicy policy, QWidget* parent)
    : QLineEdit(parent), buf_(buffer), policy_(policy) {
    // With the input method off, composed text cannot reach the widget; the maximum length follows
    // the buffer's capacity so the placeholders always fit.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    setDragEnabled(false);
    setMaxLength(int(buf_.Capacity()));
    Refresh();
}

// Releases a held grab so the keyboard is not left grabbed by a destroyed widget.
CMySafeEdit::~CMySafeEdit() { Release(); }

void CMySafeEdit::Refresh() {
    // The shown text holds placeholders only.
    setText(QString(qsizetype(buf_.Size()), QChar(0x2022)));
    // Qt takes a selection as a start and a signed length, so the anchor is the end opposite the
    // caret: a selection 2..5 with the caret at 2 gives setSelection(5, -3), which leaves Qt's
    // cursor at 2.
    if (buf_.HasSelection()) {
        const int anchor = int(buf_.Caret() == buf_.SelectionStart() ? buf_.SelectionEnd()
                                                                     : buf_.SelectionStart());
        setSelection(anchor, int(buf_.Caret()) - anchor);
    } else {
        setCursorPosition(int(buf_.Caret()));
    }
}

// Backspace reports its own change; for an insert, a replaced selection counts as a change even
// when the character is then rejected (full buffer or not printable), because Insert removes the
// selection first.
void CMySafeEdit::SoftKey(char c) {
    bool changed;
    if (c == 8) {
        changed = buf_.Backspace();
    } else {
        const bool hadSelection = buf_.HasSelection();
        changed = buf_.Insert(c) || hadSelection;
    }
    // Refresh runs even without a change so that the shown caret follows the buffer.
    Refresh();
    if (changed) emit Changed();
}

void CMySafeEdit::ClearText() {
    buf_.Clear();
    Refresh();
    // Changed is emitted even when the buffer was already empty.
    emit Changed();
}

// Keys are intercepted before QLineEdit::event, so shortcut overrides, Tab focus moves and
// keyPressEvent all follow the same translation.
bool CMySafeEdit::event(QEvent* e) {
    if (e->type() == QEvent::ShortcutOverride || e->type() == QEvent::KeyPress) {
        auto* k = static_cast<QKeyEvent*>(e);
        const KeyInput in = KeyInputOf(*k);
        const KeyAction action = TranslateKey(in.key, in.mods, policy_).action;
        if (e->type() == QEvent::ShortcutOverride) {
            // Keys the edit takes or swallows are no shortcut of anyone else.
            if (action == KeyAction::PassOn) return QLineEdit::event(e);
            // Accepting ShortcutOverride makes Qt deliver the key to this widget as a KeyPress
            // instead of firing a shortcut.
            e->accept();
            return true;
        }
        // Tab moves the focus only where it is not swallowed; the toolkit's
        // own focus handling must not see it first.
        if (in.key == vk::kTab && action == KeyAction::PassOn) {
            // Shift+Tab, which Qt also reports as Backtab, moves the focus backwards.
            focusNextPrevChild(!in.mods.shift);
            return true;
        }
        keyPressEvent(k);
        return true;  // an ignored key still goes to the parent
    }
    return QLineEdit::event(e);
}

void CMySafeEdit::keyPressEvent(QKeyEvent* e) {
    const KeyInput in = KeyInputOf(*e);
    const KeyResult r = ApplyKey(buf_, in.key, in.mods, policy_);
    // Home and End are kept out of the pass-on branch, so they are still accepted and redrawn even
    // when the translation reports PassOn.
    if (r.action == KeyAction::PassOn && in.key != vk::kHome && in.key != vk::kEnd) {
        // Enter, Escape and Alt combinations belong to the dialog; other keys
        // go nowhere.
        if (PassesToDialog(in.key) || in.mods.alt)
            e->ignore();
        else
            e->accept();
        return;
    }
    // Every handled key redraws the text, but only Insert, Backspace and Delete emit Changed;
    // caret moves do not.
    e->accept();
    Refresh();
    if (r.action == KeyAction::Insert || r.action == KeyAction::Backspace ||
        r.action == KeyAction::Delete)
        emit Changed();
}

// Releases are swallowed, so none reaches QLineEdit or the parent.
void CMySafeEdit::keyReleaseEvent(QKeyEvent* e) { e->accept(); }

void CMySafeEdit::focusInEvent(QFocusEvent* e) {
    // QLineEdit may select everything on Tab focus; the Refresh that follows restores the buffer's
    // own caret and selection, and grabbing_ stops a second grab.
    QLineEdit::focusInEvent(e);
    Refresh();
    if (grab_ && !grabbing_) {
        grabKeyboard();
        grabbing_ = true;
    }
    emit Focused();
}

// The grab ends on focus loss and on hide, so a hidden or unfocused edit never keeps the keyboard;
// focusInEvent takes it again.
void CMySafeEdit::focusOutEvent(QFocusEvent* e) {
    Release();
    QLineEdit::focusOutEvent(e);
}

void CMySafeEdit::hideEvent(QHideEvent* e) {
    Release();
    QLineEdit::hideEvent(e);
}

// releaseKeyboard runs only when this widget took the grab, so repeated calls do nothing.
void CMySafeEdit::Release() {
    if (grabbing_) {
        releaseKeyboard();
        grabbing_ = false;
    }
}

// Only a left click focuses the edit; no press reaches QLineEdit, so clicking can neither move the
// caret nor start a selection.
void CMySafeEdit::mousePressEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) setFocus(Qt::MouseFocusReason);
    e->accept();
}
void CMySafeEdit::mouseReleaseEvent(QMouseEvent* e) { e->accept(); }
void CMySafeEdit::mouseMoveEvent(QMouseEvent* e) { e->accept(); }
void CMySafeEdit::mouseDoubleClickEvent(QMouseEvent* e) { e->accept(); }
// Accepting stops the event without QLineEdit's menu appearing.
void CMySafeEdit::contextMenuEvent(QContextMenuEvent* e) { e->accept(); }
// Ignoring keeps composed text out of the buffer.
void CMySafeEdit::inputMethodEvent(QInputMethodEvent* e) { e->ignore(); }
// Ignoring drag-enter refuses the drag, so no drop follows.
void CMySafeEdit::dragEnterEvent(QDragEnterEvent* e) { e->ignore(); }
void CMySafeEdit::dropEvent(QDropEvent* e) { e->ignore(); }

}  // namespace kv::ui
