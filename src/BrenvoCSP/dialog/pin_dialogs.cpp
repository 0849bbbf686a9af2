/*
 * Shows the PIN entry as two windows. A black, half-transparent, frameless cover spans the primary
 * screen. The keyboard hook is installed when the cover is first shown, and a timer starts. When
 * the timer fires, a modal PIN dialog runs on the cover through exec. The cover copies the PIN out
 * of that dialog only on OK, then closes itself with done. done uninstalls the hook and wipes the
 * buffer unless the result is Accepted.
 */
#include "BrenvoCSP/dialog/pin_dialogs.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "common/agent_log.h"
#include "common/ui/pinward_hook.h"
#include "common/ui/qt/placement.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "common/ui/qt/soft_keyboard_widget.h"
#include "platform/memory.h"
#include "platform/waits.h"

namespace kv::cspdlg {
namespace {

// The wait goes through WaitMs before the single-shot timer is started.
constexpr std::uint32_t kPinDialogDelayMs = 800;  // cover first, then the PIN dialog
constexpr std::size_t kPinLimit = 16;
constexpr std::size_t kPinResultMax = 32;

// resultMax is the smaller of 32 and the request's pinMax, so a pinMax of 8 gives 8 and a pinMax
// of 64 gives 32.
kv::ui::PinDialogLimits Limits(const DialogRequest& r) {
    kv::ui::PinDialogLimits l;
    l.limit = kPinLimit;
    l.minChars = 6;
    l.resultMax = std::min(kPinResultMax, r.pinMax);
    l.keys = kv::ui::KeyPolicy::SwallowSystemKeys;
    return l;
}

QString U(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Entry and return of the cover's steps in the provider's agent log.
constexpr const char* kCoverSrc = "ClockFullScreen";
void CoverIn(const char* fn, int line) {
    log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] in (%s:%d)", fn, kCoverSrc, line);
}
void CoverOut(const char* fn, int line) {
    log_Print(LOG_DEBUG, nullptr, nullptr, "[%s] return (%s:%d)", fn, kCoverSrc, line);
}

}  // namespace

CPINInputDlg::CPINInputDlg(QWidget* parent, const DialogRequest& r)
    : QDialog(parent), model_(Limits(r)), resultMax_(std::min(kPinResultMax, r.pinMax)) {
    setObjectName("pinDialog");
    setWindowTitle(U(r.caption));
    // This makes the window nearly opaque (252 of 255).
    setWindowOpacity(252 / 255.0);

    auto* prompt = new QLabel(U(r.text), this);
    prompt->setTextFormat(Qt::PlainText);
    edit_ = new kv::ui::CMySafeEdit(model_.Edit(), kv::ui::KeyPolicy::SwallowSystemKeys, this);
    edit_->setObjectName("pinEdit");
    edit_->setMinimumWidth(200);
    softButton_ = new QPushButton(this);
    softButton_->setObjectName("softKeyboardButton");
    softButton_->setIcon(QIcon(kv::ui::SoftKeyboardPicture()));
    softButton_->setIconSize(QSize(21, 16));
    softButton_->setToolTip(U(r.words.softKeyboard));
    softButton_->setAccessibleName(U(r.words.softKeyboard));
    // Reached with Tab (and pressed with Space) as every other button; a
    // click leaves the focus in the PIN field.
    softButton_->setFocusPolicy(Qt::TabFocus);
    // Screen readers name the field by its prompt (the prompt's buddy), and
    // by the title when the prompt is empty.
    prompt->setBuddy(edit_);
    edit_->setAccessibleName(r.text.empty() ? U(r.caption) : U(r.text));
    ok_ = new QPushButton(U(r.words.ok), this);
    ok_->setObjectName("ok");
    ok_->setDefault(true);
    ok_->setEnabled(false);
    cancel_ = new QPushButton(U(r.words.cancel), this);
    cancel_->setObjectName("cancel");

    auto* row = new QHBoxLayout;
    row->addWidget(edit_, 1);
    row->addWidget(softButton_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(ok_);
    buttons->addWidget(cancel_);
    auto* col = new QVBoxLayout(this);
    col->addWidget(prompt);
    col->addLayout(row);
    col->addLayout(buttons);

    // The soft keyboard starts hidden and is hidden again whenever the dialog finishes (the
    // finished connection below).
    soft_ = new kv::ui::CSoftKBDlg(this, U(r.words.softKeyboard), 110);
    soft_->SetTarget(edit_);
    soft_->hide();

    connect(edit_, &kv::ui::CMySafeEdit::Changed, this, &CPINInputDlg::Update);
    connect(softButton_, &QPushButton::clicked, this, [this] {
        soft_->Toggle();
        edit_->setFocus(Qt::OtherFocusReason);
    });
    connect(ok_, &QPushButton::clicked, this, [this] {
        // The model is checked again at click time, so a click that arrives while the PIN is not
        // acceptable does not accept the dialog.
        if (model_.OkEnabled()) accept();
    });
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(this, &QDialog::finished, soft_, &QWidget::hide);
}

CPINInputDlg::~CPINInputDlg() = default;  // the model wipes its buffer

void CPINInputDlg::setVisible(bool visible) {
    if (visible && !isVisible()) {
        // The size is fixed before centring, so the centring uses the final size.
        adjustSize();
        kv::ui::CentreOn(this, parentWidget());  // the cover: the middle of the screen
    }
    QDialog::setVisible(visible);
}

void CPINInputDlg::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    edit_->setFocus(Qt::OtherFocusReason);
}

void CPINInputDlg::Update() {
    ok_->setEnabled(model_.OkEnabled());
    // While OK is disabled, focus is pulled back to the PIN field, for example after a
    // soft-keyboard key is pressed.
    if (!model_.OkEnabled()) edit_->setFocus(Qt::OtherFocusReason);
}

std::size_t CPINInputDlg::Pin(char* out, std::size_t size) const {
    // The copy is capped at both the caller's size and resultMax_, so a 64-byte buffer still
    // receives at most min(32, pinMax) bytes.
    return model_.Result(out, std::min(size, resultMax_));
}

CClockFullScreen::CClockFullScreen(const DialogRequest& r, kv::ui::PinwardHook& hook)
    : QDialog(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      request_(r),
      hook_(hook) {
    setObjectName("cover");
    // A screen reader names the cover by the PIN dialog's caption.
    setWindowTitle(U(r.caption));
    setAccessibleName(U(r.caption));
    // The cover is half transparent and, when there is a primary screen, takes that screen's whole
    // geometry.
    setWindowOpacity(127 / 255.0);
    if (QScreen* s = QGuiApplication::primaryScreen()) setGeometry(s->geometry());
    setFocusPolicy(Qt::StrongFocus);
}

CClockFullScreen::~CClockFullScreen() {
    // The whole array is wiped, not just pinLen_ bytes, so no earlier PIN byte survives.
    kv::plat::SecureWipe(pin_.data(), pin_.size());
    pinLen_ = 0;
}

void CClockFullScreen::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // A repeated show, for example after a minimise, neither installs the hook again nor starts a
    // second timer.
    if (started_) return;
    started_ = true;
    CoverIn("CClockFullScreen::OnInitDialog", __LINE__);
    hook_.Install(std::uintptr_t(winId()));
    activateWindow();
    setFocus(Qt::OtherFocusReason);
    // The PIN dialog follows after a pause, once the cover is up.
    CoverIn("CClockFullScreen::StartPinDialogTimer", __LINE__);
    // The timer is bound to this cover, so it does not fire once the cover has been destroyed.
    QTimer::singleShot(int(kv::plat::WaitMs(kPinDialogDelayMs)), this,
                       &CClockFullScreen::RunPinDialog);
    CoverOut("CClockFullScreen::StartPinDialogTimer", __LINE__);
    CoverOut("CClockFullScreen::OnInitDialog", __LINE__);
}

void CClockFullScreen::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Qt::black);
}

void CClockFullScreen::RunPinDialog() {
    // A cover that was closed during the pause does not open the dialog.
    if (!isVisible()) return;  // ended before the dialog came
    CoverIn("CClockFullScreen::OnShowPinDialog", __LINE__);
    // The dialog lives on the stack, so dialog_ points to it only while exec runs.
    CPINInputDlg dialog(this, request_);
    dialog_ = &dialog;
    const int result = dialog.exec();
    dialog_ = nullptr;
    if (result == QDialog::Accepted) pinLen_ = dialog.Pin(pin_.data(), pin_.size());
    // An empty PIN after OK still closes the cover as Rejected.
    done(result == QDialog::Accepted && pinLen_ > 0 ? QDialog::Accepted : QDialog::Rejected);
    CoverOut("CClockFullScreen::OnShowPinDialog", __LINE__);
}

void CClockFullScreen::done(int result) {
    CoverIn("CClockFullScreen::OnClose", __LINE__);
    // The hook is uninstalled on every ending, accepted or not.
    hook_.Uninstall();
    if (result != QDialog::Accepted) {
        kv::plat::SecureWipe(pin_.data(), pin_.size());
        pinLen_ = 0;
    }
    QDialog::done(result);
    CoverOut("CClockFullScreen::OnClose", __LINE__);
}

std::size_t CClockFullScreen::Pin(char* out, std::size_t size) const {
    // This copies at most pinLen_ bytes; after a rejection pinLen_ is 0, so nothing is copied.
    const std::size_t n = std::min(size, pinLen_);
    std::copy_n(pin_.data(), n, out);
    return n;
}

}  // namespace kv::cspdlg
