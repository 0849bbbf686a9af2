// Cheap notice of changes to the process environment.
#pragma once

#include <cstdint>

namespace kv::plat {

// A number that changes whenever the environment array changed since the
// previous call (setenv, unsetenv, putenv, clearenv): values read from the
// environment may be kept while it stays the same, at the cost of comparing
// a digest of the array's pointers instead of searching it. A value changed
// in place inside a string given to putenv is not seen.
std::uint64_t EnvironmentStamp();

}  // namespace kv::plat
