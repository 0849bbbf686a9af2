// The relay's record of whose operations a token holds: another user's
// command that continues an operation or reads a result not his is refused,
// whatever the chip itself would keep.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "BrenvoService/token_work.h"

namespace {

using Apdu = std::vector<std::uint8_t>;
constexpr std::uint32_t kA = 1001, kC = 1003;

Apdu Cmd(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2 = 0) {
    return {cla, ins, p1, p2, 0x00};
}

constexpr std::uint16_t kOk = 0x9000, kNoPin = 0x6982;
// The token's answer to a step: its status word, or none at all.
constexpr std::optional<std::uint16_t> kNoAnswer = std::nullopt;

struct Step {
    std::uint32_t uid;
    Apdu apdu;
    bool allowed;
    std::optional<std::uint16_t> sw = kOk;
};

void Play(const std::vector<Step>& steps) {
    srv::TokenWork work;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& s = steps[i];
        EXPECT_EQ(work.Allows(s.uid, s.apdu.data(), s.apdu.size()), s.allowed)
            << "step " << i << " ins " << std::hex << int(s.apdu[1]) << " p1 " << int(s.apdu[2]);
        if (s.allowed) work.Sent(s.uid, s.apdu.data(), s.apdu.size(), s.sw);
    }
}

TEST(TokenWork, AnotherUsersResultOrSetUpIsNotHis) {
    // The RSA result a computed: c reads nothing of it, also after starting
    // an operation of his own (a chip may still hold a's result then).
    Play({{kA, Cmd(0xB0, 0x38, 0), true},
          {kA, Cmd(0xB0, 0x38, 1), true},
          {kC, Cmd(0xB0, 0x38, 2), false},
          {kC, Cmd(0xB0, 0x38, 2, 0x80), false},
          {kC, Cmd(0xB0, 0x38, 1), false},
          {kC, Cmd(0xB0, 0x38, 0), true},
          {kC, Cmd(0xB0, 0x38, 2), false},
          {kC, Cmd(0xB0, 0x38, 1), true},
          {kC, Cmd(0xB0, 0x38, 2), true},
          {kA, Cmd(0xB0, 0x38, 2), false}});
    // The cipher: a's set-up serves c neither to encipher nor to read; under
    // secure messaging or another class alike.
    Play({{kA, Cmd(0xB0, 0x9B, 0, 0x81), true},
          {kA, Cmd(0xB0, 0x9B, 1), true},
          {kC, Cmd(0xB0, 0x9B, 2), false},
          {kC, Cmd(0xB4, 0x9B, 1), false},
          {kC, Cmd(0x00, 0x9B, 1), false},
          {kA, Cmd(0xB0, 0x9B, 2), true},
          {kA, Cmd(0xB0, 0x9B, 1), true},
          // c's set-up ends a's: a's next piece would run under c's key.
          {kC, Cmd(0xB0, 0x9B, 0, 0x01), true},
          {kA, Cmd(0xB0, 0x9B, 1), false},
          {kA, Cmd(0xB0, 0x9B, 2), false}});
    // SM2 decryption, signature of a digest and key agreement alike.
    for (std::uint8_t ins : {0x54, 0x55, 0x5A})
        Play({{kA, Cmd(0xB0, ins, 0), true},
              {kA, Cmd(0xB0, ins, 0, 1), true},
              {kC, Cmd(0xB0, ins, 1), false},
              {kA, Cmd(0xB0, ins, 1), true},
              {kC, Cmd(0xB0, ins, 2), false},
              {kA, Cmd(0xB0, ins, 2), true}});
    // The signatures hashed on the token share one state: a's message is
    // continued, finished, fetched or ended by a alone, whichever of the
    // four instructions c uses.
    Play({{kA, Cmd(0xB0, 0x80, 0, 2), true},
          {kA, Cmd(0xB0, 0x80, 1), true},
          {kC, Cmd(0xB0, 0x81, 1), false},
          {kC, Cmd(0xB0, 0x80, 2), false},
          {kA, Cmd(0xB0, 0x80, 2), true},
          {kC, Cmd(0xB0, 0x80, 3), false},
          {kC, Cmd(0xB0, 0x59, 4), false},
          {kA, Cmd(0xB0, 0x80, 3), true},
          {kA, Cmd(0xB0, 0x40, 0, 2), true},
          {kA, Cmd(0xB0, 0x40, 2), true},
          {kA, Cmd(0xB0, 0x40, 3), true},
          {kA, Cmd(0xB0, 0x40, 4), true}});
    // Commands that leave nothing under way pass for everybody.
    Play({{kA, Cmd(0xB0, 0x84, 0), true}, {kC, Cmd(0xB0, 0x84, 0), true}, {kC, {0xB0}, true}});
}

TEST(TokenWork, OnlyWhatTheTokenAcceptedCounts) {
    // A start the token refuses (c without the PIN) leaves a's operation
    // a's: c reads or runs none of it, and a goes on.
    Play({{kA, Cmd(0xB0, 0x80, 0, 2), true},
          {kA, Cmd(0xB0, 0x80, 1), true},
          {kC, Cmd(0xB0, 0x80, 0, 2), true, kNoPin},
          {kC, Cmd(0xB0, 0x80, 2), false},
          {kC, Cmd(0xB0, 0x80, 3), false},
          {kA, Cmd(0xB0, 0x80, 2), true},
          {kA, Cmd(0xB0, 0x80, 3), true}});
    Play({{kA, Cmd(0xB0, 0x9B, 0, 0x81), true},
          {kC, Cmd(0xB0, 0x9B, 0, 0x01), true, kNoPin},
          {kC, Cmd(0xB0, 0x9B, 1), false},
          {kA, Cmd(0xB0, 0x9B, 1), true}});
    // A refused computation makes no result of c's.
    Play({{kC, Cmd(0xB0, 0x38, 0), true},
          {kC, Cmd(0xB0, 0x38, 1), true, 0x6A80},
          {kC, Cmd(0xB0, 0x38, 2), false}});
    // Operand pieces after the first continue a's operation: c's piece
    // neither takes it over nor feeds it; a's own go on.
    for (std::uint8_t ins : {0x38, 0x55, 0x5A})
        Play({{kA, Cmd(0xB0, ins, 0), true},
              {kC, Cmd(0xB0, ins, 0, 1), false},
              {kC, Cmd(0xB0, ins, 1), false},
              {kA, Cmd(0xB0, ins, 0, 1), true},
              {kA, Cmd(0xB0, ins, 1), true},
              {kA, Cmd(0xB0, ins, 2), true}});
    // No answer at all: whatever the token did, nobody goes on with it.
    Play({{kA, Cmd(0xB0, 0x38, 0), true},
          {kA, Cmd(0xB0, 0x38, 1), true, kNoAnswer},
          {kA, Cmd(0xB0, 0x38, 2), false},
          {kC, Cmd(0xB0, 0x38, 2), false},
          {kA, Cmd(0xB0, 0x38, 0), true},
          {kA, Cmd(0xB0, 0x38, 1), true},
          {kA, Cmd(0xB0, 0x38, 2), true}});
}

TEST(TokenWork, ForgetLeavesNothingToAnybody) {
    srv::TokenWork work;
    const Apdu start = Cmd(0xB0, 0x38, 0), compute = Cmd(0xB0, 0x38, 1), read = Cmd(0xB0, 0x38, 2);
    work.Sent(kA, start.data(), start.size(), kOk);
    work.Sent(kA, compute.data(), compute.size(), kOk);
    ASSERT_TRUE(work.Allows(kA, read.data(), read.size()));
    work.Forget();
    EXPECT_FALSE(work.Allows(kA, read.data(), read.size()));
    EXPECT_FALSE(work.Allows(kA, compute.data(), compute.size()));
    EXPECT_TRUE(work.Allows(kA, start.data(), start.size()));
}

}  // namespace
