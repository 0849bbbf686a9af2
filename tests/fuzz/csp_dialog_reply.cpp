// The provider's reading of its dialog helper's answer. The first byte picks
// the request kind and the entry count; the rest is the answer.
// Invariants: an accepted answer has an index below the entry count and
// secrets of 1..limit bytes without a NUL; a refused one holds no secret.
#include <cstring>

#include "BrenvoCSP/prompt/csp_dialogs.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const CspDialogKind kind = static_cast<CspDialogKind>(data[0] & 3);
    const size_t entries = (data[0] >> 2) & 7;
    CspDialogReply r;
    const bool good = CspDialog_ParseReply(kind, reinterpret_cast<const char*>(data + 1), size - 1,
                                           entries, 31, &r);
    if (!r.ok) {
        FUZZ_CHECK(r.pin.text.empty() && r.key.text.empty());
        return 0;
    }
    FUZZ_CHECK(good);
    if (kind == CspDialogKind::Device || (kind == CspDialogKind::App && !r.isNew))
        FUZZ_CHECK(r.index < entries);
    if (kind == CspDialogKind::Pin) FUZZ_CHECK(!r.pin.text.empty() && r.pin.text.size() <= 31);
    if (kind == CspDialogKind::App) FUZZ_CHECK(!r.pin.text.empty() && r.pin.text.size() <= 32);
    FUZZ_CHECK(r.pin.text.find('\0') == std::string::npos &&
               r.key.text.find('\0') == std::string::npos);
    return 0;
}
