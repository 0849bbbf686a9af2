// The management tool's readers of SKF name lists (multi-strings returned
// by the SKF library) and of token texts (labels). The input is one byte
// that picks the name bound, then the list bytes.
// Invariants: every name fits its bound and holds no NUL; the names with
// their separators never take more than the bytes given; the two-call
// enumeration gives the same names, and refuses a second call that needs
// more room than announced; a shown text is valid UTF-8 (showing it again
// changes nothing) and holds no NUL.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "skf_api.h"
#include "tool/core/name_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const size_t maxName = in.u8() % 80;
    const std::vector<uint8_t> bytes = in.rest();
    const char* list = reinterpret_cast<const char*>(bytes.data());

    std::vector<std::string> names;
    kv::tool::ParseNameList(list, bytes.size(), maxName, "Fuzz", names);
    size_t used = 0;
    for (const std::string& n : names) {
        FUZZ_CHECK(n.size() <= maxName);
        FUZZ_CHECK(n.find('\0') == std::string::npos);
        used += n.size() + 1;
    }
    FUZZ_CHECK(used <= bytes.size() + 1);

    for (uint32_t grow : {0u, 1u}) {
        std::vector<std::string> fetched;
        uint32_t rc = kv::tool::FetchNameList(
            [&](char* buf, uint32_t* len) -> uint32_t {
                if (buf == nullptr) {
                    *len = static_cast<uint32_t>(bytes.size());
                    return SAR_OK;
                }
                if (*len < bytes.size() + grow) {
                    *len = static_cast<uint32_t>(bytes.size() + grow);
                    return grow == 0 ? SAR_BUFFER_TOO_SMALL : SAR_OK;
                }
                if (!bytes.empty()) std::memcpy(buf, bytes.data(), bytes.size());
                *len = static_cast<uint32_t>(bytes.size());
                return SAR_OK;
            },
            maxName, "Fuzz", fetched);
        if (grow == 0) {
            FUZZ_CHECK(rc == SAR_OK);
            FUZZ_CHECK(fetched == names);
        } else if (!bytes.empty()) {
            FUZZ_CHECK(rc == SAR_BUFFER_TOO_SMALL);
            FUZZ_CHECK(fetched.empty());
        }
    }

    const std::string shown = kv::tool::ShowableText(list, bytes.size());
    FUZZ_CHECK(shown.find('\0') == std::string::npos);
    FUZZ_CHECK(shown.size() <= 3 * bytes.size());
    FUZZ_CHECK(kv::tool::ShowableText(shown.data(), shown.size()) == shown);
    return 0;
}
