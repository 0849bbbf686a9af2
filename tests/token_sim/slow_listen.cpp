// Preloaded into the simulator by a test (LD_PRELOAD): every listen() waits
// 300 ms first. A socket whose name showed before it listened would then be
// found refusing connections for that long.
#include <dlfcn.h>
#include <time.h>

#include <cerrno>

extern "C" int listen(int fd, int backlog) {
    using Listen = int (*)(int, int);
    static const Listen real = reinterpret_cast<Listen>(dlsym(RTLD_NEXT, "listen"));
    timespec pause{0, 300 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
    return real(fd, backlog);
}
