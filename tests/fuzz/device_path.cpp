// Device paths and instance identifiers of real tokens (callers hand them
// in; the service compares them with what it found), and the strict number
// readers used for sysfs attributes, uevents and descriptor files.
// Invariants: a parsed identifier has bounded fields; the number readers take
// only what their rules allow and give values within their bounds.
#include <string>

#include "fuzz_support.h"
#include "platform/device/sysfs_tokens.h"
#include "platform/device/text_num.h"

namespace dev = kv::plat::dev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    dev::real::ParsedId id;
    if (dev::real::ParseId(text, &id)) {
        for (char c : id.serial_hex) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        FUZZ_CHECK(id.port.size() <= text.size());
    }
    uint32_t v = 0;
    for (size_t digits = 1; digits <= 8; ++digits) {
        if (dev::ParseHexN(text, digits, &v)) {
            FUZZ_CHECK(!text.empty() && text.size() <= digits);
            FUZZ_CHECK(digits == 8 || v < (1u << (4 * digits)));
        }
    }
    uint16_t h16 = 0;
    if (dev::ParseHex16(text, &h16)) FUZZ_CHECK(text.size() >= 1 && text.size() <= 4);
    if (dev::ParseDecN(text, 65535, &v))
        FUZZ_CHECK(v <= 65535 && !text.empty() && text.size() <= 10);
    const std::string lower = dev::AsciiLower(text);
    FUZZ_CHECK(lower.size() == text.size());
    for (char c : lower) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    return 0;
}
