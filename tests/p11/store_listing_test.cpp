// Data objects through pkcs11-tool on every kind of token store: a
// multi-application token, the vendor data-object layout (read as layout 6,
// turned into 7 at the first write), a directory entry whose size field is
// damaged (3.3 GB claimed) and a stray empty file 07 03 beside a directory.
// Each lists and reads back what was written, or fails; none takes minutes
// or gigabytes.
#include <gtest/gtest.h>

#include <cerrno>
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
#include "multi_app_token.h"
#include "p11_test_util.h"
#include "platform/files.h"
#include "personalised_image.h"
#include "stopped_writers.h"
#include "token_sim/state.h"

namespace {

using p11test::Backend;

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
    // Made before the fork: the child only opens, redirects and execs.
    const std::string errFile = outFile + ".err";
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int efd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 1);
        if (efd >= 0) ::dup2(efd, 2);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    kv_test::Child reaper;  // kills the program should the test end first
    reaper.Adopt(pid);
    int status = 0;
    rusage use{};
    const pid_t waited = kv_test::WaitPid(pid, &status, -1, &use);
    if (waited == pid) {
        r.exit = kv_test::ExitCode(status);
        r.maxRssKb = use.ru_maxrss;
    }
    if (waited == pid || errno == ETIMEDOUT) reaper.Adopt(-1);  // reaped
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
        std::vector<std::string> argv = {
            "pkcs11-tool", "--module", kv_test::BuildPath("lib/libTovren_Kalvio_P11.so"),
            "--login",     "--pin",    pin_};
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
    void EditImage(const std::string& serial,
                   const std::function<void(kv::sim::TokenState&)>& edit) {
        sim_->stop();
        kv::sim::TokenState s;
        ASSERT_EQ(kv::sim::loadImage(sim_->imagePath(serial), s), "");
        edit(s);
        ASSERT_EQ(kv::sim::saveImage(sim_->imagePath(serial), s), "");
        ASSERT_EQ(sim_->serve({serial}), "");
    }

    void MultiToken(const std::string& serial) {
        ASSERT_EQ(p11test::MakeMultiAppToken(*sim_, serial, p11test::kMultiPin), "");
        pin_ = p11test::kMultiPin;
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

}  // namespace
