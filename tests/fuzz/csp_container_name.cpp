// The container-name syntax of the provider: name NUL application NUL
// "MultApp" NUL. The input is followed by enough NULs for every read the
// syntax allows. Invariant: an application found has 1..32 printable
// characters and sits right after the name's NUL.
#include <cctype>
#include <cstring>
#include <vector>

#include "BrenvoCSP/prov_context.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> buf(data, data + size);
    buf.insert(buf.end(), 48, '\0');
    const std::string app = ParseAppFromContainerName(buf.data());
    if (app.empty()) return 0;
    FUZZ_CHECK(app.size() <= 32);
    for (char c : app) FUZZ_CHECK(std::isprint(static_cast<unsigned char>(c)));
    const size_t nameLen = std::strlen(buf.data());
    FUZZ_CHECK(std::memcmp(buf.data() + nameLen + 1, app.data(), app.size()) == 0);
    FUZZ_CHECK(std::memcmp(buf.data() + nameLen + 1 + app.size(), "\0MultApp", 9) == 0);
    return 0;
}
