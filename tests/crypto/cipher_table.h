// Every cipher and mode of the library behind one face, for the tests that
// hold for all of them.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/crypto/aes.h"
#include "common/crypto/des.h"
#include "common/crypto/sm4.h"
#include "test_util.h"

using CryptFn = std::function<std::uint32_t(const std::uint8_t*, std::size_t, std::uint8_t*)>;

// Each entry stands for one cipher and mode; make keys a fresh context for one direction and
// returns a callable that runs the matching encrypt or decrypt function on that context.
struct CipherCase {
    std::string name;  // e.g. "aes256-cbc"
    // Key length in bytes: for AES it is bits / 8 (256 gives 32); for DES it is 8, for des-ede 16
    // and for des-ede3 24.
    std::size_t key_len;
    // The block size in bytes: 16 for SM4 and AES, 8 for the DES family.
    std::size_t block;
    bool cbc;
    std::uint32_t partial_err;  // result for input that is not whole blocks
    // A fresh context for the direction; iv ignored for ECB.
    std::function<CryptFn(const Bytes& key, const Bytes& iv, bool decrypt)> make;
};

// Builds the ECB cases first, then the CBC ones, each time in the order sm4, aes128, aes192,
// aes256, des, des-ede and des-ede3, so there are 2 × 7 = 14 cases.
inline std::vector<CipherCase> cipher_cases() {
    std::vector<CipherCase> v;
    for (bool cbc : {false, true}) {
        const std::int32_t mode = cbc ? CIPHER_MODE_CBC : CIPHER_MODE_ECB;
        const std::string suffix = cbc ? "-cbc" : "-ecb";
        v.push_back({"sm4" + suffix, 16, 16, cbc, SOFT_ERR_DATA_LEN,
                     [mode](const Bytes& key, const Bytes& iv, bool dec) -> CryptFn {
                         // The shared_ptr lets the returned callable keep the context alive after
                         // make returns, so every call of that callable works on the same context.
                         auto c = std::make_shared<Sm4Ctx>();
                         // The key schedule takes the direction flag, so the round keys only serve
                         // the direction make was asked for.
                         sm4_key_schedule(c->rk, key.data(), dec);
                         c->mode = mode;
                         c->direction = dec ? CIPHER_DECRYPT : CIPHER_ENCRYPT;
                         // Copies 16 bytes from iv even in ECB mode, so the caller must pass at
                         // least 16 bytes of iv for every case.
                         std::memcpy(c->iv, iv.data(), 16);
                         return [c, dec](const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
                             return dec ? sm4_dec(c.get(), in, n, out)
                                        : sm4_enc(c.get(), in, n, out);
                         };
                     }});
        for (std::uint32_t bits : {128u, 192u, 256u}) {
            v.push_back(
                {"aes" + std::to_string(bits) + suffix, bits / 8, 16, cbc, SOFT_ERR_DATA_LEN,
                 [mode, bits](const Bytes& key, const Bytes& iv, bool dec) -> CryptFn {
                     auto c = std::make_shared<AesCtx>();
                     // AES key setup reports failure through its result; EXPECT_EQ records a
                     // failure in the running test but still returns the callable.
                     std::uint32_t rv = dec ? aeskey_dec(key.data(), bits, c.get())
                                            : aeskey(key.data(), bits, c.get());
                     EXPECT_EQ(rv, 0u);
                     c->mode = mode;
                     c->direction = dec ? CIPHER_DECRYPT : CIPHER_ENCRYPT;
                     std::memcpy(c->iv, iv.data(), 16);
                     return [c, dec](const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
                         return dec ? aes_dec(c.get(), in, n, out) : aes_enc(c.get(), in, n, out);
                     };
                 }});
        }
        v.push_back({"des" + suffix, 8, 8, cbc, SOFT_ERR_DATA_LEN,
                     [mode](const Bytes& key, const Bytes& iv, bool dec) -> CryptFn {
                         auto c = std::make_shared<DesCtx>();
                         // DES takes the mode and iv through its key setup instead of as context
                         // fields set afterwards.
                         EXPECT_EQ(soft_deskey(c.get(), dec, key.data(), mode, iv.data()), 0u);
                         return [c, dec](const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
                             return dec ? soft_des_dec(c.get(), in, n, out)
                                        : soft_des_enc(c.get(), in, n, out);
                         };
                     }});
        // Two-key triple DES; input that is not whole blocks is expected to give
        // SOFT_ERR_DES3_DIRECTION, not the SOFT_ERR_DATA_LEN of the other ciphers.
        v.push_back({"des-ede" + suffix, 16, 8, cbc, SOFT_ERR_DES3_DIRECTION,
                     [mode](const Bytes& key, const Bytes& iv, bool dec) -> CryptFn {
                         auto c = std::make_shared<Des3Ctx>();
                         EXPECT_EQ(des3key(c.get(), dec, key.data(), mode, iv.data()), 0u);
                         return [c, dec](const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
                             return dec ? des3_dec(c.get(), in, n, out)
                                        : des3_enc(c.get(), in, n, out);
                         };
                     }});
        // The three-key variant differs only in its key setup, des3key3; it uses the same context
        // type and the same des3_enc and des3_dec as des-ede.
        v.push_back({"des-ede3" + suffix, 24, 8, cbc, SOFT_ERR_DES3_DIRECTION,
                     [mode](const Bytes& key, const Bytes& iv, bool dec) -> CryptFn {
                         auto c = std::make_shared<Des3Ctx>();
                         EXPECT_EQ(des3key3(c.get(), dec, key.data(), mode, iv.data()), 0u);
                         return [c, dec](const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
                             return dec ? des3_dec(c.get(), in, n, out)
                                        : des3_enc(c.get(), in, n, out);
                         };
                     }});
    }
    return v;
}
