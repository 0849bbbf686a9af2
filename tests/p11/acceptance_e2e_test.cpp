// What a user does with the real clients, in order, on a fresh copy of the
// personalised simulated token: pkcs11-tool initialises the token and its
// PINs, makes a signing and an exchange pair in one container, signs and
// decrypts (checked by OpenSSL's command line), keeps a data object; OpenSSL
// makes a certificate through the pkcs11 engine that pkcs11-tool stores and
// p11tool shows; pkcs11-tool's self test and p11-kit's module list close the
// run. Once with a private log folder (at the default level 5) and once with
// none; each client's standard output is kept apart from its standard error
// and holds only what the client prints.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "build_dir.h"
#include "child.h"
#include "common/suite_settings.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "sim_process.h"

namespace {

using kv_test::BuildDir;

std::string Module() { return BuildDir() + "/lib/libTovren_Kalvio_P11.so"; }

struct Outcome {
    int status = -1;
    std::string out;  // standard output only
    std::string err;
    bool ok() const { return status == 0; }
    std::string Both() const { return "--- stdout\n" + out + "--- stderr\n" + err; }
};

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class EndToEnd : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ::unsetenv("KVSOFT_LOG_DIR");
        if (GetParam()) {
            logs_ = folder_.path() + "/logs";
            ASSERT_EQ(::mkdir(logs_.c_str(), 0700), 0);
            ::setenv("KVSOFT_LOG_DIR", logs_.c_str(), 1);
        }
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
    }
    void TearDown() override { ::unsetenv("KVSOFT_LOG_DIR"); }

    std::string Path(const std::string& name) const { return folder_.path() + "/" + name; }

    // A shell command; standard output and standard error apart. A log line
    // of the libraries (time stamp and level first, or an agent's "[C_...]")
    // on standard output fails the step.
    Outcome Shell(const std::string& command) {
        Outcome r;
        const std::string errFile = Path("stderr.txt");
        r.out = kv_test::ShellOutput(command + " 2>'" + errFile + "'", &r.status);
        if (r.status == -1) return r;
        r.err = p11test::ReadFile(errFile);
        static const std::regex kLogLine(
            R"((^|\n)\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (ERROR|WARN |INFO |DEBUG|TRACE) )");
        EXPECT_FALSE(std::regex_search(r.out, kLogLine)) << command << "\n" << r.out;
        EXPECT_FALSE(Contains(r.out, "[C_")) << command << "\n" << r.out;
        return r;
    }
    Outcome Tool(const std::string& args) {
        return Shell("pkcs11-tool --module '" + Module() + "' " + args);
    }
    Outcome User(const std::string& args) {
        return Tool("--login --pin '" + kUserPin + "' " + args);
    }

    static inline const std::string kUserPin = "13572468";
    kv_test::TempFolder folder_;
    std::string logs_;
    kv::sim::SimProcess sim_;
};

TEST_P(EndToEnd, RealClientsOnAFreshToken) {
    for (const char* tool : {"pkcs11-tool", "openssl"})
        ASSERT_EQ(std::system((std::string("command -v ") + tool + " >/dev/null").c_str()), 0)
            << tool << " missing: scripts/install-deps.sh installs it";
    const std::string so = SuiteSettings_Get().factorySoPin;

    // Information, slots, mechanisms.
    Outcome r = Tool("-I -L -M");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_TRUE(Contains(r.out, "Cryptoki version 2.20")) << r.out;
    EXPECT_TRUE(Contains(r.out, "token label        : Key Device\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Supported mechanisms:\n  RSA-PKCS-KEY-PAIR-GEN")) << r.out;

    // Initialisation with the factory SO PIN, a user PIN set by the SO and
    // changed by the user.
    r = Tool("--init-token --label T --so-pin '" + so + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_TRUE(Contains(r.out, "Token successfully initialized")) << r.Both();
    r = Tool("--login --login-type so --so-pin '" + so + "' --init-pin --new-pin 24681357");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_TRUE(Contains(r.out, "User PIN successfully initialized")) << r.Both();
    r = Tool("--login --pin 24681357 --change-pin --new-pin '" + kUserPin + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_TRUE(Contains(r.out, "PIN successfully changed")) << r.Both();
    r = Tool("-L");
    EXPECT_TRUE(Contains(r.out, "token label        : T\n")) << r.out;

    // A signing pair ("AB#1") and the exchange pair of the same container
    // ("AB"), as docs/pkcs11.md tells.
    r = User("--keypairgen --key-type rsa:2048 --id 41422331 --label K");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_TRUE(Contains(r.out, "Private Key Object; RSA")) << r.out;
    r = User("--keypairgen --key-type rsa:2048 --id 4142 --label K");
    ASSERT_TRUE(r.ok()) << r.Both();

    // A signature checked by OpenSSL with the public key read from the token.
    const std::string message = Path("message.txt");
    std::ofstream(message) << "pay 10 to the demo account\n";
    r = Tool("--read-object --type pubkey --id 41422331 -o '" + Path("sign.der") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = Shell("openssl pkey -pubin -inform DER -in '" + Path("sign.der") + "' -out '" +
              Path("sign.pem") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = User("--sign -m SHA256-RSA-PKCS --id 41422331 -i '" + message + "' -o '" +
             Path("message.sig") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = Shell("openssl dgst -sha256 -verify '" + Path("sign.pem") + "' -signature '" +
              Path("message.sig") + "' '" + message + "'");
    EXPECT_TRUE(r.ok() && r.out == "Verified OK\n") << r.Both();

    // A blob enciphered by OpenSSL for the exchange pair, deciphered on the token.
    r = Tool("--read-object --type pubkey --id 4142 -o '" + Path("xchg.der") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = Shell("openssl pkey -pubin -inform DER -in '" + Path("xchg.der") + "' -out '" +
              Path("xchg.pem") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    std::ofstream(Path("secret.bin"), std::ios::binary)
        << std::string("a session key\0\x01\xff", 16);
    r = Shell("openssl pkeyutl -encrypt -pubin -inkey '" + Path("xchg.pem") + "' -in '" +
              Path("secret.bin") + "' -out '" + Path("secret.enc") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = User("--decrypt -m RSA-PKCS --id 4142 -i '" + Path("secret.enc") + "' -o '" +
             Path("secret.dec") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_EQ(p11test::ReadFile(Path("secret.dec")), p11test::ReadFile(Path("secret.bin")));

    // A data object written, read back byte-exact (to a file and to standard
    // output) and deleted.
    std::string content = "data object\n";
    for (int i = 0; i < 300; ++i) content.push_back(static_cast<char>(i * 29));
    std::ofstream(Path("data.bin"), std::ios::binary) << content;
    r = User("--write-object '" + Path("data.bin") + "' --type data --label D");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = User("--read-object --type data --label D -o '" + Path("data.back") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_EQ(p11test::ReadFile(Path("data.back")), content);
    r = User("--read-object --type data --label D");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_EQ(r.out, content);
    r = User("--delete-object --type data --label D");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = User("-O");
    EXPECT_FALSE(Contains(r.out, "Data object")) << r.out;

    // A self-signed certificate made by OpenSSL through the pkcs11 engine
    // with the signing key, accepted by openssl verify, stored beside the key
    // by pkcs11-tool and shown by p11tool with the subject and serial number
    // OpenSSL prints.
    const std::string engine = "/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so";
    struct stat est {};
    ASSERT_EQ(::stat(engine.c_str(), &est), 0)
        << "libengine-pkcs11-openssl missing: scripts/install-deps.sh";
    std::ofstream(Path("openssl.cnf"))
        << "openssl_conf = openssl_init\n[openssl_init]\nengines = engines\n"
        << "[engines]\npkcs11 = pkcs11\n[pkcs11]\nengine_id = pkcs11\n"
        << "dynamic_path = " << engine << "\nMODULE_PATH = " << Module() << "\n"
        << "PIN = " << kUserPin << "\ninit = 0\n"
        << "[req]\ndistinguished_name = dn\n[dn]\n";
    const std::string ossl = "OPENSSL_CONF='" + Path("openssl.cnf") + "' ";
    r = Shell(ossl +
              "openssl req -new -x509 -engine pkcs11 -keyform engine -key "
              "'pkcs11:token=T;id=%41%42%23%31;type=private' -sha256 -days 30 "
              "-subj '/C=CN/O=Brenvo Test/CN=K' -set_serial 0x1F2E3D4C5B -out '" +
              Path("cert.pem") + "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = Shell("openssl verify -CAfile '" + Path("cert.pem") + "' '" + Path("cert.pem") + "'");
    EXPECT_TRUE(r.ok() && Contains(r.out, ": OK")) << r.Both();
    r = Shell("openssl x509 -in '" + Path("cert.pem") + "' -outform DER -out '" + Path("cert.der") +
              "'");
    ASSERT_TRUE(r.ok()) << r.Both();
    r = User("--write-object '" + Path("cert.der") + "' --type cert --id 41422331 --label K");
    ASSERT_TRUE(r.ok()) << r.Both();
    const std::string serial =
        Shell("openssl x509 -in '" + Path("cert.pem") + "' -noout -serial").out;
    ASSERT_EQ(serial, "serial=1F2E3D4C5B\n");
    ASSERT_EQ(::setenv("GNUTLS_PIN", kUserPin.c_str(), 1), 0);
    r = Shell("p11tool --provider '" + Module() + "' --login --list-all 'pkcs11:token=T'");
    ASSERT_TRUE(r.ok()) << r.Both();
    EXPECT_TRUE(Contains(r.out, "Type: X.509 Certificate")) << r.out;
    r = Shell("p11tool --provider '" + Module() +
              "' --login --export 'pkcs11:token=T;id=%41%42%23%31;type=cert' "
              "| openssl x509 -noout -subject -serial -nameopt RFC2253");
    EXPECT_TRUE(r.ok()) << r.Both();
    EXPECT_EQ(r.out, "subject=CN=K,O=Brenvo Test,C=CN\n" + serial) << r.Both();
    r = Shell("p11tool --provider '" + Module() +
              "' --login --test-sign 'pkcs11:token=T;id=%41%42%23%31;type=private'");
    EXPECT_TRUE(r.ok()) << r.Both();
    ::unsetenv("GNUTLS_PIN");

    // pkcs11-tool's own test of everything the token offers.
    r = User("--test");
    EXPECT_TRUE(r.ok()) << r.Both();
    EXPECT_TRUE(Contains(r.out, "No errors")) << r.Both();

    // p11tool sees the token by its new label; the blank padding of the
    // label never becomes "%00".
    if (std::system("command -v p11tool >/dev/null") == 0) {
        r = Shell("p11tool --provider '" + Module() + "' --list-token-urls");
        ASSERT_TRUE(r.ok()) << r.Both();
        EXPECT_TRUE(Contains(r.out, "token=T")) << r.out;
        EXPECT_FALSE(Contains(r.out, "%00")) << r.out;
    } else {
        ADD_FAILURE() << "p11tool missing: scripts/install-deps.sh installs gnutls-bin";
    }

    // p11-kit with the module in a private configuration folder: the user's
    // configuration folder, or, since p11-kit reads no user configuration
    // for root, a private folder mounted over the system's module folder in
    // a mount namespace of the command's own. Where root may not make mount
    // namespaces (a container), the module file goes into the system's
    // configuration folder under a name of this process, for this step only.
    const std::string moduleName = "kvtoken-" + std::to_string(::getpid());
    if (std::system("command -v p11-kit >/dev/null") == 0) {
        const std::string modules = Path("home/.config/pkcs11/modules");
        ASSERT_EQ(std::system(("mkdir -p '" + modules + "'").c_str()), 0);
        std::ofstream(modules + "/" + moduleName + ".module") << "module: " << Module() << "\n";
        if (::geteuid() != 0) {
            r = Shell("HOME='" + Path("home") + "' p11-kit list-modules");
        } else if (std::system("unshare --mount true >/dev/null 2>&1") == 0) {
            r = Shell("unshare --mount sh -c \"mount --bind '" + modules +
                      "' /usr/share/p11-kit/modules && p11-kit list-modules\"");
        } else {
            const std::string systemFile = "/etc/pkcs11/modules/" + moduleName + ".module";
            ASSERT_EQ(std::system("mkdir -p /etc/pkcs11/modules"), 0);
            std::ofstream(systemFile) << "module: " << Module() << "\n";
            r = Shell("p11-kit list-modules");
            std::remove(systemFile.c_str());
        }
        ASSERT_TRUE(r.ok()) << r.Both();
        const std::size_t at = r.out.find(moduleName + ": " + Module() + "\n");
        ASSERT_NE(at, std::string::npos) << r.Both();
        const std::string entry = r.out.substr(at);
        EXPECT_TRUE(Contains(entry, "library-description: Brenvo PKCS#11 Library\n")) << entry;
        EXPECT_TRUE(Contains(entry, "token: T\n")) << entry;
    } else {
        ADD_FAILURE() << "p11-kit missing: scripts/install-deps.sh installs it";
    }

    // The library's logs (when kept) hold no PIN.
    if (!logs_.empty()) {
        const std::string log = p11test::ReadFile(p11test::DayLog(logs_, "Tovren_Kalvio_P11")) +
                                p11test::ReadFile(p11test::DayLog(logs_, "p11agent"));
        EXPECT_TRUE(Contains(log, "C_InitToken")) << "no log lines in " << logs_;
        for (const std::string& pin : {so, std::string("24681357"), kUserPin})
            EXPECT_FALSE(Contains(log, pin));
        EXPECT_FALSE(Contains(log, "data object"));
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, EndToEnd, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("LogFolder") : std::string("NoLogFolder");
                         });

}  // namespace
