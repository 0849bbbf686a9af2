/*
 * Produces random bytes in two ways. RandGen is an RC4 generator that RandGen_New keys from 256
 * seed bytes, taken from a test-installed source or the system source, and then drops its first
 * RANDGEN_DISCARD outputs. RandPool is a 128-bit counter whose output blocks are the MD5 of the
 * counter. RandPool_Seed draws 16-byte blocks from a fresh RandGen and adds their MD5 into the
 * counter until bytes_needed reaches zero; after that, RandPool_GetBytes hands out the hashed
 * blocks.
 */
#include "common/crypto/randgen.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/crypto/md5.h"
#include "common/crypto/system_random.h"

namespace {

std::atomic<RandSeedSource> g_seed_source{nullptr};

bool seed_bytes(std::uint8_t* buf, std::size_t len) {
    // The acquire load pairs with the release store in the test hook, so a source installed on
    // another thread is seen in full.
    RandSeedSource src = g_seed_source.load(std::memory_order_acquire);
    if (src) return src(buf, len);
    return soft_system_random(buf, len);
}

}  // namespace

void RandGen_SetSeedSourceForTest(RandSeedSource src) {
    g_seed_source.store(src, std::memory_order_release);
}

void RandGen_Reset(RandGen* g) {
    for (int k = 0; k < 256; ++k) g->S[k] = static_cast<std::uint8_t>(k);
    g->i = 0;
    g->j = 0;
}

void RandGen_KeySchedule(RandGen* g, const std::uint8_t* key, std::size_t key_len) {
    if (!g || !key || key_len == 0) return;
    // The pass walks i through all 256 positions starting at the generator's
    // i and ends where it started; j is then reset to that index. On a fresh
    // generator this is exactly the RC4 key schedule.
    const std::uint8_t start = g->i;
    std::uint8_t i = static_cast<std::uint8_t>(start - 1);
    std::uint8_t j = g->j;
    // key[k % key_len] repeats short keys; with the 128-byte halves that RandGen_New passes, each
    // key byte feeds two steps.
    for (std::size_t k = 0; k < 256; ++k) {
        i = static_cast<std::uint8_t>(i + 1);
        std::uint8_t si = g->S[i];
        j = static_cast<std::uint8_t>(j + si + key[k % key_len]);
        g->S[i] = g->S[j];
        g->S[j] = si;
    }
    g->i = start;
    g->j = start;
}

void RandGen_Draw(RandGen* g, std::uint8_t* out, std::size_t len) {
    for (std::size_t k = 0; k < len; ++k) out[k] = RandGen_Byte(g);
}

RandGen* RandGen_New() {
    std::uint8_t seed[256];
    if (!seed_bytes(seed, sizeof seed)) {
        soft_wipe(seed, sizeof seed);
        return nullptr;
    }
    RandGen* g = static_cast<RandGen*>(std::malloc(sizeof(RandGen)));
    if (!g) {
        soft_wipe(seed, sizeof seed);
        return nullptr;
    }
    RandGen_Reset(g);
    g->extra = nullptr;
    g->extra_len = 0;
    // Each half of the seed gets its own full pass, and the second pass reshuffles the permutation
    // that the first one left.
    RandGen_KeySchedule(g, seed, 128);
    RandGen_KeySchedule(g, seed + 128, 128);
    soft_wipe(seed, sizeof seed);
    // The first output bytes of an RC4 key stream are biased: drop them.
    for (std::size_t k = 0; k < RANDGEN_DISCARD; ++k) (void)RandGen_Byte(g);
    return g;
}

void RandGen_Free(RandGen* g) {
    if (!g) return;
    if (g->extra) {
        soft_wipe(g->extra, g->extra_len);
        std::free(g->extra);
    }
    soft_wipe(g, sizeof *g);
    std::free(g);
}

// Every call builds, seeds and frees a whole generator, so each call consumes 256 seed bytes and
// 3072 discarded outputs.
std::uint32_t RandGen_GetBytes(std::uint8_t* buf, std::size_t len) {
    if (len == 0) return SOFT_OK;
    if (!buf) return SOFT_ERR_PARAM;
    RandGen* g = RandGen_New();
    if (!g) {
        // When seeding fails, the caller's buffer holds zeros rather than whatever it held before.
        std::memset(buf, 0, len);
        return SOFT_ERR_NO_RANDOM;
    }
    RandGen_Draw(g, buf, len);
    RandGen_Free(g);
    return SOFT_OK;
}

void RandPool_Init(RandPool* pool) {
    std::memset(pool, 0, sizeof *pool);
    pool->bytes_needed = 256;
}

void RandPool_Clear(RandPool* pool) { soft_wipe(pool, sizeof *pool); }

std::uint32_t RandPool_Update(RandPool* pool, const std::uint8_t block[16]) {
    Md5Ctx m;
    std::uint8_t dig[16];
    md5_init(&m);
    md5_update(&m, block, 16);
    md5_final(dig, &m);
    unsigned carry = 0;
    // Adds the digest to state as two 128-bit big-endian numbers, starting from the last byte; for
    // example, 0xFF + 0x02 stores 0x01 and carries 1 into the byte before. Any carry out of byte 0
    // is dropped.
    for (int k = 15; k >= 0; --k) {
        unsigned s = unsigned(pool->state[k]) + dig[k] + carry;
        pool->state[k] = static_cast<std::uint8_t>(s);
        carry = s >> 8;
    }
    // From the initial 256, sixteen updates bring bytes_needed to 0; values below 16 clamp to 0.
    pool->bytes_needed = pool->bytes_needed > 16 ? pool->bytes_needed - 16 : 0;
    soft_wipe(&m, sizeof m);
    soft_wipe(dig, sizeof dig);
    return SOFT_OK;
}

namespace {

void pool_refill(RandPool* pool) {
    Md5Ctx m;
    md5_init(&m);
    md5_update(&m, pool->state, 16);
    md5_final(pool->output, &m);
    soft_wipe(&m, sizeof m);
    // All 16 output bytes are now unread; RandPool_GetBytes reads them from offset 16 - out_avail.
    pool->out_avail = 16;
    // Advance the counter: increment from the last byte while the byte was 0.
    for (int k = 15; k >= 0; --k) {
        std::uint8_t before = pool->state[k];
        pool->state[k] = static_cast<std::uint8_t>(before + 1);
        if (before != 0) break;
    }
}

}  // namespace

std::uint32_t RandPool_GetBytes(std::uint8_t* out, std::size_t len, RandPool* pool) {
    while (len) {
        if (pool->out_avail == 0) pool_refill(pool);
        std::size_t take = pool->out_avail < len ? pool->out_avail : len;
        // For example, with out_avail 16 and len 20, the first pass copies output[0..16); the next
        // pass refills and copies 4 bytes, leaving out_avail at 12.
        std::memcpy(out, pool->output + (16 - pool->out_avail), take);
        pool->out_avail -= static_cast<std::uint32_t>(take);
        out += take;
        len -= take;
    }
    return SOFT_OK;
}

std::uint32_t RandPool_Seed(RandPool* pool) {
    // A pool that is already seeded returns without creating a generator.
    if (pool->bytes_needed == 0) return SOFT_OK;
    RandGen* g = RandGen_New();
    if (!g) return SOFT_ERR_NO_RANDOM;
    std::uint8_t block[16];
    while (pool->bytes_needed) {
        RandGen_Draw(g, block, 16);
        RandPool_Update(pool, block);
    }
    soft_wipe(block, sizeof block);
    RandGen_Free(g);
    return SOFT_OK;
}
