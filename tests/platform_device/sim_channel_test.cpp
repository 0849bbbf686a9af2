// The request/reply channel of a simulated token's interface socket: a reply,
// a reply longer than asked, a peer that went away and one that never answers.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/device/sim_sockets.h"

namespace dev = kv::plat::dev;
using dev::sim::SeqPacketChannel;

namespace {

struct Pair {
    int a = -1, b = -1;
    Pair() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
            a = sv[0];
            b = sv[1];
        }
    }
    ~Pair() {
        if (b >= 0) ::close(b);
    }
};

TEST(SimChannel, RepliesOversizeAndLostPeer) {
    Pair p;
    ASSERT_GE(p.a, 0);
    SeqPacketChannel ch(p.a);  // owns a
    std::thread peer([&] {
        char buf[64];
        ASSERT_EQ(::recv(p.b, buf, sizeof buf, 0), 3);
        ASSERT_EQ(::send(p.b, "reply", 5, 0), 5);
        ASSERT_GT(::recv(p.b, buf, sizeof buf, 0), 0);
        ASSERT_EQ(::send(p.b, "much too long", 13, 0), 13);
        ASSERT_GT(::recv(p.b, buf, sizeof buf, 0), 0);
        ::close(p.b);
        p.b = -1;
    });
    std::vector<uint8_t> reply;
    ASSERT_EQ(ch.Exchange({'a', 'b', 'c'}, &reply, 16), dev::kOk);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), "reply");
    EXPECT_EQ(ch.Exchange({'x'}, &reply, 8), dev::kErrIoDevice);
    EXPECT_EQ(ch.Exchange({'y'}, &reply, 8), dev::kErrDeviceNotConnected);
    peer.join();
    EXPECT_EQ(ch.Exchange({'z'}, &reply, 8), dev::kErrDeviceNotConnected);
}

// No reply within the channel's limit (10 s): a timeout, and the channel is
// spent, since a late reply would pair with the next request.
TEST(SimChannel, SilentPeerTimesOutOnce) {
    Pair p;
    ASSERT_GE(p.a, 0);
    SeqPacketChannel ch(p.a);
    std::vector<uint8_t> reply;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ch.Exchange({'q'}, &reply, 8), dev::kErrSemTimeout);
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_EQ(ch.Exchange({'q'}, &reply, 8), dev::kErrDeviceNotConnected);
}

}  // namespace
