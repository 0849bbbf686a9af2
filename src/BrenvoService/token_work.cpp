#include "BrenvoService/token_work.h"

namespace srv {
namespace {

// The operations, by instruction byte: the RSA private-key operation (38),
// the SM2 signature of a digest (54), SM2 decryption (55), SM2 key
// agreement (5A), the signatures the token hashes or shows itself (40, 59,
// 80, 81: one state for the four), and the token cipher (9B). Each takes its
// operands with P1 00, runs with P1 01 and hands out its result with P1 02;
// the signatures add message bytes with 01, finish with 02, hand out the
// signature with 03 and end with 04. The first four take their operands in
// pieces by P2 (P2 00 the first, which starts anew); the signatures and the
// cipher name their hash or mode in P2.
constexpr int kHashSign = 4;
constexpr int kCipher = 5;

bool Accepted(std::uint16_t sw) { return sw == 0x9000 || (sw >> 8) == 0x61; }

}  // namespace

int TokenWork::Family(const std::uint8_t* apdu, std::size_t n) {
    if (n < 4) return -1;
    // Any class: a chip that took the instruction in another class must not
    // open a way round.
    switch (apdu[1]) {
        case 0x38:
            return 0;
        case 0x54:
            return 1;
        case 0x55:
            return 2;
        case 0x5A:
            return 3;
        case 0x40:
        case 0x59:
        case 0x80:
        case 0x81:
            return kHashSign;
        case 0x9B:
            return kCipher;
        default:
            return -1;
    }
}

TokenWork::Step TokenWork::StepOf(int family, std::uint8_t p1, std::uint8_t p2) {
    if (p1 == 0)
        return p2 == 0 || family == kHashSign || family == kCipher ? Step::Start : Step::Continue;
    if (family == kHashSign) {
        if (p1 == 1) return Step::Continue;
        if (p1 == 2) return Step::Compute;
        return Step::Read;  // 03 the signature (or the button's answer), 04 the end
    }
    if (p1 == 1) return Step::Compute;
    if (p1 == 2) return Step::Read;
    return Step::Continue;  // unknown: only for whoever started it
}

bool TokenWork::Allows(std::uint32_t uid, const std::uint8_t* apdu, std::size_t n) const {
    const int family = Family(apdu, n);
    if (family < 0) return true;
    const Operation& op = ops_[static_cast<std::size_t>(family)];
    switch (StepOf(family, apdu[2], apdu[3])) {
        case Step::Start:
            return true;
        case Step::Continue:
        case Step::Compute:
            return op.input == uid;
        case Step::Read:
            // A signature under way (button, end) is also its starter's.
            return op.result == uid || (family == kHashSign && op.input == uid);
    }
    return false;
}

void TokenWork::Sent(std::uint32_t uid, const std::uint8_t* apdu, std::size_t n,
                     std::optional<std::uint16_t> sw) {
    const int family = Family(apdu, n);
    if (family < 0) return;
    Operation& op = ops_[static_cast<std::size_t>(family)];
    const Step step = StepOf(family, apdu[2], apdu[3]);
    if (step != Step::Start && step != Step::Compute) return;
    if (!sw) {
        // The token may or may not have taken it: nobody may go on with
        // what it holds.
        op = {};
        return;
    }
    // A refused start leaves whatever was under way to its owner.
    if (!Accepted(*sw)) return;
    if (step == Step::Start) {
        // Whatever the chip keeps of the last result is nobody's now.
        op.input = uid;
        op.result.reset();
    } else {
        op.result = uid;
    }
}

void TokenWork::Forget() { ops_ = {}; }

}  // namespace srv
