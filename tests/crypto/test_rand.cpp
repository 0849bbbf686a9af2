// The RC4-based generator and the MD5-based pool.
#include <cstring>
#include <utility>

#include "common/crypto/md5.h"
#include "common/crypto/randgen.h"
#include "test_util.h"

namespace {

Bytes md5(const std::uint8_t* p, std::size_t n) {
    Md5Ctx c;
    md5_init(&c);
    md5_update(&c, p, n);
    Bytes out(16);
    md5_final(out.data(), &c);
    return out;
}

// Installs a seed source for one test and resets it to nullptr when it goes out of scope, even
// after a failed ASSERT returns early.
struct SeedHook {
    explicit SeedHook(RandSeedSource s) { RandGen_SetSeedSourceForTest(s); }
    ~SeedHook() { RandGen_SetSeedSourceForTest(nullptr); }
};

// Fills bytes 1, 4, 7, ..., wrapping mod 256, and always reports success.
bool counting_seed(std::uint8_t* buf, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) buf[i] = std::uint8_t(i * 3 + 1);
    return true;
}
bool failing_seed(std::uint8_t*, std::size_t) { return false; }

TEST(RandGen, OneKeySchedulePassIsRc4) {
    // RFC 6229 key streams at the given offsets.
    struct Case {
        const char* key;
        std::size_t offset;
        const char* stream;
    };
    const Case cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 3072, "c05d88abd50357f935a63c59ee537623"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " @" + std::to_string(c.offset));
        RandGen g;
        RandGen_Reset(&g);
        const Bytes key = hex(c.key);
        RandGen_KeySchedule(&g, key.data(), key.size());
        // Draws offset+16 bytes and checks only the last 16; for offset 4096 that is 4112 bytes.
        Bytes ks(c.offset + 16);
        RandGen_Draw(&g, ks.data(), ks.size());
        EXPECT_EQ(tohex(ks.data() + c.offset, 16), c.stream);
    }
}

TEST(RandGen, NewGeneratorKeysTwiceFromTheSeedAndDropsItsFirstBytes) {
    SeedHook hook(counting_seed);
    RandGen* g = RandGen_New();
    // RandGen_New takes its seed through the hook's counting source.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->extra, nullptr);

    // The reference repeats that setup from the same counting bytes: two key-schedule passes of
    // 128 bytes each, then RANDGEN_DISCARD bytes drawn and dropped.
    std::uint8_t seed[256];
    counting_seed(seed, 256);
    RandGen ref;
    RandGen_Reset(&ref);
    RandGen_KeySchedule(&ref, seed, 128);
    RandGen_KeySchedule(&ref, seed + 128, 128);
    Bytes skipped(RANDGEN_DISCARD);
    RandGen_Draw(&ref, skipped.data(), skipped.size());

    Bytes a(64), b(64);
    RandGen_Draw(g, a.data(), a.size());
    RandGen_Draw(&ref, b.data(), b.size());
    // After that setup, the two generators must give the same stream.
    EXPECT_EQ(a, b);
    RandGen_Free(g);
    // Freeing null is accepted.
    RandGen_Free(nullptr);
}

TEST(RandGen, KeyScheduleContinuesFromTheCurrentIndex) {
    // A pass starts at the generator's i and leaves j equal to it.
    RandGen g;
    RandGen_Reset(&g);
    const std::uint8_t k1[3] = {1, 2, 3};
    RandGen_KeySchedule(&g, k1, 3);
    // A pass on a reset generator leaves i and j at 0.
    EXPECT_EQ(g.i, 0);
    EXPECT_EQ(g.j, 0);
    (void)RandGen_Byte(&g);  // i = 1
    RandGen ref = g;
    RandGen_KeySchedule(&g, k1, 3);
    EXPECT_EQ(g.i, 1);
    EXPECT_EQ(g.j, 1);
    // Reference: 256 steps with i running 1, 2, ..., 255, 0 and j from its old value.
    std::uint8_t i = 0, j = ref.j;
    for (int k = 0; k < 256; ++k) {
        i = std::uint8_t(i + 1);
        // Key bytes are taken from index 0 of the key on every pass, whatever i is.
        j = std::uint8_t(j + ref.S[i] + k1[k % 3]);
        std::swap(ref.S[i], ref.S[j]);
    }
    EXPECT_EQ(0, std::memcmp(g.S, ref.S, 256));
    // The permutation is still a permutation.
    int seen[256] = {};
    // Each of the 256 values must appear exactly once.
    for (int v : g.S) ++seen[v];
    for (int c : seen) EXPECT_EQ(c, 1);
}

TEST(RandGen, FailingSystemSourceGivesNoGenerator) {
    SeedHook hook(failing_seed);
    // With a failing source, no generator is made.
    EXPECT_EQ(RandGen_New(), nullptr);
    std::uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(RandGen_GetBytes(buf, sizeof buf), SOFT_ERR_NO_RANDOM);
    // The buffer, which held 1..8, is cleared to zeros on failure.
    EXPECT_EQ(Bytes(buf, buf + 8), Bytes(8, 0));
    RandPool p;
    RandPool_Init(&p);
    EXPECT_EQ(RandPool_Seed(&p), SOFT_ERR_NO_RANDOM);
    // A failed seed leaves the pool still needing all 256 bytes.
    EXPECT_EQ(p.bytes_needed, 256u);
}

TEST(RandGen, GetBytesFromTheSystemSource) {
    Bytes a(64), b(64);
    ASSERT_EQ(RandGen_GetBytes(a.data(), a.size()), 0u);
    ASSERT_EQ(RandGen_GetBytes(b.data(), b.size()), 0u);
    EXPECT_NE(a, b);
    EXPECT_NE(a, Bytes(64, 0));
    // A zero-length request with a null buffer succeeds.
    EXPECT_EQ(RandGen_GetBytes(nullptr, 0), 0u);
}

TEST(RandPool, UpdateCountsSeedBytes) {
    RandPool p;
    RandPool_Init(&p);
    EXPECT_EQ(p.bytes_needed, 256u);
    EXPECT_EQ(p.out_avail, 0u);
    std::uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = std::uint8_t(i);
    // Each update takes one 16-byte block and lowers bytes_needed by 16.
    EXPECT_EQ(RandPool_Update(&p, block), 0u);
    EXPECT_EQ(p.bytes_needed, 240u);
    // A new state is zero, so after one update it is MD5 of the block.
    EXPECT_EQ(Bytes(p.state, p.state + 16), md5(block, 16));
    // Sixteen updates bring bytes_needed to 0, and one more update keeps it at 0.
    for (int i = 1; i < 16; ++i) RandPool_Update(&p, block);
    EXPECT_EQ(p.bytes_needed, 0u);
    RandPool_Update(&p, block);
    EXPECT_EQ(p.bytes_needed, 0u);
}

TEST(RandPool, UpdateAddsAsBigEndianNumbers) {
    RandPool p;
    RandPool_Init(&p);
    std::memset(p.state, 0xff, 16);
    std::uint8_t block[16] = {};
    Bytes d = md5(block, 16);
    RandPool_Update(&p, block);
    // state = 2^128 - 1 + d mod 2^128 = d - 1
    Bytes want = d;
    // Subtracts 1 from the big-endian number: each byte that was 0 wraps to 0xff, and the borrow
    // moves one byte left.
    for (int k = 15; k >= 0; --k)
        if (want[k]-- != 0) break;
    EXPECT_EQ(Bytes(p.state, p.state + 16), want);
}

TEST(RandPool, GetBytesAndCounterAdvance) {
    RandPool p;
    RandPool_Init(&p);
    Bytes out(20);
    EXPECT_EQ(RandPool_GetBytes(out.data(), out.size(), &p), 0u);
    std::uint8_t s0[16] = {};
    std::uint8_t s1[16];
    std::memset(s1, 1, 16);  // every byte was 0 before its increase
    // The first output block is MD5 of the state before it advances. The second is MD5 of the
    // advanced state, all 1 bytes, of which 4 bytes are taken and 12 kept.
    Bytes want = md5(s0, 16);
    Bytes second = md5(s1, 16);
    want.insert(want.end(), second.begin(), second.begin() + 4);
    EXPECT_EQ(out, want);
    EXPECT_EQ(p.out_avail, 12u);
    // The next bytes continue the same output block.
    Bytes more(12);
    RandPool_GetBytes(more.data(), 12, &p);
    EXPECT_EQ(more, Bytes(second.begin() + 4, second.end()));

    RandPool q;
    RandPool_Init(&q);
    // The advance adds 1 to each byte on its own, without carry: byte 15 goes from 0xff to 0x00
    // and byte 14 stays 0x05.
    q.state[14] = 0x05;
    q.state[15] = 0xff;
    std::uint8_t one;
    RandPool_GetBytes(&one, 1, &q);
    Bytes st(16, 0);
    st[14] = 0x05;
    EXPECT_EQ(Bytes(q.state, q.state + 16), st);
}

TEST(RandPool, SeedFromAGenerator) {
    SeedHook hook(counting_seed);
    RandPool p;
    RandPool_Init(&p);
    // The pool is seeded through the hook's counting source and afterwards needs no more bytes.
    EXPECT_EQ(RandPool_Seed(&p), 0u);
    EXPECT_EQ(p.bytes_needed, 0u);
    EXPECT_NE(Bytes(p.state, p.state + 16), Bytes(16, 0));
    // Clear zeroes the state.
    RandPool_Clear(&p);
    EXPECT_EQ(Bytes(p.state, p.state + 16), Bytes(16, 0));
}

}  // namespace
