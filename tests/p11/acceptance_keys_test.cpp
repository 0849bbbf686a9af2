// pkcs11-tool and OpenSSL's command line against the built library and a
// copy of the personalised simulated token: RSA key pairs generated as a
// signing and an exchange pair, a signature checked by OpenSSL, OpenSSL's
// cipher text deciphered, pkcs11-tool's own test run, and a raw SM2
// signature with a key the test makes through the library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "build_dir.h"
#include "client_util.h"
#include "common/suite_settings.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_util.h"
#include "personalised_image.h"
#include "sim_process.h"

namespace {

using p11test::BuildDir;
using p11test::HaveProgram;
using p11test::Module;
const auto Shell = p11test::RunShell;

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class KeyClients : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveProgram("pkcs11-tool") || !HaveProgram("openssl"))
            GTEST_SKIP() << "pkcs11-tool or openssl missing (scripts/install-deps.sh)";
        dir_ = folder_.path();
        ::mkdir((dir_ + "/logs").c_str(), 0700);
        ::setenv("KVSOFT_LOG_DIR", (dir_ + "/logs").c_str(), 1);
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
        pin_ = SuiteSettings_Get().factoryUserPin;
    }
    std::string Tool(const std::string& args, int* status) {
        return Shell("pkcs11-tool --module '" + Module() + "' --login --pin '" + pin_ + "' " + args,
                     status);
    }

    kv_test::TempFolder folder_;
    std::string dir_, pin_;
    kv::sim::SimProcess sim_;
};

TEST_F(KeyClients, RsaPairsSignDecryptAndTestRun) {
    int status = -1;
    std::string out = Tool("--keypairgen --key-type rsa:2048 --id 41422331 --label K", &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--keypairgen --key-type rsa:2048 --id 4142 --label K", &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--list-objects", &status);
    EXPECT_NE(out.find("ID:         41422331"), std::string::npos) << out;
    EXPECT_NE(out.find("ID:         4142\n"), std::string::npos) << out;

    // A SHA256-RSA-PKCS signature checked by OpenSSL with the listed key.
    const std::string data = dir_ + "/data", sig = dir_ + "/sig", der = dir_ + "/pub.der";
    WriteFile(data, std::string(5000, 'd') + "end");
    out = Tool("--sign -m SHA256-RSA-PKCS --id 41422331 -i " + data + " -o " + sig, &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--read-object --type pubkey --id 41422331 -o " + der, &status);
    ASSERT_EQ(status, 0) << out;
    out = Shell(
        "openssl dgst -sha256 -keyform DER -verify " + der + " -signature " + sig + " " + data,
        &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;

    // OpenSSL enciphers to the exchange key; the token deciphers.
    const std::string xder = dir_ + "/xpub.der", secret = dir_ + "/secret", enc = dir_ + "/enc",
                      dec = dir_ + "/dec";
    out = Tool("--read-object --type pubkey --id 4142 -o " + xder, &status);
    ASSERT_EQ(status, 0) << out;
    WriteFile(secret, "the session key of a mail, 32 b");
    out = Shell("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + xder + " -in " + secret +
                    " -out " + enc,
                &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--decrypt -m RSA-PKCS --id 4142 -i " + enc + " -o " + dec, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(p11test::ReadFile(dec), p11test::ReadFile(secret));

    out = Tool("--test", &status);
    EXPECT_NE(out.find("No errors"), std::string::npos) << out;
}

// An RSA private key OpenSSL made, written by pkcs11-tool into a new
// container as its exchange pair (1024 and 2048 bits): the container gets its
// signing pair first, the key signs and deciphers as its public key says.
TEST_F(KeyClients, RsaPrivateKeyImportedIntoANewContainer) {
    struct Size {
        int bits;
        const char *id, *label;
    };
    for (const Size& z : {Size{1024, "5051", "PQ"}, Size{2048, "5052", "PQ2"}}) {
        SCOPED_TRACE(z.bits);
        int status = -1;
        const std::string pem = dir_ + "/k.pem", key = dir_ + "/key.der", pub = dir_ + "/pub.der";
        std::string out =
            Shell("openssl genrsa -out " + pem + " " + std::to_string(z.bits) +
                      " && openssl rsa -in " + pem + " -outform DER -out " + key +
                      " && openssl rsa -in " + pem + " -pubout -outform DER -out " + pub,
                  &status);
        ASSERT_EQ(status, 0) << out;
        out = Tool(std::string("--write-object ") + key + " --type privkey --id " + z.id +
                       " --label " + z.label,
                   &status);
        ASSERT_EQ(status, 0) << out;
        const std::string data = dir_ + "/data", sig = dir_ + "/sig";
        WriteFile(data, "what the imported key signs");
        out = Tool(
            std::string("--sign -m SHA256-RSA-PKCS --id ") + z.id + " -i " + data + " -o " + sig,
            &status);
        ASSERT_EQ(status, 0) << out;
        out = Shell(
            "openssl dgst -sha256 -keyform DER -verify " + pub + " -signature " + sig + " " + data,
            &status);
        EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
        const std::string secret = dir_ + "/secret", enc = dir_ + "/enc", dec = dir_ + "/dec";
        WriteFile(secret, "a session key, 24 bytes.");
        out = Shell("openssl pkeyutl -encrypt -pubin -keyform DER -inkey " + pub + " -in " +
                        secret + " -out " + enc,
                    &status);
        ASSERT_EQ(status, 0) << out;
        out = Tool(std::string("--decrypt -m RSA-PKCS --id ") + z.id + " -i " + enc + " -o " + dec,
                   &status);
        ASSERT_EQ(status, 0) << out;
        EXPECT_EQ(p11test::ReadFile(dec), p11test::ReadFile(secret));
    }
}

// pkcs11-tool's --always-auth (a login at each use, which no key of the
// library asks for) is refused for a generation and an import alike, with
// nothing written: no process lists a key that signs without it.
TEST_F(KeyClients, AlwaysAuthenticateIsRefusedWithNothingWritten) {
    int status = -1;
    const std::string before = Tool("--list-objects", &status);
    ASSERT_EQ(status, 0) << before;
    std::string out =
        Tool("--keypairgen --key-type rsa:2048 --id 41412331 --label AA --always-auth", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("CKR_ATTRIBUTE_VALUE_INVALID"), std::string::npos) << out;
    const std::string pem = dir_ + "/k.pem", key = dir_ + "/key.der";
    out = Shell("openssl genrsa -out " + pem + " 1024 && openssl rsa -in " + pem +
                    " -outform DER -out " + key,
                &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--write-object " + key + " --type privkey --id 4141 --label AB --always-auth",
               &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("CKR_ATTRIBUTE_VALUE_INVALID"), std::string::npos) << out;
    out = Tool("--list-objects", &status);
    EXPECT_EQ(out, before);
}

// An SM2 signing pair made through the library, then a raw SM2 signature of
// 32 bytes by pkcs11-tool.
TEST_F(KeyClients, RawSm2SignatureOf32Bytes) {
    void* lib = ::dlopen(Module().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    auto get =
        reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(::dlsym(lib, "C_GetFunctionList"));
    ASSERT_NE(get, nullptr);
    CK_FUNCTION_LIST_PTR f = nullptr;
    ASSERT_EQ(get(&f), CKR_OK);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(f->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
              CKR_OK);
    ASSERT_EQ(f->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin_.data()), pin_.size()),
              CKR_OK);
    CK_MECHANISM gen{CKM_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    char label[] = "S2", id[] = "S2#1";
    CK_ATTRIBUTE pubT[] = {{CKA_TOKEN, &yes, 1}};
    CK_ATTRIBUTE priT[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, 2}, {CKA_ID, id, 4}};
    CK_OBJECT_HANDLE pub = 0, pri = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pubT, 1, priT, 3, &pub, &pri), CKR_OK);
    f->C_Finalize(nullptr);

    const std::string data = dir_ + "/e", sig = dir_ + "/sig";
    WriteFile(data, std::string(32, '\x5a'));
    int status = -1;
    const std::string out =
        Tool("-m 0x10002 --sign --id 53322331 -i " + data + " -o " + sig, &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(p11test::ReadFile(sig).size(), 64u);
}

}  // namespace
