// The PIN, key, PIN-change and label prompts, the secure entry and the
// cover of the window over simulated tokens through the build's SKF library
// (offscreen). A driver answers the modal dialogs from a script while the
// prompt under test runs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QPointer>
#include <deque>
#include <set>
#include <filesystem>

#include "common/suite_settings.h"
#include "common/ui/key_translation.h"
#include "common/ui/qt/secure_edit_widget.h"
#include "common/ui/qt/soft_keyboard_widget.h"
#include "personalised_image.h"
#include "platform/files.h"
#include "sim_process.h"
#include "tool/core/application_obj.h"
#include "tool/core/skf_binding.h"
#include "tool/ui/dialogs.h"
#include "tool/ui/pin_dialogs.h"
#include "ui_support.h"

using namespace kv::tool;
using namespace kv::tool::ui;

namespace {

// Inserts the token until the window's device watch reports it (the watch
// starts on its own thread and may miss an arrival right at its start).
inline bool InsertUntilSeen(kv::sim::SimProcess& sim, const std::function<bool()>& seen) {
    // Each of at most five attempts inserts the token and waits up to 6 s for `seen`. An insert
    // whose reply does not start with "ok" ends at once with false.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (sim.control(kv::testdata::kPersonalisedSerial, "insert").rfind("ok", 0) != 0)
            return false;
        if (WaitFor(seen, 6000)) return true;
        // On a miss the token is removed and its descriptor is awaited as gone, so the next insert
        // is a fresh arrival the watch can report.
        sim.control(kv::testdata::kPersonalisedSerial, "remove");
        sim.waitDescriptor(kv::testdata::kPersonalisedSerial, false);
    }
    return false;
}

// Runs script steps from the event loop, one at a time: a step returns
// true when it acted. Messages that no step expects are recorded and
// answered OK; the default-PIN prompt is answered Cancel unless a step
// takes it.
class Driver : public QObject {
public:
    using Step = std::function<bool(ToolDialog* top)>;
    // Polls every 5 ms from the event loop, so it keeps acting while a prompt under test holds the
    // caller.
    explicit Driver(CMainDlg& dlg) : dlg_(dlg) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
        timer_.start();
    }
    // Steps run strictly in the order added. The front step is offered the top dialog on every
    // tick until it returns true, so each step must check the dialog's type and return false when
    // the dialog is not its own.
    void Add(Step s) { steps_.push_back(std::move(s)); }
    bool Done() const { return steps_.empty(); }
    std::vector<std::string> messages;  // texts of message dialogs answered

private:
    void Tick() {
        const auto& open = dlg_.OpenDialogs();
        // The top is the last open dialog, or null when none is open. Steps receive the null too.
        ToolDialog* top = open.empty() ? nullptr : open.back();
        // Only the front step is tried on each tick. When it acts, the tick ends without the
        // automatic answer, so a message that a step took is not also recorded in messages.
        if (!steps_.empty() && steps_.front()(top)) {
            steps_.pop_front();
            return;
        }
        // Reached only when there is no step or the front step did not act.
        if (auto* m = dynamic_cast<MessageDlg*>(top)) {
            // This message is answered with code 2 on each tick it is seen, with no "answered"
            // mark, until it closes.
            if (m->Text() == QString::fromStdString(LoadText(228))) {
                QTimer::singleShot(0, m, [m] { m->done(2); });
            } else if (!m->property("answered").toBool()) {
                m->setProperty("answered", true);
                messages.push_back(m->Text().toStdString());
                // Deferred with singleShot(0), so the dialog ends from its own event loop after
                // the tick has returned.
                QTimer::singleShot(0, m, [m] { m->done(1); });
            }
        }
    }
    CMainDlg& dlg_;
    QTimer timer_;
    std::deque<Step> steps_;
};

// Clears the secure edit before feeding each character through SoftKey. A step that retypes
// therefore starts from empty instead of appending to earlier input.
void Type(kv::ui::CMySafeEdit* e, const std::string& text) {
    e->ClearText();
    for (char c : text) e->SoftKey(c);
}

// Deferred, so the click happens after the driver's step has returned. The click may open a modal
// dialog or end one.
void Click(QPushButton* b) {
    QTimer::singleShot(0, b, [b] { b->click(); });
}

class PinUiTest : public UiEnv {
protected:
    // Binds once per suite. A failure is kept in error_ and reported by each test's SetUp.
    static void SetUpTestSuite() { error_ = BindSkfLibrary(&list_); }
    static void TearDownTestSuite() {
        ReleaseSKFFunctionList(list_);
        list_ = nullptr;
    }
    void SetUp() override {
        UiEnv::SetUp();
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        // Every test stops here when the binding failed, because list_ is then not usable.
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        // Each test gets a freshly installed personalised token, served by the simulator.
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
    }
    void TearDown() override {
        // The driver goes first: it holds a reference to dlg_, and its timer would otherwise keep
        // reading a destroyed window.
        driver_.reset();
        dlg_.reset();
        UiEnv::TearDown();
    }
    void Start() {
        dlg_ = std::make_unique<CMainDlg>(list_, Tray(), true);
        // The driver is created before Start(false), so it is already polling when the first read
        // opens its default-PIN prompt.
        driver_ = std::make_unique<Driver>(*dlg_);
        dlg_->Start(false);
        // The first refresh and the workers must finish before the tree can show the init
        // application item.
        ASSERT_TRUE(WaitFor([&] { return dlg_->RefreshCount() >= 1; }));
        dlg_->WaitWorkers();
        ASSERT_TRUE(WaitFor([&] { return Item(kInitAppName) != nullptr; }));
        // The default-PIN prompt of the read is answered Cancel by the driver.
        WaitFor([&] { return false; }, 100);
        // The pause above only pumps events for 100 ms, since its condition is never true. After
        // it, no dialog may remain open.
        ASSERT_TRUE(WaitFor([&] { return dlg_->OpenDialogs().empty(); }));
    }
    QTreeWidgetItem* Item(const std::string& text) {
        // Searches the whole tree for an exact text. The first match wins, and null means none.
        auto items = dlg_->Tree()->findItems(QString::fromStdString(text),
                                             Qt::MatchExactly | Qt::MatchRecursive);
        return items.isEmpty() ? nullptr : items.front();
    }
    CApplicationObj* App() {
        QTreeWidgetItem* i = Item(kInitAppName);
        // The node behind the init application item is cast to CApplicationObj with no type check.
        return i != nullptr ? static_cast<CApplicationObj*>(dlg_->NodeOf(i)) : nullptr;
    }
    CDevObject* Dev() {
        auto* app = App();
        // Null whenever the application item is missing.
        return app != nullptr ? app->Device() : nullptr;
    }
    std::vector<std::string> Balloons() const {
        std::vector<std::string> out;
        // Texts of the tray balloons shown so far, in order.
        for (const QString& b : balloons_->texts) out.push_back(b.toStdString());
        return out;
    }
    // Wrong PINs straight through the library, before the window reads the token.
    void BurnTries(int n) {
        // Connects, opens the application and verifies a wrong PIN n times, ignoring each result
        // and retry count, then closes both handles.
        DEVHANDLE dev = nullptr;
        char serial[] = "KVPERSO01";
        // An ASSERT in a void helper only returns from the helper; the calling test goes on.
        ASSERT_EQ(KV_SKF_CALL(list_, SKF_ConnectDev, serial, &dev), SAR_OK);
        HAPPLICATION app = nullptr;
        char name[64] = "REVA-Zuzivezudiz";
        ASSERT_EQ(KV_SKF_CALL(list_, SKF_OpenApplication, dev, name, &app), SAR_OK);
        for (int i = 0; i < n; ++i) {
            char wrong[] = "000000";
            ULONG retries = 0;
            KV_SKF_CALL(list_, SKF_VerifyPIN, app, 1u, wrong, &retries);
        }
        KV_SKF_CLOSE(list_, SKF_CloseApplication, app);
        KV_SKF_CLOSE(list_, SKF_DisConnectDev, dev);
    }
    // Verifies `pin` on its own connection beside the window. It returns the connect or open
    // result when those fail, else the verify result.
    std::uint32_t VerifyDirect(const std::string& pin) {
        DEVHANDLE dev = nullptr;
        char serial[] = "KVPERSO01";
        if (KV_SKF_CALL(list_, SKF_ConnectDev, serial, &dev) != SAR_OK) return 1;
        HAPPLICATION app = nullptr;
        char name[64] = "REVA-Zuzivezudiz";
        std::uint32_t rc = KV_SKF_CALL(list_, SKF_OpenApplication, dev, name, &app);
        // Copied because SKF_VerifyPIN takes a non-const char pointer.
        std::string p = pin;
        ULONG retries = 0;
        if (rc == SAR_OK) rc = KV_SKF_CALL(list_, SKF_VerifyPIN, app, 1u, p.data(), &retries);
        KV_SKF_CLOSE(list_, SKF_CloseApplication, app);
        KV_SKF_CLOSE(list_, SKF_DisConnectDev, dev);
        return rc;
    }
    // A step that types into the PIN prompt and presses OK.
    static Driver::Step EnterPin(const std::string& pin) {
        // Captures the PIN by value, so the step outlives the caller's string.
        return [pin](ToolDialog* top) {
            auto* p = dynamic_cast<CInputPINDlg*>(top);
            if (p == nullptr) return false;
            Type(p->Edit(), pin);
            Click(p->OkButton());
            return true;
        };
    }
    static Driver::Step ChangePin(const std::string& oldPin, const std::string& newPin,
                                  const std::string& confirm) {
        return [=](ToolDialog* top) {
            auto* c = dynamic_cast<CModifyPINDlg*>(top);
            if (c == nullptr) return false;
            Type(c->Edit(0), oldPin);
            Type(c->Edit(1), newPin);
            Type(c->Edit(2), confirm);
            // While OK is disabled, the step returns false without clicking. The driver then
            // retypes all three fields on the next tick.
            if (!c->OkButton()->isEnabled()) return false;
            Click(c->OkButton());
            return true;
        };
    }
    // A message matches on the first 12 characters of its text formatted with 0. Texts that carry
    // a count, such as 226 with 2 or 5, therefore still match. The step answers with `code` and
    // logs the full text.
    static Driver::Step Answer(int stringId, int code, std::vector<std::string>* log) {
        return [=](ToolDialog* top) {
            auto* m = dynamic_cast<MessageDlg*>(top);
            if (m == nullptr || m->Text().toStdString().rfind(
                                    FormatOne(LoadText(stringId), 0).substr(0, 12), 0) != 0)
                return false;
            // A message already answered by another step or by the driver is not taken again.
            if (m->property("answered").toBool()) return false;
            m->setProperty("answered", true);
            log->push_back(m->Text().toStdString());
            QTimer::singleShot(0, m, [m, code] { m->done(code); });
            return true;
        };
    }

    // list_ and error_ are shared by every test of the suite. sim_, dlg_ and driver_ live for one
    // test.
    static inline SKFFunctionList* list_ = nullptr;
    static inline std::string error_;
    kv::sim::SimProcess sim_;
    std::unique_ptr<CMainDlg> dlg_;
    std::unique_ptr<Driver> driver_;
};

TEST_F(PinUiTest, WrongPinsUntilLockedThenTheRightPinOnAnotherToken) {
    BurnTries(3);  // three tries left
    Start();
    CApplicationObj* app = App();
    ASSERT_NE(app, nullptr);
    ASSERT_EQ(app->Retries(), 3u);
    // Three wrong PINs are queued, and after each one the window reports what is left: 3 tries
    // become 2, then 1, then none.
    for (const char* pin : {"000001", "000002", "000003"}) driver_->Add(EnterPin(pin));
    // VerifyPIN returns 0 when no PIN was accepted.
    EXPECT_EQ(dlg_->VerifyPIN(app), 0);
    EXPECT_TRUE(driver_->Done());
    // The expected messages trace the retries: 226 with 2 after the first wrong PIN, the count
    // text for 1 after the second, and 239 at zero.
    EXPECT_EQ(driver_->messages, (std::vector<std::string>{FormatOne(LoadText(226), 2),
                                                           LoadCountText(226, 1), LoadText(239)}));
    EXPECT_TRUE(dlg_->OpenDialogs().empty());
    ASSERT_FALSE(Balloons().empty());
    // The locked state is also the last balloon.
    EXPECT_EQ(LastOf(Balloons()), LoadText(239));
    // Locked: the prompt no longer opens.
    driver_->messages.clear();
    // With no tries left, VerifyPIN only shows 239 and returns 0; the prompt does not open.
    EXPECT_EQ(dlg_->VerifyPIN(app), 0);
    EXPECT_EQ(driver_->messages, std::vector<std::string>{LoadText(239)});
}

TEST_F(PinUiTest, RightPinAndDeviceKey) {
    Start();
    CApplicationObj* app = App();
    ASSERT_NE(app, nullptr);
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    // OK stays disabled below six characters; only the secure buffer counts.
    driver_->Add([](ToolDialog* top) {
        auto* p = dynamic_cast<CInputPINDlg*>(top);
        if (p == nullptr) return false;
        Type(p->Edit(), "12345");
        EXPECT_FALSE(p->OkButton()->isEnabled());
        // The visible text is five U+2022 bullets. The typed characters live only in the secure
        // buffer.
        EXPECT_EQ(p->Edit()->text(), QString(5, QChar(0x2022)));
        return true;
    });
    driver_->Add(EnterPin(pin));
    // 1 means the PIN was accepted, with no message on the way.
    EXPECT_EQ(dlg_->VerifyPIN(app), 1);
    EXPECT_TRUE(driver_->messages.empty());

    // Key mode: a wrong key keeps the prompt open with message 271; the
    // factory key authenticates (balloon 270).
    const auto& k = SuiteSettings_Get().factoryDevAuthKey;
    // Each key byte becomes one char, to be typed through SoftKey.
    const std::string key(reinterpret_cast<const char*>(k.data()), k.size());
    std::vector<std::string> answered;
    driver_->Add([](ToolDialog* top) {
        auto* p = dynamic_cast<CInputPINDlg*>(top);
        if (p == nullptr) return false;
        // 15 characters leave OK disabled. The 16-character wrong key below enables it and is
        // sent.
        Type(p->Edit(), "0123456789ABCDE");
        EXPECT_FALSE(p->OkButton()->isEnabled());  // 16 characters needed
        Type(p->Edit(), "0123456789ABCDEF");
        Click(p->OkButton());
        return true;
    });
    // Message 271 for the wrong key is answered OK. The prompt is then on top again for the
    // factory key.
    driver_->Add(Answer(271, 1, &answered));
    driver_->Add(EnterPin(key));
    EXPECT_EQ(dlg_->AuthDevice(Dev()), 1);
    EXPECT_EQ(answered, std::vector<std::string>{LoadText(271)});
    EXPECT_EQ(LastOf(Balloons()), LoadText(270));
    // Cancelled: 0 and no balloon.
    const std::size_t balloons = Balloons().size();
    driver_->Add([](ToolDialog* top) {
        auto* p = dynamic_cast<CInputPINDlg*>(top);
        if (p == nullptr) return false;
        // Cancel ends the prompt without any verification.
        Click(p->CancelButton());
        return true;
    });
    // A cancelled authentication returns 0 and adds no balloon.
    EXPECT_EQ(dlg_->AuthDevice(Dev()), 0);
    EXPECT_EQ(Balloons().size(), balloons);
}

TEST_F(PinUiTest, PinChangeRulesOnTheCover) {
    const std::string stubDir = (root_ / "hook").string();
    // The stub hook library is copied into a mode-0700 folder that the window is pointed at with
    // SetHookFolder. The stub writes its calls to the file named in KV_PINWARD_LOG.
    std::filesystem::create_directories(stubDir);
    ::chmod(stubDir.c_str(), 0700);
    std::filesystem::copy_file(KV_PINWARD_STUB, stubDir + "/libPinward.so");
    const std::string hookLog = (root_ / "hook.log").string();
    ::setenv("KV_PINWARD_LOG", hookLog.c_str(), 1);
    Start();
    dlg_->SetHookFolder(stubDir);
    CApplicationObj* app = App();
    ASSERT_NE(app, nullptr);
    const std::string oldPin = SuiteSettings_Get().factoryUserPin;
    std::vector<std::string> answered;
    // Filled by the first step and checked after ModifyPIN returns.
    WId coverId = 0;
    qint64 shownBefore = -1;
    // This step only inspects the cover, which is the change dialog's parent, and returns true
    // without touching the dialog. The next ChangePin acts on the same dialog.
    driver_->Add([&](ToolDialog* top) {
        auto* c = dynamic_cast<CModifyPINDlg*>(top);
        if (c == nullptr) return false;
        auto* cover = dynamic_cast<CClockFullScreen*>(c->parentWidget());
        EXPECT_NE(cover, nullptr);
        if (cover != nullptr) {
            coverId = cover->winId();
            shownBefore = cover->ShownBeforeChange();
            EXPECT_TRUE(cover->windowFlags().testFlag(Qt::FramelessWindowHint));
            EXPECT_TRUE(cover->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            // Opacity 127 of 255, within 0.01.
            EXPECT_NEAR(cover->windowOpacity(), 127.0 / 255.0, 0.01);
        }
        EXPECT_TRUE(dlg_->CoverOpen());
        return true;
    });
    // The refused attempts, in order: a confirmation that differs gives 240, and Kv_826 twice
    // gives 242. The old PIN again gives 241, and 123456 gives 244, answered Cancel. A wrong old
    // PIN gives 226 with 5 tries left.
    driver_->Add(ChangePin(oldPin, "Kv4826", "Kv4827"));
    driver_->Add(Answer(240, 1, &answered));
    driver_->Add(ChangePin(oldPin, "Kv_826", "Kv_826"));
    driver_->Add(Answer(242, 1, &answered));
    driver_->Add(ChangePin(oldPin, oldPin, oldPin));
    driver_->Add(Answer(241, 1, &answered));
    driver_->Add(ChangePin(oldPin, "123456", "123456"));
    driver_->Add(Answer(244, 2, &answered));  // Cancel: refused
    driver_->Add(ChangePin("999999", "Kv4826", "Kv4826"));
    driver_->Add(Answer(226, 1, &answered));
    // The last attempt is accepted, so no message follows it.
    driver_->Add(ChangePin(oldPin, "Kv4826", "Kv4826"));
    // ModifyPIN returns 0 here even though the change took place, as the direct verify below
    // shows.
    EXPECT_EQ(dlg_->ModifyPIN(app), 0);
    EXPECT_TRUE(driver_->Done());
    EXPECT_EQ(answered, (std::vector<std::string>{LoadText(240), LoadText(242), LoadText(241),
                                                  LoadText(244), FormatOne(LoadText(226), 5)}));
    EXPECT_EQ(LastOf(Balloons()), LoadText(238));
    // The success balloon is 238, and the cover is closed again.
    EXPECT_FALSE(dlg_->CoverOpen());
    // The value read from the cover when the change dialog reached the top must be at least 50.
    EXPECT_GE(shownBefore, 50);
    // A direct verify through the library shows that the token now holds the new PIN.
    EXPECT_EQ(VerifyDirect("Kv4826"), SAR_OK);
    std::string calls;
    ASSERT_TRUE(kv::plat::ReadWholeFile(hookLog, calls));
    // The hook log holds exactly one install, for the cover's window id, then one uninstall.
    EXPECT_EQ(calls, "install " + std::to_string(static_cast<unsigned long long>(coverId)) +
                         "\nuninstall\n");
    ::unsetenv("KV_PINWARD_LOG");
}

// Escape on the cover before the PIN change opens ends it (no change, no balloon).
class EscapeOnShow : public QObject {
protected:
    // Reacts only to the Show event of a cover, and returns false so the event is still delivered.
    bool eventFilter(QObject* o, QEvent* e) override {
        // Posted, not sent, so the Escape arrives after the show has completed.
        if (e->type() == QEvent::Show && dynamic_cast<CClockFullScreen*>(o) != nullptr)
            QCoreApplication::postEvent(
                o, new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
        return false;
    }
};

TEST_F(PinUiTest, EscapeOnTheCoverCancels) {
    Start();
    CApplicationObj* app = App();
    ASSERT_NE(app, nullptr);
    bool changeOpened = false;
    // This step never returns true. It stays at the front and only records whether a change dialog
    // ever reached the top, while the driver answers any message.
    driver_->Add([&](ToolDialog* top) {
        changeOpened = changeOpened || dynamic_cast<CModifyPINDlg*>(top) != nullptr;
        return false;
    });
    EscapeOnShow f;
    // Installed on the application, the filter sees the Show of every object, wherever the cover
    // is created.
    qApp->installEventFilter(&f);
    const std::size_t balloons = Balloons().size();
    // ModifyPIN returns 0, and changeOpened stays false because the change dialog never reached
    // the top.
    EXPECT_EQ(dlg_->ModifyPIN(app), 0);
    qApp->removeEventFilter(&f);
    EXPECT_FALSE(changeOpened);
    EXPECT_EQ(Balloons().size(), balloons);
    // The cover is closed again.
    EXPECT_FALSE(dlg_->CoverOpen());
}

TEST_F(PinUiTest, SecureEditKeys) {
    Start();
    CApplicationObj* app = App();
    ASSERT_NE(app, nullptr);
    // Sends press and release synchronously to the widget, with the text each key carries.
    auto key = [](QWidget* w, int k, Qt::KeyboardModifiers m, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, k, m, text);
        QApplication::sendEvent(w, &press);
        QKeyEvent release(QEvent::KeyRelease, k, m, text);
        QApplication::sendEvent(w, &release);
    };
    std::string seen;
    driver_->Add([&](ToolDialog* top) {
        auto* p = dynamic_cast<CInputPINDlg*>(top);
        if (p == nullptr) return false;
        kv::ui::CMySafeEdit* e = p->Edit();
        e->setFocus();
        // Of the five keys below, only A, 1 and b reach the buffer: Ctrl+2 and Left are dropped.
        key(e, Qt::Key_A, Qt::ShiftModifier, "A");
        key(e, Qt::Key_1, Qt::NoModifier, "1");
        key(e, Qt::Key_2, Qt::ControlModifier, "");  // Ctrl held: nothing
        key(e, Qt::Key_Left, Qt::NoModifier, "");    // arrows swallowed
        key(e, Qt::Key_B, Qt::NoModifier, "b");
        char buf[32] = {};
        // Read copies the buffer into buf and returns the byte count. seen is checked after
        // VerifyPIN returns.
        seen.assign(buf, e->Buffer().Read(buf, sizeof buf));
        EXPECT_EQ(e->text(), QString(3, QChar(0x2022)));
        // Shift+Home selects all three characters, so x replaces them: 1 byte. Backspace then
        // leaves 0.
        key(e, Qt::Key_Home, Qt::ShiftModifier, "");  // selects the whole text
        key(e, Qt::Key_X, Qt::NoModifier, "x");
        EXPECT_EQ(e->Buffer().Size(), 1u);
        key(e, Qt::Key_Backspace, Qt::NoModifier, "");
        EXPECT_EQ(e->Buffer().Size(), 0u);
        // Delete at the caret and over a selection; the freed bytes are zero.
        key(e, Qt::Key_C, Qt::NoModifier, "c");
        key(e, Qt::Key_D, Qt::NoModifier, "d");
        key(e, Qt::Key_Home, Qt::NoModifier, "");
        key(e, Qt::Key_Delete, Qt::NoModifier, "");
        EXPECT_EQ(e->Buffer().Size(), 1u);
        key(e, Qt::Key_End, Qt::ShiftModifier, "");
        key(e, Qt::Key_Delete, Qt::NoModifier, "");
        EXPECT_EQ(e->Buffer().Size(), 0u);
        // Every byte of the storage, not only the used part, must be zero after the deletions.
        for (char byte : e->Buffer().Storage()) EXPECT_EQ(byte, 0);
        // The soft keyboard: shown beside the prompt, a permutation of 36 keys.
        Click(p->KeyboardButton());
        return true;
    });
    driver_->Add([&](ToolDialog* top) {
        auto* p = dynamic_cast<CInputPINDlg*>(top);
        // Returns false until the keyboard shows, so it is retried on each tick.
        if (p == nullptr || !p->Keyboard()->isVisible()) return false;
        kv::ui::CSoftKBDlg* kb = p->Keyboard();
        // At the prompt's right edge - 30 (or mirrored at its left edge + 30,
        // or against the screen's right edge, where the screen has no room
        // for it on the right), top + 100, on the screen.
        const QRect pf = p->frameGeometry(), kf = kb->frameGeometry();
        const QRect area = kb->screen()->availableGeometry();
        // frameGeometry().right() is left + width - 1, hence the +1, and one pixel either way is
        // allowed. For a prompt frame from 100 to 499, the keyboard's left edge is 470.
        EXPECT_TRUE(std::abs(kf.left() - (pf.right() + 1 - 30)) <= 1 ||
                    std::abs(kf.right() + 1 - (pf.left() + 30)) <= 1 || kf.right() == area.right())
            << kf.left() << " " << kf.right();
        EXPECT_EQ(kb->y(), pf.top() + 100);
        // The whole keyboard frame must lie within the screen's available area.
        EXPECT_TRUE(area.contains(kf));
        std::set<QString> labels;
        std::vector<QString> lower;
        for (int i = 0; i < 36; ++i) {
            labels.insert(kb->KeyButton(i)->text());
            lower.push_back(kb->KeyButton(i)->text());
        }
        // 36 distinct labels means no key repeats.
        EXPECT_EQ(labels.size(), 36u);
        // Shift changes case only. The second click restores lower case before a key is pressed.
        kb->ShiftButton()->click();  // same order, upper case
        for (int i = 0; i < 36; ++i) EXPECT_EQ(kb->KeyButton(i)->text(), lower[i].toUpper());
        kb->ShiftButton()->click();
        // The buffer was emptied above, so one key press leaves exactly 1 byte.
        kb->KeyButton(0)->click();
        EXPECT_EQ(p->Edit()->Buffer().Size(), 1u);
        kb->close();  // closing hides it
        EXPECT_FALSE(kb->isVisible());
        // Cancelling the prompt makes VerifyPIN return 0.
        Click(p->CancelButton());
        return true;
    });
    EXPECT_EQ(dlg_->VerifyPIN(app), 0);
    EXPECT_EQ(seen, "A1b");
}

TEST_F(PinUiTest, LabelDialog) {
    Start();
    QTreeWidgetItem* tokenItem = Item("Key Device");
    ASSERT_NE(tokenItem, nullptr);
    // The token item is made current before the label dialog opens.
    dlg_->Tree()->setCurrentItem(tokenItem);
    std::vector<std::string> answered;
    driver_->Add([](ToolDialog* top) {
        auto* d = dynamic_cast<CModifyDevLabel*>(top);
        if (d == nullptr) return false;
        // The dialog opens with the current label and a 30-character limit.
        EXPECT_EQ(d->Edit()->text(), "Key Device");
        EXPECT_EQ(d->Edit()->maxLength(), 30);
        // An empty label is sent first. Its message 232 is answered OK, and the dialog stays open
        // for the next step.
        d->Edit()->clear();
        Click(d->OkButton());
        return true;
    });
    driver_->Add(Answer(232, 1, &answered));
    driver_->Add([](ToolDialog* top) {
        auto* d = dynamic_cast<CModifyDevLabel*>(top);
        if (d == nullptr) return false;
        d->Edit()->setText("My Token");
        Click(d->OkButton());
        return true;
    });
    dlg_->ModifyDevLabel(Dev());
    EXPECT_EQ(answered, std::vector<std::string>{LoadText(232)});
    // Balloon 230, and both the tree item and the device show the new label.
    EXPECT_EQ(LastOf(Balloons()), LoadText(230));
    EXPECT_EQ(tokenItem->text(0), "My Token");
    EXPECT_EQ(Dev()->LabelText(), "My Token");
}

// The label edit takes what the token stores: at most 30 characters and 32
// UTF-8 bytes, checked as each character is typed, and the dialog says so.
// A label the token cannot take (put in without typing) fails, and its
// balloon takes the place of the earlier success balloon.
TEST_F(PinUiTest, LabelTakesTheTokensBytes) {
    Start();
    // Each QChar 0x6807 takes 3 bytes in UTF-8.
    const QString han(16, QChar(0x6807));  // 16 Chinese characters: 48 bytes
    const struct {
        const char* what;
        QString typed, kept;
    } cases[] = {
        {"plain", "My Token", "My Token"},
        {"16 Chinese characters", han, han.left(10)},               // 30 bytes; the 11th makes 33
        {"two letters first", "ab" + han, "ab" + han.left(10)},     // exactly 32 bytes
        {"three letters first", "abc" + han, "abc" + han.left(9)},  // 30; the 10th makes 33
        {"29 letters and one character", QString(29, 'x') + han,
         QString(29, 'x') + han.left(1)},                    // 32
        {"40 letters", QString(40, 'x'), QString(30, 'x')},  // the 30 characters
    };
    // The label finally stored: 2 + 10 × 3 = 32 bytes, which is MaxBytes.
    const QString stored = "ab" + han.left(10);
    driver_->Add([&](ToolDialog* top) {
        auto* d = dynamic_cast<CModifyDevLabel*>(top);
        if (d == nullptr) return false;
        EXPECT_EQ(CModifyDevLabel::MaxBytes(), 32);
        for (const auto& c : cases) {
            d->Edit()->clear();
            // Inserting one character at a time lets the edit check each addition. For "abc" with
            // the 3-byte characters: 3 + 9 × 3 = 30, and a 10th would make 33, so it is refused.
            for (QChar ch : c.typed) d->Edit()->insert(QString(ch));  // typed one by one
            EXPECT_EQ(d->Edit()->text(), c.kept) << c.what;
            EXPECT_TRUE(d->Hint()->text().startsWith("At most 32 bytes"))
                << d->Hint()->text().toStdString();
            // The hint ends with the kept text's UTF-8 size, for example ": 32 used" for "ab" and
            // ten of the 3-byte characters.
            EXPECT_TRUE(
                d->Hint()->text().endsWith(QString(": %1 used").arg(c.kept.toUtf8().size())))
                << c.what;
        }
        d->Edit()->clear();
        for (QChar ch : stored) d->Edit()->insert(QString(ch));
        Click(d->OkButton());
        return true;
    });
    dlg_->ModifyDevLabel(Dev());
    EXPECT_EQ(Dev()->LabelText(), stored.toStdString());
    EXPECT_EQ(LastOf(Balloons()), LoadText(230));

    std::vector<std::string> answered;
    driver_->Add([&](ToolDialog* top) {
        auto* d = dynamic_cast<CModifyDevLabel*>(top);
        if (d == nullptr) return false;
        // 48 bytes reach OK with no per-character check.
        d->Edit()->setText(han);  // not typed: the edit's checks are passed by
        Click(d->OkButton());
        return true;
    });
    // The token cannot take the label. Message 231 is answered OK, and the next step rejects the
    // dialog.
    driver_->Add(Answer(231, 1, &answered));
    driver_->Add([](ToolDialog* top) {
        auto* d = dynamic_cast<CModifyDevLabel*>(top);
        if (d == nullptr) return false;
        // Rejected after the step has returned.
        QTimer::singleShot(0, d, [d] { d->reject(); });
        return true;
    });
    dlg_->ModifyDevLabel(Dev());
    EXPECT_EQ(answered, std::vector<std::string>{LoadText(231)});
    // The failure balloon 231 is now last, after 230 from the earlier success. The label stays the
    // stored one.
    EXPECT_EQ(LastOf(Balloons()), LoadText(231));
    EXPECT_EQ(Dev()->LabelText(), stored.toStdString());
}

TEST_F(PinUiTest, DefaultPinPromptLeadsToTheCoverAndIsSuppressed) {
    Start();
    CApplicationObj* app = App();
    ASSERT_NE(app, nullptr);
    std::vector<std::string> answered;
    bool sawCover = false;
    int promptsWhileCover = 0;
    driver_->Add(Answer(228, 1, &answered));  // OK: the PIN change follows
    driver_->Add([&](ToolDialog* top) {
        if (dynamic_cast<CModifyPINDlg*>(top) == nullptr) return false;
        // Records whether the cover is open at the moment the change dialog is on top.
        sawCover = dlg_->CoverOpen();
        // While the cover is open the prompt is not shown again.
        const std::size_t before = dlg_->OpenDialogs().size();
        // Asks for the prompt again from inside the step. Any dialog it opened would raise the
        // count of open dialogs.
        dlg_->OnShowDefaultPinPrompt(app);
        promptsWhileCover = static_cast<int>(dlg_->OpenDialogs().size() - before);
        // Rejected directly within the tick, which ends the change with no new PIN.
        static_cast<CModifyPINDlg*>(top)->reject();
        return true;
    });
    dlg_->OnShowDefaultPinPrompt(app);
    // Exactly one prompt was answered.
    EXPECT_EQ(answered.size(), 1u);
    EXPECT_TRUE(sawCover);
    EXPECT_EQ(promptsWhileCover, 0);
    // After a certificate import the prompt waits for the next refresh command.
    dlg_->OnCommand(ID_CERT_IMPORTED);
    // The workers finish before the prompt is tried again.
    dlg_->WaitWorkers();
    answered.clear();
    // Queued so that a prompt, if one appeared, would be answered Cancel and logged. answered
    // stays empty because none appears.
    driver_->Add(Answer(228, 2, &answered));
    // The application node is looked up again from the tree before the call.
    dlg_->OnShowDefaultPinPrompt(app = App());
    EXPECT_TRUE(answered.empty());
}

TEST_F(PinUiTest, RemovalClosesThePromptAndItsKeyboard) {
    // The token arrives while the window runs, so the window knows its
    // interface paths when they go.
    ASSERT_EQ(sim_.control(kv::testdata::kPersonalisedSerial, "remove").rfind("ok", 0), 0u);
    // The token must be absent when the window starts.
    ASSERT_TRUE(sim_.waitDescriptor(kv::testdata::kPersonalisedSerial, false));
    // Built by hand instead of with Start, which expects the application item right after the
    // first refresh.
    dlg_ = std::make_unique<CMainDlg>(list_, Tray(), true);
    driver_ = std::make_unique<Driver>(*dlg_);
    dlg_->Start(false);
    ASSERT_TRUE(WaitFor([&] { return dlg_->RefreshCount() >= 1; }));
    // The token is reinserted until the application item appears.
    ASSERT_TRUE(InsertUntilSeen(sim_, [&] { return Item(kInitAppName) != nullptr; }));
    dlg_->WaitWorkers();
    // The same 100 ms pause as in Start, so the driver can cancel the default-PIN prompt.
    WaitFor([&] { return false; }, 100);
    ASSERT_TRUE(WaitFor([&] { return dlg_->OpenDialogs().empty(); }));
    CApplicationObj* app = App();
    ASSERT_NE(app, nullptr);
    // QPointer turns null if the keyboard is deleted, so the check after VerifyPIN never reads a
    // freed widget.
    QPointer<kv::ui::CSoftKBDlg> keyboard;
    driver_->Add([&](ToolDialog* top) {
        auto* p = dynamic_cast<CInputPINDlg*>(top);
        if (p == nullptr) return false;
        Click(p->KeyboardButton());
        return true;
    });
    driver_->Add([&](ToolDialog* top) {
        auto* p = dynamic_cast<CInputPINDlg*>(top);
        if (p == nullptr || !p->Keyboard()->isVisible()) return false;
        keyboard = p->Keyboard();
        // The token is removed while the prompt and its keyboard are open. The window must close
        // both.
        EXPECT_EQ(sim_.control(kv::testdata::kPersonalisedSerial, "remove").rfind("ok", 0), 0u);
        return true;
    });
    // VerifyPIN returns 0 when the removal ends the prompt.
    EXPECT_EQ(dlg_->VerifyPIN(app), 0);
    EXPECT_TRUE(keyboard.isNull() || !keyboard->isVisible());
    // The device count drops to 0, and after the workers and pending events the tree shows only
    // "No Device".
    ASSERT_TRUE(WaitFor([&] { return dlg_->DeviceCount() == 0; }));
    dlg_->WaitWorkers();
    QCoreApplication::processEvents();
    EXPECT_EQ(TreeTexts(dlg_->Tree()), std::vector<std::string>{"No Device"});
}

}  // namespace

namespace {

// The tool's key table: Ctrl combinations and arrows are swallowed, nothing
// else (Tab and Alt keys keep their usual meaning in the tool).
TEST(ToolKeyTable, CharactersAndSwallowedKeys) {
    using kv::ui::KeyAction;
    using kv::ui::KeyModifiers;
    const auto policy = kv::ui::KeyPolicy::SwallowCtrlAndArrows;
    // The same letter gives 'a' plain, 'A' with Shift or Caps Lock alone, and 'a' again with both.
    // 96 + 7 inserts '7' only with Num Lock and is otherwise passed on. Ctrl with a letter is
    // swallowed.
    struct Case {
        std::uint32_t key;
        bool shift, caps, num, ctrl;
        KeyAction action;
        char ch;
    } cases[] = {
        {'1', false, false, false, false, KeyAction::Insert, '1'},
        {'1', true, false, false, false, KeyAction::Insert, '!'},
        {'0', true, false, false, false, KeyAction::Insert, ')'},
        {'A', false, false, false, false, KeyAction::Insert, 'a'},
        {'A', true, false, false, false, KeyAction::Insert, 'A'},
        {'A', false, true, false, false, KeyAction::Insert, 'A'},
        {'A', true, true, false, false, KeyAction::Insert, 'a'},
        {96 + 7, false, false, true, false, KeyAction::Insert, '7'},
        {96 + 7, false, false, false, false, KeyAction::PassOn, 0},
        {107, false, false, true, false, KeyAction::Insert, '+'},
        {186, true, false, false, false, KeyAction::Insert, ':'},
        {222, false, false, false, false, KeyAction::Insert, '\''},
        {'A', false, false, false, true, KeyAction::Swallow, 0},
        {37, false, false, false, false, KeyAction::Swallow, 0},
        {40, true, false, false, false, KeyAction::Swallow, 0},
        {9, false, false, false, false, KeyAction::PassOn, 0},  // Tab
        {8, false, false, false, false, KeyAction::Backspace, 0},
        {46, false, false, false, false, KeyAction::Delete, 0},
    };
    // Each case sets the four modifier flags and translates its key. ch is compared only for
    // Insert, since the other actions carry no character.
    for (const Case& c : cases) {
        KeyModifiers m;
        m.shift = c.shift;
        m.capsLock = c.caps;
        m.numLock = c.num;
        m.ctrl = c.ctrl;
        const kv::ui::KeyResult r = kv::ui::TranslateKey(c.key, m, policy);
        EXPECT_EQ(r.action, c.action) << c.key;
        if (c.action == KeyAction::Insert) {
            EXPECT_EQ(r.ch, c.ch) << c.key;
        }
    }
}

}  // namespace
