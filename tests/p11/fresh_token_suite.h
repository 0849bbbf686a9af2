// A suite over the real SKF library that gives every test a fresh copy of a
// personalised simulated token: the image is made once per suite (serial
// number Suite::Serial(), the suite's own) and served afresh before each
// test, the library initialised, a read/write session with the user logged
// in (rw_). Logs go to the suite's private folder.
//
//   class Mine : public p11test::FreshTokenSuite<Mine> {
//   public:
//       static std::string Serial() { return "KVMINE01"; }
//   };
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "include/cryptoki.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "sim_process.h"

namespace p11test {

template <class Suite>
class FreshTokenSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        error_ = kv_test::SetUpSteps([] {
            logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
            ::setenv("KVSOFT_LOG_DIR", logs_->path().c_str(), 1);
            sim_ = std::make_unique<kv::sim::SimProcess>();
            sim_->exportTokenDir();
            master_ = sim_->folder() + "/master.img";
            if (std::string e = KeepPersonalisedImage(*sim_, Suite::Serial(), master_); !e.empty())
                return e;
            return BindRealSkf();
        });
    }
    static void TearDownTestSuite() {
        sim_.reset();
        logs_.reset();
    }
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        ASSERT_EQ(ServeCopy(*sim_, Suite::Serial(), master_), "");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = OpenRwSession();
        ASSERT_EQ(LoginUser(rw_), CKR_OK);
    }
    void TearDown() override { C_Finalize(nullptr); }

    CK_SESSION_HANDLE rw_ = 0;
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string master_;
    static inline std::string error_;
};

}  // namespace p11test
