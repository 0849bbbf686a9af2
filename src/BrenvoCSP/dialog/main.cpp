// kvcsp-dialog: the provider's dialog helper. Reads one request from
// standard input, shows it (windows with a display, prompts on the
// controlling terminal without one) and writes the one-line answer to
// standard output; every failure answers "cancel". Nothing else ever
// reaches the answer pipe: standard output is moved aside at start.
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "BrenvoCSP/dialog/qt_frontend.h"
#include "BrenvoCSP/dialog/request.h"
#include "BrenvoCSP/dialog/terminal.h"
#include "platform/folders.h"

namespace {

using namespace kv::cspdlg;

std::string ReadRequest(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        in.append(buf, std::size_t(n));
        if (in.size() > kMaxRequestBytes) break;   // refused by the reader
    }
    return in;
}

bool Set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool HaveDisplay() { return Set("WAYLAND_DISPLAY") || Set("DISPLAY") || Set("QT_QPA_PLATFORM"); }

std::string Answer(const std::string& bytes, const char* argv0) {
    DialogRequest r;
    if (!ParseRequest(bytes.data(), bytes.size(), &r)) return AnswerCancel();
    if (HaveDisplay()) {
        static int argc = 1;
        static char* argv[] = {const_cast<char*>(argv0), nullptr};
        QApplication app(argc, argv);
        static const int anchor = 0;
        return RunWithQt(r, kv::plat::ModuleFolder(&anchor));
    }
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return AnswerCancel();
    std::string a = RunOnTerminal(tty, r);
    ::close(tty);
    return a;
}

}  // namespace

int main(int, char** argv) {
    const int answerFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (answerFd < 0) return 1;
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull >= 0) {
        ::dup2(devNull, 1);
        ::close(devNull);
    }
    std::string answer;
    try {
        answer = Answer(ReadRequest(0), argv[0] ? argv[0] : "kvcsp-dialog");
    } catch (...) {
        answer = AnswerCancel();
    }
    const char* p = answer.data();
    std::size_t left = answer.size();
    while (left > 0) {
        const ssize_t n = ::write(answerFd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= std::size_t(n);
    }
    WipeString(answer);
    ::close(answerFd);
    return 0;
}
