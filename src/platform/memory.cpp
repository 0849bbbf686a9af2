#include "platform/memory.h"

#include "common/crypto/soft_error.h"

namespace kv::plat {

void SecureWipe(void* p, std::size_t n) { soft_wipe(p, n); }

}  // namespace kv::plat
