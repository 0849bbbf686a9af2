// The attribute image kept where every process writes it (the token file
// "P11_Attr_V1", the user's temporary file): two processes adding objects at
// the same time keep each other's records, and a writer killed at any token
// write leaves an image that a new process reads whole. Over the real SKF
// library and a fresh personalised simulated token for every case.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "include/cryptoki.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "reported_mode.h"
#include "stopped_writers.h"
#include "temp_folder.h"

namespace {

using p11test::Attr;
using p11test::Backend;
using p11test::Find;
using p11test::Tmpl;

// A serial number of its own: the writers this test kills leave the token's
// lock, named after it, abandoned.
const std::string kSerial = "KVSTORED1";

using p11test::ReportMode;
constexpr auto Initialize = p11test::InitializeReporting;

CK_RV MakeData(CK_SESSION_HANDLE s, const std::string& label) {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Str(CKA_LABEL, label);
    t.Str(CKA_APPLICATION, "app." + label).Str(CKA_VALUE, "value of " + label);
    CK_OBJECT_HANDLE h = CK_INVALID_HANDLE;
    return C_CreateObject(s, t.data(), t.size(), &h);
}

// A signing key pair of the token, 1024-bit RSA, named label with the
// identifier "id." + label.
CK_RV MakePair(CK_SESSION_HANDLE s, const std::string& label) {
    Tmpl pub, pri;
    pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, 1024);
    pri.Bool(CKA_TOKEN, true);
    for (Tmpl* t : {&pub, &pri}) t->Str(CKA_LABEL, label).Str(CKA_ID, "id." + label + "#1");
    CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    return C_GenerateKeyPair(s, &m, pub.data(), pub.size(), pri.data(), pri.size(), &hPub, &hPri);
}

// Label and CKA_ID of every public key a new session lists, "label=id".
std::set<std::string> PublicKeys(CK_SESSION_HANDLE s) {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_PUBLIC_KEY);
    std::set<std::string> out;
    for (CK_OBJECT_HANDLE h : Find(s, t))
        out.insert(Attr(s, h, CKA_LABEL) + "=" + Attr(s, h, CKA_ID));
    return out;
}

// Label and CKA_APPLICATION of every data object a new session lists, "label=application".
std::set<std::string> DataObjects(CK_SESSION_HANDLE s) {
    Tmpl t;
    t.ULong(CKA_CLASS, CKO_DATA);
    std::set<std::string> out;
    for (CK_OBJECT_HANDLE h : Find(s, t))
        out.insert(Attr(s, h, CKA_LABEL) + "=" + Attr(s, h, CKA_APPLICATION));
    return out;
}

struct Mode {
    ULONG reported;
    const char* name;
};
const Mode kModes[] = {{17, "token file"}, {0, "temporary file"}};

class StoredImage : public p11test::ReportedModeSuite<StoredImage> {
public:
    static std::string Serial() { return kSerial; }

protected:
    // A fresh token in mode m, its temporary file in a folder of its own.
    void Fresh(const Mode& m) { Serve(m.reported); }
};

// Two processes, each logged in, add a key pair and three data objects at
// the same time, opening a session between the objects (each one reads and
// reconciles the image): a new process lists every one with the identifier
// or application it was given.
TEST_F(StoredImage, TwoWritersKeepEachOthersRecords) {
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.name);
        ASSERT_NO_FATAL_FAILURE(Fresh(m));
        // The SKF library's watcher thread ends before the forks (see
        // StoppedAt).
        Backend()->FinalDevEnv();
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        std::vector<pid_t> writers;
        for (const char* who : {"A", "B"}) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::close(go[1]);
                char start = 0;
                bool ok = ::read(go[0], &start, 1) == 1 && Initialize() == CKR_OK;
                const CK_SESSION_HANDLE s = ok ? p11test::OpenRwSession() : 0;
                ok = ok && p11test::LoginUser(s) == CKR_OK;
                ok = ok && MakePair(s, std::string("K") + who) == CKR_OK;
                for (int i = 0; i < 3 && ok; ++i) {
                    ok = MakeData(s, who + std::to_string(i)) == CKR_OK;
                    CK_SESSION_HANDLE other = 0;
                    ok = ok &&
                         C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &other) == CKR_OK;
                    ok = ok && C_CloseSession(other) == CKR_OK;
                }
                _exit(ok ? 0 : 3);
            }
            ASSERT_GT(child, 0);
            writers.push_back(child);
        }
        ::close(go[0]);
        ASSERT_EQ(::write(go[1], "go", 2), 2);
        ::close(go[1]);
        for (pid_t w : writers) {
            int status = 0;
            ASSERT_EQ(kv_test::WaitPid(w, &status), w);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
        ASSERT_EQ(Initialize(), CKR_OK);
        CK_SESSION_HANDLE s = 0;
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
        EXPECT_EQ(DataObjects(s), (std::set<std::string>{"A0=app.A0", "A1=app.A1", "A2=app.A2",
                                                         "B0=app.B0", "B1=app.B1", "B2=app.B2"}));
        EXPECT_EQ(PublicKeys(s), (std::set<std::string>{"KA=id.KA#1", "KB=id.KB#1"}));
    }
}

// A writer that adds a data object, to a token without an image yet or
// beside one already recorded, killed right after each of its token
// writes: a new process opens the token and lists the first object as it
// was, and the new one as asked or not at all (its record not yet stored:
// then as the token's name gives it).
TEST_F(StoredImage, WriterKilledAtEachWriteLeavesTheImageWhole) {
    for (const Mode& m : kModes)
        for (const bool first : {false, true}) {
            SCOPED_TRACE(m.name);
            SCOPED_TRACE(first ? "beside another object" : "the first object");
            bool killed = true;
            for (int n = 1; killed && n < 200; ++n) {
                SCOPED_TRACE("write " + std::to_string(n));
                ASSERT_NO_FATAL_FAILURE(Fresh(m));
                ASSERT_EQ(Initialize(), CKR_OK);
                CK_SESSION_HANDLE s = p11test::OpenRwSession();
                ASSERT_EQ(p11test::LoginUser(s), CKR_OK);
                if (first) {
                    ASSERT_EQ(MakeData(s, "First"), CKR_OK);
                }
                killed = p11test::StoppedAt(
                    *suite_.sim, kSerial, n,
                    [] {
                        return ReportMode() &&
                               p11test::LoginUser(p11test::OpenRwSession()) == CKR_OK;
                    },
                    [] {
                        CK_SESSION_HANDLE w = 0;
                        return C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                             nullptr, &w) == CKR_OK &&
                               MakeData(w, "Second") == CKR_OK;
                    },
                    [] {});
                ASSERT_EQ(Initialize(), CKR_OK);
                CK_SESSION_HANDLE r = 0;
                ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &r), CKR_OK);
                const std::set<std::string> listed = DataObjects(r);
                std::set<std::set<std::string>> whole;
                for (const std::set<std::string>& second :
                     {std::set<std::string>{}, {"Second=app.Second"}, {"Second=Second"}}) {
                    std::set<std::string> objects = second;
                    if (first) objects.insert("First=app.First");
                    whole.insert(objects);
                }
                EXPECT_TRUE(whole.count(listed) == 1) << ::testing::PrintToString(listed);
                ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
                if (!killed) {
                    EXPECT_GT(n, 1);
                }
            }
            EXPECT_FALSE(killed) << "the writer never ended";
        }
}

}  // namespace
