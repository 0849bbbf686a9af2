// Known answers, result codes and chaining behaviour of the block ciphers.
#include <cstring>
#include <stdexcept>

#include "cipher_table.h"

namespace {

// Runs f over all of in and checks its result code against want, which defaults to 0. The output
// has the input's length and starts as 0xEE in every byte, so a caller can see which bytes a
// refused call left untouched.
Bytes run(const CryptFn& f, const Bytes& in, std::uint32_t want = 0) {
    Bytes out(in.size(), 0xEE);
    EXPECT_EQ(f(in.data(), in.size(), out.data()), want);
    return out;
}

// ---- Known answers --------------------------------------------------------

struct CipherKat {
    // Looked up through find_case; the other fields are hex text grouped by block, and iv is empty
    // for ECB rows.
    const char* cipher;  // name in cipher_cases()
    const char* key;
    const char* iv;
    const char* plain;
    const char* cipher_text;
};

// Each row is checked in both directions, each on a fresh context. A cipher name may appear in
// several rows, as aes128-ecb and des-ecb do, and the multi-block rows check that the mode handles
// the blocks after the first.
const CipherKat kCipherKats[] = {
    // GB/T 32907 example 1
    {"sm4-ecb", "0123456789abcdeffedcba9876543210", "", "0123456789abcdeffedcba9876543210",
     "681edf34d206965e86b3e94f536e4246"},
    // FIPS 197 appendix C
    {"aes128-ecb", "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"aes192-ecb", "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"aes256-ecb", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    // SP 800-38A F.1.1, F.2.1, F.2.5
    {"aes128-ecb", "2b3f4c92420bce57e3989dce43c2c7c5", "",
     "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
     "30c81c46a35ce411e5fbc1191a0a52ef "
     "f69f2445df4f9b17ad2b417be66c3710",
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf "
     "43b1cd7f598ece23881b00e3ed030688 "
     "7b0c785e27e8ad3f8223207104725dd4"},
    {"aes128-cbc", "2b3f4c92420bce57e3989dce43c2c7c5", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
     "30c81c46a35ce411e5fbc1191a0a52ef "
     "f69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2 "
     "73bed6b8e3c1743b7116e69e22229516 "
     "3ff1caa1681fac09120eca307586e1a7"},
    {"aes256-cbc", "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51 "
     "30c81c46a35ce411e5fbc1191a0a52ef "
     "f69f2445df4f9b17ad2b417be66c3710",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d "
     "39f23369a9d9bacfa530e26304231461 "
     "b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // FIPS 81 appendix B ("Now is the time for all ")
    {"des-ecb", "0123456789abcdef", "", "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53"},
    {"des-cbc", "0123456789abcdef", "1234567890abcdef",
     "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
    {"des-ecb", "133457799bbcdff1", "", "0123456789abcdef", "85e813540f0ab405"},
    // SP 800-67 example ("The qufck brown fox jump")
    {"des-ede3-ecb", "0123456789abcdef 23456789abcdef01 456789abcdef0123", "",
     "5468652071756663 6b2062726f776e20 666f78206a756d70",
     "a826fd8ce53b855f cce21c8112256fe6 68d5c05dd9b6b900"},
};

// Linear search that returns a copy of the matching entry. An unknown name throws, so a misspelt
// row fails the test instead of passing unchecked.
CipherCase find_case(const std::string& name) {
    for (CipherCase& c : cipher_cases())
        if (c.name == name) return c;
    throw std::runtime_error("no cipher " + name);
}

// Parameterized by AllPaths, so INSTANTIATE_ALL_PATHS below runs every test of this fixture once
// per code path.
class CipherKatTest : public AllPaths {};

TEST_P(CipherKatTest, StandardVectors) {
    for (const CipherKat& k : kCipherKats) {
        SCOPED_TRACE(std::string(k.cipher) + " key " + k.key);
        CipherCase c = find_case(k.cipher);
        Bytes key = hex(k.key), iv = hex(k.iv), pt = hex(k.plain), ct = hex(k.cipher_text);
        // Zero-extends to 16 bytes, the size every make call receives: ECB rows get an all-zero
        // IV, and an 8-byte DES IV keeps its value in the first 8 bytes.
        iv.resize(16);
        // Each direction gets its own context from make, so a chain left by encryption cannot
        // affect decryption; comparing hex strings puts readable bytes in any failure message.
        EXPECT_EQ(tohex(run(c.make(key, iv, false), pt)), tohex(ct));
        EXPECT_EQ(tohex(run(c.make(key, iv, true), ct)), tohex(pt));
    }
}

TEST_P(CipherKatTest, AesSingleBlockFunctions) {
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    const Bytes pt = hex("00112233445566778899aabbccddeeff");
    AesCtx e, d;
    // Key sizes are given in bits, and both schedules must succeed before the block functions use
    // them.
    ASSERT_EQ(aeskey(key.data(), 256, &e), 0u);
    ASSERT_EQ(aeskey_dec(key.data(), 256, &d), 0u);
    // A 256-bit key gives 14 rounds.
    EXPECT_EQ(e.rounds, 14);
    std::uint8_t out[16], back[16];
    // The single-block functions run directly, with no mode or direction checks; the expected text
    // is that of the 256-bit row of kCipherKats.
    aes_enc_block(pt.data(), out, &e);
    EXPECT_EQ(tohex(out, 16), "8ea2b7ca516745bfeafc49904b496089");
    aes_dec_block(out, back, &d);
    EXPECT_EQ(tohex(back, 16), tohex(pt));
    // FIPS 197 appendix A.1: last word of the 128-bit expansion.
    AesCtx k128;
    ASSERT_EQ(aeskey(hex("2b3f4c92420bce57e3989dce43c2c7c5").data(), 128, &k128), 0u);
    // A 128-bit key expands to 11 round keys of 4 words each, 44 words in all, so index 43 is the
    // last word of the schedule.
    EXPECT_EQ(k128.rk[43], 0xb6630ca6u);
}

INSTANTIATE_ALL_PATHS(CipherKatTest);

TEST(Sm4, MillionEncryptionsOfTheStandardExample) {
    const Bytes key = hex("0123456789abcdeffedcba9876543210");
    std::uint32_t rk[32];
    // The last argument 0 builds the schedule in encryption order; the later call with 1 builds it
    // reversed, which decrypts with the same block function.
    sm4_key_schedule(rk, key.data(), 0);
    std::uint8_t b[16];
    std::memcpy(b, key.data(), 16);
    // Encrypts in place a million times, each output becoming the next input, starting from the
    // key bytes used as plaintext.
    for (int i = 0; i < 1000000; ++i) sm4_crypt_block(b, b, rk);
    EXPECT_EQ(tohex(b, 16), "595298c7c6fd271f0402f804c33d3f66");
    // And back with the reversed schedule.
    sm4_key_schedule(rk, key.data(), 1);
    // The same count with the reversed schedule undoes every step, so the block returns to the
    // starting plaintext.
    for (int i = 0; i < 1000000; ++i) sm4_crypt_block(b, b, rk);
    EXPECT_EQ(tohex(b, 16), tohex(key));
}

TEST(Des, BlockFunctionAndReverseSchedule) {
    std::uint32_t sk[32], dk[32];
    const Bytes key = hex("133457799bbcdff1");
    des_key_schedule(sk, key.data(), CIPHER_ENCRYPT);
    des_key_schedule(dk, key.data(), CIPHER_DECRYPT);
    // The 64-bit block is held as two 32-bit words, high half first: 0x01234567 and 0x89abcdef are
    // the bytes 0123456789abcdef, the plaintext of the matching des-ecb row of kCipherKats.
    std::uint32_t blk[2] = {0x01234567, 0x89abcdef};
    des_crypt_block(blk, sk);
    EXPECT_EQ(blk[0], 0x85e81354u);
    EXPECT_EQ(blk[1], 0x0f0ab405u);
    // The decryption schedule, run through the same block function, restores both words.
    des_crypt_block(blk, dk);
    EXPECT_EQ(blk[0], 0x01234567u);
    EXPECT_EQ(blk[1], 0x89abcdefu);
    // Parity bits do not matter.
    Bytes flipped = key;
    // Flips bit 0 of every key byte, the DES parity bit, so the 32-word schedule must come out
    // identical.
    for (auto& b : flipped) b ^= 1;
    std::uint32_t sk2[32];
    des_key_schedule(sk2, flipped.data(), CIPHER_ENCRYPT);
    EXPECT_EQ(0, std::memcmp(sk, sk2, sizeof sk));
}

TEST(Des, TwoKeyTripleDesWithEqualHalvesIsSingleDes) {
    const Bytes k1 = hex("0123456789abcdef");
    Bytes k11 = k1;
    // k11 is k1 followed by k1, 16 bytes. With both halves equal, encrypt-decrypt-encrypt cancels
    // its middle two steps and leaves one DES encryption.
    k11.insert(k11.end(), k1.begin(), k1.end());
    const Bytes pt = hex("4e6f772069732074 68652074696d6520");
    DesCtx d;
    Des3Ctx t;
    ASSERT_EQ(soft_deskey(&d, CIPHER_ENCRYPT, k1.data(), CIPHER_MODE_ECB, nullptr), 0u);
    ASSERT_EQ(des3key(&t, CIPHER_ENCRYPT, k11.data(), CIPHER_MODE_ECB, nullptr), 0u);
    // 16 bytes are two DES blocks, so both calls run more than one block through ECB.
    Bytes a(16), b(16);
    ASSERT_EQ(soft_des_enc(&d, pt.data(), 16, a.data()), 0u);
    ASSERT_EQ(des3_enc(&t, pt.data(), 16, b.data()), 0u);
    EXPECT_EQ(a, b);
}

// ---- Result codes -----------------------------------------------------------

TEST(CipherErrors, SetUp) {
    // 24 bytes, enough for every key size tried below.
    const Bytes key = hex("0123456789abcdef0123456789abcdef0123456789abcdef");
    const Bytes iv(16, 0);
    DesCtx d;
    Des3Ctx t;
    // CBC without an IV is refused at key setup, both here for encryption and below for
    // decryption.
    EXPECT_EQ(soft_deskey(&d, CIPHER_ENCRYPT, key.data(), CIPHER_MODE_CBC, nullptr),
              SOFT_ERR_NO_IV);
    // Modes 3 and 0 are both refused, while ECB in the check after them accepts a null IV.
    EXPECT_EQ(soft_deskey(&d, CIPHER_ENCRYPT, key.data(), 3, iv.data()), SOFT_ERR_MODE);
    EXPECT_EQ(des3key(&t, CIPHER_DECRYPT, key.data(), CIPHER_MODE_CBC, nullptr), SOFT_ERR_NO_IV);
    EXPECT_EQ(des3key3(&t, CIPHER_DECRYPT, key.data(), 0, nullptr), SOFT_ERR_MODE);
    EXPECT_EQ(soft_deskey(&d, CIPHER_ENCRYPT, key.data(), CIPHER_MODE_ECB, nullptr), 0u);
    AesCtx a;
    // A key size of 100 bits is refused.
    EXPECT_EQ(aeskey(key.data(), 100, &a), SOFT_ERR_KEY_LEN);
    // A context left unusable by a bad key size is refused, not run.
    a.mode = CIPHER_MODE_ECB;
    a.direction = CIPHER_ENCRYPT;
    std::uint8_t blk[16] = {};
    // The context keeps whatever aeskey left after refusing the size, and setting mode and
    // direction by hand does not make it usable.
    EXPECT_EQ(aes_enc(&a, blk, 16, blk), SOFT_ERR_PARAM);
    std::uint8_t one[16];
    std::memset(one, 0x77, 16);
    // The single-block function does no checks, and on this context it overwrites the 0x77 bytes
    // with zeros.
    aes_enc_block(one, one, &a);
    EXPECT_EQ(Bytes(one, one + 16), Bytes(16, 0));
    EXPECT_EQ(aeskey_dec(key.data(), 64, &a), SOFT_ERR_KEY_LEN);
}

TEST(CipherErrors, WrongDirectionNullContextAndUnknownMode) {
    const Bytes key(24, 0x11), iv(16, 0x22);
    std::uint8_t buf[32] = {};
    // Zero-initialized; the schedule is built in reversed order, and the direction below marks the
    // context for decryption.
    Sm4Ctx s{};
    sm4_key_schedule(s.rk, key.data(), 1);
    s.mode = CIPHER_MODE_ECB;
    s.direction = CIPHER_DECRYPT;
    // The encrypt entry refuses a context marked for decryption, and both entries refuse a null
    // context.
    EXPECT_EQ(sm4_enc(&s, buf, 16, buf), SOFT_ERR_PARAM);
    EXPECT_EQ(sm4_enc(nullptr, buf, 16, buf), SOFT_ERR_PARAM);
    EXPECT_EQ(sm4_dec(nullptr, buf, 16, buf), SOFT_ERR_PARAM);
    // With the direction right, an unknown mode gives SOFT_ERR_MODE instead of SOFT_ERR_PARAM.
    s.mode = 7;
    EXPECT_EQ(sm4_dec(&s, buf, 16, buf), SOFT_ERR_MODE);

    AesCtx a{};
    // The 128-bit schedule reads only the first 16 of the 24 key bytes.
    ASSERT_EQ(aeskey(key.data(), 128, &a), 0u);
    a.mode = CIPHER_MODE_CBC;
    a.direction = CIPHER_ENCRYPT;
    EXPECT_EQ(aes_dec(&a, buf, 16, buf), SOFT_ERR_PARAM);
    EXPECT_EQ(aes_enc(nullptr, buf, 16, buf), SOFT_ERR_PARAM);
    a.mode = 0;
    EXPECT_EQ(aes_enc(&a, buf, 16, buf), SOFT_ERR_MODE);

    DesCtx d;
    ASSERT_EQ(soft_deskey(&d, CIPHER_DECRYPT, key.data(), CIPHER_MODE_ECB, nullptr), 0u);
    // For single DES, the wrong-direction call on a decrypt context returns SOFT_ERR_DATA_LEN.
    // Triple DES below returns SOFT_ERR_DES3_DIRECTION, while SM4 and AES above return
    // SOFT_ERR_PARAM.
    EXPECT_EQ(soft_des_enc(&d, buf, 8, buf), SOFT_ERR_DATA_LEN);
    d.mode = 5;
    EXPECT_EQ(soft_des_dec(&d, buf, 8, buf), SOFT_ERR_MODE);

    Des3Ctx t;
    ASSERT_EQ(des3key3(&t, CIPHER_DECRYPT, key.data(), CIPHER_MODE_CBC, iv.data()), 0u);
    EXPECT_EQ(des3_enc(&t, buf, 8, buf), SOFT_ERR_DES3_DIRECTION);
    t.mode = 9;
    EXPECT_EQ(des3_dec(&t, buf, 8, buf), SOFT_ERR_MODE);
}

// ---- Behaviour common to every cipher and mode -----------------------------

class CipherAll : public AllPaths {};

TEST_P(CipherAll, PartialBlocksAndEmptyInput) {
    for (const CipherCase& c : cipher_cases()) {
        SCOPED_TRACE(c.name);
        // Key and IV use fixed fill bytes, and c.key_len sets the key length for each case.
        Bytes key(c.key_len, 0x5a), iv(16, 0xa5);
        for (bool dec : {false, true}) {
            CryptFn f = c.make(key, iv, dec);
            // Input that is not a whole number of blocks is refused and
            // nothing is written (not silently cut short).
            Bytes in(c.block + 4, 0x33), out(c.block + 4, 0xEE);
            // One whole block plus 4 bytes; each case gives its own expected code in partial_err.
            EXPECT_EQ(f(in.data(), in.size(), out.data()), c.partial_err);
            EXPECT_EQ(out, Bytes(c.block + 4, 0xEE));
            // Length 0 succeeds, writes nothing and keeps the chain.
            EXPECT_EQ(f(in.data(), 0, out.data()), 0u);
            EXPECT_EQ(out, Bytes(c.block + 4, 0xEE));
            Bytes blk(c.block, 0x42);
            // A fresh context encrypting one block gives the reference. f must give the same
            // result after its refused call and its empty call, which shows neither call moved its
            // chain.
            Bytes ref = run(c.make(key, iv, dec), blk);
            EXPECT_EQ(run(f, blk), ref);
        }
    }
}

TEST_P(CipherAll, ChunkedCallsInPlaceAndRoundTrip) {
    for (const CipherCase& c : cipher_cases()) {
        SCOPED_TRACE(c.name);
        Bytes key(c.key_len), iv(16);
        // Key bytes run 1, 38, 75, ... and IV bytes 3, 14, 25, ..., wrapping mod 256.
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 37 + 1);
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = std::uint8_t(i * 11 + 3);
        // 21 blocks: exercises the multi-block paths and their tails.
        const std::size_t n = 21 * c.block;
        Bytes pt(n);
        for (std::size_t i = 0; i < n; ++i) pt[i] = std::uint8_t(i * 7 + 5);
        const Bytes ct = run(c.make(key, iv, false), pt);
        // Guards against a mode that copies its input to the output unchanged.
        EXPECT_NE(ct, pt);
        EXPECT_EQ(run(c.make(key, iv, true), ct), pt);

        for (bool dec : {false, true}) {
            SCOPED_TRACE(dec ? "decrypt" : "encrypt");
            const Bytes& in = dec ? ct : pt;
            const Bytes& want = dec ? pt : ct;
            // Several calls on one context continue the chain.
            CryptFn f = c.make(key, iv, dec);
            Bytes out(n);
            std::size_t pos = 0;
            // Chunk sizes 1+3+0+9+2+6 add up to 21 blocks; the zero-length call in the middle must
            // also leave the chain alone.
            for (std::size_t blocks : {1, 3, 0, 9, 2, 6}) {
                std::size_t len = blocks * c.block;
                ASSERT_EQ(f(in.data() + pos, len, out.data() + pos), 0u);
                pos += len;
            }
            ASSERT_EQ(pos, n);
            EXPECT_EQ(out, want);
            // In place gives the same result.
            Bytes buf = in;
            // A fresh context whose input and output are the same buffer.
            ASSERT_EQ(c.make(key, iv, dec)(buf.data(), n, buf.data()), 0u);
            EXPECT_EQ(buf, want);
        }
    }
}

INSTANTIATE_ALL_PATHS(CipherAll);

TEST(Cbc, FortyEightBytesAtOnceEqualThreeCalls) {
    const Bytes key = hex("0123456789abcdeffedcba9876543210"), iv(16, 9);
    Bytes pt(48);
    for (int i = 0; i < 48; ++i) pt[i] = std::uint8_t(i);
    // Two SM4 CBC contexts set up field by field with the same key, IV and direction: one for a
    // single call, one for three.
    Sm4Ctx one{}, three{};
    for (Sm4Ctx* c : {&one, &three}) {
        sm4_key_schedule(c->rk, key.data(), 0);
        c->mode = CIPHER_MODE_CBC;
        c->direction = CIPHER_ENCRYPT;
        std::memcpy(c->iv, iv.data(), 16);
    }
    Bytes a(48), b(48);
    ASSERT_EQ(sm4_enc(&one, pt.data(), 48, a.data()), 0u);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(sm4_enc(&three, pt.data() + 16 * i, 16, b.data() + 16 * i), 0u);
    EXPECT_EQ(a, b);
    // The context keeps the last cipher block as its chaining value.
    EXPECT_EQ(0, std::memcmp(one.iv, a.data() + 32, 16));
}

}  // namespace
