#include "BrenvoService/turn_scheduler.h"

namespace srv {

TurnScheduler::Choice TurnScheduler::Next(std::uint64_t now,
                                          const std::map<std::uint32_t, std::size_t>& queued,
                                          const HoldsMutex& holds) {
    std::size_t total = 0;
    for (const auto& [uid, n] : queued) total += n;
    if (total == 0) return {Choice::Kind::Wait, 0, kLingerMs};
    auto mine = queued.find(turn_);
    const bool hasMine = haveTurn_ && mine != queued.end() && mine->second != 0;
    const bool othersWait = total > (hasMine ? mine->second : 0);
    const bool turnLeft = turnUsedMs_ < kTurnMs;
    const bool lingering = now < lastAnswer_ + kLingerMs;
    const bool ending = !turnLeft || !lingering;
    if (!ending)
        endingSince_ = 0;
    else if (endingSince_ == 0)
        endingSince_ = now;
    // A command sequence under way is not cut (another user's turn would
    // clear the PIN it presented).
    bool sequence = false;
    if (haveTurn_ && othersWait && ending && now < endingSince_ + kHeldTurnMs &&
        (hasMine || now < lastAnswer_ + kHeldGapMs) && !IsRaw(turn_)) {
        bool anotherMayHold = false;
        for (const auto& [uid, n] : queued)
            anotherMayHold = anotherMayHold || (uid != turn_ && n != 0 && !IsRaw(uid));
        const std::optional<bool> held = holds(turn_, anotherMayHold);
        if (!held) return {Choice::Kind::Again, 0, 0};
        sequence = *held;
    }
    if (hasMine && (turnLeft || sequence || !othersWait)) return {Choice::Kind::Take, turn_, 0};
    if (!hasMine && haveTurn_ && ((turnLeft && lingering) || sequence)) {
        // The user whose turn it is may send his next exchange at once (a
        // PIN and then the command it allows): the others wait a moment
        // longer.
        const std::uint64_t until = sequence ? now + 10 : lastAnswer_ + kLingerMs;
        return {Choice::Kind::Wait, 0, until > now ? until - now : 1};
    }
    // The next user after the one whose turn ends, who has something.
    auto next = haveTurn_ ? queued.upper_bound(turn_) : queued.begin();
    for (std::size_t k = 0; k <= queued.size(); ++k) {
        if (next == queued.end()) next = queued.begin();
        if (next->second != 0) break;
        ++next;
    }
    turn_ = next->first;
    haveTurn_ = true;
    turnUsedMs_ = 0;
    endingSince_ = 0;
    return {Choice::Kind::Take, turn_, 0};
}

void TurnScheduler::Ran(std::uint64_t start, std::uint64_t end) {
    turnUsedMs_ += end - start;
    lastAnswer_ = end;
}

}  // namespace srv
