// The management tool's windows on a real desktop (1024 x 768, a window
// manager with title bars, a tray), in the three languages: every window
// lies wholly on the screen wherever the main window stands (opened from
// the tray: centred; dragged into a corner), the soft keyboards included;
// the label dialog's hint reads whole; Space presses a focused button of
// the main window and Alt with a button's letter presses that button; the
// file dialog speaks the tool's language. With KV_SHOTS_DIR set it saves
// the screenshots of docs/tool.md on the way.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <memory>
#include <optional>

#include "common/ui/qt/secure_edit_widget.h"
#include "common/ui/qt/soft_keyboard_widget.h"
#include "desktop_support.h"
#include "token_setup.h"
#include "sim_process.h"
#include "tool/core/application_obj.h"
#include "tool/core/dev_object.h"
#include "tool/core/skf_binding.h"
#include "tool/ui/command_line.h"
#include "tool/ui/dialogs.h"
#include "tool/ui/main_dlg.h"
#include "tool/ui/pin_dialogs.h"
#include "tool/ui/strings.h"

using namespace kv::tool;
using namespace kv::tool::ui;
using namespace desktop;

namespace {

struct Language {
    int command;
    const char* tag;
};
const Language kLanguages[] = {
    {ID_LANG_ENGLISH, "en"}, {ID_LANG_SIMPLIFIED, "zh-CN"}, {ID_LANG_TRADITIONAL, "zh-TW"}};

bool HasCjk(const QString& s) {
    for (QChar c : s)
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) return true;
    return false;
}

class ToolDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        problem_ = DesktopProblem();
        if (!problem_.empty()) return;
        sim_ = std::make_unique<kv::sim::SimProcess>();
        if (std::string e = ServeTokenWithCertificate(*sim_); !e.empty()) {
            problem_ = e;
            return;
        }
        if (GetSKFFunctionList(&list_, BuildDir() + "/lib") != 0) {
            problem_ = "SKF library not loaded";
            return;
        }
        SetUserLanguageId(1033);
        // The tray takes the icon once it holds the screen's tray selection.
        if (!WaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) {
            problem_ = "no tray on the display (scripts/x-desktop.sh starts trayer)";
            return;
        }
        auto tray = CreateSystemTray();
        tray_ = tray.get();
        dlg_ = new CMainDlg(list_, std::move(tray), true);
        // The token's default PIN brings its prompt right after the start-up
        // read: centred on the screen while the window sits in the tray.
        bool prompted = false;
        OnNextModal([&](QWidget* w) {
            EXPECT_TRUE(OnScreen(w));
            Shot("message");
            prompted = true;
        });
        dlg_->Start(true);
        if (!WaitFor([&] { return dlg_->RefreshCount() >= 1 && prompted; }))
            problem_ = "the start-up read or its default-PIN prompt did not come";
        WaitFor([&] { return !dlg_->PromptOpen(); });
        if (Shooting()) {
            // The arrival balloon at the tray icon (it waits until the tray
            // has placed the icon).
            WaitFor([] {
                for (QWidget* w : QApplication::topLevelWidgets())
                    if (w->isVisible() && w->inherits("QBalloonTip")) return true;
                return false;
            });
            Shot("balloon");
        }
    }
    static void TearDownTestSuite() {
        delete dlg_;
        dlg_ = nullptr;
        ReleaseSKFFunctionList(list_);
        list_ = nullptr;
        sim_.reset();
    }
    void SetUp() override {
        if (!problem_.empty()) FAIL() << problem_;
    }

    static QTreeWidgetItem* ItemWithImage(int image) {
        for (QTreeWidgetItemIterator it(dlg_->Tree()); *it; ++it)
            if ((*it)->data(0, Qt::UserRole + 1).toInt() == image) return *it;
        return nullptr;
    }
    template <typename T>
    static T* Node(int image) {
        QTreeWidgetItem* item = ItemWithImage(image);
        return item != nullptr ? static_cast<T*>(dlg_->NodeOf(item)) : nullptr;
    }
    static void Select(int image) {
        QTreeWidgetItem* item = ItemWithImage(image);
        ASSERT_NE(item, nullptr) << image;
        dlg_->Tree()->setCurrentItem(item);
        dlg_->Tree()->scrollToItem(item);
    }
    // Shows the main window with its frame's top-left corner at p (as if
    // the user dragged it there).
    static ::testing::AssertionResult MoveMain(const QPoint& p) { return MoveFrameTo(dlg_, p); }
    static void ShootIf(bool shoot, const std::string& name) {
        if (shoot) Shot(name);
    }

    // Opens every window of the tool from where the main window stands and
    // checks each lies on the screen, placed from the main window.
    void EveryWindowFromHere(const std::string& tag, bool shoot) {
        const QRect mainFrame = Frame(dlg_);
        const QRect mainInner = dlg_->geometry();
        auto fromMain = [&](QWidget* w) {
            EXPECT_TRUE(OnScreen(w));
            EXPECT_TRUE(PlacedFrom(w, mainFrame));
            EXPECT_EQ(Text(Frame(dlg_)), Text(mainFrame))
                << "the main window moved (its inside was " << Text(mainInner) << ", now "
                << Text(dlg_->geometry()) << ")";
        };
        auto* app = Node<CApplicationObj>(kImageApplication);
        auto* dev = Node<CDevObject>(kImageToken);
        ASSERT_NE(app, nullptr);
        ASSERT_NE(dev, nullptr);

        // The PIN prompt with its soft keyboard.
        OnNextModal([&](QWidget* w) {
            auto* p = dynamic_cast<CInputPINDlg*>(w);
            ASSERT_NE(p, nullptr);
            fromMain(p);
            for (char c : std::string("abc")) p->Edit()->SoftKey(c);
            p->KeyboardButton()->click();
            EXPECT_TRUE(OnScreen(p->Keyboard()));
            ShootIf(shoot, "pin-prompt-" + tag);
        });
        dlg_->VerifyPIN(app);
        // The key prompt with its soft keyboard.
        OnNextModal([&](QWidget* w) {
            auto* p = dynamic_cast<CInputPINDlg*>(w);
            ASSERT_NE(p, nullptr);
            fromMain(p);
            p->KeyboardButton()->click();
            EXPECT_TRUE(OnScreen(p->Keyboard()));
        });
        dlg_->AuthDevice(dev);
        // The PIN change on its cover (the whole screen), with the soft keyboard.
        OnNextModal(
            [&](QWidget* w) {
                auto* c = dynamic_cast<CModifyPINDlg*>(w);
                ASSERT_NE(c, nullptr) << w->objectName().toStdString();
                ASSERT_NE(c->parentWidget(), nullptr);
                EXPECT_EQ(c->parentWidget()->geometry(),
                          QGuiApplication::primaryScreen()->geometry());
                EXPECT_TRUE(OnScreen(c));
                for (char ch : std::string("123456")) c->Edit(0)->SoftKey(ch);
                QWidget* kbButton = c->findChild<QPushButton*>("button1014");
                ASSERT_NE(kbButton, nullptr);
                static_cast<QPushButton*>(kbButton)->click();
                EXPECT_TRUE(OnScreen(c->Keyboard()));
                ShootIf(shoot, "pin-change-" + tag);
            },
            [](QWidget* w) { return dynamic_cast<CModifyPINDlg*>(w) != nullptr; });
        dlg_->ModifyPIN(app);
        // A question.
        OnNextModal([&](QWidget* w) { fromMain(w); });
        dlg_->ShowMessage(nullptr, 244, 0, 4);
        // The label dialog: ten Chinese characters take 30 of the 32 bytes;
        // the hint under the edit reads whole, the count included.
        OnNextModal([&](QWidget* w) {
            auto* d = dynamic_cast<CModifyDevLabel*>(w);
            ASSERT_NE(d, nullptr);
            fromMain(d);
            d->Edit()->clear();
            for (QChar ch : QString::fromUtf8("张三的数字证书钥匙备用盘"))
                d->Edit()->insert(QString(ch));
            EXPECT_EQ(d->Edit()->text().toUtf8().size(), 30);
            QLabel* hint = d->Hint();
            const QRect need = QFontMetrics(hint->font())
                                   .boundingRect(QRect(0, 0, hint->width(), 100000),
                                                 Qt::TextWordWrap | Qt::AlignLeft, hint->text());
            EXPECT_LE(need.height(), hint->height()) << hint->text().toStdString();
            EXPECT_LE(need.width(), hint->width()) << hint->text().toStdString();
            EXPECT_TRUE(d->rect().contains(hint->geometry()));
            EXPECT_TRUE(hint->text().contains("30")) << hint->text().toStdString();
            EXPECT_TRUE(hint->text().contains("32")) << hint->text().toStdString();
            for (QWidget* b : {static_cast<QWidget*>(d->OkButton())})
                EXPECT_GE(b->geometry().top(), hint->geometry().bottom());
            ShootIf(shoot, "label-" + tag);
        });
        dlg_->ModifyDevLabel(dev);
        // Settings, version and About.
        OnNextModal([&](QWidget* w) {
            fromMain(w);
            ShootIf(shoot, "settings-" + tag);
        });
        dlg_->OnCommand(IDOK_SETUP);
        OnNextModal([&](QWidget* w) { fromMain(w); });
        dlg_->ShowVersion(dev);
        OnNextModal([&](QWidget* w) { fromMain(w); });
        dlg_->OnCommand(ID_APP_ABOUT);
        // The certificate view.
        Select(kImageCert);
        OnNextModal([&](QWidget* w) {
            fromMain(w);
            ShootIf(shoot && tag == "en", "certificate");
        });
        dlg_->OnCommand(1004);
        // The certificate file dialog in the tool's language.
        OnNextModal([&](QWidget* w) {
            auto* f = qobject_cast<QFileDialog*>(w);
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(OnScreen(f));
            int buttons = 0;
            for (QAbstractButton* b : f->findChildren<QPushButton*>()) {
                if (!b->isVisible() || b->text().isEmpty()) continue;
                ++buttons;
                if (tag == "en")
                    EXPECT_FALSE(HasCjk(b->text())) << b->text().toStdString();
                else
                    EXPECT_TRUE(HasCjk(b->text())) << b->text().toStdString();
            }
            EXPECT_GE(buttons, 2);
            auto* look = f->findChild<QLabel*>("lookInLabel");
            ASSERT_NE(look, nullptr);
            EXPECT_EQ(HasCjk(look->text()), tag != "en") << look->text().toStdString();
            ShootIf(shoot, "file-dialog-" + tag);
        });
        std::string path;
        EXPECT_FALSE(dlg_->ChooseCertFile(&path));
        Select(kImageToken);
    }

    static inline std::string problem_;
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline SKFFunctionList* list_ = nullptr;
    static inline CMainDlg* dlg_ = nullptr;
    static inline Tray* tray_ = nullptr;  // the window's tray icon
};

TEST_F(ToolDesktop, EveryWindowOnTheScreenWhereverTheMainWindowStands) {
    std::optional<QPoint> centred;
    for (const Language& l : kLanguages) {
        SCOPED_TRACE(l.tag);
        dlg_->OnCommand(l.command);
        const QRect a = WorkArea();
        if (!centred) {
            // Opened from the tray the first time: in the middle of the screen.
            dlg_->ShowFromTray();
            ASSERT_TRUE(Settle(dlg_));
            EXPECT_TRUE(a.adjusted(a.width() / 8, a.height() / 8, -a.width() / 8, -a.height() / 8)
                            .contains(Frame(dlg_).center()))
                << Text(Frame(dlg_));
            centred = Frame(dlg_).topLeft();
        } else {
            ASSERT_TRUE(MoveMain(*centred));
        }
        EXPECT_TRUE(OnScreen(dlg_));
        Select(kImageToken);
        Shot(std::string("tree-") + l.tag);
        {
            SCOPED_TRACE("centred");
            EveryWindowFromHere(l.tag, true);
        }
        const QSize size = Frame(dlg_).size();
        const QPoint corners[] = {a.topLeft(),
                                  a.bottomRight() - QPoint(size.width() - 1, size.height() - 1)};
        for (const QPoint& at : corners) {
            SCOPED_TRACE(Text(QRect(at, size)));
            ASSERT_TRUE(MoveMain(at));
            EXPECT_TRUE(OnScreen(dlg_));
            EveryWindowFromHere(l.tag, false);
        }
    }
    // The keys and certificates, and the PIN prompt with the window in the
    // bottom right corner: its soft keyboard turns to the left.
    dlg_->OnCommand(ID_LANG_ENGLISH);
    Select(kImageCert);
    Shot("tree-certs");
    OnNextModal([&](QWidget* w) {
        auto* p = dynamic_cast<CInputPINDlg*>(w);
        ASSERT_NE(p, nullptr);
        p->KeyboardButton()->click();
        EXPECT_TRUE(OnScreen(p->Keyboard()));
        EXPECT_LT(Frame(p->Keyboard()).left(), Frame(p).left());
        Shot("pin-prompt-corner-en");
    });
    dlg_->VerifyPIN(Node<CApplicationObj>(kImageApplication));
    Select(kImageToken);
}

// Space presses the focused button, Alt and a button's letter presses that
// button (in Chinese the letter in brackets), and Enter, which the main
// window swallows, presses nothing: keys through the X server.
TEST_F(ToolDesktop, KeysPressTheMainWindowsButtons) {
    // Each refresh reads the token again, whose default PIN brings its
    // prompt once more: answered Cancel.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        if (!dlg_->PromptOpen()) return;
        for (ToolDialog* d : dlg_->OpenDialogs())
            if (dynamic_cast<MessageDlg*>(d) != nullptr) d->reject();
    });
    answer.start(50);
    QPushButton* refresh = dlg_->Button(IDC_REFRESH);
    // A key goes through the X server to the window that holds its input
    // focus, and the toolkit drops one meant for a window a modal dialog
    // blocks. So each key waits until the window takes keys: no worker
    // runs, every posted change is served (a default-PIN prompt that a
    // refresh or the rebuilt tree's selection posts has come and been
    // answered), nothing modal is open, the window stands where the window
    // manager put it, it is active and holds the server's focus, and want
    // (if any) has the focus.
    auto takesKeys = [&](QWidget* want) {
        dlg_->WaitWorkers();
        bool ask = true;
        return WaitFor([&] {
            QCoreApplication::sendPostedEvents();
            if (QApplication::activeModalWidget() != nullptr || dlg_->PromptOpen()) {
                ask = true;  // asked again once the prompt is gone
                return false;
            }
            if (ask) {
                dlg_->activateWindow();
                ask = false;
            }
            if (want != nullptr && dlg_->isActiveWindow() && !want->hasFocus())
                want->setFocus(Qt::TabFocusReason);
            return Settled(dlg_) && dlg_->isActiveWindow() && XFocusOn(dlg_) &&
                   refresh->isEnabled() && (want == nullptr || want->hasFocus());
        });
    };
    // A refresh ends with its button enabled again and the token's
    // default-PIN prompt answered.
    auto refreshed = [&](int before) {
        return WaitFor([&] {
            return dlg_->RefreshCount() > before && refresh->isEnabled() && !dlg_->PromptOpen();
        });
    };
    for (const Language& l : kLanguages) {
        SCOPED_TRACE(l.tag);
        dlg_->OnCommand(l.command);
        dlg_->ShowFromTray();
        ASSERT_TRUE(takesKeys(refresh));
        int before = dlg_->RefreshCount();
        XKey("space");
        EXPECT_TRUE(refreshed(before)) << "Space on the focused button";

        ASSERT_TRUE(takesKeys(nullptr));
        before = dlg_->RefreshCount();
        XKey("alt+r");
        EXPECT_TRUE(refreshed(before))
            << "Alt+R (refreshes " << before << " -> " << dlg_->RefreshCount() << ", button "
            << (refresh->isEnabled() ? "enabled" : "disabled") << ", prompt "
            << (dlg_->PromptOpen() ? "open" : "closed") << ", focus in "
            << (QApplication::focusWidget() != nullptr
                    ? QApplication::focusWidget()->objectName().toStdString()
                    : std::string("none"))
            << ")";

        // Enter on the focused button presses nothing; Alt+S after it opens
        // the settings (the X server delivers the keys in order, so Enter
        // has been served by then), Alt+C is its Cancel.
        ASSERT_TRUE(takesKeys(refresh));
        before = dlg_->RefreshCount();
        bool opened = false, cancelled = false;
        auto* t = new QTimer;
        t->setInterval(20);
        QObject::connect(t, &QTimer::timeout, [&, t] {
            auto* d = dynamic_cast<SetDlg*>(QApplication::activeModalWidget());
            if (d == nullptr) return;
            t->stop();
            t->deleteLater();
            opened = true;
            d->activateWindow();
            EXPECT_TRUE(WaitFor([&] { return Settled(d) && d->isActiveWindow() && XFocusOn(d); }))
                << "the settings never took the keyboard";
            XKey("alt+c");
            cancelled = WaitFor([&] { return !d->isVisible(); });
            if (d->isVisible()) d->reject();
        });
        t->start();
        XKey("Return");
        XKey("alt+s");
        EXPECT_TRUE(WaitFor([&] { return opened && QApplication::activeModalWidget() == nullptr; }))
            << "Alt+S (modal "
            << (QApplication::activeModalWidget() != nullptr
                    ? QApplication::activeModalWidget()->objectName().toStdString()
                    : std::string("none"))
            << ", prompt " << (dlg_->PromptOpen() ? "open" : "closed") << ", active "
            << dlg_->isActiveWindow() << ", X focus " << XFocusOn(dlg_) << ", focus in "
            << (QApplication::focusWidget() != nullptr
                    ? QApplication::focusWidget()->objectName().toStdString()
                    : std::string("none"))
            << ", refreshes " << before << " -> " << dlg_->RefreshCount() << ")";
        EXPECT_TRUE(cancelled) << "Alt+C";
        if (!opened) {
            t->stop();
            t->deleteLater();
        }
        dlg_->WaitWorkers();
        EXPECT_EQ(dlg_->RefreshCount(), before) << "Enter is swallowed";
        EXPECT_TRUE(dlg_->isVisible());
    }
    dlg_->OnCommand(ID_LANG_ENGLISH);
}

// The tray menu by keyboard: opened at the icon (right button), Down and
// Return choose "Open", which shows the window; Escape closes the menu and
// chooses nothing. The main window's key filter does not reach the menu.
TEST_F(ToolDesktop, TrayMenuByKeyboard) {
    ASSERT_NE(tray_, nullptr);
    QMenu* menu = dlg_->TrayMenu();
    const QRect icon = tray_->Geometry();
    ASSERT_FALSE(icon.isEmpty()) << "the tray has not placed the icon";
    // Right button on the icon, from elsewhere as a hand moves the pointer;
    // a click the icon missed (now and then the first after a while) is
    // made again, as a user would.
    auto openMenu = [&] {
        const QPoint at = icon.center();
        const std::string cmd = "xdotool mousemove 10 10 sleep 0.1 mousemove " +
                                std::to_string(at.x()) + " " + std::to_string(at.y()) +
                                " sleep 0.1 click 3";
        for (int attempt = 0; attempt < 5 && !menu->isVisible(); ++attempt) {
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            WaitFor([&] { return menu->isVisible(); }, 3000);
        }
        ASSERT_TRUE(menu->isVisible()) << "no menu at the icon";
    };
    for (const char* keys : {"Escape", "Down Return"}) {
        SCOPED_TRACE(keys);
        dlg_->hide();
        ASSERT_TRUE(WaitFor([&] { return !dlg_->isVisible(); }));
        openMenu();
        XKey(keys);
        EXPECT_TRUE(WaitFor([&] { return !menu->isVisible(); })) << "the menu stays open";
        if (std::string(keys) == "Escape") {
            EXPECT_FALSE(dlg_->isVisible());
        } else {
            EXPECT_TRUE(WaitFor([&] { return dlg_->isVisible(); })) << "Open not chosen";
        }
    }
    EXPECT_TRUE(Settle(dlg_));
}

// What a screen reader hears over AT-SPI: the tree named (and its one
// column header, which Qt otherwise calls "1"), every PIN and key field
// named by its caption, the soft-keyboard button by the keyboard's title.
TEST_F(ToolDesktop, ScreenReaderNames) {
    dlg_->OnCommand(ID_LANG_ENGLISH);
    dlg_->ShowFromTray();
    ASSERT_TRUE(Settle(dlg_));
    std::string error;
    std::vector<std::string> lines = AtspiLines(&error);
    ASSERT_FALSE(lines.empty()) << error;
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    const std::vector<std::string> tree = AtspiFind(lines, "tree", "Cert");
    ASSERT_EQ(tree.size(), 1u) << all;
    EXPECT_EQ(AtspiField(tree.front(), 3), "Cert") << tree.front();  // its column's header
    EXPECT_EQ(AtspiFind(lines, "table_column_header", "Cert").size(), 1u) << all;
    EXPECT_TRUE(AtspiFind(lines, "table_column_header", "1").empty()) << all;

    // The prompts' fields, each while its prompt is open.
    auto* app = Node<CApplicationObj>(kImageApplication);
    auto* dev = Node<CDevObject>(kImageToken);
    ASSERT_NE(app, nullptr);
    ASSERT_NE(dev, nullptr);
    const struct {
        const char* what;
        std::function<void()> open;
        std::vector<std::string> fields;
    } prompts[] = {
        {"PIN prompt", [&] { dlg_->VerifyPIN(app); }, {"Input PIN:"}},
        {"key prompt", [&] { dlg_->AuthDevice(dev); }, {"Input KEY:"}},
        {"PIN change", [&] { dlg_->ModifyPIN(app); }, {"Old PIN:", "New PIN:", "Confirm PIN:"}},
    };
    for (const auto& p : prompts) {
        SCOPED_TRACE(p.what);
        bool checked = false;
        OnNextModal(
            [&](QWidget*) {
                std::string why;
                const std::vector<std::string> in = AtspiLines(&why);
                ASSERT_FALSE(in.empty()) << why;
                std::string text;
                for (const std::string& l : in) text += l + "\n";
                // Named by its caption, which is also its label for the reader.
                for (const std::string& f : p.fields) {
                    const std::vector<std::string> found = AtspiFind(in, "text", f);
                    ASSERT_EQ(found.size(), 1u) << f << "\n" << text;
                    EXPECT_EQ(AtspiField(found.front(), 2), f) << found.front();
                }
                EXPECT_EQ(AtspiFind(in, "push_button", "Soft Keyboard (Tovren)").size(), 1u)
                    << text;
                checked = true;
            },
            [](QWidget* w) {
                return dynamic_cast<CMainDlg*>(w) == nullptr &&
                       dynamic_cast<CClockFullScreen*>(w) == nullptr;
            });
        p.open();
        EXPECT_TRUE(checked);
    }
}

// The "/get" switch's box: the whole title, the icon of its kind, centred.
TEST_F(ToolDesktop, SwitchBoxOnTheScreen) {
    RunSwitch(Switch::Create);
    auto box = MakeSwitchMessageBox(RunSwitch(Switch::Get));
    box->show();
    EXPECT_TRUE(OnScreen(box.get()));
    Shot("switch-get");
    box->close();
}

}  // namespace
