// Waiting for an event in a test: a test waits for what it needs (a socket
// that accepts, a file, a line in a log) and never for a fixed time. The cap
// of such a wait is one only a hung program reaches; a loaded machine may
// scale every cap further with KV_TEST_WAIT_SCALE (a factor of at least 1,
// e.g. "3"; other values are ignored).
//
//   ASSERT_TRUE(kv_test::WaitUntil([&] { return kv_test::Accepts(path); }));
//   ASSERT_TRUE(kv_test::WaitUntil([&] { return LogHas("ready"); }, 20000));
#pragma once

#include <functional>
#include <string>

namespace kv_test {

// The generous cap of a wait for an event, unscaled.
inline constexpr int kEventCapMs = 60000;

// ms times the suite's wait scale (KV_TEST_WAIT_SCALE, read once).
int ScaledMs(int ms);

// Polls done every pauseMs until it answers true (then true) or the scaled
// cap has passed (then done's last answer).
bool WaitUntil(const std::function<bool()>& done, int capMs = kEventCapMs, int pauseMs = 5);

// Whether a local socket of that type (SOCK_SEQPACKET, SOCK_STREAM) at path
// accepts a connection now: connects and hangs up at once (errno kept from
// the connect).
bool Accepts(const std::string& path, int type);

}  // namespace kv_test
