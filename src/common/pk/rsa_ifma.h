// Modular exponentiation with AVX-512 IFMA for 1024- and 2048-bit moduli:
// RSA's public and private operations, the two CRT halves of an RSA-2048
// private operation side by side, and the primality tests of key generation,
// where the processor has the instructions.
#pragma once

#include "common/pk/bignum.h"

// True when the processor offers AVX-512 IFMA and the library may use it.
bool RsaIfma_Available();

// r = base^exp mod m for a 16- or 32-digit odd modulus, base below it,
// constant time in the exponent's value (fixed windows over expBits bits).
// False (nothing written) when the processor lacks the instructions or the
// modulus has another size.
bool RsaIfma_Exp(const MontCtx* ctx, BnDigit* r, const BnDigit* base, const BnDigit* exp,
                 unsigned expBits);
// The same in variable time (for public exponents).
bool RsaIfma_ExpVar(const MontCtx* ctx, BnDigit* r, const BnDigit* base, const BnDigit* exp,
                    unsigned eDigits);

// r1 = b1^e1 mod m1 and r2 = b2^e2 mod m2 for 16-digit odd moduli, bases below
// their moduli, exponents of bits1 and bits2 bits (bits above are not read),
// constant time in the exponents' values, side by side. False (nothing
// written) when the processor lacks the instructions or a modulus has another
// size.
bool RsaIfma_ExpX2(BnDigit* r1, const BnDigit* b1, const BnDigit* e1, unsigned bits1,
                   const MontCtx* m1, BnDigit* r2, const BnDigit* b2, const BnDigit* e2,
                   unsigned bits2, const MontCtx* m2);
