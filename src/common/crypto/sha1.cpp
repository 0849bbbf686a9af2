/*
 * Computes SHA-1 digests through the same init, update and final flow as MD5. Update keeps a
 * 64-bit bit count in count_hi:count_lo and passes input through the shared buffering, whose whole
 * 64-byte blocks go to blocks(). On each call, blocks() chooses between a portable compression and
 * one built on the x86 SHA instructions. Both take and leave the five state words in the same
 * layout, so consecutive calls may use either. Final pads the message, writes the bit count
 * big-endian, compresses the last block and writes the state words big-endian.
 */
#include "common/crypto/sha1.h"

#include <cstring>
#include <immintrin.h>

#include "common/crypto/byte_order.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/cpu.h"
#include "common/crypto/soft_error.h"

namespace {

// n must be 1 to 31, since a shift by 32 is undefined; every call here passes 1, 5 or 30.
inline std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
using soft_bytes::load_be32;
using soft_bytes::md_absorb;
using soft_bytes::md_pad;
using soft_bytes::store_be32;

// W is a 16-word ring holding the last sixteen schedule words, so word t overwrites word t-16 in
// slot t & 15.
void blocks_portable(std::uint32_t st[5], const std::uint8_t* p, std::size_t n) {
    std::uint32_t W[16];
    while (n--) {
        std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4];
// Computes W[t] = rol(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16], 1) inside the ring; for t = 16 this
// reads slots 13, 8, 2 and 0.
#define SHA1_W(t) \
    (W[(t)&15] = rol(W[((t) + 13) & 15] ^ W[((t) + 8) & 15] ^ W[((t) + 2) & 15] ^ W[(t)&15], 1))
// F1 takes c where b has a 1 bit and d where b has a 0 bit; F3 is the bitwise majority of b, c and
// d.
#define SHA1_F1(b, c, d) ((((c) ^ (d)) & (b)) ^ (d))
#define SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_F3(b, c, d) (((b) & (c)) | (((b) | (c)) & (d)))
// Each round adds into e and rotates b by 30; callers shift the names by one place per round
// instead of moving five values.
#define SHA1_R(a, b, c, d, e, f, k, w)       \
    e += rol(a, 5) + f(b, c, d) + (k) + (w); \
    b = rol(b, 30)
// Five rounds bring the names back to a to e order, so groups of five chain without renaming.
#define SHA1_R5(f, k, t, wexpr)                  \
    SHA1_R(a, b, c, d, e, f, k, wexpr(t));       \
    SHA1_R(e, a, b, c, d, f, k, wexpr((t) + 1)); \
    SHA1_R(d, e, a, b, c, f, k, wexpr((t) + 2)); \
    SHA1_R(c, d, e, a, b, f, k, wexpr((t) + 3)); \
    SHA1_R(b, c, d, e, a, f, k, wexpr((t) + 4))
#define SHA1_WLOAD(t) (W[t] = load_be32(p + 4 * (t)))
        SHA1_R5(SHA1_F1, 0x5a827999, 0, SHA1_WLOAD);
        SHA1_R5(SHA1_F1, 0x5a827999, 5, SHA1_WLOAD);
        SHA1_R5(SHA1_F1, 0x5a827999, 10, SHA1_WLOAD);
        // Round 15 still loads from the block, while rounds 16 to 19 use F1 with expanded words,
        // so they cannot share a SHA1_WLOAD group.
        SHA1_R(a, b, c, d, e, SHA1_F1, 0x5a827999, SHA1_WLOAD(15));
        SHA1_R(e, a, b, c, d, SHA1_F1, 0x5a827999, SHA1_W(16));
        SHA1_R(d, e, a, b, c, SHA1_F1, 0x5a827999, SHA1_W(17));
        SHA1_R(c, d, e, a, b, SHA1_F1, 0x5a827999, SHA1_W(18));
        SHA1_R(b, c, d, e, a, SHA1_F1, 0x5a827999, SHA1_W(19));
        SHA1_R5(SHA1_F2, 0x6ed9eba1, 20, SHA1_W);
        SHA1_R5(SHA1_F2, 0x6ed9eba1, 25, SHA1_W);
        SHA1_R5(SHA1_F2, 0x6ed9eba1, 30, SHA1_W);
        SHA1_R5(SHA1_F2, 0x6ed9eba1, 35, SHA1_W);
        SHA1_R5(SHA1_F3, 0x8f1bbcdc, 40, SHA1_W);
        SHA1_R5(SHA1_F3, 0x8f1bbcdc, 45, SHA1_W);
        SHA1_R5(SHA1_F3, 0x8f1bbcdc, 50, SHA1_W);
        SHA1_R5(SHA1_F3, 0x8f1bbcdc, 55, SHA1_W);
        SHA1_R5(SHA1_F2, 0xca62c1d6, 60, SHA1_W);
        SHA1_R5(SHA1_F2, 0xca62c1d6, 65, SHA1_W);
        SHA1_R5(SHA1_F2, 0xca62c1d6, 70, SHA1_W);
        SHA1_R5(SHA1_F2, 0xca62c1d6, 75, SHA1_W);
#undef SHA1_WLOAD
#undef SHA1_R5
#undef SHA1_R
#undef SHA1_F3
#undef SHA1_F2
#undef SHA1_F1
#undef SHA1_W
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        p += 64;
    }
    soft_wipe(W, sizeof W);
}

__attribute__((target("sha,sse4.1,ssse3"))) void blocks_shani(std::uint32_t st[5],
                                                              const std::uint8_t* p,
                                                              std::size_t n) {
    // Reverses all 16 bytes of a vector, so each big-endian word reads correctly and word 0 lands
    // in the top lane, the layout the SHA instructions use.
    const __m128i MASK = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // The 0x1B shuffle reverses the four words so that a sits in the top lane; e likewise sits in
    // the top lane of e0 with zeros below it.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0x1B);
    __m128i e0 = _mm_set_epi32(static_cast<int>(st[4]), 0, 0, 0);
    while (n--) {
        // Saved for the feed-forward at the end of the block.
        const __m128i abcd_save = abcd, e_save = e0;
        __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), MASK);
        __m128i m1 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), MASK);
        __m128i m2 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), MASK);
        __m128i m3 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), MASK);
        __m128i e1;
        // Rounds 0-3
        e0 = _mm_add_epi32(e0, m0);
        e1 = abcd;
        // The immediate selects round function and constant: 0 for rounds 0 to 19, 1 for 20 to 39,
        // 2 for 40 to 59, and 3 for 60 to 79.
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        // Rounds 4-7
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
        // msg1, the xor and msg2 finish each schedule word in three parts, so a message register
        // is complete a few groups before it is consumed.
        m0 = _mm_sha1msg1_epu32(m0, m1);
        // Rounds 8-11
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
        m1 = _mm_sha1msg1_epu32(m1, m2);
        m0 = _mm_xor_si128(m0, m2);
// One group of four rounds for groups 3..18: consumes mc, finishes the
// schedule word two groups ahead.
#define SHA1NI_G(ea, eb, mc, md, ma, mb, f)  \
    ea = _mm_sha1nexte_epu32(ea, mc);        \
    eb = abcd;                               \
    ma = _mm_sha1msg2_epu32(ma, mc);         \
    abcd = _mm_sha1rnds4_epu32(abcd, ea, f); \
    md = _mm_sha1msg1_epu32(md, mc);         \
    mb = _mm_xor_si128(mb, mc)
        // e0 and e1 swap roles in each group and the four message registers rotate, so the
        // argument pattern repeats every four groups.
        SHA1NI_G(e1, e0, m3, m2, m0, m1, 0);  // 12-15
        SHA1NI_G(e0, e1, m0, m3, m1, m2, 0);  // 16-19
        SHA1NI_G(e1, e0, m1, m0, m2, m3, 1);  // 20-23
        SHA1NI_G(e0, e1, m2, m1, m3, m0, 1);  // 24-27
        SHA1NI_G(e1, e0, m3, m2, m0, m1, 1);  // 28-31
        SHA1NI_G(e0, e1, m0, m3, m1, m2, 1);  // 32-35
        SHA1NI_G(e1, e0, m1, m0, m2, m3, 1);  // 36-39
        SHA1NI_G(e0, e1, m2, m1, m3, m0, 2);  // 40-43
        SHA1NI_G(e1, e0, m3, m2, m0, m1, 2);  // 44-47
        SHA1NI_G(e0, e1, m0, m3, m1, m2, 2);  // 48-51
        SHA1NI_G(e1, e0, m1, m0, m2, m3, 2);  // 52-55
        SHA1NI_G(e0, e1, m2, m1, m3, m0, 2);  // 56-59
        SHA1NI_G(e1, e0, m3, m2, m0, m1, 3);  // 60-63
        SHA1NI_G(e0, e1, m0, m3, m1, m2, 3);  // 64-67
#undef SHA1NI_G
        // Rounds 68-71
        e1 = _mm_sha1nexte_epu32(e1, m1);
        e0 = abcd;
        m2 = _mm_sha1msg2_epu32(m2, m1);
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);
        m3 = _mm_xor_si128(m3, m1);
        // Rounds 72-75
        e0 = _mm_sha1nexte_epu32(e0, m2);
        e1 = abcd;
        m3 = _mm_sha1msg2_epu32(m3, m2);
        abcd = _mm_sha1rnds4_epu32(abcd, e0, 3);
        // Rounds 76-79
        e1 = _mm_sha1nexte_epu32(e1, m3);
        e0 = abcd;
        abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

        // Derives e after round 79 from the abcd that preceded rounds 76 to 79 and adds the saved
        // e, completing the feed-forward for the fifth word.
        e0 = _mm_sha1nexte_epu32(e0, e_save);
        abcd = _mm_add_epi32(abcd, abcd_save);
        p += 64;
    }
    // Undoes the lane reversal, then takes e back out of the top lane.
    abcd = _mm_shuffle_epi32(abcd, 0x1B);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), abcd);
    st[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

void blocks(std::uint32_t st[5], const std::uint8_t* p, std::size_t n) {
    // The choice is made on each call, and either path leaves st in the same word order.
    if (soft_cpu_use_shani())
        blocks_shani(st, p, n);
    else
        blocks_portable(st, p, n);
}

}  // namespace

void sha1_init(Sha1Ctx* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->state[4] = 0xc3d2e1f0;
    ctx->count_lo = ctx->count_hi = 0;
    std::memset(ctx->buf, 0, sizeof ctx->buf);
}

// Compresses one block directly; count and buf stay unchanged.
void sha1_transform(Sha1Ctx* ctx, const std::uint8_t block[64]) { blocks(ctx->state, block, 1); }

void sha1_update(Sha1Ctx* ctx, const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    // Buffered bytes are (bits / 8) mod 64, taken before len is added; for example, 130 bytes so
    // far give 1040 bits and 2 buffered bytes.
    std::uint32_t have = (ctx->count_lo >> 3) & 63;
    std::uint64_t bits =
        (std::uint64_t(ctx->count_hi) << 32 | ctx->count_lo) + (std::uint64_t(len) << 3);
    ctx->count_lo = std::uint32_t(bits);
    ctx->count_hi = std::uint32_t(bits >> 32);
    md_absorb<64>(ctx->buf, have, data, len,
                  [ctx](const std::uint8_t* p, std::size_t n) { blocks(ctx->state, p, n); });
}

void sha1_final(std::uint8_t out[20], Sha1Ctx* ctx) {
    // With 56 or more bytes buffered, md_pad compresses an extra block so that the 8-byte length
    // still fits at 56..63.
    md_pad<64, 8>(ctx->buf, (ctx->count_lo >> 3) & 63,
                  [ctx](const std::uint8_t* p, std::size_t n) { blocks(ctx->state, p, n); });
    // The length in bits is written big-endian, high word first, as SHA-1 requires.
    store_be32(ctx->buf + 56, ctx->count_hi);
    store_be32(ctx->buf + 60, ctx->count_lo);
    blocks(ctx->state, ctx->buf, 1);
    // Digest bytes are the state words in big-endian order, whatever the host byte order.
    for (int k = 0; k < 5; ++k) store_be32(out + 4 * k, ctx->state[k]);
    // Only buf is wiped; state still holds the digest, so sha1_init must run before the context is
    // reused.
    soft_wipe(ctx->buf, sizeof ctx->buf);
}
