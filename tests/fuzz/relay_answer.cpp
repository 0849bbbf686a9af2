// The device library's reading of the service's answer (the copy it takes
// of the relay record from offset 4, at most 4092 bytes). Invariants: the
// ApduAnswer handed on lies inside the copy and holds 4..258 bytes.
#include <cstring>
#include <vector>

#include "common/relay_record.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t len =
        static_cast<uint32_t>(size < kRelayMaxLengthField ? size : kRelayMaxLengthField);
    // Exactly the bytes copied: a read past them is seen by the sanitizer.
    std::vector<uint8_t> ans(data, data + len);
    const uint8_t* a = ans.empty() ? data : ans.data();
    uint32_t status = 0;
    uint64_t handle = 0;
    RelayAnswerCheck c = RelayAnswer_OpenFile(a, len, &status, &handle);
    if (c == RelayAnswerCheck::Failed) FUZZ_CHECK(status != 0);
    const uint8_t* apdu = nullptr;
    uint32_t m = 0;
    c = RelayAnswer_SendApdu(a, len, &status, &apdu, &m);
    if (c == RelayAnswerCheck::Ok) {
        FUZZ_CHECK(m >= 4 && m <= kRelayMaxApduAnswer);
        FUZZ_CHECK(apdu >= a && apdu + m <= a + len);
    }
    if (c == RelayAnswerCheck::Failed) FUZZ_CHECK(status != 0);
    c = RelayAnswer_CloseDevice(a, len, &status);
    if (c == RelayAnswerCheck::Failed) FUZZ_CHECK(status != 0);
    return 0;
}
