/*
 * Implements AES key expansion, single-block encryption and decryption, and ECB and CBC over whole
 * blocks, each with two engines chosen on every call by soft_cpu_use_aesni: table-driven portable
 * code and AES-NI intrinsics. aeskey fills AesCtx::rk with big-endian round-key words. aeskey_dec
 * turns that into the equivalent inverse schedule, which the portable decryptor and aesdec both
 * use unchanged. aes_enc and aes_dec go through run, which checks the context and dispatches,
 * while CBC chaining lives in ctx->iv and advances on each call so one message may be split across
 * calls. The S-box and round tables are computed at compile time.
 */
#include "common/crypto/aes.h"

#include <cstring>
#include <immintrin.h>

#include "common/crypto/byte_order.h"
#include "common/crypto/cpu.h"

namespace {

// Multiplies in GF(2^8) modulo x^8+x^4+x^3+x+1: a is doubled each step, reduced with 0x1b when its
// top bit falls out, and added into p for each set bit of b; for example gmul(0x57, 0x83) gives
// 0xc1.
constexpr std::uint8_t gmul(std::uint8_t a, std::uint8_t b) {
    std::uint8_t p = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1) p ^= a;
        bool hi = a & 0x80;
        a = std::uint8_t(a << 1);
        if (hi) a ^= 0x1b;
        b >>= 1;
    }
    return p;
}
// Callers pass 1 to 4, the rotations used by the affine step of the S-box.
constexpr std::uint8_t rol8(std::uint8_t x, int n) {
    return std::uint8_t((x << n) | (x >> (8 - n)));
}
// n of 0 is handled apart because shifting a 32-bit value by 32 is undefined; the table builder
// passes 0, 8, 16 and 24.
constexpr std::uint32_t ror32(std::uint32_t x, int n) { return n ? (x >> n) | (x << (32 - n)) : x; }

// Holds the S-box, its inverse, and four encryption and four decryption round tables, one per row
// of a state column, each merging SubBytes (or InvSubBytes) with the MixColumns (or InvMixColumns)
// column.
struct Tables {
    std::uint8_t sbox[256];
    std::uint8_t inv[256];
    std::uint32_t te[4][256];
    std::uint32_t td[4][256];
    constexpr Tables() : sbox(), inv(), te(), td() {
        for (int x = 0; x < 256; ++x) {
            // Multiplicative inverse as x^254.
            std::uint8_t b = 1, base = std::uint8_t(x);
            // Square-and-multiply over the bits of 254: since x^255 = 1 for nonzero x this is the
            // inverse, and 0 stays 0, so sbox[0] becomes 0x63.
            for (int e = 254; e; e >>= 1) {
                if (e & 1) b = gmul(b, base);
                base = gmul(base, base);
            }
            std::uint8_t s =
                std::uint8_t(b ^ rol8(b, 1) ^ rol8(b, 2) ^ rol8(b, 3) ^ rol8(b, 4) ^ 0x63);
            sbox[x] = s;
            // The S-box is a permutation, so each inv entry is written exactly once.
            inv[s] = std::uint8_t(x);
        }
        for (int x = 0; x < 256; ++x) {
            std::uint8_t s = sbox[x];
            // The word (2s, s, s, 3s), top byte first, is MixColumns of a column whose only
            // nonzero byte is s in row 0.
            std::uint32_t e = (std::uint32_t(gmul(s, 2)) << 24) | (std::uint32_t(s) << 16) |
                              (std::uint32_t(s) << 8) | gmul(s, 3);
            std::uint8_t si = inv[x];
            // Likewise (14, 9, 13, 11) times the inverse S-box value is InvMixColumns of a column
            // holding only that byte.
            std::uint32_t d = (std::uint32_t(gmul(si, 14)) << 24) |
                              (std::uint32_t(gmul(si, 9)) << 16) |
                              (std::uint32_t(gmul(si, 13)) << 8) | gmul(si, 11);
            for (int k = 0; k < 4; ++k) {
                // Table k is the row-0 word rotated right by 8k bits, which is the contribution of
                // the same byte sitting in row k.
                te[k][x] = ror32(e, 8 * k);
                td[k][x] = ror32(d, 8 * k);
            }
        }
    }
};
// constexpr makes the whole construction happen at compile time, so there is no start-up code or
// lock; 64-byte alignment starts the tables on a cache line.
alignas(64) constexpr Tables kT;

using soft_bytes::load_be32;
using soft_bytes::store_be32;
using soft_bytes::xor16;

// SubWord of the key expansion: the S-box applied to each byte of a big-endian word.
inline std::uint32_t sub_word(std::uint32_t w) {
    return (std::uint32_t(kT.sbox[w >> 24]) << 24) |
           (std::uint32_t(kT.sbox[(w >> 16) & 0xff]) << 16) |
           (std::uint32_t(kT.sbox[(w >> 8) & 0xff]) << 8) | kT.sbox[w & 0xff];
}

// InvMixColumns of one schedule word: applying sbox first cancels the inverse S-box built into td,
// leaving only the (14, 9, 13, 11) products of each byte.
inline std::uint32_t inv_mix_word(std::uint32_t w) {
    return kT.td[0][kT.sbox[w >> 24]] ^ kT.td[1][kT.sbox[(w >> 16) & 0xff]] ^
           kT.td[2][kT.sbox[(w >> 8) & 0xff]] ^ kT.td[3][kT.sbox[w & 0xff]];
}

// One output column of a full round: taking the top byte of s0, the second of s1, the third of s2
// and the low byte of s3 performs ShiftRows, and XORing four table words performs SubBytes and
// MixColumns.
#define TE(s0, s1, s2, s3)                                                                 \
    (kT.te[0][(s0) >> 24] ^ kT.te[1][((s1) >> 16) & 0xff] ^ kT.te[2][((s2) >> 8) & 0xff] ^ \
     kT.te[3][(s3)&0xff])
#define TD(s0, s1, s2, s3)                                                                 \
    (kT.td[0][(s0) >> 24] ^ kT.td[1][((s1) >> 16) & 0xff] ^ kT.td[2][((s2) >> 8) & 0xff] ^ \
     kT.td[3][(s3)&0xff])

// Encrypts one block with the tables; rk holds 4*(nr+1) words, taken four per round after the
// initial AddRoundKey.
void enc_portable(const std::uint8_t* in, std::uint8_t* out, const std::uint32_t* rk, int nr) {
    std::uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
    std::uint32_t s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
    // nr - 1 full rounds; the last round differs because it has no MixColumns.
    for (int r = 1; r < nr; ++r) {
        rk += 4;
        std::uint32_t t0 = TE(s0, s1, s2, s3) ^ rk[0];
        std::uint32_t t1 = TE(s1, s2, s3, s0) ^ rk[1];
        std::uint32_t t2 = TE(s2, s3, s0, s1) ^ rk[2];
        std::uint32_t t3 = TE(s3, s0, s1, s2) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    const std::uint8_t* S = kT.sbox;
#define LAST(a, b, c, d, k)                                                               \
    ((std::uint32_t(S[(a) >> 24]) << 24) ^ (std::uint32_t(S[((b) >> 16) & 0xff]) << 16) ^ \
     (std::uint32_t(S[((c) >> 8) & 0xff]) << 8) ^ std::uint32_t(S[(d)&0xff]) ^ (k))
    // Final round: plain S-box bytes from the shifted positions and the last round key, stored
    // big-endian so the output bytes follow FIPS 197 order.
    store_be32(out, LAST(s0, s1, s2, s3, rk[0]));
    store_be32(out + 4, LAST(s1, s2, s3, s0, rk[1]));
    store_be32(out + 8, LAST(s2, s3, s0, s1, rk[2]));
    store_be32(out + 12, LAST(s3, s0, s1, s2, rk[3]));
#undef LAST
}

// Expects the schedule from aeskey_dec, whose middle keys already carry InvMixColumns, so every
// round has the same shape as in encryption.
void dec_portable(const std::uint8_t* in, std::uint8_t* out, const std::uint32_t* rk, int nr) {
    std::uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
    std::uint32_t s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
    for (int r = 1; r < nr; ++r) {
        rk += 4;
        // The order s0, s3, s2, s1 takes row k of output column c from column (c - k) mod 4, which
        // is InvShiftRows.
        std::uint32_t t0 = TD(s0, s3, s2, s1) ^ rk[0];
        std::uint32_t t1 = TD(s1, s0, s3, s2) ^ rk[1];
        std::uint32_t t2 = TD(s2, s1, s0, s3) ^ rk[2];
        std::uint32_t t3 = TD(s3, s2, s1, s0) ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round uses the inverse S-box alone, without InvMixColumns.
    const std::uint8_t* S = kT.inv;
#define LAST(a, b, c, d, k)                                                               \
    ((std::uint32_t(S[(a) >> 24]) << 24) ^ (std::uint32_t(S[((b) >> 16) & 0xff]) << 16) ^ \
     (std::uint32_t(S[((c) >> 8) & 0xff]) << 8) ^ std::uint32_t(S[(d)&0xff]) ^ (k))
    store_be32(out, LAST(s0, s3, s2, s1, rk[0]));
    store_be32(out + 4, LAST(s1, s0, s3, s2, rk[1]));
    store_be32(out + 8, LAST(s2, s1, s0, s3, rk[2]));
    store_be32(out + 12, LAST(s3, s2, s1, s0, rk[3]));
#undef LAST
}
#undef TE
#undef TD

// ---- AES-NI ---------------------------------------------------------------

#define AESNI __attribute__((target("aes,sse4.1,ssse3")))

// Reverses the bytes inside each 32-bit word to turn the big-endian schedule into the byte order
// aesenc uses; it always reads 60 words, so rk must be the full array of AesCtx.
AESNI inline void load_keys(__m128i* k, const std::uint32_t* rk, int nr) {
    const __m128i bswap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    (void)nr;  // unused words of the schedule are zero
    for (int i = 0; i < 15; ++i)
        k[i] =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rk + 4 * i)), bswap);
}

// Whitening with k[0], nr - 1 aesenc rounds, then aesenclast with k[nr], the same round count as
// enc_portable.
AESNI inline __m128i enc1(__m128i x, const __m128i* k, int nr) {
    x = _mm_xor_si128(x, k[0]);
    for (int r = 1; r < nr; ++r) x = _mm_aesenc_si128(x, k[r]);
    return _mm_aesenclast_si128(x, k[nr]);
}
// aesdec performs the equivalent inverse cipher, so k must come from an aeskey_dec schedule, in
// which k[0] is the last encryption round key.
AESNI inline __m128i dec1(__m128i x, const __m128i* k, int nr) {
    x = _mm_xor_si128(x, k[0]);
    for (int r = 1; r < nr; ++r) x = _mm_aesdec_si128(x, k[r]);
    return _mm_aesdeclast_si128(x, k[nr]);
}

inline __m128i ld(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void st(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Eight blocks at a time keep the pipelined AES units busy.
#define AESNI_8(OP, OPLAST, x, k, nr)                                 \
    {                                                                 \
        for (int j = 0; j < 8; ++j) x[j] = _mm_xor_si128(x[j], k[0]); \
        for (int r = 1; r < nr; ++r) {                                \
            __m128i kr = k[r];                                        \
            for (int j = 0; j < 8; ++j) x[j] = OP(x[j], kr);          \
        }                                                             \
        for (int j = 0; j < 8; ++j) x[j] = OPLAST(x[j], k[nr]);       \
    }

// Each batch loads all eight input blocks before it stores any output, so in and out may be the
// same buffer; the n mod 8 leftover blocks go one at a time.
AESNI void ecb_enc_ni(const std::uint32_t* rk, int nr, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t n) {
    __m128i k[15];
    load_keys(k, rk, nr);
    while (n >= 8) {
        __m128i x[8];
        for (int j = 0; j < 8; ++j) x[j] = ld(in + 16 * j);
        AESNI_8(_mm_aesenc_si128, _mm_aesenclast_si128, x, k, nr)
        for (int j = 0; j < 8; ++j) st(out + 16 * j, x[j]);
        in += 128;
        out += 128;
        n -= 8;
    }
    for (; n; --n, in += 16, out += 16) st(out, enc1(ld(in), k, nr));
    soft_wipe(k, sizeof k);
}

AESNI void ecb_dec_ni(const std::uint32_t* rk, int nr, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t n) {
    __m128i k[15];
    load_keys(k, rk, nr);
    while (n >= 8) {
        __m128i x[8];
        for (int j = 0; j < 8; ++j) x[j] = ld(in + 16 * j);
        AESNI_8(_mm_aesdec_si128, _mm_aesdeclast_si128, x, k, nr)
        for (int j = 0; j < 8; ++j) st(out + 16 * j, x[j]);
        in += 128;
        out += 128;
        n -= 8;
    }
    for (; n; --n, in += 16, out += 16) st(out, dec1(ld(in), k, nr));
    soft_wipe(k, sizeof k);
}

// Each block's input depends on the previous ciphertext, so this loop has no eight-block batch;
// the last ciphertext is written back to iv so the next call continues the chain.
AESNI void cbc_enc_ni(const std::uint32_t* rk, int nr, std::uint8_t iv[16], const std::uint8_t* in,
                      std::uint8_t* out, std::size_t n) {
    __m128i k[15];
    load_keys(k, rk, nr);
    __m128i c = ld(iv);
    for (; n; --n, in += 16, out += 16) {
        c = enc1(_mm_xor_si128(c, ld(in)), k, nr);
        st(out, c);
    }
    st(iv, c);
    soft_wipe(k, sizeof k);
}

// Decryption runs eight blocks at once and then XORs each with the previous ciphertext, which y
// keeps so in == out is allowed.
AESNI void cbc_dec_ni(const std::uint32_t* rk, int nr, std::uint8_t iv[16], const std::uint8_t* in,
                      std::uint8_t* out, std::size_t n) {
    __m128i k[15];
    load_keys(k, rk, nr);
    __m128i c = ld(iv);
    while (n >= 8) {
        __m128i x[8], y[8];
        for (int j = 0; j < 8; ++j) y[j] = x[j] = ld(in + 16 * j);
        AESNI_8(_mm_aesdec_si128, _mm_aesdeclast_si128, x, k, nr)
        st(out, _mm_xor_si128(x[0], c));
        for (int j = 1; j < 8; ++j) st(out + 16 * j, _mm_xor_si128(x[j], y[j - 1]));
        // The last ciphertext of the batch chains into the next batch or the tail loop.
        c = y[7];
        in += 128;
        out += 128;
        n -= 8;
    }
    for (; n; --n, in += 16, out += 16) {
        __m128i y = ld(in);
        st(out, _mm_xor_si128(dec1(y, k, nr), c));
        c = y;
    }
    // iv ends as the last ciphertext block, so decrypting a message in several calls gives the
    // same bytes as decrypting it in one.
    st(iv, c);
    soft_wipe(k, sizeof k);
}
#undef AESNI_8

// Single-block path for aes_enc_block and aes_dec_block; the schedule is loaded and byte-swapped
// again on every call.
AESNI void block_ni(const std::uint8_t* in, std::uint8_t* out, const std::uint32_t* rk, int nr,
                    bool dec) {
    __m128i k[15];
    load_keys(k, rk, nr);
    st(out, dec ? dec1(ld(in), k, nr) : enc1(ld(in), k, nr));
    soft_wipe(k, sizeof k);
}
#undef AESNI

// Only the three AES round counts pass; aeskey stores 0 when it fails, so a failed set-up is
// caught here.
bool valid_rounds(int nr) { return nr == 10 || nr == 12 || nr == 14; }

// Shared driver of aes_enc and aes_dec. The checks run in this order: context and direction, whole
// blocks, mode, key, then empty input. Empty input returns SOFT_OK before the buffer pointers are
// checked, so len 0 with null buffers succeeds.
std::uint32_t run(AesCtx* ctx, int want, const std::uint8_t* in, std::size_t len,
                  std::uint8_t* out) {
    if (!ctx || ctx->direction != want) return SOFT_ERR_PARAM;
    if (len % 16) return SOFT_ERR_DATA_LEN;
    if (ctx->mode != CIPHER_MODE_ECB && ctx->mode != CIPHER_MODE_CBC) return SOFT_ERR_MODE;
    if (!valid_rounds(ctx->rounds)) return SOFT_ERR_PARAM;
    if (len == 0) return SOFT_OK;
    if (!in || !out) return SOFT_ERR_PARAM;
    const std::size_t n = len / 16;
    const int nr = ctx->rounds;
    const bool cbc = ctx->mode == CIPHER_MODE_CBC;
    // The engine is chosen on each call, so a change made with soft_cpu_set_path applies from the
    // next call on.
    if (soft_cpu_use_aesni()) {
        if (want == CIPHER_ENCRYPT)
            cbc ? cbc_enc_ni(ctx->rk, nr, ctx->iv, in, out, n)
                : ecb_enc_ni(ctx->rk, nr, in, out, n);
        else
            cbc ? cbc_dec_ni(ctx->rk, nr, ctx->iv, in, out, n)
                : ecb_dec_ni(ctx->rk, nr, in, out, n);
        return SOFT_OK;
    }
    if (want == CIPHER_ENCRYPT) {
        for (std::size_t i = 0; i < n; ++i, in += 16, out += 16) {
            // XORs the plaintext with the chaining value and encrypts straight into ctx->iv before
            // copying it out, so the chain is already advanced and in == out does no harm.
            if (cbc) {
                std::uint8_t t[16];
                xor16(t, in, ctx->iv);
                enc_portable(t, ctx->iv, ctx->rk, nr);
                std::memcpy(out, ctx->iv, 16);
            } else {
                enc_portable(in, out, ctx->rk, nr);
            }
        }
    } else {
        for (std::size_t i = 0; i < n; ++i, in += 16, out += 16) {
            if (cbc) {
                // The input block is saved first, so in == out works.
                std::uint8_t c[16], t[16];
                std::memcpy(c, in, 16);
                dec_portable(c, t, ctx->rk, nr);
                xor16(out, t, ctx->iv);
                // iv takes the saved ciphertext, not out, which may now hold the plaintext.
                std::memcpy(ctx->iv, c, 16);
            } else {
                dec_portable(in, out, ctx->rk, nr);
            }
        }
    }
    return SOFT_OK;
}

}  // namespace

// Standard key expansion: nk key words, then 4*(nr+1) words in all, which is 44, 52 or 60 for
// 128-, 192- and 256-bit keys.
std::uint32_t aeskey(const std::uint8_t* key, std::uint32_t key_bits, AesCtx* ctx) {
    if (!ctx) return SOFT_ERR_PARAM;
    int nk;
    switch (key_bits) {
        case 128:
            nk = 4;
            break;
        case 192:
            nk = 6;
            break;
        case 256:
            nk = 8;
            break;
        default:
            // A rounds value of 0 makes valid_rounds reject the context.
            ctx->rounds = 0;
            return SOFT_ERR_KEY_LEN;
    }
    if (!key) {
        ctx->rounds = 0;
        return SOFT_ERR_PARAM;
    }
    // nr = nk + 6 gives 10, 12 or 14 rounds.
    const int nr = nk + 6;
    ctx->rounds = nr;
    std::uint32_t* w = ctx->rk;
    for (int i = 0; i < nk; ++i) w[i] = load_be32(key + 4 * i);
    std::uint32_t rcon = 1;
    for (int i = nk; i < 4 * (nr + 1); ++i) {
        std::uint32_t t = w[i - 1];
        // Every nk-th word is RotWord then SubWord, XOR the round constant in its top byte; rcon
        // doubles in GF(2^8) as 1, 2, 4, ..., 0x80, 0x1b, 0x36.
        if (i % nk == 0) {
            t = sub_word((t << 8) | (t >> 24)) ^ (rcon << 24);
            rcon = gmul(std::uint8_t(rcon), 2);
        } else if (nk > 6 && i % nk == 4) {
            t = sub_word(t);
        }
        w[i] = w[i - nk] ^ t;
    }
    // Zero-fills up to 60 words so that load_keys, which always reads 15 round keys, reads set
    // values for shorter keys.
    for (int i = 4 * (nr + 1); i < 60; ++i) w[i] = 0;
    return SOFT_OK;
}

// Builds the encryption schedule, reverses the order of its round keys, and applies InvMixColumns
// to every key but the first and last, which is the form dec_portable and aesdec need.
std::uint32_t aeskey_dec(const std::uint8_t* key, std::uint32_t key_bits, AesCtx* ctx) {
    std::uint32_t rv = aeskey(key, key_bits, ctx);
    if (rv) return rv;
    const int nr = ctx->rounds;
    std::uint32_t* w = ctx->rk;
    // Swaps 4-word round key i with round key nr - i, working inward from both ends; for nr = 10
    // the pairs are 0 and 10, 1 and 9, up to 4 and 6, and key 5 stays in place.
    for (int i = 0, j = 4 * nr; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; ++k) {
            std::uint32_t t = w[i + k];
            w[i + k] = w[j + k];
            w[j + k] = t;
        }
    // Words 0..3 and 4*nr..4*nr+3 are the whitening key and the final key, which are used without
    // InvMixColumns.
    for (int i = 4; i < 4 * nr; ++i) w[i] = inv_mix_word(w[i]);
    return SOFT_OK;
}

void aes_enc_block(const std::uint8_t in[16], std::uint8_t out[16], const AesCtx* ctx) {
    if (!ctx || !valid_rounds(ctx->rounds)) {  // no usable key: no cipher output either
        std::memset(out, 0, 16);
        return;
    }
    if (soft_cpu_use_aesni())
        block_ni(in, out, ctx->rk, ctx->rounds, false);
    else
        enc_portable(in, out, ctx->rk, ctx->rounds);
}

void aes_dec_block(const std::uint8_t in[16], std::uint8_t out[16], const AesCtx* ctx) {
    if (!ctx || !valid_rounds(ctx->rounds)) {
        std::memset(out, 0, 16);
        return;
    }
    if (soft_cpu_use_aesni())
        block_ni(in, out, ctx->rk, ctx->rounds, true);
    else
        dec_portable(in, out, ctx->rk, ctx->rounds);
}

// in and out may be the same buffer; in CBC mode ctx->iv advances to the last ciphertext block.
std::uint32_t aes_enc(AesCtx* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    return run(ctx, CIPHER_ENCRYPT, in, len, out);
}

std::uint32_t aes_dec(AesCtx* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    return run(ctx, CIPHER_DECRYPT, in, len, out);
}
