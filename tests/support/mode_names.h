// Names for the tests of a table whose rows are named by a mode of a host
// program ("exit-from-other-thread"): a test's name takes letters, digits
// and '_' only.
//
//   INSTANTIATE_TEST_SUITE_P(Hosts, Life, ::testing::Values(...), kv_test::ModeName<Case>);
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kv_test {

// The row's `mode` with every '-' made '_'.
template <class Row>
std::string ModeName(const ::testing::TestParamInfo<Row>& info) {
    std::string name = info.param.mode;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
}

}  // namespace kv_test
