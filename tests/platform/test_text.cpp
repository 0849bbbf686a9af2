// The shared text routines: hexadecimal, UTF-16 to UTF-8, ASCII case, and
// the EINTR retry; and how much memory may be read.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/eintr.h"
#include "platform/memory.h"
#include "platform/text.h"
#include "child.h"
#include "refuse_syscall.h"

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

// Readable memory is counted up to the first page that cannot be read,
// across page boundaries, without touching it.
std::size_t Readable(const void* p, std::size_t n) {
    std::size_t r = 12345;
    EXPECT_TRUE(ReadableBytes(p, n, &r));
    return r;
}

// Three pages, the last one unreadable.
struct Pages {
    Pages() {
        page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* m =
            ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = m == MAP_FAILED ? nullptr : static_cast<char*>(m);
        if (base != nullptr) ::mprotect(base + 2 * page, page, PROT_NONE);
    }
    ~Pages() {
        if (base != nullptr) ::munmap(base, 3 * page);
    }
    std::size_t page = 0;
    char* base = nullptr;
};

// The answers that do not depend on how the system is asked.
int CheckReadable(const Pages& m) {
    const std::size_t page = m.page;
    char* base = m.base;
    int bad = 0;
    auto expect = [&](const void* p, std::size_t n, std::size_t want) {
        std::size_t r = 12345;
        if (!ReadableBytes(p, n, &r) || r != want) ++bad;
    };
    expect(base + page - 5, 40, 40);            // across a boundary
    expect(base + 10, page + 100, page + 100);  // more than a page
    expect(base + 2 * page - 7, 40, 7);         // up to the unreadable page
    expect(base + 2 * page, 4, 0);
    expect(nullptr, 4, 0);
    expect(base, 0, 0);
    return bad;
}

TEST(Memory, ReadableBytesStopAtTheFirstUnreadablePage) {
    Pages m;
    ASSERT_NE(m.base, nullptr);
    EXPECT_EQ(CheckReadable(m), 0);
    EXPECT_EQ(Readable(m.base + m.page - 1, 1), 1u);
}

// A program at its descriptor limit gets the same answers (the system is
// asked without a descriptor); where a filter refuses the process reading
// itself, a pipe answers; where both are refused, the system cannot tell,
// and the answer says so instead of "unreadable".
TEST(Memory, ReadableBytesAtTheDescriptorLimitAndUnderAFilter) {
    Pages m;
    ASSERT_NE(m.base, nullptr);
    EXPECT_EQ(kv_test::InChild([&] {
                  if (!kv_test::UseUpDescriptors()) return 90;
                  return CheckReadable(m);
              }),
              0);
    EXPECT_EQ(kv_test::InChild([&] {
                  if (!kv_test::RefuseSyscall(SYS_process_vm_readv, EPERM)) return 91;
                  return CheckReadable(m);
              }),
              0);
    EXPECT_EQ(kv_test::InChild([&] {
                  if (!kv_test::RefuseSyscall(SYS_process_vm_readv, ENOSYS)) return 91;
                  if (!kv_test::UseUpDescriptors()) return 90;
                  std::size_t r = 12345;
                  if (ReadableBytes(m.base + m.page - 5, 40, &r)) return 1;
                  if (r != 0) return 2;
                  // Nothing to ask about needs no answer from the system.
                  return ReadableBytes(m.base, 0, &r) ? 0 : 3;
              }),
              0);
}
