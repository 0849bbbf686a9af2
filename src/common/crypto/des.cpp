/*
 * Implements single DES and triple DES (encrypt-decrypt-encrypt with two or three keys) in ECB and
 * CBC over whole 8-byte blocks. des_key_schedule derives sixteen 48-bit round keys and packs them
 * into 32 words shaped for the round function, in encryption or reversed order, so each context is
 * bound to one direction when it is set up. The block code works on two 32-bit halves rotated left
 * by one bit and uses compile-time tables that merge each S-box with the P permutation.
 * soft_deskey, des3key and des3key3 fill a context; the enc and dec calls check it and hand a
 * single or triple block lambda to the shared run loop, with CBC chaining kept in ctx->iv.
 */
#include "common/crypto/des.h"

#include "common/crypto/byte_order.h"

#include <cstring>

namespace {

// The eight S-boxes, each stored as 4 rows of 16 in row-major order and indexed by SpTables as row
// * 16 + col.
constexpr std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11},
};

// kP and the PC tables list 1-based bit positions counted from the most significant bit, as in the
// DES standard.
constexpr std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                                 2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
// Picks 56 of the 64 key bits; no entry is a multiple of 8, so the low bit of each key byte never
// reaches the schedule.
constexpr std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                   10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                   63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                   14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                                   26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                                   51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left rotations of C and D per round; they add up to 28, so both halves are back where they
// started after round 16.
constexpr std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};

// Combined S-box and permutation tables. The round function works on the
// halves rotated left by one bit, so each entry is P(S(x)) rotated likewise.
struct SpTables {
    std::uint32_t sp[8][64];
    constexpr SpTables() : sp() {
        for (int k = 0; k < 8; ++k) {
            for (int x = 0; x < 64; ++x) {
                // The outer bits (5 and 0) of the 6-bit input choose the row and the middle four
                // choose the column; for x = 33 (binary 100001) row is 3 and col is 0.
                int row = ((x >> 4) & 2) | (x & 1);
                int col = (x >> 1) & 15;
                // Puts S-box k's 4-bit output in its own nibble, S1 at the top, so the P loop
                // finds it at its standard position.
                std::uint32_t pre = std::uint32_t(kS[k][row * 16 + col]) << (28 - 4 * k);
                std::uint32_t post = 0;
                // Output bit i, counted from the top, takes input bit kP[i]; only this S-box's
                // four bits are set, so tables of different S-boxes never share a bit.
                for (int i = 0; i < 32; ++i)
                    if (pre & (1u << (32 - kP[i]))) post |= 1u << (31 - i);
                sp[k][x] = (post << 1) | (post >> 31);
            }
        }
    }
};
alignas(64) constexpr SpTables kSp;

using soft_bytes::load_be32;
using soft_bytes::store_be32;

// Initial permutation; leaves both halves rotated left by one bit.
inline void ip(std::uint32_t& l, std::uint32_t& r) {
    // A chain of masked exchanges between l and r, each swapping the bits that w selects, which
    // together perform the 64-bit initial permutation without a loop over bits; every step must
    // stay matched with its inverse in fp.
    std::uint32_t w;
    w = ((l >> 4) ^ r) & 0x0f0f0f0fu;
    r ^= w;
    l ^= w << 4;
    w = ((l >> 16) ^ r) & 0x0000ffffu;
    r ^= w;
    l ^= w << 16;
    w = ((r >> 2) ^ l) & 0x33333333u;
    l ^= w;
    r ^= w << 2;
    w = ((r >> 8) ^ l) & 0x00ff00ffu;
    l ^= w;
    r ^= w << 8;
    // Rotating here once, instead of in every round, lets f take the expansion's overlapping 6-bit
    // groups with plain shifts.
    r = (r << 1) | (r >> 31);
    w = (l ^ r) & 0xaaaaaaaau;
    l ^= w;
    r ^= w;
    l = (l << 1) | (l >> 31);
}

// Final permutation of the rotated halves; the output block is (r, l).
inline void fp(std::uint32_t& l, std::uint32_t& r) {
    std::uint32_t w;
    // Undoes the one-bit rotations, then repeats the exchanges of ip in reverse order; each
    // exchange undoes itself, so the whole chain inverts ip.
    r = (r << 31) | (r >> 1);
    w = (l ^ r) & 0xaaaaaaaau;
    l ^= w;
    r ^= w;
    l = (l << 31) | (l >> 1);
    w = ((l >> 8) ^ r) & 0x00ff00ffu;
    r ^= w;
    l ^= w << 8;
    w = ((l >> 2) ^ r) & 0x33333333u;
    r ^= w;
    l ^= w << 2;
    w = ((r >> 16) ^ l) & 0x0000ffffu;
    l ^= w;
    r ^= w << 16;
    w = ((r >> 4) ^ l) & 0x0f0f0f0fu;
    l ^= w;
    r ^= w << 4;
}

inline std::uint32_t f(std::uint32_t r, const std::uint32_t* k) {
    // r rotated right by four lines up the groups of S1, S3, S5 and S7 with the low six bits of
    // each byte of k[0]; r as it is lines them up for S2, S4, S6 and S8 with k[1]. The eight table
    // words are ORed because their bits never overlap.
    std::uint32_t w = ((r << 28) | (r >> 4)) ^ k[0];
    std::uint32_t v = kSp.sp[6][w & 0x3f] | kSp.sp[4][(w >> 8) & 0x3f] |
                      kSp.sp[2][(w >> 16) & 0x3f] | kSp.sp[0][(w >> 24) & 0x3f];
    w = r ^ k[1];
    v |= kSp.sp[7][w & 0x3f] | kSp.sp[5][(w >> 8) & 0x3f] | kSp.sp[3][(w >> 16) & 0x3f] |
         kSp.sp[1][(w >> 24) & 0x3f];
    return v;
}

// Sixteen rounds on rotated halves (no swap after the last round).
inline void rounds16(std::uint32_t& l, std::uint32_t& r, const std::uint32_t* k) {
    // Eight passes of two rounds each: l and r take turns instead of being swapped, and k advances
    // four words, two per round.
    for (int i = 0; i < 32; i += 4) {
        l ^= f(r, k + i);
        r ^= f(l, k + i + 2);
    }
}

// Single DES on a block held as two big-endian words; writing r to a and l to b supplies the half
// swap that the rounds leave out.
inline void des_block(std::uint32_t& a, std::uint32_t& b, const std::uint32_t* k) {
    std::uint32_t l = a, r = b;
    ip(l, r);
    rounds16(l, r, k);
    fp(l, r);
    a = r;
    b = l;
}

// One initial and one final permutation for all three passes: between passes the final and the
// next initial permutation would cancel, leaving only the half swap, which the middle pass gets by
// taking (r, l).
inline void des3_block(std::uint32_t& a, std::uint32_t& b, const std::uint32_t (*k)[32]) {
    std::uint32_t l = a, r = b;
    ip(l, r);
    rounds16(l, r, k[0]);
    rounds16(r, l, k[1]);
    rounds16(l, r, k[2]);
    fp(l, r);
    a = r;
    b = l;
}

// Packs sixteen 48-bit round keys (bits 47..0 = key bits 1..48) into the
// round-function form: word 0 holds the groups of S1, S3, S5, S7 and word 1
// those of S2, S4, S6, S8, each group in the byte the round function reads.
void des_cook_subkeys(std::uint32_t sk[32], const std::uint64_t raw[16], bool reverse) {
    // reverse takes round keys 15 down to 0, which turns the same rounds into decryption.
    for (int i = 0; i < 16; ++i) {
        std::uint64_t k = raw[reverse ? 15 - i : i];
        // g(j) is the 6-bit group for S-box j + 1, counted from the top: j = 0 gives bits 47..42.
        auto g = [k](int j) { return std::uint32_t((k >> (42 - 6 * j)) & 0x3f); };
        sk[2 * i] = (g(0) << 24) | (g(2) << 16) | (g(4) << 8) | g(6);
        sk[2 * i + 1] = (g(1) << 24) | (g(3) << 16) | (g(5) << 8) | g(7);
    }
}

// Shared ECB and CBC loop for DES and triple DES; block changes two big-endian words in place. Its
// callers have already checked that len is a multiple of 8 and that the pointers are non-null.
template <typename Block>
std::uint32_t run(std::int32_t mode, std::int32_t dir, std::uint32_t iv[2], const std::uint8_t* in,
                  std::size_t len, std::uint8_t* out, Block block) {
    std::size_t n = len / 8;
    if (mode == CIPHER_MODE_ECB) {
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t a = load_be32(in + 8 * i), b = load_be32(in + 8 * i + 4);
            block(a, b);
            store_be32(out + 8 * i, a);
            store_be32(out + 8 * i + 4, b);
        }
    } else if (dir == CIPHER_ENCRYPT) {
        // Each plaintext block is XORed into the chaining value, which then becomes that block's
        // ciphertext; the last one is kept in iv for the next call.
        std::uint32_t c0 = iv[0], c1 = iv[1];
        for (std::size_t i = 0; i < n; ++i) {
            c0 ^= load_be32(in + 8 * i);
            c1 ^= load_be32(in + 8 * i + 4);
            block(c0, c1);
            store_be32(out + 8 * i, c0);
            store_be32(out + 8 * i + 4, c1);
        }
        iv[0] = c0;
        iv[1] = c1;
    } else {
        std::uint32_t c0 = iv[0], c1 = iv[1];
        for (std::size_t i = 0; i < n; ++i) {
            // The ciphertext words are kept in x0 and x1 before anything is written, so in == out
            // works and they chain into the next block.
            std::uint32_t x0 = load_be32(in + 8 * i), x1 = load_be32(in + 8 * i + 4);
            std::uint32_t a = x0, b = x1;
            block(a, b);
            store_be32(out + 8 * i, a ^ c0);
            store_be32(out + 8 * i + 4, b ^ c1);
            c0 = x0;
            c1 = x1;
        }
        iv[0] = c0;
        iv[1] = c1;
    }
    return SOFT_OK;
}

// Only CBC reads iv, loading its 8 bytes as two big-endian words; ECB leaves civ as it was.
std::uint32_t check_setup(std::int32_t mode, const std::uint8_t* iv, std::uint32_t civ[2]) {
    if (mode == CIPHER_MODE_ECB) return SOFT_OK;
    if (mode != CIPHER_MODE_CBC) return SOFT_ERR_MODE;
    if (!iv) return SOFT_ERR_NO_IV;
    civ[0] = load_be32(iv);
    civ[1] = load_be32(iv + 4);
    return SOFT_OK;
}

}  // namespace

void des_key_schedule(std::uint32_t sk[32], const std::uint8_t key[8], int direction) {
    std::uint64_t k64 = 0;
    // k64 holds the key big-endian, so PC1 position p (1-based from the top) is bit 64 - p.
    for (int i = 0; i < 8; ++i) k64 = (k64 << 8) | key[i];
    // Permuted choice 1 into C (bits 55..28) and D (bits 27..0).
    std::uint64_t cd = 0;
    for (int i = 0; i < 56; ++i) cd = (cd << 1) | ((k64 >> (64 - kPC1[i])) & 1);
    // C takes the first 28 selected bits and D the last 28.
    std::uint32_t c = std::uint32_t(cd >> 28), d = std::uint32_t(cd & 0x0fffffff);
    std::uint64_t raw[16];
    for (int r = 0; r < 16; ++r) {
        for (int s = 0; s < kShifts[r]; ++s) {
            // A 28-bit left rotation, masked back to 28 bits.
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        std::uint64_t both = (std::uint64_t(c) << 28) | d;
        std::uint64_t k = 0;
        // PC2 positions count from the top of the 56-bit value C||D.
        for (int i = 0; i < 48; ++i) k = (k << 1) | ((both >> (56 - kPC2[i])) & 1);
        raw[r] = k;
    }
    des_cook_subkeys(sk, raw, direction == CIPHER_DECRYPT);
    soft_wipe(raw, sizeof raw);
    soft_wipe(&k64, sizeof k64);
    soft_wipe(&cd, sizeof cd);
}

// Transforms one block of two words in place, in the direction sk was scheduled for.
void des_crypt_block(std::uint32_t block[2], const std::uint32_t sk[32]) {
    des_block(block[0], block[1], sk);
}

std::uint32_t soft_deskey(DesCtx* ctx, std::int32_t direction, const std::uint8_t key[8],
                          std::int32_t mode, const std::uint8_t* iv) {
    // mode and direction are stored before check_setup, so after SOFT_ERR_MODE or SOFT_ERR_NO_IV
    // the context holds them while its subkeys are not built from this key.
    if (!ctx || !key) return SOFT_ERR_PARAM;
    ctx->mode = mode;
    ctx->direction = direction;
    std::uint32_t rv = check_setup(mode, iv, ctx->iv);
    if (rv) return rv;
    des_key_schedule(ctx->sk, key, direction);
    return SOFT_OK;
}

// Two-key triple DES: K1 in the requested direction, K2 in the opposite one, and the third pass
// reuses K1's subkeys.
std::uint32_t des3key(Des3Ctx* ctx, std::int32_t direction, const std::uint8_t key[16],
                      std::int32_t mode, const std::uint8_t* iv) {
    if (!ctx || !key) return SOFT_ERR_PARAM;
    ctx->mode = mode;
    ctx->direction = direction;
    std::uint32_t rv = check_setup(mode, iv, ctx->iv);
    if (rv) return rv;
    int other = direction == CIPHER_DECRYPT ? CIPHER_ENCRYPT : CIPHER_DECRYPT;
    des_key_schedule(ctx->sk[0], key, direction);
    des_key_schedule(ctx->sk[1], key + 8, other);
    // K3 = K1 in the same direction: the same subkeys.
    std::memcpy(ctx->sk[2], ctx->sk[0], sizeof ctx->sk[2]);
    return SOFT_OK;
}

std::uint32_t des3key3(Des3Ctx* ctx, std::int32_t direction, const std::uint8_t key[24],
                       std::int32_t mode, const std::uint8_t* iv) {
    if (!ctx || !key) return SOFT_ERR_PARAM;
    ctx->mode = mode;
    ctx->direction = direction;
    std::uint32_t rv = check_setup(mode, iv, ctx->iv);
    if (rv) return rv;
    // Decryption runs K3 decrypt, K2 encrypt, K1 decrypt, the exact inverse of encryption's K1
    // encrypt, K2 decrypt, K3 encrypt.
    if (direction == CIPHER_DECRYPT) {
        des_key_schedule(ctx->sk[0], key + 16, CIPHER_DECRYPT);
        des_key_schedule(ctx->sk[1], key + 8, CIPHER_ENCRYPT);
        des_key_schedule(ctx->sk[2], key, CIPHER_DECRYPT);
    } else {
        des_key_schedule(ctx->sk[0], key, direction);
        des_key_schedule(ctx->sk[1], key + 8, CIPHER_DECRYPT);
        des_key_schedule(ctx->sk[2], key + 16, direction);
    }
    return SOFT_OK;
}

namespace {

std::uint32_t des_run(DesCtx* ctx, std::int32_t want, const std::uint8_t* in, std::size_t len,
                      std::uint8_t* out) {
    if (!ctx) return SOFT_ERR_PARAM;
    if (ctx->direction != want) return SOFT_ERR_DATA_LEN;
    if (ctx->mode != CIPHER_MODE_ECB && ctx->mode != CIPHER_MODE_CBC) return SOFT_ERR_MODE;
    // A trailing partial block is refused rather than silently left out.
    if (len % 8) return SOFT_ERR_DATA_LEN;
    // Empty input succeeds before the buffer pointers are checked, so len 0 with null buffers is
    // accepted.
    if (len == 0) return SOFT_OK;
    if (!in || !out) return SOFT_ERR_PARAM;
    const std::uint32_t* sk = ctx->sk;
    // The lambda captures only the subkey pointer; run advances ctx->iv in place in CBC mode.
    return run(ctx->mode, want, ctx->iv, in, len, out,
               [sk](std::uint32_t& a, std::uint32_t& b) { des_block(a, b, sk); });
}

std::uint32_t des3_run(Des3Ctx* ctx, std::int32_t want, const std::uint8_t* in, std::size_t len,
                       std::uint8_t* out) {
    if (!ctx) return SOFT_ERR_PARAM;
    if (ctx->direction != want) return SOFT_ERR_DES3_DIRECTION;
    if (ctx->mode != CIPHER_MODE_ECB && ctx->mode != CIPHER_MODE_CBC) return SOFT_ERR_MODE;
    if (len % 8) return SOFT_ERR_DES3_DIRECTION;
    if (len == 0) return SOFT_OK;
    if (!in || !out) return SOFT_ERR_PARAM;
    // Pointer to the three 32-word schedules, passed whole to des3_block.
    const std::uint32_t(*sk)[32] = ctx->sk;
    return run(ctx->mode, want, ctx->iv, in, len, out,
               [sk](std::uint32_t& a, std::uint32_t& b) { des3_block(a, b, sk); });
}

}  // namespace

std::uint32_t soft_des_enc(DesCtx* ctx, const std::uint8_t* in, std::size_t len,
                           std::uint8_t* out) {
    // The context must have been set up with direction CIPHER_ENCRYPT.
    return des_run(ctx, CIPHER_ENCRYPT, in, len, out);
}
std::uint32_t soft_des_dec(DesCtx* ctx, const std::uint8_t* in, std::size_t len,
                           std::uint8_t* out) {
    // The context must have been set up with direction CIPHER_DECRYPT.
    return des_run(ctx, CIPHER_DECRYPT, in, len, out);
}
std::uint32_t des3_enc(Des3Ctx* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    return des3_run(ctx, CIPHER_ENCRYPT, in, len, out);
}
std::uint32_t des3_dec(Des3Ctx* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    return des3_run(ctx, CIPHER_DECRYPT, in, len, out);
}
