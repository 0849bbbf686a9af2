// Differential tests against OpenSSL 3 on random inputs: every digest,
// every cipher and mode, on both code paths.
#include "cipher_table.h"
#include "common/crypto/md5.h"
#include "common/crypto/sha1.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sha512.h"
#include "common/crypto/sm3.h"

#include <random>

#if defined(KV_HAVE_OPENSSL)
#include <openssl/evp.h>
#endif

namespace {

#if defined(KV_HAVE_OPENSSL)

// Fetches the digest by name from the default library context and hashes msg in one call. An empty
// result means OpenSSL lacks the algorithm, and the caller treats that as a skip.
Bytes ossl_digest(const char* name, const Bytes& msg) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) return {};
    Bytes out(EVP_MD_get_size(md));
    unsigned len = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &len, md, nullptr), 1);
    EVP_MD_free(md);
    return out;
}

// Runs one cipher over in with padding off, so in must be whole blocks and out ends at the same
// length. out has 32 spare bytes while OpenSSL writes, then is cut to the count it reported. An
// empty iv passes null, as ECB needs. Returns false if the fetch or any step fails.
bool ossl_cipher(const char* name, const Bytes& key, const Bytes& iv, bool dec, const Bytes& in,
                 Bytes& out) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!c) return false;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    bool ok = EVP_CipherInit_ex2(ctx, c, key.data(), iv.empty() ? nullptr : iv.data(), dec ? 0 : 1,
                                 nullptr) == 1;
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    out.assign(in.size() + 32, 0);
    int n1 = 0, n2 = 0;
    ok = ok && EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), int(in.size())) == 1;
    ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    out.resize(std::size_t(n1 + n2));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return ok;
}

struct Ours {
    const char* ossl;
    std::function<Bytes(const std::vector<Bytes>&)> run;
};

// Same wrapping as in the hash tests: a fresh context per run, the pieces fed in order, then len
// digest bytes.
template <typename Ctx, typename I, typename U, typename F>
Ours ours(const char* n, std::size_t len, I init, U upd, F fin) {
    return {n, [=](const std::vector<Bytes>& parts) {
                Ctx c;
                init(&c);
                for (const Bytes& p : parts) upd(&c, p.data(), p.size());
                Bytes out(len);
                fin(&c, out.data());
                return out;
            }};
}

class OpenSsl : public AllPaths {};

TEST_P(OpenSsl, DigestsOfRandomMessages) {
    const std::vector<Ours> hs = {
        ours<Sm3Ctx>("SM3", 32, sm3_init, sm3_update,
                     [](Sm3Ctx* c, std::uint8_t* o) { sm3_final(c, o); }),
        ours<Md5Ctx>("MD5", 16, md5_init, md5_update,
                     [](Md5Ctx* c, std::uint8_t* o) { md5_final(o, c); }),
        ours<Sha1Ctx>("SHA1", 20, sha1_init, sha1_update,
                      [](Sha1Ctx* c, std::uint8_t* o) { sha1_final(o, c); }),
        ours<Sha256Ctx>("SHA256", 32, sha256_init, sha256_update,
                        [](Sha256Ctx* c, std::uint8_t* o) { sha256_final(o, c); }),
        ours<Sha512Ctx>("SHA384", 48, sha384_init, sha384_update,
                        [](Sha512Ctx* c, std::uint8_t* o) { sha384_final(c, o); }),
        ours<Sha512Ctx>("SHA512", 64, sha512_init, sha512_update,
                        [](Sha512Ctx* c, std::uint8_t* o) { sha512_final(c, o); }),
    };
    // Fixed seed, so a failing length and split can be reproduced.
    std::mt19937 rng(20261214);
    for (const Ours& h : hs) {
        for (int iter = 0; iter < 60; ++iter) {
            // The first 40 messages are under 300 bytes and the last 20 under 5000.
            std::size_t len = iter < 40 ? rng() % 300 : rng() % 5000;
            Bytes msg(len);
            for (auto& b : msg) b = std::uint8_t(rng());
            // Random split into pieces.
            std::vector<Bytes> parts;
            for (std::size_t pos = 0; pos < len;) {
                // A step of 0 adds an empty piece, which must change nothing.
                std::size_t step = std::min<std::size_t>(len - pos, rng() % 200);
                parts.emplace_back(msg.begin() + pos, msg.begin() + pos + step);
                pos += step;
            }
            Bytes want = ossl_digest(h.ossl, msg);
            // GTEST_SKIP leaves the whole test, so in that run the digests after a missing one are
            // not checked.
            if (want.empty()) GTEST_SKIP() << "OpenSSL offers no " << h.ossl;
            ASSERT_EQ(tohex(h.run(parts)), tohex(want)) << h.ossl << " len " << len;
        }
    }
}

TEST_P(OpenSsl, CiphersOnRandomInputs) {
    std::mt19937 rng(7);
    for (const CipherCase& c : cipher_cases()) {
        // Single DES is reached through triple DES with three equal keys,
        // which OpenSSL's default provider offers.
        std::string name = c.name;
        // "des-ecb" and "des-cbc" count as single DES, but "des-ede3-ecb" does not.
        bool single = name.rfind("des-", 0) == 0 && name.find("ede") == std::string::npos;
        // "des-ecb" becomes "des-ede3-ecb", and the next line turns "aes128-cbc" into
        // "aes-128-cbc"; other names pass unchanged.
        std::string oname = single ? "des-ede3" + name.substr(3) : name;
        if (name.rfind("aes", 0) == 0) oname = "aes-" + name.substr(3);
        for (int iter = 0; iter < 25; ++iter) {
            // Between 0 and 39 whole blocks, so empty input is tried too.
            Bytes key(c.key_len), iv(16), pt((rng() % 40) * c.block);
            for (auto& b : key) b = std::uint8_t(rng());
            for (auto& b : iv) b = std::uint8_t(rng());
            for (auto& b : pt) b = std::uint8_t(rng());
            Bytes okey = key;
            // The key is repeated three times to form OpenSSL's triple DES key, 24 bytes for an
            // 8-byte key.
            if (single)
                okey = Bytes{key.begin(), key.end()},
                okey.insert(okey.end(), key.begin(), key.end()),
                okey.insert(okey.end(), key.begin(), key.end());
            // Only c.block bytes of the 16-byte IV reach OpenSSL, and for ECB no IV is passed.
            Bytes oiv = c.cbc ? Bytes(iv.begin(), iv.begin() + c.block) : Bytes{};
            Bytes want;
            if (!ossl_cipher(oname.c_str(), okey, oiv, false, pt, want)) {
                GTEST_SKIP() << "OpenSSL offers no " << oname;
            }
            Bytes got(pt.size());
            ASSERT_EQ(c.make(key, iv, false)(pt.data(), pt.size(), got.data()), 0u);
            ASSERT_EQ(tohex(got), tohex(want)) << c.name;
            Bytes back(pt.size());
            // Decrypting the ciphertext on a fresh context must give the plaintext back.
            ASSERT_EQ(c.make(key, iv, true)(got.data(), got.size(), back.data()), 0u);
            ASSERT_EQ(back, pt) << c.name;
        }
    }
}

INSTANTIATE_ALL_PATHS(OpenSsl);

#else

// Without OpenSSL the suite reports one skipped test in place of the differential ones.
TEST(OpenSsl, Skipped) {
    GTEST_SKIP() << "OpenSSL development files not found: differential tests skipped";
}

#endif

}  // namespace
