// The service program in the foreground, driven with records written by
// hand: what it opens and refuses, its handle table, the answers' form, its
// socket and mappings, and how it stops.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <grp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/log_pin_mapping.h"
#include "common/relay_record.h"
#include "platform/device/sim_tokens.h"
#include "platform/shm.h"
#include "relay_support.h"
#include "child.h"
#include "temp_folder.h"
#include "wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;
using relay_test::RawClient;
using relay_test::Service;

const Bytes kSerialCmd = {0xB0, 0x61, 0x00, 0x00, 0x30};

std::string CdromPath(const std::string& serial) {
    kv::plat::dev::sim::TokenDescriptor d;
    d.serial = serial;
    return kv::plat::dev::sim::InterfacePathOf(d, kv::plat::dev::InterfaceKind::kCdrom);
}

std::string PathOf(const std::string& serial, kv::plat::dev::InterfaceKind kind) {
    kv::plat::dev::sim::TokenDescriptor d;
    d.serial = serial;
    return kv::plat::dev::sim::InterfacePathOf(d, kind);
}

class RelayService : public ::testing::Test {
protected:
    void SetUp() override {
        serial_ = relay_test::UniqueSerial("S");
        ASSERT_EQ(sim_.start({{serial_, kv::sim::AppMode::One,
                               kv::sim::kIfCdrom | kv::sim::kIfHid | kv::sim::kIfDisk}}),
                  "");
        name_ = relay_test::UniqueName("s");
        ASSERT_EQ(service_.Start(name_, sim_.tokenDir()), "");
        ASSERT_TRUE(client_.Open(name_));
    }

    // One exchange; the answer record (length field + 4 bytes).
    Bytes Ask(const Bytes& record) {
        Bytes answer;
        EXPECT_TRUE(client_.Exchange(record, &answer)) << service_.Log();
        return answer;
    }

    uint64_t OpenHandle(const std::string& path) {
        Bytes a = Ask(relay_test::OpenRecord(path));
        if (a.size() < 20 || RelayGetU32(a.data() + 8) != 0) return 0;
        return RelayGetU64(a.data() + 12);
    }

    kv::sim::SimProcess sim_;
    Service service_;
    RawClient client_;
    std::string serial_, name_;
};

TEST_F(RelayService, StartsWithItsSocketAndOwnLogLevel) {
    // The service user's shared mapping exists with SharedLogLevel 1.
    LogPinMapping_SetNameSuffix(service_.pinSuffix().c_str());
    kv::plat::SharedMemory m;
    ASSERT_EQ(LogPinMapping_Open(m), kv::plat::ShmResult::Ok);
    EXPECT_EQ(*static_cast<int32_t*>(m.data()), 1);
    m.Close();
    // The relay socket: owner and group may connect, others may not.
    struct stat st {};
    ASSERT_EQ(lstat(relay_test::RelaySocketPath(name_).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(st.st_uid, geteuid());
    if (relay_test::DropsToNobody()) {
        EXPECT_EQ(st.st_gid, 65534u);  // the relay group
    }
    LogPinMapping_SetNameSuffix(nullptr);
}

// The program's switches: the first action is carried out, a second one
// replaces its message with an error, "s" silences the messages.
TEST(RelayServiceProgram, CommandLineSwitches) {
    struct Case {
        const char* args;
        int exit;
        const char* out;
    } cases[] = {
        {"-i -s", 100, ""},
        {"/S /install", 100, ""},
        {"/install", 100, "Failed: Register Service is Failded.\n"},
        {"-UNINSTALL", 101, "Failed: UnRegister Service is Failded.\n"},
        {"-i -u", 100, "Error: The Parameter is Uninvalid.\n"},
        {"-s", 0, ""},
        {"words -x are ignored -s", 0, ""},
        {"--relay-name", 2, ""},
        {"--relay-name name/with/slashes", 2, ""},
        {"--mapping-user nobody", 2, ""},
    };
    for (const Case& c : cases) {
        // Private settings: the install and uninstall fail (no unit folder, no
        // systemctl) without reaching the system's service manager.
        const std::string cmd = "KVSOFT_SUITE_INI=" + relay_test::SettingsFile() + " " +
                                relay_test::BuildDir() + "/bin/Tovren_Brenvo_SRV " + c.args +
                                " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[256];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        int status = pclose(p);
        ASSERT_TRUE(WIFEXITED(status)) << c.args;
        EXPECT_EQ(WEXITSTATUS(status), c.exit) << c.args;
        EXPECT_EQ(out, c.out) << c.args;
    }
}

TEST(RelayServiceUsers, CreatesTheMappingsOfListedUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "only root creates another user's mapping";
    kv::sim::SimProcess sim;
    Service service;
    const std::string name = relay_test::UniqueName("u");
    ASSERT_EQ(service.Start(name, sim.tokenDir(), {"--mapping-user", "65534"}), "");
    LogPinMapping_SetNameSuffix(service.pinSuffix().c_str());
    kv::plat::SharedMemory m;
    ASSERT_EQ(LogPinMapping_Open(m, 65534), kv::plat::ShmResult::Ok);  // owned by that user
    int32_t level = 0;
    ASSERT_TRUE(m.ReadAt(&level, sizeof level, 0));
    EXPECT_EQ(level, 1);
    m.Close();
    EXPECT_EQ(service.Stop(), 0);
    EXPECT_EQ(LogPinMapping_Open(m, 65534), kv::plat::ShmResult::NotFound);
    LogPinMapping_SetNameSuffix(nullptr);
}

// At its stop the service removes only a mapping it made itself and that
// nobody has open any more: one that was there before belongs to whoever
// made it, and one still open (a tool the stop leaves running) stays. A
// token pulled while it ran (the service pruned its own PIN cache then)
// changes nothing of that.
TEST(RelayServiceUsers, RemovesAtStopOnlyTheMappingsItMadeAndNobodyUses) {
    struct Case {
        const char* what;
        bool thereBefore;   // made by another process before the service started
        bool openAtStop;    // another process has it open when the service stops
        bool tokenRemoved;  // a token went away while the service ran
        bool remains;
    } cases[] = {
        {"made by the service, unused", false, false, false, false},
        {"made by the service, unused, a token removed meanwhile", false, false, true, false},
        {"made by the service, still open", false, true, false, true},
        {"there before, taken over", true, false, false, true},
        {"there before, taken over, a token removed meanwhile", true, false, true, true},
    };
    for (const Case& c : cases) {
        kv::sim::SimProcess sim;
        const std::string serial = relay_test::UniqueSerial("R");
        if (c.tokenRemoved) {
            ASSERT_EQ(sim.start({{serial, kv::sim::AppMode::One, kv::sim::kIfCdrom}}), "")
                << c.what;
        }
        Service service;
        LogPinMapping_SetNameSuffix(service.pinSuffix().c_str());
        kv::plat::SharedMemory before;
        if (c.thereBefore) {
            ASSERT_EQ(LogPinMapping_Create(before, 3), kv::plat::ShmResult::Ok) << c.what;
            before.Close();
        }
        ASSERT_EQ(service.Start(relay_test::UniqueName("k"), sim.tokenDir()), "") << c.what;
        kv::plat::SharedMemory open;
        if (c.openAtStop) {
            ASSERT_EQ(LogPinMapping_Open(open), kv::plat::ShmResult::Ok) << c.what;
        }
        if (c.tokenRemoved) {
            // The service prunes its users' caches, its own among them, at
            // the removal; its log line comes after that.
            ASSERT_EQ(sim.control(serial, "remove"), "ok") << c.what;
            // (30 s: only a hung service takes as long.)
            const std::string line = "remove devpath : " + CdromPath(serial);
            const auto t0 = std::chrono::steady_clock::now();
            while (service.Log().find(line) == std::string::npos &&
                   std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
                usleep(10 * 1000);
            ASSERT_NE(service.Log().find(line), std::string::npos) << c.what << "\n"
                                                                   << service.Log();
        }
        EXPECT_EQ(service.Stop(), 0) << c.what;
        open.Close();
        kv::plat::SharedMemory after;
        EXPECT_EQ(LogPinMapping_Open(after) == kv::plat::ShmResult::Ok, c.remains) << c.what << "\n"
                                                                                   << service.Log();
        after.Close();
        LogPinMapping_Remove();
        LogPinMapping_SetNameSuffix(nullptr);
    }
}

// A service started as root with root's group (by hand, not by its unit)
// takes the relay group of its settings as its group, so that the group's
// members reach its socket; one started with another group keeps that.
TEST(RelayServiceUsers, ARootServiceWithRootsGroupTakesTheRelayGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "only root starts a service with another group";
    const group* relay = getgrgid(65534);  // nobody's group, whatever its name
    ASSERT_TRUE(relay != nullptr);
    const std::string relayName = relay->gr_name;
    struct Case {
        const char* what;
        gid_t startedWith;
        gid_t socketGroup;
    } cases[] = {
        {"started with root's group", 0, 65534},
        {"started with another group", 65534, 65534},
    };
    kv_test::TempFolder dir("kvrelay-group");
    const std::string ini = dir.path() + "/suite.ini";
    std::ofstream(ini) << "[service]\nrelay_group=" << relayName << "\nclient_path=" << dir.path()
                       << "/none/tool\nsessions_folder=" << dir.path()
                       << "/none/sessions\nruntime_folder=" << dir.path()
                       << "/none/runtime\nunit_folder=" << dir.path() << "/none/units\n";
    chmod(ini.c_str(), 0600);
    for (const Case& c : cases) {
        kv::sim::SimProcess sim;
        Service service;
        service.SetGroup(c.startedWith);
        const std::string name = relay_test::UniqueName("g");
        ASSERT_EQ(service.Start(name, sim.tokenDir(), {}, true, {"KVSOFT_SUITE_INI=" + ini}), "")
            << c.what;
        struct stat st {};
        ASSERT_EQ(lstat(relay_test::RelaySocketPath(name).c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_gid, c.socketGroup) << c.what << "\n" << service.Log();
        EXPECT_EQ(service.Stop(), 0) << c.what;
    }
}

TEST_F(RelayService, OpensTokensAndServesCommands) {
    // A token's CD-ROM interface: status 0, a handle, length 16; the same path
    // again gives a second handle.
    Bytes a = Ask(relay_test::OpenRecord(CdromPath(serial_)));
    ASSERT_EQ(a.size(), 20u);
    EXPECT_EQ(RelayGetU32(a.data()), 16u);
    EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10002u);
    EXPECT_EQ(RelayGetU32(a.data() + 8), 0u);
    const uint64_t h1 = RelayGetU64(a.data() + 12);
    // Case does not matter; the disk interface is a mass-storage path too.
    std::string upper = CdromPath(serial_);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const uint64_t h2 = OpenHandle(upper);
    const uint64_t h3 = OpenHandle(PathOf(serial_, kv::plat::dev::InterfaceKind::kDisk));
    EXPECT_NE(h1, 0u);
    EXPECT_NE(h2, 0u);
    EXPECT_NE(h3, 0u);
    EXPECT_NE(h1, h2);

    // A command: answer code, status 0, m at 12, the ApduAnswer at 16, length m + 16.
    for (uint64_t h : {h1, h2, h3}) {
        a = Ask(relay_test::ApduRecord(h, kSerialCmd));
        ASSERT_GE(a.size(), 20u);
        EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10005u);
        EXPECT_EQ(RelayGetU32(a.data() + 8), 0u);
        const uint32_t m = RelayGetU32(a.data() + 12);
        EXPECT_EQ(m, 52u);
        EXPECT_EQ(RelayGetU32(a.data()), m + 16);
        ASSERT_GE(a.size(), 16u + m);
        EXPECT_EQ(a[16], 0);
        EXPECT_EQ(a[17], 50);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(a.data() + 18), serial_.size()), serial_);
        EXPECT_EQ(a[16 + m - 2], 0x90);
    }

    // Close: status 0 and length 8; a second close and a command on the closed
    // handle are refused.
    a = Ask(relay_test::HandleRecord(SRV_CLOSEDEVICE, h1));
    ASSERT_EQ(a.size(), 12u);
    EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10006u);
    EXPECT_EQ(RelayGetU32(a.data() + 8), 0u);
    a = Ask(relay_test::HandleRecord(SRV_CLOSEDEVICE, h1));
    EXPECT_NE(RelayGetU32(a.data() + 8), 0u);
    a = Ask(relay_test::ApduRecord(h1, kSerialCmd));
    EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10005u);
    EXPECT_EQ(RelayGetU32(a.data() + 8), 515u);
    EXPECT_EQ(RelayGetU32(a.data()), 16u);
    // The other handles still work.
    a = Ask(relay_test::ApduRecord(h2, kSerialCmd));
    EXPECT_EQ(RelayGetU32(a.data() + 8), 0u);

    // A token that left: its handle's commands fail with 515.
    ASSERT_EQ(sim_.control(serial_, "remove"), "ok");
    a = Ask(relay_test::ApduRecord(h2, kSerialCmd));
    EXPECT_EQ(RelayGetU32(a.data() + 8), 515u);
}

// A listening socket where a device socket would be: it shows whether
// anybody connected to it.
class Listener {
public:
    explicit Listener(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ok_ =
            bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 4) == 0;
    }
    ~Listener() {
        close(fd_);
        unlink(path_.c_str());
    }
    bool ok() const { return ok_; }
    bool Connected() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 50) > 0;
    }

private:
    std::string path_;
    int fd_ = -1;
    bool ok_ = false;
};

TEST_F(RelayService, RefusesWhatItDidNotFindOrOpen) {
    // A device socket in the token folder without a token descriptor: its
    // Windows-shaped path would reach it, but the service's enumeration does
    // not list it, so nothing is opened.
    const std::string ghost = "GHOST" + std::to_string(getpid());
    Listener ghostSocket(sim_.tokenDir() + "/" + ghost + ".cdrom");
    ASSERT_TRUE(ghostSocket.ok());
    Listener plainSocket(sim_.folder() + "/plain.sock");
    ASSERT_TRUE(plainSocket.ok());
    const std::string refused[] = {
        CdromPath(ghost),
        sim_.folder() + "/plain.sock",
        "/etc/passwd",
        "\\\\.\\pipe\\Tovren_Kalvio",
        PathOf(serial_, kv::plat::dev::InterfaceKind::kHid),  // a token, but not mass storage
        sim_.tokenDir() + "/" + serial_ + ".cdrom",           // the socket file itself
        "",
    };
    for (const std::string& p : refused) {
        Bytes a = Ask(relay_test::OpenRecord(p));
        ASSERT_EQ(a.size(), 12u) << p;
        EXPECT_EQ(RelayGetU32(a.data()), 8u) << p;
        EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10002u) << p;
        EXPECT_NE(RelayGetU32(a.data() + 8), 0u) << p;
    }
    EXPECT_FALSE(ghostSocket.Connected());
    EXPECT_FALSE(plainSocket.Connected());

    // Handles it never gave out.
    for (uint64_t h : {uint64_t{0}, uint64_t{1}, uint64_t{0xFFFFFFFFFFFFFFFFull}}) {
        Bytes a = Ask(relay_test::ApduRecord(h, kSerialCmd));
        EXPECT_EQ(RelayGetU32(a.data() + 8), 515u);
        a = Ask(relay_test::HandleRecord(SRV_CLOSEDEVICE, h));
        EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10006u);
        EXPECT_NE(RelayGetU32(a.data() + 8), 0u);
    }

    // Bad lengths: an APDU longer than the data buffer, a path of 261 bytes, a
    // length field past the record.
    const uint64_t h = OpenHandle(CdromPath(serial_));
    ASSERT_NE(h, 0u);
    Bytes a = Ask(relay_test::ApduRecord(h, Bytes(273, 0xB0)));
    EXPECT_EQ(RelayGetU32(a.data() + 8), 515u);
    a = Ask(relay_test::OpenRecord(std::string(260, 'a')));
    EXPECT_NE(RelayGetU32(a.data() + 8), 0u);
    Bytes bad = relay_test::ApduRecord(h, kSerialCmd);
    RelayPutU32(bad.data(), 5000);
    a = Ask(bad);
    EXPECT_EQ(RelayGetU32(a.data() + 8), 515u);
    Bytes badLen = relay_test::ApduRecord(h, kSerialCmd);
    RelayPutU32(badLen.data() + 16, 0xFFFFFFF0u);
    a = Ask(badLen);
    EXPECT_EQ(RelayGetU32(a.data() + 8), 515u);
    // The handle still works after all that.
    a = Ask(relay_test::ApduRecord(h, kSerialCmd));
    EXPECT_EQ(RelayGetU32(a.data() + 8), 0u);
}

TEST_F(RelayService, UnknownCodeAndRefreshNotice) {
    Bytes a = Ask(relay_test::HandleRecord(9, 0));
    ASSERT_EQ(a.size(), 8u);
    EXPECT_EQ(RelayGetU32(a.data()), 4u);
    EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10007u);

    // The refresh notice: the record comes back unchanged.
    Bytes refresh = {5, 0, 0, 0, 7, 0, 0, 0, 0};
    a = Ask(refresh);
    ASSERT_EQ(a.size(), 9u);
    EXPECT_EQ(a, refresh);
    EXPECT_NE(service_.Log().find("SRV_CERTREFRESH"), std::string::npos);
}

TEST_F(RelayService, StopsAtOnceAndItsClientsLearnIt) {
    // A client sends half a record's worth of nothing and waits: the stop
    // ends at once all the same, and the client learns it at once.
    int ms = 0;
    int status = service_.Stop(&ms);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LT(ms, 1000);
    EXPECT_TRUE(client_.Closed(100));
    // The socket is gone with the service, and so is its shared mapping.
    RawClient again;
    EXPECT_FALSE(again.Open(name_));
    LogPinMapping_SetNameSuffix(service_.pinSuffix().c_str());
    kv::plat::SharedMemory m;
    EXPECT_EQ(LogPinMapping_Open(m), kv::plat::ShmResult::NotFound);
    LogPinMapping_SetNameSuffix(nullptr);
}

// Clients that stop (SIGSTOP, a debugger) in the middle of an exchange, that
// send requests and never take the answers, or that send garbage, hold up
// neither the other clients nor the service's stop.
TEST_F(RelayService, NoClientHoldsTheServiceOrTheOthers) {
    pid_t stopped = fork();
    ASSERT_GE(stopped, 0);
    if (stopped == 0) {
        RawClient c;
        if (!c.Open(name_)) _exit(2);
        c.Send(relay_test::OpenRecord(CdromPath(serial_)));
        raise(SIGSTOP);
        _exit(0);
    }
    kv_test::Child stoppedProcess;  // killed however the test ends
    stoppedProcess.Adopt(stopped);
    int st = 0;
    ASSERT_TRUE(kv_test::WaitUntil([&] {
        return waitpid(stopped, &st, WNOHANG | WUNTRACED) == stopped;
    })) << "the client did not stop";
    ASSERT_TRUE(WIFSTOPPED(st));
    RawClient flooder, garbage;
    ASSERT_TRUE(flooder.Open(name_));
    ASSERT_TRUE(garbage.Open(name_));
    for (int i = 0; i < 2000 && flooder.Send(relay_test::HandleRecord(9, 0)); ++i) {
    }
    for (const Bytes& junk : {Bytes{}, Bytes{1}, Bytes(4096, 0xFF), Bytes(5000, 0x41)})
        garbage.Send(junk);

    // Another client is served all the while.
    for (int i = 0; i < 20; ++i) {
        Bytes a = Ask(relay_test::HandleRecord(9, 0));
        ASSERT_EQ(a.size(), 8u);
        EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10007u);
    }
    int ms = 0;
    int status = service_.Stop(&ms);
    stoppedProcess.Kill();
    ASSERT_TRUE(WIFEXITED(status)) << status << service_.Log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Half a second; sanitizer builds on a loaded machine get room.
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(ms, 1500);
#else
    EXPECT_LT(ms, 500);
#endif
}

TEST_F(RelayService, OneServicePerNameAndRestartAfterACrash) {
    // A second service for the same name gives up and leaves the first alone.
    Service second;
    EXPECT_EQ(second.Start(name_, sim_.tokenDir(), {}, false), "");
    int status = second.WaitExit(5000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    Bytes a = Ask(relay_test::HandleRecord(9, 0));
    EXPECT_EQ(RelayGetU32(a.data() + 4), 0x10007u);

    // A killed service leaves its socket and lock file behind; the next one
    // takes them over (the lock went with the killed one).
    service_.Kill();
    EXPECT_TRUE(client_.Closed(1000));
    LogPinMapping_SetNameSuffix(service_.pinSuffix().c_str());
    LogPinMapping_Remove();  // the killed service's, left behind
    LogPinMapping_SetNameSuffix(nullptr);
    Service next;
    ASSERT_EQ(next.Start(name_, sim_.tokenDir()), "");
    RawClient fresh;
    ASSERT_TRUE(fresh.Open(name_));
    Bytes answer;
    ASSERT_TRUE(fresh.Exchange(relay_test::OpenRecord(CdromPath(serial_)), &answer));
    EXPECT_EQ(RelayGetU32(answer.data() + 8), 0u);
    // SIGINT stops it as SIGTERM does.
    int ms = 0;
    EXPECT_EQ(next.Stop(&ms, SIGINT), 0);
    EXPECT_LT(ms, 1000);
}

}  // namespace
