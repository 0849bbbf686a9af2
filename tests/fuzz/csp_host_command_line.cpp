// kvcsp-host's command words: whoever starts the program chooses them. The
// input is split at NUL bytes into words (the first the command). The check
// runs before the provider loads, so it must take any words. Invariants: a
// command the check accepts is one of the crypto commands; a number taken
// is at most its limit and reads back as itself.
#include <cstdint>
#include <string>
#include <vector>

#include "BrenvoCSP/host/crypto_cmds.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size && args.size() < 32; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += static_cast<char>(data[i]);
    }
    if (kv::csphost::CheckCryptoCommand(args).empty())
        FUZZ_CHECK(kv::csphost::IsCryptoCommand(args[0]));
    for (const std::string& word : args) {
        for (std::uint32_t max : {0xFFFFFFFFu, 65536u, 0u}) {
            std::uint32_t v = 0;
            if (!kv::csphost::ParseNumber(word, max, &v)) continue;
            FUZZ_CHECK(v <= max);
            std::uint32_t again = 0;
            FUZZ_CHECK(kv::csphost::ParseNumber(std::to_string(v), max, &again) && again == v);
        }
    }
    return 0;
}
