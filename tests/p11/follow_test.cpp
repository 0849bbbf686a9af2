// A process that keeps a session open while other processes write to the
// token: its next C_OpenSession, and its C_Login, list what the token holds
// now, whoever wrote it (pkcs11-tool through this library, another SKF
// program, the provider through kvcsp-host); objects listed before keep
// their handles, objects gone answer CKR_OBJECT_HANDLE_INVALID, session
// objects stay. Over the real SKF library and a fresh personalised simulated
// token for every writer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "attrstore/hidden_names.h"
#include "child.h"
#include "client_util.h"
#include "common/log_pin_mapping.h"
#include "common/suite_settings.h"
#include "fresh_token_suite.h"
#include "include/cryptoki.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "provider_host_env.h"
#include "run_names.h"
#include "sim_process.h"
#include "temp_folder.h"

namespace {

using p11test::Attr;
using p11test::Find;
using p11test::Tmpl;

const std::string kSerial = "KVFOLLOW1";

Tmpl Labelled(CK_OBJECT_CLASS c, const std::string& label) {
    Tmpl t;
    t.ULong(CKA_CLASS, c).Str(CKA_LABEL, label);
    return t;
}

struct Listed {
    CK_OBJECT_CLASS cls;
    std::string label;
};

class Follow : public p11test::FreshTokenSuite<Follow> {
public:
    static std::string Serial() { return kSerial; }

protected:
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        for (const char* program : {"pkcs11-tool", "openssl"})
            if (!p11test::HaveProgram(program))
                GTEST_SKIP() << program << " missing (scripts/install-deps.sh)";
        StartHolder();
    }
    // A fresh token and the holder on it.
    void StartHolder() {
        ASSERT_EQ(p11test::ServeCopy(*sim_, kSerial, master_), "");
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        // The holder: a public session kept open, with a token object and a
        // session object of its own made while logged in.
        holder_ = p11test::OpenRwSession();
        ASSERT_EQ(p11test::LoginUser(holder_), CKR_OK);
        kept_ = MakeData(holder_, "Kept", true);
        mine_ = MakeData(holder_, "Mine", false);
        ASSERT_EQ(C_Logout(holder_), CKR_OK);
    }

    static CK_OBJECT_HANDLE MakeData(CK_SESSION_HANDLE s, const std::string& label, bool token) {
        Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, token).Str(CKA_LABEL, label);
        t.Str(CKA_VALUE, "value of " + label);
        CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
        EXPECT_EQ(C_CreateObject(s, t.data(), t.size(), &h), CKR_OK) << label;
        return h;
    }

public:
    // What the writers below use. pkcs11-tool, logged in as the user, with
    // these arguments:
    static kv_test::ProgramResult Tool(std::vector<std::string> args) {
        std::vector<std::string> argv = {"pkcs11-tool",     "--module",
                                         p11test::Module(), "--login",
                                         "--pin",           SuiteSettings_Get().factoryUserPin};
        argv.insert(argv.end(), args.begin(), args.end());
        return kv_test::RunProgram(argv);
    }
    static std::string Folder() { return logs_->path(); }
    // A file holding the user PIN and a line end, for standard input.
    static std::string PinFile() {
        const std::string file = logs_->path() + "/pin";
        std::ofstream(file) << SuiteSettings_Get().factoryUserPin << "\n";
        return file;
    }
    // A self-signed RSA certificate (DER, longer than 255 bytes, as the
    // provider takes it) for CN=cn: its file.
    static std::string Certificate(const std::string& cn) {
        const std::string der = logs_->path() + "/" + cn + ".der";
        const kv_test::ProgramResult r =
            kv_test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes",
                                 "-keyout", logs_->path() + "/" + cn + ".key", "-subj", "/CN=" + cn,
                                 "-days", "3", "-outform", "DER", "-out", der});
        EXPECT_EQ(r.exit, 0) << r.output;
        return der;
    }
    // The provider's host program with its folders, PIN-cache mapping and
    // scripted PIN dialog the test's own; the user PIN on standard input.
    static kv_test::ProgramResult Provider(const std::vector<std::string>& args) {
        const std::string host = kv_test::BuildPath("bin/kvcsp-host");
        const std::string provider = kv_test::BuildPath("lib/libTovren_Kalvio_CSP.so");
        const std::string root = logs_->path() + "/provider";
        const std::string suffix = kv_test::RunSuffix() + "_p11follow";
        std::string command =
            p11test::ProviderHostEnv(root, suffix) + "'" + host + "' --provider '" + provider + "'";
        for (const std::string& a : args) command += " '" + a + "'";
        kv_test::ProgramResult r =
            kv_test::RunProgram({"/bin/sh", "-c", command + " <'" + PinFile() + "'"});
        // The provider's PIN-cache mapping goes (its object folder is the
        // test's; the name carries the test's suffix).
        kv_test::EnvSnapshot saved;
        ::setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
        ::setenv("KVSOFT_PIN_MAPPING_SUFFIX", suffix.c_str(), 1);
        LogPinMapping_Remove();
        return r;
    }

protected:
    CK_SESSION_HANDLE holder_ = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE kept_ = CK_INVALID_HANDLE, mine_ = CK_INVALID_HANDLE;
};

// A writer in another process and what the holder lists of it afterwards:
// public objects in its next session, private ones once logged in there.
struct Writer {
    const char* name;
    std::function<kv_test::ProgramResult()> write;
    std::vector<Listed> pub, pri;
};

class Writers : public Follow, public ::testing::WithParamInterface<Writer> {};

// The identifiers of the objects a search finds, in order.
std::vector<std::string> Ids(CK_SESSION_HANDLE s, const Listed& l) {
    std::vector<std::string> ids;
    for (CK_OBJECT_HANDLE h : Find(s, Labelled(l.cls, l.label))) ids.push_back(Attr(s, h, CKA_ID));
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The holder lists what a process that starts now lists; what it listed
// before keeps its handle, its session object stays.
TEST_P(Writers, TheHoldersNextSessionListsWhatWasAdded) {
    const Writer& w = GetParam();
    const kv_test::ProgramResult r = w.write();
    ASSERT_EQ(r.exit, 0) << r.output;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    std::vector<std::vector<std::string>> listed;
    for (const Listed& l : w.pub) {
        listed.push_back(Ids(s, l));
        EXPECT_FALSE(listed.back().empty()) << l.label << " of class " << l.cls;
    }
    EXPECT_EQ(Find(s, Labelled(CKO_DATA, "Kept")), std::vector<CK_OBJECT_HANDLE>{kept_});
    EXPECT_EQ(Attr(s, mine_, CKA_LABEL), "Mine");
    ASSERT_EQ(p11test::LoginUser(s), CKR_OK);
    for (const Listed& l : w.pri) {
        listed.push_back(Ids(s, l));
        EXPECT_FALSE(listed.back().empty()) << l.label << " of class " << l.cls;
    }
    // A process of its own lists the same, each object once.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    s = p11test::OpenRwSession();
    ASSERT_EQ(p11test::LoginUser(s), CKR_OK);
    std::size_t i = 0;
    for (const std::vector<Listed>* kind : {&w.pub, &w.pri})
        for (const Listed& l : *kind) EXPECT_EQ(Ids(s, l), listed[i++]) << l.label;
}

INSTANTIATE_TEST_SUITE_P(
    EachWriter, Writers,
    ::testing::Values(
        Writer{
            "Pkcs11ToolDataObject",
            [] {
                const std::string value = Follow::Folder() + "/d1";
                std::ofstream(value) << "a data object";
                return Follow::Tool({"--write-object", value, "--type", "data", "--label", "D1"});
            },
            {{CKO_DATA, "D1"}},
            {}},
        Writer{"Pkcs11ToolKeyPair",
               [] {
                   return Follow::Tool(
                       {"--keypairgen", "--key-type", "rsa:1024", "--label", "K1", "--id", "4b31"});
               },
               {{CKO_PUBLIC_KEY, "K1"}},
               {{CKO_PRIVATE_KEY, "K1"}}},
        Writer{"SkfContainerWithPairAndCertificate",
               [] {
                   const std::string cert = Follow::Certificate("skfwriter");
                   return kv_test::RunProgram({"/bin/sh", "-c",
                                               "'" + kv_test::BuildPath("bin/kv-p11-skf-writer") +
                                                   "' " + kSerial + " S1 '" + cert + "' <'" +
                                                   Follow::PinFile() + "'"});
               },
               {{CKO_PUBLIC_KEY, "S1"}, {CKO_CERTIFICATE, "S1"}},
               {{CKO_PRIVATE_KEY, "S1"}}},
        Writer{
            "ProviderKeyAndCertificate",
            [] {
                // The provider takes a certificate of the container's key
                // only: one issued for the public key it exports.
                const std::string dir = Follow::Folder(), ca = Follow::Certificate("ca");
                kv_test::ProgramResult r = Follow::Provider({"acquire", "C1", "--new"});
                if (r.exit == 0)
                    r = Follow::Provider(
                        {"genkey", "C1", "signature", "--bits", "1024", "--pin-stdin"});
                if (r.exit == 0)
                    r = Follow::Provider({"export", "C1", "2", "public", dir + "/c1.blob"});
                if (r.exit == 0)
                    r = kv_test::RunProgram({"openssl", "rsa", "-pubin", "-inform", "MSBLOB", "-in",
                                             dir + "/c1.blob", "-out", dir + "/c1.pem"});
                if (r.exit == 0)
                    r = kv_test::RunProgram({"openssl", "x509", "-new", "-subj", "/CN=C1",
                                             "-force_pubkey", dir + "/c1.pem", "-CA", ca, "-CAform",
                                             "DER", "-CAkey", dir + "/ca.key", "-days", "3",
                                             "-outform", "DER", "-out", dir + "/c1.der"});
                if (r.exit == 0)
                    r = Follow::Provider({"set-cert", "C1", "2", dir + "/c1.der", "--pin-stdin"});
                return r;
            },
            {{CKO_PUBLIC_KEY, "C1"}, {CKO_CERTIFICATE, "C1"}},
            {{CKO_PRIVATE_KEY, "C1"}}}),
    [](const ::testing::TestParamInfo<Writer>& info) { return std::string(info.param.name); });

// A login on the session kept open lists what another process added since
// the session opened, public and private.
TEST_F(Follow, ALoginListsWhatAnotherProcessAdded) {
    const kv_test::ProgramResult r =
        Tool({"--keypairgen", "--key-type", "rsa:1024", "--label", "K2", "--id", "4b32"});
    ASSERT_EQ(r.exit, 0) << r.output;
    ASSERT_EQ(p11test::LoginUser(holder_), CKR_OK);
    EXPECT_FALSE(Find(holder_, Labelled(CKO_PUBLIC_KEY, "K2")).empty());
    EXPECT_FALSE(Find(holder_, Labelled(CKO_PRIVATE_KEY, "K2")).empty());
    EXPECT_EQ(Find(holder_, Labelled(CKO_DATA, "Kept")), std::vector<CK_OBJECT_HANDLE>{kept_});
}

// Another process deletes an object the holder listed and writes a new one
// in its place on the token: the old handle answers
// CKR_OBJECT_HANDLE_INVALID and never stands for the new object.
TEST_F(Follow, AGoneObjectsHandleStaysInvalid) {
    ASSERT_EQ(p11test::LoginUser(holder_), CKR_OK);
    const CK_OBJECT_HANDLE gone = MakeData(holder_, "Gone", true);
    ASSERT_EQ(C_Logout(holder_), CKR_OK);
    kv_test::ProgramResult r = Tool({"--delete-object", "--type", "data", "--label", "Gone"});
    ASSERT_EQ(r.exit, 0) << r.output;
    const std::string value = logs_->path() + "/new";
    std::ofstream(value) << "a new data object";
    r = Tool({"--write-object", value, "--type", "data", "--label", "New"});
    ASSERT_EQ(r.exit, 0) << r.output;
    CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    EXPECT_TRUE(Find(s, Labelled(CKO_DATA, "Gone")).empty());
    const auto fresh = Find(s, Labelled(CKO_DATA, "New"));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_NE(fresh[0], gone);
    EXPECT_EQ(Attr(s, gone, CKA_LABEL), "<" + std::to_string(CKR_OBJECT_HANDLE_INVALID) + ">");
    EXPECT_EQ(Find(s, Labelled(CKO_DATA, "Kept")), std::vector<CK_OBJECT_HANDLE>{kept_});
}

// A writer stopped after each of its token writes while the holder keeps
// its session open: the holder's next session lists what a process that
// starts now lists, an object whole or not at all, never a name of one
// still being made.
TEST_F(Follow, AWriterStoppedAtEachWriteLeavesWholeObjectsOrNone) {
    struct Stopped {
        const char* name;
        std::vector<std::string> args;
        std::vector<Listed> made;
    };
    const std::string value = Folder() + "/d3";
    std::ofstream(value) << std::string(600, 'v');
    const Stopped writers[] = {
        {"key pair",
         {"--keypairgen", "--key-type", "rsa:1024", "--label", "K3", "--id", "4b33"},
         {{CKO_PUBLIC_KEY, "K3"}, {CKO_PRIVATE_KEY, "K3"}}},
        {"data object",
         {"--write-object", value, "--type", "data", "--label", "D3"},
         {{CKO_DATA, "D3"}}},
    };
    for (const Stopped& w : writers) {
        bool finished = false;
        int n = 1;
        for (; !finished && n < 200; ++n) {
            SCOPED_TRACE(std::string(w.name) + " stopped at write " + std::to_string(n));
            if (n > 1 || &w != writers) {
                TearDown();
                StartHolder();
            }
            ASSERT_EQ(sim_->control(kSerial, "kill-writer " + std::to_string(n)), "ok");
            const kv_test::ProgramResult r = Tool(w.args);
            finished = r.exit == 0;
            ASSERT_TRUE(finished || r.exit == 128 + SIGKILL) << r.exit << " " << r.output;
            sim_->control(kSerial, "kill-writer 0");
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
            ASSERT_EQ(p11test::LoginUser(s), CKR_OK);
            std::vector<std::vector<std::string>> held;
            for (const Listed& l : w.made) held.push_back(Ids(s, l));
            for (const auto& ids : held) {
                EXPECT_EQ(ids.empty(), held.front().empty()) << "an object of a pair alone";
                if (finished) {
                    EXPECT_FALSE(ids.empty());
                }
            }
            for (CK_OBJECT_HANDLE h : Find(s, Tmpl()))
                EXPECT_FALSE(p11hidden::ReservedLabelStart(Attr(s, h, CKA_LABEL)[0]));
            EXPECT_EQ(Find(s, Labelled(CKO_DATA, "Kept")), std::vector<CK_OBJECT_HANDLE>{kept_});
            // A process of its own (after the login, which puts a stopped
            // writer's leftovers away) lists the same.
            ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
            ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
            s = p11test::OpenRwSession();
            ASSERT_EQ(p11test::LoginUser(s), CKR_OK);
            for (std::size_t i = 0; i < w.made.size(); ++i)
                EXPECT_EQ(Ids(s, w.made[i]), held[i]) << w.made[i].label;
        }
        EXPECT_TRUE(finished) << w.name << " never finished";
        EXPECT_GT(n, 2) << w.name << " was never stopped";
    }
}

}  // namespace
