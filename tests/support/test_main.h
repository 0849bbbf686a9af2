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

namespace kv_test {

inline constexpr int kSkippedExit = 77;

// RUN_ALL_TESTS(), with kSkippedExit for a run that only skipped some tests.
inline int RunAllTests() {
    const int rc = RUN_ALL_TESTS();
    if (rc == 0 && ::testing::UnitTest::GetInstance()->skipped_test_count() > 0)
        return kSkippedExit;
    return rc;
}

}  // namespace kv_test
