/*
 * Keeps the mapping from key positions to alphabet characters: the constructor sets the identity
 * order, Shuffle replaces it with a Fisher-Yates permutation drawn from a random source, and Label
 * maps a position through it and applies Shift.
 */
#include "common/ui/soft_keyboard.h"

#include "platform/memory.h"
#include "platform/random.h"

namespace kv::ui {

SoftKeyboardLayout::SoftKeyboardLayout() {
    for (int i = 0; i < kKeys; ++i) order_[i] = std::uint8_t(i);
}

bool SoftKeyboardLayout::Shuffle(RandomSource source) {
    if (source == nullptr) source = kv::plat::SystemRandom;
    // The shuffle works on a copy, so a failed source leaves order_ untouched; only a finished
    // permutation is assigned.
    std::array<std::uint8_t, kKeys> order{};
    for (int i = 0; i < kKeys; ++i) order[i] = std::uint8_t(i);
    // Draws are 32-bit; values at or above the largest multiple of the range
    // are drawn again, so that every position is equally likely.
    std::uint32_t pool[64];
    std::size_t used = 64;
    bool good = true;
    for (int i = kKeys - 1; i > 0 && good; --i) {
        const std::uint32_t range = std::uint32_t(i) + 1;
        // For range 36: 2^32 / 36 is 119304647, times 36 is 4294967292, so limit is 4294967291 and
        // the four highest draws are drawn again.
        const std::uint32_t limit = std::uint32_t(0x100000000ull / range * range - 1);
        for (;;) {
            if (used == 64) {
                if (!source(pool, sizeof pool)) {
                    good = false;
                    break;
                }
                used = 0;
            }
            const std::uint32_t r = pool[used++];
            if (r > limit) continue;
            const std::uint32_t j = r % range;
            const std::uint8_t t = order[i];
            order[i] = order[j];
            order[j] = t;
            break;
        }
    }
    kv::plat::SecureWipe(pool, sizeof pool);
    if (good) order_ = order;
    kv::plat::SecureWipe(order.data(), order.size());
    return good;
}

char SoftKeyboardLayout::Label(int i) const {
    if (i < 0 || i >= kKeys) return 0;
    const char c = kAlphabet[order_[i]];
    return (shift_ && c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

}  // namespace kv::ui
