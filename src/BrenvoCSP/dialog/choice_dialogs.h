// The device choice (`CSelectDevDlg`) and the application choice
// (`CSelectApp`) of the dialog helper, over the toolkit-free models.
#pragma once

#include <QDialog>
#include <optional>

#include "BrenvoCSP/dialog/request.h"
#include "common/ui/choice_models.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace kv::ui {
class CMySafeEdit;
}

namespace kv::cspdlg {

class CSelectDevDlg : public QDialog {
    Q_OBJECT
public:
    CSelectDevDlg(QWidget* parent, const DialogRequest& request);

    // After Accepted: the chosen entry.
    std::optional<std::size_t> Choice() const { return model_.Accept(); }

    QComboBox* List() const { return list_; }
    QLineEdit* Serial() const { return serial_; }
    QPlainTextEdit* Certificates() const { return certs_; }
    QPushButton* OkButton() const { return ok_; }

private:
    void Show(int index);

    kv::ui::DeviceChoiceModel model_;
    QComboBox* list_ = nullptr;
    QLineEdit* serial_ = nullptr;
    QPlainTextEdit* certs_ = nullptr;
    QPushButton* ok_ = nullptr;
};

class CSelectApp : public QDialog {
    Q_OBJECT
public:
    CSelectApp(QWidget* parent, const DialogRequest& request);
    ~CSelectApp() override;

    // After Accepted: the answer line (holds the PIN; the caller wipes it).
    std::string Answer() const;

    kv::ui::AppChoiceModel& Model() { return model_; }
    QComboBox* List() const { return list_; }
    kv::ui::CMySafeEdit* PinEdit() const { return pin_; }
    kv::ui::CMySafeEdit* KeyEdit() const { return key_; }
    QLabel* KeyLabel() const { return keyLabel_; }
    QPushButton* OkButton() const { return ok_; }

private:
    void Update();

    kv::ui::AppChoiceModel model_;
    QComboBox* list_ = nullptr;
    kv::ui::CMySafeEdit* pin_ = nullptr;
    kv::ui::CMySafeEdit* key_ = nullptr;
    QLabel* keyLabel_ = nullptr;
    QPushButton* ok_ = nullptr;
};

}  // namespace kv::cspdlg
