// Software RSA: the raw public-key operation, the raw private-key operation
// with the Chinese remainder theorem, and key-pair generation for 1024- to
// 2048-bit moduli. No padding is applied here; callers pad and unpad.
//
// Every value in the key records is a big-endian number right-aligned in its
// field (leading zero bytes).
#pragma once

#include <cstdint>

#include "common/crypto/randgen.h"
#include "common/crypto/soft_error.h"
#include "common/pk/bignum.h"

inline constexpr unsigned RSA_MAX_BITS = 2048;
inline constexpr unsigned RSA_MIN_BITS = 1024;
inline constexpr unsigned RSA_MAX_LEN = 256;        // modulus field
inline constexpr unsigned RSA_MAX_PRIME_LEN = 128;  // prime and CRT fields
inline constexpr unsigned RSA_MAX_INPUT_LEN = 260;  // longest input read

#pragma pack(push, 1)
struct RsaPublicKey {
    std::uint32_t bits;
    std::uint8_t modulus[RSA_MAX_LEN];
    std::uint8_t exponent[RSA_MAX_LEN];
};

struct RsaPrivateKey {
    std::uint32_t bits;
    std::uint8_t modulus[RSA_MAX_LEN];
    std::uint8_t publicExponent[RSA_MAX_LEN];
    std::uint8_t privateExponent[RSA_MAX_LEN];
    std::uint8_t prime1[RSA_MAX_PRIME_LEN];
    std::uint8_t prime2[RSA_MAX_PRIME_LEN];
    std::uint8_t prime1Exponent[RSA_MAX_PRIME_LEN];
    std::uint8_t prime2Exponent[RSA_MAX_PRIME_LEN];
    std::uint8_t coefficient[RSA_MAX_PRIME_LEN];
};
#pragma pack(pop)

static_assert(sizeof(RsaPublicKey) == 516);
static_assert(sizeof(RsaPrivateKey) == 1412);

struct RsaKeyParams {
    std::uint32_t bits;
    std::uint32_t useF4;  // 1: public exponent 65537; 0: public exponent 3
};

// output = input^exponent mod modulus, (bits + 7) / 8 bytes written and that
// length stored in *outLen. 0; SOFT_ERR_RSA_DATA when the input is not below
// the modulus (a zero modulus counts as such); SOFT_ERR_RSA_MODULUS_LEN when
// bits is 0, above 2048 or below the modulus's own length;
// SOFT_ERR_RSA_LEN when the input is longer than 260 bytes.
std::uint32_t soft_RSA_PublicEncrypt(std::uint8_t* output, std::uint32_t* outLen,
                                     const std::uint8_t* input, std::uint32_t inputLen,
                                     const RsaPublicKey* key);

// Same conventions, computed with the primes and the CRT values. A key whose
// modulus is zero, whose primes are zero or even or are not the factors of
// the modulus is refused with SOFT_ERR_RSA_DATA, the output left unwritten.
std::uint32_t soft_RSA_PrivateDecrypt(std::uint8_t* output, std::uint32_t* outLen,
                                      const std::uint8_t* input, std::uint32_t inputLen,
                                      const RsaPrivateKey* key);

// Fills the CRT values of a private key (prime1Exponent, prime2Exponent,
// coefficient) from its private exponent and primes, the larger prime first
// (the primes are swapped when needed). 0; SOFT_ERR_RSA_DATA, the key left
// as it was, when the primes are not the factors of the modulus, are even or
// have no inverse of each other, or when the completed key and its public
// exponent do not undo each other on a test value (a factor that is not
// prime, a private exponent of another key).
std::uint32_t RSA_CompleteCrt(RsaPrivateKey* key);

// Completes a private key that carries only the modulus, the public exponent
// (at most 64 bits) and the private exponent: the primes are found from
// e x d - 1 (a multiple of lambda(n)) with square roots of 1 modulo n, then
// the CRT values as by RSA_CompleteCrt. 0; SOFT_ERR_RSA_DATA, the key left as
// it was, when the values do not make an RSA key of two primes of at most
// 1024 bits each.
std::uint32_t RSA_RecoverPrimes(RsaPrivateKey* key);

// Seeds a RandPool from a fresh RandGen and builds a key pair with public
// exponent 65537. 0; SOFT_ERR_RSA_MODULUS_LEN for bits < 1024;
// SOFT_ERR_NO_RANDOM; the errors of RSA_BuildKeyPair.
std::uint32_t RSA_GenerateKey(std::uint32_t bits, RsaPublicKey* pub, RsaPrivateKey* priv);

// 0; SOFT_ERR_RSA_MODULUS_LEN when bits > 2048 (or below 16);
// SOFT_ERR_NEED_RANDOM or SOFT_ERR_RSA_DATA from the prime search.
std::uint32_t RSA_BuildKeyPair(RsaPublicKey* pub, RsaPrivateKey* priv, const RsaKeyParams* params,
                               RandPool* pool);

// A probable prime a in [b, c] with a - 1 divisible by d, searched upwards
// from a random start drawn as randBytes bytes of the pool. digits is the
// digit count of a, b, c and d. 0; SOFT_ERR_NEED_RANDOM for an unseeded pool;
// SOFT_ERR_RSA_DATA when the search runs past c.
std::uint32_t RSA_GeneratePrime(BnDigit* a, const BnDigit* b, const BnDigit* c, const BnDigit* d,
                                unsigned digits, unsigned randBytes, RandPool* pool);

// 1 when a is divisible by 3, 5, 7 or 11 and is not that prime itself.
int RSA_HasSmallFactor(const BnDigit* a, unsigned digits);
// 1 when 2^a mod a = 2.
int RSA_FermatTest(const BnDigit* a, unsigned digits);
// Miller-Rabin with the given number of fixed small-prime bases (2, 3, 5, ...);
// 1 for a probable prime.
int RSA_MillerRabin(const BnDigit* a, unsigned digits, unsigned rounds);
