// HID report descriptors (read from sysfs; the device supplies them).
// Invariants: no read outside the descriptor; a parsed descriptor gives
// report lengths that include the report id byte when there are reports.
#include <vector>

#include "fuzz_support.h"
#include "platform/device/hid_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> desc(data, data + size);  // exactly the descriptor's bytes
    kv::plat::dev::HidCaps caps;
    if (kv::plat::dev::real::ParseReportDescriptor(desc.data(), desc.size(), &caps)) {
        FUZZ_CHECK(caps.input_len != 1 && caps.output_len != 1 && caps.feature_len != 1);
    }
    return 0;
}
