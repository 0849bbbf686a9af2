// The secure edit as a Qt widget (`CMySafeEdit`): keys reach the buffer
// (kv::ui::SecureEdit) through the key translation only, never through the
// toolkit's text handling; the widget shows one U+2022 per character. No
// mouse selection, context menu, paste, drag or input method. While it has
// the focus it grabs the keyboard (on X11 no other client sees the keys; on
// Wayland the compositor's focus rules apply and the grab is a no-op).
#pragma once

#include <QLineEdit>
#include <cstdint>

#include "common/ui/key_translation.h"
#include "common/ui/secure_edit.h"

class QKeyEvent;

namespace kv::ui {

struct KeyInput {
    std::uint32_t key = 0;  // virtual key, 0 when none
    KeyModifiers mods;
};

// The virtual key and modifier state of a Qt key event: from the physical
// key (its X11/xkb keycode) when the event carries one, else from Qt's key
// code and text.
KeyInput KeyInputOf(const QKeyEvent& event);

class CMySafeEdit : public QLineEdit {
    Q_OBJECT
public:
    // buffer: the model's edit (outlives the widget); its capacity is the
    // widget's limit.
    CMySafeEdit(SecureEdit& buffer, KeyPolicy policy, QWidget* parent = nullptr);
    ~CMySafeEdit() override;

    SecureEdit& Buffer() { return buf_; }
    // A soft-keyboard key: a character, or 8 for Backspace.
    void SoftKey(char c);
    // Empties the buffer (wiped) and the shown text.
    void ClearText();
    // Shows the buffer again (after the model changed it).
    void Refresh();
    // Whether the widget grabs the keyboard while it has the focus (default on).
    void SetGrabKeyboard(bool on) { grab_ = on; }
    bool Grabbing() const { return grabbing_; }

signals:
    // The buffer changed (the shown text follows).
    void Changed();
    // The edit got the focus (a dialog with several secure edits points its
    // soft keyboard at the last one focused).
    void Focused();

protected:
    bool event(QEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;
    void hideEvent(QHideEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dropEvent(QDropEvent* e) override;

private:
    void Release();

    SecureEdit& buf_;
    KeyPolicy policy_;
    bool grab_ = true;
    bool grabbing_ = false;
};

}  // namespace kv::ui
