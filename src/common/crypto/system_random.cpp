#include "common/crypto/system_random.h"

#if defined(KV_HAVE_PLATFORM_RANDOM)
#include "platform/random.h"
#else
#include <cerrno>
#include <sys/random.h>
#endif

bool soft_system_random(std::uint8_t* buf, std::size_t len) {
#if defined(KV_HAVE_PLATFORM_RANDOM)
    return kv::plat::SystemRandom(buf, len);
#else
    std::size_t done = 0;
    while (done < len) {
        ssize_t n = ::getrandom(buf + done, len - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
#endif
}
