// An RSA key OpenSSL made (OpenSSL is the oracle of the tests, never part
// of the product), with the parts a token import takes.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace p11test {

// The key (pkey, freed by its user), its big-endian parts and DER.
struct OsslKey {
    EVP_PKEY* pkey = nullptr;
    std::string n, e, d, p, q, dp, dq, qinv;
    std::vector<uint8_t> der;  // RSAPrivateKey

    static OsslKey Make(unsigned bits) {
        OsslKey k;
        k.pkey = EVP_RSA_gen(bits);
        if (k.pkey == nullptr) return k;
        auto part = [&](const char* name) {
            BIGNUM* bn = nullptr;
            EVP_PKEY_get_bn_param(k.pkey, name, &bn);
            std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
            BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
            BN_free(bn);
            return bytes;
        };
        k.n = part(OSSL_PKEY_PARAM_RSA_N);
        k.e = part(OSSL_PKEY_PARAM_RSA_E);
        k.d = part(OSSL_PKEY_PARAM_RSA_D);
        k.p = part(OSSL_PKEY_PARAM_RSA_FACTOR1);
        k.q = part(OSSL_PKEY_PARAM_RSA_FACTOR2);
        k.dp = part(OSSL_PKEY_PARAM_RSA_EXPONENT1);
        k.dq = part(OSSL_PKEY_PARAM_RSA_EXPONENT2);
        k.qinv = part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        unsigned char* der = nullptr;
        const int len = i2d_PrivateKey(k.pkey, &der);
        if (len > 0) k.der.assign(der, der + len);
        OPENSSL_free(der);
        return k;
    }
};

}  // namespace p11test
