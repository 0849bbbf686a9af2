/*
 * Sets up, once per test program, a simulator running two personalised tokens and the SKF library
 * opened with dlopen, with each export listed in skf_functions.h bound by name into an SkfApi.
 * GetEnv hands out that shared state and EnvError gives the reason when setup failed. SkfTest
 * connects a device handle for each test and disconnects every handle it made at tear-down. The
 * OpenSSL helpers compute expected ciphertexts and digests, and the SKF helpers wrap the two-call
 * length query of encryption and decryption and a piecewise update/final stream.
 */
#include "skf_env.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include "build_dir.h"
#include "set_up.h"
#include "sim_process.h"

namespace skfcip {
namespace {

// Text of the setup failure; it stays empty while every step succeeds.
std::string g_error;
// Points at the simulator owned by the static unique_ptr in SetUpEnv, without owning it; it stays
// null until startup succeeds, so TokenCommands sees an empty reply before that.
kv::sim::SimProcess* g_sim = nullptr;

Env* SetUpEnv() {
    // The simulator lives as long as the test program.
    static std::unique_ptr<kv::sim::SimProcess> sim;
    // An empty string from SetUpSteps means the step succeeded; anything else is kept as the error
    // and setup stops.
    g_error = kv_test::SetUpSteps([] {
        sim = std::make_unique<kv::sim::SimProcess>();
        return sim->startPersonalised(
            {{kOneAppSerial, kv::sim::AppMode::One}, {kMultiAppSerial, kv::sim::AppMode::Multi}});
    });
    if (!g_error.empty()) return nullptr;
    g_sim = sim.get();
    sim->exportTokenDir();

    // Static so that the pointer returned stays valid for the rest of the program.
    static Env env;
    env.simFolder = sim->folder();
    env.tokenDir = sim->tokenDir();
    std::string lib;
    g_error = kv_test::SetUpSteps([&] {
        lib = kv_test::SkfLibraryPath();
        return std::string();
    });
    if (!g_error.empty()) return nullptr;
    // RTLD_LOCAL keeps the library's symbols out of the global namespace, so only dlsym reaches
    // them; the handle is never closed, which keeps the bound pointers valid.
    void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        g_error = std::string("dlopen: ") + dlerror();
        return nullptr;
    }
// Expands once for each entry of skf_functions.h; an export that dlsym cannot find stays null.
#define SKF_FN(entry, name, impl, params, args) \
    env.api.name = reinterpret_cast<PFN_##name>(dlsym(h, #name));
#include "skf_functions.h"
    // Only these two exports are required here; any other missing export stays null.
    if (env.api.SKF_ConnectDev == nullptr || env.api.SKF_CloseHandle == nullptr) {
        g_error = "exports missing";
        return nullptr;
    }
    return &env;
}

}  // namespace

Env* GetEnv() {
    static std::once_flag once;
    static Env* env = nullptr;
    // call_once runs setup once, even with concurrent callers; a failed setup is not retried, so
    // later calls also return null with the same EnvError.
    std::call_once(once, [] { env = SetUpEnv(); });
    return env;
}

const std::string& EnvError() { return g_error; }

uint64_t TokenCommands(const char* serial) {
    // "ok commands=C requests=R busy_ns=T"
    const std::string reply = g_sim != nullptr ? g_sim->control(serial, "stats") : "";
    // "commands=" is 9 characters, so the +9 below lands on the first digit: for "ok commands=42
    // requests=7 busy_ns=9", strtoull stops at the space and gives 42. When the field is missing,
    // the test fails and 0 is returned.
    const std::size_t at = reply.find("commands=");
    EXPECT_NE(at, std::string::npos) << reply;
    return at == std::string::npos ? 0 : std::strtoull(reply.c_str() + at + 9, nullptr, 10);
}

void SkfTest::SetUp() {
    Env* env = GetEnv();
    ASSERT_NE(env, nullptr) << EnvError();
    skf = &env->api;
    // Connect records the handle in devs_, so TearDown disconnects it.
    dev = Connect(kOneAppSerial);
    ASSERT_NE(dev, nullptr);
}

DEVHANDLE SkfTest::Connect(const char* serial) {
    DEVHANDLE h = nullptr;
    const ULONG rv = skf->SKF_ConnectDev(const_cast<char*>(serial), &h);
    EXPECT_EQ(rv, SAR_OK) << serial;
    if (rv != SAR_OK) return nullptr;
    devs_.push_back(h);
    return h;
}

void SkfTest::TearDown() {
    // skf stays null when GetEnv failed in SetUp, and then there is nothing to disconnect.
    if (skf == nullptr) return;
    for (DEVHANDLE h : devs_) skf->SKF_DisConnectDev(h);
    devs_.clear();
}

// --- OpenSSL ---------------------------------------------------------------------

namespace {

EVP_CIPHER* FetchCipher(const char* name) {
    static std::once_flag once;
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one implicitly, so
    // both are loaded, once per process.
    std::call_once(once, [] {
        // DES of a single key lives in the legacy provider.
        OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER_load(nullptr, "default");
    });
    return EVP_CIPHER_fetch(nullptr, name, nullptr);
}

}  // namespace

bool OsslHas(const char* name) {
    EVP_CIPHER* c = FetchCipher(name);
    // The fetched cipher is freed at once; only whether the fetch worked matters.
    EVP_CIPHER_free(c);
    return c != nullptr;
}

Bytes Ossl(const char* name, const Bytes& key, const Bytes& iv, bool pad, const Bytes& data,
           bool encrypt) {
    EVP_CIPHER* c = FetchCipher(name);
    if (c == nullptr) {
        ADD_FAILURE() << "OpenSSL has no " << name;
        return {};
    }
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    // Padding adds at most one block, so 64 spare bytes hold the final output of any of these
    // ciphers.
    Bytes out(data.size() + 64);
    int n1 = 0, n2 = 0;
    // The chain stops at the first step that fails. The key length is not passed, so key must be
    // as long as the cipher expects.
    bool ok = EVP_CipherInit_ex2(ctx.get(), c, key.data(), iv.empty() ? nullptr : iv.data(),
                                 encrypt ? 1 : 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx.get(), out.data(), &n1, data.data(),
                               static_cast<int>(data.size())) == 1 &&
              EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2) == 1;
    EVP_CIPHER_free(c);
    if (!ok) {
        ADD_FAILURE() << "OpenSSL " << name << " failed";
        return {};
    }
    // For example, 20 bytes under padded SM4-ECB give 16 bytes from the update and 16 from the
    // final call, so n1 + n2 = 32.
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
}

Bytes OsslDigest(const char* name, const Bytes& data) {
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (md == nullptr) {
        ADD_FAILURE() << "OpenSSL has no " << name;
        return {};
    }
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    // When EVP_Digest fails, n stays 0 and the result is empty.
    EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
    EVP_MD_free(md);
    out.resize(n);
    return out;
}

Bytes Pattern(std::size_t n, uint8_t seed) {
    Bytes b(n);
    // Linear congruential generator: the same n and seed always give the same bytes, and each byte
    // is taken from bits 16 to 23 of the state.
    uint32_t x = seed * 2654435761u + 12345;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<uint8_t>(x >> 16);
    }
    return b;
}

std::string Hex(const Bytes& b) {
    // Uppercase, two characters per byte: {0x0A, 0xF3} gives "0AF3".
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (uint8_t v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// --- SKF helpers -------------------------------------------------------------------

BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG padding, ULONG ivLen) {
    // Bytes of IV beyond the given iv stay zero, and an iv longer than the field is cut; IVLen is
    // set apart from iv's length.
    BLOCKCIPHERPARAM p{};
    if (!iv.empty())
        std::memcpy(p.IV, iv.data(), iv.size() < sizeof p.IV ? iv.size() : sizeof p.IV);
    p.IVLen = ivLen;
    p.PaddingType = padding;
    return p;
}

// The first call, with a null output, asks for the length; the second fills the buffer. On failure
// the result is empty and *rv holds the code.
Bytes EncryptOneCall(SkfApi* skf, HANDLE key, const Bytes& data, ULONG* rv) {
    ULONG n = 0;
    *rv = skf->SKF_Encrypt(key, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                           nullptr, &n);
    if (*rv != SAR_OK) return {};
    Bytes out(n);
    *rv = skf->SKF_Encrypt(key, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                           out.data(), &n);
    out.resize(*rv == SAR_OK ? n : 0);
    return out;
}

Bytes DecryptOneCall(SkfApi* skf, HANDLE key, const Bytes& data, ULONG* rv) {
    ULONG n = 0;
    *rv = skf->SKF_Decrypt(key, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                           nullptr, &n);
    if (*rv != SAR_OK) return {};
    Bytes out(n);
    *rv = skf->SKF_Decrypt(key, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()),
                           out.data(), &n);
    out.resize(*rv == SAR_OK ? n : 0);
    return out;
}

namespace {

template <class Update, class Final>
Bytes Stream(const Bytes& data, const std::vector<std::size_t>& pieces, ULONG* rv, Update update,
             Final final) {
    Bytes out;
    // Piece sizes cycle and the last piece is clipped: 100 bytes with {30, 50} go as 30, 50, 20.
    // Empty data goes straight to the final call.
    std::size_t off = 0, i = 0;
    while (off < data.size()) {
        std::size_t n = pieces[i++ % pieces.size()];
        if (n > data.size() - off) n = data.size() - off;
        ULONG len = 0;
        *rv = update(data.data() + off, n, nullptr, &len);
        if (*rv != SAR_OK) return {};
        // The extra byte keeps the buffer non-empty, so its pointer is usable even when the query
        // reports zero bytes.
        Bytes part(len + 1);
        *rv = update(data.data() + off, n, part.data(), &len);
        if (*rv != SAR_OK) return {};
        out.insert(out.end(), part.begin(), part.begin() + len);
        off += n;
    }
    ULONG len = 0;
    *rv = final(nullptr, &len);
    if (*rv != SAR_OK) return {};
    Bytes part(len + 1);
    *rv = final(part.data(), &len);
    if (*rv != SAR_OK) return {};
    out.insert(out.end(), part.begin(), part.begin() + len);
    return out;
}

}  // namespace

Bytes EncryptStreamed(SkfApi* skf, HANDLE key, const Bytes& data,
                      const std::vector<std::size_t>& pieces, ULONG* rv) {
    // The lambdas adapt the SKF update and final signatures to the shape Stream calls.
    return Stream(
        data, pieces, rv,
        [&](const uint8_t* in, std::size_t n, BYTE* out, ULONG* len) {
            return skf->SKF_EncryptUpdate(key, const_cast<BYTE*>(in), static_cast<ULONG>(n), out,
                                          len);
        },
        [&](BYTE* out, ULONG* len) { return skf->SKF_EncryptFinal(key, out, len); });
}

Bytes DecryptStreamed(SkfApi* skf, HANDLE key, const Bytes& data,
                      const std::vector<std::size_t>& pieces, ULONG* rv) {
    return Stream(
        data, pieces, rv,
        [&](const uint8_t* in, std::size_t n, BYTE* out, ULONG* len) {
            return skf->SKF_DecryptUpdate(key, const_cast<BYTE*>(in), static_cast<ULONG>(n), out,
                                          len);
        },
        [&](BYTE* out, ULONG* len) { return skf->SKF_DecryptFinal(key, out, len); });
}

}  // namespace skfcip
