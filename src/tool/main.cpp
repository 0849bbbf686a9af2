// Kalvio_DIzoRido: the token management tool. It lives in the tray, shows
// the present tokens and follows their arrival and removal.
//
// Exit status: 0 a switch was handled or the window ended by message; 1
// another instance runs; 2, 208 (command 2000) or 18 (tray "Exit", 32786):
// the quit command's code, kept to its low 8 bits as the system does;
// 3 the SKF library was not bound after three attempts or there is no display.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/notify_socket.h"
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

bool HasDisplay() {
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (d != nullptr && *d != '\0') || (w != nullptr && *w != '\0');
}

// A window can be made: a display, or a platform plugin chosen explicitly
// (tests run offscreen).
bool CanShowWindows() {
    const char* p = std::getenv("QT_QPA_PLATFORM");
    return HasDisplay() || (p != nullptr && *p != '\0');
}

// The single-instance lock: an exclusive flock on a 0600 file in the user's
// 0700 folder, held until the process ends. -1 when busy, -2 on failure.
int TakeInstanceLock() {
    std::string folder;
    if (!kv::notify::EnsureUserFolder(&folder)) return -2;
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
    const std::string argument = JoinArguments(argc, argv);
    const Switch sw = ParseArgument(argument);

    if (sw == Switch::On || sw == Switch::Off || sw == Switch::Get || sw == Switch::Create) {
        const SwitchResult r = RunSwitch(sw);
        if (HasDisplay()) {
            QApplication app(argc, argv);
            kv::ui::UseQtTranslation(EffectiveLanguageId());
            MakeSwitchMessageBox(r)->exec();
        } else {
            std::fputs(r.text.c_str(), stdout);
        }
        return 0;
    }

    const int lock = TakeInstanceLock();
    if (lock == -1) return 1;

    const std::string folder =
        kv::plat::ModuleFolder(reinterpret_cast<const void*>(&TakeInstanceLock));
    ClientLog_Start(folder);
    if (lock < 0) LogWrite(1, "single-instance lock not taken");
    if (!CanShowWindows()) {
        LogWrite(1, "no display");
        std::fputs("Kalvio_DIzoRido: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)\n",
                   stderr);
        return kExitNotBound;
    }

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
        return kExitNotBound;
    }

    int rc = 0;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        auto* dlg = new CMainDlg(SkfList(), CreateSystemTray());
        // Without a tray, balloons become the desktop's notices.
        dlg->SetNotifier(CreateDesktopNotifier());

        // Commands of the other deliverables arrive on the notify socket.
        kv::notify::Listener listener;
        std::atomic<bool> stop{false};
        std::thread serve;
        const std::string sock = kv::notify::SocketPath();
        if (const int err = listener.Open(sock); err != 0) {
            LogWrite(1, "notify socket %s not opened [%d]", sock.c_str(), err);
        } else {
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
                        dlg, [dlg, id] { dlg->OnCommand(id); }, Qt::QueuedConnection);
                }
            });
        }
        dlg->Start(sw != Switch::Min);
        rc = app.exec();
        stop = true;
        listener.Cancel();
        if (serve.joinable()) serve.join();
        listener.Close();
        delete dlg;
    }
    FreeSkfLibrary();
    if (lock >= 0) ::close(lock);
    return rc;
}
