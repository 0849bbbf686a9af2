/*
 * Performs RSA on keys held as big-endian byte records. soft_RSA_PublicEncrypt exponentiates with
 * the public exponent; soft_RSA_PrivateDecrypt works through the primes and CRT exponents after
 * checking that the primes multiply to the modulus. Key generation runs RSA_GenerateKey, which
 * seeds a RandPool, then RSA_BuildKeyPair and search_prime, then RSA_GeneratePrime, whose
 * candidates pass trial division by a compile-time table of small primes and then RSA_MillerRabin.
 * RSA_RecoverPrimes factors the modulus from e and d and passes the primes to RSA_CompleteCrt,
 * which keeps the derived CRT values only if crt_undoes_public confirms them. Numbers are arrays
 * of 64-bit BnDigit words, least significant first, and private-key temporaries are passed to
 * soft_wipe once used.
 */
#include "common/pk/rsa.h"

#include <cstring>

#include "common/pk/rsa_ifma.h"

namespace {

constexpr unsigned kPDigits = RSA_MAX_PRIME_LEN / 8;  // 16: prime-sized numbers
constexpr unsigned kWork = BN_MAX_DIGITS;             // 33: inputs up to 260 bytes

// Swaps the primes p and q when q is the larger: the CRT form keeps the
// larger prime first.
void larger_first(BnDigit* p, BnDigit* q, unsigned digits) {
    // Equal primes stay in place. The swap goes through a stack temporary, which is wiped
    // afterwards.
    if (BigNum_Cmp(p, q, digits) >= 0) return;
    BnDigit t[BN_MAX_DIGITS];
    BigNum_Copy(t, p, digits);
    BigNum_Copy(p, q, digits);
    BigNum_Copy(q, t, digits);
    soft_wipe(t, sizeof t);
}

// Odd primes below kSieveLimit, for trial division of prime candidates.
constexpr unsigned kSieveLimit = 8192;
struct SmallPrimes {
    unsigned count = 0;
    std::uint16_t p[kSieveLimit / 2];
};

// Sieved by the compiler: nothing to make at run time.
constexpr SmallPrimes kSmallPrimes = [] {
    SmallPrimes t{};
    bool composite[kSieveLimit] = {};
    for (unsigned i = 3; i < kSieveLimit; i += 2) {
        if (composite[i]) continue;
        // Only odd numbers are stored, in ascending order, so kSieveLimit / 2 slots are enough;
        // count ends as the number stored.
        t.p[t.count++] = static_cast<std::uint16_t>(i);
        // Marking starts at i * i because smaller odd multiples have a smaller odd factor and are
        // already marked. The step of 2i touches only odd multiples: i = 3 marks 9, 15, 21 and so
        // on.
        for (unsigned j = i * i; j < kSieveLimit; j += 2 * i) composite[j] = true;
    }
    return t;
}();

const SmallPrimes& small_primes() { return kSmallPrimes; }

bool is_single_digit_value(const BnDigit* a, unsigned digits, BnDigit v) {
    // The low digit must match and no higher digit may be set. For v = 7, a = 7 gives true, while
    // a = 2^64 + 7 has two digits and gives false.
    return a[0] == v && BigNum_Digits(a, digits) <= 1;
}

// Checks shared by both operations: sizes, lengths, output length.
std::uint32_t check_common(std::uint32_t bits, std::uint32_t inputLen, const BnDigit* n) {
    // The checks run in this order: input length, declared key size, zero modulus, then a modulus
    // longer than its declared bits. For example, bits = 1024 with a 1030-bit modulus returns
    // SOFT_ERR_RSA_MODULUS_LEN.
    if (inputLen > RSA_MAX_INPUT_LEN) return SOFT_ERR_RSA_LEN;
    if (bits == 0 || bits > RSA_MAX_BITS) return SOFT_ERR_RSA_MODULUS_LEN;
    if (BigNum_IsZero(n, kWork)) return SOFT_ERR_RSA_DATA;
    if (BigNum_Bits(n, kWork) > bits) return SOFT_ERR_RSA_MODULUS_LEN;
    return SOFT_OK;
}

// Probable-prime check used by the prime search (Miller-Rabin rounds suited
// to the size of the candidate).
unsigned mr_rounds_for(unsigned bits) {
    if (bits >= 1000) return 5;
    if (bits >= 500) return 7;
    return 12;
}

}  // namespace

std::uint32_t soft_RSA_PublicEncrypt(std::uint8_t* output, std::uint32_t* outLen,
                                     const std::uint8_t* input, std::uint32_t inputLen,
                                     const RsaPublicKey* key) {
    // A null input is accepted only together with inputLen 0.
    if (!output || !outLen || !key || (!input && inputLen)) return SOFT_ERR_PARAM;
    BnDigit n[kWork], e[kWork], x[kWork], y[kWork];
    BigNum_Decode(n, kWork, key->modulus, RSA_MAX_LEN);
    std::uint32_t rc = check_common(key->bits, inputLen, n);
    if (rc != SOFT_OK) return rc;
    BigNum_Decode(e, kWork, key->exponent, RSA_MAX_LEN);
    BigNum_Decode(x, kWork, input, inputLen);
    // An input at or above the modulus is refused, since its result could not map back to it.
    if (BigNum_Cmp(x, n, kWork) >= 0) return SOFT_ERR_RSA_DATA;
    BigNum_ModExp(y, x, e, kWork, n, kWork);
    // The output length comes from the declared bits, not from the size of y: 2048 bits give 256
    // bytes, 1025 bits give 129.
    std::uint32_t len = (key->bits + 7) / 8;
    BigNum_Encode(output, len, y, kWork);
    *outLen = len;
    return SOFT_OK;
}

std::uint32_t soft_RSA_PrivateDecrypt(std::uint8_t* output, std::uint32_t* outLen,
                                      const std::uint8_t* input, std::uint32_t inputLen,
                                      const RsaPrivateKey* key) {
    if (!output || !outLen || !key || (!input && inputLen)) return SOFT_ERR_PARAM;
    BnDigit n[kWork], c[kWork];
    BigNum_Decode(n, kWork, key->modulus, RSA_MAX_LEN);
    std::uint32_t rc = check_common(key->bits, inputLen, n);
    if (rc != SOFT_OK) return rc;
    BigNum_Decode(c, kWork, input, inputLen);
    if (BigNum_Cmp(c, n, kWork) >= 0) return SOFT_ERR_RSA_DATA;

    // The CRT values are prime-sized, so they use kPDigits digits, not the kWork digits of the
    // modulus.
    BnDigit p[kPDigits], q[kPDigits], dp[kPDigits], dq[kPDigits], qinv[kPDigits];
    BigNum_Decode(p, kPDigits, key->prime1, RSA_MAX_PRIME_LEN);
    BigNum_Decode(q, kPDigits, key->prime2, RSA_MAX_PRIME_LEN);
    MontCtx mp, mq;
    // A zero or even prime cannot belong to a usable key.
    if (!Mont_Init(&mp, p, kPDigits) || !Mont_Init(&mq, q, kPDigits)) {
        soft_wipe(p, sizeof p);
        soft_wipe(q, sizeof q);
        return SOFT_ERR_RSA_DATA;
    }
    // The primes must be the factors of the modulus.
    BnDigit pq[kWork] = {}, pqw[2 * kPDigits];
    // A product of two 16-digit numbers fills at most 32 digits. It is copied into a zeroed kWork
    // array so the comparison with n covers all 33 digits.
    BigNum_Mul(pqw, p, q, kPDigits);
    BigNum_Copy(pq, pqw, 2 * kPDigits);
    bool factors = BigNum_Cmp(pq, n, kWork) == 0;
    soft_wipe(pqw, sizeof pqw);
    soft_wipe(pq, sizeof pq);
    if (!factors) {
        soft_wipe(p, sizeof p);
        soft_wipe(q, sizeof q);
        soft_wipe(&mp, sizeof mp);
        soft_wipe(&mq, sizeof mq);
        return SOFT_ERR_RSA_DATA;
    }
    BigNum_Decode(dp, kPDigits, key->prime1Exponent, RSA_MAX_PRIME_LEN);
    BigNum_Decode(dq, kPDigits, key->prime2Exponent, RSA_MAX_PRIME_LEN);
    BigNum_Decode(qinv, kPDigits, key->coefficient, RSA_MAX_PRIME_LEN);

    BnDigit cp[kPDigits] = {}, cq[kPDigits] = {}, mP[kPDigits] = {}, mQ[kPDigits] = {};
    BnDigit h[kPDigits] = {}, t[kPDigits] = {}, m[kWork] = {}, w[2 * kPDigits];
    // c is reduced modulo each prime, so the two half-size exponentiations start from values below
    // p and q.
    BigNum_Mod(cp, c, kWork, p, kPDigits);
    BigNum_Mod(cq, c, kWork, q, kPDigits);
    unsigned ebP = BigNum_Bits(p, kPDigits), ebQ = BigNum_Bits(q, kPDigits);
    unsigned bdp = BigNum_Bits(dp, kPDigits), bdq = BigNum_Bits(dq, kPDigits);
    // Each exponent length is the larger of the prime's and the CRT exponent's bit count, so the
    // exponent loop runs for at least the prime's size whatever dp or dq hold.
    const unsigned bitsP = bdp > ebP ? bdp : ebP, bitsQ = bdq > ebQ ? bdq : ebQ;
    // RsaIfma_ExpX2 computes both halves together. When either length exceeds 1024 bits or it
    // returns false, each half falls back to Mont_ExpConst.
    if (bitsP > 1024 || bitsQ > 1024 ||
        !RsaIfma_ExpX2(mP, cp, dp, bitsP, &mp, mQ, cq, dq, bitsQ, &mq)) {
        Mont_ExpConst(&mp, mP, cp, dp, bitsP);
        Mont_ExpConst(&mq, mQ, cq, dq, bitsQ);
    }
    // h = (mP - mQ) * coefficient mod p
    BigNum_Mod(t, mQ, kPDigits, p, kPDigits);
    BnDigit borrow = BigNum_Sub(h, mP, t, kPDigits);
    // Subtraction modulo p: with mP = 2, t = 5 and p = 7 the difference borrows, and adding p
    // gives 4, that is -3 mod 7.
    if (borrow) BigNum_Add(h, h, p, kPDigits);
    BigNum_Mod(t, qinv, kPDigits, p, kPDigits);
    Mont_To(&mp, h, h);
    Mont_Mul(&mp, h, h, t);  // h R * qinv R^-1 = h * qinv
    // m = h * q + mQ
    BigNum_Mul(w, h, q, kPDigits);
    BigNum_Copy(m, w, 2 * kPDigits);
    BnDigit mq32[kWork] = {};
    BigNum_Copy(mq32, mQ, kPDigits);
    BigNum_Add(m, m, mq32, kWork);

    rc = SOFT_OK;
    // Correct CRT inputs always give m below n, so a larger m marks values that belong to other
    // primes.
    if (BigNum_Cmp(m, n, kWork) >= 0) {
        // CRT values that do not belong to the primes.
        rc = SOFT_ERR_RSA_DATA;
    } else {
        std::uint32_t len = (key->bits + 7) / 8;
        BigNum_Encode(output, len, m, kWork);
        *outLen = len;
    }
    soft_wipe(p, sizeof p);
    soft_wipe(q, sizeof q);
    soft_wipe(dp, sizeof dp);
    soft_wipe(dq, sizeof dq);
    soft_wipe(qinv, sizeof qinv);
    soft_wipe(&mp, sizeof mp);
    soft_wipe(&mq, sizeof mq);
    soft_wipe(cp, sizeof cp);
    soft_wipe(cq, sizeof cq);
    soft_wipe(mP, sizeof mP);
    soft_wipe(mQ, sizeof mQ);
    soft_wipe(h, sizeof h);
    soft_wipe(t, sizeof t);
    soft_wipe(m, sizeof m);
    soft_wipe(w, sizeof w);
    soft_wipe(mq32, sizeof mq32);
    soft_wipe(c, sizeof c);
    return rc;
}

// Returns 1 when a is divisible by 3, 5, 7 or 11 without being that prime. a = 9 returns 1 at 3; a
// = 7 gets past 3 and 5, matches 7 as itself, passes 11 and returns 0.
int RSA_HasSmallFactor(const BnDigit* a, unsigned digits) {
    static const BnDigit small[] = {3, 5, 7, 11};
    for (BnDigit s : small)
        if (BigNum_ModDigit(a, digits, s) == 0 && !is_single_digit_value(a, digits, s)) return 1;
    return 0;
}

// Returns 1 when 2^a mod a equals 2. For a = 7, 2^7 = 128 = 18 * 7 + 2, so the result is 1. Zero
// and oversized inputs return 0.
int RSA_FermatTest(const BnDigit* a, unsigned digits) {
    if (digits > BN_MAX_DIGITS || BigNum_IsZero(a, digits)) return 0;
    BnDigit two[BN_MAX_DIGITS] = {}, r[BN_MAX_DIGITS];
    two[0] = 2;
    BigNum_ModExp(r, two, a, digits, a, digits);
    return is_single_digit_value(r, digits, 2) ? 1 : 0;
}

int RSA_MillerRabin(const BnDigit* a, unsigned digits, unsigned rounds) {
    static const BnDigit bases[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
    if (digits > BN_MAX_DIGITS) return 0;
    unsigned ad = BigNum_Digits(a, digits);
    if (ad == 0) return 0;
    // One-digit values up to 37 are decided by lookup in the base list: 37 returns 1, 9 returns 0.
    if (ad == 1 && a[0] <= 37) {
        for (BnDigit b : bases)
            if (a[0] == b) return 1;
        return 0;
    }
    if ((a[0] & 1) == 0) return 0;
    // At most 12 rounds; round r uses bases[r], so the bases are always taken from 2 upward.
    if (rounds > sizeof bases / sizeof bases[0]) rounds = sizeof bases / sizeof bases[0];
    MontCtx ctx;
    if (!Mont_Init(&ctx, a, ad)) return 0;
    BnDigit am1[BN_MAX_DIGITS] = {}, t[BN_MAX_DIGITS] = {}, one[BN_MAX_DIGITS] = {};
    BnDigit oneM[BN_MAX_DIGITS], am1M[BN_MAX_DIGITS], x[BN_MAX_DIGITS], b[BN_MAX_DIGITS] = {};
    one[0] = 1;
    BigNum_Sub(am1, a, one, ad);
    // a - 1 = 2^s t with t odd
    unsigned s = 0;
    while (((am1[s / 64] >> (s % 64)) & 1) == 0) ++s;
    // t = (a - 1) >> s, built digit by digit from two neighbouring words. For a = 13, a - 1 = 12 =
    // 2^2 * 3, so s = 2 and t = 3.
    for (unsigned i = 0; i < ad; ++i) {
        unsigned bit = i * 64 + s;
        BnDigit lo = bit / 64 < ad ? am1[bit / 64] >> (bit % 64) : 0;
        BnDigit hi = (bit % 64 && bit / 64 + 1 < ad) ? am1[bit / 64 + 1] << (64 - bit % 64) : 0;
        t[i] = lo | hi;
    }
    Mont_To(&ctx, oneM, one);
    Mont_To(&ctx, am1M, am1);
    // The exponent length passed is a's full bit count, not t's, so every round runs the same
    // number of exponent steps.
    unsigned tbits = BigNum_Bits(a, ad);
    int result = 1;
    for (unsigned r = 0; r < rounds && result; ++r) {
        b[0] = bases[r];
        Mont_ExpConst(&ctx, x, b, t, tbits);
        Mont_To(&ctx, x, x);
        // x = b^t that is 1 or a - 1 passes this round without squaring.
        if (BigNum_Cmp(x, oneM, ad) == 0 || BigNum_Cmp(x, am1M, ad) == 0) continue;
        bool witness = true;
        // Up to s - 1 squarings. Reaching a - 1 clears the witness. Reaching 1 first keeps it,
        // because 1 was then reached from a value other than plus or minus 1.
        for (unsigned k = 1; k < s; ++k) {
            Mont_Sqr(&ctx, x, x);
            if (BigNum_Cmp(x, am1M, ad) == 0) {
                witness = false;
                break;
            }
            if (BigNum_Cmp(x, oneM, ad) == 0) break;
        }
        // One witness proves a composite and ends the rounds with result 0.
        if (witness) result = 0;
    }
    soft_wipe(&ctx, sizeof ctx);
    soft_wipe(am1, sizeof am1);
    soft_wipe(t, sizeof t);
    soft_wipe(x, sizeof x);
    soft_wipe(am1M, sizeof am1M);
    return result;
}

// Produces in a a value from [b, c] that is congruent to 1 modulo d and passes trial division and
// Miller-Rabin, stepping by d from a random start. The pool must already hold enough randomness;
// otherwise SOFT_ERR_NEED_RANDOM is returned before anything is drawn.
std::uint32_t RSA_GeneratePrime(BnDigit* a, const BnDigit* b, const BnDigit* c, const BnDigit* d,
                                unsigned digits, unsigned randBytes, RandPool* pool) {
    if (!a || !b || !c || !d || !pool || digits == 0 || digits > BN_MAX_DIGITS)
        return SOFT_ERR_PARAM;
    if (randBytes > digits * 8 || BigNum_IsZero(d, digits)) return SOFT_ERR_PARAM;
    if (pool->bytes_needed != 0) return SOFT_ERR_NEED_RANDOM;
    if (BigNum_Cmp(c, b, digits) < 0) return SOFT_ERR_PARAM;

    std::uint8_t buf[BN_MAX_DIGITS * 8];
    BnDigit range[BN_MAX_DIGITS], t[BN_MAX_DIGITS], one[BN_MAX_DIGITS] = {}, limit[BN_MAX_DIGITS];
    one[0] = 1;
    // randBytes random bytes, decoded big-endian into a, give the starting point.
    RandPool_GetBytes(buf, randBytes, pool);
    BigNum_Decode(a, digits, buf, randBytes);
    soft_wipe(buf, sizeof buf);

    // a = (a mod (c - b + 1)) + b, then a = a - (a mod d) + 1 within [b, c].
    BigNum_Sub(range, c, b, digits);
    BigNum_Add(range, range, one, digits);
    BigNum_Mod(a, a, digits, range, digits);
    BigNum_Add(a, a, b, digits);
    BigNum_Mod(t, a, digits, d, digits);
    BigNum_Sub(a, a, t, digits);
    BigNum_Add(a, a, one, digits);
    // The adjustment can move a below b or above c by less than d, so one step of d brings it
    // back.
    if (BigNum_Cmp(a, b, digits) < 0) BigNum_Add(a, a, d, digits);
    if (BigNum_Cmp(a, c, digits) > 0) BigNum_Sub(a, a, d, digits);
    // The search ends once a > c - d.
    bool limitNegative = BigNum_Sub(limit, c, d, digits) != 0;

    // Trial division by the small primes, kept as running residues.
    const SmallPrimes& sp = small_primes();
    // Per-thread tables sized for the whole small-prime list. They are wiped before return, also
    // when the search fails.
    static thread_local std::uint16_t residue[kSieveLimit / 2];
    static thread_local std::uint16_t step[kSieveLimit / 2];
    for (unsigned i = 0; i < sp.count; ++i) {
        // Residues of a and of the step d modulo each small prime. Advancing a by d then updates
        // each residue with one addition instead of a big division.
        residue[i] = static_cast<std::uint16_t>(BigNum_ModDigit(a, digits, sp.p[i]));
        step[i] = static_cast<std::uint16_t>(BigNum_ModDigit(d, digits, sp.p[i]));
    }
    unsigned rounds = mr_rounds_for(BigNum_Bits(c, digits));
    std::uint32_t rc = SOFT_OK;
    for (;;) {
        bool candidate = true;
        for (unsigned i = 0; i < sp.count; ++i) {
            // A zero residue means the small prime divides a, unless a is that prime itself.
            if (residue[i] == 0 && !is_single_digit_value(a, digits, sp.p[i])) {
                candidate = false;
                break;
            }
        }
        if (candidate && (a[0] & 1) == 0 && !is_single_digit_value(a, digits, 2)) candidate = false;
        if (candidate && RSA_MillerRabin(a, digits, rounds)) break;
        // Past c - d the next step would leave [b, c], so the search ends with SOFT_ERR_RSA_DATA.
        if (limitNegative || BigNum_Cmp(a, limit, digits) > 0) {
            rc = SOFT_ERR_RSA_DATA;
            break;
        }
        BigNum_Add(a, a, d, digits);
        for (unsigned i = 0; i < sp.count; ++i) {
            // Both terms are below the prime, so their sum is below twice it and one subtraction
            // reduces it: p = 7, residue 5, step 4 gives 9, then 2.
            unsigned r = residue[i] + step[i];
            if (r >= sp.p[i]) r -= sp.p[i];
            residue[i] = static_cast<std::uint16_t>(r);
        }
    }
    soft_wipe(residue, sizeof residue);
    soft_wipe(step, sizeof step);
    soft_wipe(t, sizeof t);
    return rc;
}

namespace {

// Inverse of x modulo the small number m (gcd 1), by extended Euclid.
BnDigit small_inverse(BnDigit x, BnDigit m) {
    __int128 t0 = 0, t1 = 1;
    __int128 r0 = m, r1 = x % m;
    while (r1 != 0) {
        __int128 q = r0 / r1;
        __int128 tmp = r0 - q * r1;
        r0 = r1;
        r1 = tmp;
        tmp = t0 - q * t1;
        t0 = t1;
        t1 = tmp;
    }
    if (t0 < 0) t0 += m;
    return static_cast<BnDigit>(t0);
}

std::uint32_t search_prime(BnDigit* p, unsigned primeBits, BnDigit e, unsigned randBytes,
                           RandPool* pool) {
    // One digit above a prime-sized number, leaving room for candidate plus step.
    constexpr unsigned D = kPDigits + 1;
    BnDigit lo[D] = {}, hi[D] = {}, step[D] = {}, pm1[D];
    // [3 x 2^(bits-2), 2^bits - 1]
    unsigned top = primeBits - 2;
    // lo = 3 * 2^(bits-2): the top two bits are set, so the product of two such primes has exactly
    // pBits + qBits bits, since 1.5 * 1.5 > 2. When 3 is shifted into bit 63 its upper bit spills:
    // for primeBits = 129, lo[1] gets bit 63 and lo[2] = 1.
    lo[top / 64] = static_cast<BnDigit>(3) << (top % 64);
    if (top % 64 == 63) lo[top / 64 + 1] = 1;
    // hi = 2^primeBits - 1.
    for (unsigned i = 0; i < primeBits; ++i) hi[i / 64] |= static_cast<BnDigit>(1) << (i % 64);
    // Step 2 keeps every candidate odd, since RSA_GeneratePrime aligns to 1 modulo the step.
    step[0] = 2;
    BnDigit one[D] = {};
    one[0] = 1;
    for (;;) {
        std::uint32_t rc = RSA_GeneratePrime(p, lo, hi, step, D, randBytes, pool);
        if (rc != SOFT_OK) return rc;
        BigNum_Sub(pm1, p, one, D);
        // e (3 or 65537) is prime, so a nonzero remainder means gcd(p - 1, e) = 1 and e is
        // invertible modulo the totient.
        if (BigNum_ModDigit(pm1, D, e) != 0) break;  // gcd(p - 1, e) = 1 for prime e
    }
    soft_wipe(pm1, sizeof pm1);
    return SOFT_OK;
}

}  // namespace

std::uint32_t RSA_BuildKeyPair(RsaPublicKey* pub, RsaPrivateKey* priv, const RsaKeyParams* params,
                               RandPool* pool) {
    if (!pub || !priv || !params || !pool) return SOFT_ERR_PARAM;
    const unsigned bits = params->bits;
    // Accepts sizes from 16 to RSA_MAX_BITS.
    if (bits > RSA_MAX_BITS || bits < 16) return SOFT_ERR_RSA_MODULUS_LEN;
    const BnDigit e = params->useF4 ? 65537 : 3;
    // Random bytes per prime candidate: half the modulus in 32-bit words.
    const unsigned nWords = (bits + 31) / 32;
    // For 2048 bits, nWords = 64 and randBytes = 128. For 1025 bits, nWords = 33 and randBytes =
    // 17 * 4 = 68, which is within 17 digits * 8 bytes.
    const unsigned randBytes = ((nWords + 1) / 2) * 4;
    // The first prime takes the odd extra bit: 1025 bits split into 513 and 512.
    const unsigned pBits = (bits + 1) / 2;
    const unsigned qBits = bits - pBits;

    constexpr unsigned D = kPDigits + 1;
    BnDigit p[D] = {}, q[D] = {};
    std::uint32_t rc = search_prime(p, pBits, e, randBytes, pool);
    if (rc == SOFT_OK) rc = search_prime(q, qBits, e, randBytes, pool);
    if (rc != SOFT_OK) {
        soft_wipe(p, sizeof p);
        soft_wipe(q, sizeof q);
        return rc;
    }
    // Larger prime first, matching the coefficient computed below as q^-1 mod p.
    larger_first(p, q, D);
    BnDigit n[2 * D], one[D] = {}, pm1[D], qm1[D], phi[2 * D], d[2 * D + 1] = {};
    BnDigit dp[D], dq[D], coef[D] = {}, pm2[D];
    one[0] = 1;
    BigNum_Mul(n, p, q, D);
    BigNum_Sub(pm1, p, one, D);
    BigNum_Sub(qm1, q, one, D);
    BigNum_Mul(phi, pm1, qm1, D);
    // d = e^-1 mod phi = (1 + k phi) / e with k = -phi^-1 mod e.
    BnDigit r = BigNum_ModDigit(phi, 2 * D, e);
    BnDigit k = (e - small_inverse(r, e)) % e;
    // The carry out of the 2D-digit product lands in the extra top digit of d.
    d[2 * D] = BigNum_AddDigitMul(d, d, k, phi, 2 * D);
    BnDigit onew[2 * D + 1] = {};
    onew[0] = 1;
    BigNum_Add(d, d, onew, 2 * D + 1);
    BnDigit ediv[2 * D + 1] = {};
    ediv[0] = e;
    // The divisor is the single digit e.
    BigNum_Div(d, nullptr, d, 2 * D + 1, ediv, 1);
    BigNum_Mod(dp, d, 2 * D, pm1, D);
    BigNum_Mod(dq, d, 2 * D, qm1, D);
    // coefficient = q^(p-2) mod p (p prime)
    MontCtx mp;
    Mont_Init(&mp, p, D);
    BnDigit two[D] = {};
    two[0] = 2;
    BigNum_Sub(pm2, p, two, D);
    BnDigit qr[D] = {};
    BigNum_Mod(qr, q, D, p, D);
    // By Fermat's little theorem, q^(p-2) ≡ q^-1 mod p for prime p. q is reduced modulo p first.
    Mont_ExpConst(&mp, coef, qr, pm2, BigNum_Bits(p, D));

    std::memset(pub, 0, sizeof *pub);
    std::memset(priv, 0, sizeof *priv);
    pub->bits = priv->bits = bits;
    BnDigit ew[1] = {e};
    BigNum_Encode(pub->modulus, RSA_MAX_LEN, n, 2 * D);
    BigNum_Encode(pub->exponent, RSA_MAX_LEN, ew, 1);
    // The private record repeats the modulus and public exponent byte for byte.
    std::memcpy(priv->modulus, pub->modulus, RSA_MAX_LEN);
    std::memcpy(priv->publicExponent, pub->exponent, RSA_MAX_LEN);
    BigNum_Encode(priv->privateExponent, RSA_MAX_LEN, d, 2 * D);
    BigNum_Encode(priv->prime1, RSA_MAX_PRIME_LEN, p, D);
    BigNum_Encode(priv->prime2, RSA_MAX_PRIME_LEN, q, D);
    BigNum_Encode(priv->prime1Exponent, RSA_MAX_PRIME_LEN, dp, D);
    BigNum_Encode(priv->prime2Exponent, RSA_MAX_PRIME_LEN, dq, D);
    BigNum_Encode(priv->coefficient, RSA_MAX_PRIME_LEN, coef, D);

    soft_wipe(p, sizeof p);
    soft_wipe(q, sizeof q);
    soft_wipe(pm1, sizeof pm1);
    soft_wipe(qm1, sizeof qm1);
    soft_wipe(pm2, sizeof pm2);
    soft_wipe(phi, sizeof phi);
    soft_wipe(d, sizeof d);
    soft_wipe(dp, sizeof dp);
    soft_wipe(dq, sizeof dq);
    soft_wipe(coef, sizeof coef);
    soft_wipe(qr, sizeof qr);
    soft_wipe(&mp, sizeof mp);
    return SOFT_OK;
}

std::uint32_t RSA_GenerateKey(std::uint32_t bits, RsaPublicKey* pub, RsaPrivateKey* priv) {
    if (!pub || !priv) return SOFT_ERR_PARAM;
    if (bits < RSA_MIN_BITS) return SOFT_ERR_RSA_MODULUS_LEN;
    if (bits > RSA_MAX_BITS) return SOFT_ERR_RSA_MODULUS_LEN;
    RandPool pool;
    // When seeding fails, the pool is cleared and SOFT_ERR_NO_RANDOM replaces the seeding result.
    RandPool_Init(&pool);
    std::uint32_t rc = RandPool_Seed(&pool);
    if (rc != SOFT_OK) {
        RandPool_Clear(&pool);
        return SOFT_ERR_NO_RANDOM;
    }
    RsaKeyParams params{bits, 1};
    rc = RSA_BuildKeyPair(pub, priv, &params, &pool);
    // Cleared after the build whether it succeeded or failed.
    RandPool_Clear(&pool);
    return rc;
}

namespace {

// Wipes each of the objects (arrays or records) given.
template <class... T>
void wipe_all(T&... objects) {
    (soft_wipe(&objects, sizeof objects), ...);
}

// x = a >> shift over digits (shift below 64 x digits).
void shift_right(BnDigit* x, const BnDigit* a, unsigned digits, unsigned shift) {
    // For shift 70, whole = 1 and part = 6, so x[i] = a[i+1] >> 6 | a[i+2] << 58. Digits shifted
    // in from above the array are zero.
    const unsigned whole = shift / 64, part = shift % 64;
    for (unsigned i = 0; i < digits; ++i) {
        const BnDigit lo = i + whole < digits ? a[i + whole] >> part : 0;
        const BnDigit hi =
            part != 0 && i + whole + 1 < digits ? a[i + whole + 1] << (64 - part) : 0;
        x[i] = lo | hi;
    }
}

// True when the key's CRT operation and its public exponent undo each other
// on a test value: a factor that is not prime, or a private exponent that
// does not belong to the public one, fails here.
bool crt_undoes_public(const RsaPrivateKey& key) {
    const std::uint32_t len = (key.bits + 7) / 8;
    // At least two bytes, so the test value keeps nonzero bytes after its zeroed leading byte.
    if (len < 2 || len > RSA_MAX_LEN) return false;
    std::uint8_t x[RSA_MAX_LEN], y[RSA_MAX_LEN], z[RSA_MAX_LEN];
    // A fixed byte pattern, so the check is repeatable.
    for (std::uint32_t i = 0; i < len; ++i) x[i] = static_cast<std::uint8_t>(i * 0x3B + 0x17);
    x[0] = 0;  // below the modulus
    RsaPublicKey pub{};
    pub.bits = key.bits;
    std::memcpy(pub.modulus, key.modulus, RSA_MAX_LEN);
    std::memcpy(pub.exponent, key.publicExponent, RSA_MAX_LEN);
    std::uint32_t n1 = 0, n2 = 0;
    // Private operation then public: x comes back only when the primes, CRT exponents and
    // coefficient match e. The output must also be exactly len bytes.
    bool ok = soft_RSA_PrivateDecrypt(y, &n1, x, len, &key) == SOFT_OK &&
              soft_RSA_PublicEncrypt(z, &n2, y, n1, &pub) == SOFT_OK && n2 == len &&
              std::memcmp(z, x, len) == 0;
    soft_wipe(y, sizeof y);
    return ok;
}

}  // namespace

std::uint32_t RSA_CompleteCrt(RsaPrivateKey* key) {
    if (!key) return SOFT_ERR_PARAM;
    BnDigit n[kWork], d[kWork], p[kPDigits], q[kPDigits];
    BigNum_Decode(n, kWork, key->modulus, RSA_MAX_LEN);
    BigNum_Decode(d, kWork, key->privateExponent, RSA_MAX_LEN);
    BigNum_Decode(p, kPDigits, key->prime1, RSA_MAX_PRIME_LEN);
    BigNum_Decode(q, kPDigits, key->prime2, RSA_MAX_PRIME_LEN);
    // Reordered so the coefficient below is q^-1 mod p, which is the form soft_RSA_PrivateDecrypt
    // uses.
    larger_first(p, q, kPDigits);
    BnDigit pq[kWork] = {}, w[2 * kPDigits], one[kPDigits] = {}, pm1[kPDigits], qm1[kPDigits];
    BnDigit dp[kPDigits], dq[kPDigits], coef[kPDigits], qr[kPDigits];
    one[0] = 1;
    BigNum_Mul(w, p, q, kPDigits);
    BigNum_Copy(pq, w, 2 * kPDigits);
    std::uint32_t rc = SOFT_ERR_RSA_DATA;
    // Odd primes above 1 whose product is the modulus, q invertible mod p.
    if ((p[0] & 1) && (q[0] & 1) && BigNum_Cmp(pq, n, kWork) == 0 &&
        !is_single_digit_value(q, kPDigits, 1) && !BigNum_IsZero(d, kWork)) {
        BigNum_Sub(pm1, p, one, kPDigits);
        BigNum_Sub(qm1, q, one, kPDigits);
        BigNum_Mod(dp, d, kWork, pm1, kPDigits);
        BigNum_Mod(dq, d, kWork, qm1, kPDigits);
        BigNum_Mod(qr, q, kPDigits, p, kPDigits);
        // Fails when q has no inverse modulo p, for example when p divides q.
        if (BigNum_ModInv(coef, qr, p, kPDigits)) {
            // Changes go into a copy, and *key is replaced only after the round trip succeeds, so
            // on any failure the caller's record is unchanged.
            RsaPrivateKey work = *key;
            BigNum_Encode(work.prime1, RSA_MAX_PRIME_LEN, p, kPDigits);
            BigNum_Encode(work.prime2, RSA_MAX_PRIME_LEN, q, kPDigits);
            BigNum_Encode(work.prime1Exponent, RSA_MAX_PRIME_LEN, dp, kPDigits);
            BigNum_Encode(work.prime2Exponent, RSA_MAX_PRIME_LEN, dq, kPDigits);
            BigNum_Encode(work.coefficient, RSA_MAX_PRIME_LEN, coef, kPDigits);
            if (crt_undoes_public(work)) {
                *key = work;
                rc = SOFT_OK;
            }
            soft_wipe(&work, sizeof work);
        }
    }
    wipe_all(d, p, q, w, pq, pm1, qm1, dp, dq, coef, qr);
    return rc;
}

std::uint32_t RSA_RecoverPrimes(RsaPrivateKey* key) {
    if (!key) return SOFT_ERR_PARAM;
    BnDigit n[kWork], e[kWork], d[kWork];
    BigNum_Decode(n, kWork, key->modulus, RSA_MAX_LEN);
    BigNum_Decode(e, kWork, key->publicExponent, RSA_MAX_LEN);
    BigNum_Decode(d, kWork, key->privateExponent, RSA_MAX_LEN);
    const unsigned nd = BigNum_Digits(n, kWork);
    MontCtx ctx;
    // Requires a one-digit e of at least 3, a nonzero d, and a modulus of at least two digits that
    // Mont_Init accepts.
    if (BigNum_Digits(e, kWork) != 1 || e[0] < 3 || BigNum_IsZero(d, kWork) || nd < 2 ||
        !Mont_Init(&ctx, n, nd)) {
        soft_wipe(d, sizeof d);
        return SOFT_ERR_RSA_DATA;
    }
    // k = e d - 1 = 2^t r with r odd. d fills at most RSA_MAX_LEN bytes, so
    // e d fits one digit more.
    constexpr unsigned kD = RSA_MAX_LEN / 8;
    BnDigit k[kWork] = {}, r[kWork], one[kWork] = {}, nm1[kWork] = {}, y[kWork] = {}, x[kWork];
    BnDigit oneM[kWork], nm1M[kWork], g[kWork] = {};
    one[0] = 1;
    // e times d over the kD digits of d, with the carry stored in k[kD]; k then becomes e * d - 1.
    k[kD] = BigNum_AddDigitMul(k, k, e[0], d, kD);
    BigNum_Sub(k, k, one, kWork);
    BigNum_Sub(nm1, n, one, nd);
    std::uint32_t rc = SOFT_ERR_RSA_DATA;
    bool found = false;
    // e * d - 1 is a multiple of an even group exponent when e and d match, so an odd or zero k
    // cannot lead to factors.
    if (!BigNum_IsZero(k, kWork) && (k[0] & 1) == 0) {
        unsigned t = 0;
        while (((k[t / 64] >> (t % 64)) & 1) == 0) ++t;
        // r = k >> t is odd, and g^k is r raised to the power 2^t by squaring.
        shift_right(r, k, kWork, t);
        const unsigned rBits = BigNum_Bits(r, kWork);
        Mont_To(&ctx, oneM, one);
        Mont_To(&ctx, nm1M, nm1);
        // Small prime bases: each finds the factors with probability at
        // least one half.
        static const BnDigit bases[] = {2,  3,  5,  7,  11, 13,  17,  19,  23,  29,
                                        31, 37, 41, 43, 47, 53,  59,  61,  67,  71,
                                        73, 79, 83, 89, 97, 101, 103, 107, 109, 113};
        for (BnDigit base : bases) {
            if (found) break;
            g[0] = base;
            Mont_ExpConst(&ctx, y, g, r, rBits);
            // The result is moved into Montgomery form so it can be compared with oneM and nm1M
            // and squared with Mont_Sqr.
            Mont_To(&ctx, y, y);
            // y equal to 1 or n - 1 gives no factor, so the next base is tried.
            if (BigNum_Cmp(y, oneM, nd) == 0 || BigNum_Cmp(y, nm1M, nd) == 0) continue;
            for (unsigned i = 0; i < t; ++i) {
                // After t squarings from g^r, x = g^k. Reaching 1 from a y other than plus or
                // minus 1 makes y a nontrivial square root of 1.
                Mont_Sqr(&ctx, x, y);
                if (BigNum_Cmp(x, oneM, nd) == 0) {
                    found = true;  // y: a square root of 1 other than 1 and n - 1
                    break;
                }
                if (BigNum_Cmp(x, nm1M, nd) == 0) break;
                BigNum_Copy(y, x, nd);
            }
            // After all t squarings x = g^k; if that is not 1, e * d - 1 is not a multiple of the
            // group exponent and no base can succeed.
            if (!found && BigNum_Cmp(x, oneM, nd) != 0 && BigNum_Cmp(x, nm1M, nd) != 0)
                break;  // e d != 1
        }
    }
    if (found) {
        // p = gcd(y - 1, n), q = n / p.
        BnDigit p[kWork] = {}, q[kWork] = {}, rem[kWork] = {};
        // y leaves Montgomery form before y - 1 is taken.
        Mont_From(&ctx, y, y);
        BigNum_Sub(y, y, one, kWork);
        // y^2 ≡ 1 with y neither 1 nor n - 1 means n divides (y - 1)(y + 1) but neither factor, so
        // the gcd is a proper factor of n.
        BigNum_Gcd(p, y, n, kWork);
        // q must divide exactly, and both factors must fit prime-sized fields.
        if (BigNum_Div(q, rem, n, kWork, p, kWork) && BigNum_IsZero(rem, kWork) &&
            BigNum_Digits(p, kWork) <= kPDigits && BigNum_Digits(q, kWork) <= kPDigits) {
            RsaPrivateKey work = *key;
            BigNum_Encode(work.prime1, RSA_MAX_PRIME_LEN, p, kPDigits);
            BigNum_Encode(work.prime2, RSA_MAX_PRIME_LEN, q, kPDigits);
            // RSA_CompleteCrt orders the primes, fills the CRT values and checks them; the key
            // takes the result only on success.
            rc = RSA_CompleteCrt(&work);
            if (rc == SOFT_OK) *key = work;
            soft_wipe(&work, sizeof work);
        }
        wipe_all(p, q, rem);
    }
    wipe_all(d, k, r, y, x, ctx);
    return rc;
}
