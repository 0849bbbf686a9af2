// The cap of a test's wait for something a program or the desktop does: a
// test waits for the event itself (a window placed, a count reached, a
// window gone), and gives up only when the program must have hung, however
// loaded the machine. The suite's wait scale (KV_TEST_WAIT_SCALE,
// wait_for.h) stretches every such cap.
#pragma once

#include "wait_for.h"

namespace kv_test {

inline int HungMs(int ms = 120000) { return ScaledMs(ms); }

}  // namespace kv_test
