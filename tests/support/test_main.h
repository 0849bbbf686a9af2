// How a test program of the suite ends. A run in which no test failed but
// some skipped ends with kSkippedExit, which the test registration
// (SKIP_RETURN_CODE) reports as skipped: ctest then lists the program among
// the tests that did not run, and each skipped test printed its reason.
//
// Programs with a main of their own (a Qt application first) end with
//   ::testing::InitGoogleTest(&argc, argv);
//   return kv_test::RunAllTests();
#pragma once

#include <gtest/gtest.h>

#include "test_watch.h"

namespace kv_test {

inline constexpr int kSkippedExit = 77;

// A test still running after this long is named on standard error, with
// its processes (test_watch.h): a test of seconds takes minutes only on a
// machine loaded far beyond the suite's own run.
inline constexpr int kReportAfterSeconds = 300;

// Tells the watch which test runs.
class WatchListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override {
        WatchTestStarted(info.test_suite_name(), info.name());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { WatchTestEnded(); }
};

// RUN_ALL_TESTS(), with kSkippedExit for a run that only skipped some tests.
inline int RunAllTests() {
    WatchTests(kReportAfterSeconds);
    ::testing::UnitTest::GetInstance()->listeners().Append(new WatchListener);
    const int rc = RUN_ALL_TESTS();
    if (rc == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return kSkippedExit;
    return rc;
}

}  // namespace kv_test
