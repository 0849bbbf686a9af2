#include <cstddef>
#include <cstring>

#include "common/crypto/soft_error.h"

void soft_wipe(void* p, std::size_t n) {
    if (!p || !n) return;
    std::memset(p, 0, n);
    // The barrier makes the stores observable, so they are not removed as dead.
    __asm__ __volatile__("" : : "r"(p) : "memory");
}
