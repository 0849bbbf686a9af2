/*
 * Holds the token dialogs: a prompt that verifies an application's PIN or authenticates a device
 * with its key, a three-field PIN change, a full-screen cover that runs that change over a dimmed
 * screen with a keyboard hook, a label editor bounded in UTF-8 bytes, and a certificate viewer.
 * Secrets are typed into secure edits and read only through short-lived Secret copies that are
 * wiped when they go. Every end path of a secret dialog hides the soft keyboard and clears its
 * buffers before done(). A success is reported through CMainDlg::SetResultFlag just before the
 * dialog ends with kEndDone. After any modal message, the code checks result() and isVisible()
 * before touching widgets again, because a removal can end the dialog while the message is open.
 */
#include "tool/ui/pin_dialogs.h"

#include <QApplication>
#include <QKeyEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QValidator>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/pk/x509.h"
#include "common/ui/pinward_hook.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "common/ui/qt/soft_keyboard_widget.h"
#include "platform/memory.h"
#include "tool/core/application_obj.h"
#include "tool/core/client_log.h"
#include "tool/core/pin_rules.h"
#include "tool/ui/main_dlg.h"
#include "tool/ui/strings.h"
#include "platform/text.h"

namespace kv::tool::ui {
namespace {

// Texts are loaded by id on every call, so running ChangeMutileLang again picks up the language in
// effect at that moment.
QString T(int id) { return QString::fromStdString(LoadText(id)); }
// A button's text with its mnemonic.
QString B(int id) { return QString::fromStdString(ButtonText(id)); }

// Each dialog sets this font before laying out with DialogRect, so its dialog units scale with the
// 9-point size.
QFont Font(int points) {
    QFont f = QApplication::font();
    f.setPointSize(points);
    return f;
}

// A copy of a secure edit's text, wiped when it goes.
struct Secret {
    // One byte more than the edit can hold, zero-filled: Read is given sizeof text - 1, so the
    // copy always ends with a zero byte.
    char text[kv::ui::SecureEdit::kMaxCapacity + 1] = {};
    std::size_t len = 0;
    // len is what Read reports, so a PIN is passed on by length and never measured by its
    // terminator.
    explicit Secret(const kv::ui::SecureEdit& e) { len = e.Read(text, sizeof text - 1); }
    ~Secret() { kv::plat::SecureWipe(text, sizeof text); }
    // Copies are forbidden, so the wiped array is the only copy this struct ever makes.
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
};

// The soft-keyboard button shows a picture only: a screen reader (and the
// tooltip) says what it opens, by the keyboard's title.
void NameKeyboardButton(QPushButton* b) {
    b->setAccessibleName(T(243));
    b->setToolTip(T(243));
}

// With auto-default off, a button that gets the focus does not become the dialog's default button.
QPushButton* MakeButton(QWidget* parent, const char* name, const QRect& r) {
    auto* b = new QPushButton(parent);
    b->setObjectName(name);
    b->setAutoDefault(false);
    b->setGeometry(r);
    return b;
}

// Tells the user why a PIN was refused (wrong, with the tries left; locked;
// another failure): true when the user chose to end the dialog.
bool ShowPinFailure(CMainDlg& main, std::uint32_t rc, std::uint32_t retries) {
    // A wrong PIN always returns false, so the dialog stays open for another try; the message gets
    // the retry count as its argument.
    if (rc == SAR_PIN_INCORRECT) {
        main.ShowMessage(nullptr, 226, retries, 0);
        return false;
    }
    // A locked PIN shows a balloon and a message; the dialog ends only when the message returns 1.
    if (rc == SAR_PIN_LOCKED) {
        main.ShowBalloonNow(239, 0);
        return main.ShowMessage(nullptr, 239, 0, 0) == 1;
    }
    // Any other failure passes the return code itself as the message argument.
    return main.ShowMessage(nullptr, 245, static_cast<std::intptr_t>(rc), 0) == 1;
}

}  // namespace

// ---- PIN and key prompt ----

CInputPINDlg::CInputPINDlg(CMainDlg& main, CApplicationObj* app)
    : ToolDialog(&main), main_(main), app_(app) {
    // The device name is kept for RemoveDlg. The key-prompt constructor below records none.
    devName_ = app->Device()->Name();
    Build();
}

CInputPINDlg::CInputPINDlg(CMainDlg& main, CDevObject* dev)
    : ToolDialog(&main), main_(main), dev_(dev) {
    // A removal ends the key prompt through the removal thread.
    Build();
}

// The buffer is cleared here as well, for a dialog destroyed without passing through EndWith.
CInputPINDlg::~CInputPINDlg() { buffer_.Clear(); }

// Shared by both constructors: dev_ being set selects the key prompt's object name and texts. OK
// stays disabled until OnChanged sees enough characters. The soft keyboard feeds the single secure
// edit.
void CInputPINDlg::Build() {
    setObjectName(dev_ != nullptr ? "keyPrompt241" : "pinPrompt241");
    setFont(Font(9));
    const QFont f = font();
    setFixedSize(DialogRect(f, 0, 0, 200, 92).size());
    tip_ = new QLabel(this);
    tip_->setObjectName("text1009");
    tip_->setWordWrap(true);
    tip_->setGeometry(DialogRect(f, 8, 6, 184, 22));
    caption_ = new QLabel(this);
    caption_->setObjectName("text1015");
    caption_->setGeometry(DialogRect(f, 8, 36, 46, 12));
    edit_ = new kv::ui::CMySafeEdit(buffer_, kv::ui::KeyPolicy::SwallowCtrlAndArrows, this);
    edit_->setObjectName("edit1010");
    caption_->setBuddy(edit_);  // a screen reader names the edit by its caption
    edit_->setGeometry(DialogRect(f, 56, 34, 110, 14));
    kbButton_ = MakeButton(this, "button1014", DialogRect(f, 170, 34, 20, 14));
    kbButton_->setIcon(QIcon(kv::ui::SoftKeyboardPicture()));
    kbButton_->setIconSize(QSize(21, 16));
    ok_ = MakeButton(this, "ok", DialogRect(f, 46, 66, 50, 16));
    cancel_ = MakeButton(this, "cancel", DialogRect(f, 110, 66, 50, 16));
    ok_->setEnabled(false);
    // 252/255 makes the dialog very slightly translucent.
    setWindowOpacity(252.0 / 255.0);
    keyboard_ = new kv::ui::CSoftKBDlg(this, T(243), 100);
    keyboard_->SetTarget(edit_);
    QObject::connect(edit_, &kv::ui::CMySafeEdit::Changed, this, [this] { OnChanged(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(kbButton_, &QPushButton::clicked, this, [this] { OnSoftKeyboard(); });
    ChangeMutileLang();
    FilterDialogKeys(this);
    edit_->setFocus();
}

void CInputPINDlg::ChangeMutileLang() {
    setWindowTitle(T(202));
    tip_->setText(T(dev_ != nullptr ? 273 : 260));
    caption_->setText(T(dev_ != nullptr ? 272 : 259));
    ok_->setText(B(222));
    cancel_->setText(B(227));
    keyboard_->setWindowTitle(T(243));
    NameKeyboardButton(kbButton_);
}

void CInputPINDlg::OnChanged() {
    // The count comes from the secure buffer, not from the shown text. The key prompt needs
    // kDevKeyLength characters, the PIN prompt kPinMinLength.
    ok_->setEnabled(buffer_.Size() >= (dev_ != nullptr ? kDevKeyLength : kPinMinLength));
}

// Toggles the keyboard. After hiding it, the dialog is activated and the edit focused, so typing
// goes on in the edit.
void CInputPINDlg::OnSoftKeyboard() {
    if (keyboard_->isVisible()) {
        keyboard_->hide();
        activateWindow();
        edit_->setFocus();
    } else {
        keyboard_->PlaceBeside();
        keyboard_->show();
    }
}

// Every end goes through here (reject included, so Esc and closing too). The buffer is emptied
// before done() returns control to the caller.
void CInputPINDlg::EndWith(int code) {
    keyboard_->hide();
    buffer_.Clear();
    done(code);
}

void CInputPINDlg::reject() { EndWith(kEndCancel); }

// Only the PIN prompt hands a removal on to ToolDialog.
void CInputPINDlg::RemoveDlg(const std::string& devName) {
    if (app_ != nullptr) ToolDialog::RemoveDlg(devName);
}

// s is wiped on every return below, whichever path is taken.
void CInputPINDlg::OnOK() {
    // Only the secure edit's buffer is read: nothing falls back to the
    // edit's shown text, whose placeholders would cost a retry.
    Secret s(buffer_);
    if (dev_ != nullptr) {
        // A key shorter than kDevKeyLength is ignored without a message.
        if (s.len < kDevKeyLength) return;
        if (dev_->AuthenticateDevice(s.text, s.len) != 0) {
            main_.ShowMessage(nullptr, 271, 0, 0);
            return;  // the prompt stays with its text
        }
        main_.SetResultFlag(CMainDlg::kFlagAuthenticated);
        EndWith(kEndDone);
        return;
    }
    // VerifyAppPIN fills retries; ShowPinFailure puts it in the wrong-PIN message.
    std::uint32_t retries = 0;
    const std::uint32_t rc = app_->VerifyAppPIN(s.text, s.len, &retries);
    if (rc == SAR_OK) {
        main_.SetResultFlag(CMainDlg::kFlagPinVerified);
        EndWith(kEndDone);
        return;
    }
    if (ShowPinFailure(main_, rc, retries)) {
        EndWith(kEndCancel);
        return;
    }
    if (result() != 0 || !isVisible()) return;  // ended meanwhile (removal)
    // Only after a wrong PIN that the user did not end on: the edit is emptied and focused for the
    // next try.
    edit_->ClearText();
    edit_->setFocus();
}

// ---- PIN change ----

CModifyPINDlg::CModifyPINDlg(CMainDlg& main, CApplicationObj* app, QWidget* parent)
    : ToolDialog(parent), main_(main), app_(app) {
    // Unlike the prompt, the parent is passed in, so the cover can own this dialog while it runs.
    setObjectName("pinChange207");
    devName_ = app->Device()->Name();
    setFont(Font(9));
    const QFont f = font();
    setFixedSize(DialogRect(f, 0, 0, 210, 120).size());
    tip_ = new QLabel(this);
    tip_->setObjectName("text1009");
    tip_->setWordWrap(true);
    tip_->setGeometry(DialogRect(f, 8, 6, 194, 20));
    // Row i puts its caption at y = 32 + 18i and its edit at 30 + 18i dialog units, so the third
    // row is at 68/66. Edit and caption ids go 1010–1012 and 1015–1017.
    const int ids[3] = {1010, 1011, 1012};
    const int capIds[3] = {1015, 1016, 1017};
    for (int i = 0; i < 3; ++i) {
        captions_[i] = new QLabel(this);
        captions_[i]->setObjectName(QStringLiteral("text%1").arg(capIds[i]));
        captions_[i]->setGeometry(DialogRect(f, 8, 32 + 18 * i, 56, 12));
        edits_[i] =
            new kv::ui::CMySafeEdit(buffers_[i], kv::ui::KeyPolicy::SwallowCtrlAndArrows, this);
        edits_[i]->setObjectName(QStringLiteral("edit%1").arg(ids[i]));
        captions_[i]->setBuddy(edits_[i]);
        edits_[i]->setGeometry(DialogRect(f, 66, 30 + 18 * i, 110, 14));
        QObject::connect(edits_[i], &kv::ui::CMySafeEdit::Changed, this, [this] { OnChanged(); });
    }
    kbButton_ = MakeButton(this, "button1014", DialogRect(f, 180, 30, 20, 14));
    kbButton_->setIcon(QIcon(kv::ui::SoftKeyboardPicture()));
    kbButton_->setIconSize(QSize(21, 16));
    ok_ = MakeButton(this, "ok", DialogRect(f, 50, 96, 50, 16));
    cancel_ = MakeButton(this, "cancel", DialogRect(f, 112, 96, 50, 16));
    ok_->setEnabled(false);
    setWindowOpacity(252.0 / 255.0);
    keyboard_ = new kv::ui::CSoftKBDlg(this, T(243), 100);
    keyboard_->SetTarget(edits_[0]);
    // The keyboard feeds the secure edit of this dialog that last got the focus.
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        for (kv::ui::CMySafeEdit* e : edits_)
            if (now == e) keyboard_->SetTarget(e);
    });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    connect(kbButton_, &QPushButton::clicked, this, [this] { OnSoftKeyboard(); });
    ChangeMutileLang();
    FilterDialogKeys(this);
    edits_[0]->setFocus();
}

CModifyPINDlg::~CModifyPINDlg() {
    for (auto& b : buffers_) b.Clear();
}

void CModifyPINDlg::ChangeMutileLang() {
    setWindowTitle(T(202));
    tip_->setText(T(234));
    for (int i = 0; i < 3; ++i) captions_[i]->setText(T(235 + i));
    ok_->setText(B(222));
    cancel_->setText(B(227));
    keyboard_->setWindowTitle(T(243));
    NameKeyboardButton(kbButton_);
}

// Only lengths are compared here. Old, new and confirm of 6, 6 and 5 characters keep OK disabled
// because new and confirm differ in length; equal contents are checked by RefuseNewPin in OnOK.
void CModifyPINDlg::OnChanged() {
    for (kv::ui::CMySafeEdit* e : edits_)
        if (e->hasFocus()) keyboard_->SetTarget(e);
    ok_->setEnabled(buffers_[0].Size() >= kPinMinLength && buffers_[1].Size() >= kPinMinLength &&
                    buffers_[2].Size() >= kPinMinLength &&
                    buffers_[1].Size() == buffers_[2].Size());
}

// The keyboard is retargeted before it is shown, so it feeds whichever edit had the focus. Unlike
// the prompt, hiding it does not refocus an edit.
void CModifyPINDlg::OnSoftKeyboard() {
    for (kv::ui::CMySafeEdit* e : edits_)
        if (e->hasFocus()) keyboard_->SetTarget(e);
    if (keyboard_->isVisible()) {
        keyboard_->hide();
        activateWindow();
    } else {
        keyboard_->PlaceBeside();
        keyboard_->show();
    }
}

void CModifyPINDlg::EndWith(int code) {
    keyboard_->hide();
    for (auto& b : buffers_) b.Clear();
    done(code);
}

void CModifyPINDlg::reject() { EndWith(kEndCancel); }

// The old PIN is kept; new and confirm are emptied and the keyboard follows the focus to the
// new-PIN edit.
void CModifyPINDlg::Refused(int stringId) {
    main_.ShowMessage(nullptr, stringId, 0, 0);
    if (result() != 0 || !isVisible()) return;
    edits_[1]->ClearText();
    edits_[2]->ClearText();
    edits_[1]->setFocus();
    keyboard_->SetTarget(edits_[1]);
}

// Order: local rules first (RefuseNewPin returns a message id or 0), then the weak-PIN question,
// and only then the token. A refused or unconfirmed new PIN never reaches ModifyAppPIN.
void CModifyPINDlg::OnOK() {
    Secret oldPin(buffers_[0]), newPin(buffers_[1]), confirm(buffers_[2]);
    const int refusal =
        RefuseNewPin(oldPin.text, oldPin.len, newPin.text, newPin.len, confirm.text, confirm.len);
    if (refusal != 0) {
        Refused(refusal);
        return;
    }
    // A PIN that is not weak is never asked about. For a weak one, the change goes on only when
    // the style-4 message returns 1; any other answer sends the user back to the new-PIN entry.
    if (IsWeakPin(newPin.text, newPin.len) && main_.ShowMessage(nullptr, 244, 0, 4) != 1) {
        if (result() != 0 || !isVisible()) return;
        edits_[1]->ClearText();
        edits_[2]->ClearText();
        edits_[1]->setFocus();
        return;
    }
    std::uint32_t retries = 0;
    const std::uint32_t rc =
        app_->ModifyAppPIN(oldPin.text, oldPin.len, newPin.text, newPin.len, &retries);
    if (rc == SAR_OK) {
        main_.SetResultFlag(CMainDlg::kFlagPinChanged);
        EndWith(kEndDone);
        return;
    }
    if (ShowPinFailure(main_, rc, retries)) {
        EndWith(kEndCancel);
        return;
    }
    if (result() != 0 || !isVisible()) return;
    // After a token failure all three fields are emptied and entry starts again at the old PIN.
    for (kv::ui::CMySafeEdit* e : edits_) e->ClearText();
    edits_[0]->setFocus();
    keyboard_->SetTarget(edits_[0]);
}

// ---- the cover ----

CClockFullScreen::CClockFullScreen(CMainDlg& main, CApplicationObj* app,
                                   const std::string& hookFolder)
    : ToolDialog(&main), main_(main), app_(app) {
    // Frameless and on top, black at about half opacity, covering the primary screen's geometry.
    // The hook is loaded from the given folder but installed only when the cover is first shown.
    setObjectName("cover217");
    placeOnOwner_ = false;  // it covers the whole primary screen
    devName_ = app->Device()->Name();
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
    setWindowOpacity(127.0 / 255.0);
    setWindowTitle(T(202));  // no title bar: the name a screen reader gives it
    if (QScreen* s = QGuiApplication::primaryScreen()) setGeometry(s->geometry());
    hook_ = std::make_unique<kv::ui::PinwardHook>(hookFolder);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    // A single-shot precise timer. RunChange re-arms it for whatever is left of the 50 ms.
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, [this] { RunChange(); });
}

// The end paths uninstall the hook already; the destructor uninstalls it as well when the hook
// object exists.
CClockFullScreen::~CClockFullScreen() {
    if (hook_) hook_->Uninstall();
}

void CClockFullScreen::ChangeMutileLang() {
    setWindowTitle(T(202));
    if (change_ != nullptr) change_->ChangeMutileLang();
}

// The nested change dialog is told first, then the cover itself.
void CClockFullScreen::RemoveDlg(const std::string& devName) {
    if (change_ != nullptr) change_->RemoveDlg(devName);
    ToolDialog::RemoveDlg(devName);
}

// shown_ is valid after the first show, so raising, focusing, installing the hook and arming the
// timer happen only once. The hook gets the native window id and only when its library loaded.
void CClockFullScreen::showEvent(QShowEvent* e) {
    ToolDialog::showEvent(e);
    if (shown_.isValid()) return;
    shown_.start();
    raise();
    activateWindow();
    setFocus();
    if (hook_->Loaded()) hook_->Install(static_cast<std::uintptr_t>(winId()));
    timer_->start(50);
}

// Esc cancels and Return or Enter accepts; every other key takes the dialog's usual handling.
void CClockFullScreen::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        reject();
        return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        accept();
        return;
    }
    ToolDialog::keyPressEvent(e);
}

// ended_ makes reject, accept and RunChange's own end happen once. Rejecting the nested change
// dialog makes its RunToolDialog return inside RunChange, which then sees ended_ and returns
// without a second done().
void CClockFullScreen::reject() {
    if (ended_) return;
    ended_ = true;
    timer_->stop();
    if (change_ != nullptr) change_->reject();
    hook_->Uninstall();
    done(kEndCancel);
}

void CClockFullScreen::accept() {
    if (ended_) return;
    ended_ = true;
    timer_->stop();
    hook_->Uninstall();
    done(QDialog::Accepted);
}

// Example: if the timer fires 30 ms after the first show, it is re-armed for 20 ms, and only then
// does the change dialog open.
void CClockFullScreen::RunChange() {
    if (ended_) return;
    // The cover stays alone on the screen for at least 50 ms.
    if (const qint64 e = shown_.elapsed(); e < 50) {
        timer_->start(static_cast<int>(50 - e));
        return;
    }
    // shownBefore_ keeps how long the cover was alone on screen before the change dialog appeared.
    shownBefore_ = shown_.elapsed();
    // change_ is set only while the change runs modally, so language changes, removals and reject
    // reach it. The dialog is deleted by RunToolDialog, hence the reset to null.
    change_ = new CModifyPINDlg(main_, app_, this);
    main_.RunToolDialog(change_);
    change_ = nullptr;
    if (ended_) return;
    // When the cover was not ended meanwhile, it ends with kEndDone whatever the change dialog
    // returned.
    ended_ = true;
    hook_->Uninstall();
    done(kEndDone);
}

// ---- label ----

namespace {

// The token stores the label's UTF-8 bytes in its 32-byte label field.
constexpr int kLabelMaxBytes = static_cast<int>(sizeof(DEVINFO::Label));

// Refuses every change that would make the text longer than the token takes.
class Utf8ByteLimit : public QValidator {
public:
    Utf8ByteLimit(int maxBytes, QObject* parent) : QValidator(parent), max_(maxBytes) {}
    // The size is counted in UTF-8 bytes, not characters. A three-byte character is refused once
    // it would push 30 bytes to 33, over 32.
    State validate(QString& input, int&) const override {
        return input.toUtf8().size() <= max_ ? Acceptable : Invalid;
    }

private:
    int max_;
};

// The limit said in the dialog, with the bytes the text takes now.
QString LabelHint(int used) {
    // FormatTwo gets the maximum and the bytes used: with 12 bytes typed the hint shows 32 and 12.
    return QString::fromStdString(FormatTwo(LoadText(293), kLabelMaxBytes, used));
}

}  // namespace

// The edit's font uses the families listed by TreeFontFamilies, read up to its null entry, at 10
// points. setMaxLength caps QString length at 30, while the validator caps bytes. The current
// label starts selected, so typing replaces it. The buttons start with empty rectangles; Fit
// places them.
CModifyDevLabel::CModifyDevLabel(CMainDlg& main, CDevObject* dev)
    : ToolDialog(&main), main_(main), dev_(dev) {
    setObjectName("label211");
    devName_ = dev->Name();
    setFont(Font(9));
    const QFont f = font();
    edit_ = new QLineEdit(this);
    edit_->setObjectName("edit1019");
    QFont ef;
    QStringList families;
    for (const char* const* fam = TreeFontFamilies(); *fam != nullptr; ++fam)
        families << QString::fromUtf8(*fam);
    ef.setFamilies(families);
    ef.setPointSize(10);
    edit_->setFont(ef);
    edit_->setMaxLength(30);
    edit_->setGeometry(DialogRect(f, 10, 10, 160, 16));
    edit_->setText(QString::fromStdString(dev->LabelText()));
    edit_->setValidator(new Utf8ByteLimit(kLabelMaxBytes, edit_));
    edit_->selectAll();
    hint_ = new QLabel(this);
    hint_->setObjectName("labelLimit");
    hint_->setWordWrap(true);
    hint_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    ok_ = MakeButton(this, "ok", QRect());
    cancel_ = MakeButton(this, "cancel", QRect());
    connect(edit_, &QLineEdit::textChanged, this, [this] { ShowHint(); });
    connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    ChangeMutileLang();
    edit_->setFocus();
}

// The byte limit the validator and the hint use.
int CModifyDevLabel::MaxBytes() { return kLabelMaxBytes; }

void CModifyDevLabel::ShowHint() {
    hint_->setText(LabelHint(static_cast<int>(edit_->text().toUtf8().size())));
}

// The hint under the edit takes as many lines as its longest form needs in
// the current language (every byte used); the buttons and the dialog's
// bottom move down by what it takes beyond one line.
void CModifyDevLabel::Fit() {
    const QFont f = font();
    const QRect line = DialogRect(f, 10, 29, 160, 12);
    const QString longest = LabelHint(kLabelMaxBytes);
    const QRect need = QFontMetrics(hint_->font())
                           .boundingRect(QRect(0, 0, line.width(), 100000),
                                         Qt::TextWordWrap | Qt::AlignLeft, longest);
    const int height = std::max(line.height(), need.height() + 2);
    hint_->setGeometry(line.x(), line.y(), line.width(), height);
    const int more = height - line.height();
    ok_->setGeometry(DialogRect(f, 36, 48, 50, 16).translated(0, more));
    cancel_->setGeometry(DialogRect(f, 94, 48, 50, 16).translated(0, more));
    setFixedSize(DialogRect(f, 0, 0, 180, 72).size() + QSize(0, more));
}

void CModifyDevLabel::ChangeMutileLang() {
    setWindowTitle(T(229));
    edit_->setAccessibleName(T(229));  // the edit has no caption: the title says it
    ok_->setText(B(222));
    cancel_->setText(B(227));
    // Fit runs before ShowHint because the hint's height depends on the new language's longest
    // form.
    Fit();
    ShowHint();
}

void CModifyDevLabel::OnOK() {
    // At most 128 characters are taken before conversion to UTF-8.
    const std::string text = edit_->text().left(128).toStdString();
    // An empty label shows a message and the dialog stays open.
    if (text.empty()) {
        main_.ShowMessage(nullptr, 232, 0, 0);
        return;
    }
    // Longer than the token takes (only a text put in without typing gets
    // here): refused before the token is asked.
    const std::uint32_t rc = text.size() > static_cast<std::size_t>(kLabelMaxBytes)
                                 ? SAR_NAMELENERR
                                 : dev_->SetDevLabelFromSKF(text.data(), text.size());
    if (rc != 0) {
        LogWrite(1, "%s 设置标签失败[%#x]", "CModifyDevLabel::OnOK", rc);
        // The failure takes the place of an earlier success balloon.
        main_.ShowBalloonNow(231, 0);
        main_.ShowMessage(nullptr, 231, 0, 0);
        return;
    }
    // The accepted text is kept in entered_ only after the token took it.
    entered_ = text;
    accept();
}

// ---- certificate view ----

namespace {

struct ViewLabel {
    const char* zh;
    const char* tw;
    const char* en;
};
const ViewLabel kViewLabels[] = {
    {"使用者", "使用者", "Subject"},
    {"颁发者", "簽發者", "Issuer"},
    {"序列号", "序號", "Serial number"},
    {"有效期从", "有效期從", "Valid from"},
    {"到", "到", "Valid to"},
    {"公钥", "公開金鑰", "Public key"},
    {"指纹 (SHA-1)", "指紋 (SHA-1)", "Thumbprint (SHA-1)"},
    {"证书无法解析", "證書無法解析", "The certificate cannot be read"},
};

// i follows the order of kViewLabels, 0 Subject to 7 the unreadable notice. Id 2052 picks the
// first column, 1028 the second, and any other id the English one.
std::string Label(int i) {
    const std::uint32_t lang = EffectiveLanguageId();
    return lang == 2052 ? kViewLabels[i].zh : lang == 1028 ? kViewLabels[i].tw : kViewLabels[i].en;
}

// Fields are zero-padded to two digits after the year and always marked UTC.
std::string Gmt(std::int64_t t) {
    const X509CivilTime c = X509_CivilTime(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d-%02d-%02d %02d:%02d:%02d UTC", c.year, c.month, c.day,
                  c.hour, c.minute, c.second);
    return buf;
}

// Each byte becomes two uppercase hex digits, with sep between bytes only: {0x0A, 0xFF} with " "
// gives "0A FF".
std::string Hex(const std::uint8_t* p, std::size_t n, const char* sep) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += sep;
        kv::plat::AppendHexByte(out, p[i], kv::plat::HexCase::Upper);
    }
    return out;
}

}  // namespace

// When any of the three parses fails, the result is the single unreadable-notice pair with an
// empty value. Otherwise it has seven pairs in label order. An empty common name falls back to the
// full subject or issuer name.
std::vector<std::pair<std::string, std::string>> CertViewDlg::Describe(
    const std::vector<std::uint8_t>& der) {
    std::vector<std::pair<std::string, std::string>> out;
    X509Info info;
    std::string subject, issuer;
    std::uint8_t sha[20];
    if (!X509_Parse(der.data(), der.size(), &info) ||
        !X509_CommonNames(der.data(), der.size(), &subject, &issuer) ||
        !X509_Sha1Thumbprint(der.data(), der.size(), sha)) {
        out.emplace_back(Label(7), "");
        return out;
    }
    out.emplace_back(Label(0), subject.empty() ? info.subjectName : subject);
    out.emplace_back(Label(1), issuer.empty() ? info.issuerName : issuer);
    out.emplace_back(Label(2), Hex(info.serial.data(), info.serial.size(), " "));
    out.emplace_back(Label(3), Gmt(info.notBefore));
    out.emplace_back(Label(4), Gmt(info.notAfter));
    std::string key;
    // The RSA size is the modulus bytes times 8: a 256-byte modulus shows as 2048 Bits. An SM2
    // point always shows 256 Bits; any other key shows its algorithm OID.
    if (info.IsRsa())
        key = "RSA (" + std::to_string(info.rsaModulus.size() * 8) + " Bits)";
    else if (X509_IsSm2Point(info))
        key = "SM2 (256 Bits)";
    else
        key = info.keyAlgOid;
    out.emplace_back(Label(5), key);
    out.emplace_back(Label(6), Hex(sha, sizeof sha, " "));
    return out;
}

// Laid out in fixed pixels rather than dialog units. The text is plain and can be selected with
// the mouse.
CertViewDlg::CertViewDlg(QWidget* parent, const std::vector<std::uint8_t>& der)
    : ToolDialog(parent), der_(der) {
    setObjectName("certView");
    setFont(Font(9));
    text_ = new QLabel(this);
    text_->setObjectName("text");
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_->setTextFormat(Qt::PlainText);
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text_->setGeometry(12, 12, 440, 200);
    ok_ = MakeButton(this, "ok", QRect(190, 222, 84, 26));
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    setFixedSize(464, 260);
    ChangeMutileLang();
}

// The whole text is rebuilt from Describe, so the labels follow the current language. A pair with
// an empty value, as in the unreadable case, shows its label alone.
void CertViewDlg::ChangeMutileLang() {
    setWindowTitle(T(205));
    std::string t;
    for (const auto& [label, value] : Describe(der_))
        t += label + (value.empty() ? "" : ":  " + value) + "\n";
    text_->setText(QString::fromStdString(t));
    ok_->setText(B(222));
}

QString CertViewDlg::Text() const { return text_->text(); }

}  // namespace kv::tool::ui
