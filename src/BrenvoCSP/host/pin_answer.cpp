#include "BrenvoCSP/host/pin_answer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/child_process.h"
#include "platform/folders.h"
#include "platform/memory.h"

namespace kv::csphost {
namespace {

constexpr const char* kHelperVar = "KVSOFT_CSP_DIALOG";
constexpr const char* kPipeVar = "KVCSP_HOST_PIN_PIPE";
constexpr std::size_t kMaxRequest = 1 << 20;
constexpr std::size_t kMaxPin = 64;

std::string OwnProgram() {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, static_cast<std::size_t>(n));
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void Wipe(std::string& s) {
    if (!s.empty()) kv::plat::SecureWipe(s.data(), s.size());
    s.clear();
}

// The PIN line the pipe holds (empty when none: the PIN was taken by an
// earlier request, or the pipe is not this user's FIFO).
std::string TakePin(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    std::string pin;
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == ::geteuid()) {
        char buf[kMaxPin + 2];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            pin.assign(buf, static_cast<std::size_t>(n));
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
    const std::string line = pin + "\n";
    if (fd_ < 0 ||
        ::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        *why = "the pipe " + pipe_ + " cannot take the PIN";
        std::string copy = line;
        Wipe(copy);
        return false;
    }
    {
        std::string copy = line;
        Wipe(copy);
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
    if (!pipe_.empty()) ::unlink(pipe_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

bool IsPinAnswerStart(int argc) {
    const char* pipe = std::getenv(kPipeVar);
    return argc == 1 && pipe != nullptr && *pipe == '/';
}

int ServePinAnswer() {
    std::string line, kind;
    std::size_t read = 0, maxLen = 0;
    while (std::getline(std::cin, line)) {
        read += line.size() + 1;
        if (line == "end" || read > kMaxRequest) break;
        if (line.rfind("pin ", 0) == 0) {
            kind = "pin";
            maxLen = std::strtoul(line.c_str() + 4, nullptr, 10);
        } else if (line.rfind("message ", 0) == 0) {
            kind = "message";
        } else if (line.rfind("confirm ", 0) == 0) {
            kind = "confirm";
        }
    }
    std::string answer = "cancel\n";
    if (kind == "message") {
        answer = "ok\n";
    } else if (kind == "confirm") {
        answer = "none\n";
    } else if (kind == "pin") {
        std::string pin = TakePin(std::getenv(kPipeVar));
        if (!pin.empty() && pin.size() <= maxLen && pin.find('\0') == std::string::npos)
            answer = "ok " + Hex(pin) + "\n";
        Wipe(pin);
    }
    std::fputs(answer.c_str(), stdout);
    std::fflush(stdout);
    Wipe(answer);
    return 0;
}

}  // namespace kv::csphost
