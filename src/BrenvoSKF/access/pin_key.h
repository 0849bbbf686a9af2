// The PIN key of a multi-application token and the verifiers of its
// application PINs, computed without the token.
//
// PIN key: two-key triple DES (K1 = KA, K2 = KB, K3 = KA, ECB) applied four
// times in a chain to the token's 8-byte device identifier; the key is the
// third result followed by the fourth. Verifier: SM3 of the PIN, its two
// halves combined by exclusive or, enciphered with SM4-ECB under the PIN key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace skf {

inline constexpr std::size_t kPinKeySize = 16;
inline constexpr std::size_t kPinVerifierSize = 16;

void DerivePinKey(const uint8_t id[8], const uint8_t ka[8], const uint8_t kb[8],
                  uint8_t key[kPinKeySize]);
// The verifier of a PIN of any length (also 0; pin may then be null).
void PinVerifierWithKey(const uint8_t key[kPinKeySize], const char* pin, std::size_t len,
                        uint8_t out[kPinVerifierSize]);

}  // namespace skf
