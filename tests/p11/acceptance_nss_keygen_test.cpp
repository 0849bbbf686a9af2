// Key pairs of real clients against the built library and a copy of the
// personalised simulated token: NSS's certutil generates a key with its
// defaults and a sign-only key, lists them and signs certificate requests
// with them that OpenSSL verifies, and imports a certificate that it then
// lists once; a generation the token cannot serve leaves the token as
// pkcs11-tool listed it; p11tool renames a key and another program lists the
// new name.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "client_util.h"
#include "common/suite_settings.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "sim_process.h"

namespace {

using p11test::BuildDir;
using p11test::HaveProgram;
using p11test::Module;

// Runs a command with an empty standard input.
std::string Shell(const std::string& command, int* status) {
    return p11test::RunShell(command + " </dev/null", status);
}

class KeyClients : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"pkcs11-tool", "p11tool", "openssl", "certutil", "modutil"})
            if (!HaveProgram(program))
                GTEST_SKIP() << program << " missing (scripts/install-deps.sh)";
        dir_ = folder_.path();
        const std::string logs = dir_ + "/logs";
        ::mkdir(logs.c_str(), 0700);
        ::setenv("KVSOFT_LOG_DIR", logs.c_str(), 1);
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
        pin_ = SuiteSettings_Get().factoryUserPin;
        std::ofstream(dir_ + "/pin") << pin_ << "\n";
        // certutil asks for random noise from its keyboard unless given a file.
        std::ofstream noise(dir_ + "/noise", std::ios::binary);
        for (int i = 0; i < 2048; ++i) noise.put(static_cast<char>(i * 131 + 7));
        noise.close();
        int status = -1;
        ::mkdir((dir_ + "/nss").c_str(), 0700);
        std::string out = Certutil("-N --empty-password", &status);
        ASSERT_EQ(status, 0) << out;
        out = Shell(
            "modutil -dbdir sql:" + dir_ + "/nss -add kvtoken -libfile '" + Module() + "' -force",
            &status);
        ASSERT_EQ(status, 0) << out;
    }
    std::string Tool(const std::string& args, int* status) {
        return Shell("pkcs11-tool --module '" + Module() + "' --login --pin '" + pin_ + "' " + args,
                     status);
    }
    std::string Certutil(const std::string& args, int* status) {
        return Shell("certutil -d sql:" + dir_ + "/nss " + args, status);
    }
    std::string Generate(const std::string& args, int* status) {
        return Certutil("-G -h 'Key Device' -f " + dir_ + "/pin -z " + dir_ + "/noise " + args,
                        status);
    }
    // The token's objects as pkcs11-tool lists them to another program.
    std::string Objects() {
        int status = -1;
        std::string out = Tool("--list-objects", &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }

    kv_test::TempFolder folder_;
    std::string dir_, pin_;
    kv::sim::SimProcess sim_;

    // The key id certutil -K lists for the token's RSA keys (empty when it
    // lists none), the first one not in `known`.
    std::string ListedKeyId(const std::vector<std::string>& known = {}) {
        int status = -1;
        const std::string out = Certutil("-K -h 'Key Device' -f " + dir_ + "/pin", &status);
        EXPECT_EQ(status, 0) << out;
        // "< 0> rsa      <key id>   <nickname>"
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            for (std::string w; words >> w;)
                if (w == "rsa" && words >> w &&
                    std::find(known.begin(), known.end(), w) == known.end())
                    return w;
        }
        return "";
    }
    // certutil -R with the key of that id; OpenSSL verifies the request.
    void RequestVerifies(const std::string& keyId, const std::string& request) {
        int status = -1;
        std::string out = Certutil("-R -h 'Key Device' -k " + keyId + " -s CN=nss-keygen -a -o " +
                                       request + " -f " + dir_ + "/pin -z " + dir_ + "/noise",
                                   &status);
        ASSERT_EQ(status, 0) << out;
        out = Shell("openssl req -in " + request + " -verify -noout", &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
    }
};

// certutil -G -k rsa -g 2048 (both usages, the key hash as CKA_ID: an
// exchange pair beside the signing pair of a new container) makes a key that
// certutil -K lists and that signs a certificate request OpenSSL verifies.
TEST_F(KeyClients, NssGeneratesListsAndSigns) {
    int status = -1;
    std::string out = Generate("-k rsa -g 2048", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string keyId = ListedKeyId();
    ASSERT_EQ(keyId.size(), 40u);
    RequestVerifies(keyId, dir_ + "/req.pem");
    // The key pkcs11-tool lists carries that id.
    EXPECT_NE(Objects().find(keyId), std::string::npos);
}

// NSS's sign-only generation: a signing pair alone, whose CKA_ID NSS then
// sets to its key hash. certutil finds the key by that id and signs a
// request with it; the key does not decrypt (pkcs11-tool lists its usage).
TEST_F(KeyClients, NssSignOnlyKeyIsFoundByItsId) {
    int status = -1;
    std::string out =
        Generate("-k rsa -g 2048 --keyOpFlagsOn sign --keyOpFlagsOff decrypt", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string keyId = ListedKeyId();
    ASSERT_EQ(keyId.size(), 40u);
    RequestVerifies(keyId, dir_ + "/sign-only.pem");
    // pkcs11-tool: "ID: <hex>" then "Usage: ..." for the private key.
    const std::string listed = Objects();
    const std::size_t at = listed.find("Private Key Object");
    ASSERT_NE(at, std::string::npos) << listed;
    const std::size_t usage = listed.find("Usage:", at);
    ASSERT_NE(usage, std::string::npos) << listed;
    const std::string line = listed.substr(usage, listed.find('\n', usage) - usage);
    EXPECT_NE(line.find("sign"), std::string::npos) << line;
    EXPECT_EQ(line.find("decrypt"), std::string::npos) << line;
}

// certutil -G, -R, a certificate for the request from a CA of OpenSSL's,
// certutil -A onto the token: certutil -L -h all lists the nickname once (the
// token holds one certificate, the exchange pair's).
TEST_F(KeyClients, NssImportedCertificateListedOnce) {
    int status = -1;
    std::string out = Generate("-k rsa -g 2048", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string keyId = ListedKeyId();
    ASSERT_EQ(keyId.size(), 40u);
    RequestVerifies(keyId, dir_ + "/req.pem");
    out = Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ + "/ca.key -out " +
                    dir_ + "/ca.pem -subj /CN=nss-ca -days 2 && openssl x509 -req -in " + dir_ +
                    "/req.pem -CA " + dir_ + "/ca.pem -CAkey " + dir_ + "/ca.key -set_serial 5 " +
                    "-days 1 -outform DER -out " + dir_ + "/cert.der",
                &status);
    ASSERT_EQ(status, 0) << out;
    out = Certutil(
        "-A -h 'Key Device' -n nss-cert -t ',,' -i " + dir_ + "/cert.der -f " + dir_ + "/pin",
        &status);
    ASSERT_EQ(status, 0) << out;
    out = Certutil("-L -h all -f " + dir_ + "/pin", &status);
    ASSERT_EQ(status, 0) << out;
    // "Key Device:<nickname>   u,u,u": the certificate the token holds, once.
    std::size_t listed = 0;
    for (std::size_t at = out.find("Key Device:"); at != std::string::npos;
         at = out.find("Key Device:", at + 1))
        ++listed;
    EXPECT_EQ(listed, 1u) << out;
    // pkcs11-tool, another program, lists one certificate object too.
    const std::string objects = Objects();
    std::size_t certs = 0;
    for (std::size_t at = objects.find("Certificate Object"); at != std::string::npos;
         at = objects.find("Certificate Object", at + 1))
        ++certs;
    EXPECT_EQ(certs, 1u) << objects;
}

// A generation the token cannot serve fails inside the library and leaves
// the token as it was: a size the token does not take, and a token whose
// four containers are in use.
TEST_F(KeyClients, FailedNssGenerationLeavesTheTokenUnchanged) {
    int status = -1;
    const std::string empty = Objects();
    std::string out = Generate("-g 4096", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(Objects(), empty);
    for (const char* id : {"41312331", "41322331", "41332331", "41342331"}) {
        out = Tool(std::string("--keypairgen --key-type rsa:1024 --label C") + id + " --id " + id,
                   &status);
        ASSERT_EQ(status, 0) << out;
    }
    const std::string full = Objects();
    out = Generate("", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(Objects(), full);
}

// p11tool --set-label renames a key; another program lists the new name for
// both keys of the pair.
TEST_F(KeyClients, P11toolRenamesAKey) {
    int status = -1;
    std::string out = Tool("--keypairgen --key-type rsa:1024 --id 4b2331 --label Orig", &status);
    ASSERT_EQ(status, 0) << out;
    ASSERT_EQ(::setenv("GNUTLS_PIN", pin_.c_str(), 1), 0);
    out = Shell("p11tool --provider '" + Module() +
                    "' --login --set-label Renamed 'pkcs11:token=Key%20Device;object=Orig;"
                    "type=private'",
                &status);
    ::unsetenv("GNUTLS_PIN");
    ASSERT_EQ(status, 0) << out;
    const std::string listed = Objects();
    EXPECT_EQ(listed.find("Orig"), std::string::npos) << listed;
    std::size_t renamed = 0;
    for (std::size_t at = listed.find("label:      Renamed"); at != std::string::npos;
         at = listed.find("label:      Renamed", at + 1))
        ++renamed;
    EXPECT_EQ(renamed, 2u) << listed;
}

}  // namespace
