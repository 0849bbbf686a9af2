// Wiping memory that held secrets, and asking whether memory may be read.
#pragma once

#include <cstddef>

namespace kv::plat {

// Overwrites n bytes at p with zeros in a way the compiler may not drop,
// for PINs, keys and anything else secret before its memory is reused.
void SecureWipe(void* p, std::size_t n);

// How many of the n bytes from p this process can read without a fault,
// counted from p up to the first byte that cannot be read. Asked of the
// system (a pipe takes the bytes), never by touching the memory; 0 when the
// system cannot tell.
std::size_t ReadableBytes(const void* p, std::size_t n);

}  // namespace kv::plat
