// The soft keyboard's layout: 36 keys (the digits 1..9, 0 and the letters
// a..z) in an order shuffled once per keyboard from the system's random
// source (Fisher-Yates, unbiased draws). Shift relabels the keys in upper
// case and keeps the order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv::ui {

class SoftKeyboardLayout {
public:
    static constexpr int kKeys = 36;
    static constexpr char kBackspace = 8;  // what the Backspace key sends
    // The characters in their unshuffled order.
    static constexpr const char* kAlphabet = "1234567890abcdefghijklmnopqrstuvwxyz";

    // A source of random bytes: true when it filled the buffer.
    using RandomSource = bool (*)(void* buf, std::size_t len);

    // The unshuffled order until Shuffle.
    SoftKeyboardLayout();

    // A new order from source (default: the system's random source). False
    // when the source failed; the order is then left as it was.
    bool Shuffle(RandomSource source = nullptr);

    // The character shown on key position i (0..35), upper case with Shift.
    char Label(int i) const;
    bool Shift() const { return shift_; }
    void ToggleShift() { shift_ = !shift_; }
    // Position i shows character Order()[i] of the alphabet.
    const std::array<std::uint8_t, kKeys>& Order() const { return order_; }

private:
    std::array<std::uint8_t, kKeys> order_{};
    bool shift_ = false;
};

}  // namespace kv::ui
