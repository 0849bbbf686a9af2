// Test support of the access-control tests: the SKF library loaded by file
// name, and simulated tokens made ready for use by
// `kvtoken-sim create --personalised`, served in a private folder.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "skf_api.h"
#include "sim_process.h"

namespace skftest {

// The exports the tests call.
struct Skf {
#define SKF_TEST_FN(name) PFN_##name name = nullptr;
    SKF_TEST_FN(SKF_ConnectDev)
    SKF_TEST_FN(SKF_DisConnectDev)
    SKF_TEST_FN(SKF_Transmit)
    SKF_TEST_FN(SKF_ChangeDevAuthKey)
    SKF_TEST_FN(SKF_DevAuth)
    SKF_TEST_FN(SKF_ChangePIN)
    SKF_TEST_FN(SKF_GetPINInfo)
    SKF_TEST_FN(SKF_VerifyPIN)
    SKF_TEST_FN(SKF_UnblockPIN)
    SKF_TEST_FN(SKF_ClearSecureState)
    SKF_TEST_FN(SKF_CreateApplication)
    SKF_TEST_FN(SKF_EnumApplication)
    SKF_TEST_FN(SKF_DeleteApplication)
    SKF_TEST_FN(SKF_OpenApplication)
    SKF_TEST_FN(SKF_CloseApplication)
    SKF_TEST_FN(SKF_GenRandom)
#undef SKF_TEST_FN
};

// The library, loaded once per test process ("" or the reason it failed).
const Skf& Library(std::string* error = nullptr);

enum class Mode { One, Multi };

// One test's tokens: made, served and reached through the SKF library.
class TokenFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes and serves tokens (kvtoken-sim create --personalised).
    void Start(const std::vector<std::pair<std::string, Mode>>& tokens);
    DEVHANDLE Connect(const std::string& serial);
    // Draws an 8-byte challenge and answers it under key.
    ULONG Authenticate(DEVHANDLE dev, const std::array<uint8_t, 16>& key);
    // The answer to the handle's current challenge under key.
    static std::array<uint8_t, 16> Answer(const std::array<uint8_t, 8>& challenge,
                                          const std::array<uint8_t, 16>& key);
    // Writes the client settings the library reads at the next connect.
    void Settings(int pincache, int timecontroller, int timems);

    const Skf& skf() const { return *skf_; }
    kv::sim::SimProcess& sim() { return *sim_; }

    std::unique_ptr<kv::sim::SimProcess> sim_;
    const Skf* skf_ = nullptr;
    std::vector<DEVHANDLE> open_;
};

std::array<uint8_t, 16> FactoryKey();
std::array<uint8_t, 16> IssueKey();
std::string FactoryUserPin();
std::string FactorySoPin();

}  // namespace skftest
