/*
 * Makes the OpenSSL keys, DER certificates and raw key values that the provider's tests compare
 * against, and checks the provider's RSA and SM2 signatures with OpenSSL. Keys come from Generate
 * and are cached for the life of the process in maps guarded by one mutex. Repeated calls with the
 * same arguments therefore return the same EVP_PKEY, which callers must not free. MakeCert signs
 * every certificate with the cached RSA key of index 99, so all certificates share one issuer key.
 * The parameter getters turn key fields into big-endian byte vectors, which the SM2 helpers
 * reshape to fixed widths.
 */
#include "ossl_certs.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "ossl_keys.h"

namespace csp_test {
namespace {

// One lock serves both RsaKey and Sm2Key, so concurrent first requests for a key generate it only
// once.
std::mutex g_mutex;

// Returns a new key of the named algorithm, or null if the context, the init or the generation
// fails. With bits 0 the RSA size setting is skipped, which is what Sm2Key passes.
EVP_PKEY* Generate(const char* alg, int bits) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, alg, nullptr);
    EVP_PKEY* key = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1) {
        if (bits) EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
        EVP_PKEY_keygen(ctx, &key);
    }
    EVP_PKEY_CTX_free(ctx);
    return key;
}

// Minimal big-endian bytes with leading zero bytes dropped, so a value can come out shorter than
// its field width. Sm2Private pads it back.
Bytes BnBytes(const BIGNUM* bn) {
    Bytes out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    return out;
}

}  // namespace

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

EVP_PKEY* RsaKey(int bits, int which) {
    // Keyed by (bits, which), so different which values give distinct keys of the same size.
    // Entries live until the process exits.
    static std::map<std::pair<int, int>, KeyPtr> keys;
    std::lock_guard<std::mutex> lock(g_mutex);
    // operator[] inserts an empty pointer on first use, and the next line fills it. If generation
    // fails the entry stays empty, so a later call tries again.
    auto& k = keys[{bits, which}];
    if (!k) k.reset(Generate("RSA", bits));
    return k.get();
}

EVP_PKEY* Sm2Key(int which) {
    static std::map<int, KeyPtr> keys;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto& k = keys[which];
    if (!k) k.reset(Generate("SM2", 0));
    return k.get();
}

NameEntry Utf8(const std::string& field, const std::string& text) {
    return {field, V_ASN1_UTF8STRING, Bytes(text.begin(), text.end())};
}

Bytes MakeCert(EVP_PKEY* subjectKey, const std::vector<NameEntry>& subject) {
    X509* x = X509_new();
    // Version value 2 encodes an X.509 v3 certificate.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    ASN1_TIME_set_string(X509_getm_notBefore(x), "20200101000000Z");
    ASN1_TIME_set_string(X509_getm_notAfter(x), "20400101000000Z");
    X509_NAME* name = X509_get_subject_name(x);
    for (const auto& e : subject)
        X509_NAME_add_entry_by_txt(name, e.field.c_str(), e.type, e.value.data(),
                                   int(e.value.size()), -1, 0);
    X509_NAME* issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("Test CA"), -1, -1, 0);
    X509_set_issuer_name(x, issuer);
    X509_NAME_free(issuer);
    X509_set_pubkey(x, subjectKey);
    // The issuer key is the 1024-bit cached key with index 99, kept apart from the index 0 and 1
    // keys that tests use as subjects.
    X509_sign(x, RsaKey(1024, 99), EVP_sha256());
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    // A failed encoding returns a negative length, which gives an empty vector instead of a copy
    // from a null pointer.
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

Bytes MakeCert(EVP_PKEY* subjectKey, const std::string& commonName) {
    return MakeCert(subjectKey, {Utf8("CN", commonName)});
}

// Returns empty when the key lacks the named parameter. Sm2Private also uses it for the SM2
// private scalar.
Bytes RsaParam(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
    Bytes out = BnBytes(bn);
    BN_free(bn);
    return out;
}

Bytes RsaPrivateDer(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int len = i2d_PrivateKey(key, &der);
    Bytes out(der, der + (len > 0 ? len : 0));
    OPENSSL_free(der);
    return out;
}

// The public key parameter is the uncompressed point 0x04 || x || y, 65 bytes for a 256-bit curve.
// The format byte is dropped to leave x || y, and any other length gives empty.
Bytes Sm2Point(EVP_PKEY* key) {
    unsigned char buf[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, buf, sizeof buf, &len) != 1 ||
        len != 65)
        return {};
    return Bytes(buf + 1, buf + 65);
}

Bytes Sm2Private(EVP_PKEY* key) {
    Bytes d = RsaParam(key, OSSL_PKEY_PARAM_PRIV_KEY);
    // Left-pads with zeros to 32 bytes. A scalar whose top byte is zero comes back from BnBytes as
    // 31 bytes and gets one 0x00 in front.
    if (d.size() < 32) d.insert(d.begin(), 32 - d.size(), 0);
    return d;
}

// Recovers the signed block with the public key and compares it byte for byte with data. Data must
// therefore be exactly the block that was signed, including any DigestInfo.
bool RsaVerifyRaw(EVP_PKEY* key, const Bytes& data, const Bytes& sig) {
    // Recover with the public key and PKCS #1 type-1 unpadding.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // 512 bytes holds a block for moduli up to 4096 bits. verify_recover sets outLen to the
    // recovered length.
    Bytes out(512);
    size_t outLen = out.size();
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &outLen, sig.data(), sig.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok && Bytes(out.begin(), out.begin() + outLen) == data;
}

// xy must be 64 bytes and rs must be r || s at 32 bytes each. The pair is re-encoded as a DER
// ECDSA_SIG because EVP_PKEY_verify takes DER signatures.
bool Sm2VerifyDigest(const Bytes& xy, const Bytes& e, const Bytes& rs) {
    EVP_PKEY* pub = kv_test::OsslSm2PublicKey(xy);
    if (!pub) return false;
    ECDSA_SIG* s = ECDSA_SIG_new();
    // Each BN_bin2bn reads exactly 32 bytes, so rs must hold at least 64 bytes.
    ECDSA_SIG_set0(s, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int derLen = i2d_ECDSA_SIG(s, &der);
    ECDSA_SIG_free(s);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    // The raw SM2 verification of a given digest e.
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, der, size_t(derLen), e.data(), e.size()) == 1;
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
    EVP_PKEY_free(pub);
    return ok;
}

}  // namespace csp_test
