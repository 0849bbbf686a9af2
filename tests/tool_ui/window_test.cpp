// The main window over the fake function list: tree, balloons, arrival and
// removal, languages, the default-PIN prompt and the commands, the dialogs.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScreen>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTreeWidget>
#include <memory>
#include <utility>

#include "common/client_settings.h"
#include "fake_skf.h"
#include "tool/ui/dialogs.h"
#include "ui_support.h"

using namespace kv::tool::ui;

namespace {

class WindowTest : public UiEnv {
protected:
    void SetUp() override {
        UiEnv::SetUp();
        list_ = kv::skf::SKFFunctionList{};
        fake_ = std::make_unique<fake::Fake>();
    }
    void TearDown() override {
        dlg_.reset();
        fake_.reset();
        UiEnv::TearDown();
    }
    fake::FakeToken& AddToken(const std::string& serial, const std::string& label,
                              bool defaultPin = false) {
        fake::FakeToken& t = fake_->AddToken(serial);
        t.label = label;
        fake::FakeApp app;
        app.name = "APP1";
        app.containers = {"CON1"};
        app.files = {{"FILE1", 10}};
        app.isDefault = defaultPin;
        t.apps.push_back(app);
        return t;
    }
    // Starts the window and waits for the start-up read.
    void Start(bool tray = true) {
        fake::Install(fake_.get(), list_);
        dlg_ = std::make_unique<CMainDlg>(&list_, Tray(tray), false);
        dlg_->Start(false);
        ASSERT_TRUE(WaitFor([&] { return dlg_->RefreshCount() >= 1; }));
        dlg_->WaitWorkers();
        QCoreApplication::processEvents();
    }
    std::vector<std::string> Balloons() const {
        std::vector<std::string> out;
        for (const QString& b : balloons_->texts) out.push_back(b.toStdString());
        return out;
    }

    kv::skf::SKFFunctionList list_{};
    std::unique_ptr<fake::Fake> fake_;
    std::unique_ptr<CMainDlg> dlg_;
};

TEST_F(WindowTest, NoTokenShowsNoDeviceWithoutBalloon) {
    Start();
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
    EXPECT_TRUE(Balloons().empty());
    EXPECT_FALSE(dlg_->isVisible());  // hidden at start while a tray exists
    EXPECT_EQ(dlg_->windowTitle(), "Kalvio USBKey Tools");
    EXPECT_EQ(dlg_->Button(1)->text(), "&Setup");
    EXPECT_EQ(dlg_->Button(1007)->text(), "&Refresh");
    EXPECT_TRUE(dlg_->Button(1007)->isEnabled());
    EXPECT_FALSE(dlg_->Button(1002)->isEnabled());
}

TEST_F(WindowTest, TokensAtStartShowTheirTreeAndOneBalloon) {
    AddToken("SN0001", "First");
    AddToken("SN0002", "Second");
    Start();
    const std::vector<std::string> expected = {
        "Second", "  APP1", "    CON1", "    FILE1(10 Byte)",
        "First",  "  APP1", "    CON1", "    FILE1(10 Byte)"};
    EXPECT_EQ(TreeTexts(dlg_->Tree()), expected);
    EXPECT_EQ(Balloons(), std::vector<std::string>{"UKey inserted"});
    // The last token put in the tree is selected and sets the buttons.
    ASSERT_NE(dlg_->Tree()->currentItem(), nullptr);
    EXPECT_EQ(dlg_->Tree()->currentItem()->text(0), "First");
    EXPECT_EQ(dlg_->Button(1003)->text(), "Change UKey &Label");
    EXPECT_EQ(dlg_->Button(1004)->text(), "&Initialise");
    EXPECT_FALSE(dlg_->Button(1002)->isEnabled());
}

TEST_F(WindowTest, ArrivalAndRemovalWithoutPinCacheEntry) {
    Start();
    AddToken("SNNEW", "Arrived");
    // One token announced on two interfaces: one node.
    dlg_->OnDeviceArrival("SNNEW");
    dlg_->OnDeviceArrival("SNNEW");
    dlg_->OnDeviceArrival("unknown-path");
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg_->DeviceCount(), 1u);
    EXPECT_EQ(TreeTexts(dlg_->Tree()).front(), "Arrived");
    EXPECT_EQ(Balloons(), (std::vector<std::string>{"UKey inserted", "UKey inserted"}));
    // The PIN cache never knew the token (another process dropped its entry):
    // the tool's own record still removes it, once.
    dlg_->OnDeviceRemoval({"SNNEW", "SNNEW", "other"});
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg_->DeviceCount(), 0u);
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
    EXPECT_EQ(LastOf(Balloons()), "UKey removed");
    EXPECT_EQ(Balloons().size(), 3u);
    // An interface nobody knows is ignored.
    dlg_->OnDeviceRemoval({"SNNEW"});
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(Balloons().size(), 3u);
}

TEST_F(WindowTest, LanguageSwitchRetextsWindowMessageAndTree) {
    Start();
    ASSERT_NE(dlg_->TrayMenu(), nullptr);
    QString inside;
    int result = 0;
    WhenDialogOpen(*dlg_, [&] {
        dlg_->OnCommand(ID_LANG_SIMPLIFIED);
        auto* m = dynamic_cast<MessageDlg*>(dlg_->OpenDialogs().front());
        inside = m != nullptr ? m->Text() + "|" + m->windowTitle() : QString();
        dlg_->OpenDialogs().front()->reject();
    });
    result = dlg_->ShowMessage(nullptr, 226, 3, 0);
    EXPECT_EQ(result, 2);
    EXPECT_EQ(inside.toStdString(),
              "PIN码错误，您还有3次重试机会，请重新输入。|Kalvio USBKey 管理工具");
    EXPECT_EQ(dlg_->windowTitle().toStdString(), "Kalvio USBKey 管理工具");
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"无设备"});
    EXPECT_EQ(dlg_->Button(1007)->text().toStdString(), "刷新(&R)");
    EXPECT_EQ(dlg_->Group()->title().toStdString(), "证书");
    dlg_->OnCommand(ID_LANG_TRADITIONAL);
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"無裝置"});
    dlg_->OnCommand(ID_LANG_ENGLISH);
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
    const QList<QAction*> actions = dlg_->TrayMenu()->actions();
    ASSERT_EQ(actions.size(), 5);
    EXPECT_EQ(actions[0]->text(), "Open");
    EXPECT_EQ(actions[2]->text(), "language");
    EXPECT_EQ(actions[4]->text(), "Exit");
    QStringList langs;
    for (QAction* a : actions[2]->menu()->actions()) langs << a->text();
    EXPECT_EQ(langs, (QStringList{"简体中文", "繁體中文", "English"}));
}

// Runs fn once `count` dialogs are open and the last one stays where it is
// for a moment (its place is corrected once its frame is known), from
// inside the innermost loop.
void WhenDialogsOpen(CMainDlg& dlg, std::size_t count, std::function<void()> fn) {
    auto* t = new QTimer;
    t->setInterval(5);
    auto last = std::make_shared<std::pair<QRect, QElapsedTimer>>();
    QObject::connect(t, &QTimer::timeout, [t, &dlg, count, fn, last] {
        if (dlg.OpenDialogs().size() < count || !dlg.OpenDialogs().back()->isVisible()) return;
        const QRect now = dlg.OpenDialogs().back()->frameGeometry();
        if (!last->second.isValid() || now != last->first) {
            *last = {now, QElapsedTimer()};
            last->second.start();
        }
        if (last->second.elapsed() < 150) return;
        t->stop();
        t->deleteLater();
        fn();
    });
    t->start();
}

// A message opens centred on what the user looks at: the main window when it
// is shown, the dialog it comes from, else the screen (the window hidden in
// the tray); never outside the screen's work area.
TEST_F(WindowTest, DialogsOpenOnTheirOwnerOrTheScreensCentre) {
    Start();
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    auto near = [](QPoint a, QPoint b) { return (a - b).manhattanLength() <= 3; };
    const struct {
        const char* what;
        bool shown;
        QPoint at;        // the main window's place when shown
        bool overDialog;  // the message comes from an open version dialog
    } cases[] = {
        {"window hidden in the tray", false, {}, false},
        {"window shown", true, {40, 30}, false},
        {"window at the bottom right corner", true, {area.right() - 60, area.bottom() - 40}, false},
        {"over a dialog", true, {40, 30}, true},
    };
    for (const auto& c : cases) {
        if (c.shown) {
            dlg_->show();
            dlg_->move(c.at);
        } else {
            dlg_->hide();
        }
        QRect message, owner;
        WhenDialogsOpen(*dlg_, c.overDialog ? 2 : 1, [&] {
            message = dlg_->OpenDialogs().back()->frameGeometry();
            if (c.overDialog) owner = dlg_->OpenDialogs().front()->frameGeometry();
            for (ToolDialog* d : std::vector<ToolDialog*>(dlg_->OpenDialogs())) d->reject();
        });
        if (c.overDialog) {
            WhenDialogsOpen(*dlg_, 1, [&] {
                // The version dialog moved away from the window's centre.
                dlg_->OpenDialogs().front()->move(area.topLeft() + QPoint(5, 5));
                dlg_->ShowMessage(nullptr, 231, 0, 0);
            });
            dlg_->OnCommand(1005);
        } else {
            dlg_->ShowMessage(nullptr, 231, 0, 0);
        }
        ASSERT_FALSE(message.isEmpty()) << c.what;
        EXPECT_TRUE(area.contains(message)) << c.what;
        if (c.overDialog)
            EXPECT_TRUE(near(message.center(), owner.center())) << c.what;
        else if (!c.shown)
            EXPECT_TRUE(near(message.center(), area.center())) << c.what;
        else if (area.contains(dlg_->frameGeometry()))
            EXPECT_TRUE(near(message.center(), dlg_->frameGeometry().center())) << c.what;
        else
            EXPECT_TRUE(message.intersects(dlg_->frameGeometry())) << c.what;
    }
}

// A language switch only translates: each button keeps what it offers (a
// disabled "Initialise" left by a removed token stays "Initialise").
TEST_F(WindowTest, ALanguageSwitchKeepsWhatEachButtonOffers) {
    AddToken("SNBTN", "Buttons");
    Start();
    dlg_->Tree()->setCurrentItem(dlg_->Tree()->topLevelItem(0));
    dlg_->OnDeviceRemoval({"SNBTN"});
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    ASSERT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
    std::map<int, bool> enabled;
    for (int id : {1002, 1003, 1004, 1005}) enabled[id] = dlg_->Button(id)->isEnabled();
    const struct {
        int command;
        const char* texts[4];  // buttons 1002 to 1005, with their mnemonics
    } cases[] = {
        {ID_LANG_SIMPLIFIED,
         {"修改应用PIN(&P)", "修改UKey标签(&L)", "初始化(&I)", "查看版本信息(&V)"}},
        {ID_LANG_TRADITIONAL,
         {"修改應用PIN(&P)", "修改UKey標籤(&L)", "初始化(&I)", "查看版本資訊(&V)"}},
        {ID_LANG_ENGLISH,
         {"Change App &PIN", "Change UKey &Label", "&Initialise", "&View Version Info"}},
    };
    for (const auto& c : cases) {
        dlg_->OnCommand(c.command);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(dlg_->Button(1002 + i)->text().toStdString(), c.texts[i]) << c.command;
            EXPECT_EQ(dlg_->Button(1002 + i)->isEnabled(), enabled[1002 + i]) << c.command;
        }
    }
    EXPECT_FALSE(dlg_->Button(1004)->isEnabled());
}

TEST_F(WindowTest, MessageAboutALeavingTokenEndsWithCancel) {
    AddToken("SNMSG", "Msg");
    Start();
    kv::tool::CItemObj* node = dlg_->NodeOf(dlg_->Tree()->topLevelItem(0));
    ASSERT_NE(node, nullptr);
    WhenDialogOpen(*dlg_, [&] { dlg_->OnDeviceRemoval({"SNMSG"}); });
    EXPECT_EQ(dlg_->ShowMessage(node, 247, 0x0A000001, 0), 2);
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg_->DeviceCount(), 0u);
    // The removed token's items no longer lead to a node.
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
}

TEST_F(WindowTest, VersionDialogWithAndWithoutToken) {
    AddToken("SNVER", "Ver");
    Start();
    QString withToken, without;
    WhenDialogOpen(*dlg_, [&] {
        withToken = static_cast<VersionDlg*>(dlg_->OpenDialogs().front())->Text();
        dlg_->OpenDialogs().front()->accept();
    });
    dlg_->OnCommand(1005);
    EXPECT_EQ(withToken.toStdString(),
              "Device ID: SNVER\nCOS Version: 01 02 0A 0B\nVersion: " + ToolVersion());
    // A tree rebuild still queued would select the token again.
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    dlg_->Tree()->setCurrentItem(nullptr);
    WhenDialogOpen(*dlg_, [&] {
        without = static_cast<VersionDlg*>(dlg_->OpenDialogs().front())->Text();
        dlg_->OpenDialogs().front()->accept();
    });
    dlg_->OnCommand(1005);
    EXPECT_EQ(without.toStdString(), "Version: " + ToolVersion());
}

// Closing hides the window, tray or not. With a tray a second start of the
// tool changes nothing (the icon opens the window) and the window has no
// menu of its own; without one the second start shows it again and its
// own menu holds the tray menu's language choice and Exit.
TEST_F(WindowTest, ClosingHidesAndWithoutTrayASecondStartShowsTheWindow) {
    Start();
    EXPECT_EQ(dlg_->WindowMenu(), nullptr);
    dlg_->show();
    ASSERT_TRUE(dlg_->isVisible());
    dlg_->close();
    EXPECT_FALSE(dlg_->isVisible());
    dlg_->OnSecondStart();
    EXPECT_FALSE(dlg_->isVisible());
    dlg_->OnCommand(ID_TRAY_OPEN);
    EXPECT_TRUE(dlg_->isVisible());
    dlg_.reset();

    Start(false);  // a desktop without tray
    QMenuBar* bar = dlg_->WindowMenu();
    ASSERT_NE(bar, nullptr);
    const QList<QAction*> items = bar->actions();
    ASSERT_EQ(items.size(), 2);
    EXPECT_EQ(items[0]->text(), "lan&guage");
    EXPECT_EQ(items[1]->text(), "E&xit");
    ASSERT_NE(items[0]->menu(), nullptr);
    const QList<QAction*> langs = items[0]->menu()->actions();
    ASSERT_EQ(langs.size(), 3);
    const int bodyHeight = dlg_->Group()->geometry().bottom() - dlg_->Group()->geometry().top();
    // In each language the bar is as high as its items and the controls
    // stand below it, all inside the window.
    auto whole = [&](const char* language) {
        SCOPED_TRACE(language);
        EXPECT_TRUE(bar->isVisibleTo(dlg_.get()));
        EXPECT_GE(bar->height(), bar->sizeHint().height());
        for (QAction* a : items) {
            EXPECT_GT(bar->actionGeometry(a).height(), 10);
            EXPECT_LE(bar->actionGeometry(a).bottom(), bar->height() - 1);
        }
        EXPECT_GE(dlg_->Group()->geometry().top(), bar->geometry().bottom() + 1);
        EXPECT_GE(dlg_->Tree()->geometry().top(), bar->geometry().bottom() + 1);
        EXPECT_EQ(dlg_->Group()->geometry().bottom() - dlg_->Group()->geometry().top(), bodyHeight);
        for (QWidget* w : dlg_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (!w->isWindow()) {
                EXPECT_TRUE(dlg_->rect().contains(w->geometry())) << w->objectName().toStdString();
            }
    };
    whole("English");
    langs[1]->trigger();  // traditional Chinese
    EXPECT_EQ(dlg_->windowTitle().toStdString(), "Kalvio USBKey 管理工具");
    EXPECT_EQ(items[0]->text().toStdString(), "語言(&G)");
    EXPECT_EQ(items[1]->text().toStdString(), "結束(&X)");
    whole("traditional Chinese");
    langs[0]->trigger();
    whole("simplified Chinese");
    langs[2]->trigger();
    EXPECT_EQ(items[1]->text(), "E&xit");
    whole("English again");

    dlg_->show();
    dlg_->close();
    EXPECT_FALSE(dlg_->isVisible());
    dlg_->OnSecondStart();
    EXPECT_TRUE(dlg_->isVisible());
    QTimer::singleShot(0, [&] { items[1]->trigger(); });
    EXPECT_EQ(QCoreApplication::exec(), 32786);
}

// Alt+F4 that reaches the window itself (the window manager did not take
// it) closes it as the manager's binding does: hidden, the tool runs on.
// F4 with other modifiers closes nothing.
TEST_F(WindowTest, AltF4ReachingTheWindowClosesIt) {
    Start(false);
    const struct {
        Qt::KeyboardModifiers modifiers;
        bool closes;
    } keys[] = {{Qt::AltModifier, true},
                {Qt::AltModifier | Qt::KeypadModifier, true},
                {Qt::NoModifier, false},
                {Qt::AltModifier | Qt::ShiftModifier, false},
                {Qt::ControlModifier, false}};
    for (const auto& k : keys) {
        SCOPED_TRACE(static_cast<int>(k.modifiers));
        dlg_->show();
        ASSERT_TRUE(dlg_->isVisible());
        // From the focused button up to the window, as the toolkit passes on
        // a key the button does not use.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_F4, k.modifiers);
        QApplication::sendEvent(dlg_->Button(IDC_REFRESH), &press);
        EXPECT_EQ(dlg_->isVisible(), !k.closes);
    }
}

// A tray that goes away while the tool runs: at the next look (a second
// start, or the once-a-second check) the tool serves as without a tray; a
// tray that comes back shows the icon again.
TEST_F(WindowTest, TrayGoneServesAsWithoutTray) {
    Start();
    ASSERT_EQ(dlg_->WindowMenu(), nullptr);
    *trayUp_ = false;
    dlg_->OnSecondStart();
    EXPECT_TRUE(dlg_->isVisible());
    ASSERT_NE(dlg_->WindowMenu(), nullptr);
    // Balloons go to the notices now (none here), not to the gone icon.
    const std::size_t before = balloons_->texts.size();
    dlg_->ShowBalloonNow(219, 0);
    EXPECT_EQ(balloons_->texts.size(), before);
    dlg_->close();
    dlg_->OnSecondStart();
    EXPECT_TRUE(dlg_->isVisible());
    // Back: the icon again (at the check), so a second start changes nothing.
    *trayUp_ = true;
    dlg_->close();
    ASSERT_TRUE(WaitFor([&] {
        dlg_->ShowBalloonNow(219, 0);
        return balloons_->texts.size() > before;
    }));
    dlg_->OnSecondStart();
    EXPECT_FALSE(dlg_->isVisible());
    // Without a second start the check alone notices a tray going.
    *trayUp_ = false;
    ASSERT_TRUE(WaitFor([&] {
        const std::size_t n = balloons_->texts.size();
        dlg_->ShowBalloonNow(219, 0);
        return balloons_->texts.size() == n;
    }));
}

// The tray menu runs by its own keys: the main window's filter, which
// swallows Enter, Escape and Space, does not reach it; Space chooses as
// Return does.
TEST_F(WindowTest, TrayMenuKeepsReturnSpaceAndEscape) {
    Start();
    QMenu* menu = dlg_->TrayMenu();
    ASSERT_NE(menu, nullptr);
    for (int key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Space}) {
        dlg_->hide();
        menu->popup(QPoint(10, 10));
        ASSERT_TRUE(WaitFor([&] { return menu->isVisible(); }));
        menu->setActiveAction(menu->actions().front());  // "Open", as Down makes it
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(menu, &press);
        EXPECT_TRUE(WaitFor([&] { return !menu->isVisible(); })) << key;
        // Return and Space chose "Open"; Escape only closed the menu.
        EXPECT_EQ(dlg_->isVisible(), key != Qt::Key_Escape) << key;
    }
    // The language submenu, and the window's own without a tray: Space
    // chooses the highlighted language.
    dlg_.reset();
    Start(false);
    for (QMenu* m :
         {dlg_->TrayMenu()->actions()[2]->menu(), dlg_->WindowMenu()->actions()[0]->menu()}) {
        ASSERT_NE(m, nullptr);
        SetCurrentLanguage(kLangEnglish);
        dlg_->OnCommand(ID_LANG_ENGLISH);
        m->popup(QPoint(10, 10));
        ASSERT_TRUE(WaitFor([&] { return m->isVisible(); }));
        m->setActiveAction(m->actions()[1]);  // traditional Chinese
        QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
        QApplication::sendEvent(m, &space);
        EXPECT_TRUE(WaitFor([&] { return !m->isVisible(); }));
        EXPECT_EQ(dlg_->windowTitle().toStdString(), "Kalvio USBKey 管理工具");
    }
}

TEST_F(WindowTest, DefaultPinPromptRefreshAndCertificateImport) {
    AddToken("SNDEF", "Def", true);
    int refreshesWhileOpen = -1;
    bool promptWasOpen = false;
    fake::Install(fake_.get(), list_);
    dlg_ = std::make_unique<CMainDlg>(&list_, Tray(), false);
    WhenDialogOpen(*dlg_, [&] {
        promptWasOpen = dlg_->PromptOpen();
        const int before = dlg_->RefreshCount();
        dlg_->OnCommand(IDC_REFRESH);  // nothing while the prompt is open
        dlg_->WaitWorkers();
        refreshesWhileOpen = dlg_->RefreshCount() - before;
        dlg_->OnCommand(ID_CERT_IMPORTED);  // refreshes; the prompt's node goes
    });
    dlg_->Start(false);
    ASSERT_TRUE(WaitFor([&] { return refreshesWhileOpen >= 0 && dlg_->OpenDialogs().empty(); }));
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_TRUE(promptWasOpen);
    EXPECT_EQ(refreshesWhileOpen, 0);
    EXPECT_TRUE(dlg_->AfterImport());
    EXPECT_EQ(dlg_->RefreshCount(), 2);
    // After the import no prompt comes back until the next IDC_REFRESH.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_TRUE(dlg_->OpenDialogs().empty());
    EXPECT_FALSE(dlg_->PromptOpen());
    bool again = false;
    WhenDialogOpen(*dlg_, [&] {
        again = dlg_->PromptOpen();
        dlg_->OpenDialogs().front()->reject();
    });
    dlg_->OnCommand(IDC_REFRESH);
    EXPECT_TRUE(WaitFor([&] { return again; }));
    EXPECT_FALSE(dlg_->AfterImport());
}

TEST_F(WindowTest, OpenerRunsOncePerShownPage) {
    const std::string out = (root_ / "opened").string();
    const std::string stub = (root_ / "opener.sh").string();
    WriteFile(stub, "#!/bin/sh\nprintf '%s|%s\\n' \"$0\" \"$*\" >> " + out + "\n", 0700);
    ::setenv("KVSOFT_URL_OPENER", stub.c_str(), 1);
    ClientSettings s = ClientIni_Defaults();
    s.openurl = 1;
    std::strcpy(s.strurl, "https://example.test/start");
    ASSERT_TRUE(ClientIni_Save(s));
    AddToken("SNURL", "Url");
    Start();
    ASSERT_TRUE(WaitFor([&] { return !ReadFile(out).empty(); }));
    dlg_->OnCommand(IDC_REFRESH);  // the page still counts as shown
    dlg_->WaitWorkers();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    ::unsetenv("KVSOFT_URL_OPENER");
    EXPECT_EQ(ReadFile(out), stub + "|https://example.test/start\n");
    EXPECT_EQ(dlg_->ShownUrl(), "https://example.test/start");
    dlg_->OnDeviceRemoval({"SNURL"});
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(dlg_->ShownUrl(), "");  // forgotten when the list empties
}

TEST_F(WindowTest, QuitCommandsEndTheLoopWithTheirCodes) {
    Start();
    const struct {
        int command;
        int code;
    } cases[] = {{2, 2}, {2000, 2000}, {32786, 32786}};
    for (const auto& c : cases) {
        QTimer::singleShot(0, [&] { dlg_->OnCommand(c.command); });
        EXPECT_EQ(QCoreApplication::exec(), c.code);
    }
}

}  // namespace
