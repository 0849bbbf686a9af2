/*
 * Builds the soft keyboard as a non-activating tool window: shuffled character buttons in rows of
 * ten, with Shift and Backspace filling the rest of row 3, each click going through Send to the
 * target edit. Relabel rereads every label from the layout after Shift toggles. PlaceBeside
 * computes the window's spot from the owner's frame before each show.
 */
#include "common/ui/qt/soft_keyboard_widget.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QPainter>
#include <QPushButton>

#include "common/ui/qt/placement.h"
#include "common/ui/qt/secure_edit_widget.h"

namespace kv::ui {

CSoftKBDlg::CSoftKBDlg(QWidget* parent, const QString& title, int yOffset,
                       SoftKeyboardLayout::RandomSource source)
    : QDialog(parent, Qt::Tool | Qt::WindowDoesNotAcceptFocus | Qt::WindowStaysOnTopHint),
      yOffset_(yOffset) {
    setObjectName("softKeyboard");
    setWindowTitle(title);
    setWindowOpacity(252 / 255.0);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_ShowWithoutActivating);
    QFont font;
    font.setFamilies({QString::fromUtf8("微软雅黑"), "Microsoft YaHei", "WenQuanYi Micro Hei"});
    font.setPointSize(13);

    // Without the system's random source the keys stay disabled: the layout
    // is never a predictable one.
    const bool shuffled = layout_.Shuffle(source);
    auto* grid = new QGridLayout(this);
    grid->setSpacing(3);
    // Key i goes to row i / 10, column i % 10, so key 23 lands in row 2, column 3, and keys 30..35
    // leave columns 6..9 of row 3 for Shift and Backspace.
    for (int i = 0; i < SoftKeyboardLayout::kKeys; ++i) {
        auto* b = new QPushButton(this);
        b->setObjectName(QString("key%1").arg(i));
        b->setFocusPolicy(Qt::NoFocus);
        b->setFont(font);
        b->setFixedSize(34, 30);
        b->setEnabled(shuffled);
        // The lambda reads the label at click time, so after Shift toggles the same button sends
        // the other character.
        connect(b, &QPushButton::clicked, this, [this, i] { Send(layout_.Label(i)); });
        grid->addWidget(b, i / 10, i % 10);
        keys_[std::size_t(i)] = b;
    }
    shift_ = new QPushButton("Shift", this);
    shift_->setObjectName("shift");
    back_ = new QPushButton(QString::fromUtf8("\u2190"), this);
    back_->setObjectName("backspace");
    for (QPushButton* b : {shift_, back_}) {
        b->setFocusPolicy(Qt::NoFocus);
        b->setFont(font);
        b->setFixedSize(2 * 34 + 3, 30);  // two keys wide, so that the columns stay even
    }
    shift_->setCheckable(true);
    grid->addWidget(shift_, 3, 6, 1, 2);
    grid->addWidget(back_, 3, 8, 1, 2);
    connect(shift_, &QPushButton::clicked, this, [this] {
        layout_.ToggleShift();
        Relabel();
    });
    connect(back_, &QPushButton::clicked, this, [this] { Send(SoftKeyboardLayout::kBackspace); });
    // The labels and adjustSize set the final size before PlaceBeside measures the window.
    Relabel();
    adjustSize();
}

void CSoftKBDlg::Relabel() {
    for (int i = 0; i < SoftKeyboardLayout::kKeys; ++i)
        keys_[std::size_t(i)]->setText(QString(QChar(layout_.Label(i))));
    shift_->setChecked(layout_.Shift());
}

// A click with no target does nothing; afterwards setFocus hands the focus back to the edit if it
// had moved, and focusInEvent then takes the grab again.
void CSoftKBDlg::Send(char c) {
    if (!target_) return;
    target_->SoftKey(c);
    target_->setFocus(Qt::OtherFocusReason);
}

void CSoftKBDlg::PlaceBeside() {
    // window() gives the parent's top-level window, so a keyboard parented to a child widget still
    // stands beside the whole dialog.
    QWidget* p = parentWidget() != nullptr ? parentWidget()->window() : nullptr;
    if (p == nullptr) return;
    const QRect owner = FrameOf(p);
    const QRect area = WorkArea(p);
    // At the dialog's right edge - 30 where it fits; else its mirror image
    // at the left edge + 30; else as near the right edge as the work area
    // allows. Always wholly inside the work area.
    const QSize size = FramedAt(this, p, QPoint(0, 0)).size();
    // For a top-level window, move places the frame's top-left corner, which matches the
    // frame-inclusive rectangle that BesideOwner returns.
    move(BesideOwner(size, owner, yOffset_, area).topLeft());
    KeepInsideOnceFramed(this);
}

void CSoftKBDlg::Toggle() {
    if (isVisible()) {
        hide();
        return;
    }
    // The placement is computed again at each show, so the keyboard follows the dialog if it has
    // moved since.
    PlaceBeside();
    show();
}

void CSoftKBDlg::closeEvent(QCloseEvent* e) {
    hide();
    // Ignoring the close keeps the window, its buttons and its shuffled layout for the next
    // Toggle.
    e->ignore();
}

// Draws on a transparent pixmap: a rounded outline, two rows of five square keys, and one wide bar
// on the third row, which its loop draws in a single pass.
QPixmap SoftKeyboardPicture() {
    QPixmap pm(21, 16);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setPen(QColor(60, 60, 60));
    p.setBrush(QColor(235, 235, 235));
    p.drawRoundedRect(0, 1, 20, 14, 2, 2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(60, 60, 60));
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < (row == 2 ? 1 : 5); ++col) {
            if (row == 2)
                p.drawRect(5, 11, 11, 2);
            else
                p.drawRect(2 + col * 4, 3 + row * 4, 2, 2);
        }
    return pm;
}

}  // namespace kv::ui
