// Multi-precision unsigned integers beneath RSA and SM2.
//
// A number is an array of 64-bit digits, least significant first, with an
// explicit digit count. Byte strings at the interfaces are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

using BnDigit = std::uint64_t;

// Largest number of digits in RSA work: 260 input bytes (2080 bits).
inline constexpr unsigned BN_MAX_DIGITS = 33;

// ---- basic routines (outputs may coincide with inputs unless noted) ----

void BigNum_Zero(BnDigit* a, unsigned digits);
void BigNum_Copy(BnDigit* a, const BnDigit* b, unsigned digits);
bool BigNum_IsZero(const BnDigit* a, unsigned digits);
// Count of digits without leading zero digits.
unsigned BigNum_Digits(const BnDigit* a, unsigned digits);
// Number of significant bits.
unsigned BigNum_Bits(const BnDigit* a, unsigned digits);
// -1, 0 or 1.
int BigNum_Cmp(const BnDigit* a, const BnDigit* b, unsigned digits);
// a = b + c; returns the carry.
BnDigit BigNum_Add(BnDigit* a, const BnDigit* b, const BnDigit* c, unsigned digits);
// a = b - c; returns the borrow (0 or 1).
BnDigit BigNum_Sub(BnDigit* a, const BnDigit* b, const BnDigit* c, unsigned digits);
// a (2 x digits) = b x c. a may coincide with b or c.
void BigNum_Mul(BnDigit* a, const BnDigit* b, const BnDigit* c, unsigned digits);
// a = b + c x digit; returns the carry digit.
BnDigit BigNum_AddDigitMul(BnDigit* a, const BnDigit* b, BnDigit c, const BnDigit* d,
                           unsigned digits);
// a = b - c x digit; returns the borrow digit.
BnDigit BigNum_SubDigitMul(BnDigit* a, const BnDigit* b, BnDigit c, const BnDigit* d,
                           unsigned digits);
// Quotient of the two-digit number (hi, lo) by d; requires hi < d.
BnDigit BigNum_DigitDiv(BnDigit hi, BnDigit lo, BnDigit d);
// Long division: quotient (cDigits) and remainder (dDigits) of c by d. Either
// output may be null. A zero divisor leaves the outputs untouched and returns
// false. cDigits <= 2 x BN_MAX_DIGITS, dDigits <= BN_MAX_DIGITS.
bool BigNum_Div(BnDigit* quotient, BnDigit* remainder, const BnDigit* c, unsigned cDigits,
                const BnDigit* d, unsigned dDigits);
// a = b mod c (c digits); false for a zero modulus.
bool BigNum_Mod(BnDigit* a, const BnDigit* b, unsigned bDigits, const BnDigit* c, unsigned cDigits);
// a = b^exponent mod modulus (variable time; b < modulus). False for a zero
// modulus. digits <= BN_MAX_DIGITS.
bool BigNum_ModExp(BnDigit* a, const BnDigit* b, const BnDigit* exponent, unsigned eDigits,
                   const BnDigit* modulus, unsigned digits);
// a = b^-1 mod modulus by the extended Euclidean algorithm; false when no
// inverse exists.
bool BigNum_ModInv(BnDigit* a, const BnDigit* b, const BnDigit* modulus, unsigned digits);
// Greatest common divisor.
void BigNum_Gcd(BnDigit* a, const BnDigit* b, const BnDigit* c, unsigned digits);
// Remainder of a by a single digit.
BnDigit BigNum_ModDigit(const BnDigit* a, unsigned digits, BnDigit d);

// Big-endian bytes <-> digits. Decode reads len bytes into digits (the
// number must fit); Encode writes the low len bytes, right-aligned.
void BigNum_Decode(BnDigit* a, unsigned digits, const std::uint8_t* b, std::size_t len);
void BigNum_Encode(std::uint8_t* b, std::size_t len, const BnDigit* a, unsigned digits);

// ---- Montgomery arithmetic for odd moduli ----

struct MontCtx {
    unsigned n;                 // digit count of the modulus
    BnDigit m[BN_MAX_DIGITS];   // modulus
    BnDigit rr[BN_MAX_DIGITS];  // R^2 mod m, R = 2^(64 n)
    BnDigit m0inv;              // -m^-1 mod 2^64
};

// False unless the modulus is odd and above 1.
bool Mont_Init(MontCtx* ctx, const BnDigit* m, unsigned digits);
// r = a b R^-1 mod m (a, b < m); r may coincide with a or b.
void Mont_Mul(const MontCtx* ctx, BnDigit* r, const BnDigit* a, const BnDigit* b);
void Mont_Sqr(const MontCtx* ctx, BnDigit* r, const BnDigit* a);
void Mont_To(const MontCtx* ctx, BnDigit* r, const BnDigit* a);    // a R mod m
void Mont_From(const MontCtx* ctx, BnDigit* r, const BnDigit* a);  // a R^-1 mod m
// r = base^exp mod m, plain (not Montgomery) values, base < m.
// Constant-time in the exponent's value: fixed windows over expBits bits and
// a table lookup that touches every entry. 1024- and 2048-bit moduli take the
// AVX-512 IFMA code where the processor has it (rsa_ifma.h).
void Mont_ExpConst(const MontCtx* ctx, BnDigit* r, const BnDigit* base, const BnDigit* exp,
                   unsigned expBits);
// Test hook: true makes Mont_Mul and Mont_Sqr use the portable code even
// where the processor has the MULX/ADX instructions, and Mont_ExpConst and
// Mont_ExpVar those kernels instead of the IFMA code.
void Mont_UsePortableKernelsForTest(bool on);
// Same result, variable time (for public exponents).
void Mont_ExpVar(const MontCtx* ctx, BnDigit* r, const BnDigit* base, const BnDigit* exp,
                 unsigned eDigits);
