// Public-key operations beside OpenSSL 3 on the same machine: RSA-2048
// private (CRT) and public operations, RSA-2048 key generation, SM2
// signature and verification of a 32-byte digest.
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "common/pk/rsa.h"
#include "common/pk/sm2.h"

namespace {

// ---- RSA keys shared by both sides ----

void PutBn(const EVP_PKEY* pkey, const char* name, std::uint8_t* field, int len) {
    // Reads a named parameter of the OpenSSL key and writes it big-endian into `field`,
    // left-padded with zeros to exactly `len` bytes. Return values are not checked.
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(pkey, name, &bn);
    BN_bn2binpad(bn, field, len);
    BN_free(bn);
}

// Generates one 2048-bit key with OpenSSL and copies its numbers into our key structs, so both
// sides work on the same key.
struct RsaFixture {
    EVP_PKEY* pkey = nullptr;
    RsaPrivateKey priv{};
    RsaPublicKey pub{};
    std::vector<std::uint8_t> input;
    RsaFixture() {
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        priv.bits = pub.bits = 2048;
        // The modulus and both exponents fill 256 bytes (2048 bits). The primes, the CRT exponents
        // and the coefficient are half that size, 128 bytes.
        PutBn(pkey, OSSL_PKEY_PARAM_RSA_N, priv.modulus, 256);
        PutBn(pkey, OSSL_PKEY_PARAM_RSA_E, priv.publicExponent, 256);
        PutBn(pkey, OSSL_PKEY_PARAM_RSA_D, priv.privateExponent, 256);
        PutBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, priv.prime1, 128);
        PutBn(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, priv.prime2, 128);
        PutBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, priv.prime1Exponent, 128);
        PutBn(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, priv.prime2Exponent, 128);
        PutBn(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, priv.coefficient, 128);
        std::memcpy(pub.modulus, priv.modulus, 256);
        std::memcpy(pub.exponent, priv.publicExponent, 256);
        // The leading byte 0x01 keeps the input below the modulus: a 2048-bit modulus has its top
        // bit set, so its first byte is at least 0x80. This lets raw RSA accept the input.
        input.assign(256, 0x5A);
        input[0] = 0x01;  // below the modulus
    }
};

// The function-local static builds the key once, on first use, outside any timed loop. All four
// RSA operation benchmarks then share it.
RsaFixture& Rsa() {
    static RsaFixture f;
    return f;
}

// Our operation, over and over.
template <class Op>
void RunOurs(benchmark::State& st, Op op) {
    // The return code goes to DoNotOptimize so the call cannot be dropped; it is not checked.
    // Items equal iterations, so the table shows op/s.
    for (auto _ : st) {
        std::uint32_t rc = op();
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations());
}

// An OpenSSL operation of the EVP_PKEY_encrypt/decrypt/sign shape, over and
// over in one context (raw RSA: no padding).
using EvpInit = int (*)(EVP_PKEY_CTX*);
using EvpOp = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
void RunOpenSsl(benchmark::State& st, EVP_PKEY* pkey, EvpInit init, EvpOp op,
                const std::uint8_t* in, size_t inLen, bool rawRsa) {
    // The context is created and initialised once, before the timed loop, so only the operation
    // itself is timed.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
    init(ctx);
    // With padding off, the 256-byte input is processed as it stands, matching our raw functions.
    // SM2 passes false.
    if (rawRsa) EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
    std::uint8_t out[256];
    for (auto _ : st) {
        // Reset on every pass because the operation overwrites `len` with the output length.
        size_t len = sizeof out;
        int rc = op(ctx, out, &len, in, inLen);
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations());
    EVP_PKEY_CTX_free(ctx);
}

void BM_RSA2048_Private_Ours(benchmark::State& st) {
    auto& f = Rsa();
    std::uint8_t out[256];
    std::uint32_t len;
    RunOurs(st, [&] { return soft_RSA_PrivateDecrypt(out, &len, f.input.data(), 256, &f.priv); });
}

void BM_RSA2048_Private_OpenSSL(benchmark::State& st) {
    auto& f = Rsa();
    RunOpenSsl(st, f.pkey, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, f.input.data(), 256, true);
}

void BM_RSA2048_Public_Ours(benchmark::State& st) {
    auto& f = Rsa();
    std::uint8_t out[256];
    std::uint32_t len;
    RunOurs(st, [&] { return soft_RSA_PublicEncrypt(out, &len, f.input.data(), 256, &f.pub); });
}

void BM_RSA2048_Public_OpenSSL(benchmark::State& st) {
    auto& f = Rsa();
    RunOpenSsl(st, f.pkey, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, f.input.data(), 256, true);
}

// The same key structs are overwritten on every iteration.
void BM_RSA2048_KeyGen_Ours(benchmark::State& st) {
    RsaPublicKey pub;
    RsaPrivateKey priv;
    for (auto _ : st) {
        std::uint32_t rc = RSA_GenerateKey(2048, &pub, &priv);
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations());
}

// The key is freed inside the loop, so the freeing is timed as well.
void BM_RSA2048_KeyGen_OpenSSL(benchmark::State& st) {
    for (auto _ : st) {
        EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        benchmark::DoNotOptimize(k);
        EVP_PKEY_free(k);
    }
    st.SetItemsProcessed(st.iterations());
}

// ---- SM2 ----

struct Sm2Fixture {
    Sm2PrivateKey priv{};
    Sm2PublicKey pub{};
    EVP_PKEY* pkey = nullptr;
    std::uint8_t e[32];
    std::uint8_t sig[64];
    std::vector<std::uint8_t> derSig;
    // Each side uses its own SM2 key, but both sign and verify the same 32-byte e.
    Sm2Fixture() {
        SM2_GenKey(&priv, &pub);
        pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        // A fixed digest: e[0]=1, e[1]=14, e[2]=27 and so on, in steps of 13 that wrap at 256.
        for (int i = 0; i < 32; ++i) e[i] = static_cast<std::uint8_t>(i * 13 + 1);
        std::uint32_t len;
        SM2_Sign(&priv, e, sig, &len);
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
        EVP_PKEY_sign_init(ctx);
        size_t dlen = 0;
        // The first call, with a null buffer, returns the maximum size. The second call writes the
        // signature, and the resize that follows trims it to its actual length.
        EVP_PKEY_sign(ctx, nullptr, &dlen, e, 32);
        derSig.resize(dlen);
        EVP_PKEY_sign(ctx, derSig.data(), &dlen, e, 32);
        derSig.resize(dlen);
        EVP_PKEY_CTX_free(ctx);
    }
};

Sm2Fixture& Sm2() {
    static Sm2Fixture f;
    return f;
}

void BM_SM2_Sign_Ours(benchmark::State& st) {
    auto& f = Sm2();
    std::uint8_t sig[64];
    std::uint32_t len;
    RunOurs(st, [&] { return SM2_Sign(&f.priv, f.e, sig, &len); });
}

void BM_SM2_Sign_OpenSSL(benchmark::State& st) {
    auto& f = Sm2();
    // false: no RSA padding call for an SM2 context.
    RunOpenSsl(st, f.pkey, EVP_PKEY_sign_init, EVP_PKEY_sign, f.e, 32, false);
}

void BM_SM2_Verify_Ours(benchmark::State& st) {
    auto& f = Sm2();
    RunOurs(st, [&] { return SM2_Verify(&f.pub, f.e, f.sig); });
}

// Verification does not fit RunOpenSsl's operation type, which writes an output with a length, so
// it has its own loop around OpenSSL's signature made in the fixture.
void BM_SM2_Verify_OpenSSL(benchmark::State& st) {
    auto& f = Sm2();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(f.pkey, nullptr);
    EVP_PKEY_verify_init(ctx);
    for (auto _ : st) {
        int rc = EVP_PKEY_verify(ctx, f.derSig.data(), f.derSig.size(), f.e, 32);
        benchmark::DoNotOptimize(rc);
    }
    st.SetItemsProcessed(st.iterations());
    EVP_PKEY_CTX_free(ctx);
}

}  // namespace

// Reported in microseconds; the table recomputes the rate itself from the time or the items.
BENCHMARK(BM_RSA2048_Private_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSA2048_Private_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSA2048_Public_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RSA2048_Public_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SM2_Sign_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SM2_Sign_OpenSSL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SM2_Verify_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SM2_Verify_OpenSSL)->Unit(benchmark::kMicrosecond);
// Key generation times vary widely: the median of many single runs counts.
BENCHMARK(BM_RSA2048_KeyGen_Ours)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);
// Same settings as ours: 21 repetitions of one key generation each, with only the aggregates
// reported, of which the table keeps the median.
BENCHMARK(BM_RSA2048_KeyGen_OpenSSL)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true);
