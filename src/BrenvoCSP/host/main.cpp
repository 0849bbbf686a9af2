// kvcsp-host: drives the provider as the operating system would.
//
//   kvcsp-host [--provider FILE] containers
//   kvcsp-host [--provider FILE] acquire [NAME] [--app APP] [--new|--delete] [--verify] [--silent]
//              [--flags N] [--pin-stdin]
//   kvcsp-host [--provider FILE] params
//   kvcsp-host [--provider FILE] genkey NAME KIND [--bits N] [--flags N]
//   kvcsp-host [--provider FILE] hash ALG FILE
//   kvcsp-host [--provider FILE] sign NAME ALG FILE SIGFILE [--nohashoid]
//   kvcsp-host [--provider FILE] verify NAME ALG FILE SIGFILE [--pubkey BLOBFILE] [--keyspec 1|2] [--nohashoid]
//   kvcsp-host [--provider FILE] encrypt NAME IN OUT
//   kvcsp-host [--provider FILE] decrypt NAME IN OUT
//   kvcsp-host [--provider FILE] export NAME KEYSPEC public|private|private-enveloped OUT [--with-public PUBOUT]
//   kvcsp-host [--provider FILE] import NAME BLOBFILE...   (an SM2 pair: its public-key blob,
//              then its private-key blob, in one command)
//   kvcsp-host [--provider FILE] set-cert NAME KEYSPEC CERTFILE
//   kvcsp-host [--provider FILE] get-cert NAME KEYSPEC OUT
//   kvcsp-host store
// (every NAME also takes --app APP and --pin-stdin, the user PIN as the
// first line of standard input; "-" as NAME: a verification context)
//
// Each call is reported as "<entry> result=<0|1> error=<last error>" with the
// error's symbolic name after it; the exit status is 0 when every call
// succeeded, 1 when one failed (also: "containers" with no token present),
// 2 for a usage or load error. --help prints the usage on standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BrenvoCSP/host/csp_host.h"
#include "BrenvoCSP/host/crypto_cmds.h"
#include "BrenvoCSP/host/pin_answer.h"

namespace {

using kv::csphost::Host;
using kv::csphost::Report;

constexpr char kUsage[] =
    "usage: kvcsp-host [--provider FILE] containers\n"
    "       kvcsp-host [--provider FILE] acquire [NAME] [--app APP] [--new|--delete] [--verify] "
    "[--silent]"
    " [--flags N] [--pin-stdin]\n"
    "       kvcsp-host [--provider FILE] params\n"
    "       kvcsp-host [--provider FILE] genkey NAME KIND [--bits N] [--flags N]\n"
    "       kvcsp-host [--provider FILE] hash ALG FILE\n"
    "       kvcsp-host [--provider FILE] sign NAME ALG FILE SIGFILE [--nohashoid]\n"
    "       kvcsp-host [--provider FILE] verify NAME ALG FILE SIGFILE [--pubkey BLOBFILE] "
    "[--keyspec 1|2]\n"
    "       kvcsp-host [--provider FILE] encrypt|decrypt NAME IN OUT      (the exchange key)\n"
    "       kvcsp-host [--provider FILE] export NAME KEYSPEC public|private|private-enveloped OUT"
    " [--with-public PUBOUT]\n"
    "       kvcsp-host [--provider FILE] import NAME BLOBFILE...          (an SM2 pair: PUB PRI)\n"
    "       kvcsp-host [--provider FILE] set-cert|get-cert NAME KEYSPEC FILE\n"
    "       kvcsp-host store\n"
    "       kvcsp-host --help\n"
    "NAME: a container, or - for a verification context; with --app APP and --pin-stdin (the user "
    "PIN\n"
    "      as the first line of standard input)\n"
    "KIND: exchange signature sm2-sign sm2-exchange des 3des 3des112 aes aes128 aes192 aes256 sm1 "
    "rc4\n"
    "ALG: md5 sha1 sha256 sm3\n"
    "N, KEYSPEC: a number in decimal or, after 0x, in hex (--bits at most 65535)\n"
    "export private: no key leaves the token; the blob holds a freshly generated pair of the key's "
    "size.\n"
    "import: an SM2 pair goes in as two blobs in one command, its public-key blob and then its\n"
    "        private-key blob (export's PUBOUT and OUT); a private-key blob alone is accepted and\n"
    "        held until the context ends, but nothing is written. An exchange pair needs the\n"
    "        container's signature pair, which it is wrapped under.\n"
    "containers: the containers of every present token; none present: a message and exit status "
    "1.\n"
    "Each call prints \"<entry> result=<0|1> error=0x<code> [NAME]\"; exit status 0 when every "
    "call\n"
    "succeeded, 1 when one failed, 2 for a usage or load error.\n";

// A usage error: what is wrong, by name, then the usage; status 2, nothing
// done (the provider is not even loaded).
int Usage(const std::string& problem = {}) {
    if (!problem.empty()) std::fprintf(stderr, "kvcsp-host: %s\n", problem.c_str());
    std::fputs(kUsage, stderr);
    return 2;
}

bool GetDword(Host& h, HCRYPTPROV prov, CSP_DWORD param, CSP_DWORD flags, const char* label) {
    CSP_DWORD v = 0, len = 4;
    const CSP_BOOL ok =
        h.cp().GetProvParam(prov, param, reinterpret_cast<std::uint8_t*>(&v), &len, flags);
    if (ok)
        std::printf("%s %u\n", label, v);
    else
        Report("CPGetProvParam", ok);
    return ok != 0;
}

bool Containers(Host& h, HCRYPTPROV prov) {
    CSP_DWORD tokens = 0, len = 4;
    if (!h.cp().GetProvParam(prov, PP_VENDOR_TOKEN_COUNT, reinterpret_cast<std::uint8_t*>(&tokens),
                             &len, 0))
        return Report("CPGetProvParam", CSP_FALSE);
    if (tokens == 0) {
        std::fputs("kvcsp-host: no token present\n", stderr);
        return false;
    }
    CSP_DWORD flags = CRYPT_FIRST;
    for (;;) {
        char name[129] = {};
        CSP_DWORD len = 128;
        if (!h.cp().GetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<std::uint8_t*>(name),
                                 &len, flags)) {
            if (errno == 259) return true;
            return Report("CPGetProvParam", CSP_FALSE);
        }
        std::printf("container %s\n", name);
        flags = 0;
    }
}

bool Params(Host& h, HCRYPTPROV prov) {
    bool all = true;
    char name[64] = {};
    CSP_DWORD len = sizeof name;
    if (h.cp().GetProvParam(prov, PP_NAME, reinterpret_cast<std::uint8_t*>(name), &len, 0))
        std::printf("name %s\n", name);
    else
        all = Report("CPGetProvParam", CSP_FALSE) && all;
    all = GetDword(h, prov, PP_VERSION, 0, "version") && all;
    all = GetDword(h, prov, PP_IMPTYPE, 0, "imptype") && all;
    all = GetDword(h, prov, PP_PROVTYPE, 0, "provtype") && all;
    all = GetDword(h, prov, PP_KEYSPEC, 0, "keyspec") && all;
    CSP_DWORD flags = CRYPT_FIRST;
    PROV_ENUMALGS a;
    for (;;) {
        len = sizeof a;
        if (!h.cp().GetProvParam(prov, PP_ENUMALGS, reinterpret_cast<std::uint8_t*>(&a), &len,
                                 flags))
            break;
        std::printf("alg 0x%04x %u %s\n", a.aiAlgid, a.dwBitLen, a.szName);
        flags = 0;
    }
    CSP_DWORD tokens = 0;
    len = 4;
    if (h.cp().GetProvParam(prov, PP_VENDOR_TOKEN_COUNT, reinterpret_cast<std::uint8_t*>(&tokens),
                            &len, 0)) {
        std::printf("tokens %u\n", tokens);
        for (CSP_DWORD i = 1; i <= tokens; ++i) {
            char sn[64] = {};
            len = sizeof sn;
            if (h.cp().GetProvParam(prov, PP_VENDOR_TOKEN_SN, reinterpret_cast<std::uint8_t*>(sn),
                                    &len, i))
                std::printf("token %u serial %s\n", i, sn);
            else
                all = Report("CPGetProvParam", CSP_FALSE) && all;
            CSP_DWORD certs = 0;
            len = 4;
            if (h.cp().GetProvParam(prov, PP_VENDOR_CERT_COUNT,
                                    reinterpret_cast<std::uint8_t*>(&certs), &len, i))
                std::printf("token %u certificates %u\n", i, certs);
            else
                all = Report("CPGetProvParam", CSP_FALSE) && all;
        }
    } else {
        all = Report("CPGetProvParam", CSP_FALSE) && all;
    }
    return all;
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the provider as its dialog helper for acquire --pin-stdin.
    if (kv::csphost::IsPinAnswerStart(argc)) return kv::csphost::ServePinAnswer();
    std::string provider = kv::csphost::DefaultProviderPath();
    std::vector<std::string> args(argv + 1, argv + argc);
    // Help asked for anywhere: the usage on standard output, nothing done.
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (!args.empty() && args[0] == "--provider") {
        if (args.size() < 2 || args[1].empty()) return Usage("--provider needs a file");
        provider = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.empty()) return Usage();
    const std::string cmd = args[0];
    // Everything the command line says is checked before the provider loads.
    CSP_DWORD acquireFlags = 0;
    std::string acquireName, acquireApp;
    bool haveName = false, acquirePin = false;
    if (cmd == "store" || cmd == "containers" || cmd == "params") {
        if (args.size() > 1) return Usage(cmd + " takes no further word \"" + args[1] + "\"");
    } else if (cmd == "acquire") {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& a = args[i];
            if (a == "--new") {
                acquireFlags |= CRYPT_NEWKEYSET;
            } else if (a == "--delete") {
                acquireFlags |= CRYPT_DELETEKEYSET;
            } else if (a == "--verify") {
                acquireFlags |= CRYPT_VERIFYCONTEXT;
            } else if (a == "--silent") {
                acquireFlags |= CRYPT_SILENT;
            } else if (a == "--pin-stdin") {
                acquirePin = true;
            } else if (a == "--flags") {
                std::uint32_t v = 0;
                if (i + 1 >= args.size()) return Usage("--flags needs a value");
                if (!kv::csphost::ParseNumber(args[++i], 0xFFFFFFFFu, &v))
                    return Usage("--flags takes a number, not \"" + args[i] + "\"");
                acquireFlags = v;
            } else if (a == "--app") {
                if (i + 1 >= args.size()) return Usage("--app needs a value");
                acquireApp = args[++i];
            } else if (!a.empty() && a[0] == '-') {
                return Usage("acquire has no option " + a);
            } else if (!haveName) {
                acquireName = a;
                haveName = true;
            } else {
                return Usage("acquire takes one NAME, not also \"" + a + "\"");
            }
        }
    } else if (kv::csphost::IsCryptoCommand(cmd)) {
        if (const std::string e = kv::csphost::CheckCryptoCommand(args); !e.empty())
            return Usage(e);
    } else {
        return Usage("unknown command \"" + cmd + "\"");
    }
    if (cmd == "store") return kv::csphost::ListStore();

    Host host;
    if (const std::string err = host.Load(provider); !err.empty()) {
        std::fprintf(stderr, "kvcsp-host: %s\n", err.c_str());
        return 2;
    }
    bool ok = true;
    if (cmd == "containers" || cmd == "params") {
        HCRYPTPROV prov = 0;
        if (!Report("CPAcquireContext",
                    host.cp().AcquireContext(&prov, nullptr, CRYPT_VERIFYCONTEXT, host.vtable())))
            return 1;
        ok = cmd == "containers" ? Containers(host, prov) : Params(host, prov);
        ok = Report("CPReleaseContext", host.cp().ReleaseContext(prov, 0)) && ok;
    } else if (cmd == "acquire") {
        const std::string& name = acquireName;
        const std::string& app = acquireApp;
        const CSP_DWORD flags = acquireFlags;
        std::vector<char> buf = kv::csphost::ContainerArgument(name, app);
        HCRYPTPROV prov = 0;
        {
            // The PIN the selection or creation asks for, from standard
            // input in place of the PIN dialog.
            kv::csphost::PinAnswer answer;
            if (acquirePin) {
                std::string pin = kv::csphost::ReadPinLine();
                std::string why;
                const bool ready = answer.Begin(pin, &why);
                kv::csphost::WipeString(&pin);
                if (!ready) {
                    std::fprintf(stderr, "kvcsp-host: %s\n", why.c_str());
                    host.Unload();
                    return 1;
                }
            }
            ok = Report(
                "CPAcquireContext",
                host.cp().AcquireContext(&prov, haveName || !app.empty() ? buf.data() : nullptr,
                                         flags, host.vtable()));
        }
        if (ok && prov) {
            char cont[129] = {};
            CSP_DWORD len = 128;
            if (host.cp().GetProvParam(prov, PP_CONTAINER, reinterpret_cast<std::uint8_t*>(cont),
                                       &len, 0))
                std::printf("container %s\n", cont);
            for (CSP_DWORD keySpec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
                HCRYPTKEY key = 0;
                if (host.cp().GetUserKey(prov, keySpec, &key)) {
                    std::printf("userkey %u present\n", keySpec);
                    host.cp().DestroyKey(prov, key);
                }
            }
            ok = Report("CPReleaseContext", host.cp().ReleaseContext(prov, 0)) && ok;
        }
    } else {
        ok = kv::csphost::RunCryptoCommand(host, args) == 0;
    }
    std::printf("stubs verify=%d hwnd=%d\n", Host::verifyImageCalls(), Host::returnHwndCalls());
    std::fflush(stdout);
    host.Unload();
    return ok ? 0 : 1;
}
