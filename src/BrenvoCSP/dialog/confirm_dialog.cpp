#include "BrenvoCSP/dialog/confirm_dialog.h"

#include <unistd.h>

#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>

namespace kv::cspdlg {
namespace {

QString U(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

constexpr int kDisplayLines = 5;

}  // namespace

CConfirmDlg::CConfirmDlg(QWidget* parent, ConfirmState& state)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint),
      state_(state) {
    setObjectName("confirmDialog");
    setWindowTitle(U(state.Caption()));

    group_ = new QGroupBox(U(state.GroupTitle()), this);
    group_->setObjectName("groupBox");
    instruction_ = new QLabel(group_);
    instruction_->setObjectName("instruction");
    instruction_->setTextFormat(Qt::PlainText);
    instruction_->setWordWrap(true);
    instruction_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* inGroup = new QVBoxLayout(group_);
    inGroup->addWidget(instruction_);

    display_ = new QPlainTextEdit(this);
    display_->setObjectName("display");
    display_->setReadOnly(true);
    display_->setPlainText(U(state.Display()));
    display_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    display_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    display_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    display_->setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    const QFontMetrics fm(display_->font());
    display_->setFixedHeight(fm.lineSpacing() * kDisplayLines + 2 * display_->frameWidth() +
                             int(display_->document()->documentMargin() * 2));

    auto* col = new QVBoxLayout(this);
    col->addWidget(group_);
    col->addWidget(display_);

    // A fixed width of about sixty characters; the instruction's place is as
    // high as the longest text it will hold, so nothing moves or is cut
    // when the token's answer replaces it.
    setFixedWidth(std::max(440, QFontMetrics(font()).averageCharWidth() * 64));
    resize(width(), 10);
    col->activate();
    int textHeight = 0;
    for (const std::string& t : {state.InstructionAt(60), state.CancelledText(), state.TimedOutText()}) {
        instruction_->setText(U(t));
        textHeight = std::max(textHeight, instruction_->heightForWidth(instruction_->width()));
    }
    instruction_->setMinimumHeight(textHeight);
    instruction_->setText(U(state.Status()));
    setFixedHeight(sizeHint().height());
}

void CConfirmDlg::Feed(const char* data, std::size_t n) {
    state_.Feed(data, n);
    Follow();
}

void CConfirmDlg::EndOfEvents() {
    state_.EndOfEvents();
    Follow();
}

void CConfirmDlg::Follow() {
    if (state_.TakeStatusChanged()) {
        instruction_->setText(U(state_.Status()));
        emit statusShown(instruction_->text());
    }
    if (state_.Closed()) accept();
}

void CConfirmDlg::reject() { state_.Cancel(); }

void CConfirmDlg::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
    raise();
    activateWindow();
    state_.Shown();
}

void CConfirmDlg::closeEvent(QCloseEvent* e) {
    if (state_.Closed()) {
        QDialog::closeEvent(e);
        return;
    }
    reject();   // as Esc: the window stays until the token has answered
    e->ignore();
}

void ConfirmWithQt(ConfirmState& state, int eventFd, const std::string& early) {
    state.Feed(early.data(), early.size());
    if (state.Closed()) return;   // over before anything was shown
    CConfirmDlg dlg(nullptr, state);
    QSocketNotifier events(eventFd, QSocketNotifier::Read);
    QObject::connect(&events, &QSocketNotifier::activated, &dlg, [&] {
        char buf[512];
        const ssize_t n = ::read(eventFd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (n > 0) {
            dlg.Feed(buf, std::size_t(n));
        } else {
            events.setEnabled(false);
            dlg.EndOfEvents();
        }
    });
    dlg.exec();
}

}  // namespace kv::cspdlg
