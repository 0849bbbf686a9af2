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
    // machine); one that waits over all connections answers each turn in a
    // round trip, as fast as requests that never change connection. Both
    // are timed in slices taken in turn, so that whatever else the machine
    // does slows both alike: alternating may cost a few times as much, but
    // not a linger on every turn.
    using Clock = std::chrono::steady_clock;
    for (const char* suffix : {".hid", ".cdrom"}) {
        SCOPED_TRACE(suffix);
        const bool hid = std::string(suffix) == ".hid";
        Conn a(sock(suffix)), b(sock(suffix));
        ASSERT_TRUE(a.ok() && b.ok());
        const Bytes req = infoRequest(hid);
        ASSERT_TRUE(a.call(req) && b.call(req));  // both connections accepted
        constexpr int kSlices = 10, kTurns = 20;  // 2 x 20 requests a slice
        Clock::duration alone{}, alternating{};
        for (int slice = 0; slice < kSlices; ++slice) {
            auto t0 = Clock::now();
            for (int i = 0; i < 2 * kTurns; ++i) ASSERT_TRUE(a.call(req)) << i;
            alone += Clock::now() - t0;
            t0 = Clock::now();
            for (int i = 0; i < kTurns; ++i) {
                ASSERT_TRUE(a.call(req)) << i;
                ASSERT_TRUE(b.call(req)) << i;
            }
            alternating += Clock::now() - t0;
        }
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
        };
        // A linger of 1 ms a turn alone adds 400 ms.
        EXPECT_LT(ms(alternating), 3 * ms(alone) + 100)
            << ms(alternating) << " ms alternating, " << ms(alone) << " ms on one connection, "
            << 2 * kSlices * kTurns << " requests each";
    }
}
