// The provider's trace lines (the library trace file, defined beside the SKF
// binding).
#pragma once

#include <cstdint>

// The device layer's two-line failure trace: the text, then the code line.
void CspTraceFail(const char* text, std::uint32_t code);
// One text line.
void CspTrace(const char* text);
