/*
 * Computes SHA-512 and SHA-384 digests over a shared Sha512Ctx; the two differ only in initial
 * state and in how many state words the final step writes. Updates keep a 128-bit bit count in
 * count_hi and count_lo, buffer partial input in the 128-byte buf through md_absorb, and hand
 * whole blocks to blocks. On every call, blocks chooses among AVX-512VL, AVX2, BMI2 and plain
 * compression routines by CPU feature checks. finish pads, appends the count and writes the first
 * six or eight state words.
 */
#include "common/crypto/sha512.h"

#include <cstring>
#include <immintrin.h>

#include "common/crypto/byte_order.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/cpu.h"
#include "common/crypto/soft_error.h"

namespace {

// One 64-bit constant per round, for 80 rounds per 128-byte block.
alignas(64) const std::uint64_t K[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL,
};

inline std::uint64_t ror(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }
using soft_bytes::load_be64;
using soft_bytes::md_absorb;
using soft_bytes::md_pad;
using soft_bytes::store_be64;

// The body is compiled twice: plain, and with BMI2 (non-destructive rotates)
// for processors that have it.
__attribute__((always_inline)) inline void blocks_body(std::uint64_t st[8], const std::uint8_t* p,
                                                       std::size_t n) {
    // Because this body is always_inline, each wrapper below carries its own copy of these rounds,
    // compiled with that wrapper's target options. The schedule uses a 16-word ring as in SHA-256,
    // with 64-bit words and different rotation counts.
    std::uint64_t W[16];
    while (n--) {
        std::uint64_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6],
                      h = st[7];
#define S512_S0(x) (ror(x, 28) ^ ror(x, 34) ^ ror(x, 39))
#define S512_S1(x) (ror(x, 14) ^ ror(x, 18) ^ ror(x, 41))
#define S512_s0(x) (ror(x, 1) ^ ror(x, 8) ^ ((x) >> 7))
#define S512_s1(x) (ror(x, 19) ^ ror(x, 61) ^ ((x) >> 6))
// Renames roles instead of moving values: d gets t1 and h gets t1+t2, and the next round treats
// them as e and a.
#define S512_R(a, b, c, d, e, f, g, h, i, w)                                  \
    {                                                                         \
        std::uint64_t t1 = h + S512_S1(e) + (((f ^ g) & e) ^ g) + K[i] + (w); \
        std::uint64_t t2 = S512_S0(a) + ((a & b) | (c & (a | b)));            \
        d += t1;                                                              \
        h = t1 + t2;                                                          \
    }
// Slot i&15 holds W[i-16] and is overwritten with W[i]. For i=16 this adds s1(W[14]) + W[9] +
// s0(W[1]) to W[0].
#define S512_WX(i) \
    (W[(i)&15] += S512_s1(W[((i) + 14) & 15]) + W[((i) + 9) & 15] + S512_s0(W[((i) + 1) & 15]))
#define S512_WL(i) (W[i] = load_be64(p + 8 * (i)))
#define S512_8(i, WEXPR)                                     \
    S512_R(a, b, c, d, e, f, g, h, (i), WEXPR((i)));         \
    S512_R(h, a, b, c, d, e, f, g, (i) + 1, WEXPR((i) + 1)); \
    S512_R(g, h, a, b, c, d, e, f, (i) + 2, WEXPR((i) + 2)); \
    S512_R(f, g, h, a, b, c, d, e, (i) + 3, WEXPR((i) + 3)); \
    S512_R(e, f, g, h, a, b, c, d, (i) + 4, WEXPR((i) + 4)); \
    S512_R(d, e, f, g, h, a, b, c, (i) + 5, WEXPR((i) + 5)); \
    S512_R(c, d, e, f, g, h, a, b, (i) + 6, WEXPR((i) + 6)); \
    S512_R(b, c, d, e, f, g, h, a, (i) + 7, WEXPR((i) + 7))
        // Ten groups of eight rounds make 80 in all; only the first two groups load message words.
        S512_8(0, S512_WL);
        S512_8(8, S512_WL);
        S512_8(16, S512_WX);
        S512_8(24, S512_WX);
        S512_8(32, S512_WX);
        S512_8(40, S512_WX);
        S512_8(48, S512_WX);
        S512_8(56, S512_WX);
        S512_8(64, S512_WX);
        S512_8(72, S512_WX);
#undef S512_8
#undef S512_WL
#undef S512_WX
#undef S512_R
#undef S512_s1
#undef S512_s0
#undef S512_S1
#undef S512_S0
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
        p += 128;
    }
    // Clears the message-derived schedule words from the stack.
    soft_wipe(W, sizeof W);
}

void blocks_plain(std::uint64_t st[8], const std::uint8_t* p, std::size_t n) {
    blocks_body(st, p, n);
}
// Compiled with BMI2 enabled; blocks reaches it only when soft_cpu_use_bmi2 is true.
__attribute__((target("bmi2"))) void blocks_bmi2(std::uint64_t st[8], const std::uint8_t* p,
                                                 std::size_t n) {
    blocks_body(st, p, n);
}

// AVX2 + BMI2: the message schedule of a block is computed two words at a
// time in vector registers (with the round constants added), so the scalar
// units run only the rounds.
__attribute__((target("avx2,bmi2"))) inline __m128i ror64x(__m128i x, int n) {
    // AVX2 has no 64-bit vector rotate, so one is built from two shifts and an OR; n must be 1 to
    // 63.
    return _mm_or_si128(_mm_srli_epi64(x, n), _mm_slli_epi64(x, 64 - n));
}

// The schedule functions on a pair of words; with AVX-512VL each is two
// rotates, a shift and one three-way XOR.
#define SHA512_VEC_FN blocks_avx2
// The include that follows builds blocks_avx2 from these macros, with shift-based rotates.
#define SHA512_VEC_TARGET "avx2,bmi2"
#define SHA512_VEC_SIGMA0(x) \
    _mm_xor_si128(_mm_xor_si128(ror64x(x, 1), ror64x(x, 8)), _mm_srli_epi64(x, 7))
#define SHA512_VEC_SIGMA1(x) \
    _mm_xor_si128(_mm_xor_si128(ror64x(x, 19), ror64x(x, 61)), _mm_srli_epi64(x, 6))
#include "common/crypto/sha512_vec.inc"

#define SHA512_VEC_FN blocks_avx512
// The same include builds blocks_avx512 here, using native 64-bit rotates.
#define SHA512_VEC_TARGET "avx2,bmi2,avx512f,avx512vl"
#define SHA512_VEC_SIGMA0(x) \
    _mm_ternarylogic_epi64(_mm_ror_epi64(x, 1), _mm_ror_epi64(x, 8), _mm_srli_epi64(x, 7), 0x96)
#define SHA512_VEC_SIGMA1(x) \
    _mm_ternarylogic_epi64(_mm_ror_epi64(x, 19), _mm_ror_epi64(x, 61), _mm_srli_epi64(x, 6), 0x96)
#include "common/crypto/sha512_vec.inc"

// Features are checked from the widest set down, the first one present wins, and plain C is the
// fallback.
void blocks(std::uint64_t st[8], const std::uint8_t* p, std::size_t n) {
    if (soft_cpu_use_avx512vl())
        blocks_avx512(st, p, n);
    else if (soft_cpu_use_avx2())
        blocks_avx2(st, p, n);
    else if (soft_cpu_use_bmi2())
        blocks_bmi2(st, p, n);
    else
        blocks_plain(st, p, n);
}

// Shared by both init functions: zeroes the count, copies the eight-word IV and empties the
// buffer.
void init_with(Sha512Ctx* ctx, const std::uint64_t iv[8]) {
    ctx->count_hi = ctx->count_lo = 0;
    std::memcpy(ctx->state, iv, 8 * sizeof(std::uint64_t));
    ctx->num = 0;
    std::memset(ctx->buf, 0, sizeof ctx->buf);
}

// words is 8 for SHA-512 and 6 for SHA-384. The full state is always computed, and only the first
// words words are written. With a null out, the last block is still compressed and buf is still
// wiped.
void finish(Sha512Ctx* ctx, std::uint8_t* out, int words) {
    md_pad<128, 16>(ctx->buf, ctx->num,
                    [ctx](const std::uint8_t* p, std::size_t n) { blocks(ctx->state, p, n); });
    // The 128-bit count fills the last 16 bytes of the padded block, high half first.
    store_be64(ctx->buf + 112, ctx->count_hi);
    store_be64(ctx->buf + 120, ctx->count_lo);
    blocks(ctx->state, ctx->buf, 1);
    if (out)
        for (int k = 0; k < words; ++k) store_be64(out + 8 * k, ctx->state[k]);
    soft_wipe(ctx->buf, sizeof ctx->buf);
    ctx->num = 0;
}

}  // namespace

void sha512_init(Sha512Ctx* ctx) {
    static const std::uint64_t iv[8] = {
        0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL, 0xa54ff53a5f1d36f1ULL,
        0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL, 0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};
    init_with(ctx, iv);
}

void sha384_init(Sha512Ctx* ctx) {
    static const std::uint64_t iv[8] = {
        0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
        0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};
    init_with(ctx, iv);
}

// Compresses one 128-byte block into state without touching buf, num or the count.
void sha512_transform(Sha512Ctx* ctx, const std::uint8_t block[128]) {
    blocks(ctx->state, block, 1);
}
void sha384_transform(Sha512Ctx* ctx, const std::uint8_t block[128]) {
    blocks(ctx->state, block, 1);
}

void sha512_update(Sha512Ctx* ctx, const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    // len<<3 drops the top three bits of len, so len>>61 adds them to count_hi, and lo < count_lo
    // catches the carry out of the low word. Example: len = 2^61 gives add = 0, and count_hi grows
    // by 1.
    std::uint64_t add = std::uint64_t(len) << 3;
    std::uint64_t lo = ctx->count_lo + add;
    ctx->count_hi += (lo < ctx->count_lo) + (std::uint64_t(len) >> 61);
    ctx->count_lo = lo;
    // md_absorb returns the bytes left in buf after passing whole 128-byte blocks to blocks.
    ctx->num = std::uint32_t(
        md_absorb<128>(ctx->buf, ctx->num, data, len,
                       [ctx](const std::uint8_t* p, std::size_t n) { blocks(ctx->state, p, n); }));
}

void sha384_update(Sha512Ctx* ctx, const std::uint8_t* data, std::size_t len) {
    // SHA-384 updates identically; only init and final differ.
    sha512_update(ctx, data, len);
}

void sha512_final(Sha512Ctx* ctx, std::uint8_t out[64]) { finish(ctx, out, 8); }
void sha384_final(Sha512Ctx* ctx, std::uint8_t out[48]) { finish(ctx, out, 6); }
