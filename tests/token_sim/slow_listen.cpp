// Preloaded into the simulator by a test (LD_PRELOAD): every listen() waits
// 300 ms first. A socket whose name showed before it listened would then be
// found refusing connections for that long. Each listen() adds a line to the
// file $KV_SLOW_LISTEN_MARK, so that the test knows the wait was there.
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int listen(int fd, int backlog) {
    using Listen = int (*)(int, int);
    static const Listen real = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
    if (const char* mark = std::getenv("KV_SLOW_LISTEN_MARK")) {
        const int m = ::open(mark, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (m >= 0) {
            (void)!::write(m, "listen\n", 7);
            ::close(m);
        }
    }
    timespec pause{0, 300 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return real(fd, backlog);
}
