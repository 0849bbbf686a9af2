// The PIN entry of the dialog helper: the dark cover (`CClockFullScreen`)
// and on it, 800 ms later, the PIN dialog (`CPINInputDlg`) with its secure
// edit and soft keyboard.
#pragma once

#include <QDialog>
#include <array>

#include "BrenvoCSP/dialog/request.h"
#include "common/ui/pin_dialog_model.h"

class QLabel;
class QPushButton;

namespace kv::ui {
class CMySafeEdit;
class CSoftKBDlg;
class PinwardHook;
}  // namespace kv::ui

namespace kv::cspdlg {

class CPINInputDlg : public QDialog {
    Q_OBJECT
public:
    // The PIN is cut to min(32, request's pinMax) bytes.
    CPINInputDlg(QWidget* parent, const DialogRequest& request);
    ~CPINInputDlg() override;

    // The PIN for OK (0 while OK is disabled).
    std::size_t Pin(char* out, std::size_t size) const;

    kv::ui::CMySafeEdit* Edit() const { return edit_; }
    kv::ui::CSoftKBDlg* SoftKeyboard() const { return soft_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    QPushButton* SoftKeyboardButton() const { return softButton_; }
    // Placed on its cover (the middle of the screen) before it is mapped.
    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void Update();

    kv::ui::PinDialogModel model_;
    std::size_t resultMax_;
    kv::ui::CMySafeEdit* edit_ = nullptr;
    kv::ui::CSoftKBDlg* soft_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* softButton_ = nullptr;
};

class CClockFullScreen : public QDialog {
    Q_OBJECT
public:
    // hook: the keyboard-protection library (may be unloaded); it is asked
    // to install when the cover is shown and to uninstall when the PIN
    // dialog ends.
    CClockFullScreen(const DialogRequest& request, kv::ui::PinwardHook& hook);
    ~CClockFullScreen() override;

    // After exec() returned Accepted: the PIN.
    std::size_t Pin(char* out, std::size_t size) const;
    // The PIN dialog while it runs (tests).
    CPINInputDlg* PinDialog() const { return dialog_; }

    void done(int result) override;

protected:
    void showEvent(QShowEvent* e) override;
    void paintEvent(QPaintEvent* e) override;

private:
    void RunPinDialog();

    const DialogRequest& request_;
    kv::ui::PinwardHook& hook_;
    CPINInputDlg* dialog_ = nullptr;
    bool started_ = false;
    std::array<char, 32> pin_{};
    std::size_t pinLen_ = 0;
};

}  // namespace kv::cspdlg
