// Wiping memory that held secrets, and asking whether memory may be read.
#pragma once

#include <cstddef>

namespace kv::plat {

// Overwrites n bytes at p with zeros in a way the compiler may not drop,
// for PINs, keys and anything else secret before its memory is reused.
void SecureWipe(void* p, std::size_t n);

// How many of the n bytes from p this process can read without a fault,
// counted from p up to the first byte that cannot be read, in *readable.
// Asked of the system, never by touching the memory: the kernel copies from
// the process's own memory (no descriptor or other resource that can run
// out), or, where a system-call filter refuses that, a pipe takes the bytes.
// False (and *readable 0) when the system cannot tell: the caller must then
// not take the memory for unreadable, nor for readable.
bool ReadableBytes(const void* p, std::size_t n, std::size_t* readable);

}  // namespace kv::plat
