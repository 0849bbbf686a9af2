// Test support of the cipher family's tests: the SKF library loaded the way
// its users load it (dlopen by file name, every export bound by name), two
// simulated tokens made ready for use (one application, several
// applications), and OpenSSL as the oracle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "skf_api.h"

namespace skfcip {

using Bytes = std::vector<uint8_t>;

// Every export of the library, bound by name.
struct SkfApi {
#define SKF_FN(entry, name, impl, params, args) PFN_##name name = nullptr;
#include "skf_functions.h"
};

// The library and its tokens, shared by the tests of one program.
struct Env {
    SkfApi api;
    std::string simFolder;
    std::string tokenDir;
};

// The commands (APDUs) a token's chip has processed so far.
uint64_t TokenCommands(const char* serial);

inline constexpr const char* kOneAppSerial = "SKFCIP1";
inline constexpr const char* kMultiAppSerial = "SKFCIP2";
inline constexpr const char* kOneAppName = "REVA-Zuzivezudiz";
inline constexpr const char* kFactoryUserPin = "907142";
inline constexpr const char* kFactoryDevAuthKey = "5829301746602193";

// The environment, or null when it could not be set up (the reason is in
// EnvError()). Set up once by the first call.
Env* GetEnv();
const std::string& EnvError();

// Test fixture: a connected device handle to the one-application token.
class SkfTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Connects to a token by serial number (closed at tear-down).
    DEVHANDLE Connect(const char* serial);

    SkfApi* skf = nullptr;
    DEVHANDLE dev = nullptr;

private:
    std::vector<DEVHANDLE> devs_;
};

// A call that must succeed: the test fails with the call and its code.
#define ASSERT_SKF_OK(call) ASSERT_EQ(static_cast<ULONG>(call), static_cast<ULONG>(SAR_OK)) << #call

// --- OpenSSL oracle ----------------------------------------------------------

// Encrypts (or decrypts) data with the named OpenSSL cipher ("SM4-ECB",
// "DES-EDE-CBC", "AES-192-CBC", "DES-ECB" ...), with PKCS #7 padding when
// pad is set. Empty result and a test failure when OpenSSL refuses.
Bytes Ossl(const char* name, const Bytes& key, const Bytes& iv, bool pad, const Bytes& data,
           bool encrypt = true);
// True when OpenSSL offers the named cipher here.
bool OsslHas(const char* name);
// Digest with the named OpenSSL digest ("SM3", "SHA1", ...).
Bytes OsslDigest(const char* name, const Bytes& data);

Bytes Pattern(std::size_t n, uint8_t seed = 1);
std::string Hex(const Bytes& b);

// SKF helpers.
Bytes EncryptOneCall(SkfApi* skf, HANDLE key, const Bytes& data, ULONG* rv);
Bytes DecryptOneCall(SkfApi* skf, HANDLE key, const Bytes& data, ULONG* rv);
// Streamed in pieces of the given sizes (cycled) through update and final.
Bytes EncryptStreamed(SkfApi* skf, HANDLE key, const Bytes& data,
                      const std::vector<std::size_t>& pieces, ULONG* rv);
Bytes DecryptStreamed(SkfApi* skf, HANDLE key, const Bytes& data,
                      const std::vector<std::size_t>& pieces, ULONG* rv);
BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG padding, ULONG ivLen = 16);

}  // namespace skfcip
