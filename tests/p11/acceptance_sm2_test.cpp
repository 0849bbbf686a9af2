// Our own small Cryptoki client (kv-p11-sm2-client) with SM2 on a copy of the
// personalised simulated token; OpenSSL checks its signature from the public
// point the library gave out.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "common/suite_settings.h"
#include "ossl_keys.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "sim_process.h"

namespace {

using kv_test::BuildDir;

// Turns each pair of hex digits into one byte, so "0a1f" gives {0x0a, 0x1f}; a lone trailing digit
// is dropped ("0a1" gives {0x0a}), an empty string gives an empty vector, and a pair std::stoi
// cannot read throws.
std::vector<uint8_t> FromHex(const std::string& h) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// SM2 signature r || s over the message with the default user ID, checked
// by OpenSSL (Z and SM3 computed there).
bool OsslVerifies(const std::vector<uint8_t>& xy, const std::vector<uint8_t>& msg,
                  const std::vector<uint8_t>& rs) {
    // r and s are taken as two 32-byte big-endian halves, so any other length fails before OpenSSL
    // is touched.
    if (rs.size() != 64) return false;
    EVP_PKEY* key = kv_test::OsslSm2PublicKey(xy);
    if (key == nullptr) return false;
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // ECDSA_SIG_set0 takes ownership of both BIGNUMs, so only the signature is freed below; the
    // DER form is what EVP_DigestVerify expects.
    ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    const int derLen = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    // Sixteen bytes are passed, without the terminating NUL; the ID goes into the key context
    // before EVP_DigestVerifyInit, so the Z value hashed ahead of the message uses it.
    static const char kId[] = "1234567812345678";
    bool ok = derLen > 0 && EVP_PKEY_CTX_set1_id(pctx, kId, 16) > 0;
    // The digest context uses pctx but does not own it, which is why both are freed separately
    // below.
    EVP_MD_CTX_set_pkey_ctx(md, pctx);
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, der, std::size_t(derLen), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_CTX_free(pctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    return ok;
}

// One process serves the token while the client runs in a child that inherits the log folder and
// PIN through the environment.
TEST(Sm2Client, SignsVerifiesEnciphersAndDestroys) {
    kv_test::TempFolder logs;
    ::setenv("KVSOFT_LOG_DIR", logs.path().c_str(), 1);
    kv::sim::SimProcess sim;
    ASSERT_EQ(sim.installPersonalised(), "");
    ASSERT_EQ(sim.serve({kv::testdata::kPersonalisedSerial}), "");
    sim.exportTokenDir();
    ::setenv("KV_P11_PIN", SuiteSettings_Get().factoryUserPin.c_str(), 1);

    // Standard error is merged into the captured output, so the client's diagnostics appear in the
    // failure message and any key=value lines it writes there are parsed too.
    const std::string command = "'" + BuildDir() + "/bin/kv-p11-sm2-client' '" + BuildDir() +
                                "/lib/libTovren_Kalvio_P11.so' 2>&1";
    int status = -1;
    const std::string out = kv_test::ShellOutput(command, &status);
    ASSERT_NE(status, -1);
    ::unsetenv("KV_P11_PIN");
    ASSERT_EQ(status, 0) << out;

    // Each "name=value" line becomes a map entry; a repeated name keeps its last value, and lines
    // without '=' such as "done" are skipped.
    std::map<std::string, std::string> v;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (const std::size_t eq = line.find('='); eq != std::string::npos)
            v[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(out.substr(out.size() - 5), "done\n") << out;
    EXPECT_EQ(v["signing_id"], "sm2c#1");
    EXPECT_EQ(v["exchange_id"], "sm2c");
    EXPECT_EQ(v["verify"], "ok");
    EXPECT_EQ(v["decrypt"], "ok");
    // Under SM2's layout a 65-byte uncompressed point and a 32-byte SM3 digest surround a body as
    // long as the plaintext, so this expects a 150-byte plaintext.
    EXPECT_EQ(v["cipher_bytes"], std::to_string(65 + 150 + 32));
    EXPECT_EQ(v["private_keys_left"], "0");
    // x and y arrive as separate hex values and are joined into the 64-byte x || y form that
    // OsslSm2PublicKey takes.
    std::vector<uint8_t> xy = FromHex(v["x"]), y = FromHex(v["y"]);
    ASSERT_EQ(xy.size(), 32u);
    ASSERT_EQ(y.size(), 32u);
    xy.insert(xy.end(), y.begin(), y.end());
    const std::vector<uint8_t> msg = FromHex(v["message"]), sig = FromHex(v["signature"]);
    EXPECT_TRUE(OsslVerifies(xy, msg, sig)) << out;
    // A changed message does not verify: the oracle is not blind.
    std::vector<uint8_t> changed = msg;
    // Flipping the lowest bit of the first byte is enough for a correct verifier to reject the
    // signature.
    changed[0] ^= 1;
    EXPECT_FALSE(OsslVerifies(xy, changed, sig));
    ::unsetenv("KVSOFT_LOG_DIR");
}

}  // namespace
