#include <cstddef>

#include "common/crypto/soft_error.h"
#include "platform/memory.h"

// The crypto library's public name for the platform's secure wipe.
void soft_wipe(void* p, std::size_t n) { kv::plat::SecureWipe(p, n); }
