// The tool's small dialogs: message, version, About and settings. Each
// token-bound one knows the name of its token (copied when it opens, never a
// node pointer), ends itself when that token leaves and re-reads its texts
// when the language changes.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QLineEdit;
class QMessageBox;

namespace kv::tool::ui {

// Places a window where the eye is: centred on its owner's window when that
// is shown, else centred on the screen (the owner's, else the primary one),
// always inside the screen's work area.
void PlaceOnOwner(QWidget* window, QWidget* owner);

// Ends Enter, Escape and Space key presses for a window and its children,
// so that neither ends a dialog by itself. A secure edit keeps Space (a
// character) and a focused button too (Space presses it); menus and menu
// bars (the tray menu, the window's own menu) keep all their keys.
void FilterDialogKeys(QWidget* window);

// What every dialog the main window tracks offers it.
class ToolDialog : public QDialog {
public:
    explicit ToolDialog(QWidget* parent) : QDialog(parent) {}
    // Ends the dialog (Cancel) when it belongs to the token of that name.
    virtual void RemoveDlg(const std::string& devName);
    virtual void ChangeMutileLang() = 0;

    // The first show places the dialog on its owner (PlaceOnOwner), before
    // the window manager maps it.
    void setVisible(bool visible) override;

protected:
    std::string devName_;       // empty: no token
    bool placeOnOwner_ = true;  // false: the dialog places itself

private:
    bool placed_ = false;
};

// A message: a string of the table, one argument, style 0 (OK), 4 (OK and
// Cancel) or 48 (OK, a warning). Ends with 1 for OK, 2 otherwise. It shows
// the standard icon of its kind (MessageKind), grows to hold its text, and
// its key filter swallows Enter, Escape and Space.
class MessageDlg : public ToolDialog {
public:
    struct Subject {
        std::string devName;  // the token's name (serial number as found)
        std::string serial;
        std::string appName;  // an application node: its name
    };
    MessageDlg(QWidget* parent, const Subject& subject, int stringId, long long arg, int style);
    void ChangeMutileLang() override;
    QString Text() const;
    // The kind whose standard icon it shows.
    enum class Kind { Information, Question, Warning };
    static Kind KindOf(int stringId, int style);
    Kind kind() const { return KindOf(id_, style_); }

private:
    void Fit();
    Subject subject_;
    int id_;
    long long arg_;
    int style_;
    QLabel* icon_;
    QLabel* text_;
    QPushButton* ok_;
    QPushButton* cancel_;
};

// The version dialog: the token's serial number and COS version (when it
// has a token) and the tool's version.
class VersionDlg : public ToolDialog {
public:
    VersionDlg(QWidget* parent, const std::string& devName, const std::string& serial,
               const std::string& cos);
    void ChangeMutileLang() override;
    QString Text() const;

private:
    std::string serial_, cos_;
    QLabel* text_;
    QPushButton* ok_;
};

class AboutDlg : public ToolDialog {
public:
    explicit AboutDlg(QWidget* parent);
    void ChangeMutileLang() override;

private:
    QLabel* text_;
    QPushButton* ok_;
};

// The settings: the suite-wide debug log and the client settings file.
// Every button acts at once; the dialog keeps no copy of the settings.
class SetDlg : public ToolDialog {
public:
    // showMessage runs message 292 without parent and token.
    SetDlg(QWidget* parent, std::function<void(int)> showMessage);
    void ChangeMutileLang() override;
    void RemoveDlg(const std::string&) override {}

    void OnLogLevel();
    void OnPinCache();
    void OnCertOverwrite();
    void OnCertDnOverwrite();
    void OnOpenUrl();

    // 3 to 7 the settings' buttons, 1 OK, 2 Cancel.
    QPushButton* Button(int id) const;
    QLineEdit* UrlEdit() const { return url_; }

private:
    int ReadLevel(const char* who);
    static QString Action(bool on);
    std::function<void(int)> showMessage_;
    QLabel* tip_;
    QLabel* captions_[5];
    QPushButton* log_;
    QPushButton* pin_;
    QPushButton* over_;
    QPushButton* dn_;
    QPushButton* open_;
    QPushButton* ok_;
    QPushButton* cancel_;
    QLineEdit* url_;
};

// The message box of a log-level switch ("/on", "/off", "/get",
// "/create"): the information icon, or the warning icon when the switch
// failed, and wide enough for its whole title.
struct SwitchResult;
std::unique_ptr<QMessageBox> MakeSwitchMessageBox(const SwitchResult& result);

// Dialog units of a dialog font to pixels.
QRect DialogRect(const QFont& font, int x, int y, int w, int h);

}  // namespace kv::tool::ui
