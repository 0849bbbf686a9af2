// Kalvio_DIzoRido: the token management tool. It lives in the tray, shows
// the present tokens and follows their arrival and removal.
//
// Exit status: 0 a switch was handled or the window ended by message; 1
// another instance runs; 2, 208 (command 2000) or 18 (tray "Exit", 32786):
// the quit command's code, kept to its low 8 bits as the system does;
// 3 the SKF library was not bound after three attempts, or there is no
// display (none named, or the one named cannot be opened). "--help" or "-h"
// prints the usage and ends with 0, whatever runs already.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/notify_socket.h"
#include "common/ui/qt/qt_platforms.h"
#include "common/ui/qt/qt_translation.h"
#include "platform/folders.h"
#include "platform/waits.h"
#include "tool/core/client_log.h"
#include "tool/core/skf_binding.h"
#include "tool/ui/command_line.h"
#include "tool/ui/desktop_notifier.h"
#include "tool/ui/dialogs.h"
#include "tool/ui/main_dlg.h"
#include "tool/ui/strings.h"

namespace {

constexpr int kExitNotBound = 3;
constexpr std::uint32_t kStartDelayMs = 500;
constexpr std::uint32_t kStartDelayMinMs = 1500;
constexpr std::uint32_t kBindPauseMs = 3000;
constexpr const char* kLockName = "Tovren_Kalvio_MAIN_DIALOG_SIGNLE_FLAG.lock";

bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

bool HasDisplay() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY"); }

// A window can be made: a display, or a platform plugin chosen explicitly
// (tests run offscreen).
bool CanShowWindows() { return HasDisplay() || Set("QT_QPA_PLATFORM"); }

QtMessageHandler g_qtMessages = nullptr;

// While the display is tried, the toolkit's own words on a display it
// cannot open are dropped: the program's one line says it.
void DropPlatformMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (context.category != nullptr && std::strncmp(context.category, "qt.qpa", 6) == 0) return;
    if (g_qtMessages != nullptr) g_qtMessages(type, context, text);
}

// The application object on a display that opened; null (and *why set)
// when none did.
std::unique_ptr<QApplication> OpenDisplay(int& argc, char** argv, std::string* why) {
    kv::ui::AllowNoDisplay();
    g_qtMessages = qInstallMessageHandler(DropPlatformMessages);
    auto app = std::make_unique<QApplication>(argc, argv);
    qInstallMessageHandler(g_qtMessages);
    if (QGuiApplication::platformName() != QLatin1String("minimal")) return app;
    *why = Set("WAYLAND_DISPLAY") && !Set("DISPLAY")
               ? std::string("the Wayland display \"") + std::getenv("WAYLAND_DISPLAY") +
                     "\" cannot be opened"
               : std::string("the display \"") + (Set("DISPLAY") ? std::getenv("DISPLAY") : "") +
                     "\" cannot be opened";
    return nullptr;
}

// Another copy runs: a start that is not the token service's ("/min") asks
// it to show its window. The running copy may still be starting: its socket
// comes within moments of its lock.
void AskRunningToolToShow() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int rc = kv::notify::SendToTool(kv::notify::kSecondStart);
        if (rc != ENOENT && rc != ECONNREFUSED) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The single-instance lock: an exclusive flock on a 0600 file in the user's
// 0700 folder (kv::notify::EnsureUserFolder; root's is never the service
// folder), held until the process ends. -1 when busy, -2 on failure.
int TakeInstanceLock(const std::string& folder) {
    if (folder.empty()) return -2;
    const std::string path = folder + kLockName;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kv::tool;
    using namespace kv::tool::ui;
    if (AsksForHelp(argc, argv)) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    const std::string argument = JoinArguments(argc, argv);
    const Switch sw = ParseArgument(argument);

    if (sw == Switch::On || sw == Switch::Off || sw == Switch::Get || sw == Switch::Create) {
        const SwitchResult r = RunSwitch(sw);
        // The box where a display opens, else the text on standard output.
        std::string why;
        std::unique_ptr<QApplication> app = HasDisplay() ? OpenDisplay(argc, argv, &why) : nullptr;
        if (app) {
            kv::ui::UseQtTranslation(EffectiveLanguageId());
            MakeSwitchMessageBox(r)->exec();
        } else {
            std::fputs(r.text.c_str(), stdout);
        }
        return 0;
    }

    // The user's folder for the lock and the notify socket; without one both
    // are skipped (said in the log), and no folder is changed to make room.
    std::string ownFolder, ownProblem;
    kv::notify::EnsureUserFolder(&ownFolder, &ownProblem);
    const int lock = TakeInstanceLock(ownFolder);
    if (lock == -1) {
        if (sw != Switch::Min) AskRunningToolToShow();
        return 1;
    }

    const std::string folder =
        kv::plat::ModuleFolder(reinterpret_cast<const void*>(&TakeInstanceLock));
    ClientLog_Start(folder);
    if (ownFolder.empty())
        LogWrite(1, "single-instance lock and notify socket skipped: %s", ownProblem.c_str());
    else if (lock < 0)
        LogWrite(1, "single-instance lock not taken");
    if (!CanShowWindows()) {
        LogWrite(1, "no display");
        std::fputs("Kalvio_DIzoRido: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n",
                   stderr);
        return kExitNotBound;
    }
    // The display first: a display that cannot be opened ends the start at
    // once, before the start delay and the library.
    std::string why;
    std::unique_ptr<QApplication> app = OpenDisplay(argc, argv, &why);
    if (!app) {
        LogWrite(1, "no display: %s", why.c_str());
        std::fprintf(stderr, "Kalvio_DIzoRido: no display (%s)\n", why.c_str());
        if (lock >= 0) ::close(lock);
        return kExitNotBound;
    }
    app->setQuitOnLastWindowClosed(false);

    // The notify socket listens from now on: a command sent while the tool
    // is still starting (another start, a refresh) waits there until the
    // window serves it.
    kv::notify::Listener listener;
    const std::string sock = ownFolder + kv::notify::kSocketName;
    const int listenError = ownFolder.empty() ? ENOENT : listener.Open(sock);
    if (listenError != 0 && !ownFolder.empty())
        LogWrite(1, "notify socket %s not opened [%d]", sock.c_str(), listenError);

    std::this_thread::sleep_for(std::chrono::milliseconds(
        kv::plat::WaitMs(sw == Switch::Min ? kStartDelayMinMs : kStartDelayMs)));
    bool bound = false;
    for (int attempt = 0; attempt < 3 && !bound; ++attempt) {
        if (attempt > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kv::plat::WaitMs(kBindPauseMs)));
        bound = LoadSkfLibrary() == 0;
    }
    if (!bound) {
        std::fprintf(stderr, "Kalvio_DIzoRido: the SKF library %s cannot be loaded (%s); ending.\n",
                     kv::skf::kSkfLibraryFile, SkfLoadError().c_str());
        listener.Close();
        app.reset();
        if (lock >= 0) ::close(lock);
        return kExitNotBound;
    }

    int rc = 0;
    {
        auto* dlg = new CMainDlg(SkfList(), CreateSystemTray());
        // Without a tray, balloons become the desktop's notices.
        dlg->SetNotifier(CreateDesktopNotifier());

        // Commands of the other deliverables arrive on the notify socket.
        std::atomic<bool> stop{false};
        std::thread serve;
        if (listenError == 0) {
            serve = std::thread([&] {
                while (!stop) {
                    kv::notify::Received got;
                    const int n = listener.Next(-1, &got);
                    if (n < 0) break;
                    if (n == 0) continue;
                    if (!got.accepted) {
                        LogWrite(1, "notify socket: record from uid %u dropped: %s", got.peerUid,
                                 got.reason);
                        continue;
                    }
                    const int id = static_cast<int>(got.record.command);
                    QMetaObject::invokeMethod(
                        dlg,
                        [dlg, id] {
                            if (id == static_cast<int>(kv::notify::kSecondStart))
                                dlg->OnSecondStart();
                            else
                                dlg->OnCommand(id);
                        },
                        Qt::QueuedConnection);
                }
            });
        }
        dlg->Start(sw != Switch::Min);
        rc = app->exec();
        stop = true;
        listener.Cancel();
        if (serve.joinable()) serve.join();
        listener.Close();
        delete dlg;
    }
    app.reset();
    FreeSkfLibrary();
    if (lock >= 0) ::close(lock);
    return rc;
}
