// The relay's record of whose operations a token holds, fed with the
// commands of relay clients (any bytes, of two users taking turns).
// Invariants: only the header is read, within the command's length; a
// command of a user refused once stays refused until that user or the
// other sends a start of it that the token accepts; a start is never
// refused. The token's answer to each command comes from the input too
// (accepted, refused, or none).
#include <cstdint>
#include <optional>
#include <vector>

#include "BrenvoService/token_work.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    srv::TokenWork work;
    // Each command: [user: low bit][length n][n bytes], cut at the end.
    size_t at = 0;
    while (at + 2 <= size) {
        const std::uint32_t uid = 1000 + (data[at] & 1);
        const size_t n = data[at + 1] % 16;
        at += 2;
        const size_t take = n <= size - at ? n : size - at;
        // An exact copy, so that a read past it is seen by the sanitizer.
        std::vector<std::uint8_t> apdu(data + at, data + at + take);
        at += take;
        const bool allowed = work.Allows(uid, apdu.data(), apdu.size());
        if (apdu.size() >= 4 && apdu[2] == 0 && apdu[3] == 0) FUZZ_CHECK(allowed);
        // The token's answer: the user byte's second bit refuses, its third
        // leaves it unknown.
        std::optional<std::uint16_t> sw = (data[at - take - 2] & 2) ? 0x6982 : 0x9000;
        if (data[at - take - 2] & 4) sw.reset();
        if (allowed) work.Sent(uid, apdu.data(), apdu.size(), sw);
        if (!allowed) FUZZ_CHECK(!work.Allows(uid, apdu.data(), apdu.size()));
    }
    work.Forget();
    return 0;
}
