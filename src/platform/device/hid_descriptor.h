// Report lengths of a HID interface, read from its report descriptor the way
// the system's HID parser computes them: for each report type the longest
// report in bytes, plus the report id byte (which every report carries, 0 for
// devices without numbered reports). A type without reports has length 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/device/device.h"

namespace kv::plat::dev::real {

// False for a descriptor that ends inside an item, pops more than it pushed
// or nests pushes too deeply. Lengths beyond 0xFFFF are reported as 0xFFFF.
bool ParseReportDescriptor(const uint8_t* desc, size_t len, HidCaps* caps);

}  // namespace kv::plat::dev::real
