// The provider's key, hash and cipher entries in process: the inner entries
// of the dispatch table over the stand-in SKF library, with the scripted
// dialog helper answering the PIN.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BrenvoCSP/entry/entries.h"
#include "BrenvoCSP/blob/key_blobs.h"
#include "BrenvoCSP/ops/key_hash_ops.h"
#include "BrenvoCSP/prov_context.h"
#include "fake_fixture.h"
#include "ossl_keys.h"
#include "platform/last_error.h"
#include "prov_fixture.h"

namespace csp_test {

inline constexpr const char* kUserPin = "123456";
inline constexpr const char* kOneAppName = "REVA-Zuzivezudiz";

class CryptoTest : public FakeSkfTest {
protected:
    void SetUp() override {
        FakeSkfTest::SetUp();
        env = std::make_unique<ProvEnv>();
        env->Settings(1);
        FillCspFuncTable(&t);
    }
    void TearDown() override {
        for (HCRYPTPROV h : held) t.ReleaseContext(h, 0);
        held.clear();
        // Key and hash objects a test leaves go as at the provider's unload.
        CspFreeAllObjects();
        g_PendingEnrollment = false;
        g_PendingEnrollmentContainer[0] = 0;
        // No PIN reaches a log or trace.
        EXPECT_EQ(env->Logs().find(kUserPin), std::string::npos);
        env.reset();
        FakeSkfTest::TearDown();
    }

    static std::uint32_t Err() { return kv::plat::GetLastErrorCode(); }
    // 0 or the last error of a call.
    static std::uint32_t Rv(CSP_BOOL ok) { return ok ? 0 : Err(); }

    // A token (kind 1 or 2) with one container in its single application.
    void Token(const char* serial, int kind, const char* cont) {
        fake.AddToken(serial, kind);
        fake.AddContainer(serial, kOneAppName, cont);
        Cache(serial);
    }
    // The PIN cache gets an entry for the token (as the SKF library makes).
    void Cache(const char* serial) {
        serials.push_back(serial);
        ProvEnv::CacheDevices(serials);
    }
    HCRYPTPROV Open(const char* cont, std::uint32_t flags = 0) {
        std::vector<char> buf;
        if (cont) {
            buf.assign(cont, cont + std::strlen(cont));
            buf.insert(buf.end(), 2, '\0');
        }
        HCRYPTPROV h = 0;
        EXPECT_EQ(Rv(t.AcquireContext(&h, cont ? buf.data() : nullptr, flags, nullptr)), 0u)
            << (cont ? cont : "");
        if (h) held.push_back(h);
        return h;
    }
    CspProvCtx* Ctx(HCRYPTPROV h) { return reinterpret_cast<CspProvCtx*>(h); }
    // A PIN answered for each of the next n dialogs.
    void Pins(int n) { env->Script(std::vector<std::string>(n, ProvEnv::Pin(kUserPin))); }
    std::size_t PinRequests() const {
        std::size_t n = 0;
        for (const auto& r : env->Requests())
            if (r.rfind("pin", 0) == 0) ++n;
        return n;
    }

    HCRYPTKEY Gen(HCRYPTPROV h, std::uint32_t alg, std::uint32_t flags = 0) {
        HCRYPTKEY k = 0;
        EXPECT_EQ(Rv(t.GenKey(h, alg, flags, &k)), 0u) << std::hex << alg;
        return k;
    }
    HCRYPTKEY UserKey(HCRYPTPROV h, std::uint32_t keySpec) {
        HCRYPTKEY k = 0;
        EXPECT_EQ(Rv(t.GetUserKey(h, keySpec, &k)), 0u);
        return k;
    }
    HCRYPTHASH Hash(HCRYPTPROV h, std::uint32_t alg, const Bytes& data) {
        HCRYPTHASH x = 0;
        EXPECT_EQ(Rv(t.CreateHash(h, alg, 0, 0, &x)), 0u);
        if (!data.empty()) {
            EXPECT_EQ(Rv(t.HashData(h, x, data.data(), std::uint32_t(data.size()), 0)), 0u);
        }
        return x;
    }
    Bytes HashValue(HCRYPTPROV h, HCRYPTHASH x) {
        Bytes v(64);
        CSP_DWORD n = 64;
        EXPECT_EQ(Rv(t.GetHashParam(h, x, HP_HASHVAL, v.data(), &n, 0)), 0u);
        v.resize(n);
        return v;
    }
    // Signs (0 or the code); sig gets CryptoAPI's byte order.
    std::uint32_t Sign(HCRYPTPROV h, HCRYPTHASH x, Bytes* sig, std::uint32_t flags = 0) {
        CSP_DWORD n = 0;
        if (!t.SignHash(h, x, AT_SIGNATURE, nullptr, flags, nullptr, &n)) return Err();
        sig->assign(n, 0);
        if (!t.SignHash(h, x, AT_SIGNATURE, nullptr, flags, sig->data(), &n)) return Err();
        sig->resize(n);
        return 0;
    }
    std::uint32_t Verify(HCRYPTPROV h, HCRYPTHASH x, const Bytes& sig, HCRYPTKEY pub,
                         std::uint32_t flags = 0) {
        return Rv(t.VerifySignature(h, x, sig.data(), CSP_DWORD(sig.size()), pub, nullptr, flags));
    }
    Bytes Export(HCRYPTPROV h, HCRYPTKEY k, std::uint32_t type, HCRYPTKEY pub = 0,
                 std::uint32_t flags = 0) {
        CSP_DWORD n = 0;
        EXPECT_EQ(Rv(t.ExportKey(h, k, pub, type, flags, nullptr, &n)), 0u);
        Bytes b(n);
        EXPECT_EQ(Rv(t.ExportKey(h, k, pub, type, flags, b.data(), &n)), 0u);
        b.resize(n);
        return b;
    }
    std::uint32_t Import(HCRYPTPROV h, const Bytes& blob, HCRYPTKEY pub, HCRYPTKEY* out,
                         std::uint32_t flags = 0) {
        return Rv(t.ImportKey(h, blob.data(), CSP_DWORD(blob.size()), pub, flags, out));
    }
    std::uint32_t KeyDword(HCRYPTPROV h, HCRYPTKEY k, std::uint32_t param) {
        std::uint32_t v = 0;
        CSP_DWORD n = 4;
        EXPECT_EQ(Rv(t.GetKeyParam(h, k, param, reinterpret_cast<std::uint8_t*>(&v), &n, 0)), 0u);
        return v;
    }

    static Bytes Reversed(Bytes b) { return Bytes(b.rbegin(), b.rend()); }

    CspFuncTable t{};
    std::unique_ptr<ProvEnv> env;
    std::vector<HCRYPTPROV> held;
    std::vector<std::string> serials;
};

// OpenSSL's checks of the provider's signatures (values big-endian).
inline bool OsslRsaVerify(const Bytes& modulus, const Bytes& signedData, const Bytes& sigBe) {
    EVP_PKEY* pub = kv_test::OsslRsaPublicKey(modulus);
    const bool ok = pub && RsaVerifyRaw(pub, signedData, sigBe);
    EVP_PKEY_free(pub);
    return ok;
}

}  // namespace csp_test
