/*
 * Builds DER-encoded X.509 certificates for given public keys through OpenSSL's provider API.
 * RsaCert and Sm2Cert turn raw key components into public-only keys with a parameter builder,
 * OtherRsaCert generates a fresh RSA key, and all three pass the key to Sign. Sign fills in
 * serial, validity, a CN subject and an O plus CN issuer from CertFields, then signs with SHA-256
 * under one RSA-2048 issuer key shared by the whole process. Failures to build a key or to sign
 * throw std::runtime_error.
 */
#include "test_certs.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <mutex>
#include <stdexcept>

namespace tool_test {
namespace {

EVP_PKEY* IssuerKey() {
    // Made on first use and kept for the life of the process; static local initialisation runs the
    // lambda only once, even with several threads.
    static EVP_PKEY* key = [] {
        EVP_PKEY* k = EVP_RSA_gen(2048);
        if (k == nullptr) throw std::runtime_error("issuer key");
        return k;
    }();
    return key;
}

// Takes ownership of bld and frees it on every path; throws when the type is unknown or the key
// data is refused.
EVP_PKEY* FromParams(const char* type, OSSL_PARAM_BLD* bld) {
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    if (key == nullptr) throw std::runtime_error("public key");
    return key;
}

Bytes Sign(EVP_PKEY* subjectKey, const CertFields& c) {
    X509* x = X509_new();
    // The version value 2 encodes an X.509 v3 certificate.
    X509_set_version(x, 2);
    // The serial bytes are read big-endian, so {0x0A, 0x0B} becomes serial 0x0A0B.
    BIGNUM* bn = BN_bin2bn(c.serial.data(), static_cast<int>(c.serial.size()), nullptr);
    ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
    X509_set_serialNumber(x, serial);
    ASN1_INTEGER_free(serial);
    BN_free(bn);
    ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(c.notBefore));
    ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(c.notAfter));
    X509_NAME* subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(c.subjectCn.c_str()), -1, -1,
                               0);
    // The set call copies the name, so the local one is freed straight after.
    X509_set_subject_name(x, subject);
    X509_NAME_free(subject);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Tool Tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(c.issuerCn.c_str()), -1, -1,
                               0);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
    X509_set_pubkey(x, subjectKey);
    if (X509_sign(x, IssuerKey(), EVP_sha256()) <= 0) throw std::runtime_error("sign");
    unsigned char* der = nullptr;
    // i2d_X509 allocates der, whose bytes are copied into the vector before it is freed.
    const int len = i2d_X509(x, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

}  // namespace

Bytes RsaCert(const Bytes& n, const Bytes& e, const CertFields& c) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), static_cast<int>(n.size()), nullptr);
    BIGNUM* be = BN_bin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    EVP_PKEY* key = FromParams("RSA", bld);
    // The BIGNUMs are only read when FromParams converts the builder, so they are freed
    // afterwards.
    BN_free(bn);
    BN_free(be);
    Bytes out = Sign(key, c);
    EVP_PKEY_free(key);
    return out;
}

Bytes Sm2Cert(const Bytes& xy, const CertFields& c) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // 0x04 marks an uncompressed point, so 64 bytes of x and y become a 65-byte key.
    Bytes point = {0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    EVP_PKEY* key = FromParams("SM2", bld);
    Bytes out = Sign(key, c);
    EVP_PKEY_free(key);
    return out;
}

Bytes OtherRsaCert(int bits, const CertFields& c) {
    EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned>(bits));
    Bytes out = Sign(key, c);
    EVP_PKEY_free(key);
    return out;
}

}  // namespace tool_test
