// The dialog helper's body: reading the request, choosing windows, the
// terminal or neither, and writing the answers (main.cpp).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "BrenvoCSP/dialog/confirm_dialog.h"
#include "BrenvoCSP/dialog/helper_main.h"
#include "BrenvoCSP/dialog/qt_frontend.h"
#include "BrenvoCSP/dialog/request.h"
#include "BrenvoCSP/dialog/terminal.h"
#include "common/ui/qt/qt_platforms.h"
#include "common/ui/qt/qt_translation.h"
#include "platform/folders.h"
#include "platform/clock.h"
#include "platform/eintr.h"

namespace kv::cspdlg {
namespace {

std::function<void()> g_qtStarted;

// Reads up to the request's "end" line (the provider closes the pipe after
// it; a confirmation keeps it open for its events). *early gets the bytes
// read past the request.
std::string ReadRequest(int fd, std::string* early) {
    std::string in;
    char buf[4096];
    for (;;) {
        if (const std::size_t n = RequestLength(in.data(), in.size())) {
            early->assign(in, n, std::string::npos);
            in.resize(n);
            break;
        }
        const ssize_t n = kv::plat::RetryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
        if (in.size() > kMaxRequestBytes) break;  // refused by the reader
    }
    return in;
}

bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool HaveDisplay() { return Set("WAYLAND_DISPLAY") || Set("DISPLAY") || Set("QT_QPA_PLATFORM"); }

void WriteAll(int fd, const std::string& s) {
    const char* p = s.data();
    std::size_t left = s.size();
    while (left > 0) {
        const ssize_t n = kv::plat::RetryOnEintr([&] { return ::write(fd, p, left); });
        if (n <= 0) break;
        p += n;
        left -= std::size_t(n);
    }
}

// A confirmation: its answers go out as they come; nothing is left to write.
std::string Confirm(const DialogRequest& r, const std::string& early, int answerFd, bool display) {
    ConfirmState state(r, [answerFd](const std::string& line) { WriteAll(answerFd, line); });
    if (display) {
        ConfirmWithQt(state, 0, early);
        return "";
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    const bool shown = tty >= 0 && ConfirmOnTerminal(tty, 0, early, state);
    if (tty >= 0) ::close(tty);
    return shown ? "" : kv::dlgproto::ConfirmAnswerLine(kv::dlgproto::ConfirmAnswer::Nothing);
}

std::string Answer(const std::string& bytes, const std::string& early, const char* argv0,
                   int answerFd) {
    DialogRequest r;
    if (!ParseRequest(bytes.data(), bytes.size(), &r)) return AnswerCancel();
    if (HaveDisplay()) {
        kv::ui::AllowNoDisplay();
        static int argc = 1;
        static char* argv[] = {const_cast<char*>(argv0), nullptr};
        std::unique_ptr<QApplication> app = std::make_unique<QApplication>(argc, argv);
        if (QGuiApplication::platformName() != "minimal") {
            kv::ui::UseQtTranslation(r.lang);  // Qt's own texts in the request's language
            if (g_qtStarted) g_qtStarted();
            if (r.kind == RequestKind::Confirm) return Confirm(r, early, answerFd, true);
            static const int anchor = 0;
            return RunWithQt(r, kv::plat::ModuleFolder(&anchor));
        }
    }
    if (r.kind == RequestKind::Confirm) return Confirm(r, early, answerFd, false);
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return AnswerCancel();
    std::string a = RunOnTerminal(tty, r);
    ::close(tty);
    return a;
}

// Ends the helper once whoever asked has gone: the read end of the answer
// pipe closed while a window or prompt is up, because the program that
// asked ended (a host that returned from main with a thread still on this
// prompt). No dialog outlives the program it asks for. The end comes as
// SIGTERM, whose handler puts a terminal in a prompt's mode back
// (terminal.cpp); a helper that ignores SIGTERM (inherited) ends shortly
// after all the same.
class AskerWatch {
public:
    explicit AskerWatch(int answerFd) {
        if (::pipe2(wake_, O_CLOEXEC) != 0) return;
        try {
            thread_ = std::thread([this, answerFd] { Run(answerFd); });
        } catch (...) {
        }
    }
    ~AskerWatch() {
        if (thread_.joinable()) {
            const char c = 0;
            (void)!::write(wake_[1], &c, 1);
            thread_.join();
        }
        for (int fd : wake_)
            if (fd >= 0) ::close(fd);
    }
    AskerWatch(const AskerWatch&) = delete;
    AskerWatch& operator=(const AskerWatch&) = delete;

private:
    void Run(int answerFd) {
        // No event asked for the answer pipe: poll reports POLLERR once it
        // has no reader left.
        pollfd p[2] = {{answerFd, 0, 0}, {wake_[0], POLLIN, 0}};
        for (;;) {
            const int r = ::poll(p, 2, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 || p[1].revents != 0 || (p[0].revents & POLLNVAL) != 0) return;
            if (p[0].revents & (POLLERR | POLLHUP)) break;
        }
        ::kill(::getpid(), SIGTERM);
        kv::plat::SleepMs(500);
        ::_exit(1);
    }

    int wake_[2] = {-1, -1};
    std::thread thread_;
};

}  // namespace

int DialogHelperMain(char** argv, std::function<void()> qtStarted) {
    g_qtStarted = std::move(qtStarted);
    const int answerFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (answerFd < 0) return 1;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, 1);
        ::close(devNull);
    }
    std::string answer;
    try {
        const AskerWatch watch(answerFd);
        std::string early;
        const std::string request = ReadRequest(0, &early);
        answer = Answer(request, early, argv[0] ? argv[0] : "kvcsp-dialog", answerFd);
    } catch (...) {
        answer = AnswerCancel();
    }
    WriteAll(answerFd, answer);
    WipeString(answer);
    ::close(answerFd);
    return 0;
}

}  // namespace kv::cspdlg
