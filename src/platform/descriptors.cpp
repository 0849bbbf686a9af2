/*
 * Probes for a free descriptor by opening the root folder path-only and closing it.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace kv::plat {

bool DescriptorFree() {
    const int fd = ::open("/", O_PATH | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace kv::plat
