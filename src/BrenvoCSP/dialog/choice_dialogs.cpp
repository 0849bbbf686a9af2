/*
 * Builds two Qt dialogs, one for choosing a device and one for choosing an application, whose
 * widgets mirror state held in a model object. Combo-box and secure-edit signals feed the model,
 * then Show or Update copy its state back into the widgets. Each caption is a plain-text label set
 * as its field's buddy and accessible name. CSelectApp::Answer turns the model into the reply
 * string and wipes its PIN and key copies.
 */
#include "BrenvoCSP/dialog/choice_dialogs.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/ui/qt/secure_edit_widget.h"
#include "platform/memory.h"

namespace kv::cspdlg {
namespace {

// The byte length is passed explicitly, so no strlen is done and embedded NULs are kept.
QString U(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// Plain text keeps request strings from being read as rich text.
QLabel* PlainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A field's caption, which is also its label for a screen reader (its
// buddy) and its name there.
QLabel* CaptionOf(QWidget* field, QLabel* caption) {
    caption->setBuddy(field);
    field->setAccessibleName(caption->text());
    return caption;
}
QLabel* CaptionOf(QWidget* field, const QString& text, QWidget* parent) {
    return CaptionOf(field, PlainLabel(text, parent));
}

std::vector<kv::ui::DeviceEntry> Devices(const DialogRequest& r) { return r.devices; }

// OK and Cancel on the right.
QHBoxLayout* Buttons(QPushButton* ok, QPushButton* cancel) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

}  // namespace

// Combo items are added in model order, so a combo index is also a model index.
CSelectDevDlg::CSelectDevDlg(QWidget* parent, const DialogRequest& r)
    : QDialog(parent), model_(Devices(r)) {
    setObjectName("deviceDialog");
    setWindowTitle(U(r.words.deviceTitle));
    setWindowOpacity(252 / 255.0);
    list_ = new QComboBox(this);
    list_->setObjectName("devices");
    for (std::size_t i = 0; i < model_.Count(); ++i) list_->addItem(U(model_.Entry(i).label));
    serial_ = new QLineEdit(this);
    serial_->setObjectName("serial");
    serial_->setReadOnly(true);
    certs_ = new QPlainTextEdit(this);
    certs_->setObjectName("certificates");
    certs_->setReadOnly(true);
    certs_->setMinimumSize(340, 120);
    ok_ = new QPushButton(U(r.words.ok), this);
    ok_->setObjectName("ok");
    ok_->setDefault(true);
    auto* cancel = new QPushButton(U(r.words.cancel), this);
    cancel->setObjectName("cancel");

    auto* col = new QVBoxLayout(this);
    col->addWidget(CaptionOf(list_, U(r.words.deviceChoose), this));
    col->addWidget(list_);
    col->addWidget(CaptionOf(serial_, U(r.words.deviceSerial), this));
    col->addWidget(serial_);
    col->addWidget(CaptionOf(certs_, U(r.words.deviceCerts), this));
    col->addWidget(certs_, 1);
    col->addLayout(Buttons(ok_, cancel));

    // Both signals go to Show: activated also fires when the current item is picked again, and
    // currentIndexChanged can pass -1, which Show maps to no selection.
    connect(list_, &QComboBox::activated, this, &CSelectDevDlg::Show);
    connect(list_, &QComboBox::currentIndexChanged, this, &CSelectDevDlg::Show);
    connect(ok_, &QPushButton::clicked, this, [this] {
        // OK without a selection ends like Cancel.
        if (model_.Accept())
            accept();
        else
            reject();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // The detail panes start at the first device, or empty when there are none.
    Show(model_.Count() ? 0 : -1);
}

void CSelectDevDlg::Show(int index) {
    model_.Select(index < 0 ? std::nullopt : std::optional<std::size_t>(std::size_t(index)));
    if (const auto i = model_.Selected()) {
        serial_->setText(U(model_.Entry(*i).serial));
        certs_->setPlainText(U(model_.Entry(*i).certText));
    } else {
        serial_->clear();
        certs_->clear();
    }
}

// The combo box is editable but never inserts items and has no completer. Typed text reaches the
// model through TypeName, while picking an item goes through SelectExisting.
CSelectApp::CSelectApp(QWidget* parent, const DialogRequest& r) : QDialog(parent), model_(r.apps) {
    setObjectName("appDialog");
    setWindowTitle(U(r.words.appTitle));
    setWindowOpacity(252 / 255.0);
    list_ = new QComboBox(this);
    list_->setObjectName("apps");
    list_->setEditable(true);
    list_->setInsertPolicy(QComboBox::NoInsert);
    list_->setCompleter(nullptr);
    for (std::size_t i = 0; i < model_.Count(); ++i) list_->addItem(U(model_.Name(i)));
    list_->setCurrentIndex(model_.Count() ? 0 : -1);
    // Both edits work on the model's own PIN and key storage.
    pin_ = new kv::ui::CMySafeEdit(model_.Pin(), kv::ui::KeyPolicy::SwallowSystemKeys, this);
    pin_->setObjectName("pinEdit");
    key_ = new kv::ui::CMySafeEdit(model_.Key(), kv::ui::KeyPolicy::SwallowSystemKeys, this);
    key_->setObjectName("keyEdit");
    keyLabel_ = PlainLabel(U(r.words.appKey), this);
    ok_ = new QPushButton(U(r.words.ok), this);
    ok_->setObjectName("ok");
    ok_->setDefault(true);
    auto* cancel = new QPushButton(U(r.words.cancel), this);
    cancel->setObjectName("cancel");

    // The key caption is linked here because keyLabel_ itself, not a new label, goes into the grid
    // so that Update can hide it.
    CaptionOf(key_, keyLabel_);
    auto* grid = new QGridLayout;
    grid->addWidget(CaptionOf(list_, U(r.words.appChoose), this), 0, 0);
    grid->addWidget(list_, 0, 1);
    grid->addWidget(CaptionOf(pin_, U(r.words.appPin), this), 1, 0);
    grid->addWidget(pin_, 1, 1);
    grid->addWidget(keyLabel_, 2, 0);
    grid->addWidget(key_, 2, 1);
    grid->setColumnMinimumWidth(1, 220);
    auto* col = new QVBoxLayout(this);
    col->addLayout(grid);
    col->addWidget(PlainLabel(U(r.words.appTip), this));
    col->addLayout(Buttons(ok_, cancel));

    // A negative index is ignored and leaves the model as it was.
    connect(list_, &QComboBox::activated, this, [this](int i) {
        if (i < 0) return;
        model_.SelectExisting(std::size_t(i));
        Update();
    });
    connect(list_->lineEdit(), &QLineEdit::textEdited, this, [this](const QString& text) {
        model_.TypeName(text.toUtf8().toStdString());
        Update();
    });
    connect(pin_, &kv::ui::CMySafeEdit::Changed, this, &CSelectApp::Update);
    connect(key_, &kv::ui::CMySafeEdit::Changed, this, &CSelectApp::Update);
    // Unlike the device dialog, OK does nothing while the model does not allow it.
    connect(ok_, &QPushButton::clicked, this, [this] {
        if (model_.OkEnabled()) accept();
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Runs once so the key row and the OK button match the model before the first edit.
    Update();
    pin_->setFocus(Qt::OtherFocusReason);
}

CSelectApp::~CSelectApp() = default;  // the model wipes PIN and key

// Runs after every name, PIN or key change; the key row is shown or hidden by the model.
void CSelectApp::Update() {
    keyLabel_->setVisible(model_.KeyVisible());
    key_->setVisible(model_.KeyVisible());
    key_->Refresh();
    pin_->Refresh();
    ok_->setEnabled(model_.OkEnabled());
}

// Without a valid state this gives the cancel answer. Otherwise at most 32 bytes of PIN and key
// are read into stack buffers; a new application's answer carries the typed name, PIN and key, and
// an existing one's carries its index and PIN. Both whole buffers are wiped before returning.
std::string CSelectApp::Answer() const {
    if (!model_.OkEnabled()) return AnswerCancel();
    char pin[kv::ui::SecureEdit::kMaxCapacity];
    char key[kv::ui::SecureEdit::kMaxCapacity];
    const std::size_t pinLen = model_.Pin().Read(pin, 32);
    const std::size_t keyLen = model_.Key().Read(key, 32);
    std::string a = model_.IsNew() ? AnswerNewApp(model_.TypedName(), pin, pinLen, key, keyLen)
                                   : AnswerExistingApp(model_.Index(), pin, pinLen);
    kv::plat::SecureWipe(pin, sizeof pin);
    kv::plat::SecureWipe(key, sizeof key);
    return a;
}

}  // namespace kv::cspdlg
