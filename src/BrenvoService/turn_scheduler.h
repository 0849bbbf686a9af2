// A token's turns: which user's request a token's worker carries out next.
// Pure rules (no clock, no files, no threads): the worker tells the time,
// what waits, and, when asked, whether the user whose turn it is holds the
// token's DeviceMutex.
//
// A user keeps the token while his exchanges follow each other (within
// kLingerMs of the last answer) until he has had kTurnMs of the token's time
// while others wait; then the next user who waits has it, in the order of
// the users' ids, round and round. While the token's DeviceMutex is held by
// the user whose turn it is (a client's command sequence, say a PIN and the
// signature it allows, is under way) a turn that would end goes on until
// the sequence ends: as long as his exchanges follow each other within
// kHeldGapMs, kHeldTurnMs at most. (The gap, not the sequence's whole
// length, is what a slow or loaded machine stretches least: a sequence of a
// dozen exchanges may take seconds where every process waits for a CPU.)
// A user seen exchanging while nobody held the mutex never has his turn
// drawn out for a held mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace srv {

inline constexpr std::uint32_t kLingerMs = 150;
inline constexpr std::uint32_t kTurnMs = 250;
inline constexpr std::uint32_t kHeldGapMs = 2000;
inline constexpr std::uint32_t kHeldTurnMs = 30000;

class TurnScheduler {
public:
    struct Choice {
        enum class Kind {
            Take,   // carry out the next request of uid
            Wait,   // wait waitMs (or until a request comes), then ask again
            Again,  // what waits changed while the mutex was looked at: ask again
        } kind = Kind::Again;
        std::uint32_t uid = 0;
        std::uint64_t waitMs = 0;
    };
    // Whether user `turn`, whose turn it is, holds the token's DeviceMutex
    // now (anotherMayHold: another user who waits could hold it too, so only
    // a file the turn's user passed can tell); nullopt when what waits
    // changed meanwhile.
    using HoldsMutex = std::function<std::optional<bool>(std::uint32_t turn, bool anotherMayHold)>;

    // now: monotonic ms; queued: the users with requests waiting, and how
    // many (at least one user, none with 0). holds is asked only when a
    // turn that would end may go on for a command sequence.
    Choice Next(std::uint64_t now, const std::map<std::uint32_t, std::size_t>& queued,
                const HoldsMutex& holds);
    // The request taken ran on the token from start to end.
    void Ran(std::uint64_t start, std::uint64_t end);
    // uid exchanged while nobody held the DeviceMutex.
    void MarkRaw(std::uint32_t uid) { raw_.insert(uid); }
    bool IsRaw(std::uint32_t uid) const { return raw_.count(uid) != 0; }

private:
    std::uint32_t turn_ = 0;
    bool haveTurn_ = false;
    std::uint64_t turnUsedMs_ = 0;
    std::uint64_t endingSince_ = 0;  // since when the turn would have ended (0: not)
    std::uint64_t lastAnswer_ = 0;
    std::set<std::uint32_t> raw_;
};

}  // namespace srv
