// The soft keyboard's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "common/ui/soft_keyboard.h"

using kv::ui::SoftKeyboardLayout;

namespace {

// A counter-mode byte stream: the same seed gives the same layout.
thread_local std::uint32_t g_seed = 0;
bool Seeded(void* buf, std::size_t len) {
    auto* p = static_cast<std::uint8_t*>(buf);
    for (std::size_t i = 0; i < len; ++i) {
        g_seed = g_seed * 1664525u + 1013904223u;
        p[i] = std::uint8_t(g_seed >> 24);
    }
    return true;
}
bool Failing(void*, std::size_t) { return false; }
// Every word the largest value: always above the draw limit except when the
// range divides 2^32, so the source is read again and again.
int g_reads = 0;
bool Saturated(void* buf, std::size_t len) {
    ++g_reads;
    std::memset(buf, g_reads < 3 ? 0xff : 0x00, len);
    return true;
}

std::string Labels(const SoftKeyboardLayout& l) {
    std::string s;
    for (int i = 0; i < SoftKeyboardLayout::kKeys; ++i) s.push_back(l.Label(i));
    return s;
}

}  // namespace

TEST(SoftKeyboard, LayoutsArePermutationsThatDifferBetweenSeeds) {
    std::set<std::string> seen;
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        g_seed = seed;
        SoftKeyboardLayout l;
        ASSERT_TRUE(l.Shuffle(Seeded));
        std::string s = Labels(l);
        std::string sorted = s;
        std::sort(sorted.begin(), sorted.end());
        std::string alphabet = SoftKeyboardLayout::kAlphabet;
        std::sort(alphabet.begin(), alphabet.end());
        EXPECT_EQ(sorted, alphabet);
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 20u);

    // The system's random source gives a shuffled order too.
    SoftKeyboardLayout a, b;
    ASSERT_TRUE(a.Shuffle());
    ASSERT_TRUE(b.Shuffle());
    EXPECT_NE(Labels(a), Labels(b));
    EXPECT_NE(Labels(a), SoftKeyboardLayout::kAlphabet);
}

TEST(SoftKeyboard, ShiftRelabelsInTheSameOrder) {
    g_seed = 7;
    SoftKeyboardLayout l;
    ASSERT_TRUE(l.Shuffle(Seeded));
    const std::string lower = Labels(l);
    l.ToggleShift();
    const std::string upper = Labels(l);
    ASSERT_EQ(upper.size(), lower.size());
    for (std::size_t i = 0; i < lower.size(); ++i)
        EXPECT_EQ(upper[i], std::toupper(static_cast<unsigned char>(lower[i])));
    l.ToggleShift();
    EXPECT_EQ(Labels(l), lower);
    EXPECT_EQ(l.Label(-1), 0);
    EXPECT_EQ(l.Label(36), 0);
}

TEST(SoftKeyboard, FailingSourceKeepsTheOrderAndRejectedDrawsAreRedrawn) {
    SoftKeyboardLayout l;
    EXPECT_FALSE(l.Shuffle(Failing));
    EXPECT_EQ(Labels(l), SoftKeyboardLayout::kAlphabet);

    g_reads = 0;
    EXPECT_TRUE(l.Shuffle(Saturated));
    EXPECT_GE(g_reads, 3);
}
