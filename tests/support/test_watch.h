// A watch over the tests of one program (test_main.h starts it): a test
// that has run for a long time is named on standard error, with the state
// of every process below the program, while it still runs. A program that
// hangs is ended by ctest's time-out, which shows its output: the name and
// the states are then what says where it hung.
//
// The watch is a process of its own, made before the tests run; it does
// only system calls (no allocation), so it may be forked beside the
// threads of a toolkit. It ends with the program.
#pragma once

namespace kv_test {

// Starts the watch: a test still running after `seconds` is named (once),
// and again every `seconds` after that. KV_TEST_REPORT_SECONDS (at least
// 10) overrides the figure; 0 there turns the watch off.
void WatchTests(int seconds);

// What the tests tell the watch (test_main.h's listener).
void WatchTestStarted(const char* suite, const char* name);
void WatchTestEnded();

}  // namespace kv_test
