/*
 * Builds OpenSSL public keys from raw big-endian key bytes and checks signatures with them. Both
 * key makers go through PublicKeyFrom. SM2 signatures arrive as raw 64-byte r || s and are turned
 * by Sm2Der into the DER form OpenSSL verifies before either verifier runs.
 */
#include "ossl_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

namespace kv_test {
namespace {

// A public key of the named algorithm from the parameters in bld (freed here).
EVP_PKEY* PublicKeyFrom(const char* algorithm, OSSL_PARAM_BLD* bld) {
    // The builder turns its pushed values into parameters here; BIGNUMs and buffers pushed into it
    // must stay alive until this call, which is why OsslRsaPublicKey frees its BIGNUMs only after
    // this function returns.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, algorithm, nullptr);
    EVP_PKEY* key = nullptr;
    // On any failure key goes back to null; bld, params and ctx are freed on every path, so
    // callers never free bld themselves.
    if (EVP_PKEY_fromdata_init(ctx) != 1 ||
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    return key;
}

// r || s as the DER SEQUENCE OpenSSL verifies.
std::vector<uint8_t> Sm2Der(const std::vector<uint8_t>& rs) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    // The first 32 bytes become r and the next 32 become s, so rs must hold 64 bytes, which both
    // callers check first.
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int n = i2d_ECDSA_SIG(s, &der);
    // A failed encoding gives an empty vector, which then fails verification rather than reading
    // past der.
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    ECDSA_SIG_free(s);
    return out;
}

}  // namespace

bool OsslVerifyMessage(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& msg,
                       std::vector<uint8_t> sig, bool sm2) {
    if (key == nullptr || (sm2 && sig.size() != 64)) return false;
    static const char id[] = "1234567812345678";
    if (sm2) sig = Sm2Der(sig);
    EVP_MD_CTX* m = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    if (sm2) EVP_PKEY_CTX_set1_id(pctx, id, 16);
    // DigestVerifyInit uses this context, carrying the SM2 ID, instead of making its own; the MD
    // context does not free a context set this way, hence the separate free below.
    EVP_MD_CTX_set_pkey_ctx(m, pctx);
    const bool ok = EVP_DigestVerifyInit(m, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(m, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(m);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

bool OsslVerifySm2Digest(EVP_PKEY* key, const std::vector<uint8_t>& e,
                         const std::vector<uint8_t>& rs) {
    if (key == nullptr || rs.size() != 64) return false;
    const std::vector<uint8_t> der = Sm2Der(rs);
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // EVP_PKEY_verify takes e as the final digest: no Z or SM3 is computed here, unlike
    // OsslVerifyMessage.
    const bool ok = EVP_PKEY_verify_init(c) == 1 &&
                    EVP_PKEY_verify(c, der.data(), der.size(), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(c);
    return ok;
}

EVP_PKEY* OsslRsaPublicKey(const std::vector<uint8_t>& n) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
    BIGNUM* be = BN_new();
    BN_set_word(be, 65537);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
    EVP_PKEY* key = PublicKeyFrom("RSA", bld);
    BN_free(bn);
    BN_free(be);
    return key;
}

EVP_PKEY* OsslSm2PublicKey(const std::vector<uint8_t>& xy) {
    // The 0x04 prefix marks an uncompressed point, so 64 bytes of x || y become a 65-byte public
    // key.
    std::vector<uint8_t> point{0x04};
    point.insert(point.end(), xy.begin(), xy.end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    return PublicKeyFrom("SM2", bld);
}

}  // namespace kv_test
