// The dialogs that ask for secrets and new values: the PIN or key prompt,
// the PIN change (run on the dark full-screen cover), the label dialog and
// the read-only certificate view. PINs and keys live only in the secure
// edits' buffers and in short-lived copies that are wiped after use.
#pragma once

#include <QElapsedTimer>
#include <memory>
#include <string>
#include <vector>

#include "common/ui/secure_edit.h"
#include "tool/ui/dialogs.h"

class QLabel;
class QPushButton;
class QLineEdit;
class QTimer;

namespace kv::ui {
class CMySafeEdit;
class CSoftKBDlg;
class PinwardHook;
}  // namespace kv::ui

namespace kv::tool {
class CApplicationObj;
class CDevObject;
}  // namespace kv::tool

namespace kv::tool::ui {

class CMainDlg;

// End code of a dialog that did what it was asked (the main window then
// reads its flag).
inline constexpr int kEndDone = 8;
inline constexpr int kEndCancel = 0;  // QDialog::Rejected

// The PIN prompt (an application) or the key prompt (a token).
class CInputPINDlg : public ToolDialog {
public:
    CInputPINDlg(CMainDlg& main, CApplicationObj* app);
    CInputPINDlg(CMainDlg& main, CDevObject* dev);
    ~CInputPINDlg() override;
    void ChangeMutileLang() override;
    void RemoveDlg(const std::string& devName) override;

    void OnOK();
    void OnSoftKeyboard();
    kv::ui::CMySafeEdit* Edit() const { return edit_; }
    kv::ui::CSoftKBDlg* Keyboard() const { return keyboard_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    QPushButton* KeyboardButton() const { return kbButton_; }
    void reject() override;

private:
    void Build();
    void OnChanged();
    void EndWith(int code);

    CMainDlg& main_;
    CApplicationObj* app_ = nullptr;
    CDevObject* dev_ = nullptr;
    kv::ui::SecureEdit buffer_{16};
    QLabel* tip_ = nullptr;
    QLabel* caption_ = nullptr;
    kv::ui::CMySafeEdit* edit_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* kbButton_ = nullptr;
    kv::ui::CSoftKBDlg* keyboard_ = nullptr;
};

// The PIN change.
class CModifyPINDlg : public ToolDialog {
public:
    CModifyPINDlg(CMainDlg& main, CApplicationObj* app, QWidget* parent);
    ~CModifyPINDlg() override;
    void ChangeMutileLang() override;

    void OnOK();
    void OnSoftKeyboard();
    kv::ui::CMySafeEdit* Edit(int i) const { return edits_[i]; }
    kv::ui::CSoftKBDlg* Keyboard() const { return keyboard_; }
    QPushButton* OkButton() const { return ok_; }
    QPushButton* CancelButton() const { return cancel_; }
    void reject() override;

private:
    void OnChanged();
    void Refused(int stringId);
    void EndWith(int code);

    CMainDlg& main_;
    CApplicationObj* app_;
    kv::ui::SecureEdit buffers_[3] = {kv::ui::SecureEdit(16), kv::ui::SecureEdit(16),
                                      kv::ui::SecureEdit(16)};
    kv::ui::CMySafeEdit* edits_[3] = {};
    QLabel* tip_ = nullptr;
    QLabel* captions_[3] = {};
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* kbButton_ = nullptr;
    kv::ui::CSoftKBDlg* keyboard_ = nullptr;
};

// The dark cover of the primary screen that runs the PIN change, with the
// outside keyboard-protection library installed while it is shown.
class CClockFullScreen : public ToolDialog {
public:
    CClockFullScreen(CMainDlg& main, CApplicationObj* app, const std::string& hookFolder);
    ~CClockFullScreen() override;
    void ChangeMutileLang() override;
    void RemoveDlg(const std::string& devName) override;

    // The PIN change while it runs.
    CModifyPINDlg* Change() const { return change_; }
    // Milliseconds the cover was shown before the PIN change opened (-1: not yet).
    qint64 ShownBeforeChange() const { return shownBefore_; }

    void reject() override;
    void accept() override;

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;

private:
    void RunChange();

    CMainDlg& main_;
    CApplicationObj* app_;
    std::unique_ptr<kv::ui::PinwardHook> hook_;
    QTimer* timer_ = nullptr;
    QElapsedTimer shown_;
    qint64 shownBefore_ = -1;
    CModifyPINDlg* change_ = nullptr;
    bool ended_ = false;
};

// The label dialog. The edit takes at most 30 characters and at most the
// bytes the token's label holds (MaxBytes, UTF-8); a line below it says the
// limit and the bytes used.
class CModifyDevLabel : public ToolDialog {
public:
    CModifyDevLabel(CMainDlg& main, CDevObject* dev);
    void ChangeMutileLang() override;
    void OnOK();
    QLineEdit* Edit() const { return edit_; }
    QLabel* Hint() const { return hint_; }
    QPushButton* OkButton() const { return ok_; }
    // The text of the last successful OK (UTF-8).
    const std::string& Entered() const { return entered_; }
    static int MaxBytes();

private:
    void ShowHint();
    void Fit();
    CMainDlg& main_;
    CDevObject* dev_;
    QLineEdit* edit_;
    QLabel* hint_;
    QPushButton* ok_;
    QPushButton* cancel_;
    std::string entered_;
};

// The certificate view: subject, issuer, serial number, validity, key
// algorithm and size, SHA-1 thumbprint; read-only, no store action.
class CertViewDlg : public ToolDialog {
public:
    CertViewDlg(QWidget* parent, const std::vector<std::uint8_t>& der);
    void ChangeMutileLang() override;
    void RemoveDlg(const std::string&) override {}
    QString Text() const;
    // The lines shown (label, value), also when the bytes do not parse.
    static std::vector<std::pair<std::string, std::string>> Describe(
        const std::vector<std::uint8_t>& der);

private:
    std::vector<std::uint8_t> der_;
    QLabel* text_;
    QPushButton* ok_;
};

}  // namespace kv::tool::ui
