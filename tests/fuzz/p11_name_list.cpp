// The PKCS #11 back end's walk over a token-name list as SKF_EnumDev answers
// it (names ended by NUL, the list by an empty name): first byte the number
// of rows offered (0..7), the rest the list's bytes. Each name is also read
// as a listed container name may be: the owner of a session key pair's
// hidden name.
#include <cstring>
#include <string>
#include <vector>

#include "attrstore/hidden_names.h"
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
    for (CK_ULONG i = taken; i < 8; ++i) FUZZ_CHECK(rows[i][0] == 0x5A);  // untouched
    for (std::size_t start : starts) {
        const std::string name(list.data() + start,
                               ::strnlen(list.data() + start, list.size() - start));
        const std::uint32_t owner = p11hidden::SessionOwner(name);
        FUZZ_CHECK(owner == 0 || (name.size() > 3 && name[0] == '\x01' && name[1] == 'S'));
        if (owner != 0)
            FUZZ_CHECK(p11hidden::SessionOwner(p11hidden::SessionContainer(owner, 0x1234)) ==
                       owner);
    }
    return 0;
}
