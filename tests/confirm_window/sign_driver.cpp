// kv-confirm-sign: signs one message with confirmation through the device
// library, the way an application of the suite does, for the confirmation
// window's tests and screenshots.
//
//   kv-confirm-sign MESSAGE [PIN]
//
// Loads $KV_BUILD_DIR/lib/libTovren_Kalvio_LIB.so, opens the first token of
// $KVSOFT_TOKEN_DIR, logs in with PIN (default the test image's user PIN),
// makes a new SM2 key pair in 11 02 / 12 02 and signs MESSAGE with display
// flag 1. Writes "public <hex x||y>", then "ready" when the signing starts,
// then "result 0x<code>" and "signature <hex r||s>" to standard output.
// Exit status 0 when it came that far, 2 when the token could not be used.
//
// With KV_SIGN_EXIT_ON=FILE the signing runs on a thread of its own and main
// returns (after "exiting") as soon as FILE exists, the signing still under
// way: a host that ends while the confirmation shows.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "build_dir.h"
#include "KV_HD_Ulvar7/face/api.h"
#include "KV_HD_Ulvar7/keyobj/key_types.h"
#include "platform/dynlib.h"

namespace {

std::string Hex(const BYTE* p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

int Fail(const char* what, uint32_t rc) {
    std::printf("failed %s 0x%08x\n", what, rc);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string message = argv[1];
    const std::string pin = argc > 2 ? argv[2] : "907142";
    void* lib = kv::plat::LoadLibraryFile(kv_test::BuildPath("lib/libTovren_Kalvio_LIB.so"));
    auto get =
        lib ? kv::plat::ResolveSymbolAs<UkFn_GetFunctionList>(lib, "ukGetFunctionList") : nullptr;
    UkFunctionList* t = nullptr;
    if (get == nullptr || get(&t) != 0) return Fail("load", 0);
    t->InitEnv(nullptr);  // no relay here: only its absence is reported

    std::vector<char> paths(kUkPathSlot * kUkMaxTokens);
    DWORD count = kUkMaxTokens;
    if (uint32_t rc = t->EnumToken(paths.data(), &count); rc != 0 || count == 0)
        return Fail("enum", rc);
    UkTokenContext* h = nullptr;
    if (uint32_t rc = t->OpenToken(paths.data(), &h)) return Fail("open", rc);
    if (uint32_t rc =
            t->Login(h, 1, 1, reinterpret_cast<const BYTE*>(pin.data()), DWORD(pin.size())))
        return Fail("login", rc);

    UkFid pub{0x11, 2}, pri{0x12, 2};
    if (uint32_t rc = t->GenerateKeyPair(h, kUkAlgSm2, 256, 0, 0, &pub, &pri))
        return Fail("generate", rc);
    BYTE xy[64] = {};
    UkPubKeyBlob blob{256, xy, xy + 32};
    if (uint32_t rc = t->ExportPublicKey(h, kUkAlgSm2, &pub, &blob)) return Fail("export", rc);
    std::printf("public %s\n", Hex(xy, 64).c_str());

    const UkAsymKeyParam param{kUkAlgSm2, kUkUseSign, kUkPadNone, &pri, 0};
    CASymKeyObject* key = nullptr;
    if (uint32_t rc = t->AsymKeyInit(h, &param, &key)) return Fail("key", rc);
    std::printf("ready\n");
    std::fflush(stdout);
    // What the signing uses outlives main: it may still run while the
    // process ends.
    struct Signing {
        std::string message;
        BYTE sig[64] = {};
        DWORD sigLen = sizeof sig;
    };
    auto* s = new Signing{message};
    auto sign = [t, key, s] {
        const uint32_t rc =
            t->PrikeySign(key, 1, 0, reinterpret_cast<const BYTE*>(s->message.data()),
                          DWORD(s->message.size()), s->sig, &s->sigLen);
        std::printf("result 0x%08x\n", rc);
        if (rc == 0) std::printf("signature %s\n", Hex(s->sig, s->sigLen).c_str());
    };
    if (const char* go = std::getenv("KV_SIGN_EXIT_ON")) {
        std::thread(sign).detach();
        while (::access(go, F_OK) != 0) ::usleep(10 * 1000);  // the test's cap ends a hang
        std::printf("exiting\n");
        std::fflush(stdout);
        return 0;
    }
    sign();
    delete s;
    t->AsymKeyFinal(key);
    t->CloseToken(h);
    t->FinalEnv(nullptr);
    return 0;
}
