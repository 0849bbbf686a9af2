// The helper's windows on the offscreen platform, driven with key events
// and clicks; the answers are read back with the provider's own reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "BrenvoCSP/prompt/csp_language.h"
#include "BrenvoCSP/dialog/choice_dialogs.h"
#include "BrenvoCSP/dialog/confirm_dialog.h"
#include "BrenvoCSP/dialog/pin_dialogs.h"
#include "BrenvoCSP/dialog/qt_frontend.h"
#include "common/ui/key_translation.h"
#include "common/ui/pinward_hook.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "common/ui/qt/soft_keyboard_widget.h"
#include "platform/waits.h"
#include "run_names.h"
#include "temp_folder.h"

namespace fs = std::filesystem;
using namespace kv::cspdlg;

namespace {

// X11 keycodes are Linux input codes plus 8; Key adds this so a test can name the physical key by
// its input code.
constexpr int kEvdevOffset = 8;

// EXPECT rather than ASSERT: a request that fails to parse is reported with its text, and the test
// goes on with the returned request.
DialogRequest Parse(const std::string& text) {
    DialogRequest r;
    EXPECT_TRUE(ParseRequest(text.data(), text.size(), &r)) << text;
    return r;
}

// A PIN request with a maximum of 31 whose caption and prompt are entries 8 and 9 of the
// language's table, hex-encoded as request lines carry texts; lang defaults to 1033.
std::string PinRequest(std::uint32_t lang = 1033) {
    return "kvcsp-dialog 1\nlang " + std::to_string(lang) + "\nowner 0x0\npin 31\ncaption " +
           CspHex(CspTableFor(lang)[8]) + "\nprompt " + CspHex(CspTableFor(lang)[9]) + "\nend\n";
}

// Runs fn on the modal window named name as soon as it is up; gives up
// (closing every modal window) after 20 s.
void When(const QString& name, std::function<void(QWidget*)> fn) {
    // Two timers parented to qApp: poll looks every 5 ms for the active modal window by object
    // name, and limit fires once after 20 s. Both are stopped before fn runs, so fn runs at most
    // once, and each is deleted with deleteLater because it is still inside its own timeout
    // signal. When must be called before the blocking call that opens the window, because the
    // timers fire in that call's event loop.
    auto* poll = new QTimer(qApp);
    auto* limit = new QTimer(qApp);
    limit->setSingleShot(true);
    QObject::connect(poll, &QTimer::timeout, [=] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || w->objectName() != name || !w->isVisible()) return;
        poll->stop();
        limit->stop();
        poll->deleteLater();
        limit->deleteLater();
        fn(w);
    });
    // On the limit, the failure is recorded and the modal windows are closed, so the blocking call
    // returns and the test can end.
    QObject::connect(limit, &QTimer::timeout, [=] {
        ADD_FAILURE() << "no window " << name.toStdString();
        poll->stop();
        poll->deleteLater();
        limit->deleteLater();
        while (QWidget* w = QApplication::activeModalWidget()) w->close();
    });
    poll->start(5);
    limit->start(20000);
}

// A key press as a display would send it: Qt key and text, and optionally
// the physical key (Linux input code) and the native modifier state.
void Key(QWidget* w, int key, Qt::KeyboardModifiers mods = Qt::NoModifier, const QString& text = {},
         quint32 inputCode = 0, quint32 nativeMods = 0) {
    // Press and release are sent synchronously to w. The native scan code is inputCode + 8, or 0
    // when no physical key is given: input code 3 becomes 11.
    QKeyEvent press(QEvent::KeyPress, key, mods, inputCode ? inputCode + kEvdevOffset : 0, 0,
                    nativeMods, text);
    QApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, mods, inputCode ? inputCode + kEvdevOffset : 0, 0,
                      nativeMods, text);
    QApplication::sendEvent(w, &release);
}

// Searches children recursively by object name; a miss is reported and nullptr is returned.
template <typename T>
T* Child(QWidget* w, const char* name) {
    T* c = w->findChild<T*>(name);
    EXPECT_NE(c, nullptr) << name;
    return c;
}

// Reads the answer as the provider reads a PIN reply, passing 31 as PinRequest does. A cancel
// answer becomes "<cancel>", so a comparison with the expected PIN fails with a readable value.
std::string PinOf(const std::string& answer) {
    CspDialogReply reply;
    EXPECT_TRUE(
        CspDialog_ParseReply(CspDialogKind::Pin, answer.data(), answer.size(), 0, 31, &reply))
        << answer;
    return reply.ok ? reply.pin.text : "<cancel>";
}

class QtDialogTest : public ::testing::Test {
protected:
    // The environment snapshot is taken before the setenv calls, so resetting it removes them.
    // KV_PINWARD_LOG names the file where the recording hook library writes its calls, and
    // HookCalls reads that file.
    void SetUp() override {
        kv::plat::SetWaitScale(0.01);  // the cover's 800 ms
        folder = std::make_unique<kv_test::TempFolder>("kv-cspdlg-qt");
        env = std::make_unique<kv_test::EnvSnapshot>();
        dir = folder->path();
        hookLog = (dir / "hook.log").string();
        ::setenv("KV_PINWARD_LOG", hookLog.c_str(), 1);
        fs::create_directory(dir / "logs");
        ::setenv("KVSOFT_LOG_DIR", (dir / "logs").c_str(), 1);
        // The run's mapping does not exist: the log writes at its default level.
    }
    void TearDown() override {
        // The environment is put back before the folder is removed, so no variable is left naming
        // a removed path.
        kv::plat::ResetWaitScale();
        env.reset();
        folder.reset();
    }
    // A folder with the recording stand-in of the hook library.
    std::string HookFolder() {
        // copy_file without options throws when the target exists, so a test calls this at most
        // once.
        const fs::path d = dir / "helper";
        fs::create_directory(d);
        ::chmod(d.c_str(), 0700);
        fs::copy_file(KV_PINWARD_STUB, d / "libPinward.so");
        ::chmod((d / "libPinward.so").c_str(), 0755);  // whatever the build's umask was
        return d.string();
    }
    // Every log file's text.
    std::string Logs() {
        // Files come in directory order, which is unspecified, so callers only search the joined
        // text.
        std::string all;
        for (const auto& e : fs::directory_iterator(dir / "logs")) {
            std::ifstream in(e.path());
            std::stringstream s;
            s << in.rdbuf();
            all += s.str();
        }
        return all;
    }
    // Empty when the hook library never wrote its file.
    std::string HookCalls() {
        std::ifstream in(hookLog);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::unique_ptr<kv_test::TempFolder> folder;
    std::unique_ptr<kv_test::EnvSnapshot> env;  // put back at the end of the test
    fs::path dir;
    std::string hookLog;
};

TEST_F(QtDialogTest, TypedPinComesBackExactThroughTheKeyTranslation) {
    const DialogRequest r = Parse(PinRequest());
    bool checked = false;
    // checked shows that the callback ran; otherwise a window that never appeared would be
    // reported only by When.
    When("pinDialog", [&](QWidget* d) {
        auto* edit = Child<kv::ui::CMySafeEdit>(d, "pinEdit");
        auto* ok = Child<QPushButton>(d, "ok");
        ASSERT_TRUE(edit && ok);
        EXPECT_EQ(d->windowTitle(), "Verify UKey PIN");
        EXPECT_FALSE(ok->isEnabled());
        // Screen readers: the field is named by its prompt, the soft-keyboard
        // button by its tooltip.
        EXPECT_FALSE(edit->accessibleName().isEmpty());
        auto* soft = Child<QPushButton>(d, "softKeyboardButton");
        ASSERT_TRUE(soft);
        EXPECT_EQ(soft->accessibleName(), soft->toolTip());
        EXPECT_FALSE(soft->accessibleName().isEmpty());
        // Tab reaches it as any button; the cover is named by the caption.
        EXPECT_TRUE(soft->focusPolicy() & Qt::TabFocus);
        ASSERT_NE(d->parentWidget(), nullptr);
        EXPECT_EQ(d->parentWidget()->objectName(), "cover");
        EXPECT_EQ(d->parentWidget()->accessibleName(), "Verify UKey PIN");
        // Trace: P, then @ by Shift+2, then a (Caps Lock and Shift cancel out), then 5 only with
        // Num Lock on, then 1. Ctrl+X, Tab and the keypad 5 without Num Lock add nothing. Left
        // does not move the insertion point, since 1 ends up after 5.
        Key(edit, Qt::Key_P, Qt::ShiftModifier, "P");
        Key(edit, Qt::Key_At, Qt::ShiftModifier, "@", 3);  // Shift+2 by the physical key
        Key(edit, Qt::Key_A, Qt::ShiftModifier, "a", 30,
            kv::ui::kX11LockMask);                          // Caps Lock + Shift + a
        Key(edit, Qt::Key_5, Qt::KeypadModifier, "5", 76);  // number pad, Num Lock off
        Key(edit, Qt::Key_5, Qt::KeypadModifier, "5", 76, kv::ui::kX11NumLockMask);
        Key(edit, Qt::Key_X, Qt::ControlModifier, "\x18");  // Ctrl with a key
        Key(edit, Qt::Key_Tab);
        Key(edit, Qt::Key_Left);
        Key(edit, Qt::Key_1, Qt::NoModifier, "1");
        EXPECT_FALSE(ok->isEnabled());  // five characters
        // The sixth character enables OK, and Backspace takes it back to five.
        Key(edit, Qt::Key_Exclam, Qt::ShiftModifier, "!");
        EXPECT_TRUE(ok->isEnabled());
        Key(edit, Qt::Key_Backspace);
        EXPECT_FALSE(ok->isEnabled());
        Key(edit, Qt::Key_QuoteDbl, Qt::ShiftModifier, "\"");
        // The widget shows placeholders only.
        EXPECT_EQ(edit->text(), QString(6, QChar(0x2022)));
        // The real characters are held only in the widget's buffer: six of them, one per
        // placeholder.
        EXPECT_EQ(edit->Buffer().Size(), 6u);
        checked = true;
        ok->click();
    });
    // RunWithQt returns only after the window is answered; the When callback runs inside it.
    std::string answer = RunWithQt(r, HookFolder());
    EXPECT_TRUE(checked);
    // The dropped keys and the Backspace leave P@a51 followed by the double quote.
    EXPECT_EQ(PinOf(answer), "P@a51\"");
    // The hook library got the cover's window and was released once.
    EXPECT_EQ(HookCalls().rfind("install ", 0), 0u) << HookCalls();
    EXPECT_NE(HookCalls().find("\nuninstall\n"), std::string::npos) << HookCalls();
    // Equal first and last positions mean that the word occurs exactly once, because the check
    // above already rules out none.
    EXPECT_EQ(HookCalls().find("uninstall"), HookCalls().rfind("uninstall"));
    // The cover's steps in the agent log; the PIN nowhere.
    const std::string logs = Logs();
    for (const char* line : {"[CClockFullScreen::OnInitDialog] in (ClockFullScreen:",
                             "[CClockFullScreen::OnShowPinDialog] return (ClockFullScreen:",
                             "[CClockFullScreen::OnClose] in (ClockFullScreen:"})
        EXPECT_NE(logs.find(line), std::string::npos) << line << "\n" << logs;
    // Any log text holding the PIN's first five characters fails here.
    EXPECT_EQ(logs.find("P@a51"), std::string::npos);
}

TEST_F(QtDialogTest, SoftKeyEntersTheCharacterShown) {
    const DialogRequest r = Parse(PinRequest());
    std::string shown;
    // The soft keyboard's layout is random, so the expected PIN is built from the text that each
    // clicked key shows.
    When("pinDialog", [&](QWidget* d) {
        auto* dlg = static_cast<CPINInputDlg*>(d);
        kv::ui::CSoftKBDlg* soft = dlg->SoftKeyboard();
        EXPECT_FALSE(soft->isVisible());
        dlg->SoftKeyboardButton()->click();
        EXPECT_TRUE(soft->isVisible());
        EXPECT_EQ(soft->windowTitle(), "Soft Keyboard");
        // Beside the dialog (at its right edge - 30, or mirrored at its left
        // edge + 30, or against the screen's right edge where the screen has
        // no room on the right), wholly on the screen.
        const QRect kb = soft->frameGeometry(), dlgFrame = d->frameGeometry();
        const QRect area = soft->screen()->availableGeometry();
        EXPECT_TRUE(kb.left() == dlgFrame.right() - 30 || kb.right() == dlgFrame.left() + 30 ||
                    kb.right() == area.right())
            << kb.left() << " " << kb.right();
        EXPECT_TRUE(area.contains(kb));
        // Three keys, Shift, four keys, then Backspace: seven characters less the last leaves six,
        // and pop_back keeps shown in step.
        for (int i : {0, 1, 2}) {
            shown += soft->KeyButton(i)->text().toStdString();
            soft->KeyButton(i)->click();
        }
        soft->ShiftButton()->click();  // upper case, same order
        for (int i : {3, 4, 5, 6}) {
            shown += soft->KeyButton(i)->text().toStdString();
            soft->KeyButton(i)->click();
        }
        soft->BackspaceButton()->click();
        shown.pop_back();
        EXPECT_TRUE(dlg->OkButton()->isEnabled());
        dlg->OkButton()->click();
    });
    // This hook folder names a path under the test folder that is never created.
    const std::string answer = RunWithQt(r, (dir / "nohook").string());
    ASSERT_EQ(shown.size(), 6u);
    // Only positions 3 to 5 are checked: the characters typed after Shift and kept after the
    // Backspace.
    for (std::size_t i = 3; i < 6; ++i)
        EXPECT_FALSE(std::islower(static_cast<unsigned char>(shown[i]))) << shown;
    EXPECT_EQ(PinOf(answer), shown);
}

TEST_F(QtDialogTest, CancelEscapeAndTheCoverAnswerCancel) {
    const DialogRequest r = Parse(PinRequest());
    // One parsed request serves three runs; each When is set just before its own RunWithQt,
    // because each callback fires only once.
    When("pinDialog", [](QWidget* d) {
        Key(Child<QWidget>(d, "pinEdit"), Qt::Key_1, Qt::NoModifier, "1");
        Child<QPushButton>(d, "cancel")->click();
    });
    EXPECT_EQ(RunWithQt(r, HookFolder()), "cancel\n");
    EXPECT_NE(HookCalls().find("uninstall"), std::string::npos);

    When("pinDialog", [](QWidget* d) {
        auto* edit = Child<QWidget>(d, "pinEdit");
        // Qt's digit key codes are consecutive, so Key_0 plus the digit gives the key: '6' becomes
        // Key_6.
        for (char c : std::string("123456"))
            Key(edit, Qt::Key_0 + (c - '0'), Qt::NoModifier, QString(c));
        Key(edit, Qt::Key_Escape);  // passes from the edit to the dialog
    });
    // Escape gives the same answer as the Cancel button.
    EXPECT_EQ(RunWithQt(r, ""), "cancel\n");

    // OK with six characters by Enter from the edit.
    When("pinDialog", [](QWidget* d) {
        auto* edit = Child<QWidget>(d, "pinEdit");
        for (char c : std::string("654321"))
            Key(edit, Qt::Key_0 + (c - '0'), Qt::NoModifier, QString(c));
        Key(edit, Qt::Key_Return);
    });
    EXPECT_EQ(PinOf(RunWithQt(r, "")), "654321");
}

TEST_F(QtDialogTest, KeyboardGrabbedWhileThePinFieldHasTheFocus) {
    const DialogRequest r = Parse(PinRequest());
    // The cover is built directly here, with a hook given an empty folder, so the keyboard grab
    // can still be checked after exec returns.
    kv::ui::PinwardHook hook("");
    CClockFullScreen cover(r, hook);
    When("pinDialog", [&](QWidget* d) {
        auto* edit = Child<kv::ui::CMySafeEdit>(d, "pinEdit");
        int focused = 0;
        QObject::connect(edit, &kv::ui::CMySafeEdit::Focused, [&] { ++focused; });
        // Focus events are sent straight to the edit, so the grab follows them synchronously:
        // focused is 1 right after the FocusIn.
        QFocusEvent in(QEvent::FocusIn, Qt::OtherFocusReason);
        QApplication::sendEvent(edit, &in);
        EXPECT_EQ(focused, 1);
        EXPECT_TRUE(edit->Grabbing());
        EXPECT_EQ(QWidget::keyboardGrabber(), edit);
        QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
        QApplication::sendEvent(edit, &out);
        EXPECT_FALSE(edit->Grabbing());
        EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
        // Closing the dialog ends the cover's exec without Accepted.
        d->close();
    });
    EXPECT_NE(cover.exec(), QDialog::Accepted);
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
}

// Two entries, each with a label, a serial and a certificate text, all hex-encoded. The first
// label carries markup and the second entry's certificates span two lines.
std::string DeviceRequest() {
    return "kvcsp-dialog 1\nlang 1033\nowner 0x0\ndevice 2\nentry " + CspHex("<b>Token A</b>") +
           " " + CspHex("SN-A") + " " + CspHex("CN=Alice") + "\nentry " + CspHex("Token C") + " " +
           CspHex("SN-C") + " " + CspHex("CN=Carol\nCN=Carol signing") + "\nend\n";
}

TEST_F(QtDialogTest, DeviceChoiceShowsEachEntryAndAnswersItsIndex) {
    const DialogRequest r = Parse(DeviceRequest());
    When("deviceDialog", [&r](QWidget* d) {
        auto* dlg = static_cast<CSelectDevDlg*>(d);
        // Each field is named by its caption, which is its label (buddy).
        const std::pair<QWidget*, std::string> fields[] = {
            {dlg->List(), r.words.deviceChoose},
            {dlg->Serial(), r.words.deviceSerial},
            {dlg->Certificates(), r.words.deviceCerts}};
        // Each field's accessible name must equal its caption, and some label must show that
        // caption with the field as its buddy.
        for (const auto& [field, caption] : fields) {
            EXPECT_EQ(field->accessibleName().toStdString(), caption);
            bool labelled = false;
            for (QLabel* l : d->findChildren<QLabel*>())
                labelled = labelled || (l->buddy() == field && l->text().toStdString() == caption);
            EXPECT_TRUE(labelled) << caption;
        }
        ASSERT_EQ(dlg->List()->count(), 2);
        // The markup comes back unchanged as the item text.
        EXPECT_EQ(dlg->List()->itemText(0), "<b>Token A</b>");
        EXPECT_EQ(dlg->Serial()->text(), "SN-A");
        // Changing the selection refills the serial and certificate fields from the second entry.
        dlg->List()->setCurrentIndex(1);
        EXPECT_EQ(dlg->Serial()->text(), "SN-C");
        EXPECT_EQ(dlg->Certificates()->toPlainText(), "CN=Carol\nCN=Carol signing");
        dlg->OkButton()->click();
    });
    const std::string answer = RunWithQt(r, "");
    CspDialogReply reply;
    ASSERT_TRUE(
        CspDialog_ParseReply(CspDialogKind::Device, answer.data(), answer.size(), 2, 0, &reply));
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.index, 1u);

    // OK without a selection ends like Cancel.
    When("deviceDialog", [](QWidget* d) {
        auto* dlg = static_cast<CSelectDevDlg*>(d);
        // Index -1 clears the selection.
        dlg->List()->setCurrentIndex(-1);
        dlg->OkButton()->click();
    });
    EXPECT_EQ(RunWithQt(r, ""), "cancel\n");
}

// Maps digits to Key_0 to Key_9 and letters to Key_A to Key_Z by their upper-case form, keeping
// the original character as text: 'b' sends Key_B with "b".
void TypeInto(QWidget* edit, const std::string& s) {
    for (char c : s) {
        const int key = std::isdigit(static_cast<unsigned char>(c))
                            ? Qt::Key_0 + (c - '0')
                            : Qt::Key_A + (std::toupper(c) - 'A');
        Key(edit, key, Qt::NoModifier, QString(c));
    }
}

TEST_F(QtDialogTest, ApplicationChoiceNewAndListed) {
    const DialogRequest r = Parse("kvcsp-dialog 1\nlang 1033\nowner 0x0\napp 2\nentry " +
                                  CspHex("ONE") + "\nentry " + CspHex("TWO") + "\nend\n");
    When("appDialog", [&r](QWidget* d) {
        auto* dlg = static_cast<CSelectApp*>(d);
        EXPECT_EQ(dlg->List()->accessibleName().toStdString(), r.words.appChoose);
        EXPECT_EQ(dlg->PinEdit()->accessibleName().toStdString(), r.words.appPin);
        EXPECT_EQ(dlg->KeyEdit()->accessibleName().toStdString(), r.words.appKey);
        EXPECT_EQ(dlg->KeyLabel()->buddy(), dlg->KeyEdit());
        EXPECT_FALSE(dlg->KeyEdit()->isVisibleTo(d));
        // A six-digit PIN alone enables OK for a listed application.
        TypeInto(dlg->PinEdit(), "135790");
        EXPECT_TRUE(dlg->OkButton()->isEnabled());
        // A typed name: a new application, the key shown and needed.
        dlg->List()->lineEdit()->selectAll();
        for (QChar c : QString("NEW"))
            Key(dlg->List()->lineEdit(), Qt::Key_A + (c.unicode() - 'A'), Qt::NoModifier, c);
        EXPECT_TRUE(dlg->Model().IsNew());
        EXPECT_TRUE(dlg->KeyEdit()->isVisibleTo(d));
        EXPECT_FALSE(dlg->OkButton()->isEnabled());
        TypeInto(dlg->KeyEdit(), "0123456789abcde");  // 15 characters
        EXPECT_FALSE(dlg->OkButton()->isEnabled());
        // The sixteenth key character is the one that enables OK for a new application.
        TypeInto(dlg->KeyEdit(), "f");
        EXPECT_TRUE(dlg->OkButton()->isEnabled());
        dlg->OkButton()->click();
    });
    std::string answer = RunWithQt(r, "");
    CspDialogReply reply;
    ASSERT_TRUE(
        CspDialog_ParseReply(CspDialogKind::App, answer.data(), answer.size(), 2, 0, &reply))
        << answer;
    EXPECT_TRUE(reply.isNew);
    EXPECT_EQ(reply.name, "NEW");
    EXPECT_EQ(reply.pin.text, "135790");
    EXPECT_EQ(reply.key.text, "0123456789abcdef");

    When("appDialog", [](QWidget* d) {
        auto* dlg = static_cast<CSelectApp*>(d);
        // Typing X and a full key first gives the later return to a listed entry something to hide
        // and empty.
        dlg->List()->lineEdit()->selectAll();
        Key(dlg->List()->lineEdit(), Qt::Key_X, Qt::NoModifier, "X");
        TypeInto(dlg->KeyEdit(), "0123456789abcdef");
        // Back to a listed application: the key is hidden and emptied.
        dlg->List()->setCurrentIndex(1);
        // setCurrentIndex does not emit activated, which Qt emits only for a user's choice, so the
        // test emits it as that choice would.
        emit dlg->List()->activated(1);
        EXPECT_FALSE(dlg->KeyEdit()->isVisibleTo(d));
        EXPECT_TRUE(dlg->Model().Key().Empty());
        TypeInto(dlg->PinEdit(), "246801");
        dlg->OkButton()->click();
    });
    answer = RunWithQt(r, "");
    CspDialogReply listed;
    ASSERT_TRUE(
        CspDialog_ParseReply(CspDialogKind::App, answer.data(), answer.size(), 2, 0, &listed))
        << answer;
    EXPECT_FALSE(listed.isNew);
    // A listed choice answers with its list index and an empty key.
    EXPECT_EQ(listed.index, 1u);
    EXPECT_EQ(listed.pin.text, "246801");
    EXPECT_TRUE(listed.key.text.empty());
}

TEST_F(QtDialogTest, TextsInTheThreeLanguages) {
    // Table entries are compared with the texts shown: 8 the PIN title, 0 and 1 the buttons, 10
    // the soft-keyboard tooltip, 16 to 20 the application window, and 14 the message text.
    for (std::uint32_t lang : {2052u, 1028u, 1033u}) {
        const char* const* t = CspTableFor(lang);
        // t is captured by reference, and the callback runs inside the same iteration's RunWithQt,
        // while t is still valid.
        When("pinDialog", [&](QWidget* d) {
            EXPECT_EQ(d->windowTitle(), QString::fromUtf8(t[8]));
            EXPECT_EQ(Child<QPushButton>(d, "ok")->text(), QString::fromUtf8(t[0]));
            EXPECT_EQ(Child<QPushButton>(d, "cancel")->text(), QString::fromUtf8(t[1]));
            EXPECT_EQ(Child<QPushButton>(d, "softKeyboardButton")->toolTip(),
                      QString::fromUtf8(t[10]));
            d->close();
        });
        EXPECT_EQ(RunWithQt(Parse(PinRequest(lang)), ""), "cancel\n");
        When("appDialog", [&](QWidget* d) {
            EXPECT_EQ(d->windowTitle(), QString::fromUtf8(t[16]));
            QStringList labels;
            for (QLabel* l : d->findChildren<QLabel*>()) labels << l->text();
            for (int i : {17, 18, 19, 20})
                EXPECT_TRUE(labels.contains(QString::fromUtf8(t[i]))) << i;
            d->close();
        });
        // This request has no owner line and no entries; closing the window still answers cancel.
        EXPECT_EQ(
            RunWithQt(Parse("kvcsp-dialog 1\nlang " + std::to_string(lang) + "\napp 0\nend\n"), ""),
            "cancel\n");
        When("messageBox", [&](QWidget* d) {
            auto* box = static_cast<QMessageBox*>(d);
            EXPECT_EQ(box->text(), QString::fromUtf8(t[14]));
            // Plain text format, so table texts are never read as markup.
            EXPECT_EQ(box->textFormat(), Qt::PlainText);
            EXPECT_EQ(box->icon(), QMessageBox::Warning);  // the standard icon of its kind
            Child<QPushButton>(d, "ok")->click();
        });
        EXPECT_EQ(RunWithQt(Parse("kvcsp-dialog 1\nlang " + std::to_string(lang) + "\nmessage " +
                                  CspHex(t[3]) + " " + CspHex(t[14]) + "\nend\n"),
                            ""),
                  "ok\n");
    }
}

}  // namespace

namespace {
// A random source that always fails.
bool NoRandom(void*, std::size_t) { return false; }
}  // namespace

// Without the system's random source the soft keyboard offers no keys
// rather than a predictable layout.
TEST(SoftKeyboardWidget, NoRandomSourceNoKeys) {
    // With a failing source every key is disabled; with the default source every key is enabled
    // and can never take focus.
    kv::ui::CSoftKBDlg none(nullptr, "k", 110, NoRandom);
    kv::ui::CSoftKBDlg some(nullptr, "k", 110);
    for (int i = 0; i < kv::ui::SoftKeyboardLayout::kKeys; ++i) {
        EXPECT_FALSE(none.KeyButton(i)->isEnabled());
        EXPECT_TRUE(some.KeyButton(i)->isEnabled());
        EXPECT_EQ(some.KeyButton(i)->focusPolicy(), Qt::NoFocus);
    }
}

namespace {

// The confirmation window over a request with long texts in two scripts.
class ConfirmWindowTest : public ::testing::Test {
protected:
    // The display mixes markup, CRLF line ends, a 40-character run and an escape sequence, and the
    // instruction holds one %d. Members are destroyed in reverse order, so dlg, built on *state,
    // goes first, and state's callback never outlives answers.
    void SetUp() override {
        const kv::dlgproto::ConfirmTexts texts{
            "UKEY Push Button", "Prompt message",
            "Please make sure that the content you submitted is consistent with the content the "
            "UKey display. Press "
            "the green button to confirm the transaction in less than %d seconds, or press the red "
            "button to cancel",
            "尊敬的用户，您已经取消了本次交易！",
            "This transaction has been cancelled because you didn't press\r\nthe UKey button "
            "in a timely manner."};
        const std::string display = "<b>Payee</b>: X\r\n" + std::string(40, 'A') + "\x1b[31m\r\n";
        const std::string req = kv::dlgproto::ConfirmRequest(1033, texts, display);
        ASSERT_TRUE(ParseRequest(req.data(), req.size(), &request));
        state = std::make_unique<ConfirmState>(
            request, [this](const std::string& a) { answers.push_back(a); });
        dlg = std::make_unique<CConfirmDlg>(nullptr, *state);
    }
    void Feed(const std::string& events) { dlg->Feed(events.data(), events.size()); }
    DialogRequest request;
    std::vector<std::string> answers;
    std::unique_ptr<ConfirmState> state;
    std::unique_ptr<CConfirmDlg> dlg;
};

}  // namespace

TEST_F(ConfirmWindowTest, PlainTextsOnTopWithoutCloseBoxAndEveryStatusFits) {
    const Qt::WindowFlags f = dlg->windowFlags();
    EXPECT_TRUE(f & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(f & Qt::CustomizeWindowHint);
    EXPECT_FALSE(
        f & (Qt::WindowCloseButtonHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint));
    dlg->show();
    // Processing events after show sends the shown answer exactly once.
    QApplication::processEvents();
    EXPECT_EQ(answers, (std::vector<std::string>{"shown\n"}));
    EXPECT_EQ(dlg->windowTitle(), "UKEY Push Button");
    EXPECT_EQ(dlg->Group()->title(), "Prompt message");
    EXPECT_TRUE(dlg->DisplayText()->isReadOnly());
    // CRLF becomes a newline and the escape byte a question mark; the trailing line break leaves
    // no empty last line.
    EXPECT_EQ(dlg->DisplayText()->toPlainText().toStdString(),
              "<b>Payee</b>: X\n" + std::string(40, 'A') + "?[31m");  // without the empty last line
    EXPECT_EQ(dlg->Instruction()->textFormat(), Qt::PlainText);
    // The instruction's %d is filled with 60 before any tick arrives.
    EXPECT_NE(dlg->Instruction()->text().indexOf("less than 60 seconds"), -1);
    // The status line has room for each of its texts at the window's width.
    QLabel* l = dlg->Instruction();
    // room is the label's height before any status change; after each event, the height for the
    // current width must fit in it and the label must not have grown.
    const int room = l->height();
    for (const char* events : {"tick 59\n", "cancelled\n", "timeout\n"}) {
        Feed(events);
        EXPECT_LE(l->heightForWidth(l->width()), room) << events;
        EXPECT_EQ(l->height(), room);
    }
    EXPECT_EQ(l->text().toStdString(),
              "This transaction has been cancelled because you didn't press\nthe UKey "
              "button in a timely manner.");
    // Centred on the screen.
    const QPoint centre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // The window may be off centre by at most 4 pixels of Manhattan distance.
    EXPECT_LE((dlg->geometry().center() - centre).manhattanLength(), 4);
}

TEST_F(ConfirmWindowTest, EscCancelsOnceAndTheWindowStaysUntilTheLibraryClosesIt) {
    // A zero-delay single shot runs once exec has started its event loop, so the keys reach the
    // shown modal window.
    QTimer::singleShot(0, [this] {
        Key(dlg.get(), Qt::Key_Escape);
        Key(dlg.get(), Qt::Key_Escape);
        dlg->close();  // the window manager's close: as Esc, ignored
        EXPECT_TRUE(dlg->isVisible());
        Feed("tick 42\ncancelled\n");
        EXPECT_TRUE(dlg->isVisible());
        EXPECT_EQ(dlg->Instruction()->text(), "尊敬的用户，您已经取消了本次交易！");
        Feed("close\n");
    });
    // exec ends Accepted only through the close event; the two Escapes gave a single cancel
    // answer.
    EXPECT_EQ(dlg->exec(), QDialog::Accepted);
    EXPECT_EQ(answers, (std::vector<std::string>{"shown\n", "cancel\n"}));
}
