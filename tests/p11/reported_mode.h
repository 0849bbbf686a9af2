// The storage mode a test has the simulated token report to the PKCS #11
// library (SKF_GetUKeyInfo of the bound SKF library answers it), and a fresh
// copy of a suite's token served in such a mode.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "include/cryptoki.h"
#include "stopped_writers.h"
#include "temp_folder.h"

namespace p11test {

// The mode reported: 17 the token file, 0 the temporary file, kModeAsItIs
// the SKF library's own answer (object-id mode).
inline constexpr ULONG kModeAsItIs = 0xFFFFFFFFu;
inline ULONG g_reportedMode = kModeAsItIs;

inline ULONG ReportedStorageMode(DEVHANDLE, UKeyInfo* info) {
    std::memset(info, 0, sizeof *info);
    info->ulStorageMode = g_reportedMode;
    return SAR_OK;
}
// The token reports g_reportedMode (the SKF library is bound anew after each
// FinalDevEnv: the table is changed after each C_Initialize).
inline bool ReportMode() {
    if (g_reportedMode == kModeAsItIs) return true;
    kv::skf::SKFFunctionList* t = Backend()->FuncList();
    if (t == nullptr) return false;
    t->slot[kv::skf::slot::SKF_GetUKeyInfo] = reinterpret_cast<void*>(&ReportedStorageMode);
    return true;
}
inline CK_RV InitializeReporting() {
    const CK_RV rv = C_Initialize(nullptr);
    return rv == CKR_OK && !ReportMode() ? CKR_GENERAL_ERROR : rv;
}

// A suite that serves fresh copies of its token (serial number
// Suite::Serial(), the suite's own: writers it stops leave the token's lock,
// named after it, abandoned) in the storage mode each case chooses.
template <class Suite>
class ReportedModeSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { error_ = suite_.Start(Suite::Serial()); }
    static void TearDownTestSuite() { suite_.Stop(); }
    void SetUp() override { ASSERT_EQ(error_, "") << "the suite's set-up failed"; }
    void TearDown() override {
        C_Finalize(nullptr);
        g_reportedMode = kModeAsItIs;
        // The next suite binds the SKF library afresh, as it reports.
        Backend()->FinalDevEnv();
    }
    // A fresh copy of the token reported in `mode`, its temporary file in a
    // folder of its own (XDG_RUNTIME_DIR); the library finalised first.
    void Serve(ULONG mode) {
        C_Finalize(nullptr);
        ASSERT_EQ(ServeCopy(*suite_.sim, Suite::Serial(), suite_.master), "");
        runtime_ = std::make_unique<kv_test::TempFolder>("kvp11run");
        ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
        g_reportedMode = mode;
    }

    static inline FreshTokens suite_;
    static inline std::string error_;
    std::unique_ptr<kv_test::TempFolder> runtime_;
};

}  // namespace p11test
