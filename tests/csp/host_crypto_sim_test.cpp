// kvcsp-host's key, signature, cipher, blob and certificate commands against
// simulated tokens of both kinds through the build's SKF library: each
// command a process of its own, as a CryptoAPI caller would be.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "common/notify_socket.h"
#include "common/suite_settings.h"
#include "ossl_certs.h"
#include "ossl_keys.h"
#include "prov_fixture.h"
#include "build_dir.h"
#include "sim_process.h"

namespace csp_test {
namespace {

std::string Shell(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[512];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

Bytes ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteAll(const fs::path& p, const Bytes& b) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class HostSim : public ::testing::Test {
protected:
    void SetUp() override {
        env = std::make_unique<ProvEnv>();
        env->Settings(1);
        ::setenv("KVSOFT_WAIT_SCALE", "1:8000", 0);
        const fs::path lib = env->root / "lib";
        fs::create_directories(lib);
        for (const char* f : {"libTovren_Kalvio_RIRUV.so", "libTovren_Kalvio_LIB.so"})
            fs::copy_file(kv_test::BuildPath(std::string("lib/") + f), lib / f);
        so = (lib / "libTovren_Kalvio_CSP.so").string();
        fs::copy_file(KV_CSP_SO, so);
        host = "'" KV_CSP_HOST "' --provider '" + so + "' ";
        pin = SuiteSettings_Get().factoryUserPin;
    }
    void TearDown() override {
        if (env) {
            EXPECT_EQ(env->Logs().find(pin), std::string::npos);
        }
        sim.stop();
        env.reset();
    }
    // One personalised token (kind 2: a display token).
    void Serve(const std::string& serial, bool kind2) {
        ASSERT_EQ(sim.startPersonalised(
                      {{serial, kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid,
                        kind2 ? std::array<uint8_t, 4>{0x03, 0x01, 0x80, 0x00}
                              : std::array<uint8_t, 4>{0x03, 0x01, 0x00, 0x00}}}),
                  "");
        sim.exportTokenDir();
        sim.control(serial, "button auto-press");
    }
    // A host command with the PIN on standard input.
    std::string WithPin(const std::string& args) {
        return Shell("echo '" + pin + "' | " + host + args + " --pin-stdin");
    }
    std::string Host(const std::string& args) { return Shell(host + args); }
    fs::path F(const char* name) const { return env->root / name; }

    // An exchange key made in container SRC (genkey's kind and bits) and
    // exported to F("pri") as a private-key blob, its public blob to F(pub);
    // then the container E made (which removes SRC: it holds no certificate).
    void KeyMadeElsewhere(const std::string& kindAndBits, const char* pub) {
        std::string out = Host("acquire SRC --new");
        ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
        ASSERT_TRUE(Ok(WithPin("genkey SRC " + kindAndBits), "CPGenKey"));
        ASSERT_TRUE(Ok(WithPin("export SRC 1 private '" + F("pri").string() + "' --with-public '" +
                               F(pub).string() + "'"),
                       "CPExportKey"));
        out = Host("acquire E --new");
        ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
    }

    // Runs `import` (a host command with the PIN, of `blobs` blobs) with the
    // host stopped by the token after its write 1, 2, ... each time on the
    // token as it was before, until an import ends whole; check(killed)
    // after each.
    void EveryStop(const std::string& serial, const std::string& import,
                   const std::function<void(bool killed)>& check, int blobs = 1) {
        sim.stop();
        std::string start;
        {
            std::ifstream in(sim.imagePath(serial), std::ios::binary);
            start.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        ASSERT_FALSE(start.empty());
        bool killed = true;
        int n = 1;
        for (; killed && n < 200; ++n) {
            SCOPED_TRACE("stopped after write " + std::to_string(n));
            sim.stop();
            {
                std::ofstream out(sim.imagePath(serial), std::ios::binary | std::ios::trunc);
                out << start;
            }
            ASSERT_EQ(sim.serve({serial}), "");
            ASSERT_EQ(sim.control(serial, "kill-writer " + std::to_string(n)), "ok");
            const std::string out = WithPin(import);
            int whole = 0;
            for (std::size_t at = 0; (at = out.find("CPImportKey result=1", at)) != out.npos; ++at)
                ++whole;
            killed = whole < blobs;
            sim.control(serial, "kill-writer 0");
            check(killed);
            if (::testing::Test::HasFatalFailure()) return;
        }
        EXPECT_GT(n, 3) << "the host was never stopped";
        EXPECT_FALSE(killed) << "the import never finished";
    }

    // Whether container `cont`'s exchange pair deciphers what OpenSSL
    // enciphered under `pub` (an exported public-key blob: the modulus
    // little-endian after its 20-byte header; the provider takes the cipher
    // text in CryptoAPI's byte order).
    void ExpectDeciphersUnder(const std::string& cont, const Bytes& pub) {
        ASSERT_GT(pub.size(), 20u);
        const Bytes modulus(pub.rbegin(), pub.rbegin() + (pub.size() - 20));
        EVP_PKEY* key = kv_test::OsslRsaPublicKey(modulus);
        ASSERT_NE(key, nullptr);
        EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
        Bytes cipher(modulus.size());
        size_t clen = cipher.size();
        const Bytes plain = {'p', 'a', 'i', 'r'};
        EXPECT_EQ(EVP_PKEY_encrypt_init(c), 1);
        EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
        EXPECT_EQ(EVP_PKEY_encrypt(c, cipher.data(), &clen, plain.data(), plain.size()), 1);
        EVP_PKEY_CTX_free(c);
        EVP_PKEY_free(key);
        cipher.resize(clen);
        WriteAll(F("cipher"), Bytes(cipher.rbegin(), cipher.rend()));
        const std::string back = WithPin("decrypt " + cont + " '" + F("cipher").string() + "' '" +
                                         F("back").string() + "'");
        EXPECT_TRUE(Ok(back, "CPDecrypt")) << back;
        EXPECT_EQ(ReadAll(F("back")), plain) << "a private key that does not match";
    }
    static bool Ok(const std::string& out, const char* entry) {
        return out.find(std::string(entry) + " result=1") != std::string::npos;
    }

    std::unique_ptr<ProvEnv> env;
    kv::sim::SimProcess sim;
    std::string so, host, pin;
};

// Signatures with RSA 1024 and 2048 and SM2 on both token kinds: verified by
// the provider with the container's key, with an exported public key in a
// verification context, and by OpenSSL.
TEST_F(HostSim, SignaturesOnBothTokenKinds) {
    for (bool kind2 : {false, true}) {
        SCOPED_TRACE(kind2 ? "kind 2" : "kind 1");
        ASSERT_NO_FATAL_FAILURE(Serve(kind2 ? "HOSTK2" : "HOSTK1", kind2));
        env->Script({ProvEnv::Pin(pin)});
        WriteAll(F("msg"), {'p', 'a', 'y', ' ', '1', '0'});
        struct Case {
            const char* cont;
            const char* kind;
            const char* bits;
            const char* hash;
        } cases[] = {{"R1", "signature", "1024", "sha1"},
                     {"R2", "signature", "2048", "sha256"},
                     {"S2", "sm2-sign", "0", "sm3"}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.cont);
            std::string out = Host(std::string("acquire ") + c.cont + " --new");
            ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
            out = WithPin(std::string("genkey ") + c.cont + " " + c.kind + " --bits " + c.bits);
            ASSERT_TRUE(Ok(out, "CPGenKey")) << out;
            out = WithPin(std::string("sign ") + c.cont + " " + c.hash + " '" + F("msg").string() +
                          "' '" + F("sig").string() + "'");
            ASSERT_TRUE(Ok(out, "CPSignHash")) << out;
            out = Host(std::string("verify ") + c.cont + " " + c.hash + " '" + F("msg").string() +
                       "' '" + F("sig").string() + "'");
            EXPECT_TRUE(Ok(out, "CPVerifySignature")) << out;
            out = Host(std::string("export ") + c.cont + " 2 public '" + F("pub").string() + "'");
            ASSERT_TRUE(Ok(out, "CPExportKey")) << out;
            const Bytes pub = ReadAll(F("pub")), sig = ReadAll(F("sig"));
            if (c.kind[0] == 's' && c.kind[1] == 'i') {
                // OpenSSL: the modulus of the blob, the signature reversed.
                const std::size_t n = pub.size() - 20;
                EXPECT_EQ(sig.size(), n);
                const Bytes modulus(pub.rbegin(), pub.rbegin() + n);
                EVP_PKEY* key = kv_test::OsslRsaPublicKey(modulus);
                ASSERT_NE(key, nullptr);
                unsigned char d[32];
                unsigned int dl = 0;
                const Bytes msg = ReadAll(F("msg"));
                EVP_Digest(msg.data(), msg.size(), d, &dl, EVP_get_digestbyname(c.hash), nullptr);
                Bytes info = c.hash[3] == '1'
                                 ? Bytes{0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14}
                                 : Bytes{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                         0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
                info.insert(info.end(), d, d + dl);
                EXPECT_TRUE(RsaVerifyRaw(key, info, Bytes(sig.rbegin(), sig.rend())));
                EVP_PKEY_free(key);
                // The exported key verifies in a verification context.
                out = Host(std::string("verify - ") + c.hash + " '" + F("msg").string() + "' '" +
                           F("sig").string() + "' --pubkey '" + F("pub").string() + "'");
                EXPECT_TRUE(Ok(out, "CPVerifySignature")) << out;
            } else {
                EXPECT_EQ(sig.size(), 64u);
            }
            // A changed message fails.
            WriteAll(F("other"), {'p', 'a', 'y', ' ', '9', '9'});
            out = Host(std::string("verify ") + c.cont + " " + c.hash + " '" + F("other").string() +
                       "' '" + F("sig").string() + "'");
            EXPECT_FALSE(Ok(out, "CPVerifySignature")) << out;
        }
        EXPECT_EQ(env->Requests().size(), 1u);  // one PIN, then the cached one
        sim.stop();
    }
}

// The edge cases of key generation, blobs and ciphers as the host reports
// them.
TEST_F(HostSim, EdgeCasesThroughTheHost) {
    ASSERT_NO_FATAL_FAILURE(Serve("HOSTE1", false));
    env->Script({ProvEnv::Pin(pin)});
    std::string out = Host("acquire E --new");
    ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
    struct Case {
        std::string args;
        const char* expect;
    };
    WriteAll(F("sm2pub"), Bytes(141, 0));
    Bytes sm2pub(141, 0);
    sm2pub[0] = 6, sm2pub[1] = 2, sm2pub[5] = 0x3E;
    WriteAll(F("sm2pub"), sm2pub);
    const Case cases[] = {
        {"genkey E rc4 --bits 32", "CPGenKey result=0 error=0x80090009"},
        {"genkey E rc4 --bits 41", "CPGenKey result=0 error=0x80090009"},
        {"genkey E rc4 --bits 40", "key alg=0x6801 bits=40"},
        {"genkey E 3des112", "key alg=0x6609 bits=128"},
        {"genkey E signature --bits 4096", "CPGenKey result=0 error=0x80090009"},
        {"genkey E exchange --bits 2048", "key alg=0xa400 bits=2048"},
        {"genkey E sm2-sign", "CPGenKey result=0 error=0x000021a3"},
        {"export E 1 public '" + F("x").string() + "'", "blob 276 bytes"},
        {"export E 1 private '" + F("x").string() + "'", "blob 1172 bytes"},
        {"export E 1 private-enveloped '" + F("x").string() + "'", "CPExportKey result=1"},
        {"import E '" + F("sm2pub").string() + "'", "CPImportKey result=0 error=0x80090005"},
        {"export E 2 public '" + F("x").string() + "'", "CPGetUserKey result=0 error=0x8009000d"},
    };
    for (const Case& c : cases) {
        out = WithPin(c.args);
        EXPECT_NE(out.find(c.expect), std::string::npos) << c.args << "\n" << out;
    }
    // Exchange encryption deciphered on the token.
    WriteAll(F("plain"), {'s', 'e', 'c', 'r', 'e', 't'});
    out = Host("encrypt E '" + F("plain").string() + "' '" + F("cipher").string() + "'");
    ASSERT_NE(out.find("cipher 256 bytes"), std::string::npos) << out;
    out = WithPin("decrypt E '" + F("cipher").string() + "' '" + F("back").string() + "'");
    ASSERT_TRUE(Ok(out, "CPDecrypt")) << out;
    EXPECT_EQ(ReadAll(F("back")), ReadAll(F("plain")));
}

// Private-key blobs out of one container and into another, then signing;
// a certificate on the exchange key reaches the store and the tool; a
// second process signs with the cached PIN.
TEST_F(HostSim, BlobsCertificatesAndTheCachedPin) {
    ASSERT_NO_FATAL_FAILURE(Serve("HOSTB1", true));
    env->Script({ProvEnv::Pin(pin), ProvEnv::Pin(pin)});
    std::string out = Host("acquire SRC --new");
    ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
    ASSERT_TRUE(Ok(WithPin("genkey SRC signature"), "CPGenKey"));
    ASSERT_TRUE(Ok(WithPin("genkey SRC exchange"), "CPGenKey"));
    out = WithPin("export SRC 1 private '" + F("pri").string() + "' --with-public '" +
                  F("pub").string() + "'");
    ASSERT_NE(out.find("blob 596 bytes"), std::string::npos) << out;
    ASSERT_NE(out.find("public blob 148 bytes"), std::string::npos) << out;
    // A certificate for SRC's exchange key: on the token, in the store with
    // its property, and 1539 at the tool's socket. (A new container removes
    // the others without a certificate.)
    std::string folder;
    ASSERT_TRUE(kv::notify::EnsureUserFolder(&folder));
    kv::notify::Listener tool;
    ASSERT_EQ(tool.Open(kv::notify::SocketPath()), 0);
    ASSERT_TRUE(Ok(Host("export SRC 1 public '" + F("xpub").string() + "'"), "CPExportKey"));
    const Bytes xpub = ReadAll(F("xpub"));
    EVP_PKEY* key = kv_test::OsslRsaPublicKey(Bytes(xpub.rbegin(), xpub.rbegin() + 128));
    const Bytes cert = MakeCert(key, "Host Holder");
    EVP_PKEY_free(key);
    WriteAll(F("cert"), cert);
    out = WithPin("set-cert SRC 1 '" + F("cert").string() + "'");
    ASSERT_TRUE(Ok(out, "CPSetKeyParam")) << out;
    kv::notify::Received r;
    ASSERT_EQ(tool.Next(5000, &r), 1);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.record.command, 1539u);
    out = Host("store");
    EXPECT_NE(
        out.find("container=SRC provider=BRENVO FOR Kalvio CSP v1.1.0 type=1 flags=0 keyspec=1"),
        std::string::npos)
        << out;
    out = Host("get-cert SRC 1 '" + F("back").string() + "'");
    ASSERT_TRUE(Ok(out, "CPGetKeyParam")) << out;
    EXPECT_EQ(ReadAll(F("back")), cert);

    // As the signature pair of another container.
    Bytes pri = ReadAll(F("pri"));
    pri[4] = 0x00, pri[5] = 0x24;
    WriteAll(F("pri"), pri);
    ASSERT_TRUE(Ok(Host("acquire DST --new"), "CPAcquireContext"));
    ASSERT_TRUE(Ok(WithPin("genkey DST signature"), "CPGenKey"));
    out = WithPin("import DST '" + F("pri").string() + "'");
    ASSERT_NE(out.find("imported alg=0x2400 bits=1024"), std::string::npos) << out;
    WriteAll(F("msg"), {'d', 'o', 'c'});
    ASSERT_TRUE(Ok(WithPin("sign DST sha1 '" + F("msg").string() + "' '" + F("sig").string() + "'"),
                   "CPSignHash"));
    out = Host("verify - sha1 '" + F("msg").string() + "' '" + F("sig").string() + "' --pubkey '" +
               F("pub").string() + "'");
    EXPECT_TRUE(Ok(out, "CPVerifySignature")) << out;

    // With pincache 1 a second process signs with the cached PIN.
    env->Script({});
    out = Host("sign DST sha256 '" + F("msg").string() + "' '" + F("sig2").string() + "'");
    EXPECT_TRUE(Ok(out, "CPSignHash")) << out;
    EXPECT_TRUE(env->Requests().empty());

    // An XML message on this display token: confirmed on the button; an
    // RSA signature refused there answers 0x800704C7.
    const std::string xml = "<T><D><a>Payee: X</a><b>Amount: 10</b></D></T>";
    WriteAll(F("xml"), Bytes(xml.begin(), xml.end()));
    out = Host("sign DST sha256 '" + F("xml").string() + "' '" + F("sig3").string() + "'");
    EXPECT_TRUE(Ok(out, "CPSignHash")) << out;
    out = Host("verify - sha256 '" + F("xml").string() + "' '" + F("sig3").string() +
               "' --pubkey '" + F("pub").string() + "'");
    EXPECT_TRUE(Ok(out, "CPVerifySignature")) << out;
    sim.control("HOSTB1", "button auto-refuse");
    out = Host("sign DST sha256 '" + F("xml").string() + "' '" + F("sig4").string() + "'");
    EXPECT_NE(out.find("CPSignHash result=0 error=0x800704c7"), std::string::npos) << out;
    // The raw data reached the provider's logs and trace by length only.
    EXPECT_EQ(env->Logs().find("Payee"), std::string::npos);
}

// CPImportKey replacing a container's exchange pair, the host stopped by the
// token after each of its token writes: the next process finds the old pair
// or the new one, whose private key deciphers what OpenSSL enciphered under
// the listed public key.
TEST_F(HostSim, AnImportStoppedAnywhereLeavesTheOldPairOrTheNew) {
    const std::string serial = "HOSTI1";
    ASSERT_NO_FATAL_FAILURE(Serve(serial, false));
    env->Script({ProvEnv::Pin(pin)});
    // The new key comes out of another container.
    ASSERT_NO_FATAL_FAILURE(KeyMadeElsewhere("exchange --bits 2048", "newpub"));
    ASSERT_TRUE(Ok(WithPin("genkey E signature"), "CPGenKey"));
    ASSERT_TRUE(Ok(WithPin("genkey E exchange"), "CPGenKey"));
    ASSERT_TRUE(Ok(Host("export E 1 public '" + F("oldpub").string() + "'"), "CPExportKey"));
    const Bytes oldPub = ReadAll(F("oldpub")), newPub = ReadAll(F("newpub"));
    ASSERT_NE(oldPub, newPub);
    EveryStop(serial, "import E '" + F("pri").string() + "'", [&](bool killed) {
        // The pair the next process finds.
        ASSERT_TRUE(Ok(Host("export E 1 public '" + F("pub").string() + "'"), "CPExportKey"));
        const Bytes pub = ReadAll(F("pub"));
        EXPECT_TRUE(pub == oldPub || pub == newPub)
            << "the exchange pair is neither the old nor the new";
        if (!killed) {
            EXPECT_EQ(pub, newPub);
        }
        ExpectDeciphersUnder("E", pub);
    });
}

// CPImportKey of a signature key into a container that has one: a blob the
// token refuses (public exponent 3) fails and leaves the old key signing;
// the host stopped by the token after each of its writes leaves the old key
// or the imported one signing, never a third.
TEST_F(HostSim, ASignatureKeyImportRefusedOrStoppedKeepsTheOldKeyOrTheNew) {
    const std::string serial = "HOSTS1";
    ASSERT_NO_FATAL_FAILURE(Serve(serial, false));
    env->Script({ProvEnv::Pin(pin)});
    std::string out = Host("acquire SRC --new");
    ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
    ASSERT_TRUE(Ok(WithPin("genkey SRC signature --bits 1024"), "CPGenKey"));
    ASSERT_TRUE(Ok(WithPin("export SRC 2 private '" + F("pri").string() + "' --with-public '" +
                           F("newpub").string() + "'"),
                   "CPExportKey"));
    out = Host("acquire E --new");
    ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
    ASSERT_TRUE(Ok(WithPin("genkey E signature --bits 1024"), "CPGenKey"));
    ASSERT_TRUE(Ok(WithPin("genkey E exchange"), "CPGenKey"));
    ASSERT_TRUE(Ok(Host("export E 2 public '" + F("oldpub").string() + "'"), "CPExportKey"));
    const Bytes oldPub = ReadAll(F("oldpub")), newPub = ReadAll(F("newpub"));
    ASSERT_NE(oldPub, newPub);
    WriteAll(F("msg"), {'p', 'a', 'y', ' ', '4', '2'});
    // Which of the two keys E's signature pair signs with (none: "").
    auto signer = [&]() -> std::string {
        const std::string o =
            WithPin("sign E sha256 '" + F("msg").string() + "' '" + F("sig").string() + "'");
        if (!Ok(o, "CPSignHash")) return "";
        for (const char* which : {"oldpub", "newpub"})
            if (Ok(Host("verify - sha256 '" + F("msg").string() + "' '" + F("sig").string() +
                        "' --pubkey '" + F(which).string() + "'"),
                   "CPVerifySignature"))
                return which;
        return "";
    };
    ASSERT_EQ(signer(), "oldpub");
    // A blob the token refuses: its public exponent 3 (RSAPUBKEY at 8: magic,
    // bit length, exponent).
    Bytes refused = ReadAll(F("pri"));
    ASSERT_GT(refused.size(), 20u);
    refused[16] = 3;
    refused[17] = refused[18] = refused[19] = 0;
    WriteAll(F("pri3"), refused);
    out = WithPin("import E '" + F("pri3").string() + "'");
    EXPECT_FALSE(Ok(out, "CPImportKey")) << out;
    EXPECT_EQ(signer(), "oldpub") << "a refused import changed the signing key";
    EveryStop(serial, "import E '" + F("pri").string() + "'", [&](bool killed) {
        const std::string now = signer();
        EXPECT_TRUE(now == "oldpub" || now == "newpub") << "the signing key is neither";
        if (!killed) {
            EXPECT_EQ(now, "newpub");
        }
    });
}

// CPImportKey of a signature key into an empty container, RSA 1024 and 2048
// and SM2 (its point, then its private value), the host stopped by the token
// after each of its writes: the next process finds the container as it was
// (no signature key, and never the pair generated to wrap the import) or
// with the imported key, which signs.
TEST_F(HostSim, ASignatureKeyImportIntoAnEmptyContainerStoppedAnywhereLeavesItEmptyOrWithTheKey) {
    const struct {
        const char* serial;
        const char* kind;
        const char* bits;
        const char* hash;
    } cases[] = {{"HOSTW1", "signature", "1024", "sha256"},
                 {"HOSTW2", "signature", "2048", "sha256"},
                 {"HOSTW3", "sm2-sign", "0", "sm3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + c.bits);
        ASSERT_NO_FATAL_FAILURE(Serve(c.serial, false));
        env->Script({ProvEnv::Pin(pin)});
        const bool sm2 = c.kind[0] == 's' && c.kind[1] == 'm';
        std::string out = Host("acquire SRC --new");
        ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
        ASSERT_TRUE(
            Ok(WithPin(std::string("genkey SRC ") + c.kind + " --bits " + c.bits), "CPGenKey"));
        ASSERT_TRUE(Ok(WithPin("export SRC 2 private '" + F("pri").string() + "' --with-public '" +
                               F("newpub").string() + "'"),
                       "CPExportKey"));
        out = Host("acquire E --new");
        ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
        out = Host("export E 2 public '" + F("pub").string() + "'");
        ASSERT_NE(out.find("CPGetUserKey result=0 error=0x8009000d"), std::string::npos) << out;
        const Bytes newPub = ReadAll(F("newpub"));
        WriteAll(F("msg"), {'p', 'a', 'y', ' ', '7', '6'});
        const std::string import = "import E " +
                                   (sm2 ? "'" + F("newpub").string() + "' " : std::string()) + "'" +
                                   F("pri").string() + "'";
        EveryStop(
            c.serial, import,
            [&](bool killed) {
                EXPECT_NE(Host("containers").find("container E"), std::string::npos)
                    << "the container went";
                const std::string o = Host("export E 2 public '" + F("pub").string() + "'");
                if (!Ok(o, "CPExportKey")) {
                    EXPECT_TRUE(killed) << o;
                    EXPECT_NE(o.find("CPGetUserKey result=0 error=0x8009000d"), std::string::npos)
                        << "neither empty nor holding a key: " << o;
                    return;
                }
                ASSERT_EQ(ReadAll(F("pub")), newPub)
                    << "the signature key is neither absent nor the imported one";
                const std::string s = WithPin(std::string("sign E ") + c.hash + " '" +
                                              F("msg").string() + "' '" + F("sig").string() + "'");
                ASSERT_TRUE(Ok(s, "CPSignHash")) << s;
                if (!sm2) {
                    const std::string v =
                        Host(std::string("verify - ") + c.hash + " '" + F("msg").string() + "' '" +
                             F("sig").string() + "' --pubkey '" + F("newpub").string() + "'");
                    EXPECT_TRUE(Ok(v, "CPVerifySignature")) << v;
                    return;
                }
                // OpenSSL: the imported point (x at 12, y at 76) and r, s
                // (each reversed), SM3 with Z over the default ID.
                const Bytes sig = ReadAll(F("sig"));
                ASSERT_EQ(newPub.size(), 140u);
                ASSERT_EQ(sig.size(), 64u);
                Bytes xy(newPub.rend() - 44, newPub.rend() - 12);
                xy.insert(xy.end(), newPub.rend() - 108, newPub.rend() - 76);
                Bytes rs(sig.rend() - 32, sig.rend());
                rs.insert(rs.end(), sig.rbegin(), sig.rbegin() + 32);
                EVP_PKEY* key = kv_test::OsslSm2PublicKey(xy);
                ASSERT_NE(key, nullptr);
                EXPECT_TRUE(
                    kv_test::OsslVerifyMessage(key, EVP_sm3(), ReadAll(F("msg")), rs, true));
                EVP_PKEY_free(key);
            },
            sm2 ? 2 : 1);
        sim.stop();
    }
}

// The key a container's exchange pair already holds imported again (a
// repeated provisioning, a restore), 1024 and 2048 bits, the host stopped by
// the token after each of its writes: the pair's own files held that key
// before anything was written. After the stop and one more access the pair
// still lists that key and deciphers what OpenSSL enciphered under it.
TEST_F(HostSim, ARepeatedImportStoppedAnywhereKeepsTheKey) {
    for (const char* bits : {"1024", "2048"}) {
        SCOPED_TRACE(std::string(bits) + " bits");
        const std::string serial = std::string("HOSTR") + bits[0];
        ASSERT_NO_FATAL_FAILURE(Serve(serial, false));
        env->Script({ProvEnv::Pin(pin)});
        ASSERT_NO_FATAL_FAILURE(KeyMadeElsewhere(std::string("exchange --bits ") + bits, "key"));
        ASSERT_TRUE(Ok(WithPin("genkey E signature --bits 1024"), "CPGenKey"));
        const std::string out = WithPin("import E '" + F("pri").string() + "'");
        ASSERT_TRUE(Ok(out, "CPImportKey")) << out;
        const Bytes key = ReadAll(F("key"));
        EveryStop(serial, "import E '" + F("pri").string() + "'", [&](bool) {
            ASSERT_TRUE(Ok(Host("export E 1 public '" + F("pub").string() + "'"), "CPExportKey"));
            EXPECT_EQ(ReadAll(F("pub")), key) << "the exchange pair lists another key";
            ExpectDeciphersUnder("E", key);
        });
        sim.stop();
    }
}

// SM2 pairs made elsewhere imported as the host documents them: the point's
// public-key blob, then the private-key blob, in one context. The signature
// pair into a new container and over an existing one, the exchange pair next
// to a signature pair and over an existing one: each time the container
// lists the imported point, a signature made with it verifies under the
// imported blob (OpenSSL), the exchange pair deciphers what it enciphered.
// A private-key blob alone waits for its point: accepted, nothing written.
TEST_F(HostSim, Sm2PairsImportedAsPointThenPrivateValue) {
    ASSERT_NO_FATAL_FAILURE(Serve("HOSTM1", false));
    env->Script({ProvEnv::Pin(pin)});
    std::string out = Host("acquire SRC --new");
    ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
    ASSERT_TRUE(Ok(WithPin("genkey SRC sm2-sign"), "CPGenKey"));
    ASSERT_TRUE(Ok(WithPin("genkey SRC sm2-exchange"), "CPGenKey"));
    // Each export is a freshly generated pair: two of each kind.
    for (const char* name : {"s1", "s2", "x1", "x2"}) {
        const std::string keySpec = name[0] == 's' ? "2" : "1";
        out = WithPin("export SRC " + keySpec + " private '" + F(name).string() +
                      ".pri' --with-public '" + F(name).string() + ".pub'");
        ASSERT_TRUE(Ok(out, "CPExportKey")) << out;
    }
    ASSERT_NE(ReadAll(F("s1.pub")), ReadAll(F("s2.pub")));
    ASSERT_NE(ReadAll(F("x1.pub")), ReadAll(F("x2.pub")));
    out = Host("acquire E --new");
    ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;

    // The private value alone: held for its point, the container stays empty.
    out = WithPin("import E '" + F("s1.pri").string() + "'");
    EXPECT_TRUE(Ok(out, "CPImportKey")) << out;
    out = Host("export E 2 public '" + F("pub").string() + "'");
    EXPECT_NE(out.find("CPGetUserKey result=0 error=0x8009000d"), std::string::npos) << out;

    // An exchange pair travels wrapped under the signature pair: without one
    // the import fails.
    out = WithPin("import E '" + F("x1.pub").string() + "' '" + F("x1.pri").string() + "'");
    EXPECT_NE(out.find("CPImportKey result=0 error=0x80090020"), std::string::npos) << out;
    WriteAll(F("msg"), {'s', 'm', '2', ' ', '7'});
    WriteAll(F("plain"), {'w', 'r', 'a', 'p'});
    const struct {
        const char* pair;
        const char* keySpec;
    } cases[] = {{"s1", "2"}, {"x1", "1"}, {"s2", "2"}, {"x2", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pair);
        const std::string pub = F(c.pair).string() + ".pub", pri = F(c.pair).string() + ".pri";
        out = WithPin("import E '" + pub + "' '" + pri + "'");
        ASSERT_TRUE(Ok(out, "CPImportKey")) << out;
        EXPECT_EQ(out.find("CPImportKey result=0"), std::string::npos) << out;
        out = Host(std::string("export E ") + c.keySpec + " public '" + F("pub").string() + "'");
        ASSERT_TRUE(Ok(out, "CPExportKey")) << out;
        EXPECT_EQ(ReadAll(F("pub")), ReadAll(pub));
        if (c.keySpec[0] == '2') {
            out = WithPin("sign E sm3 '" + F("msg").string() + "' '" + F("sig").string() + "'");
            ASSERT_TRUE(Ok(out, "CPSignHash")) << out;
            // OpenSSL: the point of the imported blob (x at 12, y at 76) and
            // r, s (each reversed), SM3 with Z over the default ID.
            const Bytes blob = ReadAll(pub), sig = ReadAll(F("sig"));
            ASSERT_EQ(blob.size(), 140u);
            ASSERT_EQ(sig.size(), 64u);
            Bytes xy(blob.rend() - 44, blob.rend() - 12);
            xy.insert(xy.end(), blob.rend() - 108, blob.rend() - 76);
            Bytes rs(sig.rend() - 32, sig.rend());
            rs.insert(rs.end(), sig.rbegin(), sig.rbegin() + 32);
            EVP_PKEY* key = kv_test::OsslSm2PublicKey(xy);
            ASSERT_NE(key, nullptr);
            EXPECT_TRUE(kv_test::OsslVerifyMessage(key, EVP_sm3(), ReadAll(F("msg")), rs, true));
            EVP_PKEY_free(key);
        } else {
            out = Host("encrypt E '" + F("plain").string() + "' '" + F("cipher").string() + "'");
            ASSERT_TRUE(Ok(out, "CPEncrypt")) << out;
            out = WithPin("decrypt E '" + F("cipher").string() + "' '" + F("back").string() + "'");
            ASSERT_TRUE(Ok(out, "CPDecrypt")) << out;
            EXPECT_EQ(ReadAll(F("back")), ReadAll(F("plain")));
        }
    }
    // Over an existing pair too, a private value alone changes nothing.
    out = WithPin("import E '" + F("s1.pri").string() + "'");
    EXPECT_TRUE(Ok(out, "CPImportKey")) << out;
    ASSERT_TRUE(Ok(Host("export E 2 public '" + F("pub").string() + "'"), "CPExportKey"));
    EXPECT_EQ(ReadAll(F("pub")), ReadAll(F("s2.pub")));
}

}  // namespace
// acquire takes the PIN from standard input: the container is made without
// a PIN dialog (the scripted helper is never asked). A certificate on the
// exchange key of a container with both pairs: the signature key has none,
// though the SKF library answers its slot with the exchange certificate.
TEST_F(HostSim, AcquirePinFromStdinAndNoSignatureCertificateBorrowed) {
    ASSERT_NO_FATAL_FAILURE(Serve("HOSTC1", false));
    env->Script({});
    std::string out = WithPin("acquire BOTH --new");
    ASSERT_TRUE(Ok(out, "CPAcquireContext")) << out;
    EXPECT_NE(out.find("container BOTH"), std::string::npos) << out;
    EXPECT_TRUE(env->Requests().empty());

    ASSERT_TRUE(Ok(WithPin("genkey BOTH signature --bits 1024"), "CPGenKey"));
    ASSERT_TRUE(Ok(WithPin("genkey BOTH exchange --bits 1024"), "CPGenKey"));
    ASSERT_TRUE(Ok(Host("export BOTH 1 public '" + F("xpub").string() + "'"), "CPExportKey"));
    const Bytes xpub = ReadAll(F("xpub"));
    ASSERT_GE(xpub.size(), 148u);
    EVP_PKEY* key = kv_test::OsslRsaPublicKey(Bytes(xpub.rbegin(), xpub.rbegin() + 128));
    const Bytes cert = MakeCert(key, "Exchange Holder");
    EVP_PKEY_free(key);
    WriteAll(F("cert"), cert);
    ASSERT_TRUE(Ok(WithPin("set-cert BOTH 1 '" + F("cert").string() + "'"), "CPSetKeyParam"));
    out = Host("get-cert BOTH 1 '" + F("enc").string() + "'");
    ASSERT_TRUE(Ok(out, "CPGetKeyParam")) << out;
    EXPECT_EQ(ReadAll(F("enc")), cert);
    out = Host("get-cert BOTH 2 '" + F("sig").string() + "'");
    EXPECT_NE(out.find("CPGetKeyParam result=0"), std::string::npos) << out;
    EXPECT_NE(ReadAll(F("sig")), cert);
    EXPECT_TRUE(env->Requests().empty());

    // A wrong PIN (no cached one counts): refused without a dialog, nothing made.
    env->Settings(0);
    out = Shell("echo 000000 | " + host + "acquire WRONG --new --pin-stdin");
    EXPECT_NE(out.find("CPAcquireContext result=0"), std::string::npos) << out;
    EXPECT_TRUE(env->Requests().empty());
    EXPECT_EQ(Host("containers").find("container WRONG"), std::string::npos);
}

// A new container on a token whose container slots are all taken (each
// holding a key and its certificate, which the provider keeps) answers the
// provider's own code, never an SKF code, and nothing is made.
TEST_F(HostSim, ANewContainerOnAFullTokenAnswersStorageFull) {
    ASSERT_NO_FATAL_FAILURE(Serve("HOSTFULL", false));
    env->Script({});
    std::string out;
    int made = 0;
    for (; made < 5; ++made) {
        const std::string name = "FULL" + std::to_string(made);
        out = WithPin("acquire " + name + " --new");
        if (!Ok(out, "CPAcquireContext")) break;
        ASSERT_TRUE(Ok(WithPin("genkey " + name + " exchange --bits 1024"), "CPGenKey"));
        ASSERT_TRUE(
            Ok(Host("export " + name + " 1 public '" + F("pub").string() + "'"), "CPExportKey"));
        const Bytes pub = ReadAll(F("pub"));
        ASSERT_GE(pub.size(), 148u);
        EVP_PKEY* key = kv_test::OsslRsaPublicKey(Bytes(pub.rbegin(), pub.rbegin() + 128));
        WriteAll(F("cert"), MakeCert(key, name));
        EVP_PKEY_free(key);
        ASSERT_TRUE(
            Ok(WithPin("set-cert " + name + " 1 '" + F("cert").string() + "'"), "CPSetKeyParam"));
    }
    ASSERT_LT(made, 5) << "the token took five containers";
    EXPECT_NE(out.find("CPAcquireContext result=0"), std::string::npos) << out;
    EXPECT_NE(out.find("NTE_TOKEN_KEYSET_STORAGE_FULL"), std::string::npos) << out;
    EXPECT_EQ(out.find("SAR_"), std::string::npos) << out;
    EXPECT_EQ(Host("containers").find("FULL" + std::to_string(made)), std::string::npos);
    EXPECT_TRUE(env->Requests().empty());
}

}  // namespace csp_test
