// Descriptor files of simulated tokens ("S.dev" in the token folder, which
// other processes of the user can write) and the interface paths built from
// them. Invariants: a descriptor taken names a valid serial number and the
// token's vendor and product; every interface path built from it reads back
// to the same kind and serial number.
#include <string>

#include "fuzz_support.h"
#include "platform/device/sim_tokens.h"
#include "platform/device/text_num.h"

namespace dev = kv::plat::dev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    dev::sim::TokenDescriptor d;
    if (dev::sim::ParseDescriptor(text, &d)) {
        FUZZ_CHECK(dev::sim::IsValidSerial(d.serial));
        for (dev::InterfaceKind k : d.interfaces) {
            const std::string path = dev::sim::InterfacePathOf(d, k);
            dev::InterfaceKind back = dev::InterfaceKind::kHid;
            std::string serial;
            FUZZ_CHECK(dev::sim::ParseInterfacePath(path, &back, &serial));
            FUZZ_CHECK(back == k && serial == d.serial);
            // Paths compare without regard to case.
            FUZZ_CHECK(dev::sim::ParseInterfacePath(dev::AsciiLower(path), &back, &serial) &&
                       serial == d.serial);
        }
    }
    // The same bytes as a path a caller hands to the registry.
    dev::InterfaceKind kind;
    std::string serial;
    if (dev::sim::ParseInterfacePath(text, &kind, &serial))
        FUZZ_CHECK(dev::sim::IsValidSerial(serial));
    return 0;
}
