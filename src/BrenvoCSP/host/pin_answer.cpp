/*
 * Lets acquire --pin-stdin answer the provider's PIN dialog from standard input. Begin makes a
 * private temporary folder holding a FIFO and writes the PIN line into it, keeping its own
 * read-write descriptor open. It then sets one environment variable to this program's path and
 * another to the pipe's path. When this program later starts with no arguments and that pipe
 * variable is set, IsPinAnswerStart is true, and ServePinAnswer reads a request from standard
 * input and takes the PIN from the pipe, at most once. The destructor drains the pipe, resets the
 * variables and removes the pipe and its folder.
 */
#include "BrenvoCSP/host/pin_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>

#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/memory.h"

namespace kv::csphost {
namespace {

constexpr const char* kHelperVar = "KVSOFT_CSP_DIALOG";
constexpr const char* kPipeVar = "KVCSP_HOST_PIN_PIPE";
// Standard input is read only until the request passes 1 MiB.
constexpr std::size_t kMaxRequest = 1 << 20;
// ReadPinLine keeps at most 63 characters. TakePin's buffer holds 66 bytes, enough for a 64-byte
// PIN and its newline.
constexpr std::size_t kMaxPin = 64;

std::string OwnProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<std::size_t>(n));
}

// Appends the hex of bytes to out (no copy of it elsewhere).
void AppendHex(const std::string& bytes, std::string* out) {
    static const char digits[] = "0123456789abcdef";
    // The +1 leaves room for the caller's trailing newline, so the string is never reallocated and
    // no partial copy of the hex is left behind.
    out->reserve(out->size() + 2 * bytes.size() + 1);
    for (unsigned char c : bytes) {
        out->push_back(digits[c >> 4]);
        out->push_back(digits[c & 15]);
    }
}

void Wipe(std::string& s) {
    // clear() does not overwrite the bytes, so they are wiped first.
    if (!s.empty()) kv::plat::SecureWipe(s.data(), s.size());
    s.clear();
}

// The PIN line the pipe holds (empty when none: the PIN was taken by an
// earlier request, or the pipe is not this user's FIFO).
std::string TakePin(const char* path) {
    // O_NONBLOCK makes the read return at once when the pipe is empty, and O_NOFOLLOW refuses a
    // symbolic link.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string pin;
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid()) {
        char buf[kMaxPin + 2];
        // One read takes the whole line. Begin's descriptor still holds the write end, so a later
        // call finds the pipe empty and gets EAGAIN rather than blocking.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            pin.assign(buf, static_cast<std::size_t>(n));
            // The PIN is cut at the first newline, so "1234\n" gives "1234".
            pin.resize(pin.find('\n') == std::string::npos ? pin.size() : pin.find('\n'));
        }
        kv::plat::SecureWipe(buf, sizeof buf);
    }
    ::close(fd);
    return pin;
}

}  // namespace

std::string ReadPinLine() {
    char pin[kMaxPin] = {};
    std::string out;
    if (std::fgets(pin, sizeof pin, stdin)) {
        // A longer line is cut to 63 characters, and the rest stays unread in stdin.
        pin[std::strcspn(pin, "\r\n")] = 0;
        out = pin;
    }
    kv::plat::SecureWipe(pin, sizeof pin);
    return out;
}

void WipeString(std::string* s) { Wipe(*s); }

bool PinAnswer::Begin(const std::string& pin, std::string* why) {
    const std::string self = OwnProgram();
    if (self.empty() || !kv::plat::IsTrustedProgram(self)) {
        *why = "--pin-stdin on acquire needs the program " + self +
               " owned by its user or root and not writable by others";
        return false;
    }
    std::string tmpl = kv::plat::TempFolder() + "/kvcsp-host.XXXXXX";
    // mkdtemp fills in the XXXXXX in place and creates the folder with mode 0700.
    if (::mkdtemp(tmpl.data()) == nullptr) {
        *why = "no private folder in " + kv::plat::TempFolder() + ": " + std::strerror(errno);
        return false;
    }
    folder_ = tmpl;
    pipe_ = folder_ + "/pin";
    if (::mkfifo(pipe_.c_str(), 0600) != 0) {
        *why = "no pipe in " + folder_ + ": " + std::strerror(errno);
        pipe_.clear();
        return false;
    }
    // Read and write: the open never waits for a reader, and the PIN waits
    // in the pipe until the helper start takes it (once).
    fd_ = ::open(pipe_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    std::string line = pin + "\n";
    const bool taken =
        fd_ >= 0 && ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    Wipe(line);
    if (!taken) {
        *why = "the pipe " + pipe_ + " cannot take the PIN";
        return false;
    }
    if (const char* old = std::getenv(kHelperVar)) {
        hadHelper_ = true;
        oldHelper_ = old;
    }
    ::setenv(kHelperVar, self.c_str(), 1);
    ::setenv(kPipeVar, pipe_.c_str(), 1);
    return true;
}

PinAnswer::~PinAnswer() {
    if (fd_ >= 0) {
        // What is left in the pipe (the PIN, when nobody asked) is read out.
        char buf[kMaxPin + 2];
        // Since fd_ is non-blocking, the loop ends when read fails with EAGAIN.
        while (::read(fd_, buf, sizeof buf) > 0) {
        }
        kv::plat::SecureWipe(buf, sizeof buf);
        ::close(fd_);
        if (hadHelper_)
            ::setenv(kHelperVar, oldHelper_.c_str(), 1);
        else
            ::unsetenv(kHelperVar);
        ::unsetenv(kPipeVar);
    }
    // The pipe is removed first because rmdir needs an empty folder.
    if (!pipe_.empty()) ::unlink(pipe_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

bool IsPinAnswerStart(int argc) {
    const char* pipe = std::getenv(kPipeVar);
    return argc == 1 && pipe != nullptr && *pipe == '/';
}

std::string PinAnswerLine(const std::string& request, const std::function<std::string()>& takePin) {
    std::string kind;
    std::size_t maxLen = 0;
    std::size_t from = 0;
    // Every line is scanned up to "end", so the last recognised line decides the kind.
    while (from < request.size() && from < kMaxRequest) {
        std::size_t to = request.find('\n', from);
        if (to == std::string::npos) to = request.size();
        const std::string line = request.substr(from, to - from);
        from = to + 1;
        if (line == "end") break;
        if (line.rfind("pin ", 0) == 0) {
            kind = "pin";
            // The provider's bound on the answer: digits only, at most 4.
            const std::string n = line.substr(4);
            // For example, "pin 6" gives a bound of 6, while "pin 12345" or "pin x" gives 0, and
            // the answer is then cancel.
            maxLen = !n.empty() && n.size() <= 4 &&
                             n.find_first_not_of("0123456789") == std::string::npos
                         ? std::stoul(n)
                         : 0;
        } else if (line.rfind("message ", 0) == 0) {
            kind = "message";
        } else if (line.rfind("confirm ", 0) == 0) {
            kind = "confirm";
        }
    }
    if (kind == "message") return "ok\n";
    if (kind == "confirm") return "none\n";
    std::string answer = "cancel\n";
    // The pipe is read only for a pin request with a positive bound, so message and confirm
    // requests leave the PIN in place.
    if (kind == "pin" && maxLen > 0) {
        std::string pin = takePin();
        // For example, PIN "1234" with bound 6 gives "ok 31323334\n". An empty PIN, one longer
        // than the bound or one with a NUL gives "cancel".
        if (!pin.empty() && pin.size() <= maxLen && pin.find('\0') == std::string::npos) {
            answer = "ok ";
            AppendHex(pin, &answer);
            answer += '\n';
        }
        Wipe(pin);
    }
    return answer;
}

int ServePinAnswer() {
    std::string request, line;
    // Reading stops at "end", at end of input, or once the request is over the cap.
    while (request.size() <= kMaxRequest && std::getline(std::cin, line)) {
        request += line + "\n";
        if (line == "end") break;
    }
    const char* pipe = std::getenv(kPipeVar);
    std::string answer =
        PinAnswerLine(request, [pipe] { return pipe != nullptr ? TakePin(pipe) : std::string(); });
    std::fputs(answer.c_str(), stdout);
    std::fflush(stdout);
    // The answer carries the PIN's hex, so it is wiped after being written.
    Wipe(answer);
    return 0;
}

}  // namespace kv::csphost
