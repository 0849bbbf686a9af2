// Root runs the suite's programs with the environment sudo leaves (no
// runtime folder): the management tool (which stops at once without a
// display), the provider through kvcsp-host creating a container and again,
// pkcs11-tool -L and kv-demo. Root's own items (the tool's instance lock,
// the provider's container use marks) go to a folder of root's own; the
// service folder every member of the relay group must enter stays 0755
// root:root after each program, and a member's exchange through the relay
// still works.
//
// The program runs in a mount namespace of its own with a /run of its own
// (made at the start of main, as packaging makes /run/kvsoft), so the
// machine's /run/kvsoft is never touched. It needs root; otherwise it skips,
// saying so.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "build_dir.h"
#include "child.h"
#include "common/suite_settings.h"
#include "relay_support.h"
#include "sanitizer_build.h"
#include "sim_process.h"
#include "test_main.h"

namespace {

namespace fs = std::filesystem;

// Why the program does not run in a /run of its own ("" when it does).
std::string g_noPrivateRun = "not set up";

std::string PrivateRun() {
    if (::geteuid() != 0)
        return "needs root: the test gives itself a /run of its own in a private mount namespace "
               "and acts as root without a runtime folder";
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no private mount namespace here (unshare: ") + std::strerror(errno) +
               ")";
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kvsoft-test-run", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=16m") !=
            0)
        return std::string("no /run of its own (mount: ") + std::strerror(errno) + ")";
    return "";
}

// "mode uid:gid" of a path, "missing" when there is none.
std::string State(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "missing";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04o %u:%u", st.st_mode & 07777, st.st_uid, st.st_gid);
    return buf;
}

bool MakeFolder(const std::string& path, mode_t mode) {
    return ::mkdir(path.c_str(), mode) == 0 && ::chmod(path.c_str(), mode) == 0 &&
           ::chown(path.c_str(), 0, 0) == 0;
}

const char kSerialCmd[] = "B061000030";
constexpr int kExitNoDisplay = 3;

// Root without a runtime folder (sudo's environment), and no display.
const std::vector<std::string> kAsSudoLeavesIt = {"XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"};

TEST(RootItems, RootKeepsItsOwnItemsOutOfTheServiceFolder) {
    if (!g_noPrivateRun.empty()) GTEST_SKIP() << g_noPrivateRun;
    // As packaging makes it (packaging/tmpfiles/kvsoft.conf).
    fs::remove_all("/run/kvsoft");
    ASSERT_TRUE(MakeFolder("/run/kvsoft", 0755));
    ASSERT_TRUE(MakeFolder("/run/kvsoft/locks", 0750));
    const std::string packaged = "0755 0:0";

    const std::string serial = relay_test::UniqueSerial("R");
    kv::sim::SimProcess sim;
    ASSERT_EQ(sim.startPersonalised(
                  {{serial, kv::sim::AppMode::One, kv::sim::kIfCdrom | kv::sim::kIfHid}}),
              "");
    // The member sees the token but may not open it: the relay serves him.
    const std::string memberTokens = relay_test::ClientTokenDir(sim, {serial});
    ASSERT_NE(memberTokens, "");
    const std::string relay = relay_test::UniqueName("ri");
    relay_test::Service service;
    ASSERT_EQ(service.Start(relay, sim.tokenDir()), "");
    const auto memberExchange = [&] {
        relay_test::ClientRun r = relay_test::RunClient(
            {"init", relay, "enum", "open", "0", "apdu", kSerialCmd, "close", "final"},
            memberTokens);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.Code("init"), 0u) << r.out;
        EXPECT_EQ(r.Code("open"), 0u) << r.out;
        EXPECT_EQ(r.Code("apdu"), 0u) << r.out;
    };
    memberExchange();

    const std::string tool = kv_test::BuildPath("bin/Kalvio_DIzoRido");
    const bool haveTool = ::access(tool.c_str(), X_OK) == 0;
    // An outside client cannot load the library of a sanitizer build (the
    // sanitizer's runtime must come first in the process).
    const bool havePkcs11Tool = !kv_test::kSanitizerBuild && kv_test::HaveProgram("pkcs11-tool");
    const std::string host = "'" + kv_test::BuildPath("bin/kvcsp-host") + "' --provider '" +
                             kv_test::BuildPath("lib/libTovren_Kalvio_CSP.so") + "'";
    const std::string pin = SuiteSettings_Get().factoryUserPin;
    std::vector<std::string> env = kAsSudoLeavesIt;
    env.push_back("KVSOFT_TOKEN_DIR=" + sim.tokenDir());
    // A new container each time, then the same on the container now there.
    int containers = 0;
    const auto acquireNew = [&](bool existing, const char* answer) {
        if (!existing) ++containers;
        const kv_test::ProgramResult r =
            kv_test::RunProgram({"/bin/sh", "-c",
                                 "printf '%s\\n' '" + pin + "' | " + host + " acquire RI" +
                                     std::to_string(containers) + " --new --pin-stdin"},
                                env);
        EXPECT_NE(r.output.find(answer), std::string::npos) << r.output;
    };
    struct Program {
        const char* what;
        bool runs;  // false: not on this machine (said once)
        std::function<void()> run;
    } programs[] = {
        {"the management tool", haveTool,
         [&] {
             const kv_test::ProgramResult r = kv_test::RunProgram({tool}, env);
             EXPECT_EQ(r.exit, kExitNoDisplay) << r.output;
             EXPECT_NE(r.output.find("no display"), std::string::npos) << r.output;
         }},
        {"kvcsp-host acquire --new", true, [&] { acquireNew(false, "CPAcquireContext result=1"); }},
        {"kvcsp-host acquire --new on that container", true,
         [&] { acquireNew(true, "CPAcquireContext result=0 error=0x8009000f NTE_EXISTS"); }},
        {"pkcs11-tool -L", havePkcs11Tool,
         [&] {
             const kv_test::ProgramResult r =
                 kv_test::RunProgram({"pkcs11-tool", "--module",
                                      kv_test::BuildPath("lib/libTovren_Kalvio_P11.so"), "-L"},
                                     env);
             EXPECT_EQ(r.exit, 0) << r.output;
             EXPECT_NE(r.output.find("Slot"), std::string::npos) << r.output;
         }},
        {"kv-demo", true,
         [&] {
             const kv_test::ProgramResult r =
                 kv_test::RunProgram({kv_test::BuildPath("bin/kv-demo")}, env);
             EXPECT_EQ(r.exit, 0) << r.output;
         }},
    };
    for (const Program& p : programs)
        if (!p.runs) std::printf("not on this machine or in this build, left out: %s\n", p.what);

    // Where root's items go, by what /run holds.
    const struct Case {
        const char* what;
        bool session;            // /run/user/0 is root's (a login session of root's)
        mode_t madeOpen;         // root's folder there already, open to others (0: none)
        const char* items;       // root's folder of its own
        const char* itemsAfter;  // its state afterwards
        bool placed;             // the lock and the marks are there
    } cases[] = {
        {"no runtime folder of root's", false, 0, "/run/kvsoft/root", "0700 0:0", true},
        {"/run/user/0 is root's", true, 0, "/run/user/0/kvsoft", "0700 0:0", true},
        {"root's folder left open to others: skipped, left so", false, 0755, "/run/kvsoft/root",
         "0755 0:0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("/run/kvsoft/root");
        fs::remove_all("/run/user");
        const bool prepared =
            (!c.session || (MakeFolder("/run/user", 0755) && MakeFolder("/run/user/0", 0700))) &&
            (c.madeOpen == 0 || MakeFolder(c.items, c.madeOpen));
        ASSERT_TRUE(prepared);
        for (const Program& p : programs) {
            if (!p.runs) continue;
            SCOPED_TRACE(p.what);
            p.run();
            EXPECT_EQ(State("/run/kvsoft"), packaged);
            EXPECT_EQ(State("/run/kvsoft/locks"), "0750 0:0");
        }
        EXPECT_EQ(State(c.items), c.itemsAfter);
        const std::string items = std::string(c.items) + "/";
        EXPECT_EQ(State(items + "csp-containers") != "missing", c.placed);
        if (haveTool) {
            EXPECT_EQ(State(items + "Tovren_Kalvio_MAIN_DIALOG_SIGNLE_FLAG.lock") != "missing",
                      c.placed);
        }
        // Nothing of root's own in the service folder itself.
        EXPECT_EQ(State("/run/kvsoft/csp-containers"), "missing");
        EXPECT_EQ(State("/run/kvsoft/Tovren_Kalvio_MAIN_DIALOG_SIGNLE_FLAG.lock"), "missing");
        memberExchange();
    }
    EXPECT_EQ(service.Stop(), 0);
}

// Without the packaged entry the first root process makes the service
// folder, 0755 whatever its umask (sudo keeps a user's 077).
TEST(RootItems, RootMakesTheServiceFolderOpenToItsUsers) {
    if (!g_noPrivateRun.empty()) GTEST_SKIP() << g_noPrivateRun;
    fs::remove_all("/run/kvsoft");
    fs::remove_all("/run/user");
    const std::string tool = kv_test::BuildPath("bin/Kalvio_DIzoRido");
    std::vector<std::vector<std::string>> programs = {{kv_test::BuildPath("bin/kv-demo")}};
    if (::access(tool.c_str(), X_OK) == 0) programs.insert(programs.begin(), {tool});
    const mode_t before = ::umask(077);
    for (const auto& argv : programs) {
        SCOPED_TRACE(argv[0]);
        kv_test::RunProgram(argv, kAsSudoLeavesIt);
        EXPECT_EQ(State("/run/kvsoft"), "0755 0:0");
        fs::remove_all("/run/kvsoft");
    }
    ::umask(before);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: a mount namespace can only be entered alone.
    g_noPrivateRun = PrivateRun();
    ::testing::InitGoogleTest(&argc, argv);
    return kv_test::RunAllTests();
}
