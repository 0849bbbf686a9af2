#include "platform/memory.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>

#include "common/crypto/soft_error.h"

namespace kv::plat {

void SecureWipe(void* p, std::size_t n) { soft_wipe(p, n); }

std::size_t ReadableBytes(const void* p, std::size_t n) {
    if (p == nullptr || n == 0) return 0;
    // write() to a pipe answers EFAULT for memory that cannot be read, and
    // copies a piece within one page whole or not at all.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return 0;
    const long sys = ::sysconf(_SC_PAGESIZE);
    const std::size_t page = sys > 0 ? static_cast<std::size_t>(sys) : 4096;
    const auto* b = static_cast<const unsigned char*>(p);
    std::size_t done = 0;
    unsigned char sink[512];
    while (done < n) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(b + done);
        std::size_t chunk = page - at % page;
        if (chunk > n - done) chunk = n - done;
        ssize_t w;
        do w = ::write(fds[1], b + done, chunk);
        while (w < 0 && errno == EINTR);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
        // Emptied again, so that the pipe (at least a page) never fills.
        for (std::size_t left = static_cast<std::size_t>(w); left > 0;) {
            const ssize_t r = ::read(fds[0], sink, left < sizeof sink ? left : sizeof sink);
            if (r <= 0) break;
            left -= static_cast<std::size_t>(r);
        }
        if (static_cast<std::size_t>(w) < chunk) break;
    }
    soft_wipe(sink, sizeof sink);
    ::close(fds[0]);
    ::close(fds[1]);
    return done;
}

}  // namespace kv::plat
