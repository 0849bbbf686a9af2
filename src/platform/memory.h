// Wiping memory that held secrets.
#pragma once

#include <cstddef>

namespace kv::plat {

// Overwrites n bytes at p with zeros in a way the compiler may not drop,
// for PINs, keys and anything else secret before its memory is reused.
void SecureWipe(void* p, std::size_t n);

}  // namespace kv::plat
