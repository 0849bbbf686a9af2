// Balloons without a tray: the tool's main window over a simulated token
// whose certificate ends in 30 days, on a desktop without a tray, sends its
// balloons to the desktop's notification service (freedesktop.org
// notifications). The service here is this test's own, on a private
// session bus (a dbus-daemon started for the run).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QVariantMap>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child.h"
#include "desktop_support.h"
#include "token_setup.h"
#include "tool/core/skf_binding.h"
#include "tool/ui/desktop_notifier.h"
#include "tool/ui/dialogs.h"
#include "tool/ui/main_dlg.h"
#include "tool/ui/strings.h"

// Passed to posix_spawnp so that dbus-daemon inherits this process's environment, including
// QT_QPA_PLATFORM set in main.
extern char** environ;

using namespace kv::tool;
using namespace kv::tool::ui;

namespace {

// Holds the fields taken from Notify's arguments: app from argument 0, replaces from 1, summary
// from 3, body from 4 and actions from 5. The id is assigned by the service.
struct Notice {
    QString app, summary, body;
    uint replaces = 0;
    uint id = 0;
    QStringList actions;
};

// org.freedesktop.Notifications: records each notice, answers its id.
class NoticeService : public QDBusVirtualObject {
public:
    // Decides whether GetCapabilities lists "body-markup". The escaping test toggles it.
    bool markup = true;
    std::vector<Notice> notices;
    QString introspect(const QString&) const override { return {}; }
    // Returns true only for the two members answered here. Any other call returns false.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& c) override {
        if (m.member() == "GetCapabilities") {
            QStringList caps{"body"};
            if (markup) caps << "body-markup";
            c.send(m.createReply(QVariant(caps)));
            return true;
        }
        // Only calls with exactly 8 arguments are recorded. Ids count from 1 in arrival order, so
        // the third notice gets 3, and clearing the vector starts again at 1.
        if (m.member() == "Notify" && m.arguments().size() == 8) {
            const QList<QVariant> a = m.arguments();
            Notice n{a[0].toString(),
                     a[3].toString(),
                     a[4].toString(),
                     a[1].toUInt(),
                     static_cast<uint>(notices.size() + 1),
                     a[5].toStringList()};
            notices.push_back(n);
            // The id is replied as a uint, matching the D-Bus type u.
            c.send(m.createReply(QVariant::fromValue(n.id)));
            return true;
        }
        return false;
    }
};

class DesktopNotices : public ::testing::Test {
protected:
    // Each step stops at its first failure and records it in problem_. SetUp then fails every test
    // with that reason instead of running it.
    static void SetUpTestSuite() {
        if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
            problem_ = "no private session bus (main starts dbus-daemon)";
            return;
        }
        // The connection is opened under its own name, so the service holds
        // org.freedesktop.Notifications on a connection apart from the application's default one.
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromLocal8Bit(std::getenv("DBUS_SESSION_BUS_ADDRESS")), "notice-service"));
        // The fixture owns this raw pointer and deletes it only after unregistering and dropping
        // the bus.
        service_ = new NoticeService;
        if (!bus_->isConnected() ||
            !bus_->registerVirtualObject("/org/freedesktop/Notifications", service_) ||
            !bus_->registerService("org.freedesktop.Notifications")) {
            problem_ = "the test's notification service is not on the bus";
            return;
        }
        sim_ = std::make_unique<kv::sim::SimProcess>();
        if (std::string e = desktop::ServeTokenWithCertificate(*sim_); !e.empty()) {
            problem_ = e;
            return;
        }
        // The SKF function list is loaded from the build's lib folder, and a non-zero result
        // counts as failure.
        if (GetSKFFunctionList(&list_, desktop::BuildDir() + "/lib") != 0)
            problem_ = "SKF library not loaded";
    }
    // The object is unregistered and the connection reset before delete, so the bus no longer
    // refers to the service when it is freed.
    static void TearDownTestSuite() {
        ReleaseSKFFunctionList(list_);
        list_ = nullptr;
        sim_.reset();
        if (bus_) {
            bus_->unregisterService("org.freedesktop.Notifications");
            bus_->unregisterObject("/org/freedesktop/Notifications");
        }
        bus_.reset();
        delete service_;
    }
    void SetUp() override {
        if (!problem_.empty()) FAIL() << problem_;
        // Cleared per test, so counts and ids start anew.
        service_->notices.clear();
        SetUserLanguageId(1033);
        SetCurrentLanguage(0);
    }

    // A tray that is not there (GNOME's default) or is.
    class NoTray : public Tray {
    public:
        explicit NoTray(bool available) : available_(available) {}
        std::vector<QString> balloons;
        bool Available() override { return available_; }
        bool Install(QMenu*, const QString&, std::function<void()>) override { return available_; }
        void SetToolTip(const QString&) override {}
        void ShowBalloon(const QString& text) override { balloons.push_back(text); }
        QRect Geometry() override { return {}; }
        void Remove() override {}

    private:
        bool available_;
    };

    // These are shared by all tests of the suite and set once in SetUpTestSuite.
    static inline std::string problem_;
    static inline std::unique_ptr<QDBusConnection> bus_;
    static inline NoticeService* service_ = nullptr;
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline SKFFunctionList* list_ = nullptr;
};

TEST_F(DesktopNotices, WithoutATrayTheExpiryReminderReachesTheNotificationService) {
    // With no tray, the main window has to send its balloons to the notifier.
    auto tray = std::make_unique<NoTray>(false);
    CMainDlg dlg(list_, std::move(tray), false);
    dlg.SetNotifier(CreateDesktopNotifier());
    // The default-PIN prompt of the token is answered Cancel.
    QTimer answer;
    // Every 20 ms the first open dialog is rejected, which also answers any later prompts.
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (!dlg.OpenDialogs().empty()) dlg.OpenDialogs().front()->reject();
    });
    answer.start(20);
    dlg.Start(false);
    // Finds the first recorded notice whose body mentions the expiry.
    auto expiry = [&]() -> const Notice* {
        for (const Notice& n : service_->notices)
            if (n.body.contains("days away from expiry")) return &n;
        return nullptr;
    };
    ASSERT_TRUE(desktop::WaitFor([&] { return expiry() != nullptr; }))
        << service_->notices.size() << " notices";
    // Looked up again after the wait, since notices may have been added meanwhile.
    const Notice* n = expiry();
    EXPECT_EQ(n->app, "Kalvio USBKey Tools");
    EXPECT_EQ(n->summary, "Kalvio USBKey Tools");
    // The whole 20-byte serial number, the days, the closing request.
    EXPECT_TRUE(n->body.contains(
        QString::fromStdString("The digital certificate of serial number " +
                               desktop::DemoSerialHex() + " is 30 days away from expiry")))
        << n->body.toStdString();
    EXPECT_TRUE(n->body.endsWith("please renew as soon as possible")) << n->body.toStdString();
    // "UKey inserted" came first; each notice replaces the one before.
    ASSERT_GE(service_->notices.size(), 2u);
    EXPECT_EQ(service_->notices.front().body, "UKey inserted");
    EXPECT_EQ(service_->notices.front().replaces, 0u);
    // With ids 1, 2 and 3, the replaces values must read 0, 1 and 2.
    for (std::size_t i = 1; i < service_->notices.size(); ++i)
        EXPECT_EQ(service_->notices[i].replaces, service_->notices[i - 1].id);
    // Lets the main window's workers finish before it is destroyed.
    dlg.WaitWorkers();
}

TEST_F(DesktopNotices, WithATrayTheBalloonStaysAtTheIcon) {
    auto tray = std::make_unique<NoTray>(true);
    NoTray* shown = tray.get();
    CMainDlg dlg(list_, std::move(tray), false);
    dlg.SetNotifier(CreateDesktopNotifier());
    QTimer answer;  // the default-PIN prompt: Cancel
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (!dlg.OpenDialogs().empty()) dlg.OpenDialogs().front()->reject();
    });
    answer.start(20);
    dlg.Start(false);
    // Waits for the insertion balloon and the expiry balloon at the icon.
    ASSERT_TRUE(desktop::WaitFor([&] { return shown->balloons.size() >= 2; }));
    dlg.WaitWorkers();
    // Gives any late notifier call time to reach the service, so the empty check below means none
    // was sent.
    desktop::Pump(500);
    EXPECT_EQ(shown->balloons.front(), "UKey inserted");
    EXPECT_TRUE(shown->balloons.back().contains("days away from expiry"));
    EXPECT_TRUE(service_->notices.empty());
}

// Clicking a notice (the service's ActionInvoked with "default") shows the
// window that has no tray to be opened from; a notice of another program
// does not.
TEST_F(DesktopNotices, ActivatingANoticeShowsTheWindow) {
    CMainDlg dlg(list_, std::make_unique<NoTray>(false), false);
    dlg.SetNotifier(CreateDesktopNotifier());
    QTimer answer;  // the default-PIN prompt: Cancel
    QObject::connect(&answer, &QTimer::timeout, [&] {
        if (!dlg.OpenDialogs().empty()) dlg.OpenDialogs().front()->reject();
    });
    answer.start(20);
    dlg.Start(false);  // "/min": no window
    ASSERT_TRUE(desktop::WaitFor([&] { return !service_->notices.empty(); }));
    const Notice first = service_->notices.front();
    EXPECT_TRUE(first.actions.contains("default")) << first.actions.join(",").toStdString();
    EXPECT_FALSE(dlg.isVisible());
    // Emits ActionInvoked from the test's own connection, with the notice id and the "default"
    // action.
    auto invoke = [&](uint id) {
        QDBusMessage signal = QDBusMessage::createSignal(
            "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "ActionInvoked");
        signal << id << QString("default");
        ASSERT_TRUE(bus_->send(signal));
    };
    // This id matches no notice the tool was given.
    invoke(first.id + 1000);  // not the tool's
    // Half a second for a wrong reaction to show.
    desktop::Pump(500);
    EXPECT_FALSE(dlg.isVisible());
    invoke(first.id);
    EXPECT_TRUE(desktop::WaitFor([&] { return dlg.isVisible(); }));
    dlg.WaitWorkers();
}

TEST_F(DesktopNotices, TextIsEscapedWhereTheServiceReadsMarkup) {
    for (bool markup : {true, false}) {
        service_->markup = markup;
        service_->notices.clear();
        // Created after markup is set for this pass.
        auto notifier = CreateDesktopNotifier();
        notifier->Notify("T", "a<b & c>");
        ASSERT_TRUE(desktop::WaitFor([&] { return !service_->notices.empty(); }));
        // Where markup is read, '<' becomes &lt;, '&' becomes &amp; and '>' becomes &gt;. Where it
        // is not, the text is unchanged.
        EXPECT_EQ(service_->notices.front().body, markup ? "a&lt;b &amp; c&gt;" : "a<b & c>");
    }
    // Restores the default for the tests that follow.
    service_->markup = true;
}

}  // namespace

// A private session bus for the run (dbus-daemon from Debian's packages),
// then the tests offscreen.
int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string base = desktop::UsePrivateFolders();
    // Exits with 2 before any daemon is started.
    if (base.empty()) return 2;
    int out[2];
    pid_t daemon = -1;
    // dup2 clears close-on-exec on the child's stdout, so only the write end reaches dbus-daemon,
    // as its fd 1.
    if (::pipe2(out, O_CLOEXEC) == 0) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // --print-address=1 writes the bus address to fd 1, the pipe. --nofork keeps the spawned
        // pid as the daemon's own, so the kill below reaches it.
        char a0[] = "dbus-daemon", a1[] = "--session", a2[] = "--nofork",
             a3[] = "--print-address=1";
        char* args[] = {a0, a1, a2, a3, nullptr};
        // On failure, daemon is -1, so the read loop and the kill are skipped.
        if (::posix_spawnp(&daemon, a0, &fa, nullptr, args, environ) != 0) daemon = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string address;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        // Reads one byte at a time and stops at the first newline, at end of file, on an error, or
        // when no byte arrives within 10 s.
        while (daemon > 0 && ::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n')
            address += c;
        ::close(out[0]);
        // Set only when something was read. Otherwise, unless the variable already existed,
        // SetUpTestSuite reports that there is no private bus.
        if (!address.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    }
    int rc = 1;
    {
        // The application lives in an inner scope, so it is destroyed before the daemon is stopped
        // and the folders removed.
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        ::testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    if (daemon > 0) {
        ::kill(daemon, SIGTERM);
        // Reaps the daemon after SIGTERM.
        kv_test::WaitPid(daemon, nullptr);
    }
    std::filesystem::remove_all(base);
    return rc;
}
