// The soft keyboard window (`CSoftKBDlg`): 36 character keys in a shuffled
// order (kv::ui::SoftKeyboardLayout), Shift and Backspace. It never takes
// the focus: a key goes to its target secure edit, which keeps the focus.
// Closing it hides it.
#pragma once

#include <QDialog>
#include <QPixmap>
#include <array>

#include "common/ui/soft_keyboard.h"

class QPushButton;

namespace kv::ui {

class CMySafeEdit;

class CSoftKBDlg : public QDialog {
    Q_OBJECT
public:
    // parent: the PIN dialog it stands beside; yOffset: its top below the
    // parent's top (x is the parent's right edge - 30). source: the random
    // source of the layout (default: the system's).
    CSoftKBDlg(QWidget* parent, const QString& title, int yOffset,
               SoftKeyboardLayout::RandomSource source = nullptr);

    void SetTarget(CMySafeEdit* target) { target_ = target; }
    CMySafeEdit* Target() const { return target_; }
    // Moves the window beside its parent: at its right edge - 30 and top +
    // yOffset; where the screen has no room for that, at its left edge + 30
    // (mirrored); always wholly inside the screen's work area.
    void PlaceBeside();
    // Shows a hidden keyboard beside its parent, hides a shown one.
    void Toggle();

    const SoftKeyboardLayout& Layout() const { return layout_; }
    // Key position i (0..35), Shift and Backspace (tests and screenshots).
    QPushButton* KeyButton(int i) const { return keys_.at(std::size_t(i)); }
    QPushButton* ShiftButton() const { return shift_; }
    QPushButton* BackspaceButton() const { return back_; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void Relabel();
    void Send(char c);

    SoftKeyboardLayout layout_;
    std::array<QPushButton*, SoftKeyboardLayout::kKeys> keys_{};
    QPushButton* shift_ = nullptr;
    QPushButton* back_ = nullptr;
    CMySafeEdit* target_ = nullptr;
    int yOffset_;
};

// The picture of the soft-keyboard button: a small keyboard, 21 x 16.
QPixmap SoftKeyboardPicture();

}  // namespace kv::ui
