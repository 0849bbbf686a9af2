// The PKCS #11 back end's walk over a token-name list as SKF_EnumDev answers
// it (names ended by NUL, the list by an empty name): first byte the number
// of rows offered (0..7), the rest the list's bytes.
#include <cstring>
#include <vector>

#include "device/ulvar_dev.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    const CK_ULONG rowCount = in.u8() % 8;
    std::vector<uint8_t> bytes = in.rest();
    // The list in a buffer of exactly its size, as the back end hands it on.
    std::vector<char> list(bytes.begin(), bytes.end());
    char rows[8][CUlvarDev::kRowSize];
    std::memset(rows, 0x5A, sizeof rows);
    CK_ULONG taken = 99;
    const CK_ULONG names = SplitNameList(list.data(), list.size(), rows, rowCount, &taken);

    // The same walk done plainly.
    CK_ULONG expect = 0;
    std::size_t pos = 0;
    std::vector<std::size_t> starts;
    while (pos < list.size() && list[pos] != '\0') {
        starts.push_back(pos);
        while (pos < list.size() && list[pos] != '\0') ++pos;
        ++pos;
        ++expect;
    }
    FUZZ_CHECK(names == expect);
    FUZZ_CHECK(taken == (names < rowCount ? names : rowCount));
    for (CK_ULONG i = 0; i < taken; ++i) {
        FUZZ_CHECK(rows[i][CUlvarDev::kRowSize - 1] == '\0');
        const std::size_t len = std::strlen(rows[i]);
        FUZZ_CHECK(len < CUlvarDev::kRowSize);
        FUZZ_CHECK(std::memcmp(rows[i], list.data() + starts[i], len) == 0);
    }
    for (CK_ULONG i = taken; i < 8; ++i) FUZZ_CHECK(rows[i][0] == 0x5A);   // untouched
    return 0;
}
