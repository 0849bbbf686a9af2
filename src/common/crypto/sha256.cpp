/*
 * Computes SHA-256 digests through an init, update, final sequence over a Sha256Ctx. sha256_update
 * adds the input's bit length to the 64-bit count split across count_lo and count_hi. md_absorb
 * keeps partial input in buf and hands whole 64-byte blocks to blocks. On every call, blocks picks
 * either the SHA-NI instruction path or the portable C rounds, and both update the same eight-word
 * state in place. sha256_final pads, appends the bit count and writes the state out big-endian,
 * and sha256 chains the three calls for one buffer.
 */
#include "common/crypto/sha256.h"

#include <cstring>
#include <immintrin.h>

#include "common/crypto/byte_order.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/md_buffer.h"
#include "common/crypto/cpu.h"
#include "common/crypto/soft_error.h"

namespace {

// One constant per round. The 64-byte alignment lets blocks_shani read four of them at a time with
// aligned 16-byte loads.
alignas(64) const std::uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

inline std::uint32_t ror(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
using soft_bytes::load_be32;
using soft_bytes::md_absorb;
using soft_bytes::md_pad;
using soft_bytes::store_be32;

// Runs n 64-byte blocks at p through 64 rounds each, keeping the message schedule in a 16-word
// ring W. p must hold 64*n bytes, and an n of zero leaves st unchanged.
void blocks_portable(std::uint32_t st[8], const std::uint8_t* p, std::size_t n) {
    std::uint32_t W[16];
    while (n--) {
        std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6],
                      h = st[7];
#define S256_S0(x) (ror(x, 2) ^ ror(x, 13) ^ ror(x, 22))
#define S256_S1(x) (ror(x, 6) ^ ror(x, 11) ^ ror(x, 25))
#define S256_s0(x) (ror(x, 7) ^ ror(x, 18) ^ ((x) >> 3))
#define S256_s1(x) (ror(x, 17) ^ ror(x, 19) ^ ((x) >> 10))
// One round that takes the roles of the eight variables as parameters, so no values are copied
// between variables: d takes t1 and h takes t1+t2, and the next round names these as e and a.
#define S256_R(a, b, c, d, e, f, g, h, i, w)                                  \
    {                                                                         \
        std::uint32_t t1 = h + S256_S1(e) + (((f ^ g) & e) ^ g) + K[i] + (w); \
        std::uint32_t t2 = S256_S0(a) + ((a & b) | (c & (a | b)));            \
        d += t1;                                                              \
        h = t1 + t2;                                                          \
    }
// Extends the schedule in place. Slot i&15 still holds W[i-16], and slots (i+14)&15, (i+9)&15 and
// (i+1)&15 hold W[i-2], W[i-7] and W[i-15]. For i=16 this adds s1(W[14]) + W[9] + s0(W[1]) to
// W[0].
#define S256_WX(i) \
    (W[(i)&15] += S256_s1(W[((i) + 14) & 15]) + W[((i) + 9) & 15] + S256_s0(W[((i) + 1) & 15]))
// Eight rounds, each shifting the names by one place. After eight rounds the names line up with st
// again, so the feed-forward below can add a..h directly.
#define S256_8(i, WEXPR)                                     \
    S256_R(a, b, c, d, e, f, g, h, (i), WEXPR((i)));         \
    S256_R(h, a, b, c, d, e, f, g, (i) + 1, WEXPR((i) + 1)); \
    S256_R(g, h, a, b, c, d, e, f, (i) + 2, WEXPR((i) + 2)); \
    S256_R(f, g, h, a, b, c, d, e, (i) + 3, WEXPR((i) + 3)); \
    S256_R(e, f, g, h, a, b, c, d, (i) + 4, WEXPR((i) + 4)); \
    S256_R(d, e, f, g, h, a, b, c, (i) + 5, WEXPR((i) + 5)); \
    S256_R(c, d, e, f, g, h, a, b, (i) + 6, WEXPR((i) + 6)); \
    S256_R(b, c, d, e, f, g, h, a, (i) + 7, WEXPR((i) + 7))
#define S256_WL(i) (W[i] = load_be32(p + 4 * (i)))
        // Rounds 0 to 15 read message words straight from the block as big-endian values; from
        // round 16 on, the ring is extended instead.
        S256_8(0, S256_WL);
        S256_8(8, S256_WL);
        S256_8(16, S256_WX);
        S256_8(24, S256_WX);
        S256_8(32, S256_WX);
        S256_8(40, S256_WX);
        S256_8(48, S256_WX);
        S256_8(56, S256_WX);
#undef S256_WL
#undef S256_8
#undef S256_WX
#undef S256_R
#undef S256_s1
#undef S256_s0
#undef S256_S1
#undef S256_S0
        st[0] += a;
        st[1] += b;
        st[2] += c;
        st[3] += d;
        st[4] += e;
        st[5] += f;
        st[6] += g;
        st[7] += h;
        p += 64;
    }
    // Clears the message-derived schedule words from the stack.
    soft_wipe(W, sizeof W);
}

// Does the same computation as blocks_portable with the SHA instructions, so it must only be
// reached when soft_cpu_use_shani reports support. The state is rearranged into the ABEF/CDGH
// register pair that the round instruction works on, and restored at the end.
__attribute__((target("sha,sse4.1,ssse3"))) void blocks_shani(std::uint32_t st[8],
                                                              const std::uint8_t* p,
                                                              std::size_t n) {
    const __m128i MASK = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i tmp =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st)), 0xB1);  // CDAB
    __m128i s1 =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(st + 4)), 0x1B);  // EFGH
    __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);                                                // ABEF
    s1 = _mm_blend_epi16(s1, tmp, 0xF0);                                                     // CDGH
    const __m128i* kp = reinterpret_cast<const __m128i*>(K);
    while (n--) {
        // Saved for the feed-forward addition after the 64 rounds.
        const __m128i s0_save = s0, s1_save = s1;
        __m128i m[4];
        // The same byte shuffle is applied to each 16-byte quarter of the block before scheduling.
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)),
                                    MASK);
        // Sixteen groups of four rounds. m is a ring of four 4-word schedule vectors, and from
        // group 4 on, the vector for group g replaces the one for group g-4 in slot g&3.
        for (int g = 0; g < 16; ++g) {
            __m128i& w = m[g & 3];
            if (g >= 4) {
                // w_g = msg2(msg1(w_{g-4}, w_{g-3}) + alignr(w_{g-1}, w_{g-2}, 4), w_{g-1})
                __m128i t = _mm_sha256msg1_epu32(w, m[(g + 1) & 3]);
                t = _mm_add_epi32(t, _mm_alignr_epi8(m[(g + 3) & 3], m[(g + 2) & 3], 4));
                w = _mm_sha256msg2_epu32(t, m[(g + 3) & 3]);
            }
            // Each rnds2 runs two rounds using the low two words of k. The shuffle brings the
            // upper two words down for the next two rounds, with s0 and s1 swapping roles.
            __m128i k = _mm_add_epi32(w, _mm_load_si128(kp + g));
            s1 = _mm_sha256rnds2_epu32(s1, s0, k);
            k = _mm_shuffle_epi32(k, 0x0E);
            s0 = _mm_sha256rnds2_epu32(s0, s1, k);
        }
        s0 = _mm_add_epi32(s0, s0_save);
        s1 = _mm_add_epi32(s1, s1_save);
        p += 64;
    }
    tmp = _mm_shuffle_epi32(s0, 0x1B);    // FEBA
    s1 = _mm_shuffle_epi32(s1, 0xB1);     // DCHG
    s0 = _mm_blend_epi16(tmp, s1, 0xF0);  // DCBA
    s1 = _mm_alignr_epi8(s1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(st + 4), s1);
}

// Chooses the implementation on every call from the CPU feature check.
void blocks(std::uint32_t st[8], const std::uint8_t* p, std::size_t n) {
    if (soft_cpu_use_shani())
        blocks_shani(st, p, n);
    else
        blocks_portable(st, p, n);
}

}  // namespace

void sha256_init(Sha256Ctx* ctx) {
    static const std::uint32_t iv[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx->state, iv, sizeof iv);
    ctx->count_lo = ctx->count_hi = 0;
    std::memset(ctx->buf, 0, sizeof ctx->buf);
    ctx->num = 0;
}

// Compresses nblocks whole blocks straight into state. buf, num and the bit count are left
// untouched, so these bytes are not counted in the final length.
void sha256_transform(Sha256Ctx* ctx, const std::uint8_t* data, std::size_t nblocks) {
    if (nblocks) blocks(ctx->state, data, nblocks);
}

// Empty input returns before touching any field. Example: a count of 8 bits after one byte, plus
// len 3, gives 8+24 = 32 bits.
void sha256_update(Sha256Ctx* ctx, const std::uint8_t* data, std::size_t len) {
    if (len == 0) return;
    std::uint64_t bits =
        (std::uint64_t(ctx->count_hi) << 32 | ctx->count_lo) + (std::uint64_t(len) << 3);
    ctx->count_lo = std::uint32_t(bits);
    ctx->count_hi = std::uint32_t(bits >> 32);
    // md_absorb passes full 64-byte blocks to blocks and returns the number of bytes left in buf,
    // which becomes num.
    ctx->num = std::uint32_t(
        md_absorb<64>(ctx->buf, ctx->num, data, len,
                      [ctx](const std::uint8_t* p, std::size_t n) { blocks(ctx->state, p, n); }));
}

// After md_pad, the last eight bytes of buf take the bit count, high word first, and that block is
// compressed. state and the count are not reset, so the context needs sha256_init before reuse.
void sha256_final(std::uint8_t out[32], Sha256Ctx* ctx) {
    md_pad<64, 8>(ctx->buf, ctx->num,
                  [ctx](const std::uint8_t* p, std::size_t n) { blocks(ctx->state, p, n); });
    store_be32(ctx->buf + 56, ctx->count_hi);
    store_be32(ctx->buf + 60, ctx->count_lo);
    blocks(ctx->state, ctx->buf, 1);
    // The digest is the eight state words written in big-endian order.
    for (int k = 0; k < 8; ++k) store_be32(out + 4 * k, ctx->state[k]);
    soft_wipe(ctx->buf, sizeof ctx->buf);
    ctx->num = 0;
}

void sha256(const void* data, std::size_t len, std::uint8_t out[32]) {
    Sha256Ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, static_cast<const std::uint8_t*>(data), len);
    sha256_final(out, &ctx);
}
