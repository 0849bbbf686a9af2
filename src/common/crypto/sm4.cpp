/*
 * Implements the SM4 block cipher in ECB and CBC over whole 16-byte blocks. A byte-substitution
 * table and four derived 32-bit round tables, all built at compile time, give the round function
 * T; tau is the bare substitution used by the key schedule. Encryption and decryption share one
 * round loop, run on one block or on four interleaved blocks. Decryption differs only in using the
 * round keys that sm4_key_schedule stored in reverse. sm4_enc and sm4_dec go through run, which
 * checks the context and picks ECB or CBC; CBC carries its chaining value between calls in the
 * context's iv.
 */
#include "common/crypto/sm4.h"

#include "common/crypto/byte_order.h"

#include <cstring>

namespace {

constexpr std::uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

// Compile-time rotate for the table builder; n == 0 is handled apart because x >> 32 would be
// undefined.
constexpr std::uint32_t rolc(std::uint32_t x, int n) { return n ? (x << n) | (x >> (32 - n)) : x; }
// Runtime rotate: masking (32 - n) with 31 keeps the right shift below 32, and for n == 0 both
// halves are x.
inline std::uint32_t rol(std::uint32_t x, int n) { return (x << n) | (x >> ((32 - n) & 31)); }

// Round tables: T_k[b] = L(S(b) placed in byte k from the top), so that
// T(x) = T0[x>>24] ^ T1[(x>>16)&255] ^ T2[(x>>8)&255] ^ T3[x&255].
struct Tables {
    // Four tables of 256 words, 4 KiB in all, indexed by one input byte each.
    std::uint32_t t[4][256];
    constexpr Tables() : t() {
        for (int b = 0; b < 256; ++b) {
            std::uint32_t s = std::uint32_t(kSbox[b]) << 24;
            // The linear step is an XOR of rotations, so it commutes with rotation; the tables for
            // the lower bytes are therefore this word rotated right by 8, 16 and 24 bits (rolc by
            // 24, 16 and 8).
            std::uint32_t l = s ^ rolc(s, 2) ^ rolc(s, 10) ^ rolc(s, 18) ^ rolc(s, 24);
            t[0][b] = l;
            t[1][b] = rolc(l, 24);
            t[2][b] = rolc(l, 16);
            t[3][b] = rolc(l, 8);
        }
    }
};
// Each table is 1024 bytes, so with 64-byte alignment every table starts on a 64-byte boundary.
alignas(64) constexpr Tables kT;

using soft_bytes::load_be32;
using soft_bytes::store_be32;
using soft_bytes::xor16;

// One look-up per input byte, XORed together, equals substitution followed by the linear step on
// the whole word.
inline std::uint32_t T(std::uint32_t x) {
    return kT.t[0][x >> 24] ^ kT.t[1][(x >> 16) & 0xff] ^ kT.t[2][(x >> 8) & 0xff] ^
           kT.t[3][x & 0xff];
}

// Substitution alone, byte by byte, with no linear step; the key schedule applies its own
// rotations to this.
inline std::uint32_t tau(std::uint32_t x) {
    return (std::uint32_t(kSbox[x >> 24]) << 24) | (std::uint32_t(kSbox[(x >> 16) & 0xff]) << 16) |
           (std::uint32_t(kSbox[(x >> 8) & 0xff]) << 8) | kSbox[x & 0xff];
}

// One block: x0..x3 in, result written as (x35, x34, x33, x32).
#define SM4_ROUNDS(x0, x1, x2, x3, rk)     \
    for (int r = 0; r < 32; r += 4) {      \
        x0 ^= T(x1 ^ x2 ^ x3 ^ rk[r]);     \
        x1 ^= T(x2 ^ x3 ^ x0 ^ rk[r + 1]); \
        x2 ^= T(x3 ^ x0 ^ x1 ^ rk[r + 2]); \
        x3 ^= T(x0 ^ x1 ^ x2 ^ rk[r + 3]); \
    }

// Each round rewrites the oldest word in place, so after 32 rounds x0..x3 hold the last four round
// outputs and the stores write them in reverse. All input is loaded before any store, so in and
// out may be the same block.
inline void block1(const std::uint8_t* in, std::uint8_t* out, const std::uint32_t* rk) {
    std::uint32_t x0 = load_be32(in), x1 = load_be32(in + 4), x2 = load_be32(in + 8),
                  x3 = load_be32(in + 12);
    SM4_ROUNDS(x0, x1, x2, x3, rk)
    store_be32(out, x3);
    store_be32(out + 4, x2);
    store_be32(out + 8, x1);
    store_be32(out + 12, x0);
}

// Four independent blocks interleaved, so that the table look-ups of one
// block overlap the dependency chain of the others.
void block4(const std::uint8_t* in, std::uint8_t* out, const std::uint32_t* rk) {
    std::uint32_t a0 = load_be32(in), a1 = load_be32(in + 4), a2 = load_be32(in + 8),
                  a3 = load_be32(in + 12);
    std::uint32_t b0 = load_be32(in + 16), b1 = load_be32(in + 20), b2 = load_be32(in + 24),
                  b3 = load_be32(in + 28);
    std::uint32_t c0 = load_be32(in + 32), c1 = load_be32(in + 36), c2 = load_be32(in + 40),
                  c3 = load_be32(in + 44);
    std::uint32_t d0 = load_be32(in + 48), d1 = load_be32(in + 52), d2 = load_be32(in + 56),
                  d3 = load_be32(in + 60);
    // Each pass does four rounds; every SM4_Q applies one round key to the same word position of
    // all four blocks.
    for (int r = 0; r < 32; r += 4) {
#define SM4_Q(k, w0, w1, w2, w3)                 \
    {                                            \
        std::uint32_t key = rk[r + k];           \
        a##w0 ^= T(a##w1 ^ a##w2 ^ a##w3 ^ key); \
        b##w0 ^= T(b##w1 ^ b##w2 ^ b##w3 ^ key); \
        c##w0 ^= T(c##w1 ^ c##w2 ^ c##w3 ^ key); \
        d##w0 ^= T(d##w1 ^ d##w2 ^ d##w3 ^ key); \
    }
        SM4_Q(0, 0, 1, 2, 3)
        SM4_Q(1, 1, 2, 3, 0)
        SM4_Q(2, 2, 3, 0, 1)
        SM4_Q(3, 3, 0, 1, 2)
#undef SM4_Q
    }
    store_be32(out, a3);
    store_be32(out + 4, a2);
    store_be32(out + 8, a1);
    store_be32(out + 12, a0);
    store_be32(out + 16, b3);
    store_be32(out + 20, b2);
    store_be32(out + 24, b1);
    store_be32(out + 28, b0);
    store_be32(out + 32, c3);
    store_be32(out + 36, c2);
    store_be32(out + 40, c1);
    store_be32(out + 44, c0);
    store_be32(out + 48, d3);
    store_be32(out + 52, d2);
    store_be32(out + 56, d1);
    store_be32(out + 60, d0);
}

// Groups of four go through block4 and the rest one by one; 6 blocks run block4 over 64 bytes,
// then block1 twice.
void ecb(const std::uint8_t* in, std::uint8_t* out, std::size_t nblocks, const std::uint32_t* rk) {
    while (nblocks >= 4) {
        block4(in, out, rk);
        in += 64;
        out += 64;
        nblocks -= 4;
    }
    while (nblocks--) {
        block1(in, out, rk);
        in += 16;
        out += 16;
    }
}

// Each ciphertext block is the encryption of the plaintext XOR the previous ciphertext (the IV for
// the first); chain holds that value and ends in ctx->iv, so a following call continues the same
// chain.
void cbc_encrypt(Sm4Ctx* ctx, const std::uint8_t* in, std::size_t nblocks, std::uint8_t* out) {
    std::uint8_t chain[16];
    std::memcpy(chain, ctx->iv, 16);
    while (nblocks--) {
        xor16(chain, chain, in);
        block1(chain, chain, ctx->rk);
        std::memcpy(out, chain, 16);
        in += 16;
        out += 16;
    }
    std::memcpy(ctx->iv, chain, 16);
}

// Reads every input block before its output is written, so in == out works.
void cbc_decrypt(Sm4Ctx* ctx, const std::uint8_t* in, std::size_t nblocks, std::uint8_t* out) {
    std::uint8_t chain[16];
    std::memcpy(chain, ctx->iv, 16);
    // save copies the ciphertext before out can overwrite in, so the next chaining value survives
    // in-place use; tmp holds the raw block decryption.
    std::uint8_t save[64], tmp[64];
    while (nblocks >= 4) {
        std::memcpy(save, in, 64);
        block4(save, tmp, ctx->rk);
        // The first block of the group uses the carried chain, the other three the ciphertext
        // block before them.
        xor16(out, tmp, chain);
        xor16(out + 16, tmp + 16, save);
        xor16(out + 32, tmp + 32, save + 16);
        xor16(out + 48, tmp + 48, save + 32);
        std::memcpy(chain, save + 48, 16);
        in += 64;
        out += 64;
        nblocks -= 4;
    }
    while (nblocks--) {
        std::memcpy(save, in, 16);
        block1(save, tmp, ctx->rk);
        xor16(out, tmp, chain);
        std::memcpy(chain, save, 16);
        in += 16;
        out += 16;
    }
    std::memcpy(ctx->iv, chain, 16);
    // tmp held decrypted data, so it is wiped before returning.
    soft_wipe(tmp, sizeof tmp);
}

// Checks run in this order: a wrong direction wins over a bad length, and an empty input succeeds
// even with null buffers once the mode is valid. ECB decryption runs the same code as encryption,
// so the context's rk must have been scheduled with the matching flag.
std::uint32_t run(Sm4Ctx* ctx, int want_dir, const std::uint8_t* in, std::size_t len,
                  std::uint8_t* out) {
    if (!ctx || ctx->direction != want_dir) return SOFT_ERR_PARAM;
    if (len % 16) return SOFT_ERR_DATA_LEN;
    if (ctx->mode != CIPHER_MODE_ECB && ctx->mode != CIPHER_MODE_CBC) return SOFT_ERR_MODE;
    if (len == 0) return SOFT_OK;
    if (!in || !out) return SOFT_ERR_PARAM;
    std::size_t n = len / 16;
    if (ctx->mode == CIPHER_MODE_ECB)
        ecb(in, out, n, ctx->rk);
    else if (want_dir == CIPHER_ENCRYPT)
        cbc_encrypt(ctx, in, n, out);
    else
        cbc_decrypt(ctx, in, n, out);
    return SOFT_OK;
}

}  // namespace

void sm4_key_schedule(std::uint32_t rk[32], const std::uint8_t key[16], int decrypt) {
    static constexpr std::uint32_t FK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};
    std::uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i) ^ FK[i];
    for (int i = 0; i < 32; ++i) {
        std::uint32_t ck = 0;
        // Byte j of the round constant is (4i + j) * 7 mod 256; for i = 1 that gives 28, 35, 42,
        // 49, so ck = 0x1c232a31.
        for (int j = 0; j < 4; ++j) ck = (ck << 8) | std::uint32_t(((4 * i + j) * 7) & 0xff);
        std::uint32_t b = tau(k[1] ^ k[2] ^ k[3] ^ ck);
        std::uint32_t next = k[0] ^ b ^ rol(b, 13) ^ rol(b, 23);
        // Decryption keys are stored from the end, so rk[0] is the last round key and the same
        // round loop undoes the cipher.
        rk[decrypt ? 31 - i : i] = next;
        // Slides the window so the four newest words feed the next round.
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = next;
    }
    // k held key-derived words and is wiped.
    soft_wipe(k, sizeof k);
}

// No checks here; in and out may be the same because block1 loads the whole block first.
void sm4_crypt_block(const std::uint8_t in[16], std::uint8_t out[16], const std::uint32_t rk[32]) {
    block1(in, out, rk);
}

std::uint32_t sm4_enc(Sm4Ctx* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    return run(ctx, CIPHER_ENCRYPT, in, len, out);
}

std::uint32_t sm4_dec(Sm4Ctx* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    return run(ctx, CIPHER_DECRYPT, in, len, out);
}
