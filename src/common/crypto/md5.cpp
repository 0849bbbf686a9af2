/*
 * Computes MD5 digests. md5_init loads the starting state. md5_update keeps a running bit count
 * and passes its input to the shared buffering, which calls md5_blocks for each run of whole
 * 64-byte blocks. md5_final pads the message, appends the count and compresses the last block. The
 * state words and the partial-block buffer live in Md5Ctx and are shared by every call on one
 * context, so calls go init, any number of updates, then final.
 */
#include "common/crypto/md5.h"

#include <cstring>

#include "common/crypto/byte_order.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/soft_error.h"

namespace {

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; every call here passes 4
// to 23.
inline std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
using soft_bytes::load_le32;
using soft_bytes::md_absorb;
using soft_bytes::md_pad;

// Compresses nblocks consecutive 64-byte blocks from p into st. Each block's sixteen words are
// read little-endian and run through 64 steps on copies a to d, then added back into st, so st
// carries the chaining value from one block to the next.
void md5_blocks(std::uint32_t st[4], const std::uint8_t* p, std::size_t nblocks) {
    std::uint32_t X[16];
    while (nblocks--) {
        for (int k = 0; k < 16; ++k) X[k] = load_le32(p + 4 * k);
        std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
// F1 takes y where x has a 1 bit and z where x has a 0 bit, written with xors instead of a not; G1
// makes the same choice with z as the selector.
#define F1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
#define G1(x, y, z) ((((x) ^ (y)) & (z)) ^ (y))
#define H1(x, y, z) ((x) ^ (y) ^ (z))
#define I1(x, y, z) ((y) ^ ((x) | ~(z)))
// Each step updates only its first argument; the callers rotate which of a, b, c, d comes first,
// so the four variables trade roles without copies.
#define STEP(f, a, b, c, d, x, t, s) \
    a += f(b, c, d) + (x) + (t);     \
    a = rol(a, s) + (b)
        STEP(F1, a, b, c, d, X[0], 0xd76aa478, 7);
        STEP(F1, d, a, b, c, X[1], 0xe8c7b756, 12);
        STEP(F1, c, d, a, b, X[2], 0x242070db, 17);
        STEP(F1, b, c, d, a, X[3], 0xc1bdceee, 22);
        STEP(F1, a, b, c, d, X[4], 0xf57c0faf, 7);
        STEP(F1, d, a, b, c, X[5], 0x4787c62a, 12);
        STEP(F1, c, d, a, b, X[6], 0xa8304613, 17);
        STEP(F1, b, c, d, a, X[7], 0xfd469501, 22);
        STEP(F1, a, b, c, d, X[8], 0x698098d8, 7);
        STEP(F1, d, a, b, c, X[9], 0x8b44f7af, 12);
        STEP(F1, c, d, a, b, X[10], 0xffff5bb1, 17);
        STEP(F1, b, c, d, a, X[11], 0x895cd7be, 22);
        STEP(F1, a, b, c, d, X[12], 0x6b901122, 7);
        STEP(F1, d, a, b, c, X[13], 0xfd987193, 12);
        STEP(F1, c, d, a, b, X[14], 0xa679438e, 17);
        STEP(F1, b, c, d, a, X[15], 0x49b40821, 22);

        // The second round reads message words 1, 6, 11, 0, and so on, with the index growing by 5
        // mod 16.
        STEP(G1, a, b, c, d, X[1], 0xf61e2562, 5);
        STEP(G1, d, a, b, c, X[6], 0xc040b340, 9);
        STEP(G1, c, d, a, b, X[11], 0x265e5a51, 14);
        STEP(G1, b, c, d, a, X[0], 0xe9b6c7aa, 20);
        STEP(G1, a, b, c, d, X[5], 0xd62f105d, 5);
        STEP(G1, d, a, b, c, X[10], 0x02441453, 9);
        STEP(G1, c, d, a, b, X[15], 0xd8a1e681, 14);
        STEP(G1, b, c, d, a, X[4], 0xe7d3fbc8, 20);
        STEP(G1, a, b, c, d, X[9], 0x21e1cde6, 5);
        STEP(G1, d, a, b, c, X[14], 0xc33707d6, 9);
        STEP(G1, c, d, a, b, X[3], 0xf4d50d87, 14);
        STEP(G1, b, c, d, a, X[8], 0x455a14ed, 20);
        STEP(G1, a, b, c, d, X[13], 0xa9e3e905, 5);
        STEP(G1, d, a, b, c, X[2], 0xfcefa3f8, 9);
        STEP(G1, c, d, a, b, X[7], 0x676f02d9, 14);
        STEP(G1, b, c, d, a, X[12], 0x8d2a4c8a, 20);

        // The third round starts at word 5 and steps the index by 3 mod 16.
        STEP(H1, a, b, c, d, X[5], 0xfffa3942, 4);
        STEP(H1, d, a, b, c, X[8], 0x8771f681, 11);
        STEP(H1, c, d, a, b, X[11], 0x6d9d6122, 16);
        STEP(H1, b, c, d, a, X[14], 0xfde5380c, 23);
        STEP(H1, a, b, c, d, X[1], 0xa4beea44, 4);
        STEP(H1, d, a, b, c, X[4], 0x4bdecfa9, 11);
        STEP(H1, c, d, a, b, X[7], 0xf6bb4b60, 16);
        STEP(H1, b, c, d, a, X[10], 0xbebfbc70, 23);
        STEP(H1, a, b, c, d, X[13], 0x289b7ec6, 4);
        STEP(H1, d, a, b, c, X[0], 0xeaa127fa, 11);
        STEP(H1, c, d, a, b, X[3], 0xd4ef3085, 16);
        STEP(H1, b, c, d, a, X[6], 0x04881d05, 23);
        STEP(H1, a, b, c, d, X[9], 0xd9d4d039, 4);
        STEP(H1, d, a, b, c, X[12], 0xe6db99e5, 11);
        STEP(H1, c, d, a, b, X[15], 0x1fa27cf8, 16);
        STEP(H1, b, c, d, a, X[2], 0xc4ac5665, 23);

        // The fourth round starts at word 0 and steps the index by 7 mod 16.
        STEP(I1, a, b, c, d, X[0], 0xf4292244, 6);
        STEP(I1, d, a, b, c, X[7], 0x432aff97, 10);
        STEP(I1, c, d, a, b, X[14], 0xab9423a7, 15);
        STEP(I1, b, c, d, a, X[5], 0xfc93a039, 21);
        STEP(I1, a, b, c, d, X[12], 0x655b59c3, 6);
        STEP(I1, d, a, b, c, X[3], 0x8f0ccc92, 10);
        STEP(I1, c, d, a, b, X[10], 0xffeff47d, 15);
        STEP(I1, b, c, d, a, X[1], 0x85845dd1, 21);
        STEP(I1, a, b, c, d, X[8], 0x6fa87e4f, 6);
        STEP(I1, d, a, b, c, X[15], 0xfe2ce6e0, 10);
        STEP(I1, c, d, a, b, X[6], 0xa3014314, 15);
        STEP(I1, b, c, d, a, X[13], 0x4e0811a1, 21);
        STEP(I1, a, b, c, d, X[4], 0xf7537e82, 6);
        STEP(I1, d, a, b, c, X[11], 0xbd3af235, 10);
        STEP(I1, c, d, a, b, X[2], 0x2ad7d2bb, 15);
        STEP(I1, b, c, d, a, X[9], 0xeb86d391, 21);
#undef STEP
#undef I1
#undef H1
#undef G1
#undef F1
        // Feed-forward: each word of the block's result is added, modulo 2^32, to the value it
        // started from.
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        p += 64;
    }
    // X still holds the words of the last block, so it is cleared before returning.
    soft_wipe(X, sizeof X);
}

}  // namespace

void md5_init(Md5Ctx* ctx) {
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->count[0] = ctx->count[1] = 0;
    std::memset(ctx->buf, 0, sizeof ctx->buf);
}

// Compresses one block directly, leaving count and buf unchanged, so no length is recorded for it.
void md5_transform(Md5Ctx* ctx, const std::uint8_t block[64]) { md5_blocks(ctx->state, block, 1); }

void md5_update(Md5Ctx* ctx, const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    // Bytes already buffered are (bits / 8) mod 64, taken before len is added; for example, after
    // 100 bytes the count is 800 bits, giving 36.
    std::uint32_t have = (ctx->count[0] >> 3) & 63;
    // The two words are joined into one 64-bit counter so that a carry out of the low word reaches
    // the high word; the total wraps modulo 2^64 bits.
    std::uint64_t bits =
        (std::uint64_t(ctx->count[1]) << 32 | ctx->count[0]) + (std::uint64_t(len) << 3);
    ctx->count[0] = std::uint32_t(bits);
    ctx->count[1] = std::uint32_t(bits >> 32);
    md_absorb<64>(ctx->buf, have, data, len,
                  [ctx](const std::uint8_t* p, std::size_t n) { md5_blocks(ctx->state, p, n); });
}

void md5_final(std::uint8_t out[16], Md5Ctx* ctx) {
    // With 55 bytes buffered, 0x80 lands at 55 and the length fits at 56..63 of the same block;
    // with 56 or more buffered, md_pad compresses an extra block first.
    md_pad<64, 8>(ctx->buf, (ctx->count[0] >> 3) & 63,
                  [ctx](const std::uint8_t* p, std::size_t n) { md5_blocks(ctx->state, p, n); });
    std::memcpy(ctx->buf + 56, ctx->count, 8);  // little-endian, low word first
    md5_blocks(ctx->state, ctx->buf, 1);
    std::memcpy(out, ctx->state, 16);
    // Only buf is wiped; state still holds the digest, so md5_init must run before the context is
    // reused.
    soft_wipe(ctx->buf, sizeof ctx->buf);
}
