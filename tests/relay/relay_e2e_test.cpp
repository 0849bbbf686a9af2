// End to end: the simulated token, the service program in the foreground and
// a client process that may not open the token's mass-storage interface
// itself (see relay_support.h for how that is arranged). The client uses the
// device library as its users do; a stand-in service in the test process
// provokes the relay's error codes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "platform/device/sim_tokens.h"
#include "relay_support.h"

namespace {

using relay_test::ClientRun;
using relay_test::FakeService;
using relay_test::RunClient;
using relay_test::Service;
using Reply = FakeService::Reply;

constexpr uint32_t kDevOpen = 0x201;
constexpr uint32_t kSrvMutex = 0x2000000D;
constexpr uint32_t kSrvMapping = 0x20000006;
constexpr uint32_t kSrvTimeout = 0x20000007;
constexpr uint32_t kAnsCode = 0x20000008;
constexpr uint32_t kSrvApdu = 0x2000000B;
constexpr uint32_t kFunctionSupport = 0x10000008;

const char kSerialCmd[] = "B061000030";
const char kChallengeCmd[] = "B084000008";

class RelayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        serial_ = relay_test::UniqueSerial("E");
        ASSERT_EQ(
            sim_.start({{serial_, kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid}}),
            "");
        clientDir_ = relay_test::ClientTokenDir(sim_, {serial_});
        name_ = relay_test::UniqueName("e");
    }

    ClientRun Run(std::vector<std::string> commands, const std::string& waitScale = "1:1500") {
        ClientRun r = RunClient(commands, clientDir_, waitScale);
        EXPECT_EQ(r.status, 0) << r.out;
        return r;
    }

    kv::sim::SimProcess sim_;
    std::string serial_, clientDir_, name_;
};

TEST_F(RelayEndToEnd, ClientReachesTheTokenOnlyThroughTheService) {
    // Without the service the client lists the token but cannot open it.
    ClientRun alone = Run({"init", name_, "enum", "open", "0"});
    EXPECT_EQ(alone.Code("init"), kSrvMutex) << alone.out;
    EXPECT_NE(alone.Line("enum").find("cdrom"), std::string::npos) << alone.out;
    EXPECT_EQ(alone.Code("open"), kDevOpen) << alone.out;

    Service service;
    ASSERT_EQ(service.Start(name_, sim_.tokenDir()), "");
    ClientRun r =
        Run({"init", name_, "enum", "open", "0", "apdu", kSerialCmd, "apdu", kChallengeCmd, "apdu",
             "B0A4000002EEEE", "apdu", std::string(2 * 273, 'B'), "refresh", "close", "final"});
    EXPECT_EQ(r.Code("init"), 0u) << r.out;
    EXPECT_EQ(r.Code("enum"), 0u) << r.out;
    EXPECT_EQ(r.Code("open"), 0u) << r.out;
    // The serial number command: 50 bytes of answer with the serial number, 90 00.
    std::string serialHex;
    for (char c : serial_) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c));
        serialHex += b;
    }
    EXPECT_EQ(r.Code("apdu", 0), 0u) << r.out;
    EXPECT_NE(r.Line("apdu", 0).find(" 0032" + serialHex), std::string::npos) << r.out;
    EXPECT_EQ(r.Line("apdu", 0).substr(r.Line("apdu", 0).size() - 4), "9000") << r.out;
    // Eight random bytes and 90 00.
    EXPECT_EQ(r.Code("apdu", 1), 0u) << r.out;
    EXPECT_EQ(r.Line("apdu", 1).size(), std::string("apdu 0x00000000 000A").size() + 20) << r.out;
    // A status word other than 90 00 comes back as the card's result.
    EXPECT_EQ(r.Code("apdu", 2) & 0xFFFF0000u, 0x80000000u) << r.out;
    // Longer than the mass-storage data buffer: as on a directly opened token.
    EXPECT_EQ(r.Code("apdu", 3), 0x203u) << r.out;
    // The refresh notice reaches the service (the entry itself reports no support).
    EXPECT_EQ(r.Code("refresh"), kFunctionSupport) << r.out;
    EXPECT_EQ(r.Code("close"), 0u) << r.out;
    const std::string log = service.Log();
    EXPECT_NE(log.find("SRV_CERTREFRESH"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error Code"), std::string::npos) << log;
    EXPECT_EQ(service.Stop(), 0);
}

TEST_F(RelayEndToEnd, SecureMessagingAndPinCommandsLeaveNoTrace) {
    Service service;
    ASSERT_EQ(service.Start(name_, sim_.tokenDir()), "");
    // Personalising runs device authentication and commands under secure
    // messaging; the PIN commands after it travel through the relay too.
    ClientRun r = Run({"init", name_, "enum", "open", "0", "personalise", "login", "123456",
                       "tries", "login", "907142", "tries", "close"});
    EXPECT_EQ(r.Code("open"), 0u) << r.out;
    EXPECT_EQ(r.Code("personalise"), 0u) << r.out;
    EXPECT_EQ(r.Code("login", 0) & 0xFFFFFFF0u, 0x800063C0u) << r.out;  // wrong PIN, tries left
    EXPECT_EQ(r.Code("login", 1), 0u) << r.out;
    EXPECT_EQ(r.Code("tries", 1), 0u) << r.out;
    EXPECT_EQ(r.Code("close"), 0u) << r.out;
    EXPECT_EQ(service.Stop(), 0);
}

TEST(RelayEndToEndTwoTokens, RelayedAndDirectTokensInOneProcess) {
    // Token A only through the service, token B directly: each keeps its own way.
    kv::sim::SimProcess sim;
    const std::string a = relay_test::UniqueSerial("A"), b = relay_test::UniqueSerial("B");
    ASSERT_EQ(sim.start({{a, kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid},
                         {b, kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid}}),
              "");
    const std::string dir = relay_test::ClientTokenDir(sim, {a}, {b});
    const std::string name = relay_test::UniqueName("t");
    Service service;
    ASSERT_EQ(service.Start(name, sim.tokenDir()), "");
    ClientRun r = RunClient({"init", name, "enum", "slot", "0", "open", "0", "slot", "1", "open",
                             "1", "apdu", kSerialCmd, "slot", "0", "apdu", kSerialCmd,
                             // Without the relay only the directly opened token answers.
                             "final", "apdu", kSerialCmd, "slot", "1", "apdu", kSerialCmd, "close",
                             "slot", "0", "close"},
                            dir);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.Code("enum"), 0u) << r.out;
    EXPECT_EQ(r.Code("open", 0), 0u) << r.out;
    EXPECT_EQ(r.Code("open", 1), 0u) << r.out;
    auto hex = [](const std::string& s) {
        std::string h;
        char buf[3];
        for (char c : s) {
            std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(c));
            h += buf;
        }
        return h;
    };
    EXPECT_NE(r.Line("apdu", 0).find(hex(b)), std::string::npos) << r.out;
    EXPECT_NE(r.Line("apdu", 1).find(hex(a)), std::string::npos) << r.out;
    EXPECT_EQ(r.Code("apdu", 2), kSrvMapping) << r.out;
    EXPECT_EQ(r.Code("apdu", 3), 0u) << r.out;
    EXPECT_NE(r.Line("apdu", 3).find(hex(b)), std::string::npos) << r.out;
    EXPECT_EQ(r.Code("close", 0), 0u) << r.out;
    EXPECT_EQ(r.Code("close", 1), 0u) << r.out;  // the service is not told any more
    EXPECT_EQ(service.Stop(), 0);
}

TEST_F(RelayEndToEnd, ClosedRelayAnswersAtOnce) {
    Service service;
    ASSERT_EQ(service.Start(name_, sim_.tokenDir()), "");
    // After FinalEnv the token opened through the service has no relay: no
    // wait (the waits are 10 s here, so waiting would show). Its handle went
    // with the connection: after InitEnv the token is gone for it as if it
    // had been pulled out (0x20000007, nothing sent), its close succeeds, and
    // the token is opened anew.
    auto start = std::chrono::steady_clock::now();
    ClientRun r =
        Run({"init", name_, "enum", "open", "0", "final", "apdu", kSerialCmd, "init", name_, "apdu",
             kSerialCmd, "close", "open", "0", "apdu", kSerialCmd, "close"},
            "1:10000");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(r.Code("open", 0), 0u) << r.out;
    EXPECT_EQ(r.Code("apdu", 0), kSrvMapping) << r.out;
    EXPECT_EQ(r.Code("apdu", 1), kSrvTimeout) << r.out;
    EXPECT_EQ(r.Code("close", 0), 0u) << r.out;
    EXPECT_EQ(r.Code("open", 1), 0u) << r.out;
    EXPECT_EQ(r.Code("apdu", 2), 0u) << r.out;
    EXPECT_EQ(r.Code("close", 1), 0u) << r.out;
    EXPECT_LT(ms, 8000);
}

TEST_F(RelayEndToEnd, ServiceRefusesATokenItDoesNotFind) {
    // The service looks in another (empty) token folder: the client's path is
    // no token of the service's, so the open is refused.
    const std::string empty = sim_.folder() + "/elsewhere";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    Service service;
    ASSERT_EQ(service.Start(name_, empty), "");
    ClientRun r = Run({"init", name_, "enum", "open", "0"});
    EXPECT_EQ(r.Code("init"), 0u) << r.out;
    EXPECT_EQ(r.Code("open"), kDevOpen) << r.out;
    EXPECT_NE(service.Log().find("uk_srv_Openfile Error Code is 0x00000005"), std::string::npos)
        << service.Log();
}

TEST_F(RelayEndToEnd, WithoutItsSocketThereIsNoRelay) {
    for (bool listening : {false, true}) {
        const std::string name = relay_test::UniqueName("m");
        FakeService fake(name);
        if (listening) {
            ASSERT_TRUE(fake.Create());
        }
        ClientRun r = Run({"init", name});
        EXPECT_EQ(r.Code("init"), listening ? 0u : kSrvMutex) << r.out;
    }
}

TEST_F(RelayEndToEnd, ErrorCodesOfTheExchange) {
    FakeService fake(name_);
    ASSERT_TRUE(fake.Create());
    fake.Script({Reply::WrongCode, Reply::Untouched, Reply::Oversized, Reply::Silent, Reply::Proper,
                 Reply::Failed, Reply::HangUp, Reply::Proper});
    fake.Start();
    auto start = std::chrono::steady_clock::now();
    // A time-out or a hang-up loses the connection, and the handle with it:
    // the token is gone for it (nothing more is sent) until it is opened again.
    ClientRun r =
        Run({"init",  name_,      "enum", "open", "0",
             "apdu",  kSerialCmd,  // another request's answer code
             "apdu",  kSerialCmd,  // the request sent back
             "apdu",  kSerialCmd,  // a length field past the answer
             "apdu",  kSerialCmd,  // no answer: time-out
             "apdu",  kSerialCmd,  // the handle went with the connection
             "close", "open",     "0",    "apdu", kSerialCmd,  // the relay works again afterwards
             "apdu",  kSerialCmd,  // the service reports a failed exchange
             "apdu",  kSerialCmd,  // the service hangs up: known at once
             "close", "open",     "0",    "apdu", kSerialCmd,  // and it is reached again
             "close"});
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    EXPECT_EQ(r.Code("open"), 0u) << r.out;
    EXPECT_EQ(r.Code("apdu", 0), kAnsCode) << r.out;
    EXPECT_EQ(r.Code("apdu", 1), kAnsCode) << r.out;
    EXPECT_EQ(r.Code("apdu", 2), kAnsCode) << r.out;
    EXPECT_EQ(r.Code("apdu", 3), kSrvTimeout) << r.out;
    EXPECT_EQ(r.Code("apdu", 4), kSrvTimeout) << r.out;
    EXPECT_EQ(r.Code("close", 0), 0u) << r.out;
    EXPECT_EQ(r.Code("open", 1), 0u) << r.out;
    EXPECT_EQ(r.Code("apdu", 5), 0u) << r.out;
    EXPECT_EQ(r.Line("apdu", 5), "apdu 0x00000000 00029000") << r.out;
    EXPECT_EQ(r.Code("apdu", 6), kSrvApdu) << r.out;
    EXPECT_EQ(r.Code("apdu", 7), kSrvTimeout) << r.out;
    EXPECT_EQ(r.Code("close", 1), 0u) << r.out;
    EXPECT_EQ(r.Code("open", 2), 0u) << r.out;
    EXPECT_EQ(r.Code("apdu", 8), 0u) << r.out;
    EXPECT_EQ(r.Code("close", 2), 0u) << r.out;
    // One wait of 1.5 s (the silent answer); the hang-up costs no wait.
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 10000);
}

}  // namespace
