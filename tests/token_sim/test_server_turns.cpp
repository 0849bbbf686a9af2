// Several connections on one token: the server waits over all of them at
// once and serves whichever has a request, so a host that hands the token to
// another one (as processes do in turn under the token's mutex) never waits
// for the server to give up on the connection it served last.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "client.h"
#include "sim_process.h"

using namespace kv::sim;
using namespace kv::sim::test;

namespace {

constexpr const char* kSerial = "TURNS001";

class ServerTurnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sim.start({{kSerial, AppMode::One, kIfCdrom | kIfHid}}), "");
    }
    std::string sock(const char* suffix) const { return sim.tokenDir() + "/" + kSerial + suffix; }
    SimProcess sim;
};

// The interface information request of each interface, answered without the
// chip: one round trip that changes nothing.
Bytes infoRequest(bool hid) { return hid ? Bytes{'I'} : scsiRequest(vendorCdb(), 0, 0); }

}  // namespace

TEST_F(ServerTurnsTest, ConnectionsTakingTurnsAreServedAtOnce) {
    // Two hosts on each interface kind, alternating request by request. A
    // server that lingered on the connection it answered last spends that
    // time on every turn (a "1 ms" receive timeout lasts 5-20 ms on a busy
    // machine: seconds here); one that waits over all connections answers
    // each turn in a round trip (tens of microseconds), far below the bound
    // of 1 ms a request.
    for (const char* suffix : {".hid", ".cdrom"}) {
        SCOPED_TRACE(suffix);
        const bool hid = std::string(suffix) == ".hid";
        Conn a(sock(suffix)), b(sock(suffix));
        ASSERT_TRUE(a.ok() && b.ok());
        const Bytes req = infoRequest(hid);
        ASSERT_TRUE(a.call(req) && b.call(req));  // both connections accepted
        constexpr int kTurns = 200;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kTurns; ++i) {
            ASSERT_TRUE(a.call(req)) << i;
            ASSERT_TRUE(b.call(req)) << i;
        }
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - t0);
        EXPECT_LT(spent.count(), 2 * kTurns) << "ms for " << 2 * kTurns << " requests";
    }
}
