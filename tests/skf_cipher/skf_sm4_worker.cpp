// SM4 on the token from several threads of one process: each thread with a
// device handle and a session key of its own runs, round after round, a
// one-call ECB encryption, a CBC encryption and decryption streamed in
// updates of several token pieces, and a MAC over several updates; every
// answer is checked against OpenSSL's SM4. Several of these programs run at
// once for the processes' case.
//
//   skf_sm4_worker LIBRARY SERIAL THREADS ROUNDS SEED
//
// Prints "answers A wrong W failed F" and exits 0 when every answer came
// with SAR_OK and equal to OpenSSL's, 1 otherwise, 2 on bad arguments.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "skf_api.h"

namespace {

using Bytes = std::vector<BYTE>;

struct Api {
#define SKF_FN(entry, name, impl, params, args) PFN_##name name = nullptr;
#include "skf_functions.h"
};

Api g_api;
std::atomic<int> g_answers{0}, g_wrong{0}, g_failed{0};

// OpenSSL's SM4 of data (no padding): ECB, or CBC from iv.
Bytes Sm4(bool cbc, bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& data) {
    Bytes out(data.size() + 16);
    int n = 0, m = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CIPHER* alg = EVP_CIPHER_fetch(nullptr, cbc ? "SM4-CBC" : "SM4-ECB", nullptr);
    const bool ok = c != nullptr && alg != nullptr &&
                    EVP_CipherInit_ex(c, alg, nullptr, key.data(), cbc ? iv.data() : nullptr,
                                      encrypt ? 1 : 0) == 1 &&
                    EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
                    EVP_CipherUpdate(c, out.data(), &n, data.data(), int(data.size())) == 1 &&
                    EVP_CipherFinal_ex(c, out.data() + n, &m) == 1;
    EVP_CIPHER_free(alg);
    EVP_CIPHER_CTX_free(c);
    if (!ok) {
        std::fprintf(stderr, "OpenSSL has no SM4\n");
        std::exit(1);
    }
    out.resize(std::size_t(n + m));
    return out;
}

Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = BYTE(seed * 31u + i * 7u + (i >> 3));
    return b;
}

BLOCKCIPHERPARAM Param(const Bytes& iv) {
    BLOCKCIPHERPARAM p{};
    std::memcpy(p.IV, iv.data(), 16);
    p.IVLen = 16;
    p.PaddingType = 0;
    return p;
}

// One answer: SAR_OK and equal to OpenSSL's, else counted.
void Count(ULONG rv, const Bytes& got, const Bytes& want, const char* what) {
    ++g_answers;
    if (rv != SAR_OK) {
        if (g_failed++ < 5)
            std::fprintf(stderr, "%s: %#lx\n", what, static_cast<unsigned long>(rv));
    } else if (got != want) {
        if (g_wrong++ < 5) std::fprintf(stderr, "%s: a wrong answer with SAR_OK\n", what);
    }
}

// Data streamed through update calls of the given sizes, then the final call.
ULONG Stream(HANDLE key, bool encrypt, const Bytes& data, const std::vector<std::size_t>& pieces,
             Bytes* out) {
    out->assign(data.size() + 32, 0);
    std::size_t at = 0, made = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
        const std::size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
        ULONG len = ULONG(out->size() - made);
        BYTE* in = const_cast<BYTE*>(data.data() + at);
        const ULONG rv = encrypt
                             ? g_api.SKF_EncryptUpdate(key, in, ULONG(n), out->data() + made, &len)
                             : g_api.SKF_DecryptUpdate(key, in, ULONG(n), out->data() + made, &len);
        if (rv != SAR_OK) return rv;
        at += n;
        made += len;
        std::this_thread::yield();  // room for the others between the calls
    }
    ULONG len = ULONG(out->size() - made);
    const ULONG rv = encrypt ? g_api.SKF_EncryptFinal(key, out->data() + made, &len)
                             : g_api.SKF_DecryptFinal(key, out->data() + made, &len);
    if (rv != SAR_OK) return rv;
    out->resize(made + len);
    return SAR_OK;
}

void Worker(const char* serial, int rounds, unsigned seed) {
    DEVHANDLE dev = nullptr;
    ULONG rv = g_api.SKF_ConnectDev(const_cast<char*>(serial), &dev);
    if (rv != SAR_OK) {
        std::fprintf(stderr, "SKF_ConnectDev: %#lx\n", static_cast<unsigned long>(rv));
        g_failed += rounds * 4;
        return;
    }
    const Bytes key = Pattern(16, seed), iv = Pattern(16, seed + 100);
    Bytes room(32, 0);
    std::memcpy(room.data(), key.data(), 16);
    HANDLE h = nullptr;
    rv = g_api.SKF_SetSymmKey(dev, room.data(), SGD_SM4_ECB, &h);
    HANDLE hc = nullptr;
    if (rv == SAR_OK) rv = g_api.SKF_SetSymmKey(dev, room.data(), SGD_SM4_CBC, &hc);
    if (rv != SAR_OK) {
        std::fprintf(stderr, "SKF_SetSymmKey: %#lx\n", static_cast<unsigned long>(rv));
        g_failed += rounds * 4;
        g_api.SKF_DisConnectDev(dev);
        return;
    }
    for (int r = 0; r < rounds; ++r) {
        // ECB, one call.
        const Bytes ecbData = Pattern(64, seed + unsigned(r));
        Bytes got(64 + 16);
        ULONG len = ULONG(got.size());
        rv = g_api.SKF_EncryptInit(h, Param(iv));
        if (rv == SAR_OK)
            rv = g_api.SKF_Encrypt(h, const_cast<BYTE*>(ecbData.data()), 64, got.data(), &len);
        got.resize(rv == SAR_OK ? len : 0);
        Count(rv, got, Sm4(false, true, key, iv, ecbData), "SM4 ECB");

        // CBC of 400 bytes in updates of 176 and 224 bytes (several token
        // pieces each), both ways.
        const Bytes cbcData = Pattern(400, seed * 3 + unsigned(r));
        const Bytes cipher = Sm4(true, true, key, iv, cbcData);
        rv = g_api.SKF_EncryptInit(hc, Param(iv));
        if (rv == SAR_OK) rv = Stream(hc, true, cbcData, {176, 224}, &got);
        Count(rv, got, cipher, "SM4 CBC encryption");
        rv = g_api.SKF_DecryptInit(hc, Param(iv));
        if (rv == SAR_OK) rv = Stream(hc, false, cipher, {144, 256}, &got);
        Count(rv, got, cbcData, "SM4 CBC decryption");

        // A MAC over 320 bytes in updates of 160: the last CBC block.
        HANDLE mac = nullptr;
        const Bytes macData = Pattern(320, seed * 5 + unsigned(r));
        BLOCKCIPHERPARAM p = Param(iv);
        rv = g_api.SKF_MacInit(hc, &p, &mac);
        for (int part = 0; rv == SAR_OK && part < 2; ++part) {
            rv = g_api.SKF_MacUpdate(mac, const_cast<BYTE*>(macData.data() + 160 * part), 160);
            std::this_thread::yield();
        }
        got.assign(16, 0);
        len = 16;
        if (rv == SAR_OK) rv = g_api.SKF_MacFinal(mac, got.data(), &len);
        if (mac != nullptr) g_api.SKF_CloseHandle(mac);
        const Bytes all = Sm4(true, true, key, iv, macData);
        Count(rv, got, Bytes(all.end() - 16, all.end()), "SM4 MAC");
    }
    g_api.SKF_CloseHandle(hc);
    g_api.SKF_CloseHandle(h);
    g_api.SKF_DisConnectDev(dev);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s LIBRARY SERIAL THREADS ROUNDS SEED\n", argv[0]);
        return 2;
    }
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
#define SKF_FN(entry, name, impl, params, args) \
    g_api.name = reinterpret_cast<PFN_##name>(dlsym(lib, #name));
#include "skf_functions.h"
    if (g_api.SKF_ConnectDev == nullptr || g_api.SKF_MacFinal == nullptr) return 1;
    const int threads = std::atoi(argv[3]), rounds = std::atoi(argv[4]);
    const unsigned seed = unsigned(std::strtoul(argv[5], nullptr, 10));
    if (threads < 1 || threads > 64 || rounds < 1) return 2;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back(Worker, argv[2], rounds, seed + 17u * unsigned(t));
    for (std::thread& t : running) t.join();
    std::printf("answers %d wrong %d failed %d\n", g_answers.load(), g_wrong.load(),
                g_failed.load());
    return g_wrong == 0 && g_failed == 0 && g_answers == threads * rounds * 4 ? 0 : 1;
}
