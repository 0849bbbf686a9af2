/*
 * Parses, checks and runs the host's crypto commands against the provider entry points reached
 * through Host::cp(). A command's words go through Args::Parse and then CheckCommand, which works
 * from the CommandForm table. RunCryptoCommand then parses them again and hands them to Run. Run
 * reads every input file, opens a Context on the named container, makes the provider calls and
 * writes any output file. Report prints each provider call's outcome with an error text taken from
 * errno. Run returns 0 on success, 1 when a file or provider call fails, and 2 when the words do
 * not fit the command.
 */
#include "BrenvoCSP/host/crypto_cmds.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "BrenvoCSP/host/error_names.h"
#include "BrenvoCSP/host/pin_answer.h"
#include "platform/cert_store.h"
#include "platform/files.h"
#include "platform/text.h"

namespace kv::csphost {

// Prints one result line per provider entry point and returns its outcome as a bool. On failure
// the code printed is errno as the call left it; on success it is 0, whatever errno holds.
bool Report(const char* entry, CSP_BOOL ok) {
    const std::uint32_t code = ok ? 0u : static_cast<std::uint32_t>(errno);
    std::printf("%s result=%d error=%s\n", entry, ok ? 1 : 0, ErrorText(code).c_str());
    return ok != 0;
}

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr CSP_DWORD kPublic = 6, kPrivate = 7;
constexpr CSP_DWORD kHashVal = 2, kKeyAlgId = 7, kKeyLen = 9, kCertificate = 26;

// An input file: a regular file of at most kMaxInputBytes; a directory, a
// device, a pipe, an unreadable or bigger file is refused by name.
bool ReadFile(const std::string& path, Bytes* out) {
    const kv::plat::ReadOutcome r = kv::plat::ReadRegularFile(path, *out, kMaxInputBytes);
    if (!r.ok())
        std::fprintf(stderr, "kvcsp-host: cannot read %s: %s\n", path.c_str(),
                     kv::plat::ReadFaultText(r, kMaxInputBytes).c_str());
    return r.ok();
}

// Truncates or creates the file. A failed open or a failed write both leave the stream failed, so
// both are reported. A zero length leaves an empty file.
bool WriteFile(const std::string& path, const std::uint8_t* data, std::size_t len) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(len));
    if (!out) std::fprintf(stderr, "kvcsp-host: cannot write %s\n", path.c_str());
    return bool(out);
}

// Maps a genkey KIND word to the algorithm or key-spec value given to GenKey. On an unknown word
// it returns false and leaves *alg untouched.
bool KindAlg(const std::string& kind, CSP_DWORD* alg) {
    static const std::map<std::string, CSP_DWORD> kKinds = {{"exchange", AT_KEYEXCHANGE},
                                                            {"signature", AT_SIGNATURE},
                                                            {"sm2-sign", 0x3E00},
                                                            {"sm2-exchange", 0xBE00},
                                                            {"des", 0x6601},
                                                            {"3des", 0x6603},
                                                            {"3des112", 0x6609},
                                                            {"aes", 0x6611},
                                                            {"aes128", 0x660E},
                                                            {"aes192", 0x660F},
                                                            {"aes256", 0x6610},
                                                            {"sm1", 0x6666},
                                                            {"rc4", 0x6801}};
    const auto it = kKinds.find(kind);
    if (it == kKinds.end()) return false;
    *alg = it->second;
    return true;
}

// Same lookup for the ALG word of hash, sign and verify; only these four names are accepted.
bool HashAlg(const std::string& name, CSP_DWORD* alg) {
    static const std::map<std::string, CSP_DWORD> kHashes = {
        {"md5", 0x8003}, {"sha1", 0x8004}, {"sha256", 0x800C}, {"sm3", 0x800F}};
    const auto it = kHashes.find(name);
    if (it == kHashes.end()) return false;
    *alg = it->second;
    return true;
}

// Options after the positional arguments.
struct Args {
    // Words that do not begin with "--", in order. The command word itself is never here, since
    // Parse starts at index 1.
    std::vector<std::string> pos;
    std::map<std::string, std::string> opt;  // "--x value"; flags map to "1"
    // What is wrong with the words, by name; empty when they parse.
    std::string Parse(const std::vector<std::string>& in) {
        static const char* kValued[] = {"--app",    "--bits",    "--flags",
                                        "--pubkey", "--keyspec", "--with-public"};
        // A valued option takes the next word whatever it looks like, so "--app --bits" sets --app
        // to "--bits". A repeated option keeps its last value.
        for (std::size_t i = 1; i < in.size(); ++i) {
            const std::string& a = in[i];
            if (a.rfind("--", 0) != 0) {
                pos.push_back(a);
                continue;
            }
            bool valued = false;
            for (const char* v : kValued) valued = valued || a == v;
            if (valued) {
                // A valued option in last place has no value and is refused by name.
                if (i + 1 >= in.size()) return a + " needs a value";
                opt[a] = in[++i];
            } else if (a == "--nohashoid" || a == "--pin-stdin") {
                opt[a].assign(1, '1');
            } else {
                return "unknown option " + a;
            }
        }
        return {};
    }
    bool Has(const char* k) const { return opt.count(k) != 0; }
    // A numeric option, checked by CheckCommand before.
    std::uint32_t Num(const char* k, std::uint32_t def) const {
        // When the value does not parse, ParseNumber leaves v alone, so the default comes back.
        // CheckCommand has already refused such values before Run uses them.
        const auto it = opt.find(k);
        std::uint32_t v = def;
        if (it != opt.end()) ParseNumber(it->second, 0xFFFFFFFFu, &v);
        return v;
    }
};

// The words each command takes: its positional arguments (min and max) and
// the options it knows beside --app and --pin-stdin.
struct CommandForm {
    // minPos and maxPos bound a.pos.size(). Import's SIZE_MAX lets it take any number of blob
    // files from one upward.
    const char* name;
    std::size_t minPos, maxPos;
    std::vector<const char*> options;
    bool container;  // NAME first: --app and --pin-stdin apply
};

const CommandForm* FormOf(const std::string& cmd) {
    // Every form but hash takes a container NAME, so --app and --pin-stdin are refused for hash.
    static const CommandForm kForms[] = {
        {"genkey", 2, 2, {"--bits", "--flags"}, true},
        {"hash", 2, 2, {}, false},
        {"sign", 4, 4, {"--nohashoid"}, true},
        {"verify", 4, 4, {"--nohashoid", "--pubkey", "--keyspec"}, true},
        {"encrypt", 3, 3, {}, true},
        {"decrypt", 3, 3, {}, true},
        {"export", 4, 4, {"--with-public"}, true},
        {"import", 2, SIZE_MAX, {}, true},
        {"set-cert", 3, 3, {}, true},
        {"get-cert", 3, 3, {}, true},
    };
    for (const CommandForm& f : kForms)
        if (cmd == f.name) return &f;
    return nullptr;
}

// Everything a command's words must be before anything is done with them.
std::string CheckCommand(const std::string& cmd, const Args& a) {
    const CommandForm* form = FormOf(cmd);
    if (form == nullptr) return "unknown command " + cmd;
    // Each option given must be one this command knows. A single foreign option fails the whole
    // command before anything else is checked.
    for (const auto& [name, value] : a.opt) {
        bool known = form->container && (name == "--app" || name == "--pin-stdin");
        for (const char* o : form->options) known = known || name == o;
        if (!known) return cmd + " has no option " + name;
    }
    if (a.pos.size() < form->minPos) return cmd + " needs more arguments";
    if (a.pos.size() > form->maxPos) return cmd + " takes no further word \"" + a.pos.back() + "\"";
    for (const std::string& p : a.pos)
        if (p.empty()) return cmd + ": an empty argument";
    std::uint32_t n = 0;
    // --bits is capped at 65535 because genkey shifts it into the top 16 bits of the GenKey flags.
    // For example, 2048 becomes 0x08000000 there, and anything larger would overflow the 32 bits.
    if (a.Has("--bits") && !ParseNumber(a.opt.at("--bits"), 0xFFFF, &n))
        return "--bits takes a number up to 65535, not \"" + a.opt.at("--bits") + "\"";
    for (const char* o : {"--flags", "--keyspec"})
        if (a.Has(o) && !ParseNumber(a.opt.at(o), 0xFFFFFFFFu, &n))
            return std::string(o) + " takes a number, not \"" + a.opt.at(o) + "\"";
    CSP_DWORD alg = 0;
    // The positional index depends on the form: genkey's KIND is pos[1] after NAME, while hash has
    // no NAME, so its ALG is pos[0]. The count checks above make these indexes valid.
    if (cmd == "genkey" && !KindAlg(a.pos[1], &alg)) return "unknown KIND " + a.pos[1];
    if (cmd == "hash" && !HashAlg(a.pos[0], &alg)) return "unknown ALG " + a.pos[0];
    if ((cmd == "sign" || cmd == "verify") && !HashAlg(a.pos[1], &alg))
        return "unknown ALG " + a.pos[1];
    // The KEYSPEC number is checked here so that Run's own ParseNumber on pos[1] cannot fail
    // silently and leave keySpec at 0.
    if ((cmd == "export" || cmd == "set-cert" || cmd == "get-cert") &&
        !ParseNumber(a.pos[1], 0xFFFFFFFFu, &n))
        return "KEYSPEC takes a number, not \"" + a.pos[1] + "\"";
    if (cmd == "export" && a.pos[2] != "public" && a.pos[2] != "private" &&
        a.pos[2] != "private-enveloped")
        return "export takes public, private or private-enveloped, not \"" + a.pos[2] + "\"";
    return {};
}

// A context on the container NAME ("-": a verification context), released
// when it goes.
class Context {
public:
    // With NAME "-" the container buffer is built but not passed: a null name and
    // CRYPT_VERIFYCONTEXT are passed instead. ok_ is true only when the acquire and, if asked for,
    // the PIN step both succeed.
    Context(Host& host, const std::string& name, const std::string& app, bool pinFromStdin = false)
        : host_(host) {
        std::vector<char> buf = ContainerArgument(name, app);
        const bool verify = name == "-";
        ok_ = Report("CPAcquireContext",
                     host.cp().AcquireContext(&h_, verify ? nullptr : buf.data(),
                                              verify ? CRYPT_VERIFYCONTEXT : 0, host.vtable()));
        // The user PIN from the first line of standard input (never an
        // argument, which others may read), handed over as PP_SIGNATURE_PIN.
        if (ok_ && pinFromStdin) {
            std::string pin = ReadPinLine();
            ok_ = Report("CPSetProvParam",
                         host.cp().SetProvParam(h_, PP_SIGNATURE_PIN,
                                                reinterpret_cast<std::uint8_t*>(pin.data()), 0));
            // The PIN copy is wiped as soon as the provider has been handed it.
            WipeString(&pin);
        }
    }
    ~Context() {
        // The context is released only while ok_ is set and a handle was returned.
        if (ok_ && h_) Report("CPReleaseContext", host_.cp().ReleaseContext(h_, 0));
    }
    bool ok() const { return ok_; }
    HCRYPTPROV h() const { return h_; }

private:
    Host& host_;
    HCRYPTPROV h_ = 0;
    bool ok_ = false;
};

// With empty input no HashData call is made, so the hash covers zero bytes. The caller owns *out
// and destroys it.
bool HashFile(Host& host, HCRYPTPROV h, CSP_DWORD alg, const Bytes& data, HCRYPTHASH* out) {
    if (!Report("CPCreateHash", host.cp().CreateHash(h, alg, 0, 0, out))) return false;
    if (data.empty()) return true;
    return Report("CPHashData",
                  host.cp().HashData(h, *out, data.data(), CSP_DWORD(data.size()), 0));
}

// Both GetKeyParam results are ignored: a failed query prints 0 for that field. n is reset to 4
// before the second call because the first may have changed it. It always returns true.
bool PrintKey(Host& host, HCRYPTPROV h, HCRYPTKEY k, const char* what) {
    CSP_DWORD alg = 0, bits = 0, n = 4;
    host.cp().GetKeyParam(h, k, kKeyAlgId, reinterpret_cast<std::uint8_t*>(&alg), &n, 0);
    n = 4;
    host.cp().GetKeyParam(h, k, kKeyLen, reinterpret_cast<std::uint8_t*>(&bits), &n, 0);
    std::printf("%s alg=0x%04x bits=%u\n", what, alg, bits);
    return true;
}

// Pointer fields of a private-key blob name the caller's memory: read from
// a file, they are pointed at this copy's bytes again (SM2: data at 24;
// enveloped RSA: the envelope at 32).
void Rebase(Bytes& blob) {
    // Only private blobs of at least 32 bytes with one of the algorithm values at bytes 4..7 are
    // touched. 0x3E00 and 0xBE00 are the values KindAlg gives sm2-sign and sm2-exchange. 0x2400
    // and 0xA400 count only when byte 2 is 1.
    if (blob.size() < 32 || blob[0] != kPrivate) return;
    const CSP_DWORD alg = CSP_DWORD(blob[4] | blob[5] << 8 | blob[6] << 16 | blob[7] << 24);
    std::size_t at = 0, to = 0;
    if (alg == 0x3E00 || alg == 0xBE00)
        at = 16, to = 24;
    else if ((alg == 0x2400 || alg == 0xA400) && blob[2] == 1)
        at = 24, to = 32;
    if (!at) return;
    // The 8 bytes at offset `at` receive the address of this buffer's byte `to`. For an SM2 blob,
    // bytes 16..23 then point at byte 24 of this copy.
    const std::uint64_t p = reinterpret_cast<std::uintptr_t>(blob.data()) + to;
    std::memcpy(blob.data() + at, &p, 8);
}

int Run(Host& host, const std::string& cmd, const Args& a) {
    std::string app;
    if (a.Has("--app")) app = a.opt.at("--app");
    const auto need = [&](std::size_t n) { return a.pos.size() == n; };
    const auto& cp = host.cp();
    // Hashing needs no container: a verification context is enough.
    if (cmd == "hash") {
        CSP_DWORD alg;
        Bytes data;
        if (!need(2) || !HashAlg(a.pos[0], &alg)) return 2;
        if (!ReadFile(a.pos[1], &data)) return 1;
        Context c(host, "-", "");
        if (!c.ok()) return 1;
        HCRYPTHASH x = 0;
        if (!HashFile(host, c.h(), alg, data, &x)) return 1;
        // 64 bytes is room for the value. n goes in as 64 and comes back as the value's real
        // length, which is how many bytes are printed in hex.
        Bytes v(64);
        CSP_DWORD n = 64;
        const bool ok =
            Report("CPGetHashParam", cp.GetHashParam(c.h(), x, kHashVal, v.data(), &n, 0));
        if (ok) std::printf("hash %s\n", kv::plat::HexEncode(v.data(), n).c_str());
        cp.DestroyHash(c.h(), x);
        return ok ? 0 : 1;
    }
    if (cmd == "genkey") {
        CSP_DWORD alg;
        if (!need(2) || !KindAlg(a.pos[1], &alg)) return 2;
        Context c(host, a.pos[0], app, a.Has("--pin-stdin"));
        if (!c.ok()) return 1;
        HCRYPTKEY k = 0;
        // Low 16 bits come from --flags and high 16 from --bits. For example, --bits 2048 with no
        // --flags gives 0x08000000.
        const CSP_DWORD flags = a.Num("--flags", 0) | (a.Num("--bits", 0) << 16);
        if (!Report("CPGenKey", cp.GenKey(c.h(), alg, flags, &k))) return 1;
        PrintKey(host, c.h(), k, "key");
        return Report("CPDestroyKey", cp.DestroyKey(c.h(), k)) ? 0 : 1;
    }
    if (cmd == "sign" || cmd == "verify") {
        CSP_DWORD alg;
        Bytes data;
        if (!need(4) || !HashAlg(a.pos[1], &alg)) return 2;
        if (!ReadFile(a.pos[2], &data)) return 1;
        // Every input is read before the provider is asked for anything.
        Bytes sig, blob;
        if (cmd == "verify" && !ReadFile(a.pos[3], &sig)) return 1;
        if (cmd == "verify" && a.Has("--pubkey") && !ReadFile(a.opt.at("--pubkey"), &blob))
            return 1;
        const CSP_DWORD flags = a.Has("--nohashoid") ? 1 : 0;
        Context c(host, a.pos[0], app, a.Has("--pin-stdin"));
        if (!c.ok()) return 1;
        HCRYPTHASH x = 0;
        if (!HashFile(host, c.h(), alg, data, &x)) return 1;
        bool ok;
        if (cmd == "sign") {
            CSP_DWORD n = 0;
            // The first SignHash call with a null buffer only fills n with the signature size. The
            // second call writes into a buffer of that size, and n then holds the bytes written.
            ok = Report("CPSignHash",
                        cp.SignHash(c.h(), x, AT_SIGNATURE, nullptr, flags, nullptr, &n));
            Bytes sig(n);
            ok = ok && Report("CPSignHash",
                              cp.SignHash(c.h(), x, AT_SIGNATURE, nullptr, flags, sig.data(), &n));
            if (ok) {
                std::printf("signature %u bytes\n", n);
                ok = WriteFile(a.pos[3], sig.data(), n);
            }
        } else {
            HCRYPTKEY k = 0;
            // The key that checks the signature is either the imported --pubkey blob or the
            // container's own key of --keyspec, which is AT_SIGNATURE when not given.
            if (a.Has("--pubkey")) {
                ok = Report("CPImportKey",
                            cp.ImportKey(c.h(), blob.data(), CSP_DWORD(blob.size()), 0, 0, &k));
            } else {
                ok = Report("CPGetUserKey",
                            cp.GetUserKey(c.h(), a.Num("--keyspec", AT_SIGNATURE), &k));
            }
            ok = ok && Report("CPVerifySignature",
                              cp.VerifySignature(c.h(), x, sig.data(), CSP_DWORD(sig.size()), k,
                                                 nullptr, flags));
            if (k) cp.DestroyKey(c.h(), k);
        }
        cp.DestroyHash(c.h(), x);
        return ok ? 0 : 1;
    }
    if (cmd == "encrypt" || cmd == "decrypt") {
        Bytes data;
        if (!need(3)) return 2;
        if (!ReadFile(a.pos[1], &data)) return 1;
        Context c(host, a.pos[0], app, a.Has("--pin-stdin"));
        if (!c.ok()) return 1;
        HCRYPTKEY k = 0;
        // Both directions use the container's exchange key and pass final as true, so each run is
        // one whole message.
        if (!Report("CPGetUserKey", cp.GetUserKey(c.h(), AT_KEYEXCHANGE, &k))) return 1;
        CSP_DWORD n = CSP_DWORD(data.size());
        bool ok;
        if (cmd == "encrypt") {
            // The sizing call passes the input length in n and gets back the room the cipher
            // needs. data is grown to that room, and n is set back to the input length for the
            // real call, which encrypts in place.
            ok = Report("CPEncrypt", cp.Encrypt(c.h(), k, 0, CSP_TRUE, 0, nullptr, &n, 0));
            const CSP_DWORD room = n;
            const CSP_DWORD inLen = CSP_DWORD(data.size());
            if (room > data.size()) data.resize(room);
            n = inLen;
            ok = ok &&
                 Report("CPEncrypt", cp.Encrypt(c.h(), k, 0, CSP_TRUE, 0, data.data(), &n, room));
        } else {
            // Decryption is in place and n comes back as the plain length, so only those bytes are
            // written out.
            ok = Report("CPDecrypt", cp.Decrypt(c.h(), k, 0, CSP_TRUE, 0, data.data(), &n));
        }
        if (ok) {
            std::printf("%s %u bytes\n", cmd == "encrypt" ? "cipher" : "plain", n);
            ok = WriteFile(a.pos[2], data.data(), n);
        }
        cp.DestroyKey(c.h(), k);
        return ok ? 0 : 1;
    }
    if (cmd == "export") {
        if (!need(4)) return 2;
        std::uint32_t keySpec = 0;
        ParseNumber(a.pos[1], 0xFFFFFFFFu, &keySpec);
        CSP_DWORD type, flags = 0;
        // "private-enveloped" is a private export with flags 1; CheckCommand has already ruled out
        // any other word.
        if (a.pos[2] == "public")
            type = kPublic;
        else if (a.pos[2] == "private")
            type = kPrivate;
        else if (a.pos[2] == "private-enveloped")
            type = kPrivate, flags = 1;
        else
            return 2;
        Context c(host, a.pos[0], app, a.Has("--pin-stdin"));
        if (!c.ok()) return 1;
        HCRYPTKEY k = 0;
        if (!Report("CPGetUserKey", cp.GetUserKey(c.h(), keySpec, &k))) return 1;
        CSP_DWORD n = 0;
        bool ok = Report("CPExportKey", cp.ExportKey(c.h(), k, 0, type, flags, nullptr, &n));
        const bool withPublic = a.Has("--with-public") && type == kPrivate;
        // For --with-public the buffer gets 300 bytes beyond the private blob's size and starts
        // with the "ExportWithPublic" text and its NUL. After the call, sizes[0] is the private
        // blob's length and sizes[1] is the length of the public blob that follows it.
        Bytes blob(n + (withPublic ? 300 : 0));
        CSP_DWORD sizes[2] = {CSP_DWORD(blob.size()), 0};
        if (withPublic) std::memcpy(blob.data(), "ExportWithPublic", 17);
        ok =
            ok && Report("CPExportKey", cp.ExportKey(c.h(), k, 0, type, flags, blob.data(), sizes));
        if (ok) {
            std::printf("blob %u bytes\n", sizes[0]);
            ok = WriteFile(a.pos[3], blob.data(), sizes[0]);
            if (ok && withPublic) {
                std::printf("public blob %u bytes\n", sizes[1]);
                ok = WriteFile(a.opt.at("--with-public"), blob.data() + sizes[0], sizes[1]);
            }
        }
        cp.DestroyKey(c.h(), k);
        return ok ? 0 : 1;
    }
    if (cmd == "import") {
        if (a.pos.size() < 2) return 2;
        // Every blob file is read before the context is opened, so a missing file fails the
        // command with no provider call made.
        std::vector<Bytes> blobs(a.pos.size() - 1);
        for (std::size_t i = 1; i < a.pos.size(); ++i)
            if (!ReadFile(a.pos[i], &blobs[i - 1])) return 1;
        Context c(host, a.pos[0], app, a.Has("--pin-stdin"));
        if (!c.ok()) return 1;
        bool ok = true;
        // In one context, so that an SM2 point and its private value that
        // follows make one pair.
        for (Bytes& blob : blobs) {
            Rebase(blob);
            HCRYPTKEY k = 0;
            // Report comes before `&& ok` so that every blob is still imported after an earlier
            // one failed. Any single failure still makes the command return 1.
            ok = Report("CPImportKey",
                        cp.ImportKey(c.h(), blob.data(), CSP_DWORD(blob.size()), 0, 0, &k)) &&
                 ok;
            if (k) {
                PrintKey(host, c.h(), k, "imported");
                cp.DestroyKey(c.h(), k);
            }
        }
        return ok ? 0 : 1;
    }
    if (cmd == "set-cert" || cmd == "get-cert") {
        if (!need(3)) return 2;
        std::uint32_t keySpec = 0;
        ParseNumber(a.pos[1], 0xFFFFFFFFu, &keySpec);
        Bytes cert;
        if (cmd == "set-cert" && !ReadFile(a.pos[2], &cert)) return 1;
        Context c(host, a.pos[0], app, a.Has("--pin-stdin"));
        if (!c.ok()) return 1;
        HCRYPTKEY k = 0;
        if (!Report("CPGetUserKey", cp.GetUserKey(c.h(), keySpec, &k))) return 1;
        bool ok;
        if (cmd == "set-cert") {
            // A certificate file shorter than 4 bytes fails without any provider call. SetKeyParam
            // is given the bytes only, with no length.
            ok = cert.size() >= 4 &&
                 Report("CPSetKeyParam", cp.SetKeyParam(c.h(), k, kCertificate, cert.data(), 0));
        } else {
            CSP_DWORD n = 0;
            // Same two-call pattern as signing: a null buffer to learn n, then the real read into
            // a buffer of that size.
            ok = Report("CPGetKeyParam", cp.GetKeyParam(c.h(), k, kCertificate, nullptr, &n, 0));
            cert.resize(n);
            ok = ok && Report("CPGetKeyParam",
                              cp.GetKeyParam(c.h(), k, kCertificate, cert.data(), &n, 0));
            if (ok) {
                std::printf("certificate %u bytes\n", n);
                ok = WriteFile(a.pos[2], cert.data(), n);
            }
        }
        cp.DestroyKey(c.h(), k);
        return ok ? 0 : 1;
    }
    // Reached only for a command Run does not know.
    return 2;
}

}  // namespace

// Lays out NAME, a NUL, and, when an app is given, the app, a NUL, "MultApp" with its own NUL. One
// more NUL ends the list. For example, "c1" with app "a" gives c1\0a\0MultApp\0\0, and "c1" alone
// gives c1\0\0.
std::vector<char> ContainerArgument(const std::string& name, const std::string& app) {
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back(0);
    if (!app.empty()) {
        buf.insert(buf.end(), app.begin(), app.end());
        buf.push_back(0);
        const char marker[] = "MultApp";
        buf.insert(buf.end(), marker, marker + sizeof marker);
    }
    buf.push_back(0);
    return buf;
}

// The same ten names FormOf knows; any other word is not a crypto command.
bool IsCryptoCommand(const std::string& cmd) {
    for (const char* c : {"genkey", "hash", "sign", "verify", "encrypt", "decrypt", "export",
                          "import", "set-cert", "get-cert"})
        if (cmd == c) return true;
    return false;
}

std::string CheckCryptoCommand(const std::vector<std::string>& args) {
    if (args.empty()) return "no command";
    Args a;
    // Parse faults are reported before form faults. An empty string means the words are fit to
    // run.
    if (std::string e = a.Parse(args); !e.empty()) return e;
    return CheckCommand(args[0], a);
}

int RunCryptoCommand(Host& host, const std::vector<std::string>& args) {
    Args a;
    // The words are parsed a second time into a fresh Args after checking, so Run only ever sees
    // checked words. Any fault gives 2 with no message printed here.
    if (!CheckCryptoCommand(args).empty() || !a.Parse(args).empty()) return 2;
    return Run(host, args[0], a);
}

bool ParseNumber(const std::string& text, std::uint32_t max, std::uint32_t* out) {
    // Decimal, or hexadecimal after 0x; no sign, blank or anything after.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    // Hex needs "0x" plus at least one more character. A bare "0x" is read as decimal, stops at
    // 'x' and is refused. For example, "0x10" gives 16 and "010" gives 10.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    // Trailing text, a value above max, or strtoull range overflow all fail, and *out is written
    // only on success.
    if (errno != 0 || end == nullptr || *end != '\0' || v > max) return false;
    *out = static_cast<std::uint32_t>(v);
    return true;
}

// Lists the certificate store's folder and each certificate. Key-provider fields are shown when an
// entry has them. It always returns 0.
int ListStore() {
    kv::plat::CertStore store;
    std::printf("store %s\n", store.Folder().c_str());
    for (const auto& e : store.List()) {
        if (e.keyProv)
            std::printf("cert %s container=%s provider=%s type=%u flags=%u keyspec=%u\n",
                        e.id.c_str(), e.keyProv->containerName.c_str(),
                        e.keyProv->providerName.c_str(), e.keyProv->provType, e.keyProv->flags,
                        e.keyProv->keySpec);
        else
            std::printf("cert %s\n", e.id.c_str());
    }
    return 0;
}

}  // namespace kv::csphost
