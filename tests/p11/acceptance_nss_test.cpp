// NSS (modutil, certutil) and pkcs11-dump against the built library and a
// copy of the personalised simulated token: NSS lists the token's
// certificates and keys; a certificate NSS adds is either kept and listed
// under the token or refused with a Cryptoki code that names the cause,
// leaving the token as it was; pkcs11-dump reads the attributes of the
// token's keys as Cryptoki defines them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "build_dir.h"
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

class ThirdPartyClients : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"pkcs11-tool", "openssl", "certutil", "modutil", "pkcs11-dump"})
            if (!HaveProgram(program))
                GTEST_SKIP() << program << " missing (scripts/install-deps.sh)";
        dir_ = folder_.path();
        logs_ = dir_ + "/logs";
        ::mkdir(logs_.c_str(), 0700);
        ::setenv("KVSOFT_LOG_DIR", logs_.c_str(), 1);
        ASSERT_EQ(sim_.installPersonalised(), "");
        ASSERT_EQ(sim_.serve({kv::testdata::kPersonalisedSerial}), "");
        sim_.exportTokenDir();
        pin_ = SuiteSettings_Get().factoryUserPin;
        std::ofstream(dir_ + "/pin") << pin_ << "\n";
    }
    std::string Tool(const std::string& args, int* status) {
        return Shell("pkcs11-tool --module '" + Module() + "' --login --pin '" + pin_ + "' " + args,
                     status);
    }
    // A self-signed certificate (DER) of a fresh key.
    std::string Certificate(const std::string& cn) {
        int status = -1;
        const std::string der = dir_ + "/" + cn + ".der";
        const std::string out =
            Shell("openssl req -x509 -newkey rsa:1024 -nodes -keyout " + dir_ + "/" + cn +
                      ".key -subj /CN=" + cn + " -days 3 -outform DER -out " + der,
                  &status);
        EXPECT_EQ(status, 0) << out;
        return der;
    }
    std::string Certutil(const std::string& args, int* status) {
        return Shell("certutil -d sql:" + dir_ + "/nss " + args, status);
    }
    // The result the library's agent log gives the last call of a function.
    std::string LastResult(const std::string& function) {
        std::istringstream log(p11test::ReadFile(p11test::DayLog(logs_, "p11agent")));
        std::string line, last;
        const std::string mark = "[" + function + "] " + function + "[";
        while (std::getline(log, line))
            if (const std::size_t at = line.find(mark); at != std::string::npos)
                last = line.substr(at + mark.size(),
                                   line.find(']', at + mark.size()) - at - mark.size());
        return last;
    }

    kv_test::TempFolder folder_;
    std::string dir_, logs_, pin_;
    kv::sim::SimProcess sim_;
};

// NSS loads the module and lists the token's certificate and key; a
// certificate added by certutil (which names it by a 20-byte key hash, the
// CKA_ID of no key on the token) is refused with CKR_TEMPLATE_INCONSISTENT
// and the token lists what it listed before. pkcs11-tool's certificate for a
// pair the token does not hold is refused the same way.
TEST_F(ThirdPartyClients, NssListsTheTokenAndAddsCertificatesOrRefusesThem) {
    int status = -1;
    std::string out = Tool("--keypairgen --key-type rsa:1024 --id 43412331 --label CA", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string ca = Certificate("ca"), other = Certificate("other");
    out = Tool("--write-object " + ca + " --type cert --id 43412331 --label CA", &status);
    ASSERT_EQ(status, 0) << out;
    // The exchange pair "CA" (CKA_ID 4341) is not there: no certificate for it.
    out = Tool("--write-object " + other + " --type cert --id 4341 --label CA", &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_EQ(LastResult("C_CreateObject"), "CKR_TEMPLATE_INCONSISTENT");

    ::mkdir((dir_ + "/nss").c_str(), 0700);
    out = Certutil("-N --empty-password", &status);
    ASSERT_EQ(status, 0) << out;
    out =
        Shell("modutil -dbdir sql:" + dir_ + "/nss -add kvtoken -libfile '" + Module() + "' -force",
              &status);
    ASSERT_EQ(status, 0) << out;
    out = Shell("modutil -dbdir sql:" + dir_ + "/nss -list kvtoken", &status);
    EXPECT_NE(out.find("Token Name: Key Device"), std::string::npos) << out;
    out = Certutil("-L -h all", &status);
    EXPECT_NE(out.find("Key Device:CA"), std::string::npos) << out;
    out = Certutil("-K -h 'Key Device' -f " + dir_ + "/pin", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("rsa"), std::string::npos) << out;
    EXPECT_NE(out.find("CA"), std::string::npos) << out;

    const std::string before = Tool("--list-objects", &status);
    out = Certutil(
        "-A -h 'Key Device' -n 'Key Device:NSSK' -t ,, -i " + other + " -f " + dir_ + "/pin",
        &status);
    const std::string listed = Certutil("-L -h all", &status);
    if (status == 0 && listed.find("Key Device:NSSK") != std::string::npos) {
        SUCCEED() << "kept and listed";
    } else {
        EXPECT_EQ(LastResult("C_CreateObject"), "CKR_TEMPLATE_INCONSISTENT") << out;
        EXPECT_EQ(Tool("--list-objects", &status), before);
    }
}

// pkcs11-dump reads every key of the token: CKA_LOCAL and
// CKA_KEY_GEN_MECHANISM are proper values (a listing cannot tell how a pair
// came to the token: false and CK_UNAVAILABLE_INFORMATION), and CKA_SIGN and
// CKA_SIGN_RECOVER agree (true for both RSA keys).
TEST_F(ThirdPartyClients, Pkcs11DumpReadsTheKeyAttributes) {
    int status = -1;
    std::string out = Tool("--keypairgen --key-type rsa:1024 --id 4b2331 --label K", &status);
    ASSERT_EQ(status, 0) << out;
    out = Tool("--keypairgen --key-type rsa:1024 --id 4b --label K", &status);
    ASSERT_EQ(status, 0) << out;
    out = Shell("pkcs11-dump dump '" + Module() + "' 1 '" + pin_ + "'", &status);
    ASSERT_EQ(status, 0) << out;
    // Attribute lines of each object.
    std::vector<std::map<std::string, std::string>> objects;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Object ", 0) == 0) objects.emplace_back();
        const std::size_t colon = line.find(": ");
        if (objects.empty() || colon == std::string::npos) continue;
        const std::size_t start = line.find_first_not_of(' ');
        objects.back()[line.substr(start, colon - start)] = line.substr(colon + 2);
    }
    int keys = 0, signing = 0;
    for (const auto& o : objects) {
        const auto cls = o.find("CKA_CLASS");
        if (cls == o.end() || (cls->second != "CKO_PRIVATE_KEY" && cls->second != "CKO_PUBLIC_KEY"))
            continue;
        ++keys;
        EXPECT_EQ(o.at("CKA_LOCAL"), "FALSE");
        EXPECT_NE(o.at("CKA_KEY_GEN_MECHANISM").find("ffffffffffffffff"), std::string::npos);
        if (cls->second != "CKO_PRIVATE_KEY") continue;
        EXPECT_EQ(o.at("CKA_SIGN"), o.at("CKA_SIGN_RECOVER"));
        signing += o.at("CKA_SIGN") == "TRUE" ? 1 : 0;
    }
    EXPECT_EQ(keys, 4) << out;
    EXPECT_EQ(signing, 2) << out;
}

}  // namespace
