// Writers stopped at each token write of a certificate written first and
// replaced, a container deleted and a data object deleted (values behind it
// compacted), over the simulated token: the next program finds, through
// PKCS #11 and through the SKF library beneath it, the old state or the new
// one, and every other object as it was. A listing while the token is reset
// again and again lists every object or fails.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/suite_settings.h"
#include "device/p11_factory.h"
#include "device/ulvar_dev.h"
#include "include/cryptoki.h"
#include "include/p11_vendor.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "platform/files.h"
#include "child.h"
#include "set_up.h"
#include "stopped_writers.h"

namespace {

using p11test::Attr;
using p11test::B;
using p11test::Find;
using p11test::Tmpl;

const std::string kSerial = "KVFACES1";

using p11test::Backend;

Tmpl OfClass(CK_OBJECT_CLASS c) {
    Tmpl t;
    t.ULong(CKA_CLASS, c);
    return t;
}

// The certificates of the token's containers as the SKF library exports
// them (exchange and signing, "-" for none), in container order.
std::vector<std::string> SkfCertificates() {
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    std::vector<std::string> out;
    DEVHANDLE dev = nullptr;
    if (KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev) != SAR_OK)
        return {"<no device>"};
    char apps[256] = {}, list[2048] = {};
    ULONG size = sizeof apps;
    HAPPLICATION app = nullptr;
    if (KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size) == SAR_OK &&
        KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app) == SAR_OK) {
        size = sizeof list;
        if (KV_SKF_CALL(t, SKF_EnumContainer, app, list, &size) == SAR_OK) {
            for (const char* p = list; p < list + size && *p != '\0'; p += std::strlen(p) + 1) {
                HCONTAINER h = nullptr;
                if (KV_SKF_CALL(t, SKF_OpenContainer, app, const_cast<char*>(p), &h) != SAR_OK) {
                    out.push_back("<unopened>");
                    continue;
                }
                for (BOOL sign : {FALSE, TRUE}) {
                    std::string cert(4096, '\0');
                    ULONG len = static_cast<ULONG>(cert.size());
                    const ULONG e = KV_SKF_CALL(t, SKF_ExportCertificate, h, sign,
                                                reinterpret_cast<BYTE*>(cert.data()), &len);
                    cert.resize(e == SAR_OK ? len : 0);
                    out.push_back(e == SAR_OK ? cert : e == SAR_CERTNOTFOUNTERR ? "-" : "<error>");
                }
                KV_SKF_CLOSE(t, SKF_CloseContainer, h);
            }
        }
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    }
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    return out;
}

class FacesInterrupted : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        error_ = kv_test::SetUpSteps([] {
            logs_ = std::make_unique<kv_test::TempFolder>("kvp11");
            sim_ = p11test::NewSimInMemory();
            master_ = sim_->folder() + "/master.img";
            if (std::string e = p11test::KeepPersonalisedImage(*sim_, kSerial, master_); !e.empty())
                return e;
            for (const std::string cn : {"first", "second"}) {
                const std::string base = logs_->Path(cn);
                const kv_test::ProgramResult r =
                    kv_test::RunProgram({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes",
                                         "-keyout", base + ".key", "-subj", "/CN=" + cn, "-days",
                                         "3", "-outform", "DER", "-out", base + ".der"});
                if (r.exit != 0) return "openssl req failed: " + r.output;
            }
            return p11test::BindRealSkf();
        });
    }
    static void TearDownTestSuite() {
        sim_.reset();
        logs_.reset();
    }
    void SetUp() override {
        ASSERT_EQ(error_, "") << "the suite's set-up failed";
        Fresh();
    }
    void TearDown() override { C_Finalize(nullptr); }

    // A fresh personalised token, the user logged in.
    void Fresh() {
        C_Finalize(nullptr);
        sim_->stop();
        std::string image;
        ASSERT_TRUE(kv::plat::ReadWholeFile(master_, image, 1u << 24));
        ASSERT_TRUE(kv::plat::ReplaceFileAtomic(sim_->imagePath(kSerial), image));
        ASSERT_EQ(sim_->serve({kSerial}), "");
        Relist();
    }
    // The token served again from an image.
    void Restore(const std::string& image) {
        C_Finalize(nullptr);
        sim_->stop();
        ASSERT_TRUE(kv::plat::ReplaceFileAtomic(sim_->imagePath(kSerial), image));
        ASSERT_EQ(sim_->serve({kSerial}), "");
    }
    void Relist() {
        C_Finalize(nullptr);
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        rw_ = 0;
        ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &rw_),
                  CKR_OK);
        ASSERT_EQ(Login(), CKR_OK);
    }
    CK_RV Login() { return p11test::LoginUser(rw_); }
    static std::string Cert(const char* cn) {
        return p11test::ReadFile(logs_->path() + "/" + cn + ".der");
    }

    CK_RV GeneratePair() {
        Tmpl pub, pri;
        pub.Bool(CKA_TOKEN, true).ULong(CKA_MODULUS_BITS, 1024);
        pri.Bool(CKA_TOKEN, true).Str(CKA_LABEL, "K").Str(CKA_ID, "4b2331#1");
        CK_MECHANISM m{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE a = 0, b = 0;
        return C_GenerateKeyPair(rw_, &m, pub.data(), pub.size(), pri.data(), pri.size(), &a, &b);
    }
    CK_RV WriteCert(const std::string& der) {
        Tmpl t = OfClass(CKO_CERTIFICATE);
        t.ULong(CKA_CERTIFICATE_TYPE, CKC_X_509).Bool(CKA_TOKEN, true).Str(CKA_VALUE, der);
        t.Str(CKA_ID, "4b2331#1");
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(rw_, t.data(), t.size(), &h);
    }
    CK_RV WriteData(const std::string& label, const std::string& value, bool priv) {
        Tmpl t = OfClass(CKO_DATA);
        t.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, priv).Str(CKA_LABEL, label).Str(CKA_VALUE, value);
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(rw_, t.data(), t.size(), &h);
    }
    // Every object listed, as class, label and value (keys: class and label).
    std::vector<std::string> Everything() {
        std::vector<std::string> all;
        for (CK_OBJECT_HANDLE h : Find(rw_, Tmpl())) {
            std::string cls = Attr(rw_, h, CKA_CLASS);
            std::string v = cls == std::string(reinterpret_cast<const char*>(&kKeyClass), 8)
                                ? ""
                                : Attr(rw_, h, CKA_VALUE);
            all.push_back(cls + "|" + Attr(rw_, h, CKA_LABEL) + "|" + v);
        }
        std::sort(all.begin(), all.end());
        return all;
    }
    static constexpr CK_ULONG kKeyClass = CKO_PRIVATE_KEY;

    // Runs work in a child with the user logged in, which the token kills
    // right after its nth token write; true when it was killed.
    bool KilledAt(int n, const std::function<bool()>& work) {
        return p11test::StoppedAt(
            *sim_, kSerial, n,
            [this] {
                return C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &rw_) == CKR_OK &&
                       Login() == CKR_OK;
            },
            work, [] { SkfCertificates(); });
    }

    CK_SESSION_HANDLE rw_ = 0;
    static inline std::unique_ptr<kv::sim::SimProcess> sim_;
    static inline std::unique_ptr<kv_test::TempFolder> logs_;
    static inline std::string master_;
    static inline std::string error_;
};

TEST_F(FacesInterrupted, EveryWriteStoppedLeavesTheOldStateOrTheNew) {
    const std::string first = Cert("first"), second = Cert("second");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    // Values behind the first that overlap their new places: each moves
    // through a copy (the object store's own tests cover every layout and
    // the area without room for the copy).
    std::vector<std::pair<std::string, std::string>> packed;
    for (int i = 0; i < 4; ++i) {
        std::string v(i == 0 ? 300 : 400, '\0');
        for (std::size_t k = 0; k < v.size(); ++k) v[k] = static_cast<char>(i * 31 + k % 251);
        packed.emplace_back("O" + std::to_string(i), v);
    }
    struct Story {
        const char* name;
        std::function<void()> before;  // after a fresh token, user logged in
        std::function<bool()> work;    // in the child that is killed
        // The states the token may be in afterwards (as Everything() and SKF
        // certificates show them), filled by before() and work() run whole.
    };
    const std::vector<Story> stories = {
        {"a first certificate", [&] { ASSERT_EQ(GeneratePair(), CKR_OK); },
         [&] { return WriteCert(first) == CKR_OK; }},
        {"a certificate replaced",
         [&] {
             ASSERT_EQ(GeneratePair(), CKR_OK);
             ASSERT_EQ(WriteCert(first), CKR_OK);
             ASSERT_EQ(WriteData("keep", std::string(300, 'k'), false), CKR_OK);
         },
         [&] { return WriteCert(second) == CKR_OK; }},
        {"a container deleted",
         [&] {
             ASSERT_EQ(GeneratePair(), CKR_OK);
             ASSERT_EQ(WriteCert(first), CKR_OK);
         },
         [&] {
             Tmpl t = OfClass(CKO_PRIVATE_KEY);
             t.Str(CKA_LABEL, "K");
             const auto keys = Find(rw_, t);
             return keys.size() == 1 && C_DestroyObject(rw_, keys[0]) == CKR_OK;
         }},
        {"a data object deleted, the values behind it compacted",
         [&] {
             for (const auto& [label, v] : packed) ASSERT_EQ(WriteData(label, v, true), CKR_OK);
         },
         [&] {
             Tmpl t = OfClass(CKO_DATA);
             t.Str(CKA_LABEL, "O0");
             const auto found = Find(rw_, t);
             return found.size() == 1 && C_DestroyObject(rw_, found[0]) == CKR_OK;
         }},
    };
    for (const Story& story : stories) {
        SCOPED_TRACE(story.name);
        // The state before and after the whole write.
        Fresh();
        story.before();
        if (HasFatalFailure()) return;
        const std::vector<std::string> oldP11 = Everything(), oldSkf = SkfCertificates();
        // The token as the story starts from, kept to start every run from.
        C_Finalize(nullptr);
        std::string start;
        ASSERT_TRUE(kv::plat::ReadWholeFile(sim_->imagePath(kSerial), start, 1u << 24));
        Relist();
        ASSERT_TRUE(story.work());
        Relist();
        const std::vector<std::string> newP11 = Everything(), newSkf = SkfCertificates();
        ASSERT_NE(oldP11, newP11);
        bool killed = true;
        int n = 1;
        for (; killed && n < 200; ++n) {
            SCOPED_TRACE("stopped after write " + std::to_string(n));
            Restore(start);
            killed = KilledAt(n, story.work);
            Relist();
            if (HasFatalFailure()) return;
            const std::vector<std::string> p11 = Everything(), skf = SkfCertificates();
            EXPECT_TRUE(p11 == oldP11 || p11 == newP11) << "PKCS #11 shows neither state";
            EXPECT_TRUE(skf == oldSkf || skf == newSkf) << "SKF shows neither state";
            EXPECT_EQ(p11 == newP11, skf == newSkf) << "the faces disagree";
        }
        EXPECT_GT(n, 2) << "the writer was never stopped";
        EXPECT_FALSE(killed) << "the writer never finished";
    }
}

// A token reset (power-cycled) every 10 to 60 ms while programs list it:
// each listing shows all five objects or fails, never a part.
TEST_F(FacesInterrupted, ListingsOfATokenResetMeanwhileAreWholeOrFail) {
    ASSERT_EQ(GeneratePair(), CKR_OK);
    ASSERT_EQ(WriteCert(Cert("first")), CKR_OK);
    for (const char* label : {"d1", "d2", "d3"})
        ASSERT_EQ(WriteData(label, std::string(200, label[1]), false), CKR_OK);
    ASSERT_EQ(C_Logout(rw_), CKR_OK);
    C_Finalize(nullptr);
    // Public objects: the public key, the certificate, three data objects.
    constexpr std::size_t kAll = 5;
    int whole = 0, failed = 0;
    std::mt19937 rng(43);
    for (int run = 0; run < 20; ++run) {
        std::atomic<bool> stop{false};
        const unsigned seed = rng();
        std::thread resets([&] {
            std::mt19937 r(seed);
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10 + r() % 51));
                sim_->control(kSerial, "power-cycle");
            }
        });
        for (int i = 0; i < 20; ++i) {
            CK_SESSION_HANDLE s = 0;
            CK_RV rv = C_Initialize(nullptr);
            if (rv == CKR_OK) rv = C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s);
            std::vector<CK_OBJECT_HANDLE> found;
            if (rv == CKR_OK) rv = C_FindObjectsInit(s, nullptr, 0);
            if (rv == CKR_OK) {
                CK_OBJECT_HANDLE h[8];
                CK_ULONG n = 0;
                while ((rv = C_FindObjects(s, h, 8, &n)) == CKR_OK && n != 0)
                    found.insert(found.end(), h, h + n);
                C_FindObjectsFinal(s);
            }
            C_Finalize(nullptr);
            if (rv != CKR_OK) {
                ++failed;
                continue;
            }
            EXPECT_EQ(found.size(), kAll) << "run " << run << ", listing " << i;
            ++whole;
        }
        stop = true;
        resets.join();
    }
    RecordProperty("whole", whole);
    RecordProperty("failed", failed);
    // Left alone, the token lists everything (the listings above were not
    // failing for another reason; under a sanitizer few get through).
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
    EXPECT_EQ(Find(s, Tmpl()).size(), kAll);
}

}  // namespace

namespace {

// A token whose image cannot be saved (the simulator's disk full): the right
// PIN still logs in (nothing to save), writes answer the faces' "no memory"
// codes and change nothing.
TEST_F(FacesInterrupted, AFullDiskAnswersNoMemoryAndThePinStillWorks) {
    ASSERT_EQ(GeneratePair(), CKR_OK);
    ASSERT_EQ(WriteData("kept", std::string(200, 'k'), false), CKR_OK);
    const std::vector<std::string> before = Everything();
    ASSERT_EQ(sim_->control(kSerial, "disk full"), "ok");
    Relist();  // logs in with the right PIN
    EXPECT_EQ(WriteData("new", std::string(200, 'n'), false), CKR_DEVICE_MEMORY);
    EXPECT_EQ(WriteCert(Cert("first")), CKR_DEVICE_MEMORY);
    // Through SKF beneath: the PIN passes, a new file finds no room.
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(kSerial.c_str()), &dev), SAR_OK);
    char apps[256] = {};
    ULONG size = sizeof apps;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_EnumApplication, dev, apps, &size), SAR_OK);
    ASSERT_EQ(KV_SKF_CALL(t, SKF_OpenApplication, dev, apps, &app), SAR_OK);
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    ULONG left = 0;
    EXPECT_EQ(KV_SKF_CALL(t, SKF_VerifyPIN, app, USER_TYPE, const_cast<char*>(pin.c_str()), &left),
              SAR_OK);
    EXPECT_EQ(KV_SKF_CALL(t, SKF_CreateFile, app, const_cast<char*>("skf"), 100, 0xFFu, 0x10u),
              SAR_NO_ROOM);
    KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    ASSERT_EQ(sim_->control(kSerial, "disk ok"), "ok");
    Relist();
    EXPECT_EQ(Everything(), before);
}

}  // namespace
