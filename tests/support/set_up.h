// The one-time set-up of a test suite (SetUpTestSuite) whose failure every
// test of the suite reports with its reason. (A suite set-up that fails by
// itself only makes GoogleTest skip the suite's tests.)
//
//   static void SetUpTestSuite() {
//       error_ = kv_test::SetUpSteps([] {
//           sim_ = std::make_unique<kv::sim::SimProcess>();
//           return sim_->startPersonalised({{"KVOBJ001"}});
//       });
//   }
//   void SetUp() override { ASSERT_EQ(error_, "") << "the suite's set-up failed"; }
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace kv_test {

// Runs steps that answer "" or the reason they failed; an exception is a
// failure with its text.
inline std::string SetUpSteps(const std::function<std::string()>& steps) {
    try {
        return steps();
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace kv_test
