// Token arrival and removal through the service program with a simulated
// token: the stub tool started in the session user's name, once per CD-ROM
// or disk interface, with exactly the listed variables; nothing without a
// session or with a tool file others may write; removal prunes the PIN
// cache of the user the tool was started for.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "BrenvoService/client_start.h"
#include "child.h"
#include "common/log_pin_mapping.h"
#include "common/pin_cache.h"
#include "platform/device/sim_tokens.h"
#include "relay_support.h"
#include "service_support.h"
#include "sim_process.h"

namespace {

using svc_test::Installation;
constexpr uid_t kNobody = 65534;

std::string PathOf(const std::string& serial, kv::plat::dev::InterfaceKind kind) {
    kv::plat::dev::sim::TokenDescriptor d;
    d.serial = serial;
    return kv::plat::dev::sim::InterfacePathOf(d, kind);
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
}

class SessionStart : public ::testing::Test {
protected:
    void SetUp() override {
        // The session user: nobody when the tests run as root (CI), else the
        // test's own user (an unprivileged service starts the tool for its own
        // user only).
        user_ = geteuid() == 0 ? kNobody : geteuid();
        passwd* pw = getpwuid(user_);
        ASSERT_NE(pw, nullptr);
        name_ = pw->pw_name;
        home_ = pw->pw_dir;
        shell_ = pw->pw_shell;
        gid_ = pw->pw_gid;
        inst_.InstallStubClient();
        const std::string out = inst_.clientDir + "/out";
        ASSERT_EQ(chown(out.c_str(), user_, gid_), 0);
        chmod(out.c_str(), 0700);
        run_ = inst_.runtime + "/" + std::to_string(user_);
        std::filesystem::create_directories(run_);
        ASSERT_EQ(chown(run_.c_str(), user_, gid_), 0);
        chmod(run_.c_str(), 0700);
        // The user's session bus socket.
        bus_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, (run_ + "/bus").c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(bind(bus_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(chown((run_ + "/bus").c_str(), user_, gid_), 0);
        serial_ = relay_test::UniqueSerial("V");
        ASSERT_EQ(sim_.createImages({{serial_, kv::sim::AppMode::One,
                                      kv::sim::kIfCdrom | kv::sim::kIfHid | kv::sim::kIfDisk}}),
                  "");
        ASSERT_EQ(sim_.serve({serial_}, {"--removed"}), "");
        ASSERT_EQ(service_.Start(relay_test::UniqueName("t"), sim_.tokenDir(), {}, true,
                                 {"KVSOFT_SUITE_INI=" + inst_.ini}),
                  "");
    }
    void TearDown() override {
        service_.Stop();
        if (bus_ >= 0) close(bus_);
    }
    // Inserts (removes) the token and waits until the service has handled
    // both mass-storage interfaces (n-th arrival or removal).
    void Insert(size_t n) { Steer("insert", "CurVID : 347a", n); }
    void Remove(size_t n) { Steer("remove", "remove devpath : ", n); }
    void Steer(const std::string& command, const std::string& line, size_t n) {
        ASSERT_EQ(sim_.control(serial_, command), "ok");
        ASSERT_TRUE(svc_test::WaitFor([&] {
            const std::string log = service_.Log();
            size_t count = 0;
            for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1))
                ++count;
            return count >= 2 * n;
        })) << service_.Log();
    }
    Installation inst_;
    kv::sim::SimProcess sim_;
    relay_test::Service service_;
    uid_t user_ = 0;
    gid_t gid_ = 0;
    std::string name_, home_, shell_, run_, serial_;
    int bus_ = -1;
};

TEST_F(SessionStart, TheToolRunsOncePerMassStorageInterfaceAsTheSessionUser) {
    inst_.WriteSession("c2", user_, name_, "DISPLAY=:7\nSCOPE=session-c2.scope\n");
    Insert(1);
    ASSERT_TRUE(svc_test::WaitFor([&] { return inst_.ClientRecords().size() >= 2; }))
        << service_.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<std::string> records = inst_.ClientRecords();
    ASSERT_EQ(records.size(), 2u) << service_.Log();
    EXPECT_NE(service_.Log().find("StartClient : " +
                                  PathOf(serial_, kv::plat::dev::InterfaceKind::kCdrom)),
              std::string::npos);
    EXPECT_NE(service_.Log().find("StartClient : " +
                                  PathOf(serial_, kv::plat::dev::InterfaceKind::kDisk)),
              std::string::npos);

    // The groups the user has (initgroups' list), sorted.
    std::vector<gid_t> groups(256);
    int n = static_cast<int>(groups.size());
    ASSERT_GE(getgrouplist(name_.c_str(), gid_, groups.data(), &n), 0);
    groups.resize(static_cast<size_t>(n));
    std::sort(groups.begin(), groups.end());
    std::string groupLine;
    for (gid_t g : groups) groupLine += " " + std::to_string(g);

    const std::set<std::string> wantEnv = {
        "HOME=" + home_,
        "USER=" + name_,
        "LOGNAME=" + name_,
        "SHELL=" + shell_,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "XDG_RUNTIME_DIR=" + run_,
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + run_ + "/bus",
        "DISPLAY=:7",
    };
    for (const std::string& r : records) {
        EXPECT_EQ(Lines(r, "uid "),
                  std::vector<std::string>{std::to_string(user_) + " " + std::to_string(user_)});
        EXPECT_EQ(Lines(r, "gid "),
                  std::vector<std::string>{std::to_string(gid_) + " " + std::to_string(gid_)});
        EXPECT_EQ(Lines(r, "groups"), std::vector<std::string>{groupLine});
        EXPECT_EQ(Lines(r, "arg "), (std::vector<std::string>{inst_.client, "/min"}));
        const std::vector<std::string> env = Lines(r, "env ");
        EXPECT_EQ(std::set<std::string>(env.begin(), env.end()), wantEnv) << r;
        EXPECT_EQ(env.size(), wantEnv.size());
        EXPECT_EQ(Lines(r, "sid "), std::vector<std::string>{"1"});
        EXPECT_EQ(Lines(r, "fds"), std::vector<std::string>{" 0 1 2"});
        EXPECT_EQ(Lines(r, "stdout "), std::vector<std::string>{"/dev/null"});
        const std::string cwd = Lines(r, "cwd ").empty() ? "" : Lines(r, "cwd ")[0];
        EXPECT_TRUE(cwd == home_ || (cwd == "/" && access(home_.c_str(), X_OK) != 0)) << cwd;
    }
    EXPECT_NE(service_.Log().find("CreateProcessAsUser ok!"), std::string::npos);
}

TEST_F(SessionStart, NothingWithoutASessionOrWithAToolOthersMayWrite) {
    // No session record: nothing is started.
    Insert(1);
    Remove(1);
    EXPECT_NE(service_.Log().find("no active graphical session"), std::string::npos)
        << service_.Log();
    // A session of a greeter is no user's desktop either.
    inst_.WriteSession("g1", user_, name_, "CLASS=greeter\n");
    Insert(2);
    Remove(2);
    // The tool file may be written by others: it is not started.
    inst_.WriteSession("c3", user_, name_);
    chmod(inst_.client.c_str(), 0757);
    Insert(3);
    EXPECT_NE(service_.Log().find("is no trusted program"), std::string::npos) << service_.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(inst_.ClientRecords().empty());
    EXPECT_EQ(service_.Log().find("CreateProcessAsUser ok!"), std::string::npos);
    if (geteuid() == 0) {
        // A tool the user may not run: the failed start is traced with its code.
        Remove(3);
        chmod(inst_.client.c_str(), 0700);
        Insert(4);
        EXPECT_TRUE(svc_test::WaitFor([&] {
            return service_.Log().find("Error Code : 0000000d") != std::string::npos;
        })) << service_.Log();
        EXPECT_TRUE(inst_.ClientRecords().empty());
    }
}

TEST_F(SessionStart, RemovalPrunesTheSessionUsersCache) {
    inst_.WriteSession("c4", user_, name_);
    Insert(1);
    // The service made (or took over) the user's mapping when it started the
    // tool; the tool's cache holds this token and another one.
    LogPinMapping_SetNameSuffix(service_.pinSuffix().c_str());
    const std::string cdrom = PathOf(serial_, kv::plat::dev::InterfaceKind::kCdrom);
    const std::string other = PathOf("OTHER1", kv::plat::dev::InterfaceKind::kCdrom);
    const uint32_t uid = user_ == geteuid() ? kv::plat::kCallerUid : user_;
    {
        PinCacheSession s(uid);
        ASSERT_EQ(s.status(), 0);
        PinCacheTable t{};
        ASSERT_EQ(s.Load(&t), 0);
        std::memcpy(t.devices[0].names, cdrom.c_str(), cdrom.size() + 1);
        std::memcpy(t.devices[1].names, other.c_str(), other.size() + 1);
        std::strcpy(t.devices[0].slots[0].appName, "A");
        std::strcpy(t.devices[1].slots[0].appName, "A");
        ASSERT_EQ(s.Save(&t), 0);
    }
    Remove(1);
    {
        PinCacheSession s(uid);
        PinCacheTable t{};
        ASSERT_EQ(s.Load(&t), 0);
        EXPECT_EQ(PinCache_FindDevice(&t, cdrom.c_str(), cdrom.size() + 1), nullptr);
        EXPECT_NE(PinCache_FindDevice(&t, other.c_str(), other.size() + 1), nullptr);
    }
    LogPinMapping_SetNameSuffix(nullptr);
}

// The stop leaves the tools it started running (KillMode=process): the
// user's mapping, made by the service, stays while they run.
TEST_F(SessionStart, TheUsersMappingStaysWhileTheToolRuns) {
    inst_.WriteSession("c5", user_, name_);
    svc_test::WriteText(inst_.clientDir + "/stay", "", 0644);
    Insert(1);
    ASSERT_TRUE(svc_test::WaitFor([&] { return inst_.ClientRecords().size() >= 2; }))
        << service_.Log();
    service_.Stop();
    EXPECT_NE(service_.Log().find("kept: the user's tool still runs"), std::string::npos)
        << service_.Log();
    LogPinMapping_SetNameSuffix(service_.pinSuffix().c_str());
    const uint32_t uid = user_ == geteuid() ? kv::plat::kCallerUid : user_;
    kv::plat::SharedMemory m;
    EXPECT_EQ(LogPinMapping_Open(m, uid), kv::plat::ShmResult::Ok);
    m.Close();
    LogPinMapping_Remove(uid);
    LogPinMapping_SetNameSuffix(nullptr);
    std::remove((inst_.clientDir + "/stay").c_str());
    for (const auto& e : std::filesystem::directory_iterator(inst_.clientDir + "/out")) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e.path().stem().c_str()));
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

}  // namespace

namespace {

// The real tool: one copy runs in the session; each copy the service starts
// at the token's arrival (one per mass-storage interface) finds it and ends
// with 1.
TEST(SessionStartRealTool, TheSecondCopyEnds) {
    KV_NEED_THE_TOOL();
    char real[PATH_MAX];
    ASSERT_NE(realpath(svc_test::RealTool::Path().c_str(), real), nullptr);
    Installation inst;
    inst.WriteSettings(real);
    const uid_t me = geteuid();
    passwd* pw = getpwuid(me);
    ASSERT_NE(pw, nullptr);
    const std::string run = inst.runtime + "/" + std::to_string(me);
    std::filesystem::create_directories(run);
    chmod(run.c_str(), 0700);

    svc_test::RealTool first;
    ASSERT_EQ(first.Start(run, inst.dir.path()), "");

    inst.WriteSession("r1", me, pw->pw_name);
    kv::sim::SimProcess sim;
    const std::string serial = relay_test::UniqueSerial("Q");
    ASSERT_EQ(sim.createImages({{serial, kv::sim::AppMode::One,
                                 kv::sim::kIfCdrom | kv::sim::kIfHid | kv::sim::kIfDisk}}),
              "");
    ASSERT_EQ(sim.serve({serial}, {"--removed"}), "");
    relay_test::Service service;
    ASSERT_EQ(service.Start(relay_test::UniqueName("q"), sim.tokenDir(), {}, true,
                            {"KVSOFT_SUITE_INI=" + inst.ini}),
              "");
    ASSERT_EQ(sim.control(serial, "insert"), "ok");
    auto count = [&](const std::string& text) {
        const std::string log = service.Log();
        size_t n = 0;
        for (size_t p = log.find(text); p != std::string::npos; p = log.find(text, p + 1)) ++n;
        return n;
    };
    EXPECT_TRUE(svc_test::WaitFor([&] { return count("ended, status 1\n") >= 2; }))
        << service.Log();
    EXPECT_EQ(count("CreateProcessAsUser ok!"), 2u);
    EXPECT_TRUE(first.Running());  // the first copy still runs
    service.Stop();
}

}  // namespace

namespace {

// An unprivileged service starts the tool for its own user only: a session
// of another user starts nothing, its own user's session starts the tool
// with its own rights. As root the check runs in a child that has become
// nobody.
TEST(SessionStartUnprivileged, OwnUserOnly) {
    Installation inst;
    inst.InstallStubClient();
    const uid_t runner = geteuid() == 0 ? kNobody : geteuid();
    const std::string out = inst.clientDir + "/out";
    if (geteuid() == 0) {
        ASSERT_EQ(chown(out.c_str(), runner, static_cast<gid_t>(-1)), 0);
    }
    passwd* pw = getpwuid(runner);
    ASSERT_NE(pw, nullptr);
    const std::string runnerName = pw->pw_name;
    const uid_t other = runner == 0 ? 1 : 0;
    passwd* po = getpwuid(other);
    ASSERT_NE(po, nullptr);
    const std::string otherName = po->pw_name;
    srv::ClientStartConfig config;
    config.clientPath = inst.client;
    config.sessionsFolder = inst.sessions;
    config.runtimeFolder = inst.runtime;

    // Result bits: 1 another user's session started something, 2 the own
    // user's session started nothing, 4 the tool ran with other rights.
    auto check = [&]() -> int {
        int result = 0;
        std::vector<uint32_t> told;
        srv::ClientStarter starter(config, [&](uint32_t uid) { told.push_back(uid); });
        inst.WriteSession("o1", other, otherName);
        starter.StartClientInUserSession();
        if (starter.Running() != 0 || !told.empty()) result |= 1;
        std::filesystem::remove(inst.sessions + "/o1");
        inst.WriteSession("m1", runner, runnerName);
        starter.StartClientInUserSession();
        if (starter.Running() != 1 || told != std::vector<uint32_t>{runner}) result |= 2;
        if (!svc_test::WaitFor([&] { return inst.ClientRecords().size() == 1; })) {
            result |= 2;
        } else {
            const std::string rec = inst.ClientRecords()[0];
            const std::string want =
                "uid " + std::to_string(runner) + " " + std::to_string(runner) + "\n";
            if (rec.find(want) == std::string::npos) result |= 4;
        }
        svc_test::WaitFor([&] {
            starter.ReapFinished();
            return starter.Running() == 0;
        });
        return result;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(check(), 0);
        return;
    }
    // Records written by root are trusted by every reader; the child writes
    // its own, which must then be its own user's.
    chmod(inst.sessions.c_str(), 0777);
    const pid_t child = fork();
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(64);
        _exit(check());
    }
    int status = 0;
    ASSERT_EQ(kv_test::WaitPid(child, &status), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
