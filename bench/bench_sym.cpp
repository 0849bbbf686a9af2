// Throughput of the digests and block ciphers against OpenSSL 3, on 16 KiB
// messages, single thread.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>

#include "bench_report.h"
#include "common/crypto/aes.h"
#include "common/crypto/des.h"
#include "common/crypto/md5.h"
#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sha512.h"
#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"

namespace {

// 16384 bytes per operation: a whole number of blocks, 1024 for AES and SM4 and 2048 for DES, so
// the unpadded ciphers never hold back a partial block.
constexpr std::size_t kLen = 16 * 1024;

// ---- digests ----------------------------------------------------------------

template <typename Ctx, typename Init, typename Update, typename Final>
void ours_digest(benchmark::State& st, Init init, Update update, Final fin) {
    // The message is built once, outside the timed loop. Each iteration runs a fresh init, update
    // and final, so setup and finalisation are counted per message. `out` has room for the longest
    // digest here, SHA-512's 64 bytes.
    auto msg = kvbench::filled(kLen);
    std::uint8_t out[64];
    for (auto _ : st) {
        Ctx c;
        init(&c);
        update(&c, msg.data(), msg.size());
        fin(&c, out);
        benchmark::DoNotOptimize(out);
    }
    // Setting bytes processed makes TableReporter show this row in MB/s.
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kLen));
}

// EVP_MD_fetch returns null when no loaded provider offers the algorithm. The run then ends with
// an error, and the table shows dashes for OpenSSL.
void ossl_digest(benchmark::State& st, const char* name) {
    auto msg = kvbench::filled(kLen);
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) {
        st.SkipWithError("digest not offered by OpenSSL");
        return;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    for (auto _ : st) {
        // Re-initialised on every pass, matching the fresh context of ours_digest.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, msg.data(), msg.size());
        EVP_DigestFinal_ex(ctx, out, &len);
        benchmark::DoNotOptimize(out);
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kLen));
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
}

// ---- ciphers ----------------------------------------------------------------

// Runs f over the message in every iteration (the context keeps its chain).
void cipher_loop(benchmark::State& st,
                 const std::function<void(const std::uint8_t*, std::uint8_t*, std::size_t)>& f) {
    // Input and output are filled with different seeds. Each iteration encrypts or decrypts the
    // same input, and in CBC it continues from the chaining state the context kept from the
    // previous call.
    auto in = kvbench::filled(kLen), out = kvbench::filled(kLen, 2);
    for (auto _ : st) {
        f(in.data(), out.data(), kLen);
        // DoNotOptimize together with ClobberMemory keeps the writes to `out` from being optimised
        // away.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(kLen));
}

// The key is filled with seed 7 and the IV with seed 8, as ours_sm4, ours_aes and ours_des3 do, so
// both sides use the same key and IV bytes. `key_len` must match the named cipher.
void ossl_cipher(benchmark::State& st, const char* name, std::size_t key_len, bool decrypt) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!c) {
        st.SkipWithError("cipher not offered by OpenSSL");
        return;
    }
    auto key = kvbench::filled(key_len, 7), iv = kvbench::filled(16, 8);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The last argument (1 or 0) selects encryption or decryption; no extra parameters are passed.
    EVP_CipherInit_ex2(ctx, c, key.data(), iv.data(), decrypt ? 0 : 1, nullptr);
    // With padding off, each 16384-byte update returns all its bytes. When decrypting with padding
    // on, OpenSSL would hold back the last block until the final call.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The context pointer is reused across iterations. The update's return value and output length
    // are ignored.
    cipher_loop(st, [ctx](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
        int len = 0;
        EVP_CipherUpdate(ctx, out, &len, in, int(n));
    });
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
}

void ours_sm4(benchmark::State& st, std::int32_t mode, bool decrypt) {
    auto key = kvbench::filled(16, 7), iv = kvbench::filled(16, 8);
    Sm4Ctx c{};
    // The key schedule is built for the chosen direction, and the context then gets mode,
    // direction and IV before the loop captures it by reference.
    sm4_key_schedule(c.rk, key.data(), decrypt);
    c.mode = mode;
    c.direction = decrypt ? CIPHER_DECRYPT : CIPHER_ENCRYPT;
    std::memcpy(c.iv, iv.data(), 16);
    cipher_loop(st, [&c, decrypt](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
        // The return value only feeds DoNotOptimize; it is not checked.
        std::uint32_t rv = decrypt ? sm4_dec(&c, in, n, out) : sm4_enc(&c, in, n, out);
        benchmark::DoNotOptimize(rv);
    });
}

void ours_aes(benchmark::State& st, std::uint32_t bits, std::int32_t mode, bool decrypt) {
    // Key length in bytes is bits/8: 16 for AES-128 and 32 for AES-256. A non-zero return from key
    // set-up skips the run.
    auto key = kvbench::filled(bits / 8, 7), iv = kvbench::filled(16, 8);
    AesCtx c{};
    if ((decrypt ? aeskey_dec(key.data(), bits, &c) : aeskey(key.data(), bits, &c)) != 0) {
        st.SkipWithError("key set-up failed");
        return;
    }
    c.mode = mode;
    c.direction = decrypt ? CIPHER_DECRYPT : CIPHER_ENCRYPT;
    std::memcpy(c.iv, iv.data(), 16);
    cipher_loop(st, [&c, decrypt](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
        std::uint32_t rv = decrypt ? aes_dec(&c, in, n, out) : aes_enc(&c, in, n, out);
        benchmark::DoNotOptimize(rv);
    });
}

void ours_des3(benchmark::State& st, std::int32_t mode, bool decrypt) {
    auto key = kvbench::filled(24, 7), iv = kvbench::filled(16, 8);
    Des3Ctx c{};
    // A 24-byte key; mode and IV go in with the key set-up. A non-zero return skips the run.
    if (des3key3(&c, decrypt, key.data(), mode, iv.data()) != 0) {
        st.SkipWithError("key set-up failed");
        return;
    }
    cipher_loop(st, [&c, decrypt](const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
        std::uint32_t rv = decrypt ? des3_dec(&c, in, n, out) : des3_enc(&c, in, n, out);
        benchmark::DoNotOptimize(rv);
    });
}

// Registers two benchmarks whose "/ours" and "/openssl" suffixes split_name pairs into one row.
// Each lambda captures nothing, so the calls may use only `st` and names visible at namespace
// scope.
#define PAIR(op, ours_call, ossl_call)                                                 \
    benchmark::RegisterBenchmark(op "/ours", [](benchmark::State& st) { ours_call; }); \
    benchmark::RegisterBenchmark(op "/openssl", [](benchmark::State& st) { ossl_call; })

// Runs during static initialisation, before main calls Initialize. The registration order here
// becomes the row order of the table.
int register_all() {
    PAIR("SM3 16KiB",
         (ours_digest<Sm3Ctx>(st, sm3_init, sm3_update,
                              [](Sm3Ctx* c, std::uint8_t* o) { sm3_final(c, o); })),
         ossl_digest(st, "SM3"));
    // md5_final, like sha1_final and sha256_final, takes the output first. The lambdas adapt every
    // final to the (context, output) order that ours_digest calls.
    PAIR("MD5 16KiB",
         (ours_digest<Md5Ctx>(st, md5_init, md5_update,
                              [](Md5Ctx* c, std::uint8_t* o) { md5_final(o, c); })),
         ossl_digest(st, "MD5"));
    PAIR("SHA-1 16KiB",
         (ours_digest<Sha1Ctx>(st, sha1_init, sha1_update,
                               [](Sha1Ctx* c, std::uint8_t* o) { sha1_final(o, c); })),
         ossl_digest(st, "SHA1"));
    PAIR("SHA-256 16KiB",
         (ours_digest<Sha256Ctx>(st, sha256_init, sha256_update,
                                 [](Sha256Ctx* c, std::uint8_t* o) { sha256_final(o, c); })),
         ossl_digest(st, "SHA256"));
    PAIR("SHA-512 16KiB",
         (ours_digest<Sha512Ctx>(st, sha512_init, sha512_update,
                                 [](Sha512Ctx* c, std::uint8_t* o) { sha512_final(c, o); })),
         ossl_digest(st, "SHA512"));

    // ECB is measured for encryption only; CBC is measured in both directions.
    PAIR("SM4-ECB enc 16KiB", ours_sm4(st, CIPHER_MODE_ECB, false),
         ossl_cipher(st, "SM4-ECB", 16, false));
    PAIR("SM4-CBC enc 16KiB", ours_sm4(st, CIPHER_MODE_CBC, false),
         ossl_cipher(st, "SM4-CBC", 16, false));
    PAIR("SM4-CBC dec 16KiB", ours_sm4(st, CIPHER_MODE_CBC, true),
         ossl_cipher(st, "SM4-CBC", 16, true));

    // OpenSSL's key length (16 or 32) equals bits/8 on our side, so both get the same key bytes.
    PAIR("AES-128-ECB enc 16KiB", ours_aes(st, 128, CIPHER_MODE_ECB, false),
         ossl_cipher(st, "AES-128-ECB", 16, false));
    PAIR("AES-128-CBC enc 16KiB", ours_aes(st, 128, CIPHER_MODE_CBC, false),
         ossl_cipher(st, "AES-128-CBC", 16, false));
    PAIR("AES-128-CBC dec 16KiB", ours_aes(st, 128, CIPHER_MODE_CBC, true),
         ossl_cipher(st, "AES-128-CBC", 16, true));
    PAIR("AES-256-ECB enc 16KiB", ours_aes(st, 256, CIPHER_MODE_ECB, false),
         ossl_cipher(st, "AES-256-ECB", 32, false));
    PAIR("AES-256-CBC enc 16KiB", ours_aes(st, 256, CIPHER_MODE_CBC, false),
         ossl_cipher(st, "AES-256-CBC", 32, false));
    PAIR("AES-256-CBC dec 16KiB", ours_aes(st, 256, CIPHER_MODE_CBC, true),
         ossl_cipher(st, "AES-256-CBC", 32, true));

    // OpenSSL names three-key 3DES "DES-EDE3", with the same 24-byte key as des3key3.
    PAIR("3DES-ECB enc 16KiB", ours_des3(st, CIPHER_MODE_ECB, false),
         ossl_cipher(st, "DES-EDE3-ECB", 24, false));
    PAIR("3DES-CBC enc 16KiB", ours_des3(st, CIPHER_MODE_CBC, false),
         ossl_cipher(st, "DES-EDE3-CBC", 24, false));
    PAIR("3DES-CBC dec 16KiB", ours_des3(st, CIPHER_MODE_CBC, true),
         ossl_cipher(st, "DES-EDE3-CBC", 24, true));
    return 0;
}
#undef PAIR

// A namespace-scope constant with a dynamic initialiser, which forces register_all to run at
// program start; the value itself is never used.
const int registered = register_all();

}  // namespace
