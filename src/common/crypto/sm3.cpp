/*
 * Computes SM3 digests with the same init, update, final pattern as the SHA-2 code. It keeps a
 * 64-bit bit count split into nh and nl, fills a 64-byte buffer through md_absorb, and compresses
 * whole blocks through compress_blocks. compress_blocks picks a BMI2 or plain build of one shared
 * round body, and each block's result is XORed into the state. sm3_expand is a separate full-table
 * form of the message expansion, and sm3_digest chains init, update and final, then wipes the
 * context.
 */
#include "common/crypto/sm3.h"

#include <cstring>

#include "common/crypto/byte_order.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/cpu.h"
#include "common/crypto/soft_error.h"

namespace {

// The &31 keeps the right shift below 32 when n is 0, so rol(x, 0) returns x.
inline std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }
using soft_bytes::load_be32;
using soft_bytes::md_absorb;
using soft_bytes::md_pad;
using soft_bytes::store_be32;
inline std::uint32_t P0(std::uint32_t x) { return x ^ rol(x, 9) ^ rol(x, 17); }
inline std::uint32_t P1(std::uint32_t x) { return x ^ rol(x, 15) ^ rol(x, 23); }

// T_j rotated left by j (mod 32).
constexpr std::uint32_t make_k(int j) {
    // Example: j=20 takes the second constant and rotates it by 20, and j=33 rotates by 1. j=0 and
    // j=32 return t unrotated, which also avoids a shift by 32.
    std::uint32_t t = j < 16 ? 0x79cc4519u : 0x7a879d8au;
    int n = j % 32;
    return n ? (t << n) | (t >> (32 - n)) : t;
}
// Filled at compile time through the constexpr constructor, so kK.k[j] already holds each round's
// rotated constant.
struct KTable {
    std::uint32_t k[64];
    constexpr KTable() : k() {
        for (int j = 0; j < 64; ++j) k[j] = make_k(j);
    }
};
constexpr KTable kK;

const std::uint32_t kIV[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                              0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

// Compression of nblocks consecutive blocks. The message schedule is kept
// in a ring of 16 words and extended four words ahead of the rounds. The
// round macros rename the working variables instead of moving them: after a
// round the roles of (A,B,C,D,E,F,G,H) move to (D,A,B,C,H,E,F,G).
__attribute__((always_inline)) inline void compress_body(std::uint32_t st[8], const std::uint8_t* p,
                                                         std::size_t nblocks) {
    std::uint32_t w[16];
    while (nblocks--) {
        // For each block: load 16 big-endian words, run 64 rounds, then XOR the result into st.
        for (int j = 0; j < 16; ++j) w[j] = load_be32(p + 4 * j);

        std::uint32_t A = st[0], B = st[1], C = st[2], D = st[3];
        std::uint32_t E = st[4], F = st[5], G = st[6], H = st[7];

// Ring slot t&15, which W[t] and W[t-16] share.
#define SM3_W(t) w[(t)&15]
// W[t] from W[t-16], W[t-13], W[t-9], W[t-6], W[t-3]; W[t-16] shares its slot.
#define SM3_EXPAND(t)                                                      \
    (SM3_W(t) = P1(SM3_W(t) ^ SM3_W((t) + 7) ^ rol(SM3_W((t) + 13), 15)) ^ \
                rol(SM3_W((t) + 3), 7) ^ SM3_W((t) + 10))
// Rounds 0 to 15 use the XOR forms. From round 16, FF is the majority function and GG picks bits
// of y or z according to x.
#define SM3_FF1(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_GG1(x, y, z) ((x) ^ (y) ^ (z))
#define SM3_FF2(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define SM3_GG2(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))
// From round 12 on, W[j+4] is produced before use, because the round reads W[j] ^ W[j+4]; the slot
// it overwrites held W[j-12], which no later round needs. Only B, D, F and H are written: B and F
// are rotated in place, and D and H take the new A and E.
#define SM3_R(A, B, C, D, E, F, G, H, j, FF, GG)                           \
    do {                                                                   \
        if ((j) >= 12) SM3_EXPAND((j) + 4);                                \
        std::uint32_t a12 = rol(A, 12);                                    \
        std::uint32_t ss1 = rol(a12 + E + kK.k[j], 7);                     \
        std::uint32_t ss2 = ss1 ^ a12;                                     \
        std::uint32_t wj = SM3_W(j);                                       \
        std::uint32_t tt1 = FF(A, B, C) + D + ss2 + (wj ^ SM3_W((j) + 4)); \
        std::uint32_t tt2 = GG(E, F, G) + H + ss1 + wj;                    \
        B = rol(B, 9);                                                     \
        D = tt1;                                                           \
        F = rol(F, 19);                                                    \
        H = P0(tt2);                                                       \
    } while (0)
// Four rounds; after them the names line up as (A..H) again for the next group.
#define SM3_4R(j, FF, GG)                           \
    SM3_R(A, B, C, D, E, F, G, H, (j), FF, GG);     \
    SM3_R(D, A, B, C, H, E, F, G, (j) + 1, FF, GG); \
    SM3_R(C, D, A, B, G, H, E, F, (j) + 2, FF, GG); \
    SM3_R(B, C, D, A, F, G, H, E, (j) + 3, FF, GG)

        SM3_4R(0, SM3_FF1, SM3_GG1);
        SM3_4R(4, SM3_FF1, SM3_GG1);
        SM3_4R(8, SM3_FF1, SM3_GG1);
        SM3_4R(12, SM3_FF1, SM3_GG1);
        SM3_4R(16, SM3_FF2, SM3_GG2);
        SM3_4R(20, SM3_FF2, SM3_GG2);
        SM3_4R(24, SM3_FF2, SM3_GG2);
        SM3_4R(28, SM3_FF2, SM3_GG2);
        SM3_4R(32, SM3_FF2, SM3_GG2);
        SM3_4R(36, SM3_FF2, SM3_GG2);
        SM3_4R(40, SM3_FF2, SM3_GG2);
        SM3_4R(44, SM3_FF2, SM3_GG2);
        SM3_4R(48, SM3_FF2, SM3_GG2);
        SM3_4R(52, SM3_FF2, SM3_GG2);
        SM3_4R(56, SM3_FF2, SM3_GG2);
        SM3_4R(60, SM3_FF2, SM3_GG2);
#undef SM3_4R
#undef SM3_R
#undef SM3_GG2
#undef SM3_FF2
#undef SM3_GG1
#undef SM3_FF1
#undef SM3_EXPAND
#undef SM3_W

        // SM3 combines the rounds' result with the previous state by XOR, not addition.
        st[0] ^= A;
        st[1] ^= B;
        st[2] ^= C;
        st[3] ^= D;
        st[4] ^= E;
        st[5] ^= F;
        st[6] ^= G;
        st[7] ^= H;
        p += 64;
    }
    // Clears the message-derived words from the stack.
    soft_wipe(w, sizeof w);
}

// Compiled twice: plain, and with BMI2 (non-destructive rotates).
void compress_plain(std::uint32_t st[8], const std::uint8_t* p, std::size_t n) {
    compress_body(st, p, n);
}
__attribute__((target("bmi2"))) void compress_bmi2(std::uint32_t st[8], const std::uint8_t* p,
                                                   std::size_t n) {
    compress_body(st, p, n);
}

// Chooses the BMI2 build on each call when the CPU check allows it.
void compress_blocks(std::uint32_t st[8], const std::uint8_t* p, std::size_t n) {
    if (soft_cpu_use_bmi2())
        compress_bmi2(st, p, n);
    else
        compress_plain(st, p, n);
}

}  // namespace

void sm3_init(Sm3Ctx* ctx) {
    std::memcpy(ctx->state, kIV, sizeof kIV);
    std::memset(ctx->buf, 0, sizeof ctx->buf);
    ctx->num = 0;
    ctx->nh = 0;
    ctx->nl = 0;
}

// Full-table form of the expansion: W gets 68 words, and W1[j] is W[j] ^ W[j+4], the pair the
// rounds use. compress_body instead keeps only a 16-word ring.
void sm3_expand(const std::uint8_t block[64], std::uint32_t W[68], std::uint32_t W1[64]) {
    for (int j = 0; j < 16; ++j) W[j] = load_be32(block + 4 * j);
    for (int j = 16; j < 68; ++j)
        W[j] = P1(W[j - 16] ^ W[j - 9] ^ rol(W[j - 3], 15)) ^ rol(W[j - 13], 7) ^ W[j - 6];
    for (int j = 0; j < 64; ++j) W1[j] = W[j] ^ W[j + 4];
}

// Compresses one block into state; buf, num and the bit count are left as they were.
void sm3_compress(Sm3Ctx* ctx, const std::uint8_t block[64]) {
    compress_blocks(ctx->state, block, 1);
}

void sm3_update(Sm3Ctx* ctx, const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    // Empty input returns early; otherwise the bit count grows by 8*len across nh and nl.
    std::uint64_t bits = (std::uint64_t(ctx->nh) << 32 | ctx->nl) + (std::uint64_t(len) << 3);
    ctx->nh = std::uint32_t(bits >> 32);
    ctx->nl = std::uint32_t(bits);
    ctx->num = std::uint32_t(md_absorb<64>(
        ctx->buf, ctx->num, data, len,
        [ctx](const std::uint8_t* p, std::size_t n) { compress_blocks(ctx->state, p, n); }));
}

// After md_pad, the last eight bytes of buf take the bit count, nh first, before the final
// compression. The digest is the eight state words in big-endian order.
void sm3_final(Sm3Ctx* ctx, std::uint8_t out[32]) {
    md_pad<64, 8>(ctx->buf, ctx->num, [ctx](const std::uint8_t* p, std::size_t n) {
        compress_blocks(ctx->state, p, n);
    });
    store_be32(ctx->buf + 56, ctx->nh);
    store_be32(ctx->buf + 60, ctx->nl);
    compress_blocks(ctx->state, ctx->buf, 1);
    for (int k = 0; k < 8; ++k) store_be32(out + 4 * k, ctx->state[k]);
    soft_wipe(ctx->buf, sizeof ctx->buf);
    ctx->num = 0;
}

void sm3_digest(const std::uint8_t* data, std::size_t len, std::uint8_t out[32]) {
    Sm3Ctx c;
    sm3_init(&c);
    sm3_update(&c, data, len);
    sm3_final(&c, out);
    // Wipes the whole context, including state, before it goes out of scope.
    soft_wipe(&c, sizeof c);
}
