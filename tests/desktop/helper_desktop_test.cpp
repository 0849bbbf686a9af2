// The provider's dialog helper's windows on a real desktop, in the three
// languages: each lies wholly on the screen, the PIN dialog and its soft
// keyboard on the cover, the choice dialogs and the message centred on the
// client's window wherever that stands (else on the screen), the signing
// confirmation centred on the screen. With KV_SHOTS_DIR set it saves the
// screenshots of docs/csp.md.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <cstdio>
#include <memory>

#include "BrenvoCSP/dialog/choice_dialogs.h"
#include "BrenvoCSP/dialog/confirm_dialog.h"
#include "BrenvoCSP/dialog/confirm_state.h"
#include "BrenvoCSP/dialog/pin_dialogs.h"
#include "BrenvoCSP/dialog/qt_frontend.h"
#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "BrenvoCSP/prompt/csp_language.h"
#include "common/dialog_protocol.h"
#include "common/ui/qt/qt_translation.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "common/ui/qt/soft_keyboard_widget.h"
#include "desktop_support.h"

using namespace kv::cspdlg;
using namespace desktop;

namespace {

// Pairs the numeric language id written into the request's head with the tag used in trace
// messages and screenshot names.
struct Language {
    std::uint32_t id;
    const char* tag;
};
// Each test loops over these three languages. The id goes into the "lang" line and the tag into
// names such as "csp-pin-zh-TW".
const Language kLanguages[] = {{1033, "en"}, {2052, "zh-CN"}, {1028, "zh-TW"}};

// Sends one synthetic KeyPress per character straight to the widget, without a release and
// regardless of focus. The key code is derived as follows: for the digit '7' it is Qt::Key_0 + 7,
// and for the letter 'e' it is uppercased to 'E', giving Qt::Key_A + 4, which is Qt::Key_E. The
// event's text keeps the original character, so any text other than digits and ASCII letters gives
// a meaningless key code.
void Type(QWidget* w, const QString& text) {
    for (QChar c : text) {
        const int key = c.isDigit() ? Qt::Key_0 + (c.unicode() - '0')
                                    : Qt::Key_A + (c.toUpper().unicode() - 'A');
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
        QApplication::sendEvent(w, &press);
    }
}

class HelperDesktop : public ::testing::Test {
protected:
    // Any non-empty reason from DesktopProblem fails every test of the fixture, so a missing
    // desktop shows as a failure rather than a silent pass.
    void SetUp() override {
        const std::string problem = DesktopProblem();
        if (!problem.empty()) FAIL() << problem;
    }

    // The request's head: its language and the client's window.
    static std::string Head(std::uint32_t lang, QWidget* owner) {
        // 32 bytes hold "0x", up to 16 hex digits and the terminator. With no owner, %llx of 0
        // gives the line "owner 0x0".
        char id[32];
        std::snprintf(id, sizeof id, "0x%llx",
                      owner != nullptr ? static_cast<unsigned long long>(owner->winId()) : 0ull);
        // With language 2052 and no owner, the head is "kvcsp-dialog 1\nlang 2052\nowner 0x0\n".
        // Callers append the body and the closing "end\n".
        return "kvcsp-dialog 1\nlang " + std::to_string(lang) + "\nowner " + id + "\n";
    }

    // Runs the request as the helper does; check sees the window named name.
    static void Run(const std::string& request, const QString& name,
                    std::function<void(QWidget*)> check) {
        DialogRequest r;
        // An ASSERT in a void function returns at once, so a request that fails to parse is never
        // run.
        ASSERT_TRUE(ParseRequest(request.data(), request.size(), &r)) << request;
        // The translation is switched before the request runs, so the window's Qt texts come in
        // the request's language.
        kv::ui::UseQtTranslation(r.lang);
        bool seen = false;
        // RunWithQt blocks in the dialog's own event loop, so this timer fires inside it every 20
        // ms and looks for the window.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            QWidget* w = QApplication::activeModalWidget();
            // Modal windows with another object name are ignored, and once the window has been
            // seen, later ticks do nothing.
            if (seen || w == nullptr || w->objectName() != name || !w->isVisible()) return;
            seen = true;
            poll.stop();
            // This is EXPECT rather than ASSERT, so check still runs even when Settle reports
            // false.
            EXPECT_TRUE(Settle(w));
            check(w);
            // Closes every stacked modal window, top first, such as the soft keyboard above the
            // PIN dialog. Dialogs are rejected so the request ends as cancelled. Before the next
            // one is taken, the loop waits until the closed window is no longer the active modal,
            // so it does not act on the same window twice.
            while (QWidget* still = QApplication::activeModalWidget()) {
                if (auto* d = qobject_cast<QDialog*>(still))
                    d->reject();
                else
                    still->close();
                WaitFor([&] { return QApplication::activeModalWidget() != still; });
            }
        });
        QTimer giveUp;  // a window that never comes (a hung helper): the request ends
        giveUp.setSingleShot(true);
        QObject::connect(&giveUp, &QTimer::timeout, [&] {
            while (QWidget* w = QApplication::activeModalWidget()) w->close();
        });
        giveUp.start(HungMs());
        poll.start(20);
        // Returns only when the request is done, and both timers fire during it.
        RunWithQt(r, "");
        // If the window never showed under this name, giveUp ended the request and this line
        // reports it.
        EXPECT_TRUE(seen) << name.toStdString() << " did not come up";
    }

    // Every window of the helper in one language, with the client's window
    // where it stands (none: the helper was given no window).
    void EveryWindow(const Language& l, QWidget* owner, bool shoot) {
        const char* const* t = CspTableFor(l.id);
        const std::string tag = l.tag;
        // The rectangle the choice dialogs and the message are expected to be centred on: the
        // client's frame, or the work area when no owner is given.
        const QRect around = owner != nullptr ? Frame(owner) : WorkArea();
        Run(Head(l.id, owner) + "pin 31\ncaption " + CspHex(t[8]) + "\nprompt " + CspHex(t[9]) +
                "\nend\n",
            "pinDialog", [&](QWidget* d) {
                // The static_cast relies on the modal window named "pinDialog" being a
                // CPINInputDlg.
                auto* dlg = static_cast<CPINInputDlg*>(d);
                EXPECT_TRUE(OnScreen(dlg));
                // On its cover, which covers the whole screen.
                EXPECT_TRUE(PlacedFrom(dlg, QGuiApplication::primaryScreen()->geometry()));
                Type(dlg->Edit(), "1234");
                dlg->SoftKeyboardButton()->click();
                EXPECT_TRUE(OnScreen(dlg->SoftKeyboard()));
                if (shoot) Shot("csp-pin-" + tag);
            });
        // Hex-encoding each field lets spaces and the newline between the two certificate names
        // travel inside one space-separated entry line.
        Run(Head(l.id, owner) + "device 2\nentry " + CspHex("Tovren UKey") + " " +
                CspHex("KV0000012345") + " " +
                CspHex("CN=Alice Example\nCN=Alice Example (signing)") + "\nentry " +
                CspHex("Backup UKey") + " " + CspHex("KV0000067890") + " " +
                CspHex("CN=Bob Example") + "\nend\n",
            "deviceDialog", [&](QWidget* d) {
                EXPECT_TRUE(OnScreen(d));
                EXPECT_TRUE(PlacedFrom(d, around));
                if (shoot) Shot("csp-device-" + tag);
            });
        Run(Head(l.id, owner) + "app 2\nentry " + CspHex("REVA-Zuzivezudiz") + "\nentry " +
                CspHex("Signing") + "\nend\n",
            "appDialog", [&](QWidget* d) {
                auto* dlg = static_cast<CSelectApp*>(d);
                EXPECT_TRUE(OnScreen(dlg));
                EXPECT_TRUE(PlacedFrom(dlg, around));
                // Selecting all first makes the typed "NEWAPP" replace the shown application name
                // instead of being appended to it.
                dlg->List()->lineEdit()->selectAll();
                Type(dlg->List()->lineEdit(), "NEWAPP");
                Type(dlg->PinEdit(), "123456");
                Type(dlg->KeyEdit(), "0123456789");
                EXPECT_TRUE(OnScreen(dlg));  // taller now, still whole
                if (shoot) Shot("csp-app-" + tag);
            });
        char text[512];
        // The format comes from CspCountText(13, 2) and is filled with the count 2. A result
        // longer than 511 bytes is truncated by snprintf.
        std::snprintf(text, sizeof text, CspCountText(13, 2), 2);
        Run(Head(l.id, owner) + "message " + CspHex(t[3]) + " " + CspHex(text) + "\nend\n",
            "messageBox", [&](QWidget* d) {
                EXPECT_TRUE(OnScreen(d));
                EXPECT_TRUE(PlacedFrom(d, around));
                if (shoot) Shot("csp-message-" + tag);
            });
    }
};

// For each language, the test runs once with no owner, taking screenshots. It then runs with the
// client placed at three spots, without screenshots.
TEST_F(HelperDesktop, EveryWindowOnTheScreenWhereverTheClientStands) {
    // The client's window: a plain top-level window of another size.
    QWidget client;
    client.setObjectName("client");
    client.setWindowTitle("client");
    client.resize(420, 300);
    for (const Language& l : kLanguages) {
        SCOPED_TRACE(l.tag);
        {
            SCOPED_TRACE("no client window");
            // The client is hidden so that, with no owner, nothing of it is left on the screen.
            client.hide();
            EveryWindow(l, nullptr, true);
        }
        client.show();
        // The client must be settled first so that Frame reports the size of a mapped window.
        ASSERT_TRUE(Settle(&client));
        const QRect a = WorkArea();
        const QSize size = Frame(&client).size();
        // With a 1920x1080 work area at 0,0 and a 420x330 frame, the three places are (40,60);
        // (1500,750), where the frame's bottom-right corner meets the work area's; and (1709,0),
        // which leaves the frame about half off the right edge at the top.
        const QPoint places[] = {a.topLeft() + QPoint(40, 60),
                                 a.bottomRight() - QPoint(size.width() - 1, size.height() - 1),
                                 QPoint(a.right() - size.width() / 2, a.top())};
        for (const QPoint& at : places) {
            ASSERT_TRUE(MoveFrameTo(&client, at));
            // The trace is added after the move, so failures show the frame where it actually
            // ended up.
            SCOPED_TRACE("client at " + Text(Frame(&client)));
            EveryWindow(l, &client, false);
        }
        // Hidden before the next language, so that language's no-owner pass has no client showing.
        client.hide();
    }
}

// What a screen reader hears over AT-SPI: the device choice's fields named
// by their captions (their labels), the PIN dialog's soft-keyboard button
// named and focusable, its cover named by the dialog's caption.
TEST_F(HelperDesktop, ScreenReaderNames) {
    // A one-entry device request with no owner, in English.
    const std::string device = Head(1033, nullptr) + "device 1\nentry " + CspHex("Tovren UKey") +
                               " " + CspHex("KV0000012345") + " " + CspHex("CN=Alice Example") +
                               "\nend\n";
    // Parsed here as well, so words holds the same caption texts that the helper's dialog uses for
    // its labels.
    DialogRequest words;
    ASSERT_TRUE(ParseRequest(device.data(), device.size(), &words));
    // Joins the tree's lines into one text for failure messages.
    auto text = [](const std::vector<std::string>& lines) {
        std::string all;
        for (const std::string& l : lines) all += l + "\n";
        return all;
    };
    Run(device, "deviceDialog", [&](QWidget*) {
        std::string why;
        // An empty result means the accessibility tree could not be read, and why then holds the
        // reason.
        const std::vector<std::string> lines = AtspiLines(&why);
        ASSERT_FALSE(lines.empty()) << why;
        // Each caption must match exactly one "text" node, and field 2 of that node's line must
        // equal the caption itself.
        for (const std::string& caption : {words.words.deviceSerial, words.words.deviceCerts}) {
            const std::vector<std::string> found = AtspiFind(lines, "text", caption);
            ASSERT_EQ(found.size(), 1u) << caption << "\n" << text(lines);
            EXPECT_EQ(AtspiField(found.front(), 2), caption) << found.front();
        }
        // The list says its chosen entry; its label names it.
        const std::vector<std::string> list = AtspiFind(lines, "combo_box", "Tovren UKey");
        ASSERT_EQ(list.size(), 1u) << text(lines);
        EXPECT_EQ(AtspiField(list.front(), 2), words.words.deviceChoose) << list.front();
    });
    const char* const* t = CspTableFor(1033);
    const std::string caption = t[8];
    Run(Head(1033, nullptr) + "pin 31\ncaption " + CspHex(t[8]) + "\nprompt " + CspHex(t[9]) +
            "\nend\n",
        "pinDialog", [&](QWidget* d) {
            std::string why;
            const std::vector<std::string> lines = AtspiLines(&why);
            ASSERT_FALSE(lines.empty()) << why;
            // Taking the name from the widget means the test does not depend on the button's
            // wording.
            const std::string keyboard =
                static_cast<CPINInputDlg*>(d)->SoftKeyboardButton()->accessibleName().toStdString();
            const std::vector<std::string> button = AtspiFind(lines, "push_button", keyboard);
            ASSERT_EQ(button.size(), 1u) << text(lines);
            EXPECT_EQ(AtspiField(button.front(), 5), "focusable") << button.front();
            // The cover: a window of its own, named.
            int covers = 0;
            // rfind at position 0 is a prefix test for "0 ". A line counts when field 1 is the
            // caption and its rectangle has exactly the primary screen's size.
            for (const std::string& l : lines)
                covers += l.rfind("0 ", 0) == 0 && AtspiField(l, 1) == caption &&
                          AtspiRect(l).size() == QGuiApplication::primaryScreen()->size();
            EXPECT_EQ(covers, 1) << text(lines);
        });
}

TEST_F(HelperDesktop, ConfirmationCentredOnTheScreen) {
    // Two sets of texts, English and Chinese, each with a %d placeholder in its third text.
    const kv::dlgproto::ConfirmTexts texts[] = {
        {"UKEY Push Button", "Prompt message",
         "Please make sure that the content you submitted is consistent with the content the UKey "
         "display. Press the green button to confirm the transaction in less than %d seconds, or "
         "press the red button to cancel",
         "This transaction is cancelled!",
         "This transaction has been cancelled because you didn't press\r\nthe UKey button in a "
         "timely manner."},
        {"UKey 按键确认", "安全提示",
         "尊敬的用户，请您仔细核对UKey液晶屏中显示的信息与您提交的信息是否一致！请在 %d "
         "秒内按下UKey上的“确认”键进行交易，或按下“取消”键取消交易！",
         "尊敬的用户，您已经取消了本次交易！",
         "尊敬的用户，由于您没有在规定时间内对UKey进行操作，本次交易超时！"},
    };
    for (const auto& t : texts) {
        // Both requests use language id 1033, and only the texts differ.
        const std::string req =
            kv::dlgproto::ConfirmRequest(1033, t, "Payee: Example Trading Co.\r\nAmount: 10\r\n");
        DialogRequest r;
        ASSERT_TRUE(ParseRequest(req.data(), req.size(), &r));
        // The callback discards every line the state hands it.
        ConfirmState state(r, [](const std::string&) {});
        // Without a parent, the dialog is expected centred on the work area.
        CConfirmDlg dlg(nullptr, state);
        dlg.show();
        EXPECT_TRUE(OnScreen(&dlg));
        EXPECT_TRUE(PlacedFrom(&dlg, WorkArea()));
        const std::string timeout =
            kv::dlgproto::ConfirmEventLine(kv::dlgproto::ConfirmEvent::TimedOut);
        // A timed-out event is fed as a protocol line, after which the dialog must still lie
        // wholly on the screen.
        dlg.Feed(timeout.data(), timeout.size());
        EXPECT_TRUE(OnScreen(&dlg));
        const std::string close = kv::dlgproto::ConfirmEventLine(kv::dlgproto::ConfirmEvent::Close);
        dlg.Feed(close.data(), close.size());
        // Pumping lets the close be processed before the dialog leaves scope and the next text set
        // builds a new one.
        Pump(100);
    }
}

}  // namespace
