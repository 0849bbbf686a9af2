/*
 * Derives the 16-byte key each token cipher runs with, then runs SM4 in ECB or CBC with that key;
 * the SM1 and SSF33 identifiers only change the derived key, so all three share one block
 * transform. Key material, digests, round keys and intermediate blocks are wiped before returning.
 */
#include "token_sim/standin.h"

#include <cstring>

#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"

namespace kv::sim {

namespace {
// Domain labels of the stand-ins; they say what the transform is not.
constexpr char kSm1Label[] = "kvtoken-sim SM1 stand-in, not SM1";
constexpr char kSsf33Label[] = "kvtoken-sim SSF33 stand-in, not SSF33";
}  // namespace

void tokenCipherKey(TokenCipher c, const uint8_t key[16], uint8_t out[16]) {
    if (c == TokenCipher::Sm4) {
        std::memcpy(out, key, 16);
        return;
    }
    const char* label = c == TokenCipher::Sm1StandIn ? kSm1Label : kSsf33Label;
    Sm3Ctx ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, reinterpret_cast<const uint8_t*>(label), std::strlen(label));
    sm3_update(&ctx, key, 16);
    uint8_t digest[32];
    sm3_final(&ctx, digest);
    // Only the first half of the 32-byte digest becomes the key; the rest is wiped with it.
    std::memcpy(out, digest, 16);
    soft_wipe(digest, sizeof digest);
    soft_wipe(&ctx, sizeof ctx);
}

void tokenCipherRun(const uint8_t cipherKey[16], bool cbc, bool decrypt, uint8_t iv[16],
                    const uint8_t* in, size_t n, uint8_t* out) {
    uint32_t rk[32];
    sm4_key_schedule(rk, cipherKey, decrypt ? 1 : 0);
    // Only whole blocks are processed: for n = 40 the loop covers offsets 0 and 16, and the last 8
    // bytes of out are not written.
    for (size_t off = 0; off + 16 <= n; off += 16) {
        uint8_t block[16];
        // Copying the input block first lets in and out be the same buffer.
        std::memcpy(block, in + off, 16);
        if (!decrypt) {
            if (cbc)
                for (int i = 0; i < 16; ++i) block[i] ^= iv[i];
            sm4_crypt_block(block, out + off, rk);
            // In encryption the next chaining value is the ciphertext just written.
            if (cbc) std::memcpy(iv, out + off, 16);
        } else {
            uint8_t plain[16];
            sm4_crypt_block(block, plain, rk);
            if (cbc) {
                for (int i = 0; i < 16; ++i) plain[i] ^= iv[i];
                // In decryption the chaining value is the ciphertext block, kept in `block`
                // because out may be the input buffer already overwritten.
                std::memcpy(iv, block, 16);
            }
            std::memcpy(out + off, plain, 16);
            soft_wipe(plain, sizeof plain);
        }
        soft_wipe(block, sizeof block);
    }
    soft_wipe(rk, sizeof rk);
}

}  // namespace kv::sim
