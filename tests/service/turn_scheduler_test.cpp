// A token's turns between users, as rules alone: who is served next, when
// the others wait a moment, and when a held DeviceMutex keeps a turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BrenvoService/turn_scheduler.h"

namespace {

using srv::TurnScheduler;
using Kind = TurnScheduler::Choice::Kind;
using Queued = std::map<std::uint32_t, std::size_t>;
constexpr std::uint32_t kA = 1001, kB = 1002, kC = 1003;
constexpr std::uint64_t kT0 = 100000;

struct Case {
    const char* name;
    std::uint64_t usedMs;            // a's turn so far: his one request ran this long
    std::uint64_t sinceMs;           // from a's last answer to now
    Queued queued;                   // what waits now
    std::vector<std::uint32_t> raw;  // users seen exchanging without the mutex
    std::optional<bool> holds;       // what the worker answers when asked
    Kind kind;                       // the choice
    std::uint32_t uid;               // Take: whose
    bool asked;                      // whether the mutex was asked about
    bool anotherMayHold;             // and with what
};

TEST(TurnScheduler, ChoosesByTheTable) {
    const std::uint64_t turn = srv::kTurnMs, linger = srv::kLingerMs, gap = srv::kHeldGapMs;
    const Case cases[] = {
        {"a's turn goes on while his time lasts",
         10,
         5,
         {{kA, 1}, {kB, 1}},
         {},
         false,
         Kind::Take,
         kA,
         false,
         false},
        {"a alone keeps the token past his time",
         turn + 50,
         5,
         {{kA, 3}},
         {},
         false,
         Kind::Take,
         kA,
         false,
         false},
        {"a's time is up: b's turn",
         turn + 50,
         5,
         {{kA, 1}, {kB, 1}},
         {},
         false,
         Kind::Take,
         kB,
         true,
         true},
        {"a's time is up while he holds the mutex: his sequence goes on",
         turn + 50,
         5,
         {{kA, 1}, {kB, 1}},
         {},
         true,
         Kind::Take,
         kA,
         true,
         true},
        {"others who wait are raw: the mutex alone is asked",
         turn + 50,
         5,
         {{kA, 1}, {kB, 1}},
         {kB},
         true,
         Kind::Take,
         kA,
         true,
         false},
        {"a raw turn is never drawn out",
         turn + 50,
         5,
         {{kA, 1}, {kB, 1}},
         {kA},
         true,
         Kind::Take,
         kB,
         false,
         false},
        {"a's next exchange may come at once: b waits",
         10,
         5,
         {{kB, 1}},
         {},
         false,
         Kind::Wait,
         0,
         false,
         false},
        {"a lingered too long: b's turn",
         10,
         linger + 10,
         {{kB, 1}},
         {},
         false,
         Kind::Take,
         kB,
         true,
         true},
        {"a holds the mutex between exchanges: b waits",
         turn + 50,
         100,
         {{kB, 1}},
         {},
         true,
         Kind::Wait,
         0,
         true,
         true},
        {"a's gap within the sequence is too long: b's turn",
         turn + 50,
         gap + 10,
         {{kB, 1}},
         {},
         true,
         Kind::Take,
         kB,
         false,
         false},
        {"the next user after a, round and round",
         turn + 50,
         5,
         {{kA, 1}, {kB, 1}, {kC, 1}},
         {},
         false,
         Kind::Take,
         kB,
         true,
         true},
        {"what waits changed while the mutex was looked at",
         turn + 50,
         5,
         {{kA, 1}, {kB, 1}},
         {},
         std::nullopt,
         Kind::Again,
         0,
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TurnScheduler turns;
        for (std::uint32_t u : c.raw) turns.MarkRaw(u);
        // a's turn: he came first, alone, and ran for usedMs.
        bool asked = false, another = false;
        const auto never = [&](std::uint32_t, bool) -> std::optional<bool> {
            ADD_FAILURE() << "asked before anybody else waited";
            return false;
        };
        const TurnScheduler::Choice first = turns.Next(kT0, {{kA, 1}}, never);
        ASSERT_EQ(first.kind, Kind::Take);
        ASSERT_EQ(first.uid, kA);
        turns.Ran(kT0, kT0 + c.usedMs);
        const std::uint64_t now = kT0 + c.usedMs + c.sinceMs;
        const TurnScheduler::Choice got =
            turns.Next(now, c.queued, [&](std::uint32_t who, bool anotherMayHold) {
                EXPECT_EQ(who, kA);
                asked = true;
                another = anotherMayHold;
                return c.holds;
            });
        EXPECT_EQ(got.kind, c.kind);
        if (c.kind == Kind::Take) {
            EXPECT_EQ(got.uid, c.uid);
        }
        if (c.kind == Kind::Wait) {
            EXPECT_GT(got.waitMs, 0u);
        }
        EXPECT_EQ(asked, c.asked);
        if (c.asked) {
            EXPECT_EQ(another, c.anotherMayHold);
        }
    }
}

// A held mutex keeps a turn kHeldTurnMs at most; then the next user has the
// token however the holder's exchanges follow each other.
TEST(TurnScheduler, AHeldTurnEndsAtItsBound) {
    TurnScheduler turns;
    const auto holds = [](std::uint32_t, bool) -> std::optional<bool> { return true; };
    std::uint64_t now = kT0;
    ASSERT_EQ(turns.Next(now, {{kA, 1}}, holds).uid, kA);
    std::uint64_t served = 0;
    for (;;) {
        turns.Ran(now, now + 100);
        now += 110;
        const TurnScheduler::Choice c = turns.Next(now, {{kA, 1}, {kB, 1}}, holds);
        ASSERT_EQ(c.kind, Kind::Take);
        if (c.uid == kB) break;
        served += 110;
        ASSERT_LT(served, srv::kHeldTurnMs + 1000u) << "b never had his turn";
    }
    EXPECT_GE(served + srv::kTurnMs, srv::kHeldTurnMs);
    // And b's turn is b's: a who comes back waits behind b's time.
    turns.Ran(now, now + 10);
    EXPECT_EQ(turns.Next(now + 10, {{kA, 1}, {kB, 1}}, holds).uid, kB);
}

}  // namespace
