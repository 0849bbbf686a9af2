// kvcsp-host started as the provider's dialog helper (acquire --pin-stdin):
// it answers whatever request the pipe brings. Invariants: the answer is
// one line of the protocol; a PIN leaves only for a PIN request whose bound
// it fits, and then as its hex.
#include <cstdint>
#include <string>

#include "BrenvoCSP/host/pin_answer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string request(reinterpret_cast<const char*>(data), size);
    bool asked = false;
    const std::string answer = kv::csphost::PinAnswerLine(request, [&] {
        asked = true;
        return std::string("135790");
    });
    FUZZ_CHECK(answer == "cancel\n" || answer == "ok\n" || answer == "none\n" ||
               answer == "ok 313335373930\n");
    if (answer == "ok 313335373930\n")
        FUZZ_CHECK(asked && request.find("pin ") != std::string::npos);
    return 0;
}
