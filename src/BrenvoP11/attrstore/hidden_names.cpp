/*
 * Builds the hidden name of a session key pair's container and reads its process id back,
 * answering 0 for any other name.
 */
#include "attrstore/hidden_names.h"

#include <cstdio>

namespace p11hidden {

std::string SessionContainer(std::uint32_t pid, std::uint32_t tag) {
    char text[32];
    std::snprintf(text, sizeof text, "%cS%u.%08X", kWriting, static_cast<unsigned>(pid),
                  static_cast<unsigned>(tag));
    return text;
}

std::uint32_t SessionOwner(const std::string& name) {
    if (name.size() < 4 || name[0] != kWriting || name[1] != 'S') return 0;
    std::uint64_t pid = 0;
    std::size_t i = 2;
    // Stops once pid passes 32 bits, so a long digit run cannot overflow the 64-bit sum.
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && pid <= 0xFFFFFFFFu; ++i)
        pid = pid * 10 + static_cast<std::uint64_t>(name[i] - '0');
    // Needs at least one digit followed by '.', so "\x01S12.0000ABCD" gives 12; the hex tag is not
    // checked.
    if (i == 2 || i >= name.size() || name[i] != '.' || pid > 0xFFFFFFFFu) return 0;
    return static_cast<std::uint32_t>(pid);
}

}  // namespace p11hidden
