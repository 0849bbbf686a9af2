// The calling thread's last error: one per-thread word that every module of
// the process shares, set by a failing routine and read by its caller (the
// provider's entry points answer FALSE and leave their code here).
// It is the thread's errno, so a module built on its own and a system call
// see the same word.
#pragma once

#include <cstdint>

namespace kv::plat {

// A call through an entry point that is not bound.
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;

void SetLastErrorCode(std::uint32_t code);
std::uint32_t GetLastErrorCode();

}  // namespace kv::plat
