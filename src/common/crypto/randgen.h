// Software random sources: the RC4-based byte generator RandGen, keyed from
// the system random source, and the MD5-based pool RandPool that feeds RSA
// key generation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/soft_error.h"

struct RandGen {
    std::uint8_t i;
    std::uint8_t j;
    std::uint8_t S[256];
    std::uint8_t* extra;  // owned extra buffer, freed with the generator
    std::uint32_t extra_len;
};

// Output bytes dropped by every fresh generator before first use.
inline constexpr std::size_t RANDGEN_DISCARD = 3072;

// A new generator seeded with 256 bytes of system randomness (two key-schedule
// passes of 128 bytes each) and with its first RANDGEN_DISCARD bytes dropped.
// nullptr when the system source fails or memory runs out.
[[nodiscard]] RandGen* RandGen_New();
// Wipes and frees the generator (and its extra buffer). Null is ignored.
void RandGen_Free(RandGen* g);
// Identity permutation, i = j = 0 (a generator before its first key schedule).
void RandGen_Reset(RandGen* g);
// One 256-step key-schedule pass continuing from the generator's i.
void RandGen_KeySchedule(RandGen* g, const std::uint8_t* key, std::size_t key_len);
// The RC4 output step.
inline std::uint8_t RandGen_Byte(RandGen* g) {
    g->i = static_cast<std::uint8_t>(g->i + 1);
    std::uint8_t si = g->S[g->i];
    g->j = static_cast<std::uint8_t>(g->j + si);
    std::uint8_t sj = g->S[g->j];
    g->S[g->i] = sj;
    g->S[g->j] = si;
    return g->S[static_cast<std::uint8_t>(si + sj)];
}
void RandGen_Draw(RandGen* g, std::uint8_t* out, std::size_t len);

// Fills buf with len bytes from a fresh generator. 0, or SOFT_ERR_NO_RANDOM
// (buf then holds zeros).
[[nodiscard]] std::uint32_t RandGen_GetBytes(std::uint8_t* buf, std::size_t len);

// Test hook: replaces the system random source used to seed generators
// (nullptr restores it). The source returns true when it filled the buffer.
using RandSeedSource = bool (*)(std::uint8_t* buf, std::size_t len);
void RandGen_SetSeedSourceForTest(RandSeedSource src);

struct RandPool {
    std::uint32_t bytes_needed;  // seed bytes still to mix in; 256 for a new pool
    std::uint8_t state[16];      // 128-bit big-endian counter
    std::uint32_t out_avail;     // unread bytes in output
    std::uint8_t output[16];
};

// A new pool: all zero, bytes_needed = 256.
void RandPool_Init(RandPool* pool);
// state += MD5(block); bytes_needed -= 16 (floor 0). Returns 0.
std::uint32_t RandPool_Update(RandPool* pool, const std::uint8_t block[16]);
// Copies len bytes of pool output. Returns 0.
std::uint32_t RandPool_GetBytes(std::uint8_t* out, std::size_t len, RandPool* pool);
// Seeds the pool from a fresh RandGen until no more bytes are needed.
// 0 or SOFT_ERR_NO_RANDOM.
[[nodiscard]] std::uint32_t RandPool_Seed(RandPool* pool);
// Wipes the pool.
void RandPool_Clear(RandPool* pool);
