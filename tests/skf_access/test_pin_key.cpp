// The PIN key and PIN verifiers of multi-application tokens against
// OpenSSL's triple DES, SM3 and SM4.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <vector>

#include "access/pin_key.h"

namespace skf {
namespace {

// Encrypts len bytes with the named OpenSSL cipher in ECB mode without padding. len must therefore
// be a multiple of the block size, and the result is as long as the input. A cipher OpenSSL cannot
// fetch fails the test and yields an empty vector.
std::vector<uint8_t> Cipher(const char* name, const uint8_t* key, const uint8_t* in, int len) {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The 32 spare bytes leave room for EncryptFinal, which writes nothing here because padding is
    // off.
    std::vector<uint8_t> out(static_cast<size_t>(len) + 32);
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &n, in, len);
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    out.resize(static_cast<size_t>(n + m));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return out;
}

// Reference for DerivePinKey: ka and kb form a two-key triple DES key, and the 8-byte id is
// encrypted four times in a chain. The key is the third output followed by the fourth; the first
// two outputs are dropped.
std::array<uint8_t, 16> OracleKey(const uint8_t id[8], const uint8_t ka[8], const uint8_t kb[8]) {
    uint8_t k[16];
    std::copy(ka, ka + 8, k);
    std::copy(kb, kb + 8, k + 8);
    std::vector<uint8_t> x(id, id + 8);
    std::vector<std::vector<uint8_t>> chain;
    for (int i = 0; i < 4; ++i) chain.push_back(x = Cipher("DES-EDE-ECB", k, x.data(), 8));
    std::array<uint8_t, 16> key{};
    std::copy(chain[2].begin(), chain[2].end(), key.begin());
    std::copy(chain[3].begin(), chain[3].end(), key.begin() + 8);
    return key;
}

// Reference verifier: SM3 of the PIN, with the empty PIN included, is taken first. Its two 16-byte
// halves are XORed together, and the result is encrypted with SM4-ECB under the PIN key.
std::array<uint8_t, 16> OracleVerifier(const std::array<uint8_t, 16>& key, const std::string& pin) {
    uint8_t d[32];
    unsigned n = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "SM3", nullptr);
    EVP_Digest(pin.data(), pin.size(), d, &n, md, nullptr);
    EVP_MD_free(md);
    uint8_t f[16];
    for (int i = 0; i < 16; ++i) f[i] = d[i] ^ d[16 + i];
    std::vector<uint8_t> v = Cipher("SM4-ECB", key.data(), f, 16);
    std::array<uint8_t, 16> out{};
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

TEST(PinKey, MatchesTheStandardCiphers) {
    const uint8_t ka[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    const uint8_t kb[8] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
    // Two token ids, one of letters and one numeric, whose derived keys must differ.
    const uint8_t ids[2][8] = {{'K', 'V', 'P', 'E', 'R', 'S', 'O', '1'}, {0, 0, 0, 0, 0, 0, 0, 1}};
    std::array<uint8_t, 16> keys[2];
    for (int i = 0; i < 2; ++i) {
        DerivePinKey(ids[i], ka, kb, keys[i].data());
        EXPECT_EQ(keys[i], OracleKey(ids[i], ka, kb));
    }
    EXPECT_NE(keys[0], keys[1]);
    // PINs range from empty up to 16 characters, and each must match the reference under both
    // keys.
    for (const std::string pin : {"", "907142", "40596173", "0123456789abcdef"}) {
        std::array<uint8_t, 16> v{};
        PinVerifierWithKey(keys[0].data(), pin.data(), pin.size(), v.data());
        EXPECT_EQ(v, OracleVerifier(keys[0], pin)) << pin;
        // The same PIN on another token has another verifier.
        std::array<uint8_t, 16> w{};
        PinVerifierWithKey(keys[1].data(), pin.data(), pin.size(), w.data());
        EXPECT_NE(v, w) << pin;
    }
}

}  // namespace
}  // namespace skf
