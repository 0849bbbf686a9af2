// Data objects through pkcs11-tool on every kind of token store: a
// multi-application token, the vendor data-object layout (read as layout 6,
// turned into 7 at the first write), a directory entry whose size field is
// damaged (3.3 GB claimed) and a stray empty file 07 03 beside a directory.
// Each lists and reads back what was written, or fails; none takes minutes
// or gigabytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "common/crypto/sm4.h"
#include "common/suite_settings.h"
#include "p11_test_objects.h"
#include "p11_test_util.h"
#include "platform/files.h"
#include "personalised_image.h"
#include "stopped_writers.h"
#include "token_sim/state.h"

namespace {

using p11test::Backend;

const std::string kMultiPin = "12345678";

struct ToolRun {
    int exit = -1;
    std::string out, err;
    long maxRssKb = 0;
    double seconds = 0;
};

// A program run to its end with its peak memory and wall time.
ToolRun Measured(const std::vector<std::string>& argv, const std::string& outFile) {
    ToolRun r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int efd = ::open((outFile + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 1);
        if (efd >= 0) ::dup2(efd, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    kv_test::Child reaper;  // kills the program should the test end first
    reaper.Adopt(pid);
    int status = 0;
    rusage use{};
    if (::wait4(pid, &status, 0, &use) == pid) {
        r.exit = kv_test::ExitCode(status);
        r.maxRssKb = use.ru_maxrss;
        reaper.Adopt(-1);
    }
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.out = p11test::ReadFile(outFile);
    r.err = p11test::ReadFile(outFile + ".err");
    return r;
}

class StoreListing : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v pkcs11-tool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "pkcs11-tool missing (scripts/install-deps.sh)";
        ::setenv("KVSOFT_LOG_DIR", folder_.path().c_str(), 1);
        sim_->exportTokenDir();
        pin_ = SuiteSettings_Get().factoryUserPin;
    }
    void TearDown() override { sim_->stop(); }


    ToolRun Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"pkcs11-tool", "--module",
                                         kv_test::BuildPath("lib/libTovren_Kalvio_P11.so"),
                                         "--login", "--pin", pin_};
        argv.insert(argv.end(), args.begin(), args.end());
        return Measured(argv, folder_.Path("tool.out"));
    }
    // Three data objects d1..d3 written, listed and read back whole.
    void WriteThreeAndReadBack() {
        for (int i = 1; i <= 3; ++i) {
            const std::string label = "d" + std::to_string(i), file = folder_.Path(label);
            std::ofstream(file, std::ios::binary) << Content(i);
            const ToolRun w = Tool({"--write-object", file, "--type", "data", "--label", label});
            ASSERT_EQ(w.exit, 0) << label << "\n" << w.out << w.err;
        }
        ExpectThreeListed();
    }
    void ExpectThreeListed() {
        const ToolRun list = Tool({"-O"});
        ASSERT_EQ(list.exit, 0) << list.out << list.err;
        for (int i = 1; i <= 3; ++i) {
            const std::string label = "d" + std::to_string(i);
            EXPECT_NE(list.out.find("label:          '" + label + "'"), std::string::npos)
                << label << " not listed:\n"
                << list.out;
            const ToolRun read = Tool({"--read-object", "--type", "data", "--label", label});
            EXPECT_EQ(read.exit, 0) << read.err;
            EXPECT_EQ(read.out, Content(i)) << label;
        }
    }
    static std::string Content(int i) {
        std::string c(100 + 100 * i, '\0');
        for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<char>(i * 41 + k % 199);
        return c;
    }
    // The token's image, changed by edit while the simulator is stopped.
    void EditImage(const std::string& serial, const std::function<void(kv::sim::TokenState&)>& edit) {
        sim_->stop();
        kv::sim::TokenState s;
        ASSERT_EQ(kv::sim::loadImage(sim_->imagePath(serial), s), "");
        edit(s);
        ASSERT_EQ(kv::sim::saveImage(sim_->imagePath(serial), s), "");
        ASSERT_EQ(sim_->serve({serial}), "");
    }

    // A multi-application token with the application P11APP (user PIN
    // kMultiPin) made through SKF; the PIN pkcs11-tool presents.
    void MultiToken(const std::string& serial) {
        kv::sim::TokenSetup setup;
        setup.serial = serial;
        setup.mode = kv::sim::AppMode::Multi;
        ASSERT_EQ(sim_->createPersonalised({setup}), "");
        ASSERT_EQ(sim_->serve({serial}), "");
        ASSERT_EQ(p11test::BindRealSkf(), "");
        const kv::skf::SKFFunctionList* t = Backend()->FuncList();
        DEVHANDLE dev = nullptr;
        ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(serial.c_str()), &dev), SAR_OK);
        BYTE challenge[16] = {}, answer[16] = {};
        ASSERT_EQ(KV_SKF_CALL(t, SKF_GenRandom, dev, challenge, 8), SAR_OK);
        uint32_t rk[32];
        sm4_key_schedule(rk, SuiteSettings_Get().issueDevAuthKey.data(), 0);
        sm4_crypt_block(challenge, answer, rk);
        ASSERT_EQ(KV_SKF_CALL(t, SKF_DevAuth, dev, answer, 16), SAR_OK);
        HAPPLICATION app = nullptr;
        std::string name = "P11APP", admin = "87654321", user = kMultiPin;
        ASSERT_EQ(KV_SKF_CALL(t, SKF_CreateApplication, dev, name.data(), admin.data(), 6,
                              user.data(), 6, SECURE_USER_ACCOUNT, &app),
                  SAR_OK);
        KV_SKF_CLOSE(t, SKF_CloseApplication, app);
        KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
        pin_ = kMultiPin;
    }

    kv_test::TempFolder folder_{"kvp11"};
    // Saved at every write: in memory where the system has a memory file system.
    std::unique_ptr<kv::sim::SimProcess> sim_ = p11test::NewSimInMemory();
    std::string pin_;
};

// A multi-application token: the application made through SKF, then
// pkcs11-tool logs in with its PIN.
TEST_F(StoreListing, MultiApplicationTokenListsItsDataObjects) {
    ASSERT_NO_FATAL_FAILURE(MultiToken("KVMULTI1"));
    WriteThreeAndReadBack();
}

// The applications of a multi-application token (SKF, a fresh connection:
// the open that reconciles the block with the token).
std::vector<std::string> Applications(const std::string& serial) {
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    std::vector<std::string> out;
    if (KV_SKF_CALL(t, SKF_ConnectDev, const_cast<char*>(serial.c_str()), &dev) != SAR_OK)
        return {"<no device>"};
    char list[512] = {};
    ULONG size = sizeof list;
    if (KV_SKF_CALL(t, SKF_EnumApplication, dev, list, &size) == SAR_OK)
        for (const char* p = list; p < list + size && *p != '\0'; p += std::strlen(p) + 1)
            out.emplace_back(p);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
    return out;
}

// Writers on a multi-application token stopped at each token write: a data
// object made (under a hidden name first, then renamed) and another
// destroyed. The next open never hands an object to an application nobody
// made, and the application lists each object whole or not at all.
TEST_F(StoreListing, MultiApplicationCutsInventNoApplication) {
    const std::string serial = "KVMULTI2";
    ASSERT_NO_FATAL_FAILURE(MultiToken(serial));
    const std::string was(300, 'w'), now(700, 'n');
    auto session = [](bool login) {
        CK_SESSION_HANDLE s = 0;
        if (C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) != CKR_OK)
            return CK_SESSION_HANDLE{0};
        if (login && C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(
                                                 const_cast<char*>(kMultiPin.data())),
                             kMultiPin.size()) != CKR_OK)
            return CK_SESSION_HANDLE{0};
        return s;
    };
    auto data = [](CK_SESSION_HANDLE s, const std::string& label) {
        p11test::Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, label);
        const auto found = p11test::Find(s, t);
        return found.size() == 1 ? p11test::Attr(s, found[0], CKA_VALUE) : std::string("-");
    };
    auto make = [](CK_SESSION_HANDLE s, const std::string& label, const std::string& value) {
        p11test::Tmpl t;
        t.ULong(CKA_CLASS, CKO_DATA)
            .Bool(CKA_TOKEN, true)
            .Bool(CKA_PRIVATE, false)
            .Str(CKA_LABEL, label)
            .Str(CKA_VALUE, value);
        CK_OBJECT_HANDLE h = 0;
        return C_CreateObject(s, t.data(), t.size(), &h);
    };
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s = session(true);
    ASSERT_NE(s, 0u);
    ASSERT_EQ(make(s, "D", was), CKR_OK);
    ASSERT_EQ(make(s, "E", was), CKR_OK);
    C_Finalize(nullptr);
    sim_->stop();
    std::string start;
    ASSERT_TRUE(kv::plat::ReadWholeFile(sim_->imagePath(serial), start, 1u << 24));
    const auto work = [&] {
        CK_SESSION_HANDLE w = session(true);
        p11test::Tmpl e;
        e.ULong(CKA_CLASS, CKO_DATA).Str(CKA_LABEL, "E");
        const auto fe = p11test::Find(w, e);
        return w != 0 && fe.size() == 1 && make(w, "N", now) == CKR_OK &&
               C_DestroyObject(w, fe[0]) == CKR_OK;
    };
    bool killed = true;
    int n = 1;
    for (; killed && n < 200; ++n) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        sim_->stop();
        ASSERT_TRUE(kv::plat::ReplaceFileAtomic(sim_->imagePath(serial), start));
        ASSERT_EQ(sim_->serve({serial}), "");
        killed = p11test::StoppedAt(*sim_, serial, n, [] { return true; }, work, [] {});
        ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
        if (killed) Applications(serial);  // the first wait for the lock a killed writer left
        EXPECT_EQ(Applications(serial), std::vector<std::string>{"P11APP"})
            << "an application nobody made";
        const CK_SESSION_HANDLE r = session(true);
        ASSERT_NE(r, 0u);
        const std::string vd = data(r, "D"), vn = data(r, "N"), ve = data(r, "E");
        EXPECT_TRUE(vn == "-" || vn == now) << "N: " << vn.size() << " bytes";
        EXPECT_TRUE(ve == "-" || ve == was) << "E: " << ve.size() << " bytes";
        EXPECT_EQ(vd, was);
        if (!killed) {
            EXPECT_EQ(vn, now);
            EXPECT_EQ(ve, "-");
        }
        C_Finalize(nullptr);
    }
    EXPECT_GT(n, 3) << "the writer was never stopped";
    EXPECT_FALSE(killed) << "the writer never finished";
}

// The vendor layout: two vendor objects in 07 00 (read only); the first
// write turns the token into layout 7, whose own list keeps the new ones.
TEST_F(StoreListing, VendorLayoutListsItsDataObjects) {
    ASSERT_EQ(sim_->installPersonalised(), "");
    const std::string serial = kv::testdata::kPersonalisedSerial;
    ASSERT_EQ(sim_->serve({serial}), "");
    EditImage(serial, [](kv::sim::TokenState& s) {
        kv::sim::TokenFile* f = s.file(0x07, 0x00);
        ASSERT_NE(f, nullptr);
        // [count][object, pieces, index, length (2)] ..., data of entry i at 301 + 512 i.
        const std::vector<uint8_t> head = {2, 5, 1, 0, 0, 16, 6, 1, 0, 0, 32};
        std::copy(head.begin(), head.end(), f->data.begin());
        std::fill(f->data.begin() + 301, f->data.begin() + 301 + 16, 0xA5);
        std::fill(f->data.begin() + 813, f->data.begin() + 813 + 32, 0xB6);
        // Such tokens keep the values of the layout's own list in 05 08.
        const kv::sim::TokenFile* cert = s.file(0x05, 0x00);
        ASSERT_NE(cert, nullptr);
        kv::sim::TokenFile values = *cert;
        values.index = 0x08;
        values.data.assign(values.data.size(), 0);
        s.files[kv::sim::TokenState::fid(0x05, 0x08)] = values;
    });
    WriteThreeAndReadBack();
    const ToolRun list = Tool({"-O"});
    EXPECT_NE(list.out.find("label:          '5'"), std::string::npos) << list.out;
    // A fresh process decides the layout again (7 now) and finds them all.
    ExpectThreeListed();
}

// One directory entry whose size field claims 3.3 GB: listing takes neither
// minutes nor gigabytes; the other objects are listed and read as before.
TEST_F(StoreListing, ADamagedSizeFieldIsBoundedBeforeAnythingIsAllocated) {
    ASSERT_EQ(sim_->installPersonalised(), "");
    const std::string serial = kv::testdata::kPersonalisedSerial;
    ASSERT_EQ(sim_->serve({serial}), "");
    ASSERT_NO_FATAL_FAILURE(WriteThreeAndReadBack());
    std::string damaged;
    EditImage(serial, [&](kv::sim::TokenState& s) {
        kv::sim::TokenFile* f = s.file(0x07, 0x00);
        ASSERT_NE(f, nullptr);
        // The data object d1 sits in a slot of the directory at 0x7800:
        // 8 presence bytes, 2 reserved, 76-byte entries (size at entry byte 6).
        for (uint32_t k = 0; k < 8; ++k) {
            uint8_t* e = f->data.data() + 0x780A + 76 * k;
            if (f->data[0x7800 + k] != 1 || std::string(reinterpret_cast<char*>(e + 12), 2) != "d1")
                continue;
            const uint8_t size[4] = {0xC4, 0x00, 0x00, 0x10};  // 3288334352
            std::copy(size, size + 4, e + 6);
            damaged = "d1";
        }
    });
    ASSERT_EQ(damaged, "d1");
    const ToolRun list = Tool({"-O"});
    RecordProperty("seconds", std::to_string(list.seconds));
    RecordProperty("max_rss_kb", std::to_string(list.maxRssKb));
    EXPECT_EQ(list.exit, 0) << list.out << list.err;
    EXPECT_LT(list.maxRssKb, 200L * 1024) << "peak memory of pkcs11-tool -O";
    EXPECT_LT(list.seconds, 60.0) << "pkcs11-tool -O";
    for (const char* label : {"d2", "d3"})
        EXPECT_NE(list.out.find(std::string("label:          '") + label + "'"), std::string::npos)
            << list.out;
    const ToolRun read = Tool({"--read-object", "--type", "data", "--label", "d2"});
    EXPECT_EQ(read.out, Content(2));
}

// A stray empty file 07 03 beside the 76-byte directory: every data object
// is listed and read back whole (never a listing without them, never a
// success with no bytes).
TEST_F(StoreListing, AStrayFile0703ChangesNothing) {
    ASSERT_EQ(sim_->installPersonalised(), "");
    const std::string serial = kv::testdata::kPersonalisedSerial;
    ASSERT_EQ(sim_->serve({serial}), "");
    ASSERT_NO_FATAL_FAILURE(WriteThreeAndReadBack());
    EditImage(serial, [](kv::sim::TokenState& s) {
        const kv::sim::TokenFile* data = s.file(0x07, 0x00);
        ASSERT_NE(data, nullptr);
        kv::sim::TokenFile stray;
        stray.type = 0x07;
        stray.index = 0x03;
        stray.access = data->access;
        stray.data.assign(kv::sim::fileSizeFor(0x07, 0x03), 0);
        s.files[kv::sim::TokenState::fid(0x07, 0x03)] = stray;
    });
    ExpectThreeListed();
}

// SKF files on an empty token larger than the free room beside them (a
// 16000-byte file, and the largest the token takes): written whole twice and
// 100 bytes at offset 0, each SAR_OK, each read back as last written. A
// rewrite without room for a copy goes in place.
TEST_F(StoreListing, LargeSkfFilesAreRewritable) {
    ASSERT_EQ(sim_->installPersonalised(), "");
    std::string serial = kv::testdata::kPersonalisedSerial;
    ASSERT_EQ(sim_->serve({serial}), "");
    ASSERT_EQ(p11test::BindRealSkf(), "");
    const kv::skf::SKFFunctionList* t = Backend()->FuncList();
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_ConnectDev, serial.data(), &dev), SAR_OK);
    std::string name = "REVA-Zuzivezudiz";
    ASSERT_EQ(KV_SKF_CALL(t, SKF_OpenApplication, dev, name.data(), &app), SAR_OK);
    ULONG left = 0;
    ASSERT_EQ(KV_SKF_CALL(t, SKF_VerifyPIN, app, USER_TYPE, pin_.data(), &left), SAR_OK);
    constexpr ULONG kLargest = 30720;  // the value area of the token's directory
    std::string big = "big";
    EXPECT_EQ(KV_SKF_CALL(t, SKF_CreateFile, app, big.data(), kLargest + 1, 0xFFu, 0x10u),
              SAR_NO_ROOM);
    for (const ULONG size : {ULONG{16000}, kLargest}) {
        SCOPED_TRACE(size);
        std::string file = "f" + std::to_string(size);
        ASSERT_EQ(KV_SKF_CALL(t, SKF_CreateFile, app, file.data(), size, 0xFFu, 0x10u), SAR_OK);
        std::vector<BYTE> value(size);
        for (int round = 0; round < 3; ++round) {
            if (round < 2) {
                for (ULONG k = 0; k < size; ++k) value[k] = BYTE(round * 97 + k % 251);
                EXPECT_EQ(KV_SKF_CALL(t, SKF_WriteFile, app, file.data(), 0, value.data(), size),
                          SAR_OK);
            } else {
                std::vector<BYTE> head(100, 0x5A);
                std::copy(head.begin(), head.end(), value.begin());
                EXPECT_EQ(KV_SKF_CALL(t, SKF_WriteFile, app, file.data(), 0, head.data(), 100),
                          SAR_OK);
            }
            std::vector<BYTE> back(size);
            ULONG got = size;
            ASSERT_EQ(KV_SKF_CALL(t, SKF_ReadFile, app, file.data(), 0, size, back.data(), &got),
                      SAR_OK);
            EXPECT_EQ(got, size);
            EXPECT_TRUE(back == value) << "round " << round;
        }
        ASSERT_EQ(KV_SKF_CALL(t, SKF_DeleteFile, app, file.data()), SAR_OK);
    }
    KV_SKF_CLOSE(t, SKF_CloseApplication, app);
    KV_SKF_CLOSE(t, SKF_DisConnectDev, dev);
}

}  // namespace
