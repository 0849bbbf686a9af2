// The display text of a message to be signed on a token with a display: an
// XML document from the caller. Invariants: the text fits the caller's
// buffer with its terminator and is well-formed UTF-16.
#include <vector>

#include "KV_HD_Ulvar7/keyobj/keyobj_internal.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses the room of the caller's buffer (1..256 units).
    const uint32_t room = 1u + data[0];
    std::vector<char16_t> out(room, u'\xAAAA');
    uint32_t len = 0xFFFFFFFF;
    const uint32_t rc =
        ukkeys::uk_GetDisStr(data + 1, static_cast<uint32_t>(size - 1), out.data(), room, &len);
    if (rc == 0) {
        FUZZ_CHECK(len < room);
        FUZZ_CHECK(out[len] == 0);
        for (uint32_t i = 0; i < len; ++i) {
            const char16_t u = out[i];
            if (u >= 0xD800 && u <= 0xDBFF) {
                FUZZ_CHECK(i + 1 < len && out[i + 1] >= 0xDC00 && out[i + 1] <= 0xDFFF);
                ++i;
            } else {
                FUZZ_CHECK(!(u >= 0xDC00 && u <= 0xDFFF));
            }
        }
    }
    return 0;
}
