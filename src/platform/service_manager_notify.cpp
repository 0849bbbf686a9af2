/*
 * Turns the text of $NOTIFY_SOCKET into a Unix socket address and sends one state datagram there
 * through a fresh nonblocking socket, which is closed right after the send.
 */
#include "platform/service_manager_notify.h"

#include <errno.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/eintr.h"

namespace kv::plat {

bool ParseNotifySocketAddress(std::string_view text, sockaddr_un* addr, socklen_t* len) {
    if (addr == nullptr || len == nullptr || text.size() < 2) return false;
    if (text.find('\0') != std::string_view::npos) return false;
    const bool abstract = text[0] == '@';
    if (!abstract && text[0] != '/') return false;
    if (text.size() > sizeof addr->sun_path) return false;
    // A path needs a spare byte for its terminating zero, which the memset supplies; an abstract
    // name may fill sun_path exactly.
    if (!abstract && text.size() >= sizeof addr->sun_path) return false;  // needs its terminator
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    std::memcpy(addr->sun_path, text.data(), text.size());
    // The '@' becomes the leading zero byte of an abstract address.
    if (abstract) addr->sun_path[0] = '\0';
    // An abstract name is exactly its bytes; a path carries its terminator.
    *len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + (abstract ? 0 : 1));
    return true;
}

bool NotifyServiceManager(std::string_view state) {
    const char* env = std::getenv("NOTIFY_SOCKET");
    if (env == nullptr || state.empty()) return false;
    sockaddr_un addr;
    socklen_t len = 0;
    if (!ParseNotifySocketAddress(env, &addr, &len)) return false;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const ssize_t sent = RetryOnEintr([&] {
        return ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                        reinterpret_cast<sockaddr*>(&addr), len);
    });
    ::close(fd);
    // A failed sendto (-1) or a short count returns false.
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace kv::plat
