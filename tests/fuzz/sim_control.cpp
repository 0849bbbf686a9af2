// The simulated token's control-socket commands (one text packet each).
// Invariants: no command throws; a command taken has its arguments within
// their bounds.
#include <string>

#include "fuzz_support.h"
#include "token_sim/server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    kv::sim::ControlCommand c;
    c.delay = -1;
    std::string e;
    try {
        e = kv::sim::parseControlCommand(line, &c);
    } catch (...) {
        FUZZ_CHECK(!"a control command threw");
    }
    using K = kv::sim::ControlCommand::Kind;
    if (e.empty()) {
        if (c.kind == K::Delay) FUZZ_CHECK(c.delay >= 0 && c.delay <= 100000);
        if (c.kind == K::Chmod)
            FUZZ_CHECK(c.interfaceSlot >= 0 && c.interfaceSlot <= 2 && c.mode <= 0777);
    }
    return 0;
}
