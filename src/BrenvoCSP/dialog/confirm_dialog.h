// The signing-confirmation window (`CConfirmDlg`): caption, a group box with
// the instruction and the seconds left (later the cancelled or time-out
// text), and the text being signed, read-only and scrollable. Always on
// top, centred, without a close box; Esc sends the one cancel and leaves the
// window open until the device library closes it.
#pragma once

#include <QDialog>

#include "BrenvoCSP/dialog/confirm_state.h"

class QGroupBox;
class QLabel;
class QPlainTextEdit;

namespace kv::cspdlg {

class CConfirmDlg : public QDialog {
    Q_OBJECT
public:
    CConfirmDlg(QWidget* parent, ConfirmState& state);

    // Event bytes from the device library; the window follows them and is
    // accepted (closed) at "close" or when they end.
    void Feed(const char* data, std::size_t n);
    void EndOfEvents();

    const ConfirmState& State() const { return state_; }
    QGroupBox* Group() const { return group_; }
    QLabel* Instruction() const { return instruction_; }
    QPlainTextEdit* DisplayText() const { return display_; }

    // Esc (and a close request of the window manager): the one cancel.
    void reject() override;
    // Centred on the screen before it is mapped.
    void setVisible(bool visible) override;

signals:
    // The status line shows a new text.
    void statusShown(const QString& text);

protected:
    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void Follow();
    void FitStatusRoom();

    ConfirmState& state_;
    QGroupBox* group_ = nullptr;
    QLabel* instruction_ = nullptr;
    QPlainTextEdit* display_ = nullptr;
};

// Runs a confirmation with Qt (a QApplication must exist): the window,
// the events read from eventFd (early: event bytes read already), until
// "close" or their end.
void ConfirmWithQt(ConfirmState& state, int eventFd, const std::string& early);

}  // namespace kv::cspdlg
