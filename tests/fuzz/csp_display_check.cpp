// The provider's check of data to be shown on a token's display (XML).
// Invariants: one of the four results; the same answer twice; a message the
// check accepts has "T" and "D" for the strict reader too.
#include "BrenvoCSP/ops/display_check.h"
#include "common/xml_reader.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x80000) return 0;
    const uint32_t n = static_cast<uint32_t>(size);
    const uint32_t rv = CspCheckDisplayXml(data, n);
    FUZZ_CHECK(rv == kDisplayOk || rv == kDisplayNotMessage || rv == kDisplayItemEmpty ||
               rv == kDisplayItemTooLong);
    FUZZ_CHECK(CspCheckDisplayXml(data, n) == rv);
    if (rv == kDisplayOk) {
        kv::xml::Node doc;
        kv::xml::Limits limits;
        limits.maxBytes = 4 * kDisplayMaxUnits;
        FUZZ_CHECK(kv::xml::Parse(std::string_view(reinterpret_cast<const char*>(data), size), &doc,
                                  limits));
        const kv::xml::Node* t = kv::xml::FirstChildElement(doc, "T");
        FUZZ_CHECK(t && kv::xml::FirstChildElement(*t, "D"));
    }
    return 0;
}
