/*
 * Builds the tool's dialogs: a message dialog, version and About dialogs, the settings dialog, and
 * the message box shown for command-line switches. Geometry is given in dialog units, which
 * DialogRect converts to pixels from the dialog's font, so each dialog sets its font before laying
 * out. Texts come from numbered strings and are set in each dialog's ChangeMutileLang; the
 * constructors call it, and it can be run again to change language. FilterDialogKeys stops Return,
 * Enter, Escape and Space from acting on a dialog, and the settings dialog's buttons write their
 * setting at once.
 */
#include "tool/ui/dialogs.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <algorithm>
#include <cstring>

#include "common/client_settings.h"
#include "tool/core/client_log.h"
#include "tool/core/tool_settings.h"
#include "common/ui/qt/placement.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "tool/ui/command_line.h"
#include "tool/ui/icons.h"
#include "tool/ui/strings.h"
#include "tool/ui/url_opener.h"

namespace kv::tool::ui {
namespace {

// The id's text from LoadText, read by fromStdString as UTF-8.
QString T(int id) { return QString::fromStdString(LoadText(id)); }
// A button's text with its mnemonic.
QString B(int id) { return QString::fromStdString(ButtonText(id)); }

// Compares through QString, so case is folded beyond ASCII; it is used to match device names.
bool EqualNoCase(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// The application's font with only its point size replaced. DialogRect measures this font, so it
// must be set before any geometry.
QFont DialogFont(int points) {
    QFont f = QApplication::font();
    f.setPointSize(points);
    return f;
}

// A menu, a menu bar, or a widget inside one.
bool IsMenu(QObject* o) {
    // Walks up the parent chain, so any widget nested in a menu or menu bar counts as one too.
    for (; o != nullptr; o = o->parent())
        if (qobject_cast<QMenu*>(o) != nullptr || qobject_cast<QMenuBar*>(o) != nullptr)
            return true;
    return false;
}

// Event filter that eats the key presses of Return, Enter, Escape and Space, so a dialog neither
// presses its default button nor closes by key.
class KeySwallower : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // A menu runs by its own keys: Return and Space choose an item,
        // Escape closes it (a popup menu of the system never meets a
        // dialog's filter either).
        if (IsMenu(watched)) return false;
        // Both event types carry a QKeyEvent, which makes the cast valid.
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
            const int k = static_cast<QKeyEvent*>(event)->key();
            // Space stays a character in a secure edit, and presses a
            // focused button as on every desktop.
            if (k == Qt::Key_Space && (qobject_cast<kv::ui::CMySafeEdit*>(watched) != nullptr ||
                                       qobject_cast<QAbstractButton*>(watched) != nullptr))
                return false;
            // Only the key press is consumed; a ShortcutOverride for these keys returns false and
            // passes on.
            if (k == Qt::Key_Return || k == Qt::Key_Enter || k == Qt::Key_Escape ||
                k == Qt::Key_Space)
                return event->type() == QEvent::KeyPress;
        }
        return false;
    }
};

}  // namespace

// Reuses the filter found by its object name, so calling again creates no second filter object.
// Only widgets that exist at the call are covered, and widgets created later need another call.
void FilterDialogKeys(QWidget* window) {
    // Found again by its name (the filter has no meta-object of its own).
    QObject* f =
        window->findChild<QObject*>(QStringLiteral("kvKeySwallower"), Qt::FindDirectChildrenOnly);
    if (f == nullptr) {
        f = new KeySwallower(window);
        f->setObjectName(QStringLiteral("kvKeySwallower"));
    }
    window->installEventFilter(f);
    // findChildren searches recursively; widgets inside menus keep their own key handling.
    for (QWidget* w : window->findChildren<QWidget*>())
        if (!IsMenu(w)) w->installEventFilter(f);
}

void PlaceOnOwner(QWidget* window, QWidget* owner) { kv::ui::CentreOn(window, owner); }

void ToolDialog::setVisible(bool visible) {
    // Centres on the parent only at the first showing, and before QDialog shows the window, so the
    // window appears in place. Later showings keep wherever the window is.
    if (visible && placeOnOwner_ && !placed_ && !isVisible()) {
        PlaceOnOwner(this, parentWidget());
        placed_ = true;
    }
    QDialog::setVisible(visible);
}

// Example: if the 52 letters advance 520 pixels, cx = (520 / 26 + 1) / 2 = 10, the rounded average
// width. With a font height of 16, DialogRect(f, 0, 0, 157, 54) is 392 by 108 pixels.
QRect DialogRect(const QFont& font, int x, int y, int w, int h) {
    QFontMetrics m(font);
    // The average width of the 52 letters, as dialog units are defined.
    const int cx = (m.horizontalAdvance(
                        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                        26 +
                    1) /
                   2;
    const int cy = m.height();
    return QRect(x * cx / 4, y * cy / 8, w * cx / 4, h * cy / 8);
}

void ToolDialog::RemoveDlg(const std::string& devName) {
    // Closes this dialog when the removed device matches its own. Dialogs with no device name,
    // such as About and settings, never close here.
    if (!devName_.empty() && EqualNoCase(devName_, devName)) reject();
}

// ---- message ----

MessageDlg::Kind MessageDlg::KindOf(int stringId, int style) {
    // The style decides first: 4 gives a question and 48 a warning, whatever the id. Other styles
    // go by the id list.
    if (style == 4) return Kind::Question;
    if (style == 48) return Kind::Warning;
    // The texts that report a failure or a refusal.
    static const int kWarnings[] = {226, 231, 232, 239, 240, 241, 242, 245,
                                    247, 262, 264, 266, 268, 271, 286, 292};
    return std::find(std::begin(kWarnings), std::end(kWarnings), stringId) != std::end(kWarnings)
               ? Kind::Warning
               : Kind::Information;
}

MessageDlg::MessageDlg(QWidget* parent, const Subject& subject, int stringId, long long arg,
                       int style)
    : ToolDialog(parent), subject_(subject), id_(stringId), arg_(arg), style_(style) {
    devName_ = subject.devName;
    setFont(DialogFont(10));
    icon_ = new QLabel(this);
    icon_->setObjectName("icon");
    // The icon follows kind(); only style 48 also puts it in the title bar.
    const QStyle::StandardPixmap pixmap = kind() == Kind::Question ? QStyle::SP_MessageBoxQuestion
                                          : kind() == Kind::Warning
                                              ? QStyle::SP_MessageBoxWarning
                                              : QStyle::SP_MessageBoxInformation;
    const QIcon icon = QApplication::style()->standardIcon(pixmap);
    icon_->setPixmap(icon.pixmap(32, 32));
    if (style_ == 48) setWindowIcon(icon);
    text_ = new QLabel(this);
    text_->setObjectName("text1077");
    text_->setWordWrap(true);
    text_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    ok_ = new QPushButton(this);
    ok_->setObjectName("ok");
    cancel_ = new QPushButton(this);
    cancel_->setObjectName("cancel");
    // Cancel shows only for style 4; the other styles show OK alone.
    if (style_ != 4) cancel_->hide();
    // exec() thus returns 1 for OK and 2 for Cancel.
    connect(ok_, &QPushButton::clicked, this, [this] { done(1); });
    connect(cancel_, &QPushButton::clicked, this, [this] { done(2); });
    // Sets the texts and then lays the dialog out through Fit, which needs the text to measure its
    // height.
    ChangeMutileLang();
    // Installed last, after every child exists, since only widgets present at the call receive the
    // filter.
    FilterDialogKeys(this);
}

// The dialog's base size (157 x 54 dialog units), the icon at the left, the
// text beside it, and taller when the text needs more lines; the buttons
// below the text, centred.
void MessageDlg::Fit() {
    const QFont f = font();
    const QRect base = DialogRect(f, 0, 0, 157, 54);
    const QRect margin = DialogRect(f, 5, 5, 0, 0);
    const int iconSize = 32;
    const int textLeft = margin.x() + iconSize + margin.x();
    const int textWidth = base.width() - textLeft - margin.x();
    const int baseTextHeight = DialogRect(f, 5, 5, 149, 27).height();
    // The text area never shrinks below its base height but grows for a text that needs more
    // lines.
    const int textHeight = std::max(baseTextHeight, text_->heightForWidth(textWidth));
    // The icon is centred against the base text height only, so a long text leaves it near the
    // top.
    icon_->setGeometry(
        margin.x(), margin.y() + std::max(0, (std::min(textHeight, baseTextHeight) - iconSize) / 2),
        iconSize, iconSize);
    text_->setGeometry(textLeft, margin.y(), textWidth, textHeight);
    QRect okRect = DialogRect(f, 58, 36, 40, 13);
    QRect cancelRect = DialogRect(f, 98, 36, 40, 13);
    // Worked case with cx 10 and cy 16: the margin is 12 by 10, the text starts at x 56 and is 324
    // wide, and the base text height is 54. The buttons therefore start at 10 + 54 + 8 = 72.
    const int buttonsTop = margin.y() + textHeight + DialogRect(f, 0, 4, 0, 0).y();
    okRect.moveTop(buttonsTop);
    cancelRect.moveTop(buttonsTop);
    // For style 4, OK (x 145, width 100) moves to x 95 and Cancel starts at 245, centring the
    // pair.
    if (style_ == 4) {
        // OK moves left by half its width; Cancel starts at OK's former right edge.
        const int right = okRect.right() + 1;
        okRect.translate(-okRect.width() / 2, 0);
        cancelRect.moveLeft(right);
    }
    ok_->setGeometry(okRect);
    cancel_->setGeometry(cancelRect);
    // The dialog is never lower than its base height: in the case above, max(108, 72 + 26 + 10)
    // keeps 108.
    setFixedSize(base.width(), std::max(base.height(), okRect.bottom() + 1 + margin.y()));
}

void MessageDlg::ChangeMutileLang() {
    // String 228 with an application name gets the serial and application as its title; all others
    // use string 202.
    if (id_ == 228 && !subject_.appName.empty())
        setWindowTitle(QString::fromStdString(subject_.serial + "->" + subject_.appName));
    else
        setWindowTitle(T(202));
    std::string t = LoadText(id_);
    // Some texts take the numeric argument: 226 through LoadCountText, and 245 and 247 through
    // FormatOne.
    if (id_ == 226)
        t = LoadCountText(id_, static_cast<std::int64_t>(arg_));
    else if (id_ == 245 || id_ == 247)
        t = FormatOne(t, static_cast<std::int64_t>(arg_));
    text_->setText(QString::fromStdString(t));
    ok_->setText(B(222));
    if (style_ == 4) cancel_->setText(B(227));
    // Refitted every time, since a new language can change the text's height.
    Fit();
}

QString MessageDlg::Text() const { return text_->text(); }

// ---- version ----

VersionDlg::VersionDlg(QWidget* parent, const std::string& devName, const std::string& serial,
                       const std::string& cos)
    : ToolDialog(parent), serial_(serial), cos_(cos) {
    devName_ = devName;
    setFont(DialogFont(10));
    const QFont f = font();
    // Fixed size in dialog units of the 10-point font.
    setFixedSize(DialogRect(f, 0, 0, 186, 67).size());
    text_ = new QLabel(this);
    text_->setObjectName("text1077");
    text_->setGeometry(DialogRect(f, 7, 6, 170, 36));
    ok_ = new QPushButton(this);
    ok_->setGeometry(DialogRect(f, 71, 45, 50, 14));
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    ChangeMutileLang();
}

void VersionDlg::ChangeMutileLang() {
    setWindowTitle(T(202));
    std::string t;
    // The serial line appears only for a device, and the COS line only when one is given. With a
    // device and no COS, the text is the serial, a line break, then the version.
    if (!devName_.empty()) {
        t = FormatOne(LoadText(223), serial_);
        if (!cos_.empty())
            t += "\n" + FormatOne(LoadText(224), cos_) + "\n";
        else
            t += "\n";
    }
    // The version line is always last.
    t += FormatOne(LoadText(225), ToolVersion());
    text_->setText(QString::fromStdString(t));
    ok_->setText(B(222));
}

QString VersionDlg::Text() const { return text_->text(); }

// ---- About ----

AboutDlg::AboutDlg(QWidget* parent) : ToolDialog(parent) {
    // About is laid out at 8 points, so its dialog units are smaller than the message dialog's.
    setFont(DialogFont(8));
    const QFont f = font();
    setFixedSize(DialogRect(f, 0, 0, 187, 102).size());
    auto* box = new QGroupBox(this);
    box->setGeometry(DialogRect(f, 7, 7, 115, 88));
    auto* icon = new QLabel(this);
    icon->setPixmap(AppIcon().pixmap(32, 32));
    icon->move(DialogRect(f, 55, 19, 0, 0).topLeft());
    text_ = new QLabel(this);
    text_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    text_->setWordWrap(true);
    text_->setGeometry(DialogRect(f, 25, 44, 78, 44));
    ok_ = new QPushButton(this);
    ok_->setGeometry(DialogRect(f, 130, 81, 50, 14));
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    ChangeMutileLang();
}

void AboutDlg::ChangeMutileLang() {
    setWindowTitle(T(202));
    text_->setText(T(221));
    ok_->setText(B(222));
}

// ---- settings ----

SetDlg::SetDlg(QWidget* parent, std::function<void(int)> showMessage)
    : ToolDialog(parent), showMessage_(std::move(showMessage)) {
    setFont(DialogFont(8));
    const QFont f = font();
    setFixedSize(DialogRect(f, 0, 0, 318, 130).size());
    // Almost opaque: 252 of 255.
    setWindowOpacity(252.0 / 255.0);
    tip_ = new QLabel(this);
    tip_->setGeometry(DialogRect(f, 12, 8, 300, 12));
    // Each button gets the object name "button" plus its id, matching the ids that Button() takes.
    auto button = [&](int id, int x, int y) {
        auto* b = new QPushButton(this);
        b->setObjectName(QStringLiteral("button%1").arg(id));
        b->setGeometry(DialogRect(f, x, y, 50, 14));
        return b;
    };
    log_ = button(3, 102, 26);
    pin_ = button(4, 102, 47);
    over_ = button(7, 102, 68);
    dn_ = button(5, 252, 68);
    open_ = button(6, 102, 89);
    // Caption positions follow the same order as the buttons and caption texts in
    // ChangeMutileLang: log, PIN cache, overwrite, DN overwrite, open URL.
    const int capPos[5][2] = {{11, 28}, {11, 49}, {11, 70}, {161, 70}, {11, 91}};
    for (int i = 0; i < 5; ++i) {
        captions_[i] = new QLabel(this);
        captions_[i]->setGeometry(DialogRect(f, capPos[i][0], capPos[i][1], 88, 12));
    }
    url_ = new QLineEdit(this);
    url_->setObjectName("edit1013");
    url_->setMaxLength(128);
    url_->setGeometry(DialogRect(f, 160, 89, 141, 15));
    // The buddy lets the last caption's mnemonic focus the address field.
    captions_[4]->setBuddy(url_);
    connect(log_, &QPushButton::clicked, this, &SetDlg::OnLogLevel);
    connect(pin_, &QPushButton::clicked, this, &SetDlg::OnPinCache);
    connect(over_, &QPushButton::clicked, this, &SetDlg::OnCertOverwrite);
    connect(dn_, &QPushButton::clicked, this, &SetDlg::OnCertDnOverwrite);
    connect(open_, &QPushButton::clicked, this, &SetDlg::OnOpenUrl);
    // Every button acts at once, so there is nothing for OK to confirm: it
    // does nothing; Cancel (and closing the window) ends the dialog.
    ok_ = button(1, 196, 108);
    cancel_ = button(2, 252, 108);
    // Neither button turns into the default when it gets focus.
    ok_->setAutoDefault(false);
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    ChangeMutileLang();
    FilterDialogKeys(this);
    url_->setFocus();
}

// The texts for the two states: 208 when on, 212 when off.
QString SetDlg::Action(bool on) { return T(on ? 208 : 212); }

// Maps a button id to its button; unknown ids give null.
QPushButton* SetDlg::Button(int id) const {
    switch (id) {
        case 3:
            return log_;
        case 4:
            return pin_;
        case 7:
            return over_;
        case 5:
            return dn_;
        case 6:
            return open_;
        case 1:
            return ok_;
        case 2:
            return cancel_;
        default:
            return nullptr;
    }
}

int SetDlg::ReadLevel(const char* who) {
    // A negative level means the mapping could not be read. The mapping is then created, the
    // result is logged under who, and the level is read again, which may still be negative.
    int level = GetSharedLogLevel();
    if (level < 0) {
        LogWrite(1, "%s create result %d", who, CreateSharedLogPinMap());
        level = GetSharedLogLevel();
    }
    return level;
}

void SetDlg::ChangeMutileLang() {
    setWindowTitle(T(202));
    tip_->setText(T(281));
    const int level = ReadLevel("CSetDlg::ChangeMutileLang");
    // A level of 4 or more counts as on. When the level cannot be read, the log button keeps its
    // previous text.
    if (level >= 0) log_->setText(Action(level >= 4));
    ClientSettings s;
    ClientIni_Load(&s);
    pin_->setText(Action(s.pincache != 0));
    over_->setText(Action(s.certoverwrite != 0));
    // The DN overwrite button works only while certificate overwrite is off.
    dn_->setEnabled(s.certoverwrite == 0);
    dn_->setText(Action(s.certdnoverwrite != 0));
    // The stored address is read up to 256 bytes or its terminator, decoded from the local 8-bit
    // encoding, and cut to the field's 128 characters.
    url_->setText(
        QString::fromLocal8Bit(s.strurl, static_cast<int>(strnlen(s.strurl, 256))).left(128));
    open_->setText(Action(s.openurl != 0));
    // The address is editable only while opening is off.
    url_->setEnabled(s.openurl == 0);
    const int caps[5] = {280, 274, 282, 276, 278};
    QPushButton* beside[5] = {log_, pin_, over_, dn_, open_};
    for (int i = 0; i < 5; ++i) {
        captions_[i]->setText(T(caps[i]));
        // "Open" and "Close" alone say nothing to a screen reader: the
        // caption beside each button tells which setting it switches.
        beside[i]->setAccessibleDescription(T(caps[i]));
    }
    ok_->setText(B(222));
    cancel_->setText(B(227));
}

void SetDlg::OnLogLevel() {
    const int level = ReadLevel("CSetDlg::OnLogLevel");
    if (level < 0) return;
    // A level above 3 switches down to 1, otherwise up to 5. The button shows the state actually
    // left behind, so a failed write down still reads as on.
    if (level > 3) {
        const bool ok = SetSharedLogLevel(1) == 0;
        log_->setText(Action(!ok));
    } else {
        const bool ok = SetSharedLogLevel(5) == 0;
        log_->setText(Action(ok));
    }
}

namespace {

// Read, change one field, write: the new value when written, else the old.
int Toggle(std::int32_t ClientSettings::*field) {
    // Any nonzero value becomes 0 and 0 becomes 1, so an old 2 reads back 0. When saving fails the
    // old value is returned, so the caller shows the stored state.
    ClientSettings s;
    ClientIni_Load(&s);
    const int old = s.*field;
    s.*field = old != 0 ? 0 : 1;
    return ClientIni_Save(s) ? s.*field : old;
}

}  // namespace

void SetDlg::OnPinCache() { pin_->setText(Action(Toggle(&ClientSettings::pincache) != 0)); }

void SetDlg::OnCertOverwrite() {
    const int v = Toggle(&ClientSettings::certoverwrite);
    over_->setText(Action(v != 0));
    // Turning overwrite on disables the DN overwrite button, as ChangeMutileLang does.
    dn_->setEnabled(v == 0);
}

void SetDlg::OnCertDnOverwrite() {
    dn_->setText(Action(Toggle(&ClientSettings::certdnoverwrite) != 0));
}

void SetDlg::OnOpenUrl() {
    ClientSettings s;
    ClientIni_Load(&s);
    // Turning off writes at once and reopens the field for editing, whatever the save returns.
    if (s.openurl != 0) {
        s.openurl = 0;
        ClientIni_Save(s);
        open_->setText(Action(false));
        url_->setEnabled(true);
        return;
    }
    // The field's text is cut to 128 characters, encoded, cut to 256 bytes and then passed through
    // CompleteUrl.
    const std::string typed =
        CompleteUrl(url_->text().left(128).toLocal8Bit().left(256).toStdString());
    if (typed.empty()) {
        // Nothing typed: the stored address comes back into the field.
        url_->setText(
            QString::fromLocal8Bit(s.strurl, static_cast<int>(strnlen(s.strurl, 256))).left(128));
        if (showMessage_) showMessage_(292);
        return;
    }
    // An address the opener would refuse is not stored; the field keeps what
    // was typed, to be corrected.
    if (!IsOpenableUrl(typed)) {
        if (showMessage_) showMessage_(292);
        return;
    }
    url_->setText(QString::fromLocal8Bit(typed.data(), static_cast<int>(typed.size())).left(128));
    // Clearing first leaves the stored address zero-filled after its last byte.
    std::memset(s.strurl, 0, sizeof s.strurl);
    std::memcpy(s.strurl, typed.data(), typed.size());
    s.openurl = 1;
    // If saving fails, the dialog shows off and the field stays editable, though it keeps the new
    // address.
    if (ClientIni_Save(s)) {
        open_->setText(Action(true));
        url_->setEnabled(false);
    } else {
        open_->setText(Action(false));
        url_->setEnabled(true);
    }
}

// ---- the switches' message box ----

std::unique_ptr<QMessageBox> MakeSwitchMessageBox(const SwitchResult& result) {
    const QString title = QString::fromStdString(result.caption);
    // Trimming drops the line break that ends every switch text.
    QString text = QString::fromStdString(result.text).trimmed();
    // A failed switch shows a warning icon, a successful one an information icon.
    auto box = std::make_unique<QMessageBox>(
        result.ok ? QMessageBox::Information : QMessageBox::Warning, title, text, QMessageBox::Ok);
    // A short text would make the box narrower than its title; the title
    // bar also holds the window's icon and buttons.
    const QFontMetrics m(box->font());
    // Example: a 100-pixel title with 7-pixel average characters wants 100 + 56 + 120 = 276
    // pixels.
    const int wanted = m.horizontalAdvance(title) + 8 * m.averageCharWidth() + 120;
    // The spacer fills a new last row across all columns and sets the box's minimum width. Without
    // a grid layout, no spacer is added.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                      grid->rowCount(), 0, 1, grid->columnCount());
    box->setWindowIcon(AppIcon());
    box->setObjectName("switchBox");
    // The width asked for is also kept as the property titleWidth.
    box->setProperty("titleWidth", wanted);
    return box;
}

}  // namespace kv::tool::ui
