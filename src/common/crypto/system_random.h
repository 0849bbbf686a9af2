// The system random source that seeds the software generators.
#pragma once

#include <cstddef>
#include <cstdint>

// Fills buf completely from the operating system's random source; false on failure.
bool soft_system_random(std::uint8_t* buf, std::size_t len);
