#include "platform/last_error.h"

#include <cerrno>

namespace kv::plat {

// errno is an int; codes such as NTE_* values (0x8009xxxx) keep their bits
// through the conversion both ways.
void SetLastErrorCode(std::uint32_t code) { errno = static_cast<int>(code); }

std::uint32_t GetLastErrorCode() { return static_cast<std::uint32_t>(errno); }

}  // namespace kv::plat
