/*
 * Runs the dialog requests as prompts on a terminal descriptor and shows a signing confirmation
 * there. TtyMode changes local-mode flags while it lives and keeps the saved settings in globals
 * so that RestoreAndExit can put them back from a signal handler; they share one set of globals,
 * so they are used one at a time here. ReadLine reads byte by byte up to a line feed, ReadSecret
 * reads PINs and keys with echo off into a SecureEdit, and Choice turns a typed number into an
 * index. Captions, prompts, labels and names from the request pass through TerminalSafe before
 * they are written.
 */
#include "BrenvoCSP/dialog/terminal.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "common/ui/choice_models.h"
#include "common/ui/pin_dialog_model.h"
#include "platform/memory.h"
#include "platform/eintr.h"

namespace kv::cspdlg {
namespace {

// How many unusable answers a PIN or key prompt takes before it cancels.
constexpr int kAttempts = 3;
constexpr std::size_t kLineMax = 256;

// The terminal's settings while they are changed, for the signal handler.
int g_ttyFd = -1;
struct termios g_saved;
// Set only while the terminal holds changed settings; the handler and destructor restore only
// then.
volatile sig_atomic_t g_changed = 0;

void RestoreAndExit(int) {
    // Only async-signal-safe calls are made here; _exit ends the helper without running
    // destructors.
    if (g_changed) ::tcsetattr(g_ttyFd, TCSANOW, &g_saved);
    ::_exit(1);
}

// Local-mode flags changed while this lives (echo off for a secret; no line
// editing, echo or signal keys while a confirmation waits for Esc or
// Ctrl-C); the settings come back on every way out, including a signal that
// ends the helper.
class TtyMode {
public:
    TtyMode(int fd, tcflag_t clear, tcflag_t set) {
        // If the settings cannot be read, nothing is changed and no handlers are installed.
        if (::tcgetattr(fd, &g_saved) != 0) return;
        g_ttyFd = fd;
        struct sigaction sa {};
        sa.sa_handler = RestoreAndExit;
        sigemptyset(&sa.sa_mask);
        // Handlers are installed before the settings change, so a signal that comes at any point
        // after the change restores them.
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) ::sigaction(s, &sa, nullptr);
        struct termios t = g_saved;
        t.c_lflag &= ~clear;
        t.c_lflag |= set;
        // With line editing off, VMIN 1 and VTIME 0 make each read return as soon as one byte is
        // there.
        if (clear & ICANON) {  // one byte at a time, without waiting
            t.c_cc[VMIN] = 1;
            t.c_cc[VTIME] = 0;
        }
        // Set before tcsetattr so that a signal during the call still restores; cleared again if
        // the change did not take.
        g_changed = 1;
        if (::tcsetattr(fd, TCSANOW, &t) != 0) g_changed = 0;
    }
    ~TtyMode() {
        if (g_changed) ::tcsetattr(g_ttyFd, TCSANOW, &g_saved);
        g_changed = 0;
    }
    TtyMode(const TtyMode&) = delete;
    TtyMode& operator=(const TtyMode&) = delete;
};

struct EchoOff : TtyMode {
    // ECHONL still echoes the line feed, so the cursor moves on after a hidden entry.
    explicit EchoOff(int fd) : TtyMode(fd, ECHO, ECHONL) {}
};

void Out(int fd, const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n =
            kv::plat::RetryOnEintr([&] { return ::write(fd, s.data() + done, s.size() - done); });
        // A failed or zero write ends output silently; callers do not learn of it.
        if (n <= 0) return;
        done += std::size_t(n);
    }
}

// One line without its line feed into buf. -1 at end of input; a line
// longer than the buffer is read to its end and reported as kLineMax + 1.
long ReadLine(int fd, std::array<char, kLineMax>& buf) {
    std::size_t n = 0;
    bool overflow = false;
    for (;;) {
        char c;
        const ssize_t r = kv::plat::RetryOnEintr([&] { return ::read(fd, &c, 1); });
        // At end of input a partial line is still returned; only an end with nothing read gives
        // -1.
        if (r <= 0) return n == 0 ? -1 : long(overflow ? kLineMax + 1 : n);
        if (c == '\n') break;
        // Carriage returns are dropped, so CR LF lines read like LF lines.
        if (c == '\r') continue;
        if (n < buf.size())
            buf[n++] = c;
        else
            overflow = true;
        // Clears the local copy of the byte, which may belong to a secret.
        c = 0;
    }
    // kLineMax + 1 lets callers tell an overflow from a line of exactly kLineMax bytes: 300 typed
    // characters report 257.
    return long(overflow ? kLineMax + 1 : n);
}

std::string Line(int fd, long* got) {
    std::array<char, kLineMax> buf{};
    *got = ReadLine(fd, buf);
    std::string s =
        *got > 0 && std::size_t(*got) <= kLineMax ? std::string(buf.data(), std::size_t(*got)) : "";
    kv::plat::SecureWipe(buf.data(), buf.size());
    return s;
}

// Shows the prompt and reads a secret into edit, echo off from before the
// prompt (so that nothing typed after it is echoed): false at end of input
// or an empty line; *fits false when a character was not printable or did
// not fit.
bool ReadSecret(int fd, const std::string& prompt, kv::ui::SecureEdit& edit, bool* fits) {
    std::array<char, kLineMax> buf{};
    long n;
    {
        EchoOff off(fd);
        Out(fd, prompt);
        n = ReadLine(fd, buf);
    }
    edit.Clear();
    *fits = n > 0 && std::size_t(n) <= kLineMax;
    if (*fits)
        for (long i = 0; i < n; ++i)
            if (!edit.Insert(buf[std::size_t(i)])) *fits = false;
    kv::plat::SecureWipe(buf.data(), buf.size());
    if (!*fits) edit.Clear();
    return n > 0;
}

// A number 1..count typed by the holder, as an index.
bool Choice(const std::string& s, std::size_t count, std::size_t* index) {
    // At most three digits keeps v below 1000, so it cannot overflow; "0" is rejected and "01"
    // selects the first entry.
    if (s.empty() || s.size() > 3) return false;
    std::size_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + std::size_t(c - '0');
    }
    if (v < 1 || v > count) return false;
    *index = v - 1;
    return true;
}

// For three entries this gives " [1-3] ".
std::string Range(std::size_t count) { return " [1-" + std::to_string(count) + "] "; }

std::string Pin(int fd, const DialogRequest& r) {
    kv::ui::PinDialogLimits limits;
    // The limit never exceeds the 32-byte buffer the PIN is read into below.
    limits.resultMax = std::min<std::size_t>(32, r.pinMax);
    kv::ui::PinDialogModel model(limits);
    Out(fd, "\n" + TerminalSafe(r.caption) + "\n");
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool fits = false;
        if (!ReadSecret(fd, TerminalSafe(r.text) + ": ", model.Edit(), &fits))
            return AnswerCancel();
        // A line that did not fit or that the model does not accept uses an attempt; after three
        // the prompt cancels.
        if (!fits || !model.OkEnabled()) continue;
        char pin[32];
        const std::size_t n = model.Result(pin, sizeof pin);
        std::string a = AnswerPin(pin, n);
        kv::plat::SecureWipe(pin, sizeof pin);
        return a;
    }
    return AnswerCancel();
}

std::string Message(int fd, const DialogRequest& r) {
    Out(fd,
        "\n" + TerminalSafe(r.caption) + "\n" + TerminalSafe(r.text) + "\n[" + r.words.ok + "] ");
    long got;
    // Any line or end of input closes the message, and the answer is always OK.
    Line(fd, &got);
    return AnswerOk();
}

std::string Device(int fd, const DialogRequest& r) {
    kv::ui::DeviceChoiceModel model(r.devices);
    // An empty device list cancels without any prompt.
    if (model.Count() == 0) return AnswerCancel();
    Out(fd, "\n" + r.words.deviceTitle + "\n");
    for (std::size_t i = 0; i < model.Count(); ++i) {
        const kv::ui::DeviceEntry& e = model.Entry(i);
        std::string certs = TerminalSafe(e.certText);
        // Indents each line of the certificate text after the first: four blanks go in after every
        // line feed, and p += 5 resumes the search just past the blanks inserted.
        for (std::size_t p = 0; (p = certs.find('\n', p)) != std::string::npos; p += 5)
            certs.insert(p + 1, "    ");
        Out(fd, std::to_string(i + 1) + ") " + TerminalSafe(e.label) + "\n   " +
                    r.words.deviceSerial + " " + TerminalSafe(e.serial) + "\n   " +
                    r.words.deviceCerts + "\n    " + certs + "\n");
    }
    Out(fd, r.words.deviceChoose + Range(model.Count()));
    long got;
    const std::string line = Line(fd, &got);
    std::size_t index;
    // Anything but a number within the range, including an empty line, cancels.
    if (!Choice(line, model.Count(), &index)) return AnswerCancel();
    return AnswerDevice(index);
}

bool Printable(const std::string& name) {
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return false;
    return TerminalSafe(name) == name;
}

std::string App(int fd, const DialogRequest& r) {
    kv::ui::AppChoiceModel model(r.apps);
    Out(fd, "\n" + r.words.appTitle + "\n");
    for (std::size_t i = 0; i < model.Count(); ++i)
        Out(fd, std::to_string(i + 1) + ") " + TerminalSafe(model.Name(i)) + "\n");
    Out(fd,
        r.words.appTip + "\n" + r.words.appChoose + (model.Count() ? Range(model.Count()) : " "));
    long got;
    const std::string line = Line(fd, &got);
    if (line.empty()) return AnswerCancel();
    std::size_t index;
    // A line that is a valid number picks an existing app; any other printable line becomes a new
    // app's name.
    if (Choice(line, model.Count(), &index)) {
        model.SelectExisting(index);
    } else {
        if (!Printable(line)) return AnswerCancel();
        model.TypeName(line);
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool fits = false;
        // A PIN that did not fit, or for a new app a key that did not fit, restarts this attempt
        // from the PIN.
        if (!ReadSecret(fd, r.words.appPin + " ", model.Pin(), &fits)) return AnswerCancel();
        if (!fits) continue;
        if (model.IsNew()) {
            if (!ReadSecret(fd, r.words.appKey + " ", model.Key(), &fits)) return AnswerCancel();
            if (!fits) continue;
        }
        if (!model.OkEnabled()) continue;
        char pin[kv::ui::SecureEdit::kMaxCapacity];
        char key[kv::ui::SecureEdit::kMaxCapacity];
        const std::size_t pinLen = model.Pin().Read(pin, 32);
        const std::size_t keyLen = model.Key().Read(key, 32);
        std::string a = model.IsNew() ? AnswerNewApp(model.TypedName(), pin, pinLen, key, keyLen)
                                      : AnswerExistingApp(model.Index(), pin, pinLen);
        kv::plat::SecureWipe(pin, sizeof pin);
        kv::plat::SecureWipe(key, sizeof key);
        return a;
    }
    return AnswerCancel();
}

}  // namespace

std::string TerminalSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Line feeds are kept so multi-line texts still break; every other C0 byte and DEL becomes
        // '?'.
        if ((c < 0x20 && c != '\n') || c == 0x7f) {
            out.push_back('?');
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            out.push_back('?');
            ++i;
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

bool ConfirmOnTerminal(int tty, int eventFd, const std::string& early, ConfirmState& state) {
    // A background process that reads or changes its terminal is stopped by job control, so this
    // returns false without touching it.
    if (::tcgetpgrp(tty) != ::getpgrp()) return false;  // not ours to read now
    state.Feed(early.data(), early.size());
    // Events read before the call may already close the confirmation; then nothing is shown.
    if (state.Closed()) return true;
    // With ISIG and ICANON off, Ctrl-C arrives as byte 0x03 and each key is read at once.
    TtyMode raw(tty, ICANON | ECHO | ISIG | IEXTEN, 0);
    Out(tty, "\n" + state.Caption() + "\n" + state.GroupTitle() + "\n" + state.Status() + "\n\n" +
                 state.Display() + "\n\n");
    // Clears the change flag raised by the early events, so the first later event does not print
    // the status again.
    state.TakeStatusChanged();
    const auto countdown = [&] {
        // The carriage return and erase-line sequence redraw the countdown in place on one line.
        Out(tty, "\r\x1b[K[" + std::to_string(state.Seconds()) + "] Esc");
    };
    countdown();
    state.Shown();
    bool ttyOpen = true;
    while (!state.Closed()) {
        pollfd fds[2] = {{eventFd, POLLIN, 0}, {tty, POLLIN, 0}};
        // Once the terminal has closed, only the event descriptor is polled.
        if (::poll(fds, ttyOpen ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        char buf[256];
        if (fds[0].revents) {
            const ssize_t n = ::read(eventFd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            // The end of the events ends the wait even if no "close" came.
            if (n <= 0) {
                state.EndOfEvents();
                break;
            }
            state.Feed(buf, std::size_t(n));
            if (state.TakeStatusChanged()) {
                // While counting, the countdown line is redrawn; any other status replaces it on
                // its own line.
                if (state.Counting())
                    countdown();
                else
                    Out(tty, "\r\x1b[K" + state.Status() + "\n");
            }
        }
        if (ttyOpen && fds[1].revents) {
            const ssize_t n = ::read(tty, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ttyOpen = false;  // the terminal went away: the token's buttons still work
                continue;
            }
            // Esc alone (not the start of a key's sequence), or Ctrl-C.
            const std::string keys(buf, std::size_t(n));
            // A key such as an arrow sends Esc with more bytes in one read, so only a lone Esc
            // byte cancels; Ctrl-C cancels anywhere in the bytes read.
            if (keys == "\x1b" || keys.find('\x03') != std::string::npos) state.Cancel();
        }
    }
    // Ends the countdown line before raw's destructor restores the terminal.
    Out(tty, "\n");
    return true;
}

std::string RunOnTerminal(int fd, const DialogRequest& r) {
    switch (r.kind) {
        case RequestKind::Pin:
            return Pin(fd, r);
        case RequestKind::Message:
            return Message(fd, r);
        case RequestKind::Device:
            return Device(fd, r);
        case RequestKind::App:
            return App(fd, r);
        case RequestKind::Confirm:
            // Confirmations need the event stream, so this path cancels them and ConfirmOnTerminal
            // handles them instead.
            break;  // ConfirmOnTerminal
    }
    return AnswerCancel();
}

}  // namespace kv::cspdlg
