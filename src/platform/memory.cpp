#include "platform/memory.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "common/crypto/soft_error.h"

namespace kv::plat {

void SecureWipe(void* p, std::size_t n) { soft_wipe(p, n); }

namespace {

std::size_t PageSize() {
    const long sys = ::sysconf(_SC_PAGESIZE);
    return sys > 0 ? static_cast<std::size_t>(sys) : 4096;
}

enum class Probe { Readable, Unreadable, Refused };

// One byte at `at`, copied by the kernel from this process's own memory:
// no descriptor or other resource that can run out, and no fault when the
// page is not readable. A process may always read itself, whatever ptrace
// restrictions apply to others; only a filter on system calls refuses it.
Probe ProbeBySelfRead(const unsigned char* at) {
    unsigned char sink = 0;
    iovec local{&sink, 1};
    iovec remote{const_cast<unsigned char*>(at), 1};
    for (;;) {
        const ssize_t r = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (r == 1) return Probe::Readable;
        if (r == 0) return Probe::Unreadable;
        if (errno == EINTR) continue;
        return errno == EFAULT ? Probe::Unreadable : Probe::Refused;
    }
}

// The same through a pipe: write() answers EFAULT for memory that cannot be
// read. Needs two descriptors, so it is the second way only.
class PipeProbe {
public:
    ~PipeProbe() {
        if (fds_[0] >= 0) ::close(fds_[0]);
        if (fds_[1] >= 0) ::close(fds_[1]);
    }
    Probe operator()(const unsigned char* at) {
        if (fds_[0] < 0 && ::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
            fds_[0] = fds_[1] = -1;
            return Probe::Refused;
        }
        ssize_t w;
        do w = ::write(fds_[1], at, 1);
        while (w < 0 && errno == EINTR);
        if (w == 1) {
            unsigned char sink = 0;
            ssize_t r;
            do r = ::read(fds_[0], &sink, 1);
            while (r < 0 && errno == EINTR);
            soft_wipe(&sink, 1);
            return Probe::Readable;
        }
        return w < 0 && errno == EFAULT ? Probe::Unreadable : Probe::Refused;
    }

private:
    int fds_[2] = {-1, -1};
};

}  // namespace

bool ReadableBytes(const void* p, std::size_t n, std::size_t* readable) {
    *readable = 0;
    if (p == nullptr || n == 0) return true;
    // Memory is readable or not page by page: one byte of each page asked
    // about tells for all of that page's bytes in the range.
    const std::size_t page = PageSize();
    const auto* b = static_cast<const unsigned char*>(p);
    PipeProbe byPipe;
    bool selfReadRefused = false;
    std::size_t done = 0;
    while (done < n) {
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(b + done);
        std::size_t chunk = page - at % page;
        if (chunk > n - done) chunk = n - done;
        Probe r = selfReadRefused ? Probe::Refused : ProbeBySelfRead(b + done);
        if (r == Probe::Refused) {
            selfReadRefused = true;
            r = byPipe(b + done);
        }
        if (r == Probe::Refused) return false;
        if (r == Probe::Unreadable) break;
        done += chunk;
    }
    *readable = done;
    return true;
}

}  // namespace kv::plat
