// The service program: installation and removal with a stub systemctl in a
// private unit folder, the service manager's READY=1 and STOPPING=1, the
// certificate clean-up at start, and the relay's refresh notice to the tool.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>

#include "child.h"
#include "common/notify_socket.h"
#include "common/relay_record.h"
#include "platform/cert_store.h"
#include "relay_support.h"
#include "service_support.h"
#include "sim_process.h"

extern char** environ;

namespace {

using svc_test::Installation;

// exit stays -1 unless the shell reports a normal exit.
struct ProgramRun {
    int exit = -1;
    std::string out;
};

// Returns the resolved path of the built program, or the path as built if it cannot be resolved.
// The unit's ExecStart is checked against this exact text.
std::string ServicePath() {
    char real[PATH_MAX];
    const std::string p = svc_test::BuildDir() + "/bin/Tovren_Brenvo_SRV";
    return realpath(p.c_str(), real) != nullptr ? real : p;
}

// The program with these switches and settings file; its standard output.
ProgramRun RunProgram(const std::string& args, const Installation& inst,
                      const std::string& extraEnv = "") {
    // The command runs through the shell. The settings file is passed in KVSOFT_SUITE_INI and
    // extraEnv adds more variables. Standard error goes to /dev/null unless args already redirects
    // it with " 2>".
    const std::string cmd = "env KVSOFT_SUITE_INI=" + inst.ini + " " + extraEnv + " " +
                            ServicePath() + " " + args +
                            (args.find(" 2>") == std::string::npos ? " 2>/dev/null" : "");
    ProgramRun r;
    int status = -1;
    r.out = kv_test::ShellOutput(cmd, &status);
    r.exit = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The same with standard error too.
struct ProgramRunErr : ProgramRun {
    std::string err;
};
ProgramRunErr RunProgramErr(const std::string& args, const Installation& inst,
                            const std::string& extraEnv = "") {
    const std::string errFile = inst.dir.path() + "/stderr";
    ProgramRunErr r;
    // Appending the redirect to args sends standard error to a file in the installation folder and
    // also keeps RunProgram from adding its /dev/null redirect.
    static_cast<ProgramRun&>(r) = RunProgram(args + " 2>'" + errFile + "'", inst, extraEnv);
    r.err = svc_test::ReadText(errFile);
    return r;
}

// The systemctl calls an install makes, in order, as the stub records them.
const std::vector<std::string> kInstallCalls = {"daemon-reload", "enable Tovren_Brenvo_SRV.service",
                                                "start Tovren_Brenvo_SRV.service"};

TEST(ServiceInstall, SwitchesWriteTheUnitAndCallSystemctl) {
    // Both the dash and the slash spellings of the switches install, the slash form in upper case
    // too, and neither prints anything.
    for (const char* args : {"-i -s", "/s /I"}) {
        Installation inst;
        const ProgramRun r = RunProgram(args, inst);
        EXPECT_EQ(r.exit, 0) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_EQ(inst.Calls(), kInstallCalls) << args;
        const std::string unit = svc_test::ReadText(inst.UnitPath());
        EXPECT_NE(unit.find("ExecStart=\"" + ServicePath() + "\"\n"), std::string::npos) << unit;
        EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
        EXPECT_NE(unit.find("KillMode=process\n"), std::string::npos);
        EXPECT_EQ(unit.find("Group="), std::string::npos);  // the group does not exist
        struct stat st {};
        ASSERT_EQ(stat(inst.UnitPath().c_str(), &st), 0);
        // Only the permission bits are compared, and they must be 0644.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

TEST(ServiceInstall, GroupWhenItExistsAndTheManagerAcceptsTheUnit) {
    Installation inst;
    // root is a group that exists, so Group=root is written. systemd-analyze then checks the whole
    // unit when it is installed.
    inst.WriteSettings(inst.client, "root");
    ASSERT_EQ(RunProgram("-i -s", inst).exit, 0);
    const std::string unit = svc_test::ReadText(inst.UnitPath());
    EXPECT_NE(unit.find("Group=root\n"), std::string::npos);
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    const std::string cmd = "/usr/bin/systemd-analyze verify " + inst.UnitPath() + " 2>&1";
    int status = -1;
    const std::string out = kv_test::ShellOutput(cmd, &status);
    ASSERT_NE(status, -1);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

TEST(ServiceInstall, FailuresAndASecondAction) {
    {
        Installation inst;
        // With this stub setting, daemon-reload fails with status 1. The program exits with 100
        // and prints the failure line, and the reason goes to standard error.
        inst.SetSystemctl(1, 3);
        const ProgramRunErr r = RunProgramErr("/install", inst);
        EXPECT_EQ(r.exit, 100);
        EXPECT_EQ(r.out, "Failed: Register Service is Failded.\n");
        // Why, on standard error.
        EXPECT_NE(r.err.find("Tovren_Brenvo_SRV: systemctl daemon-reload failed (exit status 1)"),
                  std::string::npos)
            << r.err;
    }
    {
        Installation inst;
        // A second action on the line draws the invalid-parameter line, but the install still runs
        // and its result is the exit code.
        const ProgramRun r = RunProgram("-install -u", inst);
        EXPECT_EQ(r.exit, 0);  // the install's result
        EXPECT_EQ(r.out, "Error: The Parameter is Uninvalid.\n");
        EXPECT_TRUE(svc_test::ReadText(inst.UnitPath()).find("[Service]") != std::string::npos);
        EXPECT_EQ(inst.Calls(), kInstallCalls);
    }
    {
        // A program path that cannot stand in a unit file is refused
        // (checked in the parts test); a unit folder that is missing fails.
        Installation inst;
        std::filesystem::remove_all(inst.units);
        const ProgramRunErr r = RunProgramErr("-i", inst);
        EXPECT_EQ(r.out, "Failed: Register Service is Failded.\n");
        EXPECT_EQ(r.err.rfind("Tovren_Brenvo_SRV: the unit " + inst.UnitPath() +
                                  " cannot be written (No such file or directory)",
                              0),
                  0u)
            << r.err;
        // No systemctl call is made, so the unit is written before the first call.
        EXPECT_TRUE(inst.Calls().empty());
    }
}

// --help and -h answer with the usage and do nothing else; other words are
// still ignored; a second service on one relay name says why it ends.
TEST(ServiceCommandLine, HelpOtherWordsAndASecondInstance) {
    Installation inst;
    kv::sim::SimProcess sim;
    relay_test::Service first;
    const std::string relay = relay_test::UniqueName("h");
    ASSERT_EQ(first.Start(relay, sim.tokenDir(), {}, true, {"KVSOFT_SUITE_INI=" + inst.ini}), "");
    // HOME and XDG_DATA_HOME point away from the user's own folders, and KVSOFT_TOKEN_DIR points
    // at the simulator's tokens.
    const std::string env = "KVSOFT_TOKEN_DIR=" + sim.tokenDir() +
                            " HOME=/nonexistent XDG_DATA_HOME=" + inst.dir.path() + "/data";
    const struct {
        std::string args;
        int exit;
        const char* out;  // standard output starts with it ("": empty)
        const char* err;  // standard error holds it ("": empty)
    } cases[] = {
        {"--help", 0, "usage: Tovren_Brenvo_SRV ", ""},
        {"-h", 0, "usage: Tovren_Brenvo_SRV ", ""},
        {"-i --help", 0, "usage: Tovren_Brenvo_SRV ", ""},  // nothing installed
        {"hello world -s", 0, "", ""},  // other words ignored; -s alone does nothing
        {"--relay-name " + relay, 1, "", "Tovren_Brenvo_SRV: another instance serves relay name"},
    };
    for (const auto& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        const ProgramRunErr r = RunProgramErr(c.args, inst, env);
        EXPECT_EQ(r.exit, c.exit) << c.args;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << c.args << "\n" << r.out;
        // An empty expected output means the output must be wholly empty, since every text starts
        // with "".
        if (*c.out == 0) {
            EXPECT_EQ(r.out, "") << c.args;
        }
        if (*c.err == 0)
            EXPECT_EQ(r.err, "") << c.args;
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << "\n" << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << c.args;
    }
    // None of the cases installs anything, and the first service keeps running after the second
    // one is turned away.
    EXPECT_TRUE(inst.Calls().empty());
    EXPECT_FALSE(std::filesystem::exists(inst.UnitPath()));
    EXPECT_TRUE(first.running());
    const int status = first.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A stand-in tool on the notify socket of user uid under the runtime folder.
class FakeTool {
public:
    // The uid folder and its kvsoft folder are made 0700 and owned by uid, the shape NoticeTargets
    // accepts.
    FakeTool(const Installation& inst, uid_t uid) {
        const std::string run = inst.runtime + "/" + std::to_string(uid);
        std::filesystem::create_directories(run + "/kvsoft");
        chmod(run.c_str(), 0700);
        chmod((run + "/kvsoft").c_str(), 0700);
        if (chown(run.c_str(), uid, static_cast<gid_t>(-1)) != 0 ||
            chown((run + "/kvsoft").c_str(), uid, static_cast<gid_t>(-1)) != 0)
            ADD_FAILURE() << "chown";
        path_ = run + "/kvsoft/client.sock";
    }
    int Open() { return listener_.Open(path_); }
    // Commands received within ms.
    std::vector<uint32_t> Take(int ms, size_t atMost = 100) {
        std::vector<uint32_t> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < atMost && std::chrono::steady_clock::now() < end) {
            kv::notify::Received r;
            if (listener_.Next(50, &r) == 1 && r.accepted) got.push_back(r.record.command);
        }
        return got;
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    kv::notify::Listener listener_;
};

TEST(ServiceUninstall, ToolsToldToQuitBeforeEachStep) {
    Installation inst;
    ASSERT_EQ(RunProgram("-i -s", inst).exit, 0);
    FakeTool tool(inst, geteuid());
    ASSERT_EQ(tool.Open(), 0);
    inst.SetSystemctl(0, 0);  // the service is active
    // The uninstall runs on a thread because it sends notices that the test must read while the
    // program runs.
    std::thread t([&] {
        const ProgramRun r = RunProgram("-UNINSTALL", inst);
        EXPECT_EQ(r.exit, 0);
        EXPECT_EQ(r.out, "Success: UnRegister Service is Success.\n");
    });
    // Take returns as soon as five commands arrive, and all five must be quit notices.
    const std::vector<uint32_t> got = tool.Take(15000, 5);
    t.join();
    EXPECT_EQ(got, std::vector<uint32_t>(5, kv::notify::kQuit));
    const std::vector<std::string> calls = inst.Calls();
    const std::vector<std::string> want = {"daemon-reload",
                                           "enable Tovren_Brenvo_SRV.service",
                                           "start Tovren_Brenvo_SRV.service",
                                           "is-active --quiet Tovren_Brenvo_SRV.service",
                                           "stop --no-block Tovren_Brenvo_SRV.service",
                                           "disable Tovren_Brenvo_SRV.service",
                                           "daemon-reload"};
    EXPECT_EQ(calls, want);
    EXPECT_FALSE(std::filesystem::exists(inst.UnitPath()));
    // Not active, no unit: no stop, and the removal fails.
    inst.SetSystemctl(0, 3);
    const ProgramRunErr again = RunProgramErr("-u", inst);
    EXPECT_EQ(again.exit, 101);
    EXPECT_EQ(again.out, "Failed: UnRegister Service is Failded.\n");
    // Why, on standard error, as for -i.
    EXPECT_EQ(again.err, "Tovren_Brenvo_SRV: the unit " + inst.UnitPath() +
                             " is not there (the service is not installed)\n");
    // The second removal repeats is-active, disable and daemon-reload but not stop, because the
    // stub now reports the service inactive.
    EXPECT_EQ(inst.Calls().size(), want.size() + 3);  // is-active, disable, daemon-reload
    // A unit that cannot be removed: the system's reason (and, not as root,
    // that removing the service needs root).
    std::filesystem::create_directories(inst.UnitPath() + "/kept");
    const ProgramRunErr stuck = RunProgramErr("-u", inst);
    EXPECT_EQ(stuck.exit, 101);
    EXPECT_EQ(stuck.out, "Failed: UnRegister Service is Failded.\n");
    EXPECT_EQ(stuck.err.rfind("Tovren_Brenvo_SRV: the unit " + inst.UnitPath() +
                                  " cannot be removed (Is a directory)",
                              0),
              0u)
        << stuck.err;
    // The needs-root hint appears exactly when the test is not running as root.
    EXPECT_EQ(stuck.err.find("needs root") != std::string::npos, geteuid() != 0) << stuck.err;
    std::filesystem::remove_all(inst.UnitPath());
}

TEST(ServiceUninstall, TheRunningToolQuits) {
    KV_NEED_THE_TOOL();
    Installation inst;
    ASSERT_EQ(RunProgram("-i -s", inst).exit, 0);
    svc_test::RealTool tool;
    ASSERT_EQ(tool.Start(inst.runtime + "/" + std::to_string(geteuid()), inst.dir.path()), "");
    EXPECT_EQ(RunProgram("/UNINSTALL /s", inst).exit, 0);
    // After the uninstall's quit notices, the tool must exit with code 208 within kEventCapMs.
    EXPECT_EQ(tool.WaitExit(kv_test::kEventCapMs), 208);
}

// The relay's refresh notice makes the running tool read its tokens again.
TEST(ServiceRelayNotice, TheRunningToolReadsItsTokensAgain) {
    KV_NEED_THE_TOOL();
    Installation inst;
    const std::string err = inst.dir.path() + "/tool.err";
    svc_test::RealTool tool;
    ASSERT_EQ(tool.Start(inst.runtime + "/" + std::to_string(geteuid()), inst.dir.path(), err), "");
    // Counts how many times the tool has logged the end of a device enumeration in its standard
    // error file.
    auto reads = [&] {
        const std::string log = svc_test::ReadText(err);
        size_t n = 0;
        for (size_t p = log.find("iSKF_EnumDev end"); p != std::string::npos;
             p = log.find("iSKF_EnumDev end", p + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(svc_test::WaitFor([&] { return reads() >= 1; })) << svc_test::ReadText(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const size_t before = reads();
    kv::sim::SimProcess sim;
    relay_test::Service service;
    const std::string name = relay_test::UniqueName("f");
    ASSERT_EQ(service.Start(name, sim.tokenDir(), {}, true, {"KVSOFT_SUITE_INI=" + inst.ini}), "");
    relay_test::RawClient client;
    ASSERT_TRUE(client.Open(name));
    // The request is 9 zero bytes with two 32-bit fields written at offsets 0 and 4: the value 5,
    // then the refresh command.
    std::vector<uint8_t> refresh(9, 0);
    RelayPutU32(refresh.data(), 5);
    RelayPutU32(refresh.data() + 4, SRV_CERTREFRESH);
    std::vector<uint8_t> answer;
    ASSERT_TRUE(client.Exchange(refresh, &answer));
    EXPECT_TRUE(svc_test::WaitFor([&] { return reads() > before; })) << service.Log();
    EXPECT_TRUE(tool.Running());
}

// A datagram socket standing for the service manager's.
class ManagerSocket {
public:
    // Binds a datagram socket at path, the path the service is then given in NOTIFY_SOCKET.
    explicit ManagerSocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind";
    }
    ~ManagerSocket() { close(fd_); }
    // Returns the first datagram that arrives within ms, up to 256 bytes, or "" on a timeout or an
    // error.
    std::string Next(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        char buf[256];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
};

TEST(ServiceManager, ReadyThenStoppingAndAQuickEnd) {
    Installation inst;
    ManagerSocket manager(inst.dir.path() + "/notify");
    kv::sim::SimProcess sim;
    relay_test::Service service;
    ASSERT_EQ(service.Start(
                  relay_test::UniqueName("n"), sim.tokenDir(), {}, true,
                  {"NOTIFY_SOCKET=" + inst.dir.path() + "/notify", "KVSOFT_SUITE_INI=" + inst.ini}),
              "");
    // READY=1 must arrive within 10 s of the start and STOPPING=1 after the stop request, with a
    // clean exit in under 1.5 s.
    EXPECT_EQ(manager.Next(10000), "READY=1");
    int elapsed = 0;
    const int status = service.Stop(&elapsed);
    EXPECT_EQ(manager.Next(5000), "STOPPING=1");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(elapsed, 1500) << "the stop took " << elapsed << " ms";
}

TEST(ServiceStart, StaleProviderCertificatesGo256AtEachStart) {
    Installation inst;
    const std::string data = inst.dir.path() + "/data";
    kv::plat::CertStore store(data + "/kvsoft/certstore/My");
    // 300 certificates carry the matching provider name and 2 another one. At 256 removals per
    // start, the first start leaves 302 - 256 = 46 and the second leaves 46 - 44 = 2.
    for (int i = 0; i < 302; ++i) {
        std::vector<uint8_t> der = {0x30, 0x03, static_cast<uint8_t>(i >> 8),
                                    static_cast<uint8_t>(i), 0x00};
        kv::plat::CertKeyProvInfo kpi;
        kpi.containerName = "c" + std::to_string(i);
        kpi.providerName = i < 300 ? "BRENVO FOR Kalvio CSP v1.1.0" : "Other CSP";
        ASSERT_TRUE(store.AddReplace(der.data(), der.size(), &kpi));
    }
    kv::sim::SimProcess sim;
    // Each start uses a new service object, stopped before the next start, and the store is
    // counted while it runs.
    for (size_t left : {46u, 2u}) {
        relay_test::Service service;
        ASSERT_EQ(service.Start(relay_test::UniqueName("c"), sim.tokenDir(), {}, true,
                                {"XDG_DATA_HOME=" + data, "KVSOFT_SUITE_INI=" + inst.ini}),
                  "");
        EXPECT_EQ(store.List().size(), left);
        service.Stop();
    }
    // The two certificates left both belong to the other provider.
    for (const auto& e : store.List()) EXPECT_EQ(e.keyProv->providerName, "Other CSP");
}

TEST(ServiceRelayNotice, RefreshReachesTheToolAndAStuckToolDelaysNothing) {
    Installation inst;
    FakeTool tool(inst, geteuid());
    ASSERT_EQ(tool.Open(), 0);
    kv::sim::SimProcess sim;
    relay_test::Service service;
    const std::string name = relay_test::UniqueName("r");
    ASSERT_EQ(service.Start(name, sim.tokenDir(), {}, true, {"KVSOFT_SUITE_INI=" + inst.ini}), "");
    relay_test::RawClient client;
    ASSERT_TRUE(client.Open(name));
    std::vector<uint8_t> refresh(9, 0);
    RelayPutU32(refresh.data(), 5);
    RelayPutU32(refresh.data() + 4, SRV_CERTREFRESH);
    std::vector<uint8_t> answer;
    ASSERT_TRUE(client.Exchange(refresh, &answer));
    // The answer's second field keeps the command the request sent.
    EXPECT_EQ(RelayGetU32(answer.data() + 4),
              static_cast<uint32_t>(SRV_CERTREFRESH));  // left as it was
    // The refresh reaches the listening tool as exactly one kRefresh notice within 5 s.
    EXPECT_EQ(tool.Take(5000, 1), std::vector<uint32_t>{kv::notify::kRefresh});

    // A tool that takes no connection: its socket's queue is full, so every
    // notice waits in vain; the relay answers at once all the same.
    std::filesystem::remove(tool.path());
    // As in the parts test, a listener with backlog 0 is filled by up to 8 connects until it takes
    // no more.
    int stuck = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, tool.path().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(stuck, 0), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; ++i) {
        int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(c);
            break;
        }
        fillers.push_back(c);
    }
    // Each round of a refresh and a close-device request must be answered within 800 ms, with
    // 0x10006 in the close answer's second field, even though every refresh notice is stuck.
    for (int i = 0; i < 3; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Exchange(refresh, &answer));
        ASSERT_TRUE(client.Exchange(relay_test::HandleRecord(SRV_CLOSEDEVICE, 0x1234), &answer));
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)
                            .count();
        EXPECT_LT(ms, 800) << "round " << i;
        EXPECT_EQ(RelayGetU32(answer.data() + 4), 0x10006u);
    }
    int elapsed = 0;
    // The service must still stop within 2.5 s while notices to the stuck tool are pending.
    service.Stop(&elapsed);
    EXPECT_LT(elapsed, 2500);
    for (int c : fillers) close(c);
    close(stuck);
}

}  // namespace
