// An SM2 key OpenSSL made (OpenSSL is the oracle of the tests, never part
// of the product), with the values a token import takes.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <string>

namespace p11test {

// d, x and y, 32 big-endian bytes each (all empty when OpenSSL failed).
struct OsslSm2Key {
    std::string d, x, y;

    static OsslSm2Key Make() {
        OsslSm2Key k;
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        if (key == nullptr) return k;
        BIGNUM* d = nullptr;
        unsigned char point[65];
        std::size_t len = 0;
        if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
            EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                            &len) == 1 &&
            len == sizeof point) {
            k.d.assign(32, '\0');
            BN_bn2binpad(d, reinterpret_cast<unsigned char*>(k.d.data()), 32);
            k.x.assign(reinterpret_cast<char*>(point) + 1, 32);
            k.y.assign(reinterpret_cast<char*>(point) + 33, 32);
        }
        BN_clear_free(d);
        EVP_PKEY_free(key);
        return k;
    }
};

}  // namespace p11test
