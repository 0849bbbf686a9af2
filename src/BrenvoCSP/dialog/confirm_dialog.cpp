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

#include "common/ui/qt/placement.h"

namespace kv::cspdlg {
namespace {

QString U(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

constexpr int kDisplayLines = 5;
constexpr int kMostWidth = 720;

}  // namespace

CConfirmDlg::CConfirmDlg(QWidget* parent, ConfirmState& state)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint),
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
    // Each item of the message ends in a line break: the last one would only
    // add an empty line.
    std::string display = state.Display();
    while (!display.empty() && display.back() == '\n') display.pop_back();
    display_->setPlainText(U(display));
    display_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    display_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    display_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    display_->setTextInteractionFlags(Qt::TextSelectableByMouse);  // no caret
    const QFontMetrics fm(display_->font());
    display_->setFixedHeight(fm.lineSpacing() * kDisplayLines + 2 * display_->frameWidth() +
                             int(display_->document()->documentMargin() * 2));

    auto* col = new QVBoxLayout(this);
    col->addWidget(group_);
    col->addWidget(display_);
    setFixedWidth(std::max(440, QFontMetrics(font()).averageCharWidth() * 64));
    FitStatusRoom();
}

// A fixed width of about sixty characters; the status line's place is as
// high as the longest text it will hold at that width, so that nothing
// moves or is cut when the token's answer replaces the instruction.
void CConfirmDlg::FitStatusRoom() {
    ensurePolished();
    resize(width(), 10);
    layout()->activate();
    group_->layout()->activate();  // a hidden group box lays out only when asked
    const QFontMetrics fm(instruction_->font());
    // A line the texts break themselves stays one line where it can.
    int widest = 0;
    for (const std::string& t : {state_.CancelledText(), state_.TimedOutText()})
        for (const QString& line : U(t).split(u'\n'))
            widest = std::max(widest, fm.horizontalAdvance(line) + 2);
    const int more = widest - instruction_->contentsRect().width();
    if (more > 0 && width() + more <= kMostWidth) {
        setFixedWidth(width() + more);
        layout()->activate();
        group_->layout()->activate();
    }
    int textHeight = 0;
    for (const std::string& t :
         {state_.InstructionAt(60), state_.CancelledText(), state_.TimedOutText()})
        textHeight = std::max(
            textHeight, fm.boundingRect(QRect(0, 0, instruction_->contentsRect().width(), 100000),
                                        Qt::TextWordWrap, U(t))
                            .height());
    instruction_->setMinimumHeight(textHeight + instruction_->height() -
                                   instruction_->contentsRect().height());
    instruction_->setText(U(state_.Status()));
    // The new minimum reaches the window's layout only when asked; the
    // window is then as high as its texts need at its width.
    group_->layout()->invalidate();
    layout()->invalidate();
    layout()->activate();
    const int h =
        std::max(layout()->totalMinimumSize().height(), layout()->totalHeightForWidth(width()));
    setFixedHeight(h);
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

void CConfirmDlg::setVisible(bool visible) {
    // The middle of the screen, frame included, before it is mapped.
    if (visible && !isVisible()) kv::ui::CentreOn(this, nullptr);
    QDialog::setVisible(visible);
}

void CConfirmDlg::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    raise();
    activateWindow();
    state_.Shown();
}

void CConfirmDlg::closeEvent(QCloseEvent* e) {
    if (state_.Closed()) {
        QDialog::closeEvent(e);
        return;
    }
    reject();  // as Esc: the window stays until the token has answered
    e->ignore();
}

void ConfirmWithQt(ConfirmState& state, int eventFd, const std::string& early) {
    state.Feed(early.data(), early.size());
    if (state.Closed()) return;  // over before anything was shown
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
