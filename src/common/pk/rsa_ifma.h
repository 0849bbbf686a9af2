// Side-by-side 1024-bit modular exponentiations with AVX-512 IFMA, used for
// the two CRT halves of RSA-2048 private operations when the processor has
// the instructions.
#pragma once

#include "common/pk/bignum.h"

// True when the processor offers AVX-512 IFMA.
bool RsaIfma_Available();

// r1 = b1^e1 mod m1 and r2 = b2^e2 mod m2 for 16-digit odd moduli, bases below
// their moduli, exponents of bits1 and bits2 bits (at most 1024), constant
// time in the exponents' values. False (nothing written) when the processor
// lacks the instructions or a modulus has another size.
bool RsaIfma_ExpX2(BnDigit* r1, const BnDigit* b1, const BnDigit* e1, unsigned bits1,
                   const MontCtx* m1, BnDigit* r2, const BnDigit* b2, const BnDigit* e2,
                   unsigned bits2, const MontCtx* m2);
