// The tool's cryptography is the common foundation's: the tool's cases run
// here against the routines it calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/crypto/randgen.h"
#include "common/crypto/sha256.h"
#include "common/crypto/sm3.h"
#include "common/crypto/sm4.h"
#include "common/pk/sm2.h"
#include "tool/core/words.h"

using namespace kv::tool;

namespace {

std::vector<uint8_t> Hex(const char* s) {
    std::vector<uint8_t> out;
    for (; s[0] && s[1]; s += 2) {
        while (*s == ' ') ++s;
        out.push_back(static_cast<uint8_t>(std::stoul(std::string(s, 2), nullptr, 16)));
    }
    return out;
}

TEST(ToolCrypto, Sm4DecipherCases) {
    const auto key = Hex("0123456789abcdeffedcba9876543210");
    const auto cipher = Hex("681edf34d206965e86b3e94f536e4246");
    Sm4Ctx ctx{};
    sm4_key_schedule(ctx.rk, key.data(), 1);
    ctx.mode = CIPHER_MODE_ECB;
    ctx.direction = CIPHER_DECRYPT;
    uint8_t out[20];
    ASSERT_EQ(sm4_dec(&ctx, cipher.data(), 16, out), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 16), key);  // the standard's example

    uint8_t in[20] = {};
    EXPECT_EQ(sm4_dec(&ctx, in, 20, out), 1003u);
    std::memset(out, 0x77, sizeof out);
    ctx.direction = CIPHER_ENCRYPT;  // a context not set up for deciphering
    EXPECT_EQ(sm4_dec(&ctx, in, 16, out), 1111u);
    EXPECT_EQ(out[0], 0x77);
    EXPECT_EQ(sm4_dec(nullptr, in, 16, out), 1111u);
    ctx.direction = CIPHER_DECRYPT;
    ctx.mode = 3;
    EXPECT_EQ(sm4_dec(&ctx, in, 16, out), 1004u);
}

TEST(ToolCrypto, HashVectors) {
    uint8_t d[32];
    sm3_digest(reinterpret_cast<const uint8_t*>("abc"), 3, d);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 32),
              Hex("66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"));
    std::string m;
    for (int i = 0; i < 16; ++i) m += "abcd";
    sm3_digest(reinterpret_cast<const uint8_t*>(m.data()), m.size(), d);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 32),
              Hex("debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"));
    Sha256Ctx s;
    sha256_init(&s);
    sha256_update(&s, reinterpret_cast<const uint8_t*>("abc"), 3);
    sha256_final(d, &s);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 32),
              Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(ToolCrypto, GeneratorKeySchedule) {
    RandGen g{};
    RandGen_Reset(&g);
    const uint8_t key[] = {1, 2, 3, 4, 5};
    RandGen_KeySchedule(&g, key, sizeof key);
    // The foundation's pass leaves i and j at the index it started from
    // (the tool's own generator would leave 255): either way j equals i and
    // the output is the RC4 stream of the permutation below.
    EXPECT_EQ(g.j, g.i);
    // The permutation is RC4's key schedule for that key.
    uint8_t S[256];
    for (int k = 0; k < 256; ++k) S[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
        j = static_cast<uint8_t>(j + S[k] + key[k % sizeof key]);
        std::swap(S[k], S[j]);
    }
    EXPECT_EQ(std::memcmp(S, g.S, 256), 0);
    uint8_t buf[16] = {};
    EXPECT_EQ(RandGen_GetBytes(buf, sizeof buf), 0u);
}

TEST(ToolCrypto, WordsToBigEndianBytes) {
    const uint32_t words[] = {0x00000001, 0x00000002};
    uint8_t out[10];
    std::memset(out, 0xEE, sizeof out);
    WordsToBigEndianBytes(out, sizeof out, words, 2);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 10), Hex("00000000000200000001"));
    uint8_t small[6];
    WordsToBigEndianBytes(small, sizeof small, words, 2);  // the top bytes are dropped
    EXPECT_EQ(std::vector<uint8_t>(small, small + 6), Hex("000200000001"));
}

TEST(ToolCrypto, Sm2ZOfTheStandardExample) {
    // GB/T 32918.2 example key with the default signer ID of GM/T 0009.
    Sm2PublicKey pub{};
    pub.bits = 256;
    auto x = Hex("09f9df311e5421a150dd7d161e4bc5c672179fad1833fc076bb08ff356f35020");
    auto y = Hex("ccea490ce26775a52dc6ea718cc1aa600aed05fbf35e084a6632f6072da9ad13");
    std::memcpy(pub.x, x.data(), 32);
    std::memcpy(pub.y, y.data(), 32);
    const char* id = "1234567812345678";
    uint8_t z[32];
    ASSERT_EQ(SM2_GetZ(&pub, reinterpret_cast<const uint8_t*>(id), 16, z), 0u);
    EXPECT_EQ(std::vector<uint8_t>(z, z + 32),
              Hex("b2e14c5c79c6df5b85f4fe7ed8db7a262b9da7e07ccb0ea9f4747b8ccda8a4f3"));
}

}  // namespace
