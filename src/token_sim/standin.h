// Block ciphers of the simulated token.
//
// SM4 is the real cipher. SM1 and SSF33 are not public algorithms, so the
// simulated token runs STAND-INS under their identifiers: 128-bit keyed
// permutations built from SM4 under a key derived with SM3 from the caller's
// key and a label that names the stand-in. They are NOT SM1 and NOT SSF33:
// data enciphered here cannot be deciphered by a real token and the other way
// round. Nothing on the host computes them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::sim {

enum class TokenCipher : uint8_t { Sm1StandIn, Sm4, Ssf33StandIn };

// The 16-byte key the block transform runs with: the key itself for SM4,
// the first 16 bytes of SM3(label || key) for a stand-in.
void tokenCipherKey(TokenCipher c, const uint8_t key[16], uint8_t out[16]);

// ECB or CBC over whole 16-byte blocks with the key from tokenCipherKey;
// iv (CBC) is updated to the next chaining value. in and out may be equal.
void tokenCipherRun(const uint8_t cipherKey[16], bool cbc, bool decrypt, uint8_t iv[16],
                    const uint8_t* in, size_t n, uint8_t* out);

}  // namespace kv::sim
