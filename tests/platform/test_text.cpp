// The shared text routines: hexadecimal, UTF-16 to UTF-8, ASCII case, and
// the EINTR retry.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/eintr.h"
#include "platform/text.h"

using namespace kv::plat;

TEST(Text, HexInBothCases) {
    const std::uint8_t b[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(HexEncode(b, sizeof b), "000fa5ff");
    EXPECT_EQ(HexEncode(b, sizeof b, HexCase::Upper), "000FA5FF");
    EXPECT_EQ(HexEncode(nullptr, 0), "");
    char out[5] = {'x', 'x', 'x', 'x', 'x'};
    HexEncodeTo(b + 2, 2, out, HexCase::Upper);
    EXPECT_EQ(std::string(out, 5), "A5FFx");  // nothing past 2 x len
    std::string s = "%";
    AppendHexByte(s, 0x7F, HexCase::Upper);
    EXPECT_EQ(s, "%7F");
}

TEST(Text, Utf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    };
    const Case cases[] = {
        {u"A\u00e9\u4e2d", "A\xC3\xA9\xE4\xB8\xAD"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a pair
        {std::u16string(1, char16_t(0xD83D)) + u"A",
         "\xEF\xBF\xBD"
         "A"},  // lone high
        {std::u16string(1, char16_t(0xDE00)) + u"A",
         "\xEF\xBF\xBD"
         "A"},                                                          // lone low
        {u"A" + std::u16string(1, char16_t(0xD83D)), "A\xEF\xBF\xBD"},  // high at the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8(c.in.data(), c.in.size()), c.out);
        EXPECT_EQ(Utf16ToUtf8(c.in.c_str()), c.out);
    }
    EXPECT_EQ(Utf16ToUtf8(nullptr), "");
    std::string s;
    AppendUtf8(s, 0x110000);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
}

TEST(Text, AsciiCaseOnly) {
    EXPECT_TRUE(AsciiEqualNoCase("Global\\x", "gLOBAL\\x"));
    EXPECT_FALSE(AsciiEqualNoCase("abc", "abcd"));
    EXPECT_FALSE(AsciiEqualNoCase("[", "{"));                // 0x5B is no capital of 0x7B
    EXPECT_FALSE(AsciiEqualNoCase("\xC3\x89", "\xC3\xA9"));  // no case beyond ASCII
    EXPECT_TRUE(AsciiStartsWithNoCase("HTTPS://x", "https://"));
    EXPECT_FALSE(AsciiStartsWithNoCase("http", "https://"));
    EXPECT_TRUE(AsciiStartsWithNoCase("x", ""));
}

TEST(Text, RetryOnEintrCallsAgainOnlyForEintr) {
    int calls = 0;
    const int r = RetryOnEintr([&] {
        ++calls;
        errno = calls < 3 ? EINTR : EAGAIN;
        return -1;
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(errno, EAGAIN);
    calls = 0;
    EXPECT_EQ(RetryOnEintr([&] { return ++calls; }), 1);
}
