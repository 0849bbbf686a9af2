// Test hook of the simulated token: ends the process that writes to it after
// a chosen number of writes.
//
// The control command "kill-writer N" arms it: the Nth command from then on
// that changes the token's saved state is carried out and saved as always,
// and then the process that sent it is killed (SIGKILL) before the answer
// leaves. Tests use it to stop a program at a chosen point of a sequence of
// token writes and look at what the next program finds. "kill-writer 0"
// disarms it; each firing disarms it too.
#pragma once

#include <cstdint>

namespace kv::sim {

struct WriterKill {
    int left = 0;  // writes to let through before the firing one; 0: disarmed

    void arm(int count) { left = count; }
    // After one interface request on connection fd: the token's save counter
    // before and after it. True when the sender was killed (no answer is sent
    // then and the connection is done).
    bool afterRequest(int fd, uint64_t generationBefore, uint64_t generationAfter);
};

}  // namespace kv::sim
