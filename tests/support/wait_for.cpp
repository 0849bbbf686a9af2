/*
 * Test helpers that wait on a condition instead of a fixed time. The cap of every wait is
 * multiplied by a factor read once from the environment. Accepts probes a Unix socket with a
 * single connect.
 */
#include "wait_for.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kv_test {

namespace {

double Scale() {
    static const double scale = [] {
        const char* v = std::getenv("KV_TEST_WAIT_SCALE");
        if (v == nullptr || *v == '\0') return 1.0;
        char* end = nullptr;
        const double f = std::strtod(v, &end);
        // The factor is used only if the whole string parses and lies from 1 to 1000, so "0.5" or
        // "3x" fall back to 1.0.
        return *end == '\0' && f >= 1.0 && f <= 1000.0 ? f : 1.0;
    }();
    return scale;
}

}  // namespace

int ScaledMs(int ms) { return static_cast<int>(ms * Scale()); }

bool WaitUntil(const std::function<bool()>& done, int capMs, int pauseMs) {
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledMs(capMs));
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
    // One last check after the cap, so a condition that became true during the final pause still
    // counts.
    return done();
}

bool Accepts(const std::string& path, int type) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path and its terminator must fit sun_path.
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // errno is saved around close, so the caller sees connect's error.
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
}

}  // namespace kv_test
