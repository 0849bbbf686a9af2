// System random source (getrandom).
#pragma once

#include <cstddef>

namespace kv::plat {

// Fills buf with len random bytes from the kernel. False on failure (then
// buf must not be used).
bool SystemRandom(void* buf, size_t len);

// Test hook: while set, SystemRandom returns fn(buf, len). nullptr removes it.
void SetSystemRandomHook(bool (*fn)(void* buf, size_t len));

}  // namespace kv::plat
