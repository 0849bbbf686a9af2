// The one place through which every fixed wait of the suite passes, so that
// tests can shorten them.
//
// A caller never sleeps, polls or times out on a literal: it uses
// WaitMs(kSomethingMs), which returns the wait to use now.
//
// Scaling, in order of precedence:
//   1. a test setter (SetWaitScale) in this process;
//   2. the environment variable KVSOFT_WAIT_SCALE, read once, of the form
//        "<factor>"            e.g. "0.01"   (every wait x 0.01)
//        "<factor>:<capMs>"    e.g. "1:2000" (unscaled, at most 2000 ms)
//        ":<capMs>"            e.g. ":500"   (at most 500 ms)
//      factor is a non-negative decimal number; malformed values are ignored;
//   3. otherwise waits are used as specified.
// A nonzero wait never scales below 1 ms (so polling loops do not spin);
// 0 stays 0 and kInfiniteWait stays infinite.
#pragma once

#include <cstdint>

namespace kv::plat {

constexpr uint32_t kInfiniteWait = 0xFFFFFFFFu;

// The fixed waits of the suite (unscaled values, in milliseconds).
constexpr uint32_t kHidAnswerTimeoutMs = 30000;  // HID answer poll limit
constexpr uint32_t kHidPollPauseMs = 100;        // pause between HID polls
constexpr uint32_t kDeviceMutexWaitMs = 180000;  // per-token mutex wait
constexpr uint32_t kRelayMutexWaitMs = 180000;   // a turn on the relay connection
constexpr uint32_t kRelayAnswerWaitMs = 180000;  // relay answer wait
constexpr uint32_t kListenerStopPauseMs = 100;   // listener stop poll pause
// Other fixed waits (e.g. a confirmation countdown) are declared by their
// owners and passed through WaitMs the same way.

// The wait to use for a wait specified as specifiedMs.
uint32_t WaitMs(uint32_t specifiedMs);

// Test setter: every wait becomes min(specified * factor, capMs) (with the
// 1 ms floor above). Overrides KVSOFT_WAIT_SCALE.
void SetWaitScale(double factor, uint32_t capMs = kInfiniteWait);
// Back to the environment's setting (or none).
void ResetWaitScale();

}  // namespace kv::plat
